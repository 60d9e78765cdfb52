#!/usr/bin/env bash
# The README's nginx example as this release's nginx loads it: `nginx -t` accepts it
# with no warning, once the certificate's paths are this test's. An nginx before 1.25.1
# (Debian 12's 1.22) does not know "http2 on;": for it, the form the example's comment
# gives, HTTP/2 on the listen lines.
#   nginx_example_check.sh --old-nginx      succeeds where nginx needs that form
#   nginx_example_check.sh SOURCE-FOLDER    the check
old_nginx() {
    local version
    version=$(nginx -v 2>&1 | sed -n 's|.*nginx/\([0-9.]*\).*|\1|p')
    [ "$(printf '%s\n' "$version" 1.25.1 | sort -V | head -n 1)" != 1.25.1 ]
}
[ "${1:?usage: nginx_example_check.sh --old-nginx | source-folder}" = --old-nginx ] && { old_nginx; exit; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=passwords.example.org \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
http2=()
old_nginx && http2=(-e "s|listen \(.*\)443 ssl;|listen \1443 ssl http2;|" -e "/^ *http2 on;/d")
sed -e "s|/etc/ssl/certs/passwords.example.org.pem|$work/cert.pem|" \
    -e "s|/etc/ssl/private/passwords.example.org.key|$work/key.pem|" "${http2[@]}" \
    "$1/deploy/nginx-password-service.conf" >"$work/site.conf"
cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/logs/error.log;
events {}
http { access_log off; include $work/site.conf; }
CONF
output=$(nginx -t -p "$work" -c "$work/nginx.conf" 2>&1)
status=$?
echo "$(nginx -v 2>&1): $(grep -c . <<<"$output") lines from nginx -t"
grep -v -e 'syntax is ok' -e 'test is successful' <<<"$output"
[ "$status" = 0 ] && ! grep -q -e '\[warn\]' -e '\[emerg\]' <<<"$output"
