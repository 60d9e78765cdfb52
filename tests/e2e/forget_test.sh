#!/usr/bin/env bash
# Passwords are forgotten once their responses are written: after serving a few hundred,
# over keep-alive, on the page and to a client that read slowly, none is left in the
# process's memory. The process is not dumpable, so its /proc files belong to root
# while it runs as another user. Needs root, to read the process's memory.
binary=${1:?usage: forget_test.sh path/to/password-service path/to/memory_scan}
scan=${2:?usage: forget_test.sh path/to/password-service path/to/memory_scan}
source "$(dirname "$0")/lib.sh"
needs_root "reading another process's memory needs root" "$@"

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
# 1,000 pages, 100 on each of 10 connections at once, by clients with a small receive
# buffer that take a kilobyte at a time and send their requests one by one meanwhile:
# the server keeps the rest of the page the kernel took part of, and each request that
# arrives has it send what fits, in pieces, each moving what is left to the front of its
# buffer. On every worker, the last such buffer is freed with nothing after it.
timeout 60 python3 - >>"$work/passwords" <<'END'
import re, socket, threading, time
def slowly(results):
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.connect(("127.0.0.1", 8080))
    request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    def send():
        for _ in range(99):
            client.sendall(request)
            time.sleep(0.002)
        client.sendall(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    threading.Thread(target=send, daemon=True).start()
    received = bytearray()
    while piece := client.recv(1024):
        received += piece
        time.sleep(0.001)
    results.append(received)
results = []
clients = [threading.Thread(target=slowly, args=(results,)) for _ in range(10)]
for c in clients:
    c.start()
for c in clients:
    c.join()
for received in results:
    for password in re.findall(rb'id="password"[^>]*>([A-Za-z0-9]{32})', received):
        print(password.decode())
END

received=$(sort -u "$work/passwords" | wc -l)
check "1,450 different passwords received" test "$received" = 1450
sleep 0.5
"$scan" "$pid" <"$work/passwords" | tail -5
check "no password left in the process's memory" test "${PIPESTATUS[0]}" = 0
finish
