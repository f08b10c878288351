// The XML settings reader.
#include "baseutil/configUtil/configUtil.h"

#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/typeUtil.h"

namespace keel::baseutil::configUtil {

namespace {

// Messages of this module.
constexpr std::string_view kAlreadyLoaded = "There has been an xml file loaded.";
// The %v and %s markers are filled by typeUtil::Sprintf from the value list passed alongside, in
// order.
constexpr std::string_view kNoNode = "no find target node:%v";
constexpr std::string_view kNoAttr = "no find target attr, node:%v attr:%v";
constexpr std::string_view kFieldPath = "%s/%s";
constexpr std::string_view kFieldError = "读取字段失败, DataType:%s FieldName:%s Value:%v 错误信息:%v ";

using typeUtil::AnyValue;
using typeUtil::Sprintf;

// Bytes 9 through 13 (tab, line feed, vertical tab, form feed, carriage return) and the blank
// count as ASCII white space.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII white space and the Unicode white space characters that may
// surround a setting (no-break space, ideographic space, line separators ...).
std::string_view trimSpace(std::string_view s) {
  // Gives the byte length of the white space character that starts at position i, or 0: 1 for an
  // ASCII one, else the UTF-8 length (2 or 3 bytes) of the listed character that matches.
  auto spaceAt = [](std::string_view t, std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(t[i]);
    if (isSpace(c)) return 1;
    auto rest = t.substr(i);
    for (std::string_view u :
         {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
          "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
      if (rest.starts_with(u)) return u.size();
    }
    return 0;
  };
  // Leading characters are removed one whole character at a time until the first byte starts none.
  for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) != 0;) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // Look back over the longest white space character (3 bytes).
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

// The reader starts with no document, so every lookup reports a missing node until LoadFromFile
// succeeds.
XmlConfig NewXmlConfig() { return XmlConfig(); }

Expected<void> XmlConfig::LoadFromFile(const std::string& xmlFilePath) {
  // A second load is refused and the held document is kept.
  if (root_ != nullptr) return Fail(std::string(kAlreadyLoaded));
  auto doc = xmlUtil::LoadFromFile(xmlFilePath);
  if (!doc) return Unexpected(std::move(doc).error());
  // root_ is set only after a successful read, so a failed load leaves the reader free to load
  // again.
  root_ = std::move(*doc);
  return {};
}

const xmlUtil::Node* XmlConfig::Node(std::string_view xpath) const {
  // With no document nothing is selected, so every reader fails with the missing-node message.
  if (root_ == nullptr) return nullptr;
  return root_->SelectElement(xpath);
}

Expected<std::string> XmlConfig::getVal(std::string_view xpath, std::string_view attrName) const {
  const xmlUtil::Node* node = Node(xpath);
  if (node == nullptr) return Fail(Sprintf(kNoNode, {xpath}));
  // An empty attrName selects the element text instead, so an attribute with an empty name cannot
  // be read.
  if (!attrName.empty()) {
    auto value = node->SelectAttr(attrName);
    if (!value) return Fail(Sprintf(kNoAttr, {xpath, attrName}));
    return std::string(*value);
  }
  return std::string(trimSpace(node->InnerText()));
}

Expected<std::string> XmlConfig::String(std::string_view xpath, std::string_view attrName) const {
  return getVal(xpath, attrName);
}

Expected<bool> XmlConfig::Bool(std::string_view xpath, std::string_view attrName) const {
  auto text = getVal(xpath, attrName);
  // Lookup errors pass through unchanged; conversion happens only on found text.
  if (!text) return Unexpected(std::move(text).error());
  return typeUtil::Bool(AnyValue(std::move(*text)));
}

Expected<std::int64_t> XmlConfig::Int(std::string_view xpath, std::string_view attrName) const {
  auto text = getVal(xpath, attrName);
  if (!text) return Unexpected(std::move(text).error());
  auto v = typeUtil::Int(AnyValue(std::move(*text)));
  if (!v) return Unexpected(std::move(v).error());
  // The converted value is cast to int64 for the caller.
  return static_cast<std::int64_t>(*v);
}

bool XmlConfig::DefaultBool(std::string_view xpath, std::string_view attrName, bool defaultVal) const {
  // Any lookup or conversion error yields defaultVal; a malformed XPath still throws, since
  // value_or catches nothing.
  return Bool(xpath, attrName).value_or(defaultVal);
}

std::int64_t XmlConfig::DefaultInt(std::string_view xpath, std::string_view attrName, std::int64_t defaultVal) const {
  return Int(xpath, attrName).value_or(defaultVal);
}

std::string XmlConfig::DefaultString(std::string_view xpath, std::string_view attrName, std::string defaultVal) const {
  auto v = String(xpath, attrName);
  return v ? std::move(*v) : std::move(defaultVal);
}

Expected<std::optional<AnyValue>> XmlConfig::fieldValue(std::string_view xpath, std::string_view typeName,
                                                        std::string_view fieldName, typeUtil::Kind kind) const {
  // First the text of the child element xpath/fieldName, for example root/Db/MaxOpenConns,
  // selected from the document, so it may belong to any element xpath matches, not only the first.
  auto text = getVal(Sprintf(kFieldPath, {xpath, fieldName}), "");
  // Only when that fails, the attribute fieldName of the first element xpath selects; its value is
  // not trimmed.
  if (!text) text = getVal(xpath, fieldName);
  // Neither one present is not an error: the empty optional tells Unmarshal to leave the field as
  // it is.
  if (!text) return std::optional<AnyValue>();
  // text is copied, not moved, because the error message below still quotes it.
  auto value = typeUtil::Convert(AnyValue(*text), kind);
  if (!value) return Fail(Sprintf(kFieldError, {typeName, fieldName, *text, value.error().Message}));
  return std::optional<AnyValue>(std::move(*value));
}

}  // namespace keel::baseutil::configUtil
