// Fuzz target for the XPath engine over a fuzzed document: the input is a
// document and an expression separated by the first NUL byte (no NUL: the
// whole input is the document, selected with "//node()"). The document is
// loaded as the settings reader loads files, and the expression selected
// from it. Only XPathError may escape the engine; anything else, a crash, a
// hang or a sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/select.h"

namespace {

namespace xml = keel::baseutil::xmlUtil;
namespace xp = keel::baseutil::xmlUtil::xpath;

constexpr std::size_t kMaxDocument = 8 * 1024;
constexpr std::size_t kMaxExpression = 1024;
constexpr int kMaxResults = 2000;
constexpr int kMaxValues = 100;
constexpr long kMaxMoves = 500'000;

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

 private:
  void spend() const {
    if (--*budget_ < 0) throw budgetExceeded{};
  }
  std::unique_ptr<xp::NodeNavigator> inner_;
  long* budget_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t sep = input.find('\0');
  const std::string_view docText = input.substr(0, sep);
  const std::string_view expr = sep == std::string_view::npos ? std::string_view("//node()") : input.substr(sep + 1);
  if (docText.size() > kMaxDocument || expr.size() > kMaxExpression) return 0;

  auto doc = xml::LoadFromByte(std::span(reinterpret_cast<const std::uint8_t*>(docText.data()), docText.size()));
  if (!doc) {
    if (doc.error().Message.empty()) std::abort();
    return 0;
  }
  long budget = kMaxMoves;
  BudgetNavigator nav(xml::CreateXPathNavigator(doc->get()), &budget);
  try {
    xp::NodeIterator it = xp::Select(nav, expr);
    for (int i = 0; i < kMaxResults && it.MoveNext(); ++i) {
      xp::NodeNavigator& cur = it.Current();
      const xp::NodeType type = cur.NodeType();
      if (type < xp::NodeType::NavRoot || type > xp::NodeType::NavComment) std::abort();
      (void)cur.LocalName();
      (void)cur.Prefix();
      if (i < kMaxValues) (void)cur.Value();
    }
  } catch (const xp::XPathError&) {
  } catch (const budgetExceeded&) {
  }
  return 0;
}
