#include "baseutil/typeUtil/anyValue.h"

#include <gtest/gtest.h>

namespace keel::baseutil::typeUtil {
namespace {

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

TEST(AnyValue, KindNamesAndNumbersBeyondTheTable) {
  EXPECT_EQ(KindName(25), "struct");
  EXPECT_EQ(KindName(24), "string");
  EXPECT_EQ(KindName(99), "kind99");
}

}  // namespace
}  // namespace keel::baseutil::typeUtil
