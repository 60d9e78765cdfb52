// The policy for clients behind on their responses, on readings the test makes up: the
// stage tests judge it through a real socket; here the cases no loopback client reaches
// in seconds, such as a client that has taken more than 4 GiB.

#include "server/take_watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using server::Clock;
using server::TakeWatch;
using namespace std::chrono_literals;

const server::Timeouts timeouts; // the service's own
const auto look = server::lookInterval(timeouts);

// Looks a tenth of the take timeout apart, the client taking `perLook` bytes before each
// one, starting from `taken`: how many looks it kept its connection for, at most `atMost`.
int looksKept(std::uint64_t taken, std::uint64_t perLook, int atMost) {
    TakeWatch watch;
    Clock::time_point now{};
    watch.start(taken, now);
    for (int looks = 0; looks < atMost; ++looks) {
        now += look;
        taken += perLook;
        if (!watch.keeps(taken, now, timeouts)) return looks;
    }
    return atMost;
}

// The rate is judged at the end of each take window, over that window: at the minimum
// a client keeps its connection window after window, just below it is reset at the
// first window's end, and counting modulo 2^32 changes neither once it has taken more
// than 4 GiB.
TEST(TakeWatch, JudgesTheRateOverEachTakeWindow) {
    const int perWindow = static_cast<int>(timeouts.takeWindow / look);
    const std::uint64_t atRate = std::uint64_t{timeouts.minTakeRate} * look.count() / 1000;
    struct Case {
        const char* name;
        std::uint64_t from;
        std::uint64_t perLook;
        int kept;
    };
    const Case cases[] = {
        {"at the minimum rate", 0, atRate, 3 * perWindow},
        {"just below it", 0, atRate - 1, perWindow - 1},
        {"at it, past 4 GiB taken", (std::uint64_t{1} << 32) - 3 * atRate, atRate, 3 * perWindow},
        {"below it, past 4 GiB taken", (std::uint64_t{1} << 32) - 3 * atRate, atRate - 1,
         perWindow - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(looksKept(c.from, c.perLook, 3 * perWindow), c.kept) << c.name;
}

// Taking nothing: reset at the take timeout, or once what it took would have lasted it
// at the minimum rate if that is longer, never past longestTake. A look where the kernel
// does not say counts as one that found nothing taken.
TEST(TakeWatch, ResetsAClientTakingNothingAtItsPatience) {
    const std::uint64_t lasts30s = std::uint64_t{timeouts.minTakeRate} * 30;
    struct Case {
        const char* name;
        std::uint64_t taken;
        std::chrono::milliseconds patience;
    };
    const Case cases[] = {
        {"took little", 100, timeouts.take},
        {"took 30 s worth", lasts30s, 30s},
        {"took 30 s worth, past 4 GiB", (std::uint64_t{1} << 32) + lasts30s, timeouts.longestTake},
        {"took more than longestTake's worth", lasts30s * 100, timeouts.longestTake},
    };
    for (const Case& c : cases) {
        const int looks = static_cast<int>(c.patience / look);
        EXPECT_EQ(server::patientLooks(c.taken, timeouts), static_cast<unsigned>(looks)) << c.name;
        EXPECT_EQ(looksKept(c.taken, 0, 2 * looks), looks - 1) << c.name;
    }
    TakeWatch unknown;
    unknown.start(std::nullopt, Clock::time_point{});
    int kept = 0;
    while (kept < 100 &&
           unknown.keeps(std::nullopt, Clock::time_point{} + (kept + 1) * look, timeouts))
        ++kept;
    EXPECT_EQ(kept, static_cast<int>(timeouts.take / look) - 1);
}

} // namespace
