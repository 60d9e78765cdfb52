#!/usr/bin/env bash
# The Debian package as an administrator meets it: built the Debian way, clean under
# lintian, and installed into a fresh Debian root that runs systemd in a container
# (podman with runc; the root made by mmdebstrap from the package archive, no image
# registry). There: apt install starts it, it serves over IPv4 and IPv6 as a dynamic
# user without capabilities, under its system-call filter and with no core file; its
# autopkgtest passes; with port 8080 taken it tries again until the port is free; a
# restart and an upgrade restart it; removal stops it; a purge leaves nothing. Cleans up
# its container, image and root, also on failure. Needs root.
#
# With a RELEASE other than this machine's (trixie on Debian 12), everything happens in
# a fresh root of that release, as a new user there meets it: the README's scripts/run
# installs what it needs, builds and serves a password; scripts/test's package lists
# resolve; its compiler builds the tests and the unit, server, static-analysis and
# format tests pass; scripts/package builds the package there, lintian there checks it,
# and it is installed and checked as above.
source=${1:?usage: package_test.sh path/to/source [release]}
here=$(. /etc/os-release && echo "$VERSION_CODENAME")
release=${2:-$here}
binary=unused
source "$(dirname "$0")/lib.sh"
needs_root "a systemd container needs root" "$@"
give_back "$source/build-package"
# The builds take three CPUs at most: the machine is shared.
export DEB_BUILD_OPTIONS=parallel=3
unit_dir=
expected_files() {
    for file in ./usr/bin/password-service ".$unit_dir/password-service.service" \
        ./usr/share/man/man8/password-service.8.gz ./usr/share/doc/password-service/copyright \
        ./usr/share/doc/password-service/README.md.gz \
        ./usr/share/doc/password-service/examples/nginx-password-service.conf; do
        check "the package holds $file" grep -qx "$file" "$work/files"
    done
}
lintian_clean() { # the lintian output
    grep -v "root privileges" "$1"
    check "lintian --pedantic: no error or warning" test -z "$(grep -E '^[EW]: ' "$1")"
}

# The package, built here.
if [ "$release" = "$here" ]; then
    "$source/scripts/package" >"$work/package.out" 2>&1 || {
        cat "$work/package.out"
        exit 1
    }
    out=$source/build-package
    deb=$(ls "$out"/password-service_*_amd64.deb)
    check "a binary package and its -dbgsym package" test -f "$deb" -a -n "$(ls "$out"/password-service-dbgsym_*.deb)"
    check "the unit tests ran in the build" grep -q '100% tests passed' "$out/build.log"
    version=$("$source/scripts/version")
    [ "$(. /etc/os-release && echo "$VERSION_ID")" = 12 ] && version+="~bpo12+1"
    check "the package has the build's version ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
    # dpkg-source leaves .gitignore out; nothing untracked (node_modules, build folders) goes in.
    check "the source package holds tracked files only" test -z "$(comm -13 <(git -C "$source" ls-files | sort) \
        <(tar -tf "$out"/password-service_*.tar.xz | grep -v '/$' | sed 's|^[^/]*/||' | sort))"
    # Where pkg-config knows no unit directory, the build stops and says why.
    (cd "$out/src" && PKG_CONFIG_LIBDIR=/nonexistent debian/rules override_dh_auto_configure) >"$work/no-unit-dir" 2>&1
    status=$?
    check "no unit directory: the build stops, naming the package to install" \
        test "$status" != 0 -a -n "$(grep 'install systemd-dev' "$work/no-unit-dir")"
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/files"
    unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
    expected_files
    dpkg-deb -x "$deb" "$work/extracted"
    check "the binary is stripped" test -z "$(readelf -SW "$work/extracted/usr/bin/password-service" | grep debug_info)"
    check "the binary is hardened" "$(dirname "$0")/hardening_test.sh" "$work/extracted/usr/bin/password-service"
    lintian --pedantic --info "$out"/password-service_*.changes >"$work/lintian" 2>&1
    lintian_clean "$work/lintian"
    # With what the package depends on, so that installing it needs nothing from outside.
    extra=$(dpkg-deb -f "$deb" Depends | sed -E 's/ *\([^)]*\)//g; s/ *\|[^,]*//g; s/ //g')
else
    extra=procps
fi

# A Debian root with systemd, as a container image.
name=password-service-test-$$
on_teardown rm -f "$work/root.tar"
timeout 300 mmdebstrap --quiet --variant=apt --include="systemd,systemd-sysv,dbus,curl,ca-certificates,autopkgtest,dpkg-dev,$extra" \
    "$release" "$work/root.tar" || {
    echo "skipped: no Debian root could be made (mmdebstrap failed)"
    exit 77
}
podman import -q "$work/root.tar" "localhost/$name" >/dev/null
on_teardown podman rmi -f "localhost/$name"
rm -f "$work/root.tar"
# runc: crun fails on this host's cgroups.
source "$(dirname "$0")/podman_limits.sh"
if ! said=$(can_run_containers "localhost/$name" /lib/systemd/systemd); then
    echo "skipped: this machine cannot run a container ($said)"
    exit 77
fi
# Three CPUs of those this process may use, so that the builds in there take no more.
cpus=$(allowed_cpus 3)
run=(podman --runtime runc run -d --name "$name" --systemd=always --cap-add SYS_ADMIN
    --cpuset-cpus "$cpus" "${podman_limits[@]}")
if ! "${run[@]}" "localhost/$name" /lib/systemd/systemd >"$work/run.out" 2>&1; then
    cat "$work/run.out"
    echo "FAILED: the container did not start, where this machine can run one"
    exit 1
fi
on_teardown podman rm -f "$name"
inside() { timeout 60 podman exec "$name" "$@"; }
for _ in $(seq 60); do
    state=$(inside systemctl is-system-running 2>/dev/null)
    case $state in running | degraded) break ;; esac
    sleep 0.5
done
check "systemd runs in the container ($state)" test "$state" = running -o "$state" = degraded

served() { inside curl -s -g -m 2 "$1" | grep -qxE '[A-Za-z0-9]{32}'; }
ready() {
    for _ in $(seq 50); do served http://127.0.0.1:8080/api/password && return 0; sleep 0.1; done
    return 1
}

# The source, as a new user of that release has it: scripts/run, scripts/test's package
# lists, then the package built there.
git -C "$source" ls-files -z | tar -C "$source" --null -T - -cf "$work/source.tar"
inside mkdir /tmp/src
podman cp "$work/source.tar" "$name:/tmp/source.tar"
inside tar -xf /tmp/source.tar -C /tmp/src
if [ "$release" != "$here" ]; then
    built() { timeout 900 podman exec -w /tmp/src -e DEB_BUILD_OPTIONS "$name" "$@"; }
    built sh -c 'scripts/run >/tmp/run.out 2>&1 & echo $! >/tmp/run.pid; wait' &
    runner=$!
    background "$runner"
    # Until it serves, or until scripts/run has ended without: then waiting is useless.
    for _ in $(seq 600); do
        served http://127.0.0.1:8080/api/password && break
        kill -0 "$runner" 2>/dev/null || { echo "$release: scripts/run ended"; break; }
        sleep 1
    done
    check "$release: scripts/run serves a password" served http://127.0.0.1:8080/api/password ||
        inside tail -n 30 /tmp/run.out
    inside sh -c 'kill $(cat /tmp/run.pid); pkill -x password-service' 2>/dev/null
    check "$release: scripts/test's packages, as chosen, can be installed" \
        built sh -c 'scripts/install-packages --simulate $(cat scripts/build-packages.txt scripts/test-packages.txt) nodejs npm' ||
        built sh -c 'scripts/install-packages --simulate $(cat scripts/build-packages.txt scripts/test-packages.txt) nodejs npm' | tail -n 20
    # As that release's compiler builds it and its clang-tidy and clang-format see it:
    # the tests that need no root, fixed port or container, as scripts/test runs them,
    # in a clone (the checks list the tracked files).
    built sh -c 'scripts/install-packages git libgtest-dev clang-tidy clang-format &&
        git init -q && git add -A' >/dev/null
    built sh -c 'cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON >/dev/null &&
        cmake --build build -j3 --target unit_tests server_tests hide_vdso &&
        ctest --test-dir build --output-on-failure -j3 -L "unit|server|tidy|format"' >"$work/tests.out" 2>&1
    status=$?
    grep -E 'tests passed|tests failed' "$work/tests.out"
    check "$release: its compiler builds it, the unit, server, static-analysis and format tests pass" \
        test "$status" = 0 || tail -n 60 "$work/tests.out"
    built scripts/package >"$work/package.out" 2>&1 || {
        cat "$work/package.out"
        exit 1
    }
    check "$release: the unit tests ran in the build" built grep -q '100% tests passed' build-package/build.log
    built sh -c 'cp build-package/password-service_*_amd64.deb /tmp/password-service.deb'
    inside dpkg-deb -c /tmp/password-service.deb | awk '{ print $6 }' >"$work/files"
    unit_dir=$(inside pkg-config --variable=systemdsystemunitdir systemd)
    expected_files
    built scripts/install-packages lintian
    built sh -c 'lintian --pedantic --info build-package/password-service_*.changes' >"$work/lintian" 2>&1
    lintian_clean "$work/lintian"
    built scripts/install-packages nginx-light openssl
    check "$release: nginx -t accepts the README's example, with no warning" \
        built tests/e2e/nginx_example_check.sh /tmp/src
else
    podman cp "$deb" "$name:/tmp/password-service.deb"
fi
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/password-service.deb' >"$work/apt.out" 2>&1 ||
    cat "$work/apt.out"
check "installing enables it" test "$(inside systemctl is-enabled password-service)" = enabled
check "installing starts it" ready
check "it serves over IPv4" served http://127.0.0.1:8080/api/password
check "it serves over IPv6" served "http://[::1]:8080/api/password"
main=$(inside systemctl show -p MainPID --value password-service)
status=$(inside cat "/proc/$main/status")
uid=$(awk '/^Uid:/ { print $2 }' <<<"$status")
check "it runs as a dynamic user (uid $uid)" test "$uid" -ge 61184 -a "$uid" -le 65519
check "it has no capabilities" grep -qx $'CapEff:\t0000000000000000' <<<"$status"
check "no new privileges" grep -qx $'NoNewPrivs:\t1' <<<"$status"
check "a system-call filter" grep -qx $'Seccomp:\t2' <<<"$status"
check "no core file" grep -qE '^Max core file size +0 +0 ' <(inside cat "/proc/$main/limits")
exposure=$(inside systemd-analyze security --no-pager password-service | awk '/Overall exposure level/ { print $(NF-2) }')
echo "systemd-analyze security: exposure $exposure"

# Its autopkgtest, on this container as the testbed: a container with systemd, as the
# test's isolation-container asks, which the null runner cannot tell autopkgtest.
inside systemctl stop password-service
timeout 300 podman exec "$name" autopkgtest -q --ignore-restrictions=isolation-container \
    /tmp/password-service.deb /tmp/src -- null >"$work/autopkgtest.out" 2>&1
status=$?
grep -E '^service +[A-Z]+' "$work/autopkgtest.out" || tail -n 20 "$work/autopkgtest.out"
check "autopkgtest passes" test "$status" = 0
check "autopkgtest: serving again" ready

# With port 8080 taken, the unit tries again, past systemd's usual five tries, after a
# pause that grows where this systemd can grow it (254 on), and serves once the port
# is free.
inside systemctl stop password-service
inside systemd-run --quiet --unit=port-holder --property=DynamicUser=yes /usr/bin/password-service
check "another process holds port 8080" ready
since=$(inside date +%s)
inside systemctl start password-service
sleep 20
# Between two tries the unit is activating; for a moment at each try it is active, until
# the bind fails. Given up for good, it would be failed.
state=$(inside systemctl show -p ActiveState --value password-service)
restarts=$(inside systemctl show -p NRestarts --value password-service)
journal() { inside journalctl -q -u password-service --since "@$since" "$@"; }
lines=$(journal -o cat | wc -l)
systemd=$(inside systemctl --version | awk 'NR == 1 { print $2 }')
pauses=$(journal -o short-unix | awk '/Scheduled restart job/ { if (last) printf "%.1f ", $1 - last; last = $1 }')
echo "port taken for 20 s, systemd $systemd: $restarts restarts, $lines journal lines, pauses of ${pauses}s"
check "port taken: still trying after 20 s ($state, $restarts restarts)" \
    test "$state" != failed -a "$state" != inactive -a "$restarts" -ge 2
if [ "$systemd" -ge 254 ]; then
    check "port taken: each pause longer than the one before" \
        awk -v p="$pauses" 'BEGIN { n = split(p, a, " "); for (i = 2; i <= n; i++) if (a[i] <= a[i - 1]) exit 1; exit n < 2 }'
else
    check "port taken: a pause of 5 s between tries" \
        awk -v p="$pauses" 'BEGIN { n = split(p, a, " "); for (i = 1; i <= n; i++) if (a[i] < 4.5) exit 1; exit n < 1 }'
fi
inside systemctl stop port-holder
# The next try comes within the longest pause, half a minute.
for _ in $(seq 40); do served http://127.0.0.1:8080/api/password && break; sleep 1; done
check "port free: it serves" ready
check "port free: the unit is active" test "$(inside systemctl is-active password-service)" = active

# SIGTERM ends it by the signal, which systemd counts as a clean stop.
inside systemctl stop password-service
check "systemctl stop: a clean stop, not a failure" \
    test "$(inside systemctl show -p Result --value password-service)" = success
inside systemctl start password-service
check "systemctl start: serving again" ready
main=$(inside systemctl show -p MainPID --value password-service)
inside systemctl restart password-service
check "systemctl restart: served by a new process" test "$(inside systemctl show -p MainPID --value password-service)" != "$main"
check "systemctl restart: serving again" ready
main=$(inside systemctl show -p MainPID --value password-service)
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall /tmp/password-service.deb' >/dev/null 2>&1
check "an upgrade restarts it" test "$(inside systemctl show -p MainPID --value password-service)" != "$main"
check "an upgrade: serving again" ready

inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q password-service' >/dev/null 2>&1
check "removal stops it" test "$(inside systemctl is-active password-service)" != active
check "removal: nothing listens any more" bash -c "! timeout 60 podman exec $name curl -s -m 2 http://127.0.0.1:8080/api/password"
inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q password-service' >/dev/null 2>&1
check "a purge leaves nothing of it" test -z "$(inside sh -c "ls /usr/bin/password-service $unit_dir/password-service.service /etc/systemd/system/multi-user.target.wants/password-service.service /var/lib/dpkg/info/password-service.list 2>/dev/null")"
finish
