#!/usr/bin/env bash
# The image under the memory limit the Kubernetes manifest gives its pod: 128 MiB and no
# swap, run by podman with runc on the host's network (port 8080). 4,000 clients that
# each pipeline 100 KB of page requests and never read, with ordinary clients beside
# them: the kernel does not kill the container, every ordinary client is served, and
# once the attackers are gone it serves as before. Prints the control group's peak.
# IMAGE names the image and LABEL marks the container for the caller's cleanup; the
# argument is bench/hold_connections.cpp as built. Bounded: the attackers are reset by
# the service's write timeout (10 s), and every wait here ends by itself.
hold=${1:?usage: memory_limit_test.sh path/to/hold-connections}
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/podman_limits.sh"
attackers=4000
ordinary=200

# Two CPUs, as the manifest gives the pod (one where the host has one), of those this
# process may use.
cpus=$(allowed_cpus 2)
name=password-service-memory-$$
podman --runtime runc run -d --name "$name" --label "${LABEL:?}" --network host --read-only \
    --cap-drop=all --cpuset-cpus "$cpus" --memory 128m --memory-swap 128m "${podman_limits[@]}" \
    "${IMAGE:?}" >/dev/null
on_teardown podman rm -f "$name"
if ! wait_for http://127.0.0.1:8080/help; then
    echo "FAILED: the container did not serve"
    podman logs "$name"
    exit 1
fi
main=$(podman inspect -f '{{.State.Pid}}' "$name")
# The container's memory control group, as the host sees it: cgroup v2's single
# hierarchy, or v1's memory controller.
if grep -q '^0::' "/proc/$main/cgroup" && [ -e /sys/fs/cgroup/cgroup.controllers ]; then
    group=/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$main/cgroup")
    peak_file=$group/memory.peak
else
    group=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:memory://p' "/proc/$main/cgroup")
    peak_file=$group/memory.max_usage_in_bytes
fi

# Ordinary clients, from the moment the attackers start: the page and a password by
# turns, each within 5 s.
ordinary_clients() {
    for i in $(seq "$ordinary"); do
        path=/api/password
        [ $((i % 2)) = 0 ] && path=/
        curl -s -o /dev/null -m 5 -w '%{http_code}\n' "http://127.0.0.1:8080$path"
        sleep 0.03
    done >"$work/ordinary"
}
ordinary_clients &
clients=$!
background "$clients"
coproc ATTACK { "$hold" 8080 "$attackers" pipeline 100000 2>&1; }
background "$ATTACK_PID"
read -t 60 -r ready <&"${ATTACK[0]}"
check "$attackers attackers pipelined 100 KB each (or were reset): ${ready:-nothing said}" \
    test "$ready" = ready
wait "$clients"
served=$(grep -c '^200$' "$work/ordinary")
check "ordinary clients beside them: $served of $ordinary served" test "$served" = "$ordinary"
state=$(podman inspect -f '{{.State.Running}} {{.State.OOMKilled}} {{.State.ExitCode}}' "$name")
check "not killed (running, OOM-killed, exit status: $state)" test "$state" = "true false 0"
[ -r "$peak_file" ] && echo "peak memory of the container: $(( $(cat "$peak_file") / 1024 / 1024 )) MiB"

# The attackers go (their write timeout may have reset them already); then it serves.
eval "exec ${ATTACK[1]}>&-"
wait "$ATTACK_PID" 2>/dev/null
check "after them, a password" \
    grep -qxE '[A-Za-z0-9]{32}' <(curl -s -m 5 http://127.0.0.1:8080/api/password; echo)
check "after them, the page" grep -q 'Generiertes Passwort' <(curl -s -m 5 http://127.0.0.1:8080/)
check "still the same process" test "$(podman inspect -f '{{.State.Pid}}' "$name")" = "$main"
finish
