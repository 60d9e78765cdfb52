#!/usr/bin/env bash
# SIGTERM and SIGINT end the service at once. Outside a container it dies by the signal
# itself, which systemd counts as a clean stop (an exit status of 143 it would count as
# a failure); as the first process of its own PID namespace, where a signal has no
# default action, it ends with 128 plus the signal's number. Each within a second.
binary=${1:?usage: stop_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"

# Prints "signal N" or "exit N", as the waiting parent sees the end of the service,
# and the milliseconds from the signal to that end.
ends_by() { # signal [prefix...]: starts the service, sends it the signal once it serves
    local signal=$1
    shift
    perl -e 'system @ARGV; print $? & 127 ? "signal " . ($? & 127) : "exit " . ($? >> 8), "\n"' \
        -- "$@" "$binary" 2>>"$work/service.err" >"$work/ended" &
    local parent=$!
    wait_for http://127.0.0.1:8080/help "$parent" ||
        { echo "FAILED: the service did not start; it said:"; tail -n 20 "$work/service.err"; return 1; }
    # The service is the parent's child, or the child of unshare under it.
    local target
    target=$(pgrep -P "$parent")
    [ $# -gt 0 ] && target=$(pgrep -P "$target")
    local started
    started=$(date +%s%N)
    kill "-$signal" "$target"
    for _ in $(seq 100); do [ -s "$work/ended" ] && break; sleep 0.01; done
    [ -s "$work/ended" ] || kill -KILL "$target" # it did not end: the check fails
    echo "$(cat "$work/ended") after $(( ($(date +%s%N) - started) / 1000000 )) ms"
    wait "$parent"
}

for signal in TERM INT; do
    number=$(kill -l "$signal")
    ended=$(ends_by "$signal")
    echo "SIG$signal: $ended"
    check "SIG$signal ends it by the signal itself, within a second" grep -qxE "signal $number after [0-9]{1,3} ms" <<<"$ended"
done

# Not root: a user namespace of its own makes the PID namespace possible.
namespace=(unshare --pid --fork)
[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --pid --fork)
for signal in TERM INT; do
    number=$(kill -l "$signal")
    ended=$(ends_by "$signal" "${namespace[@]}")
    echo "SIG$signal as the first process of its PID namespace: $ended"
    check "SIG$signal ends it there with status $((128 + number)), within a second" \
        grep -qxE "exit $((128 + number)) after [0-9]{1,3} ms" <<<"$ended"
done
finish
