#!/usr/bin/env bash
# The test command's last lines, from what this machine's CTest writes: every test that
# did not run is named with its reason, a script's own ("skipped: ..." before exit 77) or
# GoogleTest's (GTEST_SKIP's message), and no test that ran, passed or failed; a run
# that left no results says so; a run with nothing skipped says "Skipped: none".
summary=${1:?usage: skip_summary_test.sh path/to/skipped.py}
binary=unused
source "$(dirname "$0")/lib.sh"

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME needs_root COMMAND sh -c "echo starting; echo 'skipped: network namespaces need root'; exit 77")
set_tests_properties(needs_root PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Descriptors.Many COMMAND sh -c "printf '[ RUN      ] Descriptors.Many\nattack_test.cpp:439: Skipped\nneeds 4100 descriptors\n\n[  SKIPPED ] Descriptors.Many (0 ms)\n'")
set_tests_properties(Descriptors.Many PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME passes COMMAND sh -c "echo 'skipped: words in a passing test'")
add_test(NAME fails COMMAND sh -c "echo 'skipped: words in a failing test'; exit 1")
add_test(NAME all_fine COMMAND true)
END
cmake -S "$work/project" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --output-junit results.xml >/dev/null 2>&1
ctest --test-dir "$work/build" -R all_fine --output-junit none.xml >/dev/null
out=$(python3 "$summary" "build=$work/build/results.xml" "again=$work/build/none.xml" \
    "stopped=$work/build/missing.xml")
echo "$out"
check "the skipped ones, each with its reason, and no other" test "$(grep '^  ' <<<"$out")" = \
"  build: needs_root: network namespaces need root
  build: Descriptors.Many: needs 4100 descriptors"
check "a run without results is named" grep -q '^stopped: no results to read' <<<"$out"
none=$(python3 "$summary" "build=$work/build/none.xml")
check "nothing skipped: \"Skipped: none\"" test "$none" = "Skipped: none"
finish
