// Syntax tree of an XPath expression.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "baseutil/xmlUtil/xpath/internal/arena.h"

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

/// The kind of a syntax-tree node.
enum NodeType : int {
  NodeRoot = 0,
  NodeAxis = 1,
  NodeFilter = 2,
  NodeFunction = 3,
  NodeOperator = 4,
  NodeVariable = 5,
  NodeConstantOperand = 6,
};

/// A node of the syntax tree. Nodes are owned by their Tree and never
/// changed after parsing; the string views point into the Tree's text.
class Node {
 public:
  explicit Node(NodeType t) : Type_(t) {}
  virtual ~Node() = default;
  /// The node's text form.
  virtual std::string String() const = 0;
  NodeType Type() const { return Type_; }

 private:
  NodeType Type_;
};

/// "/" or "//" at the start of an absolute path.
struct RootNode final : Node {
  RootNode() : Node(NodeRoot) {}
  std::string String() const override;
  std::string_view slash;
};

/// One location step.
struct AxisNode final : Node {
  AxisNode() : Node(NodeAxis) {}
  std::string String() const override;
  const Node* Input = nullptr;  // the step or expression this step starts from
  std::string_view Prop;        // node-type test word, or empty
  std::string_view AxeType;     // axis name
  std::string_view LocalName;   // name to test, empty for any name
  std::string_view Prefix;      // prefix of the name to test
};

/// A primary expression or step with a predicate.
struct FilterNode final : Node {
  FilterNode() : Node(NodeFilter) {}
  std::string String() const override;
  const Node* Input = nullptr;
  const Node* Condition = nullptr;
};

/// A function call.
struct FunctionNode final : Node {
  FunctionNode() : Node(NodeFunction) {}
  std::string String() const override;
  std::vector<const Node*> Args;
  std::string_view Prefix;
  std::string_view FuncName;
};

/// A binary operator ("or", "and", "=", "!=", "<", ">", "<=", ">=", "+",
/// "-", "*", "div", "mod", "|").
struct OperatorNode final : Node {
  OperatorNode() : Node(NodeOperator) {}
  std::string String() const override;
  std::string_view Op;
  const Node* Left = nullptr;
  const Node* Right = nullptr;
};

/// A variable reference $prefix:name.
struct VariableNode final : Node {
  VariableNode() : Node(NodeVariable) {}
  std::string String() const override;
  std::string_view Name;
  std::string_view Prefix;
};

/// A string literal or a number.
struct OperandNode final : Node {
  OperandNode() : Node(NodeConstantOperand) {}
  std::string String() const override;
  std::variant<double, std::string_view> Val;
};

/// A parsed expression: its own copy of the text and every node, kept in
/// one flat list so that neither building nor dropping a long chain
/// recurses. Text and nodes are placed in a few blocks that the tree owns
/// (a short expression takes one), not allocated one by one.
class Tree {
 public:
  explicit Tree(std::string_view expr) {
    nodes_.reserve(16);
    char* text = static_cast<char*>(arena_.Place(expr.size() + 1, 1));
    expr.copy(text, expr.size());
    text[expr.size()] = '\0';
    text_ = std::string_view(text, expr.size());
  }
  Tree(Tree&& other) noexcept
      : arena_(std::move(other.arena_)),
        nodes_(std::exchange(other.nodes_, {})),
        text_(other.text_),
        root_(other.root_) {}
  Tree& operator=(Tree&&) = delete;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    for (Node* n : nodes_) n->~Node();
  }

  const Node* Root() const { return root_; }
  std::string_view Text() const { return text_; }

  template <class T>
  T* Make() {
    // Room for the pointer before the node exists (may throw); grows
    // geometrically, as push_back would.
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(nodes_.size() * 2);
    T* n = new (arena_.Place(sizeof(T), alignof(T))) T();
    nodes_.push_back(n);
    return n;
  }
  void SetRoot(const Node* n) { root_ = n; }

 private:
  Arena arena_;  // declared first: outlives the nodes placed in it
  std::vector<Node*> nodes_;
  std::string_view text_;
  const Node* root_ = nullptr;
};

/// Shortest text form of a number: 0.5, 3, -1, 1e+06, NaN, +Inf.
std::string FormatNumber(double v);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
