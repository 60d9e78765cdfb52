# Sourced by the scripts that run containers: the limits podman gives a container, set
# to what this host allows, since podman's defaults may be above them (it then fails
# to start the container). At most 4,096 processes, which is plenty for one service.
#   nofile, nproc          the numbers
#   podman_limits=(...)    the --ulimit options for podman run
#   can_run_containers IMAGE [COMMAND...]  whether this machine can run a container at
#                          all (inside another container it may not); podman's words if not
nofile=$(ulimit -Hn)
nproc=$(( $(ulimit -Hu) < 4096 ? $(ulimit -Hu) : 4096 ))
podman_limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")

# A container of the image created and set up by the runtime, not started, with nothing
# asked of it that a test asks (no CPU set, no port): what fails here is the machine's.
can_run_containers() { # image [command...]
    local id said status=0
    said=$(mktemp)
    # Only standard output is the container's ID: podman may warn on standard error.
    id=$(podman --runtime runc create --network none "${podman_limits[@]}" "$@" 2>"$said") &&
        podman init "$id" >/dev/null 2>>"$said" || status=1
    [ -z "$id" ] || podman rm -f "$id" >/dev/null 2>&1
    [ "$status" = 0 ] || grep -v '^time=' "$said" | tail -n 1
    rm -f "$said"
    return "$status"
}
