#include "password/password.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <string.h> // explicit_bzero
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

static_assert(passwordAlphabet.size() == 62);

int kernelRandom(std::span<unsigned char> buffer) {
    for (;;) {
        ssize_t n = ::getrandom(buffer.data(), buffer.size(), 0);
        if (n == static_cast<ssize_t>(buffer.size())) return 0;
        // Only a read that blocked on an unseeded pool can be interrupted; ask again.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EIO;
    }
}

namespace {

// Linux 6.11 and later export getrandom in the vDSO: the same generator as the system
// call, drawn through a small per-thread state that the kernel reseeds, and erases,
// whenever it must. The kernel's headers name these; older ones do not have them.
using VdsoGetrandom = ssize_t (*)(void* buffer, std::size_t length, unsigned flags, void* state,
                                  std::size_t stateLength);

struct OpaqueParams { // struct vgetrandom_opaque_params
    std::uint32_t sizeOfOpaqueState;
    std::uint32_t mmapProt;
    std::uint32_t mmapFlags;
    std::uint32_t reserved[13];
};

// The vDSO is a whole ELF image in memory: its dynamic symbol table names the function.
VdsoGetrandom findVdsoGetrandom() {
    auto base = reinterpret_cast<const unsigned char*>(::getauxval(AT_SYSINFO_EHDR));
    if (!base) return nullptr;
    auto header = reinterpret_cast<const ElfW(Ehdr)*>(base);
    auto programs = reinterpret_cast<const ElfW(Phdr)*>(base + header->e_phoff);
    ElfW(Addr) loadAddress = 0;
    for (int i = 0; i < header->e_phnum; ++i)
        if (programs[i].p_type == PT_LOAD) {
            loadAddress = programs[i].p_vaddr - programs[i].p_offset;
            break;
        }
    auto sections = reinterpret_cast<const ElfW(Shdr)*>(base + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        auto symbols = reinterpret_cast<const ElfW(Sym)*>(base + sections[i].sh_offset);
        auto names = reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
        std::size_t count = sections[i].sh_size / sizeof(ElfW(Sym));
        for (std::size_t s = 0; s < count; ++s)
            if (ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC && symbols[s].st_shndx != SHN_UNDEF &&
                std::strcmp(names + symbols[s].st_name, "__vdso_getrandom") == 0)
                return reinterpret_cast<VdsoGetrandom>(reinterpret_cast<std::uintptr_t>(base) +
                                                       symbols[s].st_value - loadAddress);
    }
    return nullptr;
}

struct Vdso {
    VdsoGetrandom getrandom = nullptr;
    OpaqueParams params{};
};

// Resolved once; without the function, or where it will not say how to allocate its
// state, every draw is the system call.
const Vdso& vdso() {
    static const Vdso found = [] {
        Vdso v;
        v.getrandom = findVdsoGetrandom();
        if (v.getrandom && v.getrandom(nullptr, 0, 0, &v.params, ~std::size_t(0)) != 0)
            v.getrandom = nullptr;
        return v;
    }();
    return found;
}

// One state per thread, in a page of its own mapped as the kernel asks (it drops the
// page under memory pressure and wipes it on fork), unmapped when the thread ends.
struct ThreadState {
    void* state = nullptr;
    std::size_t mapped = 0;
    bool failed = false;
    ~ThreadState() {
        if (state) ::munmap(state, mapped);
    }
};

void* threadState(const OpaqueParams& params) {
    thread_local ThreadState mine;
    if (!mine.state && !mine.failed) {
        std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t size = (params.sizeOfOpaqueState + page - 1) / page * page;
        void* p = ::mmap(nullptr, size, static_cast<int>(params.mmapProt),
                         static_cast<int>(params.mmapFlags), -1, 0);
        if (p == MAP_FAILED) {
            mine.failed = true;
        } else {
            mine.state = p;
            mine.mapped = size;
        }
    }
    return mine.state;
}

} // namespace

bool vdsoRandomAvailable() {
    return vdso().getrandom != nullptr;
}

int vdsoRandom(std::span<unsigned char> buffer) {
    const Vdso& v = vdso();
    void* state = v.getrandom ? threadState(v.params) : nullptr;
    if (!state) return ENOSYS;
    for (;;) {
        ssize_t n = v.getrandom(buffer.data(), buffer.size(), 0, state, v.params.sizeOfOpaqueState);
        if (n == static_cast<ssize_t>(buffer.size())) return 0;
        if (n == -EINTR) continue;
        return n < 0 ? static_cast<int>(-n) : EIO;
    }
}

int systemRandom(std::span<unsigned char> buffer) {
    int error = vdsoRandom(buffer);
    return error == ENOSYS ? kernelRandom(buffer) : error;
}

void generatePassword(std::span<char, passwordLength> password, RandomSource source) {
    std::array<unsigned char, passwordLength> buffer{};
    if (int error = source(buffer); error != 0) {
        // The exit status says it even where standard error is gone.
        (void)std::fprintf(stderr, "Lesen der Zufallsdaten fehlgeschlagen: %s\n",
                           std::strerror(error));
        std::_Exit(2);
    }
    // b mod 62 with no rejection is the intended mapping: A to H come out slightly more often.
    for (std::size_t i = 0; i < passwordLength; ++i)
        password[i] = passwordAlphabet[buffer[i] % passwordAlphabet.size()];
    explicit_bzero(buffer.data(), buffer.size());
}

std::string generatePassword(RandomSource source) {
    std::string password(passwordLength, '\0');
    generatePassword(std::span<char, passwordLength>(password.data(), passwordLength), source);
    return password;
}
