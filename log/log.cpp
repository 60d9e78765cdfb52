#include "log/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

void logInfo(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local); // fails only for years past 2^31
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(stamp, n).append(message).push_back('\n');
    // One write per line, so lines from several threads never interleave.
    for (std::size_t done = 0; done < line.size();) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
}

void logFatal(std::string_view message) {
    logInfo(message);
    // _Exit, not exit: worker threads are still running and must not see static destructors.
    std::_Exit(1);
}

void logBroken(std::string_view message) {
    logInfo(message);
    std::abort();
}
