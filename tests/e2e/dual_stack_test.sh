#!/usr/bin/env bash
# The binary in a network namespace of its own whose net.ipv6.bindv6only is 1, as some
# hosts set it: its one listening socket must still take IPv4 (127.0.0.1, where a proxy
# on the same host forwards to) as well as IPv6.
binary=${1:?usage: dual_stack_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"
needs_root "network namespaces need root" "$@"

ns=password-service-v6only-$$
ip netns add "$ns" || exit 1
on_teardown ip netns delete "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv6.bindv6only=1
client=(ip netns exec "$ns")
ready_url="http://[::1]:8080/" # so that IPv4 is what the checks below look at
start_service ip netns exec "$ns"

password() { "${client[@]}" curl -s -m 2 "$1"; echo; }
check "bindv6only is 1 in the namespace" test "$(ip netns exec "$ns" sysctl -n net.ipv6.bindv6only)" = 1
check "IPv4 over 127.0.0.1" grep -qxE '[A-Za-z0-9]{32}' <(password http://127.0.0.1:8080/api/password)
check "IPv6 over [::1]" grep -qxE '[A-Za-z0-9]{32}' <(password "http://[::1]:8080/api/password")
finish
