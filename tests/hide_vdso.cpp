// Preloaded into a process, hides the vDSO from it, as on a kernel before 6.11 that has
// no getrandom there (Debian 12's own among them): the random source must then fall
// back to the system call. The C library finds its own vDSO functions without asking,
// and from glibc 2.41 on (Debian 13) its getrandom draws from the vDSO itself: so
// getrandom is made the system call here, as such a C library makes it on those kernels.

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" unsigned long getauxval(unsigned long type) {
    if (type == AT_SYSINFO_EHDR) return 0;
    using Real = unsigned long (*)(unsigned long);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getauxval"));
    return real ? real(type) : 0;
}

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    return ::syscall(SYS_getrandom, buffer, length, flags);
}
