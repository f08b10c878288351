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

#include "../budgetNavigator.h"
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

using keel::fuzz::budgetExceeded;
using keel::fuzz::BudgetNavigator;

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
