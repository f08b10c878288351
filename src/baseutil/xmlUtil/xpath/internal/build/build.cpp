// Compiler from the syntax tree of an expression to its operator tree.
#include "baseutil/xmlUtil/xpath/internal/build/build.h"

#include <string>
#include <utility>

#include "baseutil/xmlUtil/xpath/internal/build/expr.h"
#include "baseutil/xmlUtil/xpath/internal/build/func.h"
#include "baseutil/xmlUtil/xpath/internal/parse/parser.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

namespace {

using namespace query;  // NOLINT: the operator names read as the compiled tree
using parse::AxisNode;
using parse::FilterNode;
using parse::FunctionNode;
using parse::OperandNode;
using parse::OperatorNode;
using parse::VariableNode;

// Failure texts of the compiler.
constexpr std::string_view kTooComplex = "the xpath expressions is too complex";
constexpr std::string_view kUnknownAxe = "unknown axe type: ";                // + axis name
constexpr std::string_view kUnknownFunc1 = "not yet support this function ";  // + name
constexpr std::string_view kUnknownFunc2 = "()";
// This is raised when count() is compiled before any axis step has been compiled. That is why
// count(x) alone fails while r[count(x) = 3] compiles.
constexpr std::string_view kCountNoStep = "xpath: expression must evaluate to node-set";
constexpr std::string_view kCountNoArg = "xpath: count(node-sets) function must with have parameters node-sets";
constexpr std::string_view kSubstringArgs = "xpath: substring function must have at least two parameter";
constexpr std::string_view kNormalizeArgs = "xpath: normalize-space function must have at least one parameter";
constexpr std::string_view kStartsWithArgs = "xpath: starts-with function must have two parameters";
constexpr std::string_view kNamespaceAxis = "xpath: the namespace axis is not supported";
constexpr std::string_view kVariable = "xpath: variable references are not supported: $";  // + name

// A compile error, turned into Build's error result.
struct buildFailure {
  // This is thrown only through fail and caught only in Build, which turns it into the error
  // result.
  std::string Message;
};

// Once processFilterNode sets filterFlag, it stays set for the rest of this builder. Every later
// axis step is then compiled unfolded.
enum flagType { noneFlag = 0, filterFlag = 1 };

// Turns the parse tree into operators by recursive descent, allocating each one in the arena.
// depth, flag and firstInput are shared by the whole walk, so the order in which nodes are
// compiled decides what each function gets as its input.
class builder {
 public:
  explicit builder(Arena& arena) : arena_(arena) {}
  QueryPtr processNode(const parse::Node* root);

 private:
  Arena& arena_;
  // This is only ever incremented, so it counts every node dispatched in the build rather than the
  // nesting depth. Compilation fails once it passes kMaxDispatched.
  int depth = 0;
  flagType flag = noneFlag;
  // Points at the most recently compiled axis step and is not owned here. last(), position(),
  // name(), starts-with() and substring() take it as their input, and count() requires it to be
  // set.
  Query* firstInput = nullptr;

  QueryPtr processAxisNode(const AxisNode* root);
  QueryPtr processFilterNode(const FilterNode* root);
  QueryPtr processFunctionNode(const FunctionNode* root);
  QueryPtr processOperatorNode(const OperatorNode* root);
  NodeTest axisPredicate(const AxisNode* root);

  template <class T, class... A>
  Owned<T> make(A&&... args) {
    return arena_.Make<T>(std::forward<A>(args)...);
  }
};

// This always throws, so the callers below need no return after calling it.
[[noreturn]] void fail(std::string message) { throw buildFailure{std::move(message)}; }

// The attribute axis tests attributes whatever Prop says. On other axes, Prop "text" or "comment"
// picks that node kind, and any other Prop tests elements. The names are copied into the arena
// because the parse tree is freed when Build returns.
NodeTest builder::axisPredicate(const AxisNode* root) {
  NodeTest test;
  if (root->AxeType == "attribute") {
    test.Type = NavAttribute;
  } else if (root->Prop == "text") {
    test.Type = NavText;
  } else if (root->Prop == "comment") {
    test.Type = NavComment;
  } else {
    test.Type = NavElement;
  }
  test.LocalName = arena_.Copy(root->LocalName);
  test.Prefix = arena_.Copy(root->Prefix);
  return test;
}

QueryPtr builder::processNode(const parse::Node* root) {
  // The check happens before dispatch, so a tree of any shape stops at the same total count.
  if (++depth > kMaxDispatched) fail(std::string(kTooComplex));
  switch (root->Type()) {
    case parse::NodeRoot: return make<ContextQuery>(true);
    case parse::NodeAxis: {
      QueryPtr q = processAxisNode(static_cast<const AxisNode*>(root));
      // Recorded after the step's own inputs are compiled, so for a/b it ends up pointing at the b
      // step.
      firstInput = q.get();
      return q;
    }
    case parse::NodeFilter: return processFilterNode(static_cast<const FilterNode*>(root));
    case parse::NodeFunction: return processFunctionNode(static_cast<const FunctionNode*>(root));
    case parse::NodeOperator: return processOperatorNode(static_cast<const OperatorNode*>(root));
    case parse::NodeVariable: {
      const auto* v = static_cast<const VariableNode*>(root);
      fail(std::string(kVariable) + v->String());
    }
    case parse::NodeConstantOperand: {
      const auto* o = static_cast<const OperandNode*>(root);
      // Val holds either a double or a view into the parse tree. The string is copied, because the
      // view dies with the tree.
      if (const double* d = std::get_if<double>(&o->Val)) return make<XPathConstant>(*d);
      return make<XPathConstant>(std::string(std::get<std::string_view>(o->Val)));
    }
  }
  fail(std::string(kTooComplex));  // not reached: every node kind is handled
}

QueryPtr builder::processAxisNode(const AxisNode* root) {
  NodeTest test = axisPredicate(root);
  QueryPtr input;
  // A step with no input starts from the context, built with false. The root node gets a
  // ContextQuery built with true.
  if (root->Input == nullptr) {
    input = make<ContextQuery>(false);
  } else {
    // descendant-or-self::node()/child::x is one pre-order walk over each
    // subtree, outside filters. Only a descendant-or-self step that tests
    // for any element (as "//" makes) can be folded away: a named one, or a
    // text() or comment() one, must keep its own test.
    if (flag == noneFlag && root->AxeType == "child" && root->Input->Type() == parse::NodeAxis) {
      const auto* dos = static_cast<const AxisNode*>(root->Input);
      if (dos->AxeType == "descendant-or-self" && dos->LocalName.empty() && axisPredicate(dos).Type == NavElement) {
        // For a//b, the walk starts from a's query and keeps b's test. With self set, the start
        // node itself can match as well.
        QueryPtr from = dos->Input == nullptr ? make<ContextQuery>(false) : processNode(dos->Input);
        return make<DescendantQuery>(std::move(from), std::move(test), true);
      }
    }
    input = processNode(root->Input);
  }
  std::string_view axe = root->AxeType;
  if (axe == "self") return make<SelfQuery>(std::move(input), std::move(test));
  if (axe == "child") return make<ChildQuery>(std::move(input), std::move(test));
  if (axe == "parent") return make<ParentQuery>(std::move(input), std::move(test));
  if (axe == "ancestor") return make<AncestorQuery>(std::move(input), std::move(test), false);
  if (axe == "ancestor-or-self") return make<AncestorQuery>(std::move(input), std::move(test), true);
  if (axe == "attribute") return make<AttributeQuery>(std::move(input), std::move(test));
  if (axe == "descendant") return make<DescendantQuery>(std::move(input), std::move(test), false);
  if (axe == "descendant-or-self") {
    return make<DescendantQuery>(std::move(input), std::move(test), true);
  }
  if (axe == "following") return make<FollowingQuery>(std::move(input), std::move(test), false);
  if (axe == "following-sibling") {
    return make<FollowingQuery>(std::move(input), std::move(test), true);
  }
  if (axe == "preceding") return make<PrecedingQuery>(std::move(input), std::move(test), false);
  if (axe == "preceding-sibling") {
    return make<PrecedingQuery>(std::move(input), std::move(test), true);
  }
  // The namespace axis gets its own message; any other unknown name is reported with its text
  // appended.
  if (axe == "namespace") fail(std::string(kNamespaceAxis));
  fail(std::string(kUnknownAxe) + std::string(axe));
}

QueryPtr builder::processFilterNode(const FilterNode* root) {
  // This is set before either part is compiled, so no step inside the filter, and none compiled
  // after it, is folded.
  flag = filterFlag;
  QueryPtr input = processNode(root->Input);
  // The input is compiled first, so its last step is in firstInput when a function in the
  // condition that takes no step of its own, such as position(), is compiled.
  QueryPtr cond = processNode(root->Condition);
  return make<FilterQuery>(std::move(input), std::move(cond));
}

QueryPtr builder::processFunctionNode(const FunctionNode* root) {
  std::string_view name = root->FuncName;
  const auto& args = root->Args;
  // last, position and name take no arguments; any arguments given are not compiled.
  if (name == "last") {
    return make<XPathFunction>(firstInput, nullptr, make<lastFunc>());
  }
  if (name == "position") {
    return make<XPathFunction>(firstInput, nullptr, make<positionFunc>());
  }
  if (name == "name") {
    return make<XPathFunction>(firstInput, nullptr, make<PlainFunction>(&nameFunc));
  }
  if (name == "count") {
    if (firstInput == nullptr) fail(std::string(kCountNoStep));
    if (args.empty()) fail(std::string(kCountNoArg));
    // The check above runs before this line, so the argument's own step does not count as the
    // earlier step. The argument's query becomes both the input and the owned operand.
    QueryPtr arg = processNode(args[0]);
    Query* in = arg.get();
    return make<XPathFunction>(in, std::move(arg), make<PlainFunction>(&countFunc));
  }
  if (name == "normalize-space") {
    // Only the first argument is compiled; any further ones are ignored.
    if (args.empty()) fail(std::string(kNormalizeArgs));
    QueryPtr arg = processNode(args[0]);
    Query* in = arg.get();
    return make<XPathFunction>(in, std::move(arg), make<PlainFunction>(&normalizespaceFunc));
  }
  if (name == "starts-with") {
    // Arguments beyond the second are ignored. Both operands are owned by the function object,
    // while the input is firstInput.
    if (args.size() < 2) fail(std::string(kStartsWithArgs));
    QueryPtr a1 = processNode(args[0]);
    QueryPtr a2 = processNode(args[1]);
    return make<XPathFunction>(firstInput, nullptr, make<startwithFunc>(std::move(a1), std::move(a2)));
  }
  if (name == "substring") {
    if (args.size() < 2) fail(std::string(kSubstringArgs));
    QueryPtr a1 = processNode(args[0]);
    QueryPtr a2 = processNode(args[1]);
    QueryPtr a3;
    // A length is compiled only when there are exactly three arguments; with four or more, none
    // is.
    if (args.size() == 3) a3 = processNode(args[2]);
    return make<XPathFunction>(firstInput, nullptr, make<substringFunc>(std::move(a1), std::move(a2), std::move(a3)));
  }
  fail(std::string(kUnknownFunc1) + std::string(name) + std::string(kUnknownFunc2));
}

QueryPtr builder::processOperatorNode(const OperatorNode* root) {
  // Both operands are compiled before the operator is looked at, left first, so their steps update
  // firstInput in that order.
  QueryPtr left = processNode(root->Left);
  QueryPtr right = processNode(root->Right);
  std::string_view op = root->Op;
  auto logical = [&](LogicalExpr::DoFn fn) { return make<LogicalExpr>(std::move(left), std::move(right), fn); };
  auto numeric = [&](NumericExpr::DoFn fn) { return make<NumericExpr>(std::move(left), std::move(right), fn); };
  // "or" and "|" are both built as BooleanExpr with true, and "and" with false.
  if (op == "or") return make<BooleanExpr>(true, "or", std::move(left), std::move(right));
  if (op == "|") return make<BooleanExpr>(true, "|", std::move(left), std::move(right));
  if (op == "and") return make<BooleanExpr>(false, "and", std::move(left), std::move(right));
  if (op == "+") return numeric(&plusFunc);
  if (op == "-") return numeric(&minusFunc);
  if (op == "*") return numeric(&mulFunc);
  if (op == "div") return numeric(&divFunc);
  if (op == "mod") return numeric(&modFunc);
  if (op == "=") return logical(&eqFunc);
  if (op == "!=") return logical(&neFunc);
  if (op == "<") return logical(&ltFunc);
  if (op == "<=") return logical(&leFunc);
  if (op == ">") return logical(&gtFunc);
  return logical(&geFunc);  // ">=", the last operator the parser makes
}

}  // namespace

// Parses the text, then compiles it into out's arena. Returning out moves the arena, which hands
// its blocks over whole, so the operators that root_ points to stay in place.
keel::Expected<Compiled> Build(std::string_view expr) {
  parse::Tree tree = parse::Parse(expr);
  Compiled out;
  builder b(out.arena_);
  try {
    out.root_ = b.processNode(tree.Root());
  } catch (buildFailure& f) {
    return keel::Fail(std::move(f.Message));
  }
  return out;
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
