#!/usr/bin/env bash
# The built binary on port 8080, as an administrator and a script would meet it.
binary=${1:?usage: service_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"

# A zone far from UTC shows whether the log uses local time.
export TZ=XYZ-14
start_service
check "first start-up line" grep -qxE "$stamp Server läuft auf http://localhost:8080" <(sed -n 1p "$work/service.err")
check "second start-up line" grep -qxE "$stamp Plain-Text-Passwort: curl http://localhost:8080/api/password" <(sed -n 2p "$work/service.err")
hour_logged=$(sed -n 1p "$work/service.err" | cut -c12-13)
check "log time is local time" test "$hour_logged" = "$(date +%H)" -o "$hour_logged" = "$(date -d '-1 min' +%H)"

fetch() { # url, then writes headers and body into $work/h and $work/b
    curl -s -D "$work/h" -o "$work/b" "$@"
}
header() { grep -i "^$1:" "$work/h" | cut -d' ' -f2- | tr -d '\r'; }

for url in http://127.0.0.1:8080/api/password "http://[::1]:8080/api/password" http://localhost:8080/api/password; do
    fetch "$url"
    check "$url: status 200" grep -q "^HTTP/1.1 200 " "$work/h"
    check "$url: plain text" test "$(header Content-Type)" = "text/plain; charset=utf-8"
    check "$url: never stored" test "$(header Cache-Control)" = "no-store"
    check "$url: 32 letters and digits, no line break" grep -qE '^[A-Za-z0-9]{32}$' "$work/b"
    check "$url: exactly 32 bytes" test "$(stat -c %s "$work/b")" = 32
done
# Every response says its type is its type and sends no referrer; the pages may not
# be framed and run nothing but their own blocks.
for url in http://127.0.0.1:8080/api/password http://127.0.0.1:8080/nowhere; do
    fetch "$url"
    check "$url: nosniff" test "$(header X-Content-Type-Options)" = nosniff
    check "$url: no referrer" test "$(header Referrer-Policy)" = no-referrer
done
for url in http://127.0.0.1:8080/ http://127.0.0.1:8080/help; do
    fetch "$url"
    check "$url: not frameable" grep -q "frame-ancestors 'none'" <<<"$(header Content-Security-Policy)"
    check "$url: X-Frame-Options DENY" test "$(header X-Frame-Options)" = DENY
done
# Date is GMT whatever the zone the service runs in (this one is 14 hours from it).
fetch http://127.0.0.1:8080/api/password
date_skew=$(( $(date -u -d "$(header Date)" +%s) - $(date -u +%s) ))
check "Date is the UTC clock, labelled GMT (off by ${date_skew} s)" test "${date_skew#-}" -le 2
first=$(curl -s http://127.0.0.1:8080/api/password)
second=$(curl -s http://127.0.0.1:8080/api/password)
check "two requests, two passwords" test "$first" != "$second"
check "POST is served as GET" test "$(curl -s -X POST -d 'a=b' http://127.0.0.1:8080/api/password | wc -c)" = 32

# As real clients meet it: a redirect to the root that a client follows as written
# lands at once; a link as browsers send it opens the page; an upload that waits for
# 100-continue gets it, also when it asks to close.
check "curl -L --path-as-is /.. lands after one redirect" \
    test "$(curl -s -L --path-as-is -o /dev/null -w '%{http_code} %{num_redirects}' http://127.0.0.1:8080/..)" = "200 1"
check "a query with | [ ] opens the page" \
    test "$(curl -s -g -o /dev/null -w '%{http_code}' 'http://127.0.0.1:8080/?utm=a|b[1]')" = 200
head -c 2000 /dev/zero >"$work/upload"
check "Expect: 100-continue with Connection: close gets its 100" \
    grep -q '^< HTTP/1.1 100 Continue' <(curl -sv -m 10 --expect100-timeout 30 -H 'Connection: close' \
        -H 'Expect: 100-continue' --data-binary "@$work/upload" http://127.0.0.1:8080/api/password 2>&1)

# Another instance must not share the port: it fails at once and says why. Under a
# timeout, so that a port silently shared fails here and not at the test's deadline.
timeout 10 "$binary" 2>"$work/second.err"
status=$?
check "second instance exits with status 1 (not 124: it kept running)" test "$status" = 1
check "second instance writes three lines" test "$(wc -l <"$work/second.err")" = 3
check "the third is the fatal line" grep -qxE "$stamp bind: Address already in use" <(sed -n 3p "$work/second.err")
check "the first instance still serves" grep -qE '^[A-Za-z0-9]{32}$' <(curl -s http://127.0.0.1:8080/api/password; echo)
stop_service

# Standard error closed for good, as in `password-service 2>&1 | head -n 2`: log lines
# are dropped and the service goes on. A FIFO with its only reader gone makes every
# write fail with EPIPE. Not for an image (IN_CONTAINER set): there the service writes
# to the container's log, and the closed standard error would be podman's own.
if [ -z "${IN_CONTAINER:-}" ]; then
    mkfifo "$work/closed"
    exec 5<>"$work/closed" 6>"$work/closed" 5<&-
    "$binary" 2>&6 &
    pid=$!
    exec 6>&-
    wait_for http://127.0.0.1:8080/ "$pid"
    check "with standard error closed it serves" grep -qE '^[A-Za-z0-9]{32}$' <(curl -s -m 2 http://127.0.0.1:8080/api/password; echo)
    check "with standard error closed it lives on" kill -0 "$pid"
fi
finish
