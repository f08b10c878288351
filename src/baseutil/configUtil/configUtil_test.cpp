// Tests of the XML settings reader.
#include "baseutil/configUtil/configUtil.h"

#include <gtest/gtest.h>

#include "baseutil/xmlUtil/xpath/select.h"
#include "testing/testing.h"

namespace keel::baseutil::configUtil {
namespace {

// A record with one field of every kind the reader fills.
struct AllKinds {
  bool B = false;
  typeUtil::PlainInt I = 0;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  typeUtil::PlainUint U = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::chrono::nanoseconds D{0};

  static constexpr std::string_view TypeName = "AllKinds";
  static constexpr auto Fields() {
    return std::array{
        Field<&AllKinds::B>("B"),     Field<&AllKinds::I>("I"),     Field<&AllKinds::I8>("I8"),
        Field<&AllKinds::I16>("I16"), Field<&AllKinds::I32>("I32"), Field<&AllKinds::I64>("I64"),
        Field<&AllKinds::U>("U"),     Field<&AllKinds::U8>("U8"),   Field<&AllKinds::U16>("U16"),
        Field<&AllKinds::U32>("U32"), Field<&AllKinds::U64>("U64"), Field<&AllKinds::F32>("F32"),
        Field<&AllKinds::F64>("F64"), Field<&AllKinds::S>("S"),     Field<&AllKinds::D>("D"),
    };
  }
};

struct DBConfig {
  std::string ConnectionString;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;

  static constexpr std::string_view TypeName = "DBConfig";
  static constexpr auto Fields() {
    return std::array{
        Field<&DBConfig::ConnectionString>("ConnectionString"),
        Field<&DBConfig::MaxOpenConns>("MaxOpenConns"),
        Field<&DBConfig::MaxIdleConns>("MaxIdleConns"),
    };
  }
};

// A duration field takes the kind of its count type, so nanoseconds reads as Int64; the
// platform-width PlainInt maps to Int, not to a sized kind.
static_assert(Field<&AllKinds::D>("D").Kind == typeUtil::Kind::Int64);
static_assert(Field<&AllKinds::I>("I").Kind == typeUtil::Kind::Int);
static_assert(Field<&AllKinds::U8>("U8").Kind == typeUtil::Kind::Uint8);
static_assert(Field<&AllKinds::S>("S").Kind == typeUtil::Kind::String);

class XmlConfigTest : public ::testing::Test {
 protected:
  // Writes text to config.xml in the temporary directory and loads it; a failed load is reported
  // but the reader is still returned so the test goes on.
  XmlConfig load(std::string_view text) {
    testing::WriteFile(dir_ / "config.xml", text);
    XmlConfig c = NewXmlConfig();
    auto r = c.LoadFromFile((dir_ / "config.xml").string());
    EXPECT_TRUE(r.has_value()) << r.error().Message;
    return c;
  }
  testing::TempDir dir_;
};

TEST_F(XmlConfigTest, LookupsAndTrimming) {
  XmlConfig c = load(
      "<root>\n"
      "  <Port>  8080\n</Port>\n"
      "  <Name Value=\" x \">\u00a0 spaced \u3000</Name>\n"
      "  <Mixed>a<!--skip--><b> b1 </b>c</Mixed>\n"
      "  <Flag>yes</Flag><Num>2</Num>\n"
      "</root>\n");
  // The text "  8080\n" is trimmed to "8080" before the integer conversion, which would otherwise
  // fail.
  EXPECT_EQ(c.Int("root/Port", ""), 8080);
  EXPECT_EQ(c.String("root/Name", "Value"), " x ");  // attributes as written
  // The text starts with a no-break space and ends with an ideographic space; both go together
  // with the ASCII blanks next to them.
  EXPECT_EQ(c.getVal("root/Name", ""), "spaced");    // Unicode blanks trimmed too
  EXPECT_EQ(c.String("root/Mixed", ""), "a b1c");    // blanks before a tag go at loading
  // Under the loose boolean "2" reads as true, while "yes" is rejected on the next line.
  EXPECT_EQ(c.Bool("root/Num", ""), true);
  EXPECT_FALSE(c.Bool("root/Flag", "").has_value());
  // The trimmed text "spaced" is not a base-10 integer, so Int fails instead of returning zero.
  EXPECT_FALSE(c.Int("root/Name", "").has_value());

  EXPECT_EQ(c.String("root/Missing", "").error().Message, "no find target node:root/Missing");
  EXPECT_EQ(c.String("root/Port", "Value").error().Message, "no find target attr, node:root/Port attr:Value");
  // XPath names are case-sensitive: "port" does not select the Port element.
  EXPECT_EQ(c.String("root/port", "").error().Message, "no find target node:root/port");

  // Port has no Value attribute, so the attribute lookup fails and the default is returned.
  EXPECT_EQ(c.DefaultString("root/Port", "Value", "dflt"), "dflt");
  EXPECT_EQ(c.DefaultString("root/Name", "Value", "dflt"), " x ");
  EXPECT_EQ(c.DefaultInt("root/Name", "", 7), 7);
  EXPECT_EQ(c.DefaultInt("root/Port", "", 7), 8080);
  // "yes" fails conversion, so the default true comes back, not a converted value.
  EXPECT_EQ(c.DefaultBool("root/Flag", "", true), true);
  EXPECT_EQ(c.DefaultBool("root/Missing", "", false), false);

  ASSERT_NE(c.Node("root/Port"), nullptr);
  EXPECT_EQ(c.Node("root/Port")->NodeName, "Port");
  EXPECT_EQ(c.Node("root/Nope"), nullptr);
  // A malformed expression throws instead of returning a missing node.
  EXPECT_THROW((void)c.Node("root/["), xmlUtil::xpath::XPathError);
}

// With nothing loaded every lookup reports a missing node, the defaults apply, and Unmarshal
// succeeds without touching the record.
TEST_F(XmlConfigTest, ReaderWithoutDocument) {
  XmlConfig c = NewXmlConfig();
  EXPECT_EQ(c.String("root/A", "").error().Message, "no find target node:root/A");
  EXPECT_EQ(c.DefaultInt("root/A", "", 3), 3);
  EXPECT_EQ(c.Node("root/A"), nullptr);
  DBConfig d{"keep", 1, 2};
  EXPECT_TRUE(c.Unmarshal("root/A", d).has_value());
  EXPECT_EQ(d.ConnectionString, "keep");
}

// The refused second load must not replace the first document: A still reads 1, not 2.
TEST_F(XmlConfigTest, LoadingTwiceKeepsTheFirstDocument) {
  XmlConfig c = load("<root><A>1</A></root>");
  testing::WriteFile(dir_ / "other.xml", "<root><A>2</A></root>");
  auto second = c.LoadFromFile((dir_ / "other.xml").string());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message, "There has been an xml file loaded.");
  EXPECT_EQ(c.Int("root/A", ""), 1);
}

// Failed loads, missing file and malformed XML alike, keep the reader empty; their messages come
// from the file and parser layer, so only a substring is checked.
TEST_F(XmlConfigTest, LoadErrorsLeaveTheReaderEmpty) {
  XmlConfig c = NewXmlConfig();
  auto missing = c.LoadFromFile((dir_ / "none.xml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message.find("No such file or directory"), std::string::npos);
  testing::WriteFile(dir_ / "bad.xml", "<root><A></root>");
  auto bad = c.LoadFromFile((dir_ / "bad.xml").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message.find("mismatched tag"), std::string::npos);
  // Still empty: a good file loads now.
  testing::WriteFile(dir_ / "good.xml", "<root><A>5</A></root>");
  ASSERT_TRUE(c.LoadFromFile((dir_ / "good.xml").string()).has_value());
  EXPECT_EQ(c.Int("root/A", ""), 5);
}

TEST_F(XmlConfigTest, UnmarshalChildElementThenAttribute) {
  // ConnectionString is both an attribute and a child element; maxopenconns differs from the field
  // name only in case; MaxIdleConns exists only as an attribute.
  XmlConfig c = load(R"(<root>
    <Db ConnectionString="from-attr" MaxIdleConns="4">
      <ConnectionString> from-child </ConnectionString>
      <maxopenconns>99</maxopenconns>
    </Db>
  </root>)");
  DBConfig d{"old", 1, 2};
  ASSERT_TRUE(c.Unmarshal("root/Db", d).has_value());
  EXPECT_EQ(d.ConnectionString, "from-child");  // the child wins, trimmed
  EXPECT_EQ(d.MaxOpenConns, 1);                 // case differs: not filled
  EXPECT_EQ(d.MaxIdleConns, 4);                 // from the attribute

  DBConfig untouched{"x", 7, 8};
  // When the record's element is missing, Unmarshal returns success and no field changes.
  ASSERT_TRUE(c.Unmarshal("root/Missing", untouched).has_value());
  EXPECT_EQ(untouched.ConnectionString, "x");
  EXPECT_EQ(untouched.MaxOpenConns, 7);
}

TEST_F(XmlConfigTest, UnmarshalEveryKind) {
  // All values come from attributes of one empty element, so no text is trimmed: S keeps its
  // blanks.
  XmlConfig c = load(R"(<root><R B="true" I="-1" I8="200" I16="-7" I32="70000" I64="9000000000"
      U="5" U8="255" U16="65535" U32="4000000000" U64="18446744073709551615"
      F32="1.5" F64="-2.25" S=" s " D="300"/></root>)");
  AllKinds r;
  ASSERT_TRUE(c.Unmarshal("root/R", r).has_value());
  EXPECT_TRUE(r.B);
  EXPECT_EQ(r.I, -1);
  // 200 does not fit int8_t; 200 minus 256 gives -56.
  EXPECT_EQ(r.I8, -56);  // the loose conversion wraps to the width
  EXPECT_EQ(r.I16, -7);
  EXPECT_EQ(r.I32, 70000);
  EXPECT_EQ(r.I64, 9000000000);
  EXPECT_EQ(r.U, 5u);
  EXPECT_EQ(r.U8, 255);
  EXPECT_EQ(r.U16, 65535);
  EXPECT_EQ(r.U32, 4000000000u);
  // The largest uint64_t value survives the unsigned path intact.
  EXPECT_EQ(r.U64, 18446744073709551615u);
  EXPECT_EQ(r.F32, 1.5f);
  EXPECT_EQ(r.F64, -2.25);
  EXPECT_EQ(r.S, " s ");
  EXPECT_EQ(r.D, std::chrono::nanoseconds(300));  // unit unchanged
}

// MaxOpenConns holds "abc", so conversion fails on the second of the three fields, which are read
// in Fields() order.
TEST_F(XmlConfigTest, UnmarshalConversionError) {
  XmlConfig c = load(
      "<root><AdminDB><ConnectionString>dsn</ConnectionString><MaxOpenConns>abc</MaxOpenConns>"
      "<MaxIdleConns>3</MaxIdleConns></AdminDB></root>");
  DBConfig d{"", 0, 9};
  auto r = c.Unmarshal("root/AdminDB", d);
  ASSERT_FALSE(r.has_value());
  const std::string& m = r.error().Message;
  EXPECT_TRUE(m.starts_with("读取字段失败, DataType:DBConfig FieldName:MaxOpenConns Value:abc 错误信息:")) << m;
  // The format ends with a blank, and the size check proves the conversion error text between it
  // and the prefix is not empty.
  EXPECT_TRUE(m.ends_with(" ")) << m;
  EXPECT_GT(m.size(),
            std::string_view("读取字段失败, DataType:DBConfig FieldName:MaxOpenConns Value:abc 错误信息: ").size());
  EXPECT_EQ(d.ConnectionString, "dsn");  // filled before the failure
  // MaxIdleConns had text "3" but is never reached after the failure, so it keeps 9.
  EXPECT_EQ(d.MaxIdleConns, 9);          // after it: untouched
}

// root/Db/MaxOpenConns selects from both Db elements and finds the child of the second, while the
// attribute lookup uses only the first Db.
TEST_F(XmlConfigTest, UnmarshalChildFromAnyMatchAttributeFromFirst) {
  XmlConfig c = load(R"(<root><Db MaxIdleConns="1"/><Db MaxIdleConns="2"><MaxOpenConns>5</MaxOpenConns></Db></root>)");
  DBConfig d;
  ASSERT_TRUE(c.Unmarshal("root/Db", d).has_value());
  EXPECT_EQ(d.MaxOpenConns, 5);  // child of the second match
  EXPECT_EQ(d.MaxIdleConns, 1);  // attribute of the first match
}

TEST_F(XmlConfigTest, NamespacedElementsDoNotMatch) {
  // A prefixed element (x:A) and one in a default namespace (B) are not matched by an unprefixed
  // name; only C, with no namespace, is found.
  XmlConfig c = load(R"(<root xmlns:x="urn:x"><x:A>1</x:A><B xmlns="urn:b">2</B><C>3</C></root>)");
  EXPECT_FALSE(c.Int("root/A", "").has_value());
  EXPECT_FALSE(c.Int("root/B", "").has_value());
  EXPECT_EQ(c.Int("root/C", ""), 3);
}

}  // namespace
}  // namespace keel::baseutil::configUtil
