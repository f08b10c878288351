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
  const Node* Input = nullptr;   // the step or expression this step starts from
  std::string_view Prop;         // node-type test word, or empty
  std::string_view AxeType;      // axis name
  std::string_view LocalName;    // name to test, empty for any name
  std::string_view Prefix;       // prefix of the name to test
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
    char* text = static_cast<char*>(place(expr.size() + 1, 1));
    expr.copy(text, expr.size());
    text[expr.size()] = '\0';
    text_ = std::string_view(text, expr.size());
  }
  Tree(Tree&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        nodes_(std::move(other.nodes_)),
        text_(other.text_),
        root_(other.root_),
        free_(other.free_),
        left_(other.left_),
        blockSize_(other.blockSize_) {
    other.nodes_.clear();
    other.left_ = 0;
  }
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
    T* n = new (place(sizeof(T), alignof(T))) T();
    nodes_.push_back(n);
    return n;
  }
  void SetRoot(const Node* n) { root_ = n; }

 private:
  static constexpr std::size_t kFirstBlock = 1024;
  static constexpr std::size_t kLargestBlock = 64 * 1024;

  // `size` bytes aligned to `align` (at most the alignment of any object).
  void* place(std::size_t size, std::size_t align) {
    std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(free_) % align) % align;
    if (left_ < size + pad) {
      const std::size_t last = blocks_.empty() ? 0 : blockSize_;
      blockSize_ = std::max(last == 0 ? kFirstBlock : std::min(last * 2, kLargestBlock), size + align);
      blocks_.push_back(std::make_unique<std::max_align_t[]>((blockSize_ + sizeof(std::max_align_t) - 1) /
                                                             sizeof(std::max_align_t)));
      free_ = reinterpret_cast<unsigned char*>(blocks_.back().get());
      left_ = blockSize_;
      pad = 0;
    }
    void* at = free_ + pad;
    free_ += pad + size;
    left_ -= pad + size;
    return at;
  }

  std::vector<std::unique_ptr<std::max_align_t[]>> blocks_;
  std::vector<Node*> nodes_;
  std::string_view text_;
  const Node* root_ = nullptr;
  unsigned char* free_ = nullptr;
  std::size_t left_ = 0;
  std::size_t blockSize_ = 0;
};

/// Shortest text form of a number: 0.5, 3, -1, 1e+06, NaN, +Inf.
std::string FormatNumber(double v);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
