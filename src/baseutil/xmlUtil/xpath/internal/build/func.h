// The XPath function library: last, position, count, name,
// normalize-space, starts-with and substring.
#pragma once

#include <memory>

#include "baseutil/xmlUtil/xpath/internal/query/query.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

using query::Function;
using query::Iterator;
using query::NavSlot;
using query::Query;
using query::Value;

/// The node test of an operator: its step's test, or null (every node
/// passes) for an operator that has none.
const query::NodeTest* predicate(const Query* q);

/// position(): 1 + the preceding siblings of the context node that pass the
/// test of `input`. The context navigator is left where it was.
///
/// A filter asks for the positions of a parent's children one after another:
/// the answer for the last node asked is kept, and the next count walks back
/// only as far as that node.
class positionFunc final : public Function {
 public:
  Value Do(Query* input, Iterator& t) override;

 private:
  NavSlot save_;
  NavSlot known_;             // the node of the kept answer
  double knownPosition_ = 0;  // its position
  bool knownPasses_ = false;  // whether it passes the test itself
  bool haveKnown_ = false;
};

/// last(): the siblings of the context node (itself included) that pass the
/// test of `input`. The context navigator is left where it was.
///
/// The count depends only on the parent of the context node, so it is kept
/// for the last parent seen: a filter over a parent's children counts them
/// once, not once per child.
class lastFunc final : public Function {
 public:
  Value Do(Query* input, Iterator& t) override;
  bool SameForSiblings() const override { return true; }

 private:
  NavSlot save_;
  NavSlot parent_;  // the parent of the kept count
  NavSlot probe_;
  double count_ = 0;
  bool haveCount_ = false;
};

/// count(node-set): the nodes its argument selects. XPathError when the
/// argument is not a node-set.
Value countFunc(Query* input, Iterator& t);
/// name(): the local name of the context node.
Value nameFunc(Query* input, Iterator& t);
/// normalize-space(x): x (a string, or the first node's value) without
/// leading and trailing white space; false for an empty node-set.
Value normalizespaceFunc(Query* input, Iterator& t);

/// starts-with(a, b).
class startwithFunc final : public Function {
 public:
  startwithFunc(query::QueryPtr a1, query::QueryPtr a2) : arg1(std::move(a1)), arg2(std::move(a2)) {}
  Value Do(Query* input, Iterator& t) override;

 private:
  query::QueryPtr arg1;
  query::QueryPtr arg2;
};

/// substring(s, start[, length]) with byte offsets counted from 0.
class substringFunc final : public Function {
 public:
  substringFunc(query::QueryPtr a1, query::QueryPtr a2, query::QueryPtr a3)
      : arg1(std::move(a1)), arg2(std::move(a2)), arg3(std::move(a3)) {}
  Value Do(Query* input, Iterator& t) override;

 private:
  query::QueryPtr arg1;
  query::QueryPtr arg2;
  query::QueryPtr arg3;  // null when absent
};

/// Removes leading and trailing white space (ASCII blanks, U+0085, U+00A0
/// and the other Unicode space characters) from UTF-8 text.
std::string_view trimSpace(std::string_view s);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
