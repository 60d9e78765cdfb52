#!/usr/bin/env bash
# Several instances behind the TLS proxy, as the README deploys them. Each instance runs
# in a network namespace of its own, as on a host or in a container of its own, binding
# port 8080 on every interface there, joined to this namespace by a veth pair with an
# address from 198.18.0.0/15 (set aside for benchmarks). nginx in front runs the README's
# configuration, with only the addresses, ports and certificate changed: TLS, HTTP/2,
# keep-alive to the instances. Under load through the proxy one instance is killed and
# started again, then the other: every request must still get a password. Then one
# instance hangs (SIGSTOP for 8 s, a host that stops answering) and later the other's
# link goes down for 3 s (a host gone from the network): again, nothing may fail. Then a
# rolling restart as the README describes it, each instance in turn ended by SIGTERM and
# started again, the next as soon as the previous one answers (ROLL_GAP=seconds waits
# longer, ROLL_SECONDS sets the load's length, for measuring): again, nothing may fail.
# Last, Chromium on a name that is not localhost sees a secure origin. Needs root.
binary=${1:?usage: instances_test.sh path/to/password-service source-folder}
source_dir=${2:?usage: instances_test.sh path/to/password-service source-folder}
source "$(dirname "$0")/lib.sh"
needs_root "network namespaces need root" "$@"

instances=2
declare -A instance_pid
start_instance() { # number
    ip netns exec "pwi$$-$1" "$binary" 2>>"$work/service.err" &
    instance_pid[$1]=$!
    background "$!"
}
stop_instance() { # number [signal]
    kill "-${2:-KILL}" "${instance_pid[$1]}"
    wait "${instance_pid[$1]}" 2>/dev/null
}
address() { echo "198.18.$1.2"; }
# The namespace takes its end of the pair along, in its own time; this end goes now.
remove_link() { ip link delete "$1" 2>/dev/null || true; }
for n in $(seq "$instances"); do
    ns=pwi$$-$n
    ip netns add "$ns" || exit 1
    on_teardown ip netns delete "$ns"
    on_teardown remove_link "pwi$$-$n"
    ip link add "pwi$$-$n" type veth peer name eth0 netns "$ns"
    ip addr add "198.18.$n.1/24" dev "pwi$$-$n"
    ip link set "pwi$$-$n" up
    ip -n "$ns" addr add "$(address "$n")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    start_instance "$n"
done
for n in $(seq "$instances"); do
    wait_for "http://$(address "$n"):8080/help" "${instance_pid[$n]}" ||
        { echo "FAILED: instance $n did not start; they said:"; tail -n 20 "$work/service.err"; exit 1; }
done

# The README's configuration, with this test's addresses, ports and certificate.
mkdir -p "$work/nginx/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=passwords.test \
    -addext subjectAltName=DNS:passwords.test \
    -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
# Debian 12's nginx takes HTTP/2 on the listen line, as the configuration's comment says.
http2=(-e "s|listen 443 ssl;|listen 127.0.0.1:8443 ssl;|")
"$(dirname "$0")/nginx_example_check.sh" --old-nginx &&
    http2=(-e "s|listen 443 ssl;|listen 127.0.0.1:8443 ssl http2;|" -e "/^ *http2 on;/d")
sed -e "s|server 192.0.2.11:8080|server $(address 1):8080|g" \
    -e "s|server 192.0.2.12:8080|server $(address 2):8080|g" \
    -e "s|listen 80;|listen 127.0.0.1:8480;|" "${http2[@]}" \
    -e "/listen \[::\]/d" -e "s|passwords.example.org|passwords.test|g" \
    -e "s|/etc/ssl/certs/passwords.test.pem|$work/nginx/cert.pem|" \
    -e "s|/etc/ssl/private/passwords.test.key|$work/nginx/key.pem|" \
    "$source_dir/deploy/nginx-password-service.conf" >"$work/nginx/site.conf"
check "the proxy's configuration has both instances, and no example address" \
    bash -c "grep -q 'server $(address 1):8080' $work/nginx/site.conf && grep -q 'server $(address 2):8080' $work/nginx/site.conf && ! grep -q 192.0.2 $work/nginx/site.conf"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events {}
http {
    log_format upstreams '\$status \$upstream_addr \$upstream_status';
    access_log $work/nginx/logs/access.log upstreams;
    include $work/nginx/site.conf;
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
nginx=$!
background "$nginx"
origin=https://passwords.test:8443
resolve=(--resolve passwords.test:8443:127.0.0.1 --cacert "$work/nginx/cert.pem")
for _ in $(seq 50); do
    curl -s -o /dev/null "${resolve[@]}" "$origin/help" && break
    kill -0 "$nginx" 2>/dev/null || { echo "FAILED: nginx ended; it said:"; tail -n 20 "$work/nginx.err"; exit 1; }
    sleep 0.1
done
check "HTTP/2 through the proxy" test "$(curl -s -o /dev/null -w '%{http_version}' "${resolve[@]}" "$origin/api/password")" = 2
check "a password through the proxy" grep -qxE '[A-Za-z0-9]{32}' <(curl -s "${resolve[@]}" "$origin/api/password"; echo)

# Load through the proxy for the given seconds, in the background; then its tally.
start_load() { # seconds
    wrk -t2 -c32 "-d$1s" -s "$(dirname "$0")/check_passwords.lua" "https://127.0.0.1:8443/api/password" \
        >"$work/wrk.out" 2>&1 &
    load=$!
    background "$load"
}
check_load() { # what happened meanwhile
    wait "$load"
    grep -E "requests in|Non-2xx|Socket errors|passwords:" "$work/wrk.out"
    read -r good bad errors < <(awk '/^passwords:/ { print $2, $4, $8 }' "$work/wrk.out")
    check "$1: requests under load" test "${good:-0}" -gt 1000
    check "$1: every one a password" test "${bad:-1}" = 0
    check "$1: no socket errors" test "${errors:-1}" = 0
}

# Load for 16 s; instance 1 dies at 2 s and comes back at 4 s, instance 2 dies at 10 s,
# once the proxy has had instance 1 back for a while, and comes back at 12 s.
start_load 16
sleep 2; stop_instance 1; sleep 2; start_instance 1
sleep 6; stop_instance 2; sleep 2; start_instance 2
check_load "instances killed and started again"
echo "responses the proxy gave, by status:" $(awk '{ print $1 }' "$work/nginx/logs/access.log" | sort | uniq -c)
retried=$(grep -c ', ' "$work/nginx/logs/access.log")
echo "retried on another instance: $retried requests (nginx's access log)"
check "the proxy retried on another instance" test "$retried" -gt 0

for n in $(seq "$instances"); do
    check "instance $n serves again" grep -qxE '[A-Za-z0-9]{32}' <(curl -s -m 2 "http://$(address "$n"):8080/api/password"; echo)
done
sleep 5.5 # past fail_timeout: the proxy has both again
for _ in $(seq 40); do curl -s -o /dev/null "${resolve[@]}" "$origin/api/password"; done
for n in $(seq "$instances"); do
    check "the proxy sends to instance $n again" grep -q " $(address "$n"):8080 " <(tail -n 40 "$work/nginx/logs/access.log")
done

# A hung instance and a vanished link, under load for 20 s: instance 1 stops at 1 s and
# goes on at 9 s; instance 2's link goes down at 15 s, once the proxy has had instance 1
# back for a while, and comes back at 18 s. (While the proxy still counts the first as
# failed, the second's fault sends some requests to a backup entry of the second, and
# they take one more second: no request is lost, a few take over two.) The link
# goes down at the instance's end: this end keeps its route, so that what the proxy
# sends meanwhile is lost on the link, as it would be, and goes nowhere else.
statuses() { # the proxy's answers from the access log's line N on, by status
    echo "responses the proxy gave, by status:" $(tail -n "+$1" "$work/nginx/logs/access.log" | awk '{ print $1 }' | sort | uniq -c)
}
link_routed() { ip route get "$(address 2)" | grep -q " dev pwi$$-2 "; }
logged=$(($(wc -l <"$work/nginx/logs/access.log") + 1))
start_load 20
sleep 1; kill -STOP "${instance_pid[1]}"; sleep 8; kill -CONT "${instance_pid[1]}"
sleep 6; ip -n "pwi$$-2" link set eth0 down
check "link down: instance 2's address is still routed to its link only" link_routed
sleep 3; ip -n "pwi$$-2" link set eth0 up
check_load "an instance hung for 8 s, then a link down for 3 s"
statuses "$logged"
for n in $(seq "$instances"); do
    check "instance $n serves again" wait_for "http://$(address "$n"):8080/help"
done

# A rolling restart, as a deployment tool does it: each instance in turn gets SIGTERM
# and is started again, and the next one follows as soon as the previous one answers on
# its own address. Twice around, under load: no request may fail.
start_load "${ROLL_SECONDS:-8}"
sleep 1
for round in 1 2; do
    for n in $(seq "$instances"); do
        stop_instance "$n" TERM
        start_instance "$n"
        check "round $round: instance $n answers again" wait_for "http://$(address "$n"):8080/help"
        sleep "${ROLL_GAP:-0}"
    done
done
check_load "rolling restart"

# Chromium on that name: a secure origin over HTTP/2, the clipboard, a new password.
if command -v node >/dev/null; then
    ORIGIN=$origin SERVICE_IP=127.0.0.1 node --test "$source_dir/tests/browser/proxy.test.mjs" >"$work/browser.out" 2>&1
    status=$?
    grep -E "^(not )?ok" "$work/browser.out"
    [ "$status" = 0 ] || cat "$work/browser.out"
    check "Chromium through the proxy" test "$status" = 0
fi
finish
