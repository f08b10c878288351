// Query operators of compiled XPath expressions.
#include "baseutil/xmlUtil/xpath/internal/query/query.h"

#include <optional>

#include "baseutil/typeUtil/numbers.h"
#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::query {

namespace {

// Failure texts of the operators.
constexpr std::string_view kNotBoolean1 = "xpath: the left operand of \"";  // + op
constexpr std::string_view kNotBoolean2 = "\" must be a boolean, not a ";   // + kind name

}  // namespace

std::string_view valueTypeName(valueType t) {
  switch (t) {
    case booleanType: return "boolean";
    case numberType: return "number";
    case stringType: return "string";
    case nodeSetType: return "node-set";
  }
  return "unknown";
}

// ---- ContextQuery

NodeNavigator* ContextQuery::Select(Iterator& t) {
  if (count != 0) return nullptr;
  count = 1;
  nav_.place(t.Current());
  if (Root) nav_->MoveToRoot();
  return nav_.get();
}

Value ContextQuery::Evaluate(Iterator&) {
  count = 0;
  return this;
}

// ---- walking axes

NodeNavigator* walkQuery::Select(Iterator& t) {
  for (;;) {
    if (!walking) {
      NodeNavigator* in = Input->Select(t);
      if (in == nullptr) return nullptr;
      nav_.place(*in);
      walking = true;
      startWalk();
    }
    if (NodeNavigator* n = advance()) return n;
    walking = false;
  }
}

Value walkQuery::Evaluate(Iterator& t) {
  Input->Evaluate(t);
  walking = false;
  return this;
}

bool descendantWalk::advance(NodeNavigator& nav, const NodeTest& test) {
  if (first) {
    first = false;
    if (Self && test(nav)) return true;
  }
  for (;;) {
    if (nav.MoveToChild()) {
      ++level;
    } else {
      for (;;) {
        if (level == 0) return false;
        if (nav.MoveToNext()) break;
        nav.MoveToParent();
        --level;
      }
    }
    if (test(nav)) return true;
  }
}

NodeNavigator* AncestorQuery::advance() {
  if (first) {
    first = false;
    if (Self && Predicate(*nav_)) return nav_.get();
  }
  while (nav_->MoveToParent()) {
    if (Predicate(*nav_)) return nav_.get();
  }
  return nullptr;
}

void AttributeQuery::startWalk() {
  // An attribute carries no attributes: the navigator's next-attribute move
  // from one would reach its siblings instead.
  done = nav_->NodeType() == NavAttribute;
}

NodeNavigator* AttributeQuery::advance() {
  if (done) return nullptr;
  while (nav_->MoveToNextAttribute()) {
    if (Predicate(*nav_)) return nav_.get();
  }
  done = true;
  return nullptr;
}

NodeNavigator* ChildQuery::advance() {
  for (;;) {
    bool moved = first ? nav_->MoveToChild() : nav_->MoveToNext();
    if (!moved) return nullptr;
    first = false;
    if (Predicate(*nav_)) {
      ++posit;
      return nav_.get();
    }
  }
}

NodeNavigator* DescendantQuery::advance() { return walk.advance(*nav_, Predicate) ? nav_.get() : nullptr; }

NodeNavigator* siblingWalkQuery::advance() {
  if (Sibling) {
    while (move()) {
      if (Predicate(*nav_)) return nav_.get();
    }
    return nullptr;
  }
  // Each sibling's subtree in document order (the sibling first), then the
  // parent's siblings, and so on up; ancestors themselves are not visited.
  for (;;) {
    if (!subActive) {
      while (!move()) {
        if (!nav_->MoveToParent()) return nullptr;
      }
      subNav_.place(*nav_);
      sub = descendantWalk{true, true, 0};
      subActive = true;
    }
    if (sub.advance(*subNav_, Predicate)) return subNav_.get();
    subActive = false;
  }
}

// ---- ParentQuery, SelfQuery

NodeNavigator* ParentQuery::Select(Iterator& t) {
  for (;;) {
    NodeNavigator* in = Input->Select(t);
    if (in == nullptr) return nullptr;
    nav_.place(*in);
    if (nav_->MoveToParent() && Predicate(*nav_)) return nav_.get();
  }
}

Value ParentQuery::Evaluate(Iterator& t) {
  Input->Evaluate(t);
  return this;
}

NodeNavigator* SelfQuery::Select(Iterator& t) {
  for (;;) {
    NodeNavigator* in = Input->Select(t);
    if (in == nullptr) return nullptr;
    if (Predicate(*in)) return in;
  }
}

Value SelfQuery::Evaluate(Iterator& t) {
  Input->Evaluate(t);
  return this;
}

// ---- FilterQuery

FilterQuery::FilterQuery(QueryPtr input, QueryPtr predicate)
    : Input(std::move(input)), Predicate(std::move(predicate)) {
  if (const Value* v = Predicate->constant()) {
    if (const double* d = std::get_if<double>(v)) {
      // A number with no 64-bit truncation matches no position at all: any
      // wanted position below 1 does the same.
      wanted_ = typeUtil::TruncateOrZero<std::int64_t>(*d);
      constantPosition_ = true;
    }
  }
  perWalk_ = !constantPosition_ && Predicate->sameForSiblings();
}

NodeNavigator* FilterQuery::Select(Iterator& t) {
  for (;;) {
    if (skipWalk_) {
      skipWalk_ = false;
      Input->endWalk();
    }
    NodeNavigator* in = Input->Select(t);
    if (in == nullptr) return nullptr;
    if (perWalk_) {
      // Only a child step counts positions; at its first node a new walk,
      // thus a new sibling set, begins. Other inputs answer 1 every time,
      // so the predicate is evaluated for each of their nodes.
      const std::int64_t at = Input->position();
      if (at == 1) {
        c_.place(*in);
        candidateIterator candidate(*c_);
        Value v = Predicate->Evaluate(candidate);
        walkPosition_ = getValueType(v) == numberType;
        if (walkPosition_) wanted_ = typeUtil::TruncateOrZero<std::int64_t>(std::get<double>(v));
      }
    }
    if (constantPosition_ || (perWalk_ && walkPosition_)) {
      // Positions only grow along a walk: the wanted one is the only match.
      const std::int64_t at = Input->position();
      if (at >= wanted_) skipWalk_ = true;
      if (at != wanted_) continue;
      c_.place(*in);
      return c_.get();
    }
    c_.place(*in);
    // The predicate is evaluated with the candidate as its context node:
    // its own copy stands in for the context navigator, so the caller's
    // context is never moved and needs no restoring.
    candidateIterator candidate(*c_);
    if (test(candidate)) return c_.get();
  }
}

bool FilterQuery::test(Iterator& t) {
  Value v = Predicate->Evaluate(t);
  switch (getValueType(v)) {
    case booleanType: return std::get<bool>(v);
    case numberType: {
      const std::optional<std::int64_t> want = typeUtil::TruncateChecked<std::int64_t>(std::get<double>(v));
      return want && Input->position() == *want;
    }
    case stringType: return !std::get<std::string>(v).empty();
    case nodeSetType: return Predicate->Select(t) != nullptr;
  }
  return false;
}

Value FilterQuery::Evaluate(Iterator& t) {
  Input->Evaluate(t);
  skipWalk_ = false;
  return this;
}

// ---- LogicalExpr, NumericExpr, BooleanExpr

Value LogicalExpr::eval(Iterator& t) {
  Value l = Left->Evaluate(t);
  Value r = Right->Evaluate(t);
  return Do(t, l, r);
}

Value LogicalExpr::Evaluate(Iterator& t) {
  yielded = false;
  return eval(t);
}

NodeNavigator* LogicalExpr::Select(Iterator& t) {
  // Yields the context node at most once per arming; without this a
  // comparison selected on its own would yield the same node forever.
  if (yielded) return nullptr;
  yielded = true;
  c_.place(t.Current());
  Value v = eval(t);
  if (const bool* b = std::get_if<bool>(&v); b != nullptr && *b) return c_.get();
  return nullptr;
}

Value NumericExpr::Evaluate(Iterator& t) {
  Value l = Left->Evaluate(t);
  Value r = Right->Evaluate(t);
  return Do(l, r);
}

Value BooleanExpr::Evaluate(Iterator& t) {
  Value l = Left->Evaluate(t);
  const bool* b = std::get_if<bool>(&l);
  if (b == nullptr) {
    throw XPathError(std::string(kNotBoolean1) + std::string(op_) + std::string(kNotBoolean2) +
                     std::string(valueTypeName(getValueType(l))));
  }
  if (*b == IsOr) return l;
  return Right->Evaluate(t);
}

NodeNavigator* BooleanExpr::Select(Iterator& t) {
  if (!gathered) {
    gathered = true;
    NodeNavigator& ctx = t.Current();
    std::unique_ptr<NodeNavigator> saved = ctx.Copy();
    while (NodeNavigator* n = Left->Select(t)) list_.push_back(n->Copy());
    std::size_t leftCount = list_.size();
    ctx.MoveTo(*saved);
    while (NodeNavigator* n = Right->Select(t)) list_.push_back(n->Copy());
    // "and" selects both lists only when both sides selected something,
    // as its boolean value would be true.
    if (!IsOr && (leftCount == 0 || leftCount == list_.size())) list_.clear();
  }
  if (index >= list_.size()) return nullptr;
  return list_[index++].get();
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::query
