// Fuzz target for the XPath engine: the input is compiled as an expression
// and selected over a small fixed document. Only XPathError may escape the
// engine; anything else, a crash or a sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "../budgetNavigator.h"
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

using keel::fuzz::budgetExceeded;
using keel::fuzz::BudgetNavigator;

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
