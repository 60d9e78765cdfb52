#!/usr/bin/env bash
# Slow clients against the built binary on port 8080, with its real deadlines:
# slowhttptest trickles headers on 1,500 connections, sends bodies slowly and reads
# responses slowly, while ordinary requests must still be served quickly.
binary=${1:?usage: slow_clients_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"
start_service
attackers=()

url=http://127.0.0.1:8080/api/password
attack() { # name, seconds, then slowhttptest options; each run ends by itself
    local name=$1 seconds=$2
    shift 2
    timeout $((seconds + 30)) slowhttptest -l "$seconds" -o "$work/$name" -g "$@" >"$work/$name.log" 2>&1 &
    attackers+=("$!")
    background "$!"
}
# Past the header deadline (10 s), the body deadline (30 s) and the write deadline (10 s).
attack headers 25 -H -c 1500 -r 500 -i 3 -x 10 -p 3 -u "$url"
attack body 40 -B -c 200 -r 100 -i 3 -s 100000 -x 10 -p 3 -u "$url"
# Slow reading of the page: ten pipelined at a time, read a byte every few seconds.
attack read 25 -X -c 200 -r 100 -k 10 -n 5 -z 1 -w 16 -y 32 -p 3 -u http://127.0.0.1:8080/

# Server-side connections holding responses the client has not taken.
stuck() { ss -Htn state established '( sport = :8080 )' | awk '$2 > 0' | wc -l; }

sleep 5 # let the attackers open their connections
stuck_early=$(stuck)
# Ordinary requests while the attacks run: bounded in count, about 15 s in all.
: >"$work/latencies"
for _ in $(seq 300); do
    curl -s -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' "$url" >>"$work/latencies"
    kill -0 "$pid" 2>/dev/null || break # died: said below, without waiting out the attacks
    sleep 0.04
done
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "FAILED: the service died with status $? under the attacks; it said:"
    tail -n 40 "$work/service.err"
    failures=$((failures + 1))
    finish
fi
sleep 2
stuck_late=$(stuck) # past the write deadline, while the slow readers still run
wait "${attackers[@]}" 2>/dev/null

served=$(grep -c '^200 ' "$work/latencies")
p99=$(awk '{ print $2 * 1000 }' "$work/latencies" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR * 0.99)] }')
echo "ordinary requests: $served of 300 served, p99 ${p99} ms"
[ "$served" = 300 ] || failures=$((failures + 1))
awk -v p="$p99" 'BEGIN { exit !(p < 100) }' || { echo "FAILED: p99 over 100 ms"; failures=$((failures + 1)); }

echo "slow readers holding responses: $stuck_early after 5 s, $stuck_late after 22 s"
[ "$stuck_early" -gt 0 ] || { echo "FAILED: the slow-read attack never took hold"; failures=$((failures + 1)); }
[ "$stuck_late" = 0 ] || { echo "FAILED: slow readers outlived the write deadline"; failures=$((failures + 1)); }

# slowhttptest's own record: the server closed the attackers' connections. (In its
# slow-read mode it does not notice the reset, hence the count above.)
for name in headers body; do
    closed=$(awk -F, 'NR > 1 && $2 > max { max = $2 } END { print max + 0 }' "$work/$name.csv")
    echo "$name: up to $closed attacking connections closed by the server"
    [ "$closed" -gt 0 ] || { echo "FAILED: $name connections were never closed"; failures=$((failures + 1)); }
done
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "FAILED: the service died with status $?; it said:"
    cat "$work/service.err"
    failures=$((failures + 1))
fi
finish
