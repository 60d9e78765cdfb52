#!/usr/bin/env bash
# Where the passwords' randomness comes from, counted in system calls over 1,000
# passwords on one connection: through the vDSO, with no system call per password,
# where the kernel offers it (6.11 and later); and with the vDSO hidden, as on older
# kernels, through getrandom(2), one call per password, every password still served.
# Each count is taken only where the trace is shown to see the process's calls.
binary=${1:?usage: random_source_test.sh path/to/password-service path/to/hide_vdso.so}
hide=${2:?usage: random_source_test.sh path/to/password-service path/to/hide_vdso.so}
source "$(dirname "$0")/lib.sh"

urls=()
for _ in $(seq 1000); do urls+=(http://127.0.0.1:8080/api/password); done
# The service is not dumpable, so only root may trace it: through sudo where the user
# has it, or else the test fails, since a trace it cannot take would count no calls.
tracer=(strace)
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        tracer=(sudo -n strace)
    else
        echo "FAILED: strace cannot attach to the service (not dumpable): needs root or sudo"
        exit 1
    fi
fi
# Fetches 1,000 passwords while strace counts the service's getrandom calls, and its
# sendto calls, which show that the trace saw the responses go out; sets $served
# (passwords received), $calls and $sends.
count_calls() {
    "${tracer[@]}" -f -c -e trace=getrandom,sendto -p "$pid" -o "$work/strace" 2>"$work/strace.err" &
    local tracer_pid=$!
    sleep 0.5
    served=$(curl -s -w '\n' "${urls[@]}" | grep -cxE '[A-Za-z0-9]{32}')
    # strace stops on SIGINT; through sudo, sudo passes it on.
    kill -INT "$tracer_pid"
    wait "$tracer_pid" 2>/dev/null
    calls=$(awk '$NF == "getrandom" { print $4 }' "$work/strace" 2>/dev/null)
    calls=${calls:-0}
    sends=$(awk '$NF == "sendto" { print $4 }' "$work/strace" 2>/dev/null)
    sends=${sends:-0}
    check "strace saw the responses go out ($sends sendto calls)" test "$sends" -ge 1000 ||
        cat "$work/strace.err"
}

read -r major minor _ < <(uname -r | tr '.-' '  ')
start_service
count_calls
echo "vDSO as the kernel offers it (Linux $major.$minor): $served passwords, $calls getrandom calls"
check "1,000 passwords served" test "$served" = 1000
if [ "$major" -gt 6 ] || { [ "$major" = 6 ] && [ "$minor" -ge 11 ]; }; then
    check "through the vDSO: no system call per password" test "$calls" -lt 100
else
    check "no vDSO getrandom here: one system call per password" test "$calls" -ge 1000
fi
stop_service

start_service env LD_PRELOAD="$hide"
count_calls
echo "vDSO hidden: $served passwords, $calls getrandom calls"
check "with the vDSO hidden, 1,000 passwords served" test "$served" = 1000
check "with the vDSO hidden, through getrandom(2)" test "$calls" -ge 1000
finish
