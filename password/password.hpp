#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view passwordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t passwordLength = 32;

// Fills the whole buffer and returns 0, or returns the errno value that stopped it.
using RandomSource = int (*)(std::span<unsigned char> buffer);

// The kernel's CSPRNG, safe to call from any thread: through the vDSO where the kernel
// offers it (no system call per draw), else through getrandom(2).
int systemRandom(std::span<unsigned char> buffer);

// The two ways on their own. vdsoRandom returns ENOSYS where the vDSO has no getrandom.
int kernelRandom(std::span<unsigned char> buffer);
int vdsoRandom(std::span<unsigned char> buffer);
bool vdsoRandomAvailable();

// One fresh password. A failing source ends the process with status 2: a service
// that cannot draw random bytes must not hand out anything that looks like a password.
std::string generatePassword(RandomSource source = systemRandom);
// The same, written into `password`: no allocation, for a body that lives in place.
void generatePassword(std::span<char, passwordLength> password, RandomSource source = systemRandom);
