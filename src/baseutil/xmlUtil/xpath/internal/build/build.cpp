// Compiler from the syntax tree of an expression to its operator tree.
#include "baseutil/xmlUtil/xpath/internal/build/build.h"

#include <string>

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
constexpr std::string_view kUnknownAxe = "unknown axe type: ";                  // + axis name
constexpr std::string_view kUnknownFunc1 = "not yet support this function ";    // + name
constexpr std::string_view kUnknownFunc2 = "()";
constexpr std::string_view kCountNoStep = "xpath: expression must evaluate to node-set";
constexpr std::string_view kCountNoArg = "xpath: count(node-sets) function must with have parameters node-sets";
constexpr std::string_view kSubstringArgs = "xpath: substring function must have at least two parameter";
constexpr std::string_view kNormalizeArgs = "xpath: normalize-space function must have at least one parameter";
constexpr std::string_view kStartsWithArgs = "xpath: starts-with function must have two parameters";
constexpr std::string_view kNamespaceAxis = "xpath: the namespace axis is not supported";
constexpr std::string_view kVariable = "xpath: variable references are not supported: $";  // + name

// A compile error, turned into Build's error result.
struct buildFailure {
  std::string Message;
};

enum flagType { noneFlag = 0, filterFlag = 1 };

class builder {
 public:
  std::unique_ptr<Query> processNode(const parse::Node* root);

 private:
  int depth = 0;
  flagType flag = noneFlag;
  Query* firstInput = nullptr;

  std::unique_ptr<Query> processAxisNode(const AxisNode* root);
  std::unique_ptr<Query> processFilterNode(const FilterNode* root);
  std::unique_ptr<Query> processFunctionNode(const FunctionNode* root);
  std::unique_ptr<Query> processOperatorNode(const OperatorNode* root);
};

[[noreturn]] void fail(std::string message) { throw buildFailure{std::move(message)}; }

NodeTest axisPredicate(const AxisNode* root) {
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
  test.LocalName = std::string(root->LocalName);
  test.Prefix = std::string(root->Prefix);
  return test;
}

std::unique_ptr<Query> builder::processNode(const parse::Node* root) {
  if (++depth > kMaxDispatched) fail(std::string(kTooComplex));
  switch (root->Type()) {
    case parse::NodeRoot:
      return std::make_unique<ContextQuery>(true);
    case parse::NodeAxis: {
      std::unique_ptr<Query> q = processAxisNode(static_cast<const AxisNode*>(root));
      firstInput = q.get();
      return q;
    }
    case parse::NodeFilter:
      return processFilterNode(static_cast<const FilterNode*>(root));
    case parse::NodeFunction:
      return processFunctionNode(static_cast<const FunctionNode*>(root));
    case parse::NodeOperator:
      return processOperatorNode(static_cast<const OperatorNode*>(root));
    case parse::NodeVariable: {
      const auto* v = static_cast<const VariableNode*>(root);
      fail(std::string(kVariable) + v->String());
    }
    case parse::NodeConstantOperand: {
      const auto* o = static_cast<const OperandNode*>(root);
      if (const double* d = std::get_if<double>(&o->Val)) return std::make_unique<XPathConstant>(*d);
      return std::make_unique<XPathConstant>(std::string(std::get<std::string_view>(o->Val)));
    }
  }
  fail(std::string(kTooComplex));  // not reached: every node kind is handled
}

std::unique_ptr<Query> builder::processAxisNode(const AxisNode* root) {
  NodeTest test = axisPredicate(root);
  std::unique_ptr<Query> input;
  if (root->Input == nullptr) {
    input = std::make_unique<ContextQuery>(false);
  } else {
    // descendant-or-self::node()/child::x is one pre-order walk over each
    // subtree, outside filters. Only a descendant-or-self step that tests
    // for any element (as "//" makes) can be folded away: a named one, or a
    // text() or comment() one, must keep its own test.
    if (flag == noneFlag && root->AxeType == "child" && root->Input->Type() == parse::NodeAxis) {
      const auto* dos = static_cast<const AxisNode*>(root->Input);
      if (dos->AxeType == "descendant-or-self" && dos->LocalName.empty() &&
          axisPredicate(dos).Type == NavElement) {
        std::unique_ptr<Query> from =
            dos->Input == nullptr ? std::make_unique<ContextQuery>(false) : processNode(dos->Input);
        return std::make_unique<DescendantQuery>(std::move(from), std::move(test), true);
      }
    }
    input = processNode(root->Input);
  }
  std::string_view axe = root->AxeType;
  if (axe == "self") return std::make_unique<SelfQuery>(std::move(input), std::move(test));
  if (axe == "child") return std::make_unique<ChildQuery>(std::move(input), std::move(test));
  if (axe == "parent") return std::make_unique<ParentQuery>(std::move(input), std::move(test));
  if (axe == "ancestor") return std::make_unique<AncestorQuery>(std::move(input), std::move(test), false);
  if (axe == "ancestor-or-self") return std::make_unique<AncestorQuery>(std::move(input), std::move(test), true);
  if (axe == "attribute") return std::make_unique<AttributeQuery>(std::move(input), std::move(test));
  if (axe == "descendant") return std::make_unique<DescendantQuery>(std::move(input), std::move(test), false);
  if (axe == "descendant-or-self") {
    return std::make_unique<DescendantQuery>(std::move(input), std::move(test), true);
  }
  if (axe == "following") return std::make_unique<FollowingQuery>(std::move(input), std::move(test), false);
  if (axe == "following-sibling") {
    return std::make_unique<FollowingQuery>(std::move(input), std::move(test), true);
  }
  if (axe == "preceding") return std::make_unique<PrecedingQuery>(std::move(input), std::move(test), false);
  if (axe == "preceding-sibling") {
    return std::make_unique<PrecedingQuery>(std::move(input), std::move(test), true);
  }
  if (axe == "namespace") fail(std::string(kNamespaceAxis));
  fail(std::string(kUnknownAxe) + std::string(axe));
}

std::unique_ptr<Query> builder::processFilterNode(const FilterNode* root) {
  flag = filterFlag;
  std::unique_ptr<Query> input = processNode(root->Input);
  std::unique_ptr<Query> cond = processNode(root->Condition);
  return std::make_unique<FilterQuery>(std::move(input), std::move(cond));
}

std::unique_ptr<Query> builder::processFunctionNode(const FunctionNode* root) {
  std::string_view name = root->FuncName;
  const auto& args = root->Args;
  if (name == "last") {
    return std::make_unique<XPathFunction>(firstInput, nullptr, std::make_unique<lastFunc>());
  }
  if (name == "position") {
    return std::make_unique<XPathFunction>(firstInput, nullptr, std::make_unique<positionFunc>());
  }
  if (name == "name") {
    return std::make_unique<XPathFunction>(firstInput, nullptr, std::make_unique<PlainFunction>(&nameFunc));
  }
  if (name == "count") {
    if (firstInput == nullptr) fail(std::string(kCountNoStep));
    if (args.empty()) fail(std::string(kCountNoArg));
    std::unique_ptr<Query> arg = processNode(args[0]);
    Query* in = arg.get();
    return std::make_unique<XPathFunction>(in, std::move(arg), std::make_unique<PlainFunction>(&countFunc));
  }
  if (name == "normalize-space") {
    if (args.empty()) fail(std::string(kNormalizeArgs));
    std::unique_ptr<Query> arg = processNode(args[0]);
    Query* in = arg.get();
    return std::make_unique<XPathFunction>(in, std::move(arg),
                                           std::make_unique<PlainFunction>(&normalizespaceFunc));
  }
  if (name == "starts-with") {
    if (args.size() < 2) fail(std::string(kStartsWithArgs));
    std::unique_ptr<Query> a1 = processNode(args[0]);
    std::unique_ptr<Query> a2 = processNode(args[1]);
    return std::make_unique<XPathFunction>(firstInput, nullptr,
                                           std::make_unique<startwithFunc>(std::move(a1), std::move(a2)));
  }
  if (name == "substring") {
    if (args.size() < 2) fail(std::string(kSubstringArgs));
    std::unique_ptr<Query> a1 = processNode(args[0]);
    std::unique_ptr<Query> a2 = processNode(args[1]);
    std::unique_ptr<Query> a3;
    if (args.size() == 3) a3 = processNode(args[2]);
    return std::make_unique<XPathFunction>(
        firstInput, nullptr, std::make_unique<substringFunc>(std::move(a1), std::move(a2), std::move(a3)));
  }
  fail(std::string(kUnknownFunc1) + std::string(name) + std::string(kUnknownFunc2));
}

std::unique_ptr<Query> builder::processOperatorNode(const OperatorNode* root) {
  std::unique_ptr<Query> left = processNode(root->Left);
  std::unique_ptr<Query> right = processNode(root->Right);
  std::string_view op = root->Op;
  auto logical = [&](LogicalExpr::DoFn fn) {
    return std::make_unique<LogicalExpr>(std::move(left), std::move(right), fn);
  };
  auto numeric = [&](NumericExpr::DoFn fn) {
    return std::make_unique<NumericExpr>(std::move(left), std::move(right), fn);
  };
  if (op == "or") return std::make_unique<BooleanExpr>(true, "or", std::move(left), std::move(right));
  if (op == "|") return std::make_unique<BooleanExpr>(true, "|", std::move(left), std::move(right));
  if (op == "and") return std::make_unique<BooleanExpr>(false, "and", std::move(left), std::move(right));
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

keel::Expected<std::unique_ptr<Query>> Build(std::string_view expr) {
  parse::Tree tree = parse::Parse(expr);
  builder b;
  try {
    return b.processNode(tree.Root());
  } catch (buildFailure& f) {
    return keel::Fail(std::move(f.Message));
  }
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
