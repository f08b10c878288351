/*
 * Tests the allow-list: exact-text matching, the order and short-circuit of check functions, CIDR
 * parsing and matching, wholesale replacement of the settings entries, and lookups on several
 * threads while entries change. Because the list is process-wide, the fixture empties it before
 * and after each test, and the plain test empties it itself.
 */
#include "framework/ipMgr/ipMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace keel::framework::ipMgr {
namespace {

class IpMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init only creates the list on first use; the reset then clears whatever earlier tests left.
    Init();
    ResetForTesting();
  }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(IpMgrTest, EmptyListRefusesEverything) {
  for (const char* ip : {"127.0.0.1", "::1", "", "10.1.2.3"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(IsIpValid(ip));
  }
}

TEST_F(IpMgrTest, SetComparesExactText) {
  AddIp("10.1.2.3");
  EXPECT_TRUE(IsIpValid("10.1.2.3"));
  EXPECT_FALSE(IsIpValid("10.1.2.30"));
  // The mapped IPv6 text of the same address is a different string, so the set refuses it.
  EXPECT_FALSE(IsIpValid("::ffff:10.1.2.3"));
  EXPECT_FALSE(IsIpValid(" 10.1.2.3"));
  EXPECT_FALSE(IsIpValid(""));  // an empty host is refused unless listed
  AddIp("");
  EXPECT_TRUE(IsIpValid(""));

  RemoveIp("10.1.2.3");
  EXPECT_FALSE(IsIpValid("10.1.2.3"));
  RemoveIp("not-there");  // harmless
}

TEST_F(IpMgrTest, CheckFunctionsRunInOrderUntilOneAccepts) {
  std::vector<std::string> calls;
  AddCheckFunc([&](const std::string& ip) {
    calls.push_back("first:" + ip);
    return false;
  });
  AddCheckFunc([&](const std::string& ip) {
    calls.push_back("second:" + ip);
    return ip.starts_with("192.168.");
  });
  AddCheckFunc([&](const std::string& ip) {
    calls.push_back("third:" + ip);
    return true;
  });
  AddCheckFunc(CheckFunc{});  // ignored

  EXPECT_TRUE(IsIpValid("192.168.1.1"));
  // The second function accepts, so the third is never called.
  EXPECT_EQ(calls, (std::vector<std::string>{"first:192.168.1.1", "second:192.168.1.1"}));

  calls.clear();
  AddIp("10.0.0.1");
  EXPECT_TRUE(IsIpValid("10.0.0.1"));
  EXPECT_TRUE(calls.empty()) << "an address in the set calls no check function";

  calls.clear();
  EXPECT_TRUE(IsIpValid("8.8.8.8"));
  // An address that no earlier function accepts reaches the third, which accepts everything.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(IpMgrTest, ChangesWhileManyThreadsCheck) {
  AddIp("1.1.1.1");
  std::atomic<bool> stop{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        if (!IsIpValid("1.1.1.1")) ++wrongAnswers;  // never removed
        (void)IsIpValid("2.2.2.2");                 // flips while we read
        if (IsIpValid("3.3.3.3") != false) ++wrongAnswers;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    AddIp("2.2.2.2");
    RemoveIp("2.2.2.2");
    if (i % 100 == 0) {
      // A check function is added every 100 rounds, twenty in all, so the function list grows
      // while readers walk it.
      AddCheckFunc([](const std::string& ip) { return ip == "4.4.4.4"; });
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_FALSE(IsIpValid("2.2.2.2"));
  EXPECT_TRUE(IsIpValid("4.4.4.4"));
}

// Entries added while requests check (settings ranges and exact addresses,
// past the list's first capacity): once a reader has seen an entry allowed,
// it stays allowed for every later check, and entries never added are
// never allowed.
TEST_F(IpMgrTest, EntriesAddedDuringChecksStayVisible) {
  constexpr int kRanges = 40;
  std::atomic<int> added{0};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int seenRanges = 0;  // 10.0.k.0/24 for every k below this was allowed
      for (int i = 0; i < 20000 && seenRanges < kRanges; ++i) {
        // The count is read before checking, so every range counted here was added before the
        // checks below began.
        const int before = added.load();
        for (int k = 0; k < seenRanges; ++k) {
          if (!IsIpValid("10.0." + std::to_string(k) + ".7")) ++wrongAnswers;
        }
        while (seenRanges < before && IsIpValid("10.0." + std::to_string(seenRanges) + ".9")) ++seenRanges;
        // A range counted in `before` that is still refused is a wrong answer.
        if (seenRanges < before) ++wrongAnswers;  // added before this check began
        if (IsIpValid("10.1.0.1") || IsIpValid("11.0.0.0")) ++wrongAnswers;
      }
    });
  }
  // The count is published only after both entries are in, so readers never count a range that is
  // not yet added.
  for (int k = 0; k < kRanges; ++k) {
    ASSERT_TRUE(AddEntry("10.0." + std::to_string(k) + ".0/24").has_value());
    AddIp("172.16.0." + std::to_string(k));
    added = k + 1;
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_TRUE(IsIpValid("10.0.39.255"));
  EXPECT_TRUE(IsIpValid("172.16.0.39"));
}

TEST_F(IpMgrTest, SettingsEntriesAddAddressesAndCidrRanges) {
  ASSERT_TRUE(AddEntry("10.1.2.3").has_value());
  ASSERT_TRUE(AddEntry("192.168.0.0/16").has_value());
  ASSERT_TRUE(AddEntry("fd00::/8").has_value());
  struct Case {
    const char* Ip;
    bool Allowed;
  };
  // clang-format off
  for (const Case& c : std::initializer_list<Case>{
           {"10.1.2.3", true},  {"10.1.2.30", false}, {"192.168.4.5", true},
           {"::ffff:192.168.4.5", true}, {"192.169.0.1", false}, {"fd12::1", true},
           {"fe80::1", false},  {"not an address", false}, {"", false}}) {
    // clang-format on
    SCOPED_TRACE(c.Ip);
    EXPECT_EQ(IsIpValid(c.Ip), c.Allowed);
  }
  // In order, these are rejected for: a length above 32, an empty length, a three-part IPv4
  // address, a non-address, a length above 128, and trailing text after the length.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "x/8", "::/129", "10.0.0.0/8x"}) {
    SCOPED_TRACE(bad);
    auto r = AddEntry(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message, std::string("invalid CIDR address: ") + bad);
  }
  auto all = CidrCheckFunc("0.0.0.0/0");
  ASSERT_TRUE(all.has_value());
  // A zero-length IPv4 range still compares the 96 mapped bits, so it accepts every IPv4 address
  // but no native IPv6 one.
  EXPECT_TRUE((*all)("8.8.8.8"));
  EXPECT_FALSE((*all)("::1"));
}

TEST(IpMgr, SettingsEntriesAreReplacedAsAWhole) {
  ResetForTesting();
  AddIp("1.1.1.1");
  const std::vector<std::string> first = {"2.2.2.2", "10.0.0.0/8"};
  ASSERT_TRUE(SetSettingsEntries(first));
  for (const char* ip : {"1.1.1.1", "2.2.2.2", "10.4.5.6"}) EXPECT_TRUE(IsIpValid(ip)) << ip;

  // A malformed range anywhere in the list changes nothing.
  const std::vector<std::string> bad = {"3.3.3.3", "192.168.0.0/40"};
  EXPECT_FALSE(SetSettingsEntries(bad));
  for (const char* ip : {"2.2.2.2", "10.4.5.6"}) EXPECT_TRUE(IsIpValid(ip)) << ip;
  EXPECT_FALSE(IsIpValid("3.3.3.3"));

  const std::vector<std::string> second = {"3.3.3.3"};
  ASSERT_TRUE(SetSettingsEntries(second));
  EXPECT_TRUE(IsIpValid("3.3.3.3"));
  EXPECT_FALSE(IsIpValid("2.2.2.2"));
  EXPECT_FALSE(IsIpValid("10.4.5.6"));
  EXPECT_TRUE(IsIpValid("1.1.1.1"));  // the code's own entry stays
  ASSERT_TRUE(SetSettingsEntries({}));
  EXPECT_FALSE(IsIpValid("3.3.3.3"));
  ResetForTesting();
}

}  // namespace
}  // namespace keel::framework::ipMgr
