#!/usr/bin/env bash
# The container image as an administrator runs it: built offline from deploy/Containerfile
# by scripts/image, small, one executable run as nobody. Run read-only without
# capabilities behind a published port, it serves; it starts one worker per CPU of its
# CPU set; `podman stop` ends it at once with status 143 (as the container's first
# process a signal has no default action). Then the tests written for the binary run
# against the image: the service test, and the pages in Chromium. Cleans up its
# containers and image, also on failure. Needs root and podman with runc.
source=${1:?usage: container_test.sh path/to/source}
binary=$(cd "$(dirname "$0")" && pwd)/in_container.sh
source "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! command -v podman >/dev/null; then
    echo "skipped: the container tests need root and podman"
    exit 77
fi
export IMAGE=localhost/password-service-test:$$ LABEL=password-service-test=$$
remove_containers() { podman ps -aq --filter "label=$LABEL" | xargs -r podman rm -f >/dev/null; }
on_teardown podman rmi -f "$IMAGE"
on_teardown remove_containers

"$source/scripts/image" "$IMAGE" >"$work/image.out" 2>&1 || {
    cat "$work/image.out"
    exit 1
}
linked=$source/build-image/password-service
check "a static PIE: position independent, no interpreter" \
    bash -c "readelf -hW '$linked' | grep -q 'Type: *DYN' && ! readelf -lW '$linked' | grep -q INTERP"
check "with RELRO, bound at start" bash -c "readelf -lW '$linked' | grep -q GNU_RELRO && readelf -dW '$linked' | grep -q BIND_NOW"
size=$(podman image inspect -f '{{.Size}}' "$IMAGE")
echo "image size: $size bytes"
check "the image is small (under 4 MB)" test "$size" -lt 4000000
check "one layer with one file" test "$(podman image inspect -f '{{len .RootFS.Layers}}' "$IMAGE")" = 1
check "it runs as nobody" test "$(podman image inspect -f '{{.Config.User}}' "$IMAGE")" = 65534:65534

# As the README runs it, on a port of its own on loopback and two CPUs (one where the
# host has one).
cpus=0
[ "$(nproc)" -ge 2 ] && cpus=0,1
nofile=$(ulimit -Hn)
nproc=$(( $(ulimit -Hu) < 4096 ? $(ulimit -Hu) : 4096 ))
name=password-service-test-$$
podman --runtime runc run -d --name "$name" --label "$LABEL" --read-only --cap-drop=all \
    --cpuset-cpus "$cpus" --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" \
    -p 127.0.0.1::8080 "$IMAGE" >/dev/null
port=$(podman port "$name" 8080/tcp | sed 's/.*://')
wait_for "http://127.0.0.1:$port/help" || { echo "FAILED: the container did not serve"; podman logs "$name"; exit 1; }
check "a password through the published port" \
    grep -qxE '[A-Za-z0-9]{32}' <(curl -s -m 2 "http://127.0.0.1:$port/api/password"; echo)
check "the page through the published port" \
    grep -q 'Generiertes Passwort' <(curl -s -m 2 "http://127.0.0.1:$port/")
check "it logs its start on standard error" grep -q 'Server läuft auf' <(podman logs "$name" 2>&1)
main=$(podman inspect -f '{{.State.Pid}}' "$name")
check "it runs as nobody" grep -qE '^Uid:\s+65534\s' "/proc/$main/status"
check "without capabilities" grep -qE '^CapEff:\s+0+$' "/proc/$main/status"
check "the first process of its namespace" grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$main/status"
cpu_count=$(( $(tr ',' '\n' <<<"$cpus" | wc -l) ))
threads=$(ls "/proc/$main/task" | wc -l)
check "one worker per CPU of its set ($cpus): $threads threads with the main one" \
    test "$threads" = $((cpu_count + 1))
started=$(date +%s%N)
podman stop "$name" >/dev/null
stop_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo "podman stop took $stop_ms ms"
check "podman stop returns within a second" test "$stop_ms" -lt 1000
check "ended as by SIGTERM: status 143" test "$(podman inspect -f '{{.State.ExitCode}}' "$name")" = 143
podman rm -f "$name" >/dev/null

# The binary's own tests, against the image (the host's network, port 8080).
expect_raw_log 'time=.*level=warning'
IN_CONTAINER=1 "$(dirname "$0")/service_test.sh" "$binary" >"$work/service.out" 2>&1
status=$?
grep -E '^FAILED' "$work/service.out"
check "the service test against the image" test "$status" = 0
if command -v node >/dev/null; then
    (cd "$source/tests/browser" && SERVICE=$binary node --test pages.test.mjs) >"$work/browser.out" 2>&1
    status=$?
    grep -E '^not ok' "$work/browser.out"
    [ "$status" = 0 ] || tail -n 40 "$work/browser.out"
    check "the pages in Chromium against the image" test "$status" = 0
fi
finish
