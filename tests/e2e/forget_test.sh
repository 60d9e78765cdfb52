#!/usr/bin/env bash
# Passwords are forgotten once their responses are written: after serving a few hundred,
# over keep-alive, on the page and to a client that read slowly, none is left in the
# process's memory. The process is not dumpable, so its /proc files belong to root
# while it runs as another user. Needs root, to read the process's memory.
binary=${1:?usage: forget_test.sh path/to/password-service path/to/memory_scan}
scan=${2:?usage: forget_test.sh path/to/password-service path/to/memory_scan}
source "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: reading another process's memory needs root"
    exit 77
fi

start_service setpriv --reuid=nobody --regid=nogroup --clear-groups
check "runs as nobody" test "$(ps -o user= -p "$pid")" = nobody
check "not dumpable: its /proc files belong to root" test "$(stat -c %U "/proc/$pid/mem")" = root

# 400 over one keep-alive connection.
urls=()
for _ in $(seq 400); do urls+=(http://127.0.0.1:8080/api/password); done
curl -s -w '\n' "${urls[@]}" >"$work/passwords"
# 50 pages.
for _ in $(seq 50); do
    curl -s http://127.0.0.1:8080/ | grep -oE 'id="password"[^>]*>[A-Za-z0-9]{32}' | cut -d'>' -f2
done >>"$work/passwords"
# 3000 pipelined by a client that reads only after a while, so that the server keeps
# what the client has not taken.
exec 3<>/dev/tcp/127.0.0.1/8080
for _ in $(seq 3000); do printf 'GET /api/password HTTP/1.1\r\nHost: x\r\n\r\n'; done >&3 &
sleep 1
printf 'GET /api/password HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
timeout 10 cat <&3 | grep -aoE '^[A-Za-z0-9]{32}' >>"$work/passwords"
exec 3>&-

received=$(sort -u "$work/passwords" | wc -l)
check "3,451 different passwords received" test "$received" = 3451
sleep 0.5
"$scan" "$pid" <"$work/passwords" | tail -5
check "no password left in the process's memory" test "${PIPESTATUS[0]}" = 0
finish
