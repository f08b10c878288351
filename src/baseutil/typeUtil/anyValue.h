// The loosely typed value that requests, replies, settings and log calls carry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace keel::baseutil::typeUtil {

/// Value kinds. The numbers are fixed: the settings reader passes them to
/// Convert, and every number outside the basic kinds is refused there.
/// An AnyValue reports its content with one of these: Invalid when empty,
/// a basic kind for a scalar, Slice for a list, Map for a string-keyed map
/// and Struct for a record.
enum class Kind : int {
  Invalid = 0,
  Bool = 1,
  Int = 2,
  Int8 = 3,
  Int16 = 4,
  Int32 = 5,
  Int64 = 6,
  Uint = 7,
  Uint8 = 8,
  Uint16 = 9,
  Uint32 = 10,
  Uint64 = 11,
  Uintptr = 12,
  Float32 = 13,
  Float64 = 14,
  Complex64 = 15,
  Complex128 = 16,
  Array = 17,
  Chan = 18,
  Func = 19,
  Interface = 20,
  Map = 21,
  Ptr = 22,
  Slice = 23,
  String = 24,
  Struct = 25,
  UnsafePointer = 26,
};

/// The lowercase name of a kind ("bool", "int8", "struct", ...), or "kind"
/// followed by the decimal number for numbers beyond the table.
std::string KindName(int kind);

inline bool IsSignedKind(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
inline bool IsUnsignedKind(Kind k) { return k >= Kind::Uint && k <= Kind::Uint64; }
inline bool IsIntegerKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }
inline bool IsFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

/// The plain 64-bit `int` and `uint` kinds need C++ types of their own,
/// distinct from int64_t/uint64_t (which are long/unsigned long here), so
/// that a method's parameter types tell the two kinds apart.
using PlainInt = long long;
using PlainUint = unsigned long long;
static_assert(!std::is_same_v<PlainInt, std::int64_t>, "PlainInt must differ from int64_t");
static_assert(!std::is_same_v<PlainUint, std::uint64_t>, "PlainUint must differ from uint64_t");
static_assert(sizeof(PlainInt) == 8 && sizeof(PlainUint) == 8);

class AnyValue;
using List = std::vector<AnyValue>;
/// A string-keyed map of any-values, kept (and written) in key byte order.
using MapData = std::map<std::string, AnyValue, std::less<>>;

/// A record: a named type with named fields in declaration order.
struct Record {
  std::string TypeName;
  std::vector<std::pair<std::string, AnyValue>> Fields;

  bool operator==(const Record&) const;
};

/// The C++ type that holds a scalar kind, and the kind of a C++ type.
template <class T>
struct KindOfType;  // undefined for types with no kind
template <> struct KindOfType<bool> { static constexpr Kind value = Kind::Bool; };
template <> struct KindOfType<PlainInt> { static constexpr Kind value = Kind::Int; };
template <> struct KindOfType<std::int8_t> { static constexpr Kind value = Kind::Int8; };
template <> struct KindOfType<std::int16_t> { static constexpr Kind value = Kind::Int16; };
template <> struct KindOfType<std::int32_t> { static constexpr Kind value = Kind::Int32; };
template <> struct KindOfType<std::int64_t> { static constexpr Kind value = Kind::Int64; };
template <> struct KindOfType<PlainUint> { static constexpr Kind value = Kind::Uint; };
template <> struct KindOfType<std::uint8_t> { static constexpr Kind value = Kind::Uint8; };
template <> struct KindOfType<std::uint16_t> { static constexpr Kind value = Kind::Uint16; };
template <> struct KindOfType<std::uint32_t> { static constexpr Kind value = Kind::Uint32; };
template <> struct KindOfType<std::uint64_t> { static constexpr Kind value = Kind::Uint64; };
template <> struct KindOfType<float> { static constexpr Kind value = Kind::Float32; };
template <> struct KindOfType<double> { static constexpr Kind value = Kind::Float64; };
template <> struct KindOfType<std::string> { static constexpr Kind value = Kind::String; };

template <class T>
concept ScalarType = requires { KindOfType<T>::value; } && !std::is_same_v<T, std::string>;

/// A loosely typed value: empty, one scalar of a basic kind, a text, a list,
/// a string-keyed map or a record. Scalars and short texts are held inline;
/// lists, maps and records are shared and immutable, so copies are cheap.
class AnyValue {
 public:
  AnyValue() = default;  // empty
  AnyValue(std::nullptr_t) {}

  template <ScalarType T>
  AnyValue(T v) : kind_(KindOfType<T>::value) {
    if constexpr (std::is_same_v<T, bool>) {
      v_ = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      v_ = static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }

  AnyValue(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  AnyValue(std::string_view s) : AnyValue(std::string(s)) {}
  AnyValue(const char* s) : AnyValue(std::string(s)) {}

  AnyValue(List l) : kind_(Kind::Slice), v_(std::make_shared<const List>(std::move(l))) {}
  AnyValue(MapData m) : kind_(Kind::Map), v_(std::make_shared<const MapData>(std::move(m))) {}
  AnyValue(Record r) : kind_(Kind::Struct), v_(std::make_shared<const Record>(std::move(r))) {}

  /// A signed integer of the given signed kind (the value is kept whole;
  /// use it with a value that fits the kind).
  static AnyValue OfSigned(Kind k, std::int64_t v) {
    AnyValue a;
    a.kind_ = k;
    a.v_ = v;
    return a;
  }
  /// An unsigned integer of the given unsigned kind.
  static AnyValue OfUnsigned(Kind k, std::uint64_t v) {
    AnyValue a;
    a.kind_ = k;
    a.v_ = v;
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == Kind::Invalid; }

  // Accessors. Each requires the matching kind and throws
  // std::bad_variant_access otherwise.
  bool AsBool() const { return std::get<bool>(v_); }
  /// Any signed kind, as a 64-bit value.
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  /// Any unsigned kind, as a 64-bit value.
  std::uint64_t AsUint() const { return std::get<std::uint64_t>(v_); }
  /// Float32 or Float64, as a double (a float32 widens exactly).
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const MapData& AsMap() const { return *std::get<std::shared_ptr<const MapData>>(v_); }
  const Record& AsRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }

  /// Same kind and same content (lists, maps and records compared deeply;
  /// floats compared as numbers, so NaN differs from itself).
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  Kind kind_ = Kind::Invalid;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const MapData>,
               std::shared_ptr<const Record>>
      v_;
};

}  // namespace keel::baseutil::typeUtil
