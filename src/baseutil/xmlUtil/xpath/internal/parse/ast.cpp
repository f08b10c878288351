// Text forms of the syntax-tree nodes.
#include "baseutil/xmlUtil/xpath/internal/parse/ast.h"

#include <charconv>
#include <cmath>

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

std::string FormatNumber(double v) {
  // NaN and the infinities are written as words and never reach to_chars.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back as v, then the %g choice between
  // plain and exponent form (exponent form below 1e-4 and from 1e+06 on).
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  // The signed exponent after 'e' picks the form. 1e6 gives "1e+06" (exponent 6) and stays
  // scientific; 0.5 gives "5e-01" (exponent -1) and is rewritten in fixed form as "0.5".
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The slash text as parsed: "/" or "//".
std::string RootNode::String() const { return std::string(slash); }

// Example: axis "child" with local name "a" gives "child::a"; a text() test with no name gives
// "child::/text()".
std::string AxisNode::String() const {
  std::string s;
  if (!AxeType.empty()) {
    s += AxeType;
    s += "::";
  }
  if (!Prefix.empty()) {
    s += Prefix;
    s += ':';
  }
  s += LocalName;
  if (!Prop.empty()) {
    s += '/';
    s += Prop;
    s += "()";
  }
  return s;
}

std::string FilterNode::String() const { return Input->String() + "[" + Condition->String() + "]"; }

std::string FunctionNode::String() const {
  std::string s(FuncName);
  s += '(';
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i) s += ',';
    s += Args[i]->String();
  }
  s += ')';
  return s;
}

// The operator is joined to its operands without spaces or parentheses, so grouping does not show
// in the text.
std::string OperatorNode::String() const { return Left->String() + std::string(Op) + Right->String(); }

// Written without the leading "$".
std::string VariableNode::String() const {
  if (Prefix.empty()) return std::string(Name);
  return std::string(Prefix) + ":" + std::string(Name);
}

std::string OperandNode::String() const {
  if (const double* d = std::get_if<double>(&Val)) return FormatNumber(*d);
  // A string literal is returned without its quotes.
  return std::string(std::get<std::string_view>(Val));
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
