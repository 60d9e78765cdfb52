#!/usr/bin/env bash
# Runs the image in the foreground as if it were the binary, for the tests written for
# the binary: its standard error is the caller's, a SIGTERM to this process reaches the
# service (podman passes signals on), and it uses the host's network, so port 8080 on
# 127.0.0.1 and ::1 is the service's own. Read-only, without capabilities, as nobody.
# IMAGE names the image, LABEL marks the container for the caller's cleanup.
source "$(dirname "$0")/podman_limits.sh"
exec podman --runtime runc run --rm --label "${LABEL:?}" --network host --read-only \
    --cap-drop=all --env TZ "${podman_limits[@]}" "${IMAGE:?}"
