/*
 * Drives Router::Serve through a small helper that builds a Request and returns the
 * ResponseWriter, then checks routing, redirects, refusals and request counting. serviceRouter
 * registers a catch-all subtree "/" beside a "/debug/pprof/" subtree and four exact patterns under
 * it, so each case shows which pattern the longest-match rule picks. Handlers write only their
 * name, so the body tells which route ran.
 */
#include "common/webServer/internal/httpServer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace keel::common::webServer::internal {
namespace {

// A router with the service's six routes; each handler writes its name.
Router serviceRouter() {
  Router r;
  // Each call captures its own copy of the name, so every handler writes a distinct body.
  auto named = [](std::string name) { return [name](ResponseWriter& w, const Request&) { w.Write(name); }; };
  r.Handle("/", named("app"));
  r.Handle("/debug/pprof/", named("index"));
  r.Handle("/debug/pprof/cmdline", named("cmdline"));
  r.Handle("/debug/pprof/profile", named("profile"));
  r.Handle("/debug/pprof/symbol", named("symbol"));
  r.Handle("/debug/pprof/trace", named("trace"));
  return r;
}

// POST by default, since the router only looks at the method for the "*" target. A response whose
// status nobody sets reads back as 200, which the success and OPTIONS cases rely on.
ResponseWriter serve(const Router& router, std::string target, std::string method = "POST") {
  Request req;
  req.Method = std::move(method);
  req.Target = std::move(target);
  ResponseWriter w;
  router.Serve(w, req);
  return w;
}

TEST(Router, LongestPatternWins) {
  const Router r = serviceRouter();
  struct Case {
    const char* Target;
    const char* Handler;
  };
  // Subtree patterns end in '/': "/debug/pprofx" falls to "/" because "/debug/pprof/" is not its
  // prefix. The escaped path decodes to "/debug/pprof/cmdline", which is already clean, so it is
  // served without a redirect.
  const Case cases[] = {
      {"/", "app"},
      {"/Api/User/Login", "app"},
      {"/Api/User/Login?x=1", "app"},
      {"/Api/User/", "app"},
      {"/debug/pprof/", "index"},
      {"/debug/pprof/heap", "index"},
      {"/debug/pprof/cmdline", "cmdline"},
      {"/debug/pprof/cmdline/", "index"},  // exact pattern: no subtree
      {"/debug/pprof/profile?seconds=1", "profile"},
      {"/debug/pprof/symbol", "symbol"},
      {"/debug/pprof/trace", "trace"},
      {"/debug/pprofx", "app"},
      {"/debug/pprof%2Fcmdline", "cmdline"},  // matched on the decoded path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    const ResponseWriter w = serve(r, c.Target);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.Handler);
  }
}

TEST(Router, RedirectsToTheCanonicalPath) {
  const Router r = serviceRouter();
  struct Case {
    const char* Target;
    const char* Location;
  };
  // Each Location is reached in one hop. "/debug//pprof" cleans to "/debug/pprof", which has no
  // exact match, so the added-slash redirect is taken first. "%2e%2e" is decoded before ".." is
  // resolved.
  const Case cases[] = {
      {"/a/../b/c", "/b/c"},
      {"//x", "/x"},
      {"/a/./b", "/a/b"},
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../b/c?q=1&r=/../", "/b/c?q=1&r=/../"},  // the query is kept as sent
      {"/debug/pprof", "/debug/pprof/"},
      {"/debug/pprof?seconds=1", "/debug/pprof/?seconds=1"},
      {"/debug//pprof", "/debug/pprof/"},
      {"/a/%2e%2e/b", "/b"},
      {"/x/../a b", "/a%20b"},
      {"/x/../<i>", "/%3Ci%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    const ResponseWriter w = serve(r, c.Target);
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.Header("Location").value_or("<none>"), c.Location);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  }
  // The body is the HTML-escaped Location inside a link.
  const ResponseWriter w = serve(r, "/a/../b/c");
  EXPECT_EQ(w.Body(), "<a href=\"/b/c\">Moved Permanently</a>.\n\n");
}

TEST(Router, RefusesWhatIsNotAnOriginFormPath) {
  const Router r = serviceRouter();
  // "/bad%4" fails because an escape needs two hex digits after '%'. The absolute and authority
  // forms fail because they do not start with '/'.
  for (const char* target : {"*", "http://example.com/a", "example.com:80", "", "/bad%zz", "/bad%4"}) {
    SCOPED_TRACE(target);
    const ResponseWriter w = serve(r, target, "GET");
    EXPECT_EQ(w.Status(), 400);
    EXPECT_NE(w.Body(), "app");
  }
  // OPTIONS * gets an empty reply with Content-Length 0 and no status set.
  const ResponseWriter options = serve(r, "*", "OPTIONS");
  EXPECT_EQ(options.Status(), 200);
  EXPECT_EQ(options.Body(), "");
}

TEST(Router, UnmatchedPathIsNotFoundAndBadPatternsAreRejected) {
  Router r;
  r.Handle("/only", [](ResponseWriter& w, const Request&) { w.Write("only"); });
  const ResponseWriter w = serve(r, "/other");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");

  // Registration throws for a duplicate pattern, a pattern without a leading '/', and an empty
  // handler.
  EXPECT_THROW(r.Handle("/only", [](ResponseWriter&, const Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.Handle("", [](ResponseWriter&, const Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.Handle("nopath", [](ResponseWriter&, const Request&) {}), std::invalid_argument);
  EXPECT_THROW(r.Handle("/nil", HandlerFunc{}), std::invalid_argument);
}

// Requests count by the pattern that served them; redirects, bad targets
// and paths nothing takes count under route="other", so clients cannot add
// series with made-up paths.
TEST(Router, CountsRequestsByRouteAndStatus) {
  Router r;
  r.Handle("/counted/", [](ResponseWriter& w, const Request&) { w.Write("x"); });
  r.Handle("/counted/teapot", [](ResponseWriter& w, const Request&) { w.SetStatus(418); });
  // Reads the process-wide counter family under the name and labels the router uses. Other tests
  // count into it too, so baselines are taken before serving.
  auto& family = baseutil::metricsUtil::Default().AddCounter("keel_http_requests_total",
                                                             "HTTP requests by route and status.", {"route", "code"});
  auto value = [&](std::string_view route, std::string_view code) {
    const auto* c = family.Find({route, code});
    return c == nullptr ? 0 : c->Value();
  };
  const auto other301 = value("other", "301"), other404 = value("other", "404"), other400 = value("other", "400");
  const std::size_t seriesBefore = family.Size();
  serve(r, "/counted/a");
  serve(r, "/counted/b?q=1");
  serve(r, "/counted/teapot");
  // Each iteration uses a fresh path, so 1000 distinct paths must still land in the two "other"
  // series.
  for (int i = 0; i < 1000; ++i) {
    serve(r, "/counted/./made-up-" + std::to_string(i));  // 301 to the clean path
    serve(r, "/nothing-" + std::to_string(i));            // 404
  }
  serve(r, "nonsense");  // 400
  EXPECT_EQ(value("/counted/", "200"), 2u);
  EXPECT_EQ(value("/counted/teapot", "418"), 1u);
  EXPECT_EQ(value("other", "301") - other301, 1000u);
  EXPECT_EQ(value("other", "404") - other404, 1000u);
  EXPECT_EQ(value("other", "400") - other400, 1u);
  // At most five new series: /counted/ with 200, /counted/teapot with 418, and other with 301, 404
  // and 400.
  EXPECT_LE(family.Size() - seriesBefore, 5u);
  EXPECT_EQ(baseutil::metricsUtil::Default().Expose().find("made-up"), std::string::npos);
}

}  // namespace
}  // namespace keel::common::webServer::internal
