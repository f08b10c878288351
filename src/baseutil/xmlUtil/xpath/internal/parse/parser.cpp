// Recursive-descent parser for XPath expressions.
#include "baseutil/xmlUtil/xpath/internal/parse/parser.h"

#include <string>

#include "baseutil/xmlUtil/xpath/internal/error.h"
#include "baseutil/xmlUtil/xpath/internal/parse/scanner.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

namespace {

// Failure texts of the parser.
constexpr std::string_view kTooComplex = "the xpath query is too complex(depth > 200)";
// Appended after the text of the scanner's current item in failToken.
constexpr std::string_view kInvalidToken = " has an invalid token";  // after the text
constexpr std::string_view kNotNodeSet = "expression must evaluate to a node-set";

// Binary operators, loosest first; every level is left-associative. Unary
// minus binds tighter than all of them and looser than "|".
struct BinaryOp {
  // Prec ranks the levels from 1 ("or") to 6 ("*", "div", "mod"); a higher level binds tighter.
  std::string_view Op;
  int Prec;
};

// When unprefixed, these words start node-type tests, not function calls.
bool isNodeTypeName(std::string_view n) {
  return n == "node" || n == "text" || n == "comment" || n == "processing-instruction";
}

// One parser works on one Tree. It reads items from a scanner over the Tree's own text and places
// every node with tree_.Make, so each node lives as long as that Tree.
class parser {
 public:
  parser(Tree& tree) : tree_(tree), r(tree.Text()) {}

  const Node* parseExpression(const Node* n);

 private:
  Tree& tree_;
  scanner r;
  // How deeply parseExpression is nested right now; it is checked against kMaxDepth on each entry.
  int d = 0;

  // The message begins with the text of the item where parsing stopped.
  [[noreturn]] void failToken() const { throw XPathError(std::string(r.text) + std::string(kInvalidToken)); }
  // Consumes an item of the required type or throws; every fixed piece of punctuation goes through
  // it.
  void skipItem(itemType t) {
    if (r.typ != t) failToken();
    r.nextItem();
  }
  bool currentOp(BinaryOp& op) const;
  const Node* parseBinary(const Node* lhs, int minPrec);
  const Node* parseUnaryExpr(const Node* n);
  const Node* parseUnionExpr(const Node* n);
  const Node* parsePathExpr(const Node* n);
  const Node* parseFilterExpr(const Node* n);
  const Node* parsePredicate(const Node* n);
  const Node* parsePrimaryExpr(const Node* n);
  const Node* parseLocationPath();
  const Node* parseRelativeLocationPath(const Node* n);
  const Node* parseStep(const Node* n);
  const Node* parseNodeTest(const Node* n, std::string_view axeType);

  const Node* newOperator(std::string_view op, const Node* l, const Node* rr) {
    auto* o = tree_.Make<OperatorNode>();
    o->Op = op;
    o->Left = l;
    o->Right = rr;
    return o;
  }
  const Node* newAxis(std::string_view axe, std::string_view prop, std::string_view local, std::string_view prefix,
                      const Node* input) {
    auto* a = tree_.Make<AxisNode>();
    a->AxeType = axe;
    a->Prop = prop;
    a->LocalName = local;
    a->Prefix = prefix;
    a->Input = input;
    return a;
  }
  const Node* newRoot(std::string_view slash) {
    auto* n = tree_.Make<RootNode>();
    n->slash = slash;
    return n;
  }
};

// Expr ::= OrExpr
// (every group, predicate and argument is a nested Expr; depth is capped)
const Node* parser::parseExpression(const Node* n) {
  // Every nested Expr (a group, a predicate or an argument) adds one level, so deeply nested input
  // is refused before the recursion grows past the cap.
  if (++d > kMaxDepth) throw XPathError(std::string(kTooComplex));
  const Node* e = parseBinary(parseUnaryExpr(n), 1);
  --d;
  return e;
}

// The binary operator under the current item, if any. Word operators count
// only as unprefixed names in operator position.
bool parser::currentOp(BinaryOp& op) const {
  // Maps the current item to an operator and its precedence. A prefixed name, or any other word,
  // is left to the operand parsers.
  switch (r.typ) {
    case itemEq: op = {"=", 3}; return true;
    case itemNe: op = {"!=", 3}; return true;
    case itemLt: op = {"<", 4}; return true;
    case itemGt: op = {">", 4}; return true;
    case itemLe: op = {"<=", 4}; return true;
    case itemGe: op = {">=", 4}; return true;
    case itemPlus: op = {"+", 5}; return true;
    case itemMinus: op = {"-", 5}; return true;
    case itemStar: op = {"*", 6}; return true;
    case itemName:
      if (!r.prefix.empty()) return false;
      if (r.name == "or") {
        op = {"or", 1};
        return true;
      }
      if (r.name == "and") {
        op = {"and", 2};
        return true;
      }
      if (r.name == "div") {
        op = {"div", 6};
        return true;
      }
      if (r.name == "mod") {
        op = {"mod", 6};
        return true;
      }
      return false;
    default: return false;
  }
}

// OrExpr         ::= AndExpr ('or' AndExpr)*
// AndExpr        ::= EqualityExpr ('and' EqualityExpr)*
// EqualityExpr   ::= RelationalExpr (('=' | '!=') RelationalExpr)*
// RelationalExpr ::= AdditiveExpr (('<' | '>' | '<=' | '>=') AdditiveExpr)*
// AdditiveExpr   ::= MultiplicativeExpr (('+' | '-') MultiplicativeExpr)*
// MultiplicativeExpr ::= UnaryExpr (('*' | 'div' | 'mod') UnaryExpr)*
// One loop over the precedence table instead of one function per level;
// recursion is bounded by the number of levels.
const Node* parser::parseBinary(const Node* lhs, int minPrec) {
  BinaryOp op;
  // Precedence climbing. For "1+2*3", "+" (5) takes 2, sees "*" (6 > 5) and recurses with minPrec
  // 6 to build 2*3, giving +(1, *(2,3)). For "1-2-3" the second "-" does not rank higher, so the
  // loop builds -(-(1,2),3), which is left-associative.
  while (currentOp(op) && op.Prec >= minPrec) {
    r.nextItem();
    const Node* rhs = parseUnaryExpr(nullptr);
    BinaryOp next;
    while (currentOp(next) && next.Prec > op.Prec) rhs = parseBinary(rhs, op.Prec + 1);
    lhs = newOperator(op.Op, lhs, rhs);
  }
  return lhs;
}

// UnaryExpr ::= UnionExpr | '-' UnaryExpr
// An odd number of minus signs multiplies the whole union by -1.
const Node* parser::parseUnaryExpr(const Node* n) {
  bool minus = false;
  // Minus signs cancel in pairs: "--x" adds no node, and "-x" becomes x * -1.
  while (r.typ == itemMinus) {
    r.nextItem();
    minus = !minus;
  }
  const Node* u = parseUnionExpr(n);
  if (!minus) return u;
  auto* neg = tree_.Make<OperandNode>();
  neg->Val = -1.0;
  return newOperator("*", u, neg);
}

// UnionExpr ::= PathExpr ('|' PathExpr)*
const Node* parser::parseUnionExpr(const Node* n) {
  const Node* opnd = parsePathExpr(n);
  // Each "|" folds to the left: a|b|c becomes |(|(a,b),c).
  while (r.typ == itemUnion) {
    r.nextItem();
    const Node* rhs = parsePathExpr(nullptr);
    opnd = newOperator("|", opnd, rhs);
  }
  return opnd;
}

// PathExpr ::= LocationPath | FilterExpr | FilterExpr ('/' | '//') RelativeLocationPath
const Node* parser::parsePathExpr(const Node* n) {
  bool primary = false;
  switch (r.typ) {
    case itemLParens:
    case itemDollar:
    case itemString:
    case itemNumber: primary = true; break;
    // A name starts a primary expression only when the scanner sets canBeFunc and it is not an
    // unprefixed node-type word. So count(x) is a call, while text() is a step.
    case itemName: primary = r.canBeFunc && !(r.prefix.empty() && isNodeTypeName(r.name)); break;
    default: break;
  }
  // Everything else, such as "/", "//", "@", ".", "*" and plain names, is parsed as a location
  // path.
  if (!primary) return parseLocationPath();
  const Node* opnd = parseFilterExpr(n);
  if (r.typ == itemSlash) {
    r.nextItem();
    return parseRelativeLocationPath(opnd);
  }
  // A "//" after a filter inserts a descendant-or-self step whose input is the filter, and then
  // the relative path continues.
  if (r.typ == itemSlashSlash) {
    r.nextItem();
    return parseRelativeLocationPath(newAxis("descendant-or-self", {}, {}, {}, opnd));
  }
  return opnd;
}

// FilterExpr ::= PrimaryExpr Predicate?
// (a second predicate is not read)
const Node* parser::parseFilterExpr(const Node* n) {
  const Node* opnd = parsePrimaryExpr(n);
  if (r.typ == itemLBracket) {
    // The FilterNode wraps the primary expression; its Condition is a full nested Expr.
    auto* f = tree_.Make<FilterNode>();
    f->Input = opnd;
    f->Condition = parsePredicate(opnd);
    return f;
  }
  return opnd;
}

// Predicate ::= '[' Expr ']'
const Node* parser::parsePredicate(const Node* n) {
  skipItem(itemLBracket);
  const Node* e = parseExpression(n);
  skipItem(itemRBracket);
  return e;
}

// PrimaryExpr  ::= '(' Expr ')' | '$' QName | Literal | Number | FunctionCall
// FunctionCall ::= QName '(' (Expr (',' Expr)*)? ')'
const Node* parser::parsePrimaryExpr(const Node* n) {
  switch (r.typ) {
    case itemLParens: {
      r.nextItem();
      const Node* e = parseExpression(n);
      skipItem(itemRParens);
      return e;
    }
    case itemDollar: {
      r.nextItem();
      // "$" must be followed directly by a name; otherwise the item after it is reported.
      if (r.typ != itemName) failToken();
      auto* v = tree_.Make<VariableNode>();
      v->Name = r.name;
      v->Prefix = r.prefix;
      r.nextItem();
      return v;
    }
    case itemString: {
      auto* o = tree_.Make<OperandNode>();
      o->Val = r.strval;
      r.nextItem();
      return o;
    }
    case itemNumber: {
      auto* o = tree_.Make<OperandNode>();
      o->Val = r.numval;
      r.nextItem();
      return o;
    }
    case itemName: {
      auto* f = tree_.Make<FunctionNode>();
      f->FuncName = r.name;
      f->Prefix = r.prefix;
      // A function call needs its name and then "("; a primary name with no "(" throws here.
      skipItem(itemName);
      skipItem(itemLParens);
      // Arguments are read until ")". "f()" has none; "f(a,b)" reads a, then the comma, then b,
      // and stops at ")".
      while (r.typ != itemRParens) {
        f->Args.push_back(parseExpression(n));
        if (r.typ == itemRParens) break;
        skipItem(itemComma);
      }
      skipItem(itemRParens);
      return f;
    }
    default: return nullptr;  // not reached: callers check the item first
  }
}

// LocationPath ::= RelativeLocationPath | '/' RelativeLocationPath? | '//' RelativeLocationPath
const Node* parser::parseLocationPath() {
  switch (r.typ) {
    // "/" alone stands for the root; a relative path is read only when the next item can start a
    // step.
    case itemSlash: {
      r.nextItem();
      const Node* root = newRoot("/");
      switch (r.typ) {
        case itemAt:
        case itemDot:
        case itemStar:
        case itemDotDot:
        case itemName:
        case itemAxe: return parseRelativeLocationPath(root);
        default: return root;
      }
    }
    case itemSlashSlash: {
      r.nextItem();
      const Node* root = newRoot("//");
      // "//a" becomes root("//"), then a descendant-or-self step, then child::a.
      return parseRelativeLocationPath(newAxis("descendant-or-self", {}, {}, {}, root));
    }
    default:
      // A relative path starts from the context node, never from `n`.
      return parseRelativeLocationPath(nullptr);
  }
}

// RelativeLocationPath ::= Step (('/' | '//') Step)*
const Node* parser::parseRelativeLocationPath(const Node* n) {
  // Steps chain left to right, each taking the previous one as its Input. "a//b" gives child::a,
  // then descendant-or-self over it, then child::b.
  const Node* opnd = n;
  for (;;) {
    opnd = parseStep(opnd);
    if (r.typ == itemSlash) {
      r.nextItem();
    } else if (r.typ == itemSlashSlash) {
      r.nextItem();
      opnd = newAxis("descendant-or-self", {}, {}, {}, opnd);
    } else {
      return opnd;
    }
  }
}

// Step ::= '.' | '..' | AxisSpecifier NodeTest Predicate?
// AxisSpecifier ::= AxisName '::' | '@'?
const Node* parser::parseStep(const Node* n) {
  // A step with neither "@" nor an axis name uses the child axis.
  std::string_view axeType = "child";
  switch (r.typ) {
    // "." and ".." are complete steps on their own: they take no node test and no predicate.
    case itemDot: r.nextItem(); return newAxis("self", {}, {}, {}, n);
    case itemDotDot: r.nextItem(); return newAxis("parent", {}, {}, {}, n);
    case itemAt:
      r.nextItem();
      axeType = "attribute";
      break;
    case itemAxe:
      // For an axis item the scanner's name holds the axis word. It is stored here without a
      // check, and the compiler rejects an unknown axis.
      axeType = r.name;
      r.nextItem();
      break;
    default: break;
  }
  const Node* opnd = parseNodeTest(n, axeType);
  // A step takes one predicate at most, as in parseFilterExpr.
  if (r.typ == itemLBracket) {
    auto* f = tree_.Make<FilterNode>();
    f->Input = opnd;
    f->Condition = parsePredicate(opnd);
    return f;
  }
  return opnd;
}

// NodeTest ::= NameTest | NodeType '(' ')' | 'processing-instruction' '(' Literal? ')'
// NameTest ::= '*' | NCName ':' '*' | QName
const Node* parser::parseNodeTest(const Node* n, std::string_view axeType) {
  switch (r.typ) {
    case itemStar: r.nextItem(); return newAxis(axeType, {}, {}, {}, n);
    case itemName:
      // A node-type test. Only processing-instruction may hold a literal, which is stored in
      // LocalName; the other types need empty parentheses.
      if (r.canBeFunc && r.prefix.empty() && isNodeTypeName(r.name)) {
        std::string_view prop = r.name;
        std::string_view local;
        r.nextItem();
        skipItem(itemLParens);
        if (prop == "processing-instruction" && r.typ != itemRParens) {
          if (r.typ != itemString) failToken();
          local = r.strval;
          r.nextItem();
        }
        skipItem(itemRParens);
        return newAxis(axeType, prop, local, {}, n);
      } else {
        // A name scanned as "*" (as in prefix:*) leaves LocalName empty, which means any name, and
        // the prefix is kept.
        std::string_view local = r.name == "*" ? std::string_view{} : r.name;
        std::string_view prefix = r.prefix;
        r.nextItem();
        return newAxis(axeType, {}, local, prefix, n);
      }
    // An item that cannot start a node test ends the parse here; for example, "a/)" throws this
    // message.
    default: throw XPathError(std::string(kNotNodeSet));
  }
}

}  // namespace

// The Tree copies the text first, so every view the parser stores points into memory the Tree
// owns; the Tree is then moved out to the caller.
Tree Parse(std::string_view expr) {
  Tree tree(expr);
  parser p(tree);
  // Parsing starts at depth 0, with no input node.
  tree.SetRoot(p.parseExpression(nullptr));
  return tree;
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
