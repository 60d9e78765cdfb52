#pragma once

#include <string_view>

namespace http {

// One line on standard error: "YYYY/MM/DD HH:MM:SS message", local time.
void logInfo(std::string_view message);

// The same line, then the process exits with status 1 at once.
[[noreturn]] void logFatal(std::string_view message);

} // namespace http
