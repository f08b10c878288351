#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::typeUtil {

namespace {
constexpr std::string_view kKindNames[] = {
    "invalid", "bool",      "int",        "int8",   "int16", "int32",     "int64",
    "uint",    "uint8",     "uint16",     "uint32", "uint64", "uintptr",  "float32",
    "float64", "complex64", "complex128", "array",  "chan",  "func",      "interface",
    "map",     "ptr",       "slice",      "string", "struct", "unsafe.Pointer",
};
}  // namespace

std::string KindName(int kind) {
  if (kind >= 0 && kind < static_cast<int>(std::size(kKindNames))) {
    return std::string(kKindNames[kind]);
  }
  return "kind" + std::to_string(kind);
}

bool Record::operator==(const Record& o) const {
  return TypeName == o.TypeName && Fields == o.Fields;
}

bool operator==(const AnyValue& a, const AnyValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Slice: return a.AsList() == b.AsList();
    case Kind::Map: return a.AsMap() == b.AsMap();
    case Kind::Struct: return a.AsRecord() == b.AsRecord();
    default: return a.v_ == b.v_;
  }
}

}  // namespace keel::baseutil::typeUtil
