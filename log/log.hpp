#pragma once

#include <string_view>

// The process's one logger: lines on standard error, "YYYY/MM/DD HH:MM:SS message" in
// local time. A line that cannot be written (standard error closed, a full pipe whose
// reader has gone) is dropped; the service goes on.
void logInfo(std::string_view message);

// The same line, then the process exits with status 1 at once.
[[noreturn]] void logFatal(std::string_view message);

// A broken invariant of the program itself: the same line, then abort(), so that it can
// never pass unnoticed. Not for anything a client or the system can cause.
[[noreturn]] void logBroken(std::string_view message);
