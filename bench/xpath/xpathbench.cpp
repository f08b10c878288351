// Benchmark of keel's XML loader and XPath engine, in the output format of
// the shared XPath anchors (xpbench.hpp): load time of the document, then
// the time of one selection per expression, compile included, for the first
// result and for all results.
//
// `--expat-floor MODE` (before the other options) replaces the timed load by
// a bare run of the expat tokenizer over the same file, to show what the
// tokenizer alone costs beside the loader (the expressions still run over a
// normally loaded document, so the anchor runner accepts the output). MODE:
//   ns-none | plain-none        namespace / plain parser, no handlers
//   ns-empty | plain-empty      start, end and character handlers that do nothing
//   ns-default | plain-default  the same plus a default handler that does nothing
// A suffix "-stripped" feeds the text with the blanks before tags removed
// beforehand (untimed), as the loader hands it to expat.
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/xmlUtil/xmlUtil.h"
#include "baseutil/xmlUtil/xpath/select.h"
#include "xpbench.hpp"

namespace xml = keel::baseutil::xmlUtil;
namespace xp = keel::baseutil::xmlUtil::xpath;

namespace {

std::string readFile(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string stripBlanksBeforeTags(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '<') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
      }
    }
    out.push_back(c);
  }
  return out;
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

// One timed run of the floor mode; false when the mode is unknown or expat
// fails.
[[gnu::noinline]] bool floorRun(const std::string& mode, const std::string& path, const std::string* pre, double& ms) {
  const bool ns = mode.rfind("ns-", 0) == 0;
  const bool handlers = mode.find("-empty") != std::string::npos || mode.find("-default") != std::string::npos;
  const bool withDefault = mode.find("-default") != std::string::npos;
  if (!ns && mode.rfind("plain-", 0) != 0) return false;
  auto t0 = xpbench::Clock::now();
  std::string own;
  if (pre == nullptr) own = readFile(path);
  const std::string& text = pre != nullptr ? *pre : own;
  XML_Parser p = ns ? XML_ParserCreateNS("UTF-8", '\xff') : XML_ParserCreate("UTF-8");
  if (handlers) {
    XML_SetElementHandler(p, noStart, noEnd);
    XML_SetCharacterDataHandler(p, noText);
  }
  if (withDefault) XML_SetDefaultHandler(p, noText);
  constexpr std::size_t kChunk = 1 << 20;
  bool ok = true;
  for (std::size_t at = 0; ok;) {
    const std::size_t n = std::min(kChunk, text.size() - at);
    void* buf = XML_GetBuffer(p, static_cast<int>(kChunk));
    std::memcpy(buf, text.data() + at, n);
    at += n;
    const bool last = at == text.size();
    ok = XML_ParseBuffer(p, static_cast<int>(n), last) == XML_STATUS_OK;
    if (last) break;
  }
  if (!ok) std::fprintf(stderr, "expat: %s\n", XML_ErrorString(XML_GetErrorCode(p)));
  XML_ParserFree(p);
  ms = xpbench::ms_since(t0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string floorMode;
  if (argc > 2 && std::strcmp(argv[1], "--expat-floor") == 0) {
    floorMode = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  xpbench::Args a = xpbench::parse_args(argc, argv);
  std::vector<std::string> exprs = xpbench::read_exprs(a.exprs);
  std::printf("ENGINE\tkeel%s%s\t0.1\n", floorMode.empty() ? "" : "-floor-", floorMode.c_str());

  xml::Document doc;
  std::vector<double> loads;
  if (!floorMode.empty()) {
    std::string stripped;
    const bool strip = floorMode.size() > 9 && floorMode.substr(floorMode.size() - 9) == "-stripped";
    if (strip) {
      stripped = stripBlanksBeforeTags(readFile(a.xml));
      floorMode.resize(floorMode.size() - 9);
    }
    for (int i = 0; i < a.loads; ++i) {
      double ms = 0;
      if (!floorRun(floorMode, a.xml, strip ? &stripped : nullptr, ms)) {
        std::fprintf(stderr, "expat floor mode %s failed\n", floorMode.c_str());
        return 1;
      }
      loads.push_back(ms);
    }
    auto loaded = xml::LoadFromFile(a.xml);
    if (!loaded) return 1;
    doc = *loaded;
  } else {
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
