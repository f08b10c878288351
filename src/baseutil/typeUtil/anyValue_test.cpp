/*
 * Tests that AnyValue takes its kind from the C++ type it is built from, compares by kind and deep
 * content, survives copies and moves between every pair of kinds, and throws on an accessor of a
 * kind it does not hold. Also tests that MapData keeps keys in byte order under std::map insertion
 * rules, that FromEntries sorts and keeps the last repeated key, and that KindName names numbers
 * beyond its table.
 */
#include "baseutil/typeUtil/anyValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace keel::baseutil::typeUtil {
namespace {

// Each scalar C++ type picks its own Kind. The last two lines show that an int8 reads back through
// AsInt, and that a uint64 with only bit 63 set comes back whole through AsUint.
TEST(AnyValue, ScalarKindsFollowTheirCppTypes) {
  EXPECT_EQ(AnyValue(true).kind(), Kind::Bool);
  EXPECT_EQ(AnyValue(PlainInt{5}).kind(), Kind::Int);
  EXPECT_EQ(AnyValue(std::int64_t{5}).kind(), Kind::Int64);
  EXPECT_EQ(AnyValue(std::int32_t{5}).kind(), Kind::Int32);
  EXPECT_EQ(AnyValue(PlainUint{5}).kind(), Kind::Uint);
  EXPECT_EQ(AnyValue(std::uint8_t{5}).kind(), Kind::Uint8);
  EXPECT_EQ(AnyValue(1.5f).kind(), Kind::Float32);
  EXPECT_EQ(AnyValue(1.5).kind(), Kind::Float64);
  EXPECT_EQ(AnyValue("x").kind(), Kind::String);
  EXPECT_EQ(AnyValue().kind(), Kind::Invalid);
  EXPECT_EQ(AnyValue(std::int8_t{-3}).AsInt(), -3);
  EXPECT_EQ(AnyValue(std::uint64_t{1} << 63).AsUint(), std::uint64_t{1} << 63);
}

TEST(AnyValue, EqualityIsByKindAndDeepContent) {
  EXPECT_EQ(AnyValue(std::int64_t{1}), AnyValue(std::int64_t{1}));
  EXPECT_NE(AnyValue(std::int64_t{1}), AnyValue(PlainInt{1}));  // kinds differ
  EXPECT_EQ(AnyValue(List{1.0, "a"}), AnyValue(List{1.0, "a"}));
  EXPECT_NE(AnyValue(List{1.0, "a"}), AnyValue(List{1.0, "b"}));
  EXPECT_EQ(AnyValue(MapData{{"a", true}}), AnyValue(MapData{{"a", true}}));
  AnyValue copy = AnyValue(List{AnyValue(MapData{{"k", 2.0}})});
  AnyValue other = copy;
  EXPECT_EQ(copy, other);
}

// Copies, moves and assignments between every kind of content, and the
// accessor of a kind that is not held.
TEST(AnyValue, CopiesMovesAndWrongAccessors) {
  // Twelve values: the empty one, scalars, a 40-character and a short string, a list, a map, a
  // record, and two values built by kind through the factories.
  const AnyValue values[] = {
      AnyValue(),
      AnyValue(true),
      AnyValue(std::int16_t{-7}),
      AnyValue(PlainUint{7}),
      AnyValue(2.5f),
      AnyValue(std::string(40, 'x')),
      AnyValue("short"),
      AnyValue(List{1.0, "a"}),
      AnyValue(MapData{{"k", 1.0}}),
      AnyValue(Record{"R", {{"F", AnyValue(1.0)}}}),
      AnyValue::OfSigned(Kind::Int8, -1),
      AnyValue::OfUnsigned(Kind::Uint16, 9),
  };
  // Runs all 144 ordered pairs. x replaces content of a's kind with b's by copy, y does so by
  // move, z is move-built from y, and z is then assigned from itself.
  for (const AnyValue& a : values) {
    for (const AnyValue& b : values) {
      AnyValue x = a;
      x = b;
      EXPECT_EQ(x, b);
      AnyValue y = a;
      AnyValue moved = b;
      y = std::move(moved);
      EXPECT_EQ(y, b);
      AnyValue z(std::move(y));
      EXPECT_EQ(z, b);
      const AnyValue& self = z;
      z = self;  // self-assignment keeps the value
      EXPECT_EQ(z, b);
    }
  }
  EXPECT_THROW(AnyValue(1.0).AsInt(), std::bad_variant_access);
  EXPECT_THROW(AnyValue().AsString(), std::bad_variant_access);
  EXPECT_THROW(AnyValue(List{}).AsMap(), std::bad_variant_access);
  EXPECT_EQ(AnyValue(2.5f).AsFloat(), 2.5);
  EXPECT_EQ(AnyValue::OfSigned(Kind::Int8, -1).kind(), Kind::Int8);
  // Two NaN values are expected to compare unequal, so equality follows floating-point comparison.
  EXPECT_NE(AnyValue(std::nan("")), AnyValue(std::nan("")));
}

TEST(MapData, KeepsKeysInByteOrderWithMapRules) {
  // Of repeated keys a braced list keeps the first, as std::map does.
  MapData m{{"b", 2.0}, {"a", 1.0}, {"b", 3.0}, {"\xC3\xA9", 0.0}, {"B", 0.5}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // In byte order 'B' (0x42) sorts before 'a' (0x61), and the key whose first byte is 0xC3 sorts
  // after every ASCII key.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(m.at("b"), AnyValue(2.0));
  EXPECT_THROW(m.at("zz"), std::out_of_range);

  EXPECT_FALSE(m.emplace("a", 9.0).second);  // emplace and insert keep the entry
  EXPECT_FALSE(m.insert({"a", 9.0}).second);
  EXPECT_EQ(m.at("a"), AnyValue(1.0));
  EXPECT_FALSE(m.insert_or_assign("a", 9.0).second);  // these replace its value
  EXPECT_EQ(m.at("a"), AnyValue(9.0));
  m["c"] = AnyValue("new");
  EXPECT_TRUE(m.emplace("A", true).second);
  // The first four keys plus "c" and "A".
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m.begin()->first, "A");
  EXPECT_EQ(m.count("c"), 1u);
  EXPECT_EQ(m.erase("c"), 1u);
  EXPECT_EQ(m.erase("c"), 0u);
  EXPECT_TRUE(m.find("c") == m.end());
  EXPECT_FALSE(m.contains("c"));

  // Descending insertion still ends sorted.
  MapData d;
  // Keys run from "1050" down to "1001". All have four digits, so byte order matches numeric
  // order.
  for (int i = 50; i > 0; --i) d.emplace(std::to_string(1000 + i), static_cast<double>(i));
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end(), [](auto& x, auto& y) { return x.first < y.first; }));
  EXPECT_EQ(d.at("1007"), AnyValue(7.0));
}

TEST(MapData, FromEntriesSortsAndKeepsTheLastRepeatedKey) {
  using E = MapData::value_type;
  EXPECT_EQ(MapData::FromEntries({E{"b", 1.0}, E{"a", 2.0}, E{"b", 3.0}, E{"a", 4.0}, E{"c", 5.0}}),
            (MapData{{"a", 4.0}, {"b", 3.0}, {"c", 5.0}}));
  EXPECT_EQ(MapData::FromEntries({E{"a", 1.0}, E{"a", 2.0}}), (MapData{{"a", 2.0}}));
  EXPECT_EQ(MapData::FromEntries({}), MapData{});
  // Small and large inputs are sorted by different means.
  for (int n : {5, 16, 17, 300}) {
    std::vector<E> entries;
    // 97 is prime and does not divide 7919, so i = 0..96 give 97 distinct keys and larger i repeat
    // them. This gives the size min(n, 97) and repeated keys once n passes 97.
    for (int i = 0; i < n; ++i) entries.emplace_back(std::to_string((i * 7919) % 97), static_cast<double>(i));
    MapData m = MapData::FromEntries(entries);
    ASSERT_TRUE(std::is_sorted(m.begin(), m.end(), [](auto& x, auto& y) { return x.first < y.first; }));
    for (const E& e : entries) {
      // The expected value is that of the last entry with the same key, found by scanning all
      // entries.
      double last = -1;
      for (const E& f : entries) {
        if (f.first == e.first) last = f.second.AsFloat();
      }
      EXPECT_EQ(m.at(e.first), AnyValue(last)) << n << " " << e.first;
    }
    EXPECT_EQ(m.size(), static_cast<std::size_t>(std::min(n, 97)));
  }
}

TEST(AnyValue, KindNamesAndNumbersBeyondTheTable) {
  EXPECT_EQ(KindName(25), "struct");
  EXPECT_EQ(KindName(24), "string");
  EXPECT_EQ(KindName(99), "kind99");
}

}  // namespace
}  // namespace keel::baseutil::typeUtil
