// The texts of the settings module: debug lines and errors.
#pragma once

#include <string_view>

namespace keel::common::configs::internal::messages {

// Debug lines written as each group starts loading.
inline constexpr std::string_view kStartDbConfig = "开始加载DbConfig";
inline constexpr std::string_view kStartManageCenterConfig = "开始加载ManageCenterConfig";
inline constexpr std::string_view kStartMonitorConfig = "开始加载MonitorConfig";
inline constexpr std::string_view kStartLogMgr = "开始加载LogMgr";

// A Redis duration too long to count in nanoseconds, in the record reader's
// format: record type, field, value, reason (with its trailing blank).
inline constexpr std::string_view kFieldError = "读取字段失败, DataType:%s FieldName:%s Value:%v 错误信息:%v ";
inline constexpr std::string_view kOutOfRange = "value out of range";

}  // namespace keel::common::configs::internal::messages
