#include "password/password.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

static_assert(passwordAlphabet.size() == 62);

int systemRandom(std::span<unsigned char> buffer) {
    for (;;) {
        ssize_t n = ::getrandom(buffer.data(), buffer.size(), 0);
        if (n == static_cast<ssize_t>(buffer.size())) return 0;
        // Only a read that blocked on an unseeded pool can be interrupted; ask again.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EIO;
    }
}

std::string generatePassword(RandomSource source) {
    std::array<unsigned char, passwordLength> buffer{};
    if (int error = source(buffer); error != 0) {
        std::fprintf(stderr, "Lesen der Zufallsdaten fehlgeschlagen: %s\n", std::strerror(error));
        std::_Exit(2);
    }
    // b mod 62 with no rejection is the intended mapping: A to H come out slightly more often.
    std::string password(passwordLength, '\0');
    for (std::size_t i = 0; i < passwordLength; ++i)
        password[i] = passwordAlphabet[buffer[i] % passwordAlphabet.size()];
    explicit_bzero(buffer.data(), buffer.size());
    return password;
}
