# Sourced by the scripts that run containers: the limits podman gives a container, set
# to what this host allows, since podman's defaults may be above them (it then fails
# to start the container). At most 4,096 processes, which is plenty for one service.
#   nofile, nproc          the numbers
#   podman_limits=(...)    the --ulimit options for podman run
nofile=$(ulimit -Hn)
nproc=$(( $(ulimit -Hu) < 4096 ? $(ulimit -Hu) : 4096 ))
podman_limits=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
