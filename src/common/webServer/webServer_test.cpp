// Tests of the reply writer, the context, the tables and the multiplexer,
// called directly with request and writer objects.
#include "common/webServer/webServer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "baseutil/logUtil/logUtil.h"
#include "common/configs/configs.h"
#include "common/utils/utils.h"
#include "framework/ipMgr/ipMgr.h"
#include "testing/captureLog.h"

namespace keel::common::webServer {
namespace {

namespace logUtil = baseutil::logUtil;

using testing::CaptureLog;

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static auto* shared = new CaptureLog;  // never destroyed: the registry may be read by late threads
    log_ = shared;
    // The capture object is shared by all tests, so it is cleared first; each test's checks on
    // Lines and Texts then see only its own entries.
    log_->Clear();
    // Logging is reset before the capture logger is registered, so the registration lands in the
    // fresh logging state.
    logUtil::ResetForTesting();
    logUtil::Register(log_);
    // Empties the handler and method tables, so a name registered in one test, or the registration
    // closed by another, does not carry into later tests that register again.
    ResetForTesting();
    framework::ipMgr::ResetForTesting();
    framework::ipMgr::AddIp("10.0.0.1");
    // With DEBUG off the address is checked and no level-2 trace lines are written; tests that
    // need traces turn it on themselves.
    configs::SetDEBUG(false);
  }
  // DEBUG is turned off again here because several tests turn it on partway through.
  void TearDown() override {
    EXPECT_EQ(log_->WithArgs(), 0u) << "loggers get finished texts";
    configs::SetDEBUG(false);
    logUtil::ResetForTesting();
  }

  // Always sends method "POST" with a Host header and an Authorization header; tests change Method
  // or Headers afterwards to reach other paths, and the recovery-line checks look for the
  // Authorization value being hidden.
  static Request Post(std::string target, std::string body, std::string addr = "10.0.0.1:5000") {
    Request r;
    r.Method = "POST";
    r.Target = std::move(target);
    r.RemoteAddr = std::move(addr);
    r.Body = std::move(body);
    r.Headers = {{"Host", "example"}, {"Authorization", "Bearer secret-token"}};
    return r;
  }

  // Every reply, refusals included, uses HTTP status 200; the outcome travels in the JSON Code
  // field. Whenever a body was written, Content-Length must equal its byte count.
  std::string Serve(const Request& r) {
    ResponseWriter w;
    ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    if (w.Written()) {
      EXPECT_EQ(w.Header("Content-Length"), std::to_string(w.Body().size()));
    }
    return w.Body();
  }

  CaptureLog* log_ = nullptr;
};

// Counts occurrences that do not overlap, because the search resumes past each hit: Count("aaaa",
// "aa") finds positions 0 and 2 and returns 2.
std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// The expected refusal replies: a negative Code with its name as Message, while Status stays 0 and
// Value stays null.
constexpr std::string_view kIPForbid = R"({"Code":-11,"Status":0,"Message":"IPForbid","Value":null})";
constexpr std::string_view kOnlyPost = R"({"Code":-7,"Status":0,"Message":"OnlySupportPOST","Value":null})";
constexpr std::string_view kDataError = R"({"Code":-9,"Status":0,"Message":"APIDataError","Value":null})";
constexpr std::string_view kNoMethod = R"({"Code":-16,"Status":0,"Message":"NotSpecificMethod","Value":null})";

// ---------------------------------------------------------------------------
// Replies

TEST_F(WebServerTest, EncodesRecordsByteForByte) {
  // A fresh record encodes every field at its zero value, and code 0 counts as success.
  ResponseObject fresh = GetInitResponseObj();
  EXPECT_EQ(*EncodeResponse(&fresh), R"({"Code":0,"Status":0,"Message":"","Value":null})");
  EXPECT_TRUE(fresh.IsSuccess());

  struct Case {
    ResultStatus Status;
    std::string_view Json;
  };
  const Case statuses[] = {
      {resultStatus::Success, R"({"Code":0,"Status":0,"Message":"Success","Value":null})"},
      {resultStatus::ParamInValid, R"({"Code":-4,"Status":0,"Message":"ParamInValid","Value":null})"},
      {resultStatus::ParamNotMatch, R"({"Code":-5,"Status":0,"Message":"ParamNotMatch","Value":null})"},
      {resultStatus::OnlySupportPOST, kOnlyPost},
      {resultStatus::APIDataError, kDataError},
      {resultStatus::IPForbid, kIPForbid},
      {resultStatus::NotSpecificMethod, kNoMethod},
  };
  // Value and Status are set before SetResultStatus and checked after it, which shows it writes
  // only Code and Message; both are then cleared so the encoding matches the table's text.
  for (const Case& c : statuses) {
    ResponseObject r = GetInitResponseObj();
    r.Value = "kept";
    r.Status = 3;
    r.SetResultStatus(c.Status);
    EXPECT_EQ(r.Value, AnyValue("kept"));  // SetResultStatus leaves Value and Status
    EXPECT_EQ(r.Status, 3);
    r.Value = AnyValue();
    r.Status = 0;
    EXPECT_EQ(*EncodeResponse(&r), c.Json);
  }

  ResponseObject r = GetInitResponseObj();
  r.Message = "a<b>&c\u2028";
  r.Value = AnyValue(MapData{{"b", AnyValue(1.5)}, {"a", AnyValue(std::int64_t{-2})}});
  EXPECT_EQ(*EncodeResponse(&r),
            R"({"Code":0,"Status":0,"Message":"a\u003cb\u003e\u0026c\u2028","Value":{"a":-2,"b":1.5}})");
  // A null record pointer encodes as the text null.
  EXPECT_EQ(*EncodeResponse(nullptr), "null");
}

// SetCodeStatus copies Code into the 32-bit Status, so -11 gives -11.
TEST_F(WebServerTest, SetCodeStatusCopiesTheCodeIntoStatus) {
  ResponseObject r = GetInitResponseObj();
  r.SetResultStatus(resultStatus::IPForbid);
  r.SetCodeStatus();
  EXPECT_EQ(r.Status, -11);
  EXPECT_FALSE(r.IsSuccess());
  // The int64 minimum has its low 32 bits all zero, so plain truncation would give 0; the expected
  // int32 minimum shows an out-of-range code is clamped instead.
  r.Code = std::numeric_limits<std::int64_t>::min();
  r.SetCodeStatus();
  EXPECT_EQ(r.Status, std::numeric_limits<std::int32_t>::min());
}

// Content-Length counts bytes: the two Chinese characters take 6 UTF-8 bytes and are written
// unescaped. No Content-Type header is added.
TEST_F(WebServerTest, ResponseResultWritesBodyAndExactContentLength) {
  ResponseWriter w;
  ResponseObject r = GetInitResponseObj();
  r.Message = "中文";
  responseResult(w, r);
  EXPECT_EQ(w.Body(), R"({"Code":0,"Status":0,"Message":"中文","Value":null})");
  EXPECT_EQ(w.Header("Content-Length"), std::to_string(w.Body().size()));
  EXPECT_FALSE(w.Header("Content-Type").has_value());

  // An empty optional reply still writes the 4-byte text null with its length.
  ResponseWriter wn;
  responseResult(wn, std::optional<ResponseObject>());
  EXPECT_EQ(wn.Body(), "null");
  EXPECT_EQ(wn.Header("Content-Length"), "4");
}

// Infinity has no JSON form, so encoding fails: nothing is written, no length header is set, and
// one level-3 line shows the record's four fields.
TEST_F(WebServerTest, UnencodableRecordIsLoggedAndNothingWritten) {
  ResponseWriter w;
  ResponseObject r = GetInitResponseObj();
  r.Message = "m";
  r.Value = std::numeric_limits<double>::infinity();
  responseResult(w, r);
  EXPECT_FALSE(w.Written());
  EXPECT_FALSE(w.Header("Content-Length").has_value());
  EXPECT_EQ(log_->Texts(3), std::vector<std::string>{"序列化输出结果{0 0 m +Inf}出错"});
}

// ---------------------------------------------------------------------------
// Context

TEST_F(WebServerTest, DecodesBodyAsJsonArray) {
  ResponseWriter w;
  struct Ok {
    std::string_view Body;
    List Want;
  };
  // null decodes to an empty list just like []. Numbers become doubles, so 9007199254740993, which
  // lies above 2^53, rounds to 9007199254740992.0.
  const Ok good[] = {
      {"null", {}},
      {" [] ", {}},
      {R"([1, "2", true, null])", {AnyValue(1.0), AnyValue("2"), AnyValue(true), AnyValue()}},
      {"[9007199254740993]", {AnyValue(9007199254740992.0)}},
  };
  for (const Ok& c : good) {
    SCOPED_TRACE(c.Body);
    Request r = Post("/x", std::string(c.Body));
    auto ctx = NewApiContext(r, w, false);
    ASSERT_TRUE(ctx);
    auto list = ctx->RequestDataBySlice2ByJson();
    ASSERT_TRUE(list) << list.error().Message;
    EXPECT_EQ(*list, c.Want);
  }
  // Successful decodes write no log lines at all.
  EXPECT_TRUE(log_->Lines().empty());

  // An object, an empty body, trailing text, an out-of-range number, a bare string and a truncated
  // array each fail with a non-empty error message, and each logs a level-3 line holding the raw
  // body and that message.
  for (std::string_view bad : {"{}", "", "[1] x", "[1e400]", "\"a\"", "[1,"}) {
    SCOPED_TRACE(bad);
    Request r = Post("/x", std::string(bad));
    auto ctx = NewApiContext(r, w, false);
    ASSERT_TRUE(ctx);
    auto list = ctx->RequestDataBySlice2ByJson();
    ASSERT_FALSE(list);
    auto lines = log_->Texts(3);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "将请求数据" + std::string(bad) + "反序列化为[]interface{}出错，错误信息为：" + list.error().Message);
    EXPECT_FALSE(list.error().Message.empty());
  }
}

// A read error recorded on the request makes context creation fail and logs the target together
// with the error text.
TEST_F(WebServerTest, ContextReadsInflatesAndReportsBodyErrors) {
  ResponseWriter w;
  Request r = Post("/x?a=1", "[1]");
  r.BodyError = Error{"body larger than 1048576 bytes"};
  auto ctx = NewApiContext(r, w, false);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(log_->Texts(3),
            std::vector<std::string>{"url:/x?a=1,读取数据出错，错误信息为：body larger than 1048576 bytes"});

  std::string plain = R"(["zipped"])";
  // compressBound gives an upper bound on the compressed size; compress writes the real size back,
  // and the buffer is shrunk to it.
  uLongf size = compressBound(plain.size());
  std::string zipped(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zipped.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                     plain.size()),
            Z_OK);
  zipped.resize(size);
  Request z = Post("/z", zipped);
  // The third argument asks the context to inflate the body, so GetRequestBytes returns the
  // original JSON text.
  auto zctx = NewApiContext(z, w, true);
  ASSERT_TRUE(zctx);
  EXPECT_EQ(zctx->GetRequestBytes(), plain);
  ApiContext moved = std::move(*zctx);  // the body stays valid when the context moves
  EXPECT_EQ(*moved.RequestDataBySlice2ByJson(), List{AnyValue("zipped")});

  Request notZip = Post("/z", "plain");
  // A body that is not zlib data with inflating on fails creation; rfind(prefix, 0) == 0 is a
  // starts-with check on the logged line.
  ASSERT_FALSE(NewApiContext(notZip, w, true));
  EXPECT_EQ(log_->Texts(3).back().rfind("url:/z,解压缩数据出错，错误信息为：", 0), 0u);

  // Unmarshal fills a MapData from an object body, and RequestDataBySlice2 returns the whole body
  // as one value, with numbers as doubles.
  Request obj = Post("/o", R"({"b":1,"a":"x"})");
  auto octx = NewApiContext(obj, w, false);
  MapData m;
  ASSERT_TRUE(octx->Unmarshal(m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("a"), AnyValue("x"));
  EXPECT_EQ(*octx->RequestDataBySlice2(), AnyValue(MapData{{"a", AnyValue("x")}, {"b", AnyValue(1.0)}}));
  Request arr = Post("/o", "[1]");
  // An array body cannot fill a map, so Unmarshal reports failure.
  EXPECT_FALSE(NewApiContext(arr, w, false)->Unmarshal(m));
  EXPECT_EQ(m.size(), 2u);  // left as it was
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(WebServerTest, RegistrationRefusesDuplicatesEmptyHandlersAndLateCalls) {
  // Handler lookup uses the exact target string, so a query makes it a different key and finds
  // nothing.
  RegisterHandler("/a", [](ApiContext&) { return GetInitResponseObj(); }, {"p1"});
  const ApiHandler* h = GetHandleFunc("/a");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ApiFullName(), "/a");
  EXPECT_EQ(h->FuncParamNames(), std::vector<std::string>{"p1"});
  EXPECT_EQ(GetHandleFunc("/a?x=1"), nullptr);
  // Registering the same path twice, or an empty function, throws invalid_argument.
  EXPECT_THROW(RegisterHandler("/a", [](ApiContext&) { return GetInitResponseObj(); }), std::invalid_argument);
  EXPECT_THROW(RegisterHandler("/b", HandleFunc()), std::invalid_argument);

  // Methods are keyed as module_method. Input types are recorded from the callable's parameters
  // and output types from its return type.
  RegisterMethod("M", "F", [](bool) { return GetInitResponseObj(); });
  // The key alone decides duplicates: a different signature is still refused.
  EXPECT_THROW(RegisterMethod("M", "F", [] { return GetInitResponseObj(); }), std::invalid_argument);
  const methodAndInOutTypes* m = GetMethod("M_F");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->InTypes.size(), 1u);
  EXPECT_EQ(m->InTypes[0].Name, "bool");
  EXPECT_EQ(m->OutTypes, std::vector<std::string>{"ResponseObject"});

  // Once registration is closed, every registering call, SetRemarkFunc included, throws
  // logic_error rather than invalid_argument.
  detail::closeRegistration();
  EXPECT_THROW(RegisterMethod("M", "G", [] { return GetInitResponseObj(); }), std::logic_error);
  EXPECT_THROW(RegisterHandler("/c", [](ApiContext&) { return GetInitResponseObj(); }), std::logic_error);
  EXPECT_THROW(SetRemarkFunc(nullptr), std::logic_error);
}

// ---------------------------------------------------------------------------
// Multiplexer

TEST_F(WebServerTest, RefusesNonPostAndForbiddenAddresses) {
  // The handler fails the test if it is ever reached, since each request below must be refused
  // before dispatch.
  RegisterHandler("/Api/H", [](ApiContext&) -> ResponseObject {
    ADD_FAILURE() << "handler called";
    return {};
  });
  Request r = Post("/Api/H", "[]");
  // The method comparison is case-sensitive, so "post" is refused like GET.
  r.Method = "post";
  EXPECT_EQ(Serve(r), kOnlyPost);
  r.Method = "GET";
  EXPECT_EQ(Serve(r), kOnlyPost);
  r.Target = "/Remarks";  // no hook installed: like any other GET
  EXPECT_EQ(Serve(r), kOnlyPost);
  // Refusals for the HTTP method write no log line.
  EXPECT_TRUE(log_->Lines().empty());

  // Only the host part of RemoteAddr is checked and logged. The IPv4-mapped IPv6 form of the
  // allowed address is refused, with brackets and port removed in the log.
  EXPECT_EQ(Serve(Post("/Api/H", "[]", "10.0.0.10:80")), kIPForbid);
  EXPECT_EQ(Serve(Post("/Api/H", "[]", "[::ffff:10.0.0.1]:80")), kIPForbid);
  EXPECT_EQ(log_->Texts(3), (std::vector<std::string>{"请求的IP：10.0.0.10无效", "请求的IP：::ffff:10.0.0.1无效"}));

  // In debug mode the address is not checked.
  configs::SetDEBUG(true);
  // With DEBUG on, a forbidden address reaches method lookup, where the unregistered U_M gives
  // NotSpecificMethod.
  EXPECT_EQ(Serve(Post("/Api/U/M", "[]", "10.0.0.10:80")), kNoMethod);
}

TEST_F(WebServerTest, RemarksHookAnswersGetsFromAnyAddress) {
  int calls = 0;
  // The hook writes its own body and Content-Length, which Serve checks against each other.
  SetRemarkFunc([&](ResponseWriter& w, const Request& r) {
    ++calls;
    std::string page = "remarks for " + r.Target;
    w.SetHeader("Content-Length", std::to_string(page.size()));
    w.Write(page);
  });
  // The address is outside the allow-list and Remarks appears only in the query, yet the GET still
  // reaches the hook.
  Request r = Post("/Api/x?page=Remarks", "", "192.0.2.1:1");
  r.Method = "GET";
  EXPECT_EQ(Serve(r), "remarks for /Api/x?page=Remarks");
  r.Target = "/Api/remarks";  // case-sensitive
  EXPECT_EQ(Serve(r), kOnlyPost);
  r.Method = "POST";
  r.Target = "/Api/Remarks";
  EXPECT_EQ(Serve(r), kIPForbid);  // only GETs go to the hook
  EXPECT_EQ(calls, 1);
}

TEST_F(WebServerTest, HandlerPathTakesExactTargetsAndAnyBody) {
  RegisterHandler("/Api/Special", [](ApiContext& ctx) {
    ResponseObject r = GetInitResponseObj();
    r.Value = AnyValue(ctx.GetRequestBytes());
    r.Status = 7;
    return r;
  });
  // A handler that returns no record gets the 4-byte body null.
  RegisterHandler("/Api/Nothing", [](ApiContext&) { return std::optional<ResponseObject>(); });
  EXPECT_EQ(Serve(Post("/Api/Special", "not json <")),
            R"({"Code":0,"Status":7,"Message":"","Value":"not json \u003c"})");
  ResponseWriter w;
  ServeHTTP(w, Post("/Api/Nothing", ""));
  EXPECT_EQ(w.Body(), "null");
  EXPECT_EQ(w.Header("Content-Length"), "4");
  // With a query the target differs: the method path, where two pieces are too few.
  EXPECT_EQ(Serve(Post("/Api/Special?a=1", "[]")), kNoMethod);
  // The third piece is missing, so the method name after the underscore is empty.
  EXPECT_EQ(log_->Texts(3), std::vector<std::string>{"找不到指定的方法：Special?a=1_"});
  // Texts(2) is empty because level-2 trace lines are written only in DEBUG.
  EXPECT_TRUE(log_->Texts(2).empty());  // no trace unless DEBUG

  // In DEBUG each handler call adds one level-2 line with the path, the raw body and the encoded
  // reply.
  configs::SetDEBUG(true);
  EXPECT_EQ(Serve(Post("/Api/Special", "b")), R"({"Code":0,"Status":7,"Message":"","Value":"b"})");
  EXPECT_EQ(log_->Texts(2),
            std::vector<std::string>{
                R"(API:/Api/Special 请求数据：b;返回数据：{"Code":0,"Status":7,"Message":"","Value":"b"};)"});
}

// A standard library failure two calls below the handler.
[[gnu::noinline]] ResponseObject indexPastTheEnd() {
  // Index 3 on a two-element vector throws std::out_of_range, whose message the recovery line
  // quotes.
  const std::vector<int> two{1, 2};
  (void)two.at(3);
  return GetInitResponseObj();
}
// Kept as a separate frame so the captured stack shows a throw two calls below the handler.
[[gnu::noinline]] ResponseObject failAtDepth() {
  ResponseObject r = indexPastTheEnd();
  r.Status = 1;  // keeps the call from becoming a jump
  return r;
}

// A failing handler gets nothing written back. In DEBUG the trace line comes first, showing the
// initial empty record as the reply, then a level-3 recovery line.
TEST_F(WebServerTest, FailingHandlerGetsEmptyReplyTraceThenRecoveryLine) {
  RegisterHandler("/Api/Boom", [](ApiContext&) -> ResponseObject { utils::Raise("boom at depth"); });
  RegisterHandler("/Api/Std", [](ApiContext&) -> ResponseObject { return failAtDepth(); });
  configs::SetDEBUG(true);
  ResponseWriter w;
  ServeHTTP(w, Post("/Api/Boom", "[1]"));
  EXPECT_FALSE(w.Written());
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, 2);
  EXPECT_EQ(lines[0].Text, R"(API:/Api/Boom 请求数据：[1];返回数据：{"Code":0,"Status":0,"Message":"","Value":null};)");
  EXPECT_EQ(lines[1].Level, 3);
  const std::string& rec = lines[1].Text;
  // The recovery line starts with the request as JSON: headers sorted by name, each value an
  // array, and Authorization replaced by [REDACTED].
  EXPECT_EQ(
      rec.rfind(
          R"(RequestInfo:{"Method":"POST","Target":"/Api/Boom","RemoteAddr":"10.0.0.1:5000","Headers":{"Authorization":["[REDACTED]"],"Host":["example"]}} .err msg:boom at depth  stack:)",
          0),
      0u)
      << rec;
  EXPECT_EQ(rec.find("secret-token"), std::string::npos);
  // The stack of the raise point names the code that raised.
  EXPECT_NE(rec.find("Raise"), std::string::npos) << rec;

  configs::SetDEBUG(false);
  ResponseWriter w2;
  ServeHTTP(w2, Post("/Api/Std", "[]"));
  EXPECT_FALSE(w2.Written());
  // Throwing a non-exception value is caught as well and reported as unknown failure.
  RegisterHandler("/Api/Int", [](ApiContext&) -> ResponseObject { throw 42; });
  ResponseWriter w3;
  ServeHTTP(w3, Post("/Api/Int", "[]"));
  EXPECT_FALSE(w3.Written());
  auto errors = log_->Texts(3);
  // Three level-3 lines in call order: Boom, Std and Int.
  ASSERT_EQ(errors.size(), 3u);
  // A standard exception carries the stack of its throw, below the handler.
  EXPECT_NE(errors[1].find(".err msg:vector::_M_range_check: __n (which is 3) >= this->size() (which is 2)  stack:"),
            std::string::npos)
      << errors[1];
  EXPECT_NE(errors[1].find("indexPastTheEnd"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find(".err msg:unknown failure  stack:"), std::string::npos);
}

TEST_F(WebServerTest, RecoveryLineHidesEveryCredentialHeader) {
  Request r = Post("/Api/Boom", "[]");
  // Nine credential-like names, in mixed case and with prefixes or suffixes, must all be hidden,
  // while User-Agent, X-Request-Id and X-Api-Version stay readable.
  r.Headers = {{"Authorization", "s1"},     {"proxy-authorization", "s2"}, {"Cookie", "s3"},
               {"X-Api-Key", "s4"},         {"x-auth-token", "s5"},        {"X-Session-Id", "s6"},
               {"X-Client-Secret", "s7"},   {"X-PASSWORD", "s8"},          {"Refresh-Token-2", "s9"},
               {"User-Agent", "curl/7.88"}, {"X-Request-Id", "r-1"},       {"X-Api-Version", "3"}};
  const std::string json = utils::RequestJson(r);
  for (int i = 1; i <= 9; ++i) {
    // Searching for the quoted value shows the raw secret appears nowhere in the JSON.
    EXPECT_EQ(json.find("\"s" + std::to_string(i) + "\""), std::string::npos) << i << ": " << json;
  }
  EXPECT_EQ(Count(json, "[\"[REDACTED]\"]"), 9u) << json;
  for (std::string_view kept :
       {R"("User-Agent":["curl/7.88"])", R"("X-Request-Id":["r-1"])", R"("X-Api-Version":["3"])"}) {
    EXPECT_NE(json.find(kept), std::string::npos) << kept << ": " << json;
  }
}

// Text from a request (a body, an argument, a reply that echoes it) never
// starts a line of its own in a log entry: a body holding a line break, the
// closing line and a timestamp would otherwise read as an extra entry.
TEST_F(WebServerTest, RequestTextInLogLinesCannotStartANewEntry) {
  // forged holds raw line breaks; escaped is how the same text must appear inside a single log
  // line.
  const std::string forged = "x\n" + std::string(54, '-') + "\r\n2024-03-05 14:07:09---->\nforged entry";
  const std::string escaped = "x\\n" + std::string(54, '-') + "\\r\\n2024-03-05 14:07:09---->\\nforged entry";
  // The JSON string literal escapes CR and LF, so decoding it hands the method the raw forged text
  // as its argument.
  std::string json = "\"";
  for (char c : forged) json += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  json += "\"";
  RegisterHandler("/Api/Echo", [](ApiContext& c) {
    ResponseObject r = GetInitResponseObj();
    r.Value = AnyValue(std::string(c.GetRequestBytes()));
    return r;
  });
  RegisterMethod("User", "Echo", [](const std::string& s, double) {
    ResponseObject r = GetInitResponseObj();
    r.Value = AnyValue(s);
    r.Message = s;
    return r;
  });
  configs::SetDEBUG(true);
  Serve(Post("/Api/User/Echo", forged));                   // not JSON: the decoding failure line
  Serve(Post("/Api/User/Echo", "[" + json + ", \"x\"]"));  // refused argument: the argument line
  Serve(Post("/Api/User/Echo", "[" + json + ", 5]"));      // debug lines: call, argument, result
  Serve(Post("/Api/Echo", forged));                        // debug trace of a handler
  std::size_t carrying = 0;
  // No line may carry a raw LF before the forged text or any CR at all; carrying counts the
  // escaped copies, which is how the text must appear instead.
  for (const auto& line : log_->Lines()) {
    EXPECT_EQ(line.Text.find("\nforged entry"), std::string::npos) << line.Text;
    EXPECT_EQ(line.Text.find('\r'), std::string::npos) << line.Text;
    carrying += Count(line.Text, escaped);
  }
  // Decoding failure 1, refused argument 1, call 1, argument 1, result 2
  // (value and message), trace 1.
  EXPECT_EQ(carrying, 7u);
}

TEST_F(WebServerTest, MethodPathSplitsTheTarget) {
  std::vector<std::string> called;
  // Captures the names received, so the routes below can be shown to reach this method.
  RegisterMethod("User", "Login", [&](const std::string& name, double level) {
    called.push_back(name);
    ResponseObject r = GetInitResponseObj();
    r.Value = AnyValue(typeUtil::List{AnyValue(name), AnyValue(level)});
    return r;
  });
  // The JSON number 5 arrives as a double and encodes back as 5.
  EXPECT_EQ(Serve(Post("/Api/User/Login", R"(["abc", 5])")), R"({"Code":0,"Status":0,"Message":"","Value":["abc",5]})");
  // An empty first piece, the x prefix and the trailing extra piece still route to User_Login.
  EXPECT_EQ(Serve(Post("//x/User/Login/extra", R"(["d", 0.5])")),
            R"({"Code":0,"Status":0,"Message":"","Value":["d",0.5]})");
  EXPECT_EQ(called, (std::vector<std::string>{"abc", "d"}));

  // An object body is not an argument array, so it gives APIDataError.
  EXPECT_EQ(Serve(Post("/Api/User/Login", "{}")), kDataError);
  EXPECT_EQ(Serve(Post("/User", "x")), kDataError);  // decoded before the pieces are checked
  EXPECT_EQ(Serve(Post("/Api/User/Login?x=1", "[]")), kNoMethod);
  EXPECT_EQ(Serve(Post("/Api/User/", "null")), kNoMethod);
  EXPECT_EQ(Serve(Post("/User/Login", "[]")), kNoMethod);
  // Five level-3 lines: two decoding failures, then the three missing-method keys in request
  // order.
  auto errors = log_->Texts(3);
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[2], "找不到指定的方法：User_Login?x=1");
  EXPECT_EQ(errors[3], "找不到指定的方法：User_");
  EXPECT_EQ(errors[4], "找不到指定的方法：Login_");

  // A read error on the method path also gives APIDataError.
  Request broken = Post("/Api/User/Login", "");
  broken.BodyError = Error{"unexpected end of body"};
  EXPECT_EQ(Serve(broken), kDataError);
}

// API calls count by registered module and method with their result code;
// unknown methods, handlers' targets and refused calls never add series:
// 10,000 calls to distinct unknown methods all count under "unknown".
TEST_F(WebServerTest, CallFiguresUseRegisteredNamesOnly) {
  RegisterMethod("Fig", "Echo", [](const std::string& s) {
    ResponseObject r = GetInitResponseObj();
    r.Value = s;
    return r;
  });
  RegisterMethod("Fig", "Boom", []() -> ResponseObject { throw std::runtime_error("boom"); });
  RegisterHandler("/Fig/Handler", [](ApiContext&) -> std::optional<ResponseObject> {
    ResponseObject r = GetInitResponseObj();
    r.SetResultStatus(resultStatus::ParamNotMatch);
    return r;
  });
  // Adding a counter or histogram with the server's name and labels reaches the family the server
  // counts into, shared by the whole process.
  auto& reg = baseutil::metricsUtil::Default();
  auto& calls = reg.AddCounter("keel_api_calls_total", "API calls by module, method and result code.",
                               {"module", "method", "code"});
  auto& latency = reg.AddHistogram("keel_api_call_duration_seconds", "Time to serve an API call, in seconds.",
                                   {"module", "method"});
  auto count = [&](std::string_view module, std::string_view method, std::string_view code) {
    const auto* c = calls.Find({module, method, code});
    return c == nullptr ? 0 : c->Value();
  };
  // Other tests of this executable may have counted refused calls before
  // (all tests share the process's registry when run in one process).
  const auto refusedBefore = count("unknown", "unknown", "-11");
  Serve(Post("/Api/Fig/Echo", R"(["a"])"));
  // A number for a string parameter gives ParamInValid, code -4.
  Serve(Post("/Api/Fig/Echo", R"([1])"));                  // ParamInValid
  Serve(Post("/Api/Fig/Echo", R"(["a"])", "10.9.9.9:1"));  // IPForbid, before the method is looked up
  // Handler calls count under module handler with the path as method, and the code comes from the
  // record it returns (-5).
  Serve(Post("/Fig/Handler", ""));
  Serve(Post("/Api/Fig/Boom", "[]"));
  EXPECT_EQ(count("Fig", "Echo", "0"), 1u);
  EXPECT_EQ(count("Fig", "Echo", "-4"), 1u);
  EXPECT_EQ(count("unknown", "unknown", "-11"), refusedBefore + 1);
  EXPECT_EQ(count("handler", "/Fig/Handler", "-5"), 1u);
  // A thrown failure counts in a separate failures family, keyed by module and method.
  const auto* raised = reg.AddCounter("keel_api_call_failures_total",
                                      "API calls ended by a failure raised in module code.", {"module", "method"})
                           .Find({"Fig", "Boom"});
  ASSERT_NE(raised, nullptr);
  EXPECT_EQ(raised->Value(), 1u);
  // Only the two Echo calls that reached the method are timed under Fig/Echo.
  EXPECT_EQ(latency.Find({"Fig", "Echo"})->Collect().Count, 2u);

  // The first unknown method makes the fixed series of its code once.
  Serve(Post("/Api/First/Unknown", "[]"));
  // Snapshots of the counter value, series counts and exposition text after the unknown series
  // exists.
  const auto unknown16 = count("unknown", "unknown", "-16");
  const std::size_t series = calls.Size(), latencySeries = latency.Size();
  const std::string before = reg.Expose();
  // 10,000 distinct unknown modules and methods must neither add series nor put their names in the
  // exposition.
  for (int i = 0; i < 10000; ++i) Serve(Post("/Api/Nope" + std::to_string(i) + "/M" + std::to_string(i), "[]"));
  EXPECT_EQ(calls.Size(), series);
  EXPECT_EQ(latency.Size(), latencySeries);
  EXPECT_EQ(count("unknown", "unknown", "-16") - unknown16, 10000u);
  const std::string after = reg.Expose();
  EXPECT_EQ(after.find("Nope"), std::string::npos);
  // An equal line count shows that no series text was added.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(before.begin(), before.end(), '\n'));
}

}  // namespace
}  // namespace keel::common::webServer
