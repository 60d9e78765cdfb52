#!/usr/bin/env bash
# The binary with every getrandom system call failing (strace injects EIO): the first
# password it is asked for ends the process with status 2 and one message without the
# log's date and time, and no password is handed out. Through the vDSO as well, which
# asks the kernel before its first draw and whenever it must reseed.
binary=${1:?usage: random_failure_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"

expect_raw_log 'Lesen der Zufallsdaten fehlgeschlagen: Input/output error$'
ready_url=http://127.0.0.1:8080/help # a page without a password
start_service strace -f -qq -o /dev/null -e trace=getrandom -e inject=getrandom:error=EIO
response=$(curl -s -m 5 -w '%{http_code}' http://127.0.0.1:8080/api/password)
# Bounded: a service that does not end fails here, not at the test's own deadline.
(sleep 10 && kill -9 "$pid" 2>/dev/null) &
watchdog=$!
wait "$pid"
status=$?
kill "$watchdog" 2>/dev/null
pid=
check "exit status 2" test "$status" = 2
check "no password handed out" test "$response" = 000
check "the message, without date and time, is the last line" \
    test "$(tail -n 1 "$work/service.err")" = "Lesen der Zufallsdaten fehlgeschlagen: Input/output error"
finish
