// Preloaded into a process, hides the vDSO from it, as on a kernel before 6.11 that has
// no getrandom there (Debian 12's own among them): the random source must then fall
// back to the system call. The C library finds its own vDSO functions without asking.

#include <dlfcn.h>
#include <sys/auxv.h>

extern "C" unsigned long getauxval(unsigned long type) {
    if (type == AT_SYSINFO_EHDR) return 0;
    using Real = unsigned long (*)(unsigned long);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getauxval"));
    return real ? real(type) : 0;
}
