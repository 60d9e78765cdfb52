#!/usr/bin/env bash
# Where the passwords' randomness comes from, counted in system calls over 1,000
# passwords on one connection: through the vDSO, with no system call per password,
# where the kernel offers it (6.11 and later); and with the vDSO hidden, as on older
# kernels, through getrandom(2), one call per password, every password still served.
binary=${1:?usage: random_source_test.sh path/to/password-service path/to/hide_vdso.so}
hide=${2:?usage: random_source_test.sh path/to/password-service path/to/hide_vdso.so}
source "$(dirname "$0")/lib.sh"

urls=()
for _ in $(seq 1000); do urls+=(http://127.0.0.1:8080/api/password); done
# Fetches 1,000 passwords while strace counts the service's getrandom calls; sets
# $served (passwords received) and $calls.
count_calls() {
    strace -f -c -e trace=getrandom -p "$pid" -o "$work/strace" 2>/dev/null &
    local tracer=$!
    sleep 0.5
    served=$(curl -s -w '\n' "${urls[@]}" | grep -cxE '[A-Za-z0-9]{32}')
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null
    calls=$(awk '$NF == "getrandom" { print $4 }' "$work/strace")
    calls=${calls:-0}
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
