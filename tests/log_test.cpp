// The log's lines: the local time they were written, to the second, then the message.

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// What logInfo writes to standard error, read back through a pipe.
std::string logged(std::string_view message) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe[1], STDERR_FILENO);
    logInfo(message);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe[1]);
    std::string line(256, '\0');
    ssize_t n = ::read(pipe[0], line.data(), line.size());
    ::close(pipe[0]);
    line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return line;
}

// One zone is half an hour off the others: in one of them at least, the minute is not
// the number of the month or the day.
class LogTime : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        saved_ = old ? old : "";
        hadZone_ = old != nullptr;
        ::setenv("TZ", GetParam(), 1);
        ::tzset();
    }
    void TearDown() override {
        if (hadZone_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string saved_;
    bool hadZone_ = false;
};

TEST_P(LogTime, StampIsTheLocalTimeOfTheLineToTheSecond) {
    std::time_t before = std::time(nullptr);
    std::string line = logged("Server läuft");
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(line.size(), 20 + std::string_view("Server läuft\n").size()) << line;
    EXPECT_EQ(line.substr(20), "Server läuft\n");
    std::tm stamp{};
    const char* end = ::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &stamp);
    ASSERT_EQ(end, line.c_str() + 20) << line;
    stamp.tm_isdst = -1;
    std::time_t at = std::mktime(&stamp);
    EXPECT_GE(at, before) << line;
    EXPECT_LE(at, after) << line;
}

INSTANTIATE_TEST_SUITE_P(Zones, LogTime, testing::Values("UTC0", "XYZ-14", "XYZ+3:30"));

} // namespace
