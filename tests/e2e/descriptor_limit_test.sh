#!/usr/bin/env bash
# The built binary under a low open-file limit (prlimit): when accept runs out of
# descriptors the service backs off instead of spinning, keeps its connections, and
# accepts again as soon as descriptors are free.
binary=${1:?usage: descriptor_limit_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

expect_log 'Neue Verbindungen warten: Too many open files$'

# Opens COUNT connections, each with a request, and holds them all open while the
# responses are counted: closing one would free a descriptor for the next. Once one
# is missing, the rest are not waited for long. Prints those served and those opened.
served_at_once() { # count
    local held=() fd status served=0 wait_for_response=5
    for _ in $(seq "$1"); do
        exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
        printf 'GET /api/password HTTP/1.1\r\nHost: x\r\n\r\n' >&"$fd"
        held+=("$fd")
    done
    for fd in "${held[@]}"; do
        if read -r -t "$wait_for_response" -u "$fd" status && [[ $status == "HTTP/1.1 200 OK"* ]]; then
            served=$((served + 1))
        else
            wait_for_response=0.1
        fi
    done
    for fd in "${held[@]}"; do exec {fd}>&-; done
    echo "$served ${#held[@]}"
}

# A soft limit below the hard one, as many systems set it (1024 of 524288): the service
# raises it for itself, so that 600 clients at once are all served.
start_service prlimit --nofile=256:4096
ulimit -n 4096 2>/dev/null # the clients' own descriptors
read -r served opened < <(served_at_once 600)
echo "with the soft limit at 256: $served of $opened clients at once served"
[ "$opened" = 600 ] || fail "the test could open only $opened connections"
[ "$served" = 600 ] || fail "the soft limit on open files was not raised"
stop_service

# Now the hard limit itself is low.
start_service prlimit --nofile=64:64

# More connections than the service has descriptors; the rest wait in the backlog. The
# first is in the middle of its request: unlike an idle one, it never gives way to them.
exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/password HTTP/1.1\r\nHost: x\r\n' >&3
fds=()
for _ in $(seq 100); do
    exec {fd}<>/dev/tcp/127.0.0.1/8080 || break
    fds+=("$fd")
done
sleep 0.5
grep -q "Too many open files" "$work/service.err" || fail "the limit was never reached"

ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep 1
spent=$(( $(ticks) - before ))
hz=$(getconf CLK_TCK)
echo "CPU while the limit is hit: $spent ticks of $hz in one second"
[ "$spent" -le $((hz / 10)) ] || fail "the service spins while accept fails"

# The connection opened first is still served.
printf 'Connection: close\r\n\r\n' >&3
timeout 2 cat <&3 >"$work/kept"
[ "$(grep -o "HTTP/1.1 200 OK" "$work/kept" | wc -l)" = 1 ] || fail "an open connection was not served"
exec 3>&-

# Churn at the limit: now and then a client goes, the service takes a waiting
# connection in its place and meets the limit again. One episode, one log line.
for i in $(seq 0 19); do
    eval "exec ${fds[$i]}>&-"
    sleep 0.15
done
fds=("${fds[@]:20}")
lines=$(grep -c "Neue Verbindungen warten" "$work/service.err")
echo "log lines while descriptors ran out and came back by turns: $lines"
[ "$lines" = 1 ] || fail "running out of descriptors was logged $lines times in one episode"

for fd in "${fds[@]}"; do exec {fd}>&-; done
start=$(date +%s%N)
code=$(curl -s -o /dev/null -m 3 -w '%{http_code}' http://127.0.0.1:8080/api/password)
took=$(( ($(date +%s%N) - start) / 1000000 ))
echo "served again after the descriptors came back: status $code in $took ms"
[ "$code" = 200 ] || fail "no response after the descriptors came back"
[ "$took" -lt 1000 ] || fail "recovery took $took ms"
# Clients that keep their connections after a request, more than there are
# descriptors: the ones idle longest give way to those waiting, so all are served at
# once rather than after the first ones' idle timeout (a minute).
read -r served opened < <(served_at_once 100)
echo "keep-alive clients at the limit of 64 descriptors: $served of $opened served"
[ "$served" = 100 ] || fail "idle connections did not give way to waiting clients"
kill -0 "$pid" 2>/dev/null || fail "the service died"
finish
