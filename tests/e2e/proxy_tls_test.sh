#!/usr/bin/env bash
# The TLS of the nginx example, with a certificate made here, on loopback ports, in front
# of the service on port 8080: TLS 1.2 and 1.3 only; on 1.2 the ECDHE suites with AES-GCM
# or ChaCha20 and no other; no session tickets; HSTS for two years; one HTTP/2
# connection for 1,500 requests. Then testssl (Debian's testssl.sh), where installed,
# finds no weak protocol, suite or known vulnerability.
#   proxy_tls_test.sh path/to/password-service path/to/nginx-password-service.conf
binary=${1:?usage: proxy_tls_test.sh path/to/password-service path/to/nginx.conf}
example=${2:?usage: proxy_tls_test.sh path/to/password-service path/to/nginx.conf}
source "$(dirname "$0")/lib.sh"
# nginx lives in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin
for tool in nginx openssl; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
start_service

# Two free loopback ports, above the ephemeral range's start so that no test's
# client takes them meanwhile.
free_port() {
    local port
    while port=$((20000 + RANDOM % 12000)); do
        ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
    done
}
https=$(free_port)
http=$(free_port)
mkdir -p "$work/nginx/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=passwords.test \
    -addext subjectAltName=DNS:passwords.test \
    -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
http2=(-e "s|listen 443 ssl;|listen 127.0.0.1:$https ssl;|")
"$(dirname "$0")/nginx_example_check.sh" --old-nginx &&
    http2=(-e "s|listen 443 ssl;|listen 127.0.0.1:$https ssl http2;|" -e "/^ *http2 on;/d")
sed -e "s|server 192.0.2.1[12]:8080|server 127.0.0.1:8080|" -e "s|listen 80;|listen 127.0.0.1:$http;|" \
    "${http2[@]}" -e "/listen \[::\]/d" -e "s|passwords.example.org|passwords.test|g" \
    -e "s|/etc/ssl/certs/passwords.test.pem|$work/nginx/cert.pem|" \
    -e "s|/etc/ssl/private/passwords.test.key|$work/nginx/key.pem|" "$example" >"$work/nginx/site.conf"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events {}
http { access_log off; include $work/nginx/site.conf; }
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/logs/error.log" &
nginx=$!
background "$nginx"
origin=https://passwords.test:$https
resolve=(--resolve "passwords.test:$https:127.0.0.1" --cacert "$work/nginx/cert.pem")
wait_for "http://127.0.0.1:$http/" "$nginx" || { echo "FAILED: nginx did not start"; cat "$work/nginx/logs/error.log"; exit 1; }
check "a password over https" \
    grep -qxE '[A-Za-z0-9]{32}' <(curl -s -m 2 "${resolve[@]}" "$origin/api/password"; echo)

handshake() { # openssl s_client options; succeeds when the proxy takes them
    openssl s_client -connect "127.0.0.1:$https" -servername passwords.test "$@" </dev/null >"$work/s_client" 2>&1
}
refused() { ! handshake "$@"; }
while read -r expected what options; do
    if [ "$expected" = yes ]; then
        check "offered: ${what//-/ }" handshake $options
    else
        check "refused: ${what//-/ }" refused $options
    fi
done <<CASES
yes TLS-1.3                                  -tls1_3
no  TLS-1.1                                  -tls1_1 -cipher DEFAULT@SECLEVEL=0
no  TLS-1.0                                  -tls1 -cipher DEFAULT@SECLEVEL=0
yes TLS-1.2-ECDHE-AES128-GCM                 -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256
yes TLS-1.2-ECDHE-AES256-GCM                 -tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384
yes TLS-1.2-ECDHE-ChaCha20                   -tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305
no  TLS-1.2-RSA-key-exchange -tls1_2 -cipher AES128-GCM-SHA256
no  TLS-1.2-ECDHE-CBC                        -tls1_2 -cipher ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA
no  TLS-1.2-DHE                              -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256
no  TLS-1.2-Camellia-or-ARIA                 -tls1_2 -cipher CAMELLIA:ARIA
CASES
handshake -tls1_2
check "TLS 1.2: no session ticket" bash -c "! grep -q 'TLS session ticket' '$work/s_client'"
hsts=$(curl -s -o /dev/null -D - -m 2 "${resolve[@]}" "$origin/help" | tr -d '\r' | sed -n 's/^strict-transport-security: //Ip')
check "HSTS for two years ($hsts)" test "$hsts" = max-age=63072000

# 1,500 requests in a row on one connection: each transfer says whether it connected.
connects=$(curl -s --http2 -o /dev/null -w '%{num_connects} %{http_version}\n' -m 60 "${resolve[@]}" \
    "$origin/api/password?[1-1500]" | awk '{ n += $1; if ($2 != 2) v = 1 } END { print n + 0, v + 0 }')
check "HTTP/2: 1,500 requests on one connection (connections, not-HTTP/2: $connects)" test "$connects" = "1 0"

if command -v testssl >/dev/null; then
    # Offline: no DNS look-up, nothing but the proxy's loopback port is dialled.
    timeout 300 testssl --quiet --color 0 --warnings off --nodns none \
        --jsonfile "$work/testssl.json" -p -e -U "127.0.0.1:$https" >"$work/testssl.out" 2>&1
    check "testssl ran" test -s "$work/testssl.json" || tail -n 20 "$work/testssl.out"
    weak=$(grep -E '"severity" *: *"(LOW|MEDIUM|HIGH|CRITICAL)"' -B3 "$work/testssl.json" | sed -n 's/.*"id" *: *"\([^"]*\)".*/\1/p' | sort -u | tr '\n' ' ')
    offered=$(grep -cE '^ *x[0-9a-f]+ ' "$work/testssl.out")
    echo "testssl $(testssl --version 2>/dev/null | sed -n 's/.*testssl *\([0-9][^ ]*\).*/\1/p' | head -n 1): $offered suites offered; findings worse than OK: ${weak:-none}"
    check "testssl: no weak protocol, suite or vulnerability" test -z "$weak"
else
    echo "skipped: testssl is not installed (Debian's testssl.sh): no scan"
fi
finish
