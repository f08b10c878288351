/*
 * Provides the out-of-line parts of the value types: kind names, building a MapData from entries,
 * and equality of maps, records and values. FromEntries turns entries in any order into the sorted
 * array of unique keys that MapData's binary-search lookups rely on. The initializer-list
 * constructor goes through emplace instead, so there the first of several equal keys stays. Value
 * equality first compares kind and storage tag, then only the member that the tag names, following
 * shared lists, maps and records for a deep comparison.
 */
#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::typeUtil {

namespace {
// Indexed by Kind number, so the order must match the enum's values 0 to 26.
constexpr std::string_view kKindNames[] = {
    "invalid", "bool",   "int",       "int8",    "int16",   "int32",   "int64",     "uint",       "uint8",
    "uint16",  "uint32", "uint64",    "uintptr", "float32", "float64", "complex64", "complex128", "array",
    "chan",    "func",   "interface", "map",     "ptr",     "slice",   "string",    "struct",     "unsafe.Pointer",
};
}  // namespace

std::string KindName(int kind) {
  // Numbers outside the table fall through: KindName(30) gives "kind30" and KindName(-1) gives
  // "kind-1".
  if (kind >= 0 && kind < static_cast<int>(std::size(kKindNames))) {
    return std::string(kKindNames[kind]);
  }
  return "kind" + std::to_string(kind);
}

MapData::MapData(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const value_type& e : entries) emplace(e.first, e.second);
}

MapData MapData::FromEntries(std::vector<value_type> entries) {
  MapData m;
  const auto before = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Entries in strictly ascending key order, the usual case, are taken as
  // they are.
  bool ascending = true;
  for (std::size_t i = 1; i < entries.size() && ascending; ++i) {
    // Strict order also rules out equal neighbours, so any repeated key takes the sort-and-dedupe
    // path.
    ascending = entries[i - 1].first.compare(entries[i].first) < 0;
  }
  if (!ascending) {
    constexpr std::size_t kSmall = 16;
    if (entries.size() <= kSmall) {
      // Insertion sort: stable, and with no buffer to allocate.
      for (auto it = entries.begin() + 1; it != entries.end(); ++it) {
        if (!before(*it, *(it - 1))) continue;
        // upper_bound places the entry after the equal keys already placed, which keeps equal keys
        // in input order so that the last one stays last.
        auto pos = std::upper_bound(entries.begin(), it, *it, before);
        value_type moved = std::move(*it);
        std::move_backward(pos, it, it + 1);
        *pos = std::move(moved);
      }
    } else {
      // A stable sort keeps equal keys in input order, which the last-wins pass below depends on.
      std::stable_sort(entries.begin(), entries.end(), before);
    }
    // Of a run of equal keys keep the last entry.
    auto out = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto next = it + 1;
      // An entry is dropped when the next one has the same key: ("a",1), ("a",2), ("b",3) keeps
      // ("a",2) and ("b",3).
      if (next != entries.end() && next->first == it->first) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    entries.erase(out, entries.end());
  }
  m.entries_ = std::move(entries);
  return m;
}

// Both arrays are sorted with unique keys, so comparing them element by element is a comparison by
// key.
bool operator==(const MapData& a, const MapData& b) { return a.entries_ == b.entries_; }

bool Record::operator==(const Record& o) const { return TypeName == o.TypeName && Fields == o.Fields; }

bool operator==(const AnyValue& a, const AnyValue& b) {
  // The kind must match too: Int32 5 and Int64 5 share Held::Int but are unequal.
  if (a.kind_ != b.kind_ || a.held_ != b.held_) return false;
  using Held = AnyValue::Held;
  switch (a.held_) {
    case Held::None: return true;
    case Held::Bool: return a.b_ == b.b_;
    case Held::Int: return a.i_ == b.i_;
    case Held::Uint: return a.u_ == b.u_;
    case Held::Float: return a.d_ == b.d_;
    case Held::String: return a.s_ == b.s_;
    // The shared objects are dereferenced, so separate but equal lists compare equal.
    case Held::Slice: return *a.list_ == *b.list_;
    case Held::Map: return *a.map_ == *b.map_;
    case Held::Record: return *a.record_ == *b.record_;
  }
  return false;
}

}  // namespace keel::baseutil::typeUtil
