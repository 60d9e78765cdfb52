# Shared by the end-to-end scripts, sourced after `binary` is set: a temporary folder,
# starting the service and waiting for its port, checks with a tally, and a teardown
# that stops everything the script started and fails the script when the service wrote
# anything to standard error that the script did not expect.
#
#   start_service [command prefix...]  runs "$binary" (under the prefix, e.g. prlimit)
#                                      with its standard error in $work/service.err;
#                                      sets $pid; exits when it does not respond
#   stop_service                       kills it and waits
#   expect_log REGEX                   a log line the service may write besides start-up
#   expect_raw_log REGEX               a line without the log's date and time
#   check DESCRIPTION COMMAND...       counts a failure when the command fails, and
#                                      fails too (check ... || show what went wrong)
#   background PID                     one more process for the teardown to kill
#   on_teardown COMMAND...             one more thing to undo (a namespace, say)
#   client=(...)                       a prefix for the clients that wait_for runs
#   ready_url=...                      what start_service waits for (127.0.0.1)
#   finish                             prints the tally; the exit status says it all
#   needs_root WHY "$@"                as root it returns; else the script runs again
#                                      as root through sudo, where the user may use it
#                                      without a password, or is skipped saying WHY
#   give_back PATH...                  run through sudo: the user gets PATH back
#   allowed_cpus N                     the first N CPUs this process may use, as
#                                      podman --cpuset-cpus takes them (0,1 or 3,5)
set -uo pipefail

work=$(mktemp -d)
failures=0
pid=
others=()
undo=()
client=()
ready_url=http://127.0.0.1:8080/
expected_log=('Server läuft auf http://localhost:8080$' 'Plain-Text-Passwort: curl http://localhost:8080/api/password$')
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
expected_log=("${expected_log[@]/#/^$stamp }")

teardown() {
    local status=$?
    for other in "${others[@]}"; do kill "$other" 2>/dev/null; done
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    wait 2>/dev/null
    for command in "${undo[@]}"; do eval "$command"; done
    if [ -s "$work/service.err" ]; then
        local pattern unexpected
        pattern=$(printf "%s|" "${expected_log[@]}")
        unexpected=$(grep -vE "${pattern%|}" "$work/service.err")
        if [ -n "$unexpected" ]; then
            echo "FAILED: the service wrote what nobody expected on standard error:"
            echo "$unexpected"
            status=1
        fi
    fi
    rm -rf "$work"
    exit "$status"
}
trap teardown EXIT

expect_log() { expected_log+=("^$stamp $1"); }
expect_raw_log() { expected_log+=("^$1"); }
background() { others+=("$1"); }
on_teardown() { undo+=("$(printf '%q ' "$@")"); }

needs_root() { # why, the script's arguments
    local why=$1
    shift
    [ "$(id -u)" = 0 ] && return 0
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        trap - EXIT
        rm -rf "$work"
        # As root in the user's own clone, which git would otherwise refuse to read;
        # that clone only, so that a test of other users' clones still meets the refusal.
        local clone
        clone=$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null) || clone=
        exec sudo -n env ${clone:+GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$clone"} \
            ${DEB_BUILD_OPTIONS:+DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} "$0" "$@"
    fi
    echo "skipped: $why (not root, and no sudo without a password)"
    exit 77
}

give_back() { # paths
    [ -n "${SUDO_UID:-}" ] || return 0
    local path
    for path in "$@"; do on_teardown chown -Rf "$SUDO_UID:$SUDO_GID" "$path"; done
}

allowed_cpus() { # count
    local part cpus=() parts
    IFS=, read -ra parts < <(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status)
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
            mapfile -t -O "${#cpus[@]}" cpus < <(seq "${part%-*}" "${part#*-}")
        else
            cpus+=("$part")
        fi
    done
    local IFS=,
    echo "${cpus[*]:0:$1}"
}

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
        return 1
    fi
}

# Waits up to five seconds for a response at the URL; no longer than the process
# given serves it, if one is (a service that died answers nothing).
wait_for() { # url [pid]
    for _ in $(seq 50); do
        "${client[@]}" curl -s -o /dev/null -m 1 "$1" && return 0
        [ -z "${2:-}" ] || kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

start_service() {
    "$@" "$binary" 2>>"$work/service.err" &
    pid=$!
    if ! wait_for "$ready_url" "$pid" || ! kill -0 "$pid" 2>/dev/null; then
        kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "FAILED: the service ended with status $?"; }
        echo "FAILED: the service did not start (is port 8080 taken?); it said:"
        tail -n 40 "$work/service.err"
        exit 1
    fi
}

stop_service() {
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=
}

finish() {
    echo "$failures failed"
    [ "$failures" = 0 ]
    exit
}
