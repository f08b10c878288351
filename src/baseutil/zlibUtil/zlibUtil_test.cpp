/*
 * Tests Decompress by round-tripping data through zlib's own compress, checks that bad streams
 * give the expected messages, and checks that the size bound holds at and just below its limit.
 */
#include "baseutil/zlibUtil/zlibUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace keel::baseutil::zlibUtil {
namespace {

// Sizes the buffer with compressBound so compress cannot run short, then trims it to the length
// compress wrote back into size.
std::string Compress(std::string_view in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                     static_cast<uLong>(in.size())),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(Decompress, ReturnsTheCompressedBytes) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "[\"abc\"," + std::to_string(i) + "]";
  // Covers an empty input, embedded zero and 0xff bytes, and 248,910 bytes of text, several times
  // the decoder's 64 KiB output step.
  for (const std::string& in : {std::string(), std::string("hello"), std::string("\0\x01\xff", 3), big}) {
    auto out = Decompress(Compress(in));
    ASSERT_TRUE(out) << out.error().Message;
    EXPECT_EQ(*out, in);
  }
}

TEST(Decompress, IgnoresBytesAfterTheStream) {
  auto out = Decompress(Compress("payload") + "trailing garbage");
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out, "payload");
}

TEST(Decompress, RefusesBadStreams) {
  const std::string good = Compress("some content that is long enough to matter");
  std::string badSum = good;
  badSum.back() ^= 0x01;
  std::string badHeader = good;
  badHeader[1] ^= 0x01;
  // A header that asks for a preset dictionary (FDICT set, FCHECK fixed up).
  std::string dict = "\x78\x20";
  // 0x7820 is 30752 = 31 × 992, so the fix-up adds 0 and the second byte stays 0x20; the four
  // bytes of dictionary identifier follow.
  dict[1] = static_cast<char>(0x20 + (31 - ((0x78 * 256 + 0x20) % 31)) % 31);
  dict += std::string("\x00\x00\x00\x01", 4);
  struct Case {
    const char* Name;
    std::string Data;
    std::string Message;
  };
  const Case cases[] = {
      {"empty", "", "zlib: unexpected EOF"},
      {"truncated", good.substr(0, good.size() - 6), "zlib: unexpected EOF"},
      {"damaged checksum", badSum, "zlib: incorrect data check"},
      {"damaged header", badHeader, "zlib: incorrect header check"},
      {"preset dictionary", dict, "zlib: stream needs a preset dictionary"},
      {"not zlib", "plain text body", "zlib: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = Decompress(c.Data);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message, c.Message);
  }
}

TEST(Decompress, BoundsTheOutput) {
  const std::string zeros(1000, '\0');
  EXPECT_TRUE(Decompress(Compress(zeros), 1000));
  auto out = Decompress(Compress(zeros), 999);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message, "zlib: decompressed data larger than 999 bytes");
  // The default bound stops a small bomb without inflating all of it.
  const std::string bomb = Compress(std::string(9 * 1024 * 1024, 'a'));
  EXPECT_LT(bomb.size(), 20000u);
  EXPECT_FALSE(Decompress(bomb));
  EXPECT_TRUE(Decompress(Compress(std::string(kMaxDecompressedBytes, 'a'))));
}

}  // namespace
}  // namespace keel::baseutil::zlibUtil
