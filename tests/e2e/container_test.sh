#!/usr/bin/env bash
# The container image as an administrator runs it: built offline from deploy/Containerfile
# by scripts/image, small, one executable run as nobody. Run read-only without
# capabilities behind a published port, it serves; it starts one worker per CPU of its
# CPU set; `podman stop` ends it at once with status 143 (as the container's first
# process a signal has no default action). Then the tests written for the binary run
# against the image: the service test, and the pages in Chromium; and the image under
# the manifest's memory limit with thousands of clients that do not read. Cleans up its
# containers and image, also on failure. Needs root and podman with runc.
source=${1:?usage: container_test.sh path/to/source path/to/hold-connections}
hold=${2:?usage: container_test.sh path/to/source path/to/hold-connections}
binary=$(cd "$(dirname "$0")" && pwd)/in_container.sh
source "$(dirname "$0")/lib.sh"
if ! command -v podman >/dev/null; then
    echo "skipped: the container tests need podman"
    exit 77
fi
needs_root "the container tests need root" "$@"
give_back "$source/build-image"
export IMAGE=localhost/password-service-test:$$ LABEL=password-service-test=$$
remove_containers() { podman ps -aq --filter "label=$LABEL" | xargs -r podman rm -f >/dev/null; }
remove_image() { podman rmi -f "$IMAGE" >/dev/null 2>&1; }
on_teardown remove_image
on_teardown remove_containers

# The untagged images: what a build leaves behind of its steps. Tagged ones are not
# looked at, since the package tests import and remove theirs meanwhile.
images() { podman images -a --no-trunc --format '{{.ID}} {{.Repository}}' | awk '$2 == "<none>" {print $1}' | sort; }
images_before=$(images)
"$source/scripts/image" "$IMAGE" >"$work/image.out" 2>&1 || {
    cat "$work/image.out"
    exit 1
}
# Built again from the same sources, with nothing of the first build left to reuse:
# the same image.
first=$(podman image inspect -f '{{.Id}}' "$IMAGE")
check "no intermediate images left" test "$(images)" = "$images_before"
remove_image
"$source/scripts/image" "$IMAGE" >"$work/image.out" 2>&1 || {
    cat "$work/image.out"
    exit 1
}
second=$(podman image inspect -f '{{.Id}}' "$IMAGE")
echo "image IDs of two builds: $first $second"
check "reproducible: the same image ID from two builds" test "$first" = "$second"
label() { podman image inspect -f "{{index .Labels \"org.opencontainers.image.$1\"}}" "$IMAGE"; }
version=$("$source/scripts/version")
check "labelled: title, version $version, licence" \
    test "$(label title) $(label version) $(label licenses)" = "password-service $version MIT"
check "labelled: the commit as its revision, and no source without an address" \
    test "$(label revision)" = "$("$source/scripts/version" revision)" -a -z "$(label source)"
check "the build's manifest names this image" \
    grep -qx " *image: $IMAGE" "$source/build-image/kubernetes.yaml"
linked=$source/build-image/password-service
check "a static PIE: position independent, no interpreter" \
    bash -c "readelf -hW '$linked' | grep -q 'Type: *DYN' && ! readelf -lW '$linked' | grep -q INTERP"
check "with RELRO, bound at start" bash -c "readelf -lW '$linked' | grep -q GNU_RELRO && readelf -dW '$linked' | grep -q BIND_NOW"
size=$(podman image inspect -f '{{.Size}}' "$IMAGE")
echo "image size: $size bytes"
check "the image is small (under 4 MB)" test "$size" -lt 4000000
check "one layer with one file" test "$(podman image inspect -f '{{len .RootFS.Layers}}' "$IMAGE")" = 1
check "it runs as nobody" test "$(podman image inspect -f '{{.Config.User}}' "$IMAGE")" = 65534:65534

source "$(dirname "$0")/podman_limits.sh"
if ! said=$(can_run_containers "$IMAGE"); then
    # What was checked of the image stands; the rest needs a container that runs.
    [ "$failures" = 0 ] || finish
    echo "skipped: this machine cannot run a container ($said); the image was built and checked"
    exit 77
fi

# As the README runs it, on a port of its own on loopback and two CPUs (one where the
# host has one), of those this process may use.
cpus=$(allowed_cpus 2)
name=password-service-test-$$
podman --runtime runc run -d --name "$name" --label "$LABEL" --read-only --cap-drop=all \
    --security-opt no-new-privileges --cpuset-cpus "$cpus" "${podman_limits[@]}" \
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
check "no new privileges" grep -qE '^NoNewPrivs:\s+1$' "/proc/$main/status"
check "the first process of its namespace" grep -qE '^NSpid:\s+[0-9]+\s+1$' "/proc/$main/status"
cpu_count=$(( $(tr ',' '\n' <<<"$cpus" | wc -l) ))
threads=$(ls "/proc/$main/task" | wc -l)
check "one worker per CPU of its set ($cpus): $threads threads with the main one" \
    test "$threads" = $((cpu_count + 1))
# How long `podman stop` takes is mostly podman's own work, which a busy machine slows
# (past a second under a parallel build): the faster of two stops counts, and it only
# has to come well before podman's 10-second grace period, after which SIGKILL would
# end it with status 137.
stop_ms=
for attempt in 1 2; do
    [ "$attempt" = 2 ] && podman start "$name" >/dev/null && wait_for "http://127.0.0.1:$port/help"
    started=$(date +%s%N)
    podman stop "$name" >/dev/null
    took=$(( ($(date +%s%N) - started) / 1000000 ))
    echo "podman stop took $took ms"
    [ -z "$stop_ms" ] || [ "$took" -lt "$stop_ms" ] && stop_ms=$took
    check "ended as by SIGTERM: status 143" test "$(podman inspect -f '{{.State.ExitCode}}' "$name")" = 143
done
check "podman stop returns well before the grace period" test "$stop_ms" -lt 5000
podman rm -f "$name" >/dev/null

# The binary's own tests, against the image (the host's network, port 8080).
expect_raw_log 'time=.*level=warning'
IN_CONTAINER=1 "$(dirname "$0")/service_test.sh" "$binary" >"$work/service.out" 2>&1
status=$?
[ "$status" = 0 ] || cat "$work/service.out"
check "the service test against the image" test "$status" = 0
if command -v node >/dev/null; then
    (cd "$source/tests/browser" && SERVICE=$binary SCREENSHOT_DIR=$work/screenshots node --test pages.test.mjs) >"$work/browser.out" 2>&1
    status=$?
    grep -E '^not ok' "$work/browser.out"
    [ "$status" = 0 ] || tail -n 40 "$work/browser.out"
    check "the pages in Chromium against the image" test "$status" = 0
fi

"$(dirname "$0")/memory_limit_test.sh" "$hold" >"$work/memory.out" 2>&1
status=$?
grep -E '^(ok|FAILED|peak)' "$work/memory.out"
[ "$status" = 0 ] || cat "$work/memory.out"
check "under 128 MiB, thousands of clients that do not read" test "$status" = 0

# The Kubernetes manifest as scripts/image made it for podman, played as the README
# says: the Deployment's pod, with the manifest's security settings, serving on the
# host's port 8080, with no health check that podman would run inside the container.
cp "$source/build-image/podman-kube.yaml" "$work/kubernetes.yaml"
# The same limits, for the containers kube play makes.
printf '[containers]\ndefault_ulimits = ["nofile=%s:%s", "nproc=%s:%s"]\n' \
    "$nofile" "$nofile" "$nproc" "$nproc" >"$work/containers.conf"
kube() { CONTAINERS_CONF=$work/containers.conf timeout 120 podman --runtime runc kube "$@"; }
# podman builds the pods' pause image on first use; one it built here goes again.
kube_down() {
    kube down "$work/kubernetes.yaml" >/dev/null 2>&1
    [ -n "$pause_was_there" ] || podman rmi -f "$(podman images -q localhost/podman-pause)" >/dev/null 2>&1
}
pause_was_there=$(podman images -q localhost/podman-pause)
on_teardown kube_down
kube play "$work/kubernetes.yaml" >"$work/kube.out" 2>&1 || cat "$work/kube.out"
check "podman kube play: the pod serves passwords" \
    bash -c "for _ in \$(seq 50); do curl -s -m 1 http://127.0.0.1:8080/api/password | grep -qxE '[A-Za-z0-9]{32}' && exit 0; sleep 0.1; done; exit 1"
container=$(podman ps -q --filter "ancestor=$IMAGE" | head -n 1)
main=$(podman inspect -f '{{.State.Pid}}' "$container")
status=$(cat "/proc/$main/status")
check "podman kube play: as nobody, without capabilities" \
    bash -c "grep -qE '^Uid:\s+65534\s' <<<'$status' && grep -qE '^CapEff:\s+0+$' <<<'$status'"
check "podman kube play: a read-only root" test "$(podman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true
check "podman kube play: no health check run inside the container" \
    test -z "$(podman inspect -f '{{if .Config.Healthcheck}}{{.Config.Healthcheck.Test}}{{end}}' "$container")"
threads=$(ls "/proc/$main/task" | wc -l)
workers=$(( $(nproc) < 2 ? $(nproc) : 2 ))
check "podman kube play: one worker per CPU of the limit (2, or fewer CPUs here): $threads threads with the main one" \
    test "$threads" = $((workers + 1))
kube_down
finish
