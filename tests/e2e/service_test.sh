#!/usr/bin/env bash
# The built binary on port 8080, as an administrator and a script would meet it.
set -uo pipefail

binary=${1:?usage: service_test.sh path/to/password-service}
work=$(mktemp -d)
failures=0
pid=

cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

# A zone far from UTC shows whether the log uses local time.
export TZ=XYZ-14
"$binary" 2>"$work/first.err" &
pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null http://127.0.0.1:8080/ && break
    sleep 0.1
done

if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAILED: the service did not start (is port 8080 taken?):"
    cat "$work/first.err"
    exit 1
fi
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
check "first start-up line" grep -qxE "$stamp Server läuft auf http://localhost:8080" <(sed -n 1p "$work/first.err")
check "second start-up line" grep -qxE "$stamp Plain-Text-Passwort: curl http://localhost:8080/api/password" <(sed -n 2p "$work/first.err")
hour_logged=$(sed -n 1p "$work/first.err" | cut -c12-13)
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
first=$(curl -s http://127.0.0.1:8080/api/password)
second=$(curl -s http://127.0.0.1:8080/api/password)
check "two requests, two passwords" test "$first" != "$second"
check "POST is served as GET" test "$(curl -s -X POST -d 'a=b' http://127.0.0.1:8080/api/password | wc -c)" = 32

# Another instance must not share the port: it fails and says why.
"$binary" 2>"$work/second.err"
status=$?
check "second instance exits with status 1" test "$status" = 1
check "second instance writes three lines" test "$(wc -l <"$work/second.err")" = 3
check "the third is the fatal line" grep -qxE "$stamp .*Address already in use" <(sed -n 3p "$work/second.err")
check "the first instance still serves" grep -qE '^[A-Za-z0-9]{32}$' <(curl -s http://127.0.0.1:8080/api/password; echo)

echo "$failures failed"
[ "$failures" = 0 ]
