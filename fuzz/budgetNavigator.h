// A navigator that counts every move against a budget, shared by the XPath
// fuzz targets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "baseutil/xmlUtil/xpath/navigator.h"

namespace keel::fuzz {

namespace xpath = baseutil::xmlUtil::xpath;

// Bounds the work of one input: expressions such as //*//*//*[0] are
// exponential in their length, so every move of every navigator counts.
struct budgetExceeded {};

// Wraps another navigator and takes one unit from a shared counter before each copy or move;
// reading the name, prefix, type or value costs nothing.
class BudgetNavigator final : public xpath::NodeNavigator {
 public:
  // The budget is only pointed to: every copy shares the same counter, so all navigators of one
  // input draw from one pool, and the caller keeps it alive.
  BudgetNavigator(std::unique_ptr<xpath::NodeNavigator> inner, long* budget)
      : inner_(std::move(inner)), budget_(budget) {}
  std::unique_ptr<xpath::NodeNavigator> Copy() const override {
    spend();
    // The copy gets the same budget pointer, so work done through copies still counts.
    return std::make_unique<BudgetNavigator>(inner_->Copy(), budget_);
  }
  std::string_view LocalName() const override { return inner_->LocalName(); }
  bool MoveTo(const xpath::NodeNavigator& other) override {
    spend();
    // Only another BudgetNavigator can match, because the inner navigators are compared; any other
    // navigator gives false.
    const auto* o = dynamic_cast<const BudgetNavigator*>(&other);
    return o != nullptr && inner_->MoveTo(*o->inner_);
  }
  // The comma operator spends first, so an overrun throws before the inner navigator moves.
  bool MoveToChild() override { return spend(), inner_->MoveToChild(); }
  bool MoveToFirst() override { return spend(), inner_->MoveToFirst(); }
  bool MoveToNext() override { return spend(), inner_->MoveToNext(); }
  bool MoveToNextAttribute() override { return spend(), inner_->MoveToNextAttribute(); }
  bool MoveToParent() override { return spend(), inner_->MoveToParent(); }
  bool MoveToPrevious() override { return spend(), inner_->MoveToPrevious(); }
  void MoveToRoot() override { spend(), inner_->MoveToRoot(); }
  xpath::NodeType NodeType() const override { return inner_->NodeType(); }
  std::string_view Prefix() const override { return inner_->Prefix(); }
  std::string Value() const override { return inner_->Value(); }
  bool IsSamePosition(const xpath::NodeNavigator& other) const override {
    const auto* o = dynamic_cast<const BudgetNavigator*>(&other);
    return o != nullptr && inner_->IsSamePosition(*o->inner_);
  }

 private:
  void spend() const {
    // The decrement comes before the check, so a budget of 3 allows three spends and the fourth
    // throws.
    if (--*budget_ < 0) throw budgetExceeded{};
  }
  std::unique_ptr<xpath::NodeNavigator> inner_;
  long* budget_;
};

}  // namespace keel::fuzz
