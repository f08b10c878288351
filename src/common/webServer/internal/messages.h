// Message texts of the API front door (log lines and the listener's
// failure text), kept byte for byte as operators and their tools know them.
#pragma once

#include <string_view>

namespace keel::common::webServer {

namespace messages {
inline constexpr std::string_view kEncodeFailed = "序列化输出结果%v出错";                  // reply without JSON form
inline constexpr std::string_view kReadFailed = "url:%s,读取数据出错，错误信息为：%s";     // body read error
inline constexpr std::string_view kUnzipFailed = "url:%s,解压缩数据出错，错误信息为：%s";  // zlib body error
inline constexpr std::string_view kDecodeListFailed =
    "将请求数据%s反序列化为[]interface{}出错，错误信息为：%s";  // body is no JSON array
inline constexpr std::string_view kDecodeValueFailed =
    "将请求数据%s反序列化为interface{}出错，错误信息为：%s";  // body is no JSON value
inline constexpr std::string_view kDecodeMapFailed =
    "将请求数据%s反序列化为map[string]interface{}出错，错误信息为：%s";  // body is no JSON object
inline constexpr std::string_view kNoMethod = "找不到指定的方法：%s";    // unknown method key
inline constexpr std::string_view kCountMismatch =
    "传入的参数数量不符，本地方法%s的参数数量：%d，传入的参数数量为：%d";                     // wrong argument count
inline constexpr std::string_view kParamInvalid = "type:%v,value:%v.方法%s传入的参数%v无效";  // bad argument
inline constexpr std::string_view kNotRecord = "返回值类型推断为ResponseObject 出错, tyep is :%v";      // result kind
inline constexpr std::string_view kBeginCall = "Begin Call Func:module:%v, method:%v,inParams:%v\n\n";  // debug
inline constexpr std::string_view kParamLine = "\nparams %v,%v\n";                         // debug, one per argument
inline constexpr std::string_view kResultLine = "返回数据:code:%v, data:%v, mess:%v\n\n";  // debug
inline constexpr std::string_view kIpForbidden = "请求的IP：%s无效";             // client not on the allow-list
inline constexpr std::string_view kTrace = "API:%v 请求数据：%v;返回数据：%s;";  // debug, handler path
inline constexpr std::string_view kListening = "Web服务器开始监听:%v";           // start line (Warn)
// How connections are served, once the listener is up (Warn): "io_uring",
// or "epoll (<why io_uring is not used>)".
inline constexpr std::string_view kConnectionIo = "HTTP connection I/O: %v";
inline constexpr std::string_view kServeFailed = "%s失败，错误信息为：%s";  // listener failure (stderr)
// A method parameter of a kind that no request value converts to (Warn, at
// registration): method key, 1-based position, type name.
inline constexpr std::string_view kUnfillableParam =
    "RegisterMethod: parameter %d of %s is %s, which no request value converts to; "
    "every call answers ParamInValid";
// The holder of an unconverted argument in kParamInvalid.
inline constexpr std::string_view kInvalidHolderType = "webServer.Value";
inline constexpr std::string_view kInvalidHolderValue = "<invalid Value>";
}  // namespace messages

}  // namespace keel::common::webServer
