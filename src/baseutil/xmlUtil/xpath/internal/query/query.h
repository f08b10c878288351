// Query operators: the lazy, pull-driven operator tree of a compiled XPath
// expression.
//
// Select yields the operator's next node (or null), Evaluate computes its
// value. A navigator returned by Select belongs to the operator and may be
// moved by its next Select; a caller that keeps a node takes a Copy. No
// operator sorts or removes duplicates. Every operator leaves the context
// navigator (the iterator's Current) where it found it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "baseutil/xmlUtil/xpath/internal/arena.h"
#include "baseutil/xmlUtil/xpath/internal/query/iter.h"
#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::baseutil::xmlUtil::xpath::internal::query {

class Query;
/// An operator placed in the compiled expression's Arena.
using QueryPtr = Owned<Query>;

/// A value of evaluation: boolean, number, string, or a node-set, which is
/// the operator whose Select yields its nodes (owned by the tree).
using Value = std::variant<bool, double, std::string, Query*>;

/// The value kinds, in the order of Value's alternatives.
enum valueType : int { booleanType = 0, numberType = 1, stringType = 2, nodeSetType = 3 };

inline valueType getValueType(const Value& v) { return static_cast<valueType>(v.index()); }
/// "boolean", "number", "string" or "node-set".
std::string_view valueTypeName(valueType t);

/// The node test of a location step: node type, and name and prefix unless
/// LocalName is empty. It only looks at the node; it never moves it. The
/// names live in the compiled expression's Arena.
struct NodeTest {
  xpath::NodeType Type = NavElement;
  std::string_view LocalName;
  std::string_view Prefix;

  bool operator()(const NodeNavigator& n) const {
    if (n.NodeType() != Type) return false;
    if (LocalName.empty()) return true;
    return n.LocalName() == LocalName && n.Prefix() == Prefix;
  }
};

/// An operator of the tree.
class Query {
 public:
  virtual ~Query() = default;
  /// The next node, or null. The navigator stays owned by the operator.
  virtual NodeNavigator* Select(Iterator& t) = 0;
  virtual Value Evaluate(Iterator& t) = 0;
  /// The node test of an axis operator; null for other operators.
  virtual const NodeTest* Predicater() const { return nullptr; }
  /// The position of the last node yielded; only a child step counts, every
  /// other operator answers 1.
  virtual std::int64_t position() const { return 1; }
  /// Drops the rest of the walk that yielded the last node: the next Select
  /// starts on the next input node. Only a child step has positions to skip;
  /// for the others this does nothing.
  virtual void endWalk() {}
  /// The value of a constant operator; null for any other.
  virtual const Value* constant() const { return nullptr; }
  /// Whether the value is the same for every context node of one sibling
  /// set (a constant, last(), arithmetic of such), so that a filter over a
  /// child step needs it only once per walk.
  virtual bool sameForSiblings() const { return false; }
};

/// The context node (Root false) or the root of its tree (Root true), once
/// per Evaluate.
class ContextQuery final : public Query {
 public:
  explicit ContextQuery(bool root) : Root(root) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;

 private:
  int count = 0;
  bool Root;
  NavSlot nav_;
};

/// Common shape of the six walking axes: one walk per input node, started
/// on the operator's own navigator (allocated once, then repositioned).
class walkQuery : public Query {
 public:
  walkQuery(QueryPtr input, NodeTest predicate) : Input(std::move(input)), Predicate(std::move(predicate)) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;
  const NodeTest* Predicater() const override { return &Predicate; }
  bool Test(const NodeNavigator& n) const { return Predicate(n); }

 protected:
  /// Resets the walk state for a walk starting at nav_.
  virtual void startWalk() = 0;
  /// The next node of the walk that passes, or null when it is exhausted.
  virtual NodeNavigator* advance() = 0;

  bool walking = false;
  QueryPtr Input;
  NodeTest Predicate;
  NavSlot nav_;
};

/// Pre-order walk over a subtree, kept within it by a level counter.
struct descendantWalk {
  bool first = true;
  bool Self = false;
  std::int64_t level = 0;
  /// Moves nav to the next node that passes; false when exhausted.
  bool advance(NodeNavigator& nav, const NodeTest& test);
};

class AncestorQuery final : public walkQuery {
 public:
  AncestorQuery(QueryPtr input, NodeTest predicate, bool self)
      : walkQuery(std::move(input), std::move(predicate)), Self(self) {}

 private:
  void startWalk() override { first = true; }
  NodeNavigator* advance() override;
  bool Self;
  bool first = true;
};

class AttributeQuery final : public walkQuery {
 public:
  using walkQuery::walkQuery;

 private:
  void startWalk() override;
  NodeNavigator* advance() override;
  bool done = false;
};

class ChildQuery final : public walkQuery {
 public:
  using walkQuery::walkQuery;
  std::int64_t position() const override { return posit; }
  void endWalk() override { walking = false; }

 private:
  void startWalk() override {
    posit = 0;
    first = true;
  }
  NodeNavigator* advance() override;
  std::int64_t posit = 0;
  bool first = true;
};

class DescendantQuery final : public walkQuery {
 public:
  DescendantQuery(QueryPtr input, NodeTest predicate, bool self)
      : walkQuery(std::move(input), std::move(predicate)), Self(self) {}

 private:
  void startWalk() override { walk = descendantWalk{true, Self, 0}; }
  NodeNavigator* advance() override;
  bool Self;
  descendantWalk walk;
};

/// following / following-sibling (Forward true) and preceding /
/// preceding-sibling (Forward false).
class siblingWalkQuery : public walkQuery {
 public:
  siblingWalkQuery(QueryPtr input, NodeTest predicate, bool sibling, bool forward)
      : walkQuery(std::move(input), std::move(predicate)), Sibling(sibling), Forward(forward) {}

 private:
  void startWalk() override { subActive = false; }
  NodeNavigator* advance() override;
  bool move() { return Forward ? nav_->MoveToNext() : nav_->MoveToPrevious(); }
  bool Sibling;
  bool Forward;
  bool subActive = false;
  descendantWalk sub;
  NavSlot subNav_;
};

class FollowingQuery final : public siblingWalkQuery {
 public:
  FollowingQuery(QueryPtr input, NodeTest predicate, bool sibling)
      : siblingWalkQuery(std::move(input), std::move(predicate), sibling, true) {}
};

class PrecedingQuery final : public siblingWalkQuery {
 public:
  PrecedingQuery(QueryPtr input, NodeTest predicate, bool sibling)
      : siblingWalkQuery(std::move(input), std::move(predicate), sibling, false) {}
};

/// The parent of every input node (again for every input node).
class ParentQuery final : public Query {
 public:
  ParentQuery(QueryPtr input, NodeTest predicate) : Input(std::move(input)), Predicate(std::move(predicate)) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;
  const NodeTest* Predicater() const override { return &Predicate; }

 private:
  QueryPtr Input;
  NodeTest Predicate;
  NavSlot nav_;
};

/// The input nodes that pass the test, handed on unchanged.
class SelfQuery final : public Query {
 public:
  SelfQuery(QueryPtr input, NodeTest predicate) : Input(std::move(input)), Predicate(std::move(predicate)) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;
  const NodeTest* Predicater() const override { return &Predicate; }

 private:
  QueryPtr Input;
  NodeTest Predicate;
};

/// The input nodes for which the predicate holds, each tested as the
/// context node of the predicate.
class FilterQuery final : public Query {
 public:
  FilterQuery(QueryPtr input, QueryPtr predicate);
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;

 private:
  // The context of a predicate: the candidate's navigator.
  class candidateIterator final : public Iterator {
   public:
    explicit candidateIterator(NodeNavigator& n) : nav_(n) {}
    NodeNavigator& Current() override { return nav_; }

   private:
    NodeNavigator& nav_;
  };

  bool test(Iterator& t);
  QueryPtr Input;
  QueryPtr Predicate;
  NavSlot c_;
  // A constant number as the predicate ([3]): once a walk of the input has
  // passed that position, the rest of the walk cannot match and is skipped.
  bool constantPosition_ = false;
  std::int64_t wanted_ = 0;
  bool skipWalk_ = false;
  // A predicate whose value only depends on the sibling set ([last()]):
  // evaluated on the first node of each walk of the input; when it is a
  // number, that walk is filtered like a constant position.
  bool perWalk_ = false;
  bool walkPosition_ = false;  // the current walk's value was a number
};

/// A library function's body: (input operator, iterator) -> value.
class Function {
 public:
  virtual ~Function() = default;
  virtual Value Do(Query* input, Iterator& t) = 0;
  /// Whether the result is the same for every context node of one sibling
  /// set.
  virtual bool SameForSiblings() const { return false; }
};

/// A plain function used as a Function.
class PlainFunction final : public Function {
 public:
  using Fn = Value (*)(Query*, Iterator&);
  explicit PlainFunction(Fn f) : f_(f) {}
  Value Do(Query* input, Iterator& t) override { return f_(input, t); }

 private:
  Fn f_;
};

/// A function call. Input is either owned (an argument) or an operator
/// that sits elsewhere in the same tree.
class XPathFunction final : public Query {
 public:
  XPathFunction(Query* input, QueryPtr owned, Owned<Function> func)
      : Input(input), owned_(std::move(owned)), Func(std::move(func)) {}
  NodeNavigator* Select(Iterator&) override { return nullptr; }
  Value Evaluate(Iterator& t) override { return Func->Do(Input, t); }
  bool sameForSiblings() const override { return Func->SameForSiblings(); }

 private:
  Query* Input;
  QueryPtr owned_;
  Owned<Function> Func;
};

class XPathConstant final : public Query {
 public:
  explicit XPathConstant(Value v) : Val(std::move(v)) {}
  NodeNavigator* Select(Iterator&) override { return nullptr; }
  Value Evaluate(Iterator&) override { return Val; }
  const Value* constant() const override { return &Val; }
  bool sameForSiblings() const override { return true; }

 private:
  Value Val;
};

/// A comparison. Its Select yields the context node once when the
/// comparison holds, until Evaluate re-arms it.
class LogicalExpr final : public Query {
 public:
  using DoFn = Value (*)(Iterator&, const Value&, const Value&);
  LogicalExpr(QueryPtr left, QueryPtr right, DoFn fn) : Left(std::move(left)), Right(std::move(right)), Do(fn) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;

 private:
  Value eval(Iterator& t);
  QueryPtr Left;
  QueryPtr Right;
  DoFn Do;
  bool yielded = false;
  NavSlot c_;
};

/// Arithmetic.
class NumericExpr final : public Query {
 public:
  using DoFn = Value (*)(const Value&, const Value&);
  NumericExpr(QueryPtr left, QueryPtr right, DoFn fn) : Left(std::move(left)), Right(std::move(right)), Do(fn) {}
  NodeNavigator* Select(Iterator&) override { return nullptr; }
  Value Evaluate(Iterator& t) override;
  bool sameForSiblings() const override { return Left->sameForSiblings() && Right->sameForSiblings(); }

 private:
  QueryPtr Left;
  QueryPtr Right;
  DoFn Do;
};

/// "or" (IsOr true, also the union "|") and "and". Evaluate short-circuits
/// on a boolean left value; Select gathers both sides once.
class BooleanExpr final : public Query {
 public:
  BooleanExpr(bool isOr, std::string_view op, QueryPtr left, QueryPtr right)
      : IsOr(isOr), op_(op), Left(std::move(left)), Right(std::move(right)) {}
  NodeNavigator* Select(Iterator& t) override;
  Value Evaluate(Iterator& t) override;

 private:
  bool IsOr;
  std::string_view op_;  // "or", "and" or "|", for messages
  QueryPtr Left;
  QueryPtr Right;
  bool gathered = false;
  std::vector<std::unique_ptr<NodeNavigator>> list_;
  std::size_t index = 0;
};

}  // namespace keel::baseutil::xmlUtil::xpath::internal::query
