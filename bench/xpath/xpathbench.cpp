// Benchmark of keel's XML loader and XPath engine, in the output format of
// the shared XPath anchors (xpbench.hpp): load time of the document, then
// the time of one selection per expression, compile included, for the first
// result and for all results.
#include <cstdio>
#include <string>
#include <vector>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/select.h"
#include "xpbench.hpp"

namespace xml = keel::baseutil::xmlUtil;
namespace xp = keel::baseutil::xmlUtil::xpath;

int main(int argc, char** argv) {
  xpbench::Args a = xpbench::parse_args(argc, argv);
  std::vector<std::string> exprs = xpbench::read_exprs(a.exprs);
  std::printf("ENGINE\tkeel\t0.1\n");

  xml::Document doc;
  std::vector<double> loads;
  for (int i = 0; i < a.loads; ++i) {
    doc.reset();
    auto t0 = xpbench::Clock::now();
    auto loaded = xml::LoadFromFile(a.xml);
    loads.push_back(xpbench::ms_since(t0));
    if (!loaded) {
      std::fprintf(stderr, "load %s: %s\n", a.xml.c_str(), loaded.error().Message.c_str());
      return 1;
    }
    doc = *loaded;
  }
  std::printf("LOAD\t%.3f\n", xpbench::median(loads));

  auto nav = xml::CreateXPathNavigator(doc.get());
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const std::string& e = exprs[i];
    try {
      double first = xpbench::time_per_eval(a, [&] {
        nav->MoveToRoot();
        xp::NodeIterator it = xp::Select(*nav, e);
        return static_cast<std::size_t>(it.MoveNext());
      });
      double all = xpbench::time_per_eval(a, [&] {
        nav->MoveToRoot();
        xp::NodeIterator it = xp::Select(*nav, e);
        std::size_t n = 0;
        while (it.MoveNext()) ++n;
        return n;
      });
      nav->MoveToRoot();
      xp::NodeIterator it = xp::Select(*nav, e);
      long long count = 0;
      std::string value;
      while (it.MoveNext()) {
        if (count++ == 0) value = it.Current().Value();
      }
      xpbench::print_expr(i + 1, first, all, count, value);
    } catch (const xp::XPathError& ex) {
      std::printf("ERROR\t%zu\t%s\n", i + 1, ex.what());
      std::fflush(stdout);
    }
  }
  return 0;
}
