// The XML settings reader: single settings by XPath and attribute name, typed
// readers with and without defaults, and settings records filled field by
// field.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"
#include "baseutil/xmlUtil/xmlUtil.h"

namespace keel::baseutil::configUtil {

/// One field of a settings record: its name in the XML, the kind the text is
/// converted to, and how the converted value is stored.
template <class T>
struct FieldDesc {
  std::string_view Name;
  typeUtil::Kind Kind;
  void (*Assign)(T& record, const typeUtil::AnyValue& value);
};

namespace internal {

template <class M>
struct fieldKind {
  static constexpr typeUtil::Kind value = typeUtil::KindOfType<M>::value;
  static M from(const typeUtil::AnyValue& v) {
    if constexpr (std::is_same_v<M, bool>) {
      return v.AsBool();
    } else if constexpr (std::is_same_v<M, std::string>) {
      return v.AsString();
    } else if constexpr (std::is_floating_point_v<M>) {
      return static_cast<M>(v.AsFloat());
    } else if constexpr (std::is_signed_v<M>) {
      return static_cast<M>(v.AsInt());
    } else {
      return static_cast<M>(v.AsUint());
    }
  }
};

// A duration is read as its count, in its own unit (nanoseconds for
// std::chrono::nanoseconds): the unit is not changed on the way.
template <class Rep, class Period>
struct fieldKind<std::chrono::duration<Rep, Period>> {
  static constexpr typeUtil::Kind value = fieldKind<Rep>::value;
  static std::chrono::duration<Rep, Period> from(const typeUtil::AnyValue& v) {
    return std::chrono::duration<Rep, Period>(fieldKind<Rep>::from(v));
  }
};

template <class>
struct memberOf;
template <class T, class M>
struct memberOf<M T::*> {
  using Record = T;
  using Type = M;
};

}  // namespace internal

/// The table entry of the data member `Member`, read from the element or
/// attribute `name`:
///   static constexpr auto Fields() {
///     return std::array{configUtil::Field<&DBConfig::MaxOpenConns>("MaxOpenConns"), ...};
///   }
/// Members of a type with no value kind do not compile.
template <auto Member>
constexpr FieldDesc<typename internal::memberOf<decltype(Member)>::Record> Field(std::string_view name) {
  using Record = typename internal::memberOf<decltype(Member)>::Record;
  using Type = typename internal::memberOf<decltype(Member)>::Type;
  return {name, internal::fieldKind<Type>::value,
          [](Record& r, const typeUtil::AnyValue& v) { r.*Member = internal::fieldKind<Type>::from(v); }};
}

/// A settings record: a type name for messages and one field table.
template <class T>
concept SettingsRecord = requires(T& t) {
  { T::TypeName } -> std::convertible_to<std::string_view>;
  T::Fields();
  T::Fields()[0].Assign(t, typeUtil::AnyValue());
};

/// Reads settings out of one XML document, loaded at most once.
class XmlConfig {
 public:
  /// Loads the file. Fails with "There has been an xml file loaded." when a
  /// document is already held (it stays); a read or parse error is returned
  /// unchanged and the reader stays empty.
  Expected<void> LoadFromFile(const std::string& xmlFilePath);

  /// The single lookup behind every reader: without `attrName`, the trimmed
  /// inner text of the first node `xpath` selects; with it, that node's
  /// attribute, untrimmed. Errors: "no find target node:<xpath>",
  /// "no find target attr, node:<xpath> attr:<attrName>". Throws
  /// xpath::XPathError if `xpath` is not a valid expression.
  Expected<std::string> getVal(std::string_view xpath, std::string_view attrName) const;

  Expected<std::string> String(std::string_view xpath, std::string_view attrName) const;
  /// The loose boolean of the looked-up text.
  Expected<bool> Bool(std::string_view xpath, std::string_view attrName) const;
  /// The base-10 integer of the looked-up text.
  Expected<std::int64_t> Int(std::string_view xpath, std::string_view attrName) const;

  // The same readers with a default for any error; they never fail.
  bool DefaultBool(std::string_view xpath, std::string_view attrName, bool defaultVal) const;
  std::int64_t DefaultInt(std::string_view xpath, std::string_view attrName, std::int64_t defaultVal) const;
  std::string DefaultString(std::string_view xpath, std::string_view attrName, std::string defaultVal) const;

  /// The first node `xpath` selects from the document node, or null.
  const xmlUtil::Node* Node(std::string_view xpath) const;

  /// Fills `data` from the first element `xpath` selects: each field from
  /// the text of its child element of the same name, else from the
  /// element's attribute of that name; a field with neither is left as it
  /// is, and a missing element leaves the whole record untouched. A value
  /// that does not convert fails with "读取字段失败, DataType:... " naming the
  /// record type and field; the fields filled before it stay filled.
  template <SettingsRecord T>
  Expected<void> Unmarshal(std::string_view xpath, T& data) const {
    if (Node(xpath) == nullptr) return {};
    for (const auto& field : T::Fields()) {
      auto value = fieldValue(xpath, T::TypeName, field.Name, field.Kind);
      if (!value) return Unexpected(std::move(value).error());
      if (value->has_value()) field.Assign(data, **value);
    }
    return {};
  }

 private:
  // The converted value of one field, nothing when the document has none.
  Expected<std::optional<typeUtil::AnyValue>> fieldValue(std::string_view xpath, std::string_view typeName,
                                                         std::string_view fieldName, typeUtil::Kind kind) const;

  xmlUtil::Document root_;
};

/// A reader with no document.
XmlConfig NewXmlConfig();

}  // namespace keel::baseutil::configUtil
