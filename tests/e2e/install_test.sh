#!/usr/bin/env bash
# Installs into a temporary prefix and checks what an administrator gets: the binary,
# the man page and a systemd unit that passes an offline check, and that the README's
# nginx example loads without a warning.
build=${1:?usage: install_test.sh build-folder source-folder}
source=${2:?usage: install_test.sh build-folder source-folder}
source "$(dirname "$0")/lib.sh"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/password-service.service
check "binary in bin/" test -x "$prefix/bin/password-service"
check "man page in section 8" test -f "$prefix/share/man/man8/password-service.8"
check "unit in lib/systemd/system/" test -f "$unit"
check "unit runs the installed binary, with no arguments" grep -qx "ExecStart=$prefix/bin/password-service" "$unit"
# The last barriers, where a crash of the service might otherwise be dumped, and what
# keeps it on both families: each line a quiet mistake away from missing.
check "unit allows no core file" grep -qx "LimitCORE=0" "$unit"
check "unit starts the service again when it fails" grep -qx "Restart=on-failure" "$unit"
check "unit allows IPv4 and IPv6 sockets" grep -qxE "RestrictAddressFamilies=(AF_INET AF_INET6|AF_INET6 AF_INET)" "$unit"
if command -v groff >/dev/null; then
    check "man page renders without warnings" test -z "$(groff -man -ww -z "$prefix/share/man/man8/password-service.8" 2>&1)"
fi
if command -v systemd-analyze >/dev/null; then
    check "unit passes systemd-analyze verify" systemd-analyze verify --man=no "$unit"
    # Keys this systemd does not know it ignores with a warning, and the unit with them
    # would try again every second.
    check "unit holds no key this systemd does not know" \
        test -z "$(systemd-analyze verify --man=no "$unit" 2>&1 | grep 'Unknown key')"
fi

# Another unit folder, as packagers choose it.
cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DSYSTEMD_UNIT_DIR="$work/units" >/dev/null
cmake --build "$work/build" -j"$(nproc)" --target password-service >/dev/null
DESTDIR=$work/stage cmake --install "$work/build" --prefix /usr >/dev/null
check "SYSTEMD_UNIT_DIR is honoured" test -f "$work/stage$work/units/password-service.service"
check "DESTDIR staging names the final path" grep -qx "ExecStart=/usr/bin/password-service" "$work/stage$work/units/password-service.service"

# The README shows the nginx example word for word, and nginx accepts it.
example=$source/deploy/nginx-password-service.conf
readme_has_example() { [[ "$(cat "$source/README.md")" == *"$(cat "$example")"* ]]; }
check "README carries the nginx example" readme_has_example
if command -v nginx >/dev/null && command -v openssl >/dev/null; then
    check "nginx -t accepts the example, with no warning" "$(dirname "$0")/nginx_example_check.sh" "$source"
fi
finish
