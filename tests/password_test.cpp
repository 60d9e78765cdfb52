#include "password/password.hpp"
#include "sandbox.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

template <int Value> int constantSource(std::span<unsigned char> buffer) {
    std::memset(buffer.data(), Value, buffer.size());
    return 0;
}

int ascendingSource(std::span<unsigned char> buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(i);
    return 0;
}

int failingSource(std::span<unsigned char>) {
    return EIO;
}

// Every byte value once per 256 draws, in an order no two calls repeat.
int countingSource(std::span<unsigned char> buffer) {
    static unsigned char next = 0;
    for (auto& byte : buffer)
        byte = next++;
    return 0;
}

TEST(GeneratePassword, MapsEachByteModulo62) {
    struct Case {
        RandomSource source;
        std::string expected;
    };
    const Case cases[] = {
        {constantSource<0>, std::string(32, 'A')},
        {constantSource<255>, std::string(32, 'H')},
        {constantSource<61>, std::string(32, '9')},
        {constantSource<62>, std::string(32, 'A')},
        {constantSource<200>, std::string(32, 'O')},
        {ascendingSource, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
    };
    for (const Case& c : cases) {
        std::string password = generatePassword(c.source);
        EXPECT_EQ(password, c.expected);
        // As a C string too: the characters end where the string says it ends.
        EXPECT_EQ(std::strlen(password.c_str()), passwordLength);
    }
}

TEST(GeneratePassword, EveryByteValueLandsInTheAlphabet) {
    // 8 calls draw each of the 256 byte values once.
    std::set<char> seen;
    for (int call = 0; call < 8; ++call) {
        std::string password = generatePassword(countingSource);
        ASSERT_EQ(password.size(), passwordLength);
        for (char c : password) {
            ASSERT_NE(passwordAlphabet.find(c), std::string_view::npos) << int(c);
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), passwordAlphabet.size());
}

TEST(GeneratePassword, SystemSourceGivesFreshPasswords) {
    std::set<std::string> passwords;
    for (int i = 0; i < 100; ++i) {
        std::string password = generatePassword();
        ASSERT_EQ(password.size(), passwordLength);
        ASSERT_EQ(password.find_first_not_of(passwordAlphabet), std::string::npos) << password;
        passwords.insert(password);
    }
    EXPECT_EQ(passwords.size(), 100u);
}

// Both ways to the kernel's generator, each on its own: the vDSO where this kernel has
// it, and the system call it falls back to. Threads draw at once, long enough that any
// state two of them shared would hand both the same bytes now and then.
TEST(SystemRandom, BothWaysDeliverFreshBytesOnEveryThread) {
    struct Way {
        const char* name;
        RandomSource source;
    };
    std::vector<Way> ways = {{"getrandom(2)", kernelRandom}, {"the system's choice", systemRandom}};
    if (vdsoRandomAvailable())
        ways.push_back({"the vDSO", vdsoRandom});
    else
        EXPECT_EQ(vdsoRandom(std::span<unsigned char>()), ENOSYS);
    constexpr int threadCount = 4, draws = 100'000;
    for (const Way& way : ways) {
        std::vector<std::array<unsigned char, 16>> drawn(threadCount * draws);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < draws; ++i)
                    failures += way.source(drawn[t * draws + i]) != 0;
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures, 0) << way.name;
        std::sort(drawn.begin(), drawn.end());
        auto repeats = drawn.end() - std::unique(drawn.begin(), drawn.end());
        EXPECT_EQ(repeats, 0) << way.name << ": of " << threadCount * draws << " draws";
    }
}

// The random bytes are the password, each one modulo 62: none may stay behind on the
// stack once it is made. A source of bytes that appear nowhere else, and a look below
// the caller's frame, where generatePassword's own frame was.
const std::array<unsigned char, passwordLength> marked = [] {
    std::array<unsigned char, passwordLength> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(0xa5 ^ (i * 29));
    return bytes;
}();

int markedSource(std::span<unsigned char> buffer) {
    std::memcpy(buffer.data(), marked.data(), buffer.size());
    return 0;
}

TEST(GeneratePassword, LeavesNoRandomByteOnTheStack) {
    // AddressSanitizer keeps frames apart, with poisoned zones between them that no
    // look may read.
    if (underAddressSanitizer) GTEST_SKIP() << "under AddressSanitizer";
    bool found = false;
    // On a thread of its own: all of its stack is mapped, and nothing else ran there.
    std::thread([&] {
        std::string password = generatePassword(markedSource);
        // No call from here to the end of the look: it would write below this frame.
        const volatile unsigned char* top =
            static_cast<const unsigned char*>(__builtin_frame_address(0));
        const volatile unsigned char* p = top - 16 * 1024;
        for (; p + passwordLength <= top && !found; ++p) {
            std::size_t same = 0;
            while (same < passwordLength && p[same] == marked[same])
                ++same;
            found = same == passwordLength;
        }
    }).join();
    EXPECT_FALSE(found) << "the random bytes of a password were left on the stack";
}

// The process's mapped bytes (VmSize), read without allocating: a thread's first
// allocation would map an arena of its own and hide what the draw mapped.
long mappedBytes() {
    char status[4096];
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (n <= 0) return -1;
    status[n] = '\0';
    const char* field = std::strstr(status, "\nVmSize:");
    return field ? std::strtol(field + 8, nullptr, 10) * 1024 : -1;
}

// The vDSO's state takes the pages it needs, once per thread that draws, and gives
// them back when the thread ends: a program whose threads come and go must not gather
// them.
TEST(VdsoRandom, AThreadsStateTakesItsPagesAndGivesThemBack) {
    if (!vdsoRandomAvailable()) GTEST_SKIP() << "no getrandom in this kernel's vDSO";
    long before = 0, drawn = 0;
    auto draw = [&] {
        std::array<unsigned char, 16> bytes{};
        before = mappedBytes();
        ASSERT_EQ(vdsoRandom(bytes), 0);
        drawn = mappedBytes();
    };
    // The first thread's stack and arena stay in the process for the next to reuse.
    std::thread(draw).join();
    long start = mappedBytes();
    std::thread(draw).join();
    long page = ::sysconf(_SC_PAGESIZE);
    EXPECT_GT(drawn - before, 0) << "the state was not mapped";
    EXPECT_LE(drawn - before, 4 * page) << "the state took more than it needs";
    EXPECT_EQ(mappedBytes(), start) << "an ended thread's state stayed mapped";
}

TEST(GeneratePasswordDeathTest, FailingSourceEndsTheProcessWithStatus2) {
    EXPECT_EXIT(generatePassword(failingSource), testing::ExitedWithCode(2),
                "^Lesen der Zufallsdaten fehlgeschlagen: Input/output error\n$");
}

// Where a sandbox refuses getrandom (a seccomp filter, as container runtimes set for
// system calls they do not know) on a kernel without it in the vDSO, every read fails:
// the failure is reported, which ends the service, and not asked again for ever.
[[noreturn]] void readWhereGetrandomIsRefused() {
    ::alarm(5); // a read asked again for ever ends here, by the signal
    sock_filter refuseGetrandom[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    enterSandbox(refuseGetrandom);
    std::array<unsigned char, 16> bytes{};
    std::_Exit(kernelRandom(bytes));
}

TEST(KernelRandomDeathTest, AReadTheKernelRefusesIsReportedNotAskedAgain) {
    EXPECT_EXIT(readWhereGetrandomIsRefused(), testing::ExitedWithCode(EPERM), "");
}

} // namespace
