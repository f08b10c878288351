// Tests of the method dispatcher: the conversion tables, the failure
// statuses with their log lines, results and the debug lines.
#include "common/webServer/webServer.h"

#include <gtest/gtest.h>

#include <limits>

#include "baseutil/logUtil/logUtil.h"
#include "common/configs/configs.h"
#include "common/utils/utils.h"
#include "testing/captureLog.h"

namespace keel::common::webServer {
namespace {

namespace logUtil = baseutil::logUtil;
using typeUtil::PlainInt;
using typeUtil::PlainUint;

using testing::CaptureLog;

// The argument the last echo method received, as an any-value of its kind.
AnyValue lastArg;
// Counts method runs so a case can tell a refused argument (0) from a call (1); each case resets
// it.
int calls = 0;

template <class T>
AnyValue toAny(const T& v) {
  // Any container other than std::string becomes a List of its elements, so list parameters
  // compare against List expectations; scalars are wrapped as they are.
  if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    List out;
    for (const auto& e : v) out.emplace_back(e);
    return AnyValue(std::move(out));
  } else {
    return AnyValue(v);
  }
}

template <class T>
void echo(const char* name) {
  // Registers a one-parameter method under module "K" that records its argument and answers the
  // fresh record, so a successful call has Code 0.
  RegisterMethod("K", name, [](T v) {
    ++calls;
    lastArg = toAny(v);
    return GetInitResponseObj();
  });
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static auto* shared = new CaptureLog;  // never destroyed: the registry may be read by late threads
    log_ = shared;
    log_->Clear();
    // The log registry is reset and the capture registered before any method is, so the warnings
    // raised by registering the Int, Int32, Uint8 and Uint16 echoes land in the capture for the
    // last test.
    logUtil::ResetForTesting();
    logUtil::Register(log_);
    ResetForTesting();
    // Debug is off by default, so level-2 lines appear only in the test that turns it on.
    configs::SetDEBUG(false);
    calls = 0;
    lastArg = AnyValue();
    echo<bool>("Bool");
    echo<PlainInt>("Int");
    echo<std::int8_t>("Int8");
    echo<std::int16_t>("Int16");
    echo<std::int32_t>("Int32");
    echo<std::int64_t>("Int64");
    echo<PlainUint>("Uint");
    echo<std::uint8_t>("Uint8");
    echo<std::uint16_t>("Uint16");
    echo<std::uint32_t>("Uint32");
    echo<std::uint64_t>("Uint64");
    echo<float>("Float32");
    echo<double>("Float64");
    echo<std::string>("String");
    echo<std::vector<std::uint8_t>>("Bytes");
    echo<std::vector<bool>>("BoolList");
    echo<std::vector<PlainInt>>("IntList");
    echo<std::vector<std::int8_t>>("Int8List");
    echo<std::vector<std::int32_t>>("Int32List");
    echo<std::vector<std::int64_t>>("Int64List");
    echo<std::vector<PlainUint>>("UintList");
    echo<std::vector<std::uint16_t>>("Uint16List");
    echo<std::vector<std::uint64_t>>("Uint64List");
    echo<std::vector<float>>("Float32List");
    echo<std::vector<std::string>>("StringList");
  }
  // Restores DEBUG and the log registry so neither setting leaks into later tests.
  void TearDown() override {
    configs::SetDEBUG(false);
    logUtil::ResetForTesting();
  }

  // Every call goes to module "K", where the SetUp echoes are registered.
  static std::optional<ResponseObject> Call(std::string method, List params) {
    return CallFunction(NewRequestObject("K", std::move(method), std::move(params)));
  }

  CaptureLog* log_ = nullptr;
};

AnyValue I(Kind k, std::int64_t v) { return AnyValue::OfSigned(k, v); }
AnyValue U(Kind k, std::uint64_t v) { return AnyValue::OfUnsigned(k, v); }
AnyValue L(List l) { return AnyValue(std::move(l)); }

struct Conversion {
  const char* Method;
  AnyValue In;
  std::optional<AnyValue> Want;  // none: refused with ParamInValid
};

TEST_F(DispatchTest, ConvertsArgumentsByTheTables) {
  // This is 2^64; two64 / 2 * 1.5 is 1.5 * 2^63 = 13835058055282163712, which fits uint64 and
  // truncates exactly.
  const double two64 = 18446744073709551616.0;
  // Each case sends one argument. Worked entries: Int8 200.7 truncates to 200, whose low byte 0xC8
  // gives -56; Uint -1.0 wraps to 2^64-1; Uint32 4294967297.0 keeps the low 32 bits, 1. Int,
  // Int32, Uint8 and Uint16 accept only exactly typed values and never numbers, and list elements
  // that do not fit become zeros rather than refusals.
  const Conversion cases[] = {
      {"Bool", AnyValue(true), AnyValue(true)},
      {"Bool", AnyValue("true"), std::nullopt},
      {"Bool", AnyValue(), std::nullopt},
      {"Int", AnyValue(5.0), std::nullopt},
      {"Int", I(Kind::Int, 5), I(Kind::Int, 5)},
      {"Int", I(Kind::Int64, 5), std::nullopt},
      {"Int8", AnyValue(200.7), AnyValue(std::int8_t{-56})},
      {"Int8", AnyValue(-1.0), AnyValue(std::int8_t{-1})},
      {"Int8", AnyValue(3e9), AnyValue(std::int8_t{0})},
      {"Int8", AnyValue(-2147483648.9), AnyValue(std::int8_t{0})},
      {"Int8", I(Kind::Int8, 1), std::nullopt},
      {"Int16", AnyValue(40000.0), AnyValue(std::int16_t{-25536})},
      {"Int32", AnyValue(7.0), std::nullopt},
      {"Int32", I(Kind::Int32, 7), AnyValue(std::int32_t{7})},
      {"Int64", AnyValue("123"), AnyValue(std::int64_t{123})},
      {"Int64", AnyValue("+5"), AnyValue(std::int64_t{5})},
      {"Int64", AnyValue("-9223372036854775808"), AnyValue(std::numeric_limits<std::int64_t>::min())},
      {"Int64", AnyValue(123.0), std::nullopt},
      {"Int64", AnyValue("12a"), std::nullopt},
      {"Int64", AnyValue("9223372036854775808"), std::nullopt},
      {"Int64", AnyValue(""), std::nullopt},
      {"Int64", AnyValue("+-5"), std::nullopt},
      {"Int64", AnyValue(" 5"), std::nullopt},
      {"Int64", I(Kind::Int64, -3), AnyValue(std::int64_t{-3})},
      {"Int64", U(Kind::Uint64, std::numeric_limits<std::uint64_t>::max()), AnyValue(std::int64_t{-1})},
      {"Int64", I(Kind::Int32, 3), std::nullopt},
      {"Uint", AnyValue(-1.0), U(Kind::Uint, 18446744073709551615ULL)},
      {"Uint", AnyValue(-0.5), U(Kind::Uint, 0)},
      {"Uint", AnyValue(2.9), U(Kind::Uint, 2)},
      {"Uint", AnyValue(two64 / 2 * 1.5), U(Kind::Uint, 13835058055282163712ULL)},
      {"Uint", AnyValue(two64), U(Kind::Uint, 9223372036854775808ULL)},
      {"Uint", AnyValue(-1e19), U(Kind::Uint, 9223372036854775808ULL)},
      {"Uint", U(Kind::Uint, 3), std::nullopt},
      {"Uint8", AnyValue(5.0), std::nullopt},
      {"Uint8", U(Kind::Uint8, 5), AnyValue(std::uint8_t{5})},
      {"Uint16", U(Kind::Uint16, 9), AnyValue(std::uint16_t{9})},
      {"Uint16", AnyValue(9.0), std::nullopt},
      {"Uint32", AnyValue(-1.0), AnyValue(std::uint32_t{4294967295u})},
      {"Uint32", AnyValue(4294967297.0), AnyValue(std::uint32_t{1})},
      {"Uint32", AnyValue(1e19), AnyValue(std::uint32_t{0})},
      {"Uint64", AnyValue(5.0), AnyValue(std::uint64_t{5})},
      {"Uint64", AnyValue(-1.0), AnyValue(std::numeric_limits<std::uint64_t>::max())},
      {"Float32", AnyValue(0.1), AnyValue(0.1f)},
      {"Float32", AnyValue(1e39), AnyValue(std::numeric_limits<float>::infinity())},
      {"Float32", AnyValue(-1e39), AnyValue(-std::numeric_limits<float>::infinity())},
      {"Float64", AnyValue(1.5), AnyValue(1.5)},
      {"Float64", AnyValue("1.5"), std::nullopt},
      {"Float64", AnyValue(1.5f), std::nullopt},
      {"String", AnyValue("x"), AnyValue("x")},
      {"String", AnyValue(1.0), std::nullopt},
      // Lists: elements of a type the element kind does not take become zeros.
      {"Int32List", L({AnyValue(1.0), AnyValue(2.0)}), L({AnyValue(0), AnyValue(0)})},
      {"Int32List", L({I(Kind::Int32, 3), U(Kind::Uint16, 65535)}), L({AnyValue(3), AnyValue(65535)})},
      {"Int32List", AnyValue("abc"), std::nullopt},
      {"Int64List", L({AnyValue("5"), AnyValue(6.0), AnyValue("x")}),
       L({AnyValue(std::int64_t{5}), AnyValue(std::int64_t{0}), AnyValue(std::int64_t{0})})},
      {"Int8List", L({AnyValue(200.7), AnyValue("x")}), L({AnyValue(std::int8_t{-56}), AnyValue(std::int8_t{0})})},
      {"IntList", L({I(Kind::Int, 4), AnyValue(4.0)}), L({I(Kind::Int, 4), I(Kind::Int, 0)})},
      {"BoolList", L({AnyValue(true), AnyValue(1.0)}), L({AnyValue(true), AnyValue(false)})},
      {"UintList", L({U(Kind::Uint, 1), AnyValue(2.0)}), L({U(Kind::Uint, 1), U(Kind::Uint, 0)})},
      {"Uint16List", L({U(Kind::Uint16, 1), AnyValue(2.0)}), L({U(Kind::Uint16, 1), U(Kind::Uint16, 0)})},
      {"Uint64List", L({U(Kind::Uint64, 1), AnyValue(2.0)}), L({U(Kind::Uint64, 1), U(Kind::Uint64, 0)})},
      {"Float32List", L({AnyValue(0.1), AnyValue()}), L({AnyValue(0.1f), AnyValue(0.0f)})},
      {"StringList", L({AnyValue("a"), AnyValue(1.0), AnyValue(L({}))}),
       L({AnyValue("a"), AnyValue(""), AnyValue("")})},
      {"StringList", L({}), L({})},
      {"Bytes", AnyValue("abc"), L({U(Kind::Uint8, 0x61), U(Kind::Uint8, 0x62), U(Kind::Uint8, 0x63)})},
      {"Bytes", L({AnyValue(97.0)}), std::nullopt},
      {"Bytes", AnyValue(97.0), std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the method and the input kind, since many cases share a
  // method.
  for (const Conversion& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + typeUtil::KindName(static_cast<int>(c.In.kind())));
    calls = 0;
    lastArg = AnyValue();
    auto reply = Call(c.Method, {c.In});
    // Even a refusal answers a record, so the reply must always be present.
    ASSERT_TRUE(reply);
    if (c.Want) {
      EXPECT_EQ(reply->Code, 0);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(lastArg, *c.Want);
    } else {
      // -4 with the message "ParamInValid" is the status for a refused argument; calls staying at
      // 0 shows that the method never ran.
      EXPECT_EQ(reply->Code, -4);
      EXPECT_EQ(reply->Message, "ParamInValid");
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST_F(DispatchTest, FailuresAnswerTheFreshRecordWithTheirStatusAndLine) {
  RegisterMethod("K", "Two", [](const std::string&, double) {
    ++calls;
    return GetInitResponseObj();
  });
  RegisterMethod("K", "None", [] {
    ++calls;
    ResponseObject r = GetInitResponseObj();
    r.Value = "ok";
    return r;
  });
  // Methods whose result is no reply record: an int-first tuple, an AnyValue, and void; each
  // answers ParamInValid after it has run.
  RegisterMethod("K", "TupleFirstInt", [] { return std::tuple<int, ResponseObject>{1, GetInitResponseObj()}; });
  RegisterMethod("K", "Any", [] { return AnyValue(1.0); });
  RegisterMethod("K", "Void", [] { ++calls; });
  // An empty optional counts as a record result with no value, so CallFunction returns nullopt
  // without a failure.
  RegisterMethod("K", "Null", [] { return std::optional<ResponseObject>(); });
  // A tuple whose first element is the record is accepted; its other elements are ignored, and the
  // record's own Status and Message come back.
  RegisterMethod("K", "TupleRecord", [] {
    ResponseObject r = GetInitResponseObj();
    r.Status = 9;
    r.Message = "own";
    return std::tuple<ResponseObject, std::string>{r, "ignored"};
  });
  // Raise throws utils::Failure, which must pass through CallFunction.
  RegisterMethod("K", "Raise", []() -> ResponseObject { utils::Raise("raised"); });

  // A failure reply is always the fresh record: Status 0 and an empty Value beside the failure
  // code and message.
  auto expectStatus = [](const std::optional<ResponseObject>& r, StatusCode code, std::string_view msg) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, code);
    EXPECT_EQ(r->Message, msg);
    EXPECT_EQ(r->Status, 0);
    EXPECT_TRUE(r->Value.IsEmpty());
  };
  // Module "k" in lower case builds the key "k_None", which is not registered: the lookup is
  // case-sensitive.
  expectStatus(CallFunction(NewRequestObject("k", "None", {})), -16, "NotSpecificMethod");
  expectStatus(Call("Two", {AnyValue(1.0)}), -5, "ParamNotMatch");
  // The count matches, but "x" is no number for the double parameter, so conversion refuses it.
  expectStatus(Call("Two", {AnyValue(1.0), AnyValue("x")}), -4, "ParamInValid");
  expectStatus(Call("TupleFirstInt", {}), -4, "ParamInValid");
  expectStatus(Call("Any", {}), -4, "ParamInValid");
  expectStatus(Call("Void", {}), -4, "ParamInValid");
  EXPECT_EQ(calls, 1);  // only Void ran: refused arguments never call the method

  // One level-3 line per failure, in call order; the argument line prints the raw parameters as [1
  // x].
  EXPECT_EQ(log_->Texts(3), (std::vector<std::string>{
                                "找不到指定的方法：k_None",
                                "传入的参数数量不符，本地方法K_Two的参数数量：2，传入的参数数量为：1",
                                "type:webServer.Value,value:<invalid Value>.方法K_Two传入的参数[1 x]无效",
                                "返回值类型推断为ResponseObject 出错, tyep is :int32",
                                "返回值类型推断为ResponseObject 出错, tyep is :AnyValue",
                                "返回值类型推断为ResponseObject 出错, tyep is :void",
                            }));

  auto none = Call("None", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Value, AnyValue("ok"));
  // The Null method yields nullopt, not a failure record.
  EXPECT_FALSE(Call("Null", {}).has_value());
  auto tuple = Call("TupleRecord", {});
  ASSERT_TRUE(tuple);
  EXPECT_EQ(tuple->Status, 9);
  EXPECT_EQ(tuple->Message, "own");
  EXPECT_THROW(Call("Raise", {}), utils::Failure);
  // OutTypes records every returned type of the tuple, not only the record.
  EXPECT_EQ(GetMethod("K_TupleRecord")->OutTypes, (std::vector<std::string>{"ResponseObject", "string"}));
}

TEST_F(DispatchTest, DebugLinesExceptForGetRefreshData) {
  // Three methods share one body; GetRefreshDatA differs from the suppressed name only by case.
  for (const char* name : {"Pair", "GetRefreshData", "GetRefreshDatA"}) {
    RegisterMethod("K", name, [](const std::string& s, double n) {
      ResponseObject r = GetInitResponseObj();
      r.Value = AnyValue(List{AnyValue(s), AnyValue(n)});
      return r;
    });
  }
  RegisterMethod("K", "Null", [] { return std::optional<ResponseObject>(); });

  Call("Pair", {AnyValue("abc"), AnyValue(5.0)});
  // With DEBUG off, no level-2 line is written.
  EXPECT_TRUE(log_->Texts(2).empty());

  configs::SetDEBUG(true);
  Call("Pair", {AnyValue("abc"), AnyValue(5.0)});
  // A two-argument call writes four lines: the begin line with all arguments, one line per
  // argument, then the result line.
  EXPECT_EQ(log_->Texts(2), (std::vector<std::string>{
                                "Begin Call Func:module:K, method:Pair,inParams:[abc 5]\n\n",
                                "\nparams 0,abc\n",
                                "\nparams 1,5\n",
                                "返回数据:code:0, data:[abc 5], mess:\n\n",
                            }));
  CallFunction(NewRequestObject("Other", "GetRefreshData", {}));  // unknown, but no debug lines anyway
  // The exact name GetRefreshData writes no debug lines, so the count stays at 4.
  Call("GetRefreshData", {AnyValue("abc"), AnyValue(5.0)});
  EXPECT_EQ(log_->Texts(2).size(), 4u);
  // The case-changed name is not suppressed and adds another four lines.
  Call("GetRefreshDatA", {AnyValue("abc"), AnyValue(5.0)});
  EXPECT_EQ(log_->Texts(2).size(), 8u);
  Call("Null", {});
  // A method answering no record logs the result line with every field shown as <nil>.
  EXPECT_EQ(log_->Texts(2).back(), "返回数据:code:<nil>, data:<nil>, mess:<nil>\n\n");
}

TEST_F(DispatchTest, RegisteringAKindNoRequestValueFillsWarnsButKeepsTheMethod) {
  // SetUp registered these; each call answers ParamInValid whatever is sent.
  EXPECT_EQ(log_->Texts(1), (std::vector<std::string>{
                                "RegisterMethod: parameter 1 of K_Int is int, which no request value converts to; "
                                "every call answers ParamInValid",
                                "RegisterMethod: parameter 1 of K_Int32 is int32, which no request value converts "
                                "to; every call answers ParamInValid",
                                "RegisterMethod: parameter 1 of K_Uint8 is uint8, which no request value converts "
                                "to; every call answers ParamInValid",
                                "RegisterMethod: parameter 1 of K_Uint16 is uint16, which no request value converts "
                                "to; every call answers ParamInValid",
                            }));
  // Cleared so that only the warnings of the next registration count.
  log_->Clear();
  // The double and the int list draw no warning; only the uint16 in position 2, which takes
  // exactly typed values only, does.
  RegisterMethod("K", "Mixed",
                 [](double, std::uint16_t, const std::vector<PlainInt>&) { return GetInitResponseObj(); });
  EXPECT_EQ(log_->Texts(1), std::vector<std::string>{
                                "RegisterMethod: parameter 2 of K_Mixed is uint16, which no request value converts "
                                "to; every call answers ParamInValid"});
  // Registration kept the method despite the warning: a call reaches conversion and answers
  // ParamInValid even for a number.
  EXPECT_EQ(CallFunction(NewRequestObject("K", "Int", List{AnyValue(5.0)}))->Code, resultStatus::ParamInValid.Code());
}

}  // namespace
}  // namespace keel::common::webServer
