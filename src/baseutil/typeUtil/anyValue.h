// The loosely typed value that requests, replies, settings and log calls carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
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
/// It offers the part of std::map's interface that value maps use (keys
/// looked up as string views), over one sorted array of entries: building
/// one takes one allocation, and walking it is a walk over an array.
/// Inserting a key below the greatest one moves the entries above it, so
/// a big map is best built from all its entries at once (FromEntries) or
/// in ascending key order. Like std::map, insert and emplace keep an
/// existing entry, while operator[] and insert_or_assign replace its value.
class MapData {
 public:
  using key_type = std::string;
  using mapped_type = AnyValue;
  using value_type = std::pair<std::string, AnyValue>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  MapData() = default;
  /// Of repeated keys, the first is kept (as std::map does).
  MapData(std::initializer_list<value_type> entries);
  /// A map of `entries` in any order; of repeated keys the last one wins.
  static MapData FromEntries(std::vector<value_type> entries);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }
  size_type size() const;
  bool empty() const;
  void clear();
  void reserve(size_type n);

  /// The first entry whose key is not below `key`.
  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const;
  bool contains(std::string_view key) const;
  /// The value under `key`; throws std::out_of_range when there is none.
  AnyValue& at(std::string_view key);
  const AnyValue& at(std::string_view key) const;
  /// The value under `key`, inserted empty when there is none.
  AnyValue& operator[](std::string_view key);

  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args);
  std::pair<iterator, bool> insert(value_type entry);
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);
  iterator erase(const_iterator pos);
  size_type erase(std::string_view key);

  friend bool operator==(const MapData& a, const MapData& b);

 private:
  std::vector<value_type> entries_;
};

/// A record: a named type with named fields in declaration order.
struct Record {
  std::string TypeName;
  std::vector<std::pair<std::string, AnyValue>> Fields;

  bool operator==(const Record&) const;
};

/// The C++ type that holds a scalar kind, and the kind of a C++ type.
template <class T>
struct KindOfType;  // undefined for types with no kind
// clang-format off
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
// clang-format on

template <class T>
concept ScalarType = requires {
  KindOfType<T>::value;
}
&&!std::is_same_v<T, std::string>;

/// A loosely typed value: empty, one scalar of a basic kind, a text, a list,
/// a string-keyed map or a record. Scalars and short texts are held inline;
/// lists, maps and records are shared and immutable, so copies are cheap.
/// A moved-from value keeps its kind and holds the moved-from content.
class AnyValue {
 public:
  AnyValue() noexcept {}  // empty
  AnyValue(std::nullptr_t) noexcept {}

  template <ScalarType T>
  AnyValue(T v) noexcept : kind_(KindOfType<T>::value) {
    if constexpr (std::is_same_v<T, bool>) {
      held_ = Held::Bool;
      b_ = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      held_ = Held::Float;
      d_ = static_cast<double>(v);
    } else if constexpr (std::is_signed_v<T>) {
      held_ = Held::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      held_ = Held::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }

  AnyValue(std::string s) noexcept : kind_(Kind::String), held_(Held::String) { new (&s_) std::string(std::move(s)); }
  AnyValue(std::string_view s) : AnyValue(std::string(s)) {}
  AnyValue(const char* s) : AnyValue(std::string(s)) {}

  AnyValue(List l) : AnyValue(Kind::Slice, Held::Slice) {
    new (&list_) ListPtr(std::make_shared<const List>(std::move(l)));
  }
  AnyValue(MapData m) : AnyValue(Kind::Map, Held::Map) {
    new (&map_) MapPtr(std::make_shared<const MapData>(std::move(m)));
  }
  AnyValue(Record r) : AnyValue(Kind::Struct, Held::Record) {
    new (&record_) RecordPtr(std::make_shared<const Record>(std::move(r)));
  }

  AnyValue(const AnyValue& o) : kind_(o.kind_), held_(o.held_) { copyFrom(o); }
  AnyValue(AnyValue&& o) noexcept : kind_(o.kind_), held_(o.held_) { moveFrom(o); }
  AnyValue& operator=(const AnyValue& o) {
    if (this != &o) *this = AnyValue(o);
    return *this;
  }
  AnyValue& operator=(AnyValue&& o) noexcept {
    if (this != &o) {
      destroy();
      kind_ = o.kind_;
      held_ = o.held_;
      moveFrom(o);
    }
    return *this;
  }
  ~AnyValue() { destroy(); }

  /// A signed integer of the given signed kind (the value is kept whole;
  /// use it with a value that fits the kind).
  static AnyValue OfSigned(Kind k, std::int64_t v) {
    AnyValue a(k, Held::Int);
    a.i_ = v;
    return a;
  }
  /// An unsigned integer of the given unsigned kind.
  static AnyValue OfUnsigned(Kind k, std::uint64_t v) {
    AnyValue a(k, Held::Uint);
    a.u_ = v;
    return a;
  }

  Kind kind() const { return kind_; }
  bool IsEmpty() const { return kind_ == Kind::Invalid; }

  // Accessors. Each requires the matching kind and throws
  // std::bad_variant_access otherwise.
  bool AsBool() const {
    check(Held::Bool);
    return b_;
  }
  /// Any signed kind, as a 64-bit value.
  std::int64_t AsInt() const {
    check(Held::Int);
    return i_;
  }
  /// Any unsigned kind, as a 64-bit value.
  std::uint64_t AsUint() const {
    check(Held::Uint);
    return u_;
  }
  /// Float32 or Float64, as a double (a float32 widens exactly).
  double AsFloat() const {
    check(Held::Float);
    return d_;
  }
  const std::string& AsString() const {
    check(Held::String);
    return s_;
  }
  const List& AsList() const {
    check(Held::Slice);
    return *list_;
  }
  const MapData& AsMap() const {
    check(Held::Map);
    return *map_;
  }
  const Record& AsRecord() const {
    check(Held::Record);
    return *record_;
  }

  /// Same kind and same content (lists, maps and records compared deeply;
  /// floats compared as numbers, so NaN differs from itself).
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  // What the storage holds: one C++ type may serve several kinds.
  enum class Held : unsigned char { None, Bool, Int, Uint, Float, String, Slice, Map, Record };
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const MapData>;
  using RecordPtr = std::shared_ptr<const Record>;

  AnyValue(Kind k, Held h) noexcept : kind_(k), held_(h) {}

  void check(Held h) const {
    if (held_ != h) [[unlikely]]
      throw std::bad_variant_access();
  }

  // Scalars are copied, moved and dropped as plain bytes.
  bool holdsObject() const { return held_ >= Held::String; }

  void copyFrom(const AnyValue& o) {
    if (!holdsObject()) {
      u_ = o.u_;
      return;
    }
    switch (held_) {
      case Held::String: new (&s_) std::string(o.s_); break;
      case Held::Slice: new (&list_) ListPtr(o.list_); break;
      case Held::Map: new (&map_) MapPtr(o.map_); break;
      case Held::Record: new (&record_) RecordPtr(o.record_); break;
      default: u_ = o.u_; break;
    }
  }
  void moveFrom(AnyValue& o) noexcept {
    if (!holdsObject()) {
      u_ = o.u_;
      return;
    }
    switch (held_) {
      case Held::String: new (&s_) std::string(std::move(o.s_)); break;
      case Held::Slice: new (&list_) ListPtr(std::move(o.list_)); break;
      case Held::Map: new (&map_) MapPtr(std::move(o.map_)); break;
      case Held::Record: new (&record_) RecordPtr(std::move(o.record_)); break;
      default: u_ = o.u_; break;
    }
  }
  void destroy() noexcept {
    if (holdsObject()) destroyObject();
  }
  void destroyObject() noexcept {
    switch (held_) {
      case Held::String: s_.~basic_string(); break;
      case Held::Slice: list_.~ListPtr(); break;
      case Held::Map: map_.~MapPtr(); break;
      case Held::Record: record_.~RecordPtr(); break;
      default: break;
    }
  }

  Kind kind_ = Kind::Invalid;
  Held held_ = Held::None;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_ = 0;  // also copies the other scalars whole
    double d_;
    std::string s_;
    ListPtr list_;
    MapPtr map_;
    RecordPtr record_;
  };
};

// MapData members that need the complete AnyValue.

inline MapData::size_type MapData::size() const { return entries_.size(); }
inline bool MapData::empty() const { return entries_.empty(); }
inline void MapData::clear() { entries_.clear(); }
inline void MapData::reserve(size_type n) { entries_.reserve(n); }
inline MapData::iterator MapData::erase(const_iterator pos) { return entries_.erase(pos); }
// Keys compare through compare(): clang 14 cannot rewrite string < string_view
// into libstdc++'s operator<=>.
namespace detail {
inline bool keyBelow(std::string_view a, std::string_view b) { return a.compare(b) < 0; }
}  // namespace detail
inline MapData::iterator MapData::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& e, std::string_view k) { return detail::keyBelow(e.first, k); });
}
inline MapData::const_iterator MapData::lower_bound(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& e, std::string_view k) { return detail::keyBelow(e.first, k); });
}
inline MapData::iterator MapData::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}
inline MapData::const_iterator MapData::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != entries_.end() && it->first == key ? it : entries_.end();
}
inline MapData::size_type MapData::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline bool MapData::contains(std::string_view key) const { return find(key) != entries_.end(); }
inline AnyValue& MapData::at(std::string_view key) {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("MapData::at: no such key");
  return it->second;
}
inline const AnyValue& MapData::at(std::string_view key) const {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("MapData::at: no such key");
  return it->second;
}
inline AnyValue& MapData::operator[](std::string_view key) { return emplace(std::string(key)).first->second; }
template <class K, class... Args>
std::pair<MapData::iterator, bool> MapData::emplace(K&& key, Args&&... args) {
  const std::string_view k(key);
  // Ascending insertion appends without a search.
  if (entries_.empty() || detail::keyBelow(entries_.back().first, k)) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {entries_.end() - 1, true};
  }
  auto it = lower_bound(k);
  if (it != entries_.end() && it->first == k) return {it, false};
  it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
  return {it, true};
}
inline std::pair<MapData::iterator, bool> MapData::insert(value_type entry) {
  return emplace(std::move(entry.first), std::move(entry.second));
}
template <class V>
std::pair<MapData::iterator, bool> MapData::insert_or_assign(std::string_view key, V&& value) {
  auto [it, inserted] = emplace(std::string(key));
  it->second = AnyValue(std::forward<V>(value));
  return {it, inserted};
}
inline MapData::size_type MapData::erase(std::string_view key) {
  auto it = find(key);
  if (it == entries_.end()) return 0;
  entries_.erase(it);
  return 1;
}

}  // namespace keel::baseutil::typeUtil
