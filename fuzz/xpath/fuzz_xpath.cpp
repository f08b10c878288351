// Fuzz target for the XPath engine: the input is compiled as an expression
// and selected over a small fixed document. Only XPathError may escape the
// engine; anything else, a crash or a sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/select.h"

namespace {

namespace xml = keel::baseutil::xmlUtil;
namespace xp = keel::baseutil::xmlUtil::xpath;

constexpr std::string_view kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<root xmlns:p="ns">
  <a id="1" n="10"><b>x</b><b>y</b><!--c--></a>
  <a id="2" n="-2.5"><p:b k="v">text<c/>tail</p:b></a>
  <d><e><f id="3"/></e></d>
</root>)";

// Bounds the work of one input: expressions such as //*//*//*[0] are
// exponential in their length, so every move of every navigator counts.
struct budgetExceeded {};

class BudgetNavigator final : public xp::NodeNavigator {
 public:
  BudgetNavigator(std::unique_ptr<xp::NodeNavigator> inner, long* budget)
      : inner_(std::move(inner)), budget_(budget) {}
  std::unique_ptr<xp::NodeNavigator> Copy() const override {
    spend();
    return std::make_unique<BudgetNavigator>(inner_->Copy(), budget_);
  }
  std::string_view LocalName() const override { return inner_->LocalName(); }
  bool MoveTo(const xp::NodeNavigator& other) override {
    spend();
    const auto* o = dynamic_cast<const BudgetNavigator*>(&other);
    return o != nullptr && inner_->MoveTo(*o->inner_);
  }
  bool MoveToChild() override { return spend(), inner_->MoveToChild(); }
  bool MoveToFirst() override { return spend(), inner_->MoveToFirst(); }
  bool MoveToNext() override { return spend(), inner_->MoveToNext(); }
  bool MoveToNextAttribute() override { return spend(), inner_->MoveToNextAttribute(); }
  bool MoveToParent() override { return spend(), inner_->MoveToParent(); }
  bool MoveToPrevious() override { return spend(), inner_->MoveToPrevious(); }
  void MoveToRoot() override { spend(), inner_->MoveToRoot(); }
  xp::NodeType NodeType() const override { return inner_->NodeType(); }
  std::string_view Prefix() const override { return inner_->Prefix(); }
  std::string Value() const override { return inner_->Value(); }
  bool IsSamePosition(const xp::NodeNavigator& other) const override {
    const auto* o = dynamic_cast<const BudgetNavigator*>(&other);
    return o != nullptr && inner_->IsSamePosition(*o->inner_);
  }

 private:
  void spend() const {
    if (--*budget_ < 0) throw budgetExceeded{};
  }
  std::unique_ptr<xp::NodeNavigator> inner_;
  long* budget_;
};

const xml::Node* document() {
  static auto* doc = new xml::Document(*xml::LoadFromString(kDoc));
  return doc->get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  long budget = 1'000'000;
  BudgetNavigator nav(xml::CreateXPathNavigator(document()), &budget);
  try {
    xp::NodeIterator it = xp::Select(nav, expr);
    for (int i = 0; i < 10'000 && it.MoveNext(); ++i) {
      (void)it.Current().NodeType();
      (void)it.Current().Value();
    }
  } catch (const xp::XPathError&) {
  } catch (const budgetExceeded&) {
  }
  return 0;
}
