// A seccomp filter on the calling process, as a sandbox or a container runtime sets one:
// for the child of a death test, which then meets the system calls refused.
#pragma once

#include <cstdlib>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <span>
#include <sys/prctl.h>

// Where the filter cannot be set, the process ends with status 100, which no test
// expects.
inline void enterSandbox(std::span<sock_filter> filter) {
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        std::_Exit(100);
}
