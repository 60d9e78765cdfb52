#!/usr/bin/env bash
# The built binary carries the hardening Debian gives its daemons: position independent,
# RELRO, every symbol bound at start (a lazily bound call would save the vector
# registers, passwords among them, on the stack at its first use), a stack protector,
# and fortified calls.
binary=${1:?usage: hardening_test.sh path/to/password-service}
source "$(dirname "$0")/lib.sh"

check "position independent (type DYN)" grep -q "Type: *DYN" <(readelf -hW "$binary")
check "RELRO" grep -q "GNU_RELRO" <(readelf -lW "$binary")
check "bound at start (BIND_NOW)" grep -qE "\(FLAGS\).*BIND_NOW|Flags:.*NOW" <(readelf -dW "$binary")
check "stack protector" grep -q "__stack_chk_fail" <(readelf --dyn-syms -W "$binary")
check "fortified calls" grep -qE "__[a-z_]+_chk" <(readelf --dyn-syms -W "$binary" | grep -v __stack_chk_fail)
finish
