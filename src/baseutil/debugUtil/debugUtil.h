// The debug switch, the coloured console line shown in debug mode, and the
// process's standard logger (dated lines on standard error).
#pragma once

#include <span>
#include <string_view>

#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::debugUtil {

/// Builds the console colour (magenta, bold). Called once at start-up;
/// the other calls also work before it.
void Init();

/// Sets the debug switch (the DEBUG setting). Safe from any thread.
void SetDebug(bool isDebug);
bool IsDebug();

/// In debug mode, writes `line` and a newline to standard output between the
/// colour start (ESC[35;1m) and reset (ESC[0m) sequences, as three writes.
/// The sequences are left out when standard output is not a terminal, when
/// NO_COLOR is set to a non-empty value, or when TERM is "dumb". Nothing at
/// all when debug mode is off.
void Println(std::string_view line);
/// The values in their default text forms, separated by single blanks, as
/// one console line (see above).
void Println(std::span<const typeUtil::AnyValue> values);

/// The standard logger: one line "YYYY/MM/DD HH:MM:SS text" (local time) on
/// standard error, with a newline added unless `text` ends with one. Written
/// at once with a single write.
void WriteStdLog(std::string_view text);

/// Writes `text` to standard output at once (used for the failure lines of
/// the file logger and the archive step). Never fails.
void WriteStdout(std::string_view text);

}  // namespace keel::baseutil::debugUtil
