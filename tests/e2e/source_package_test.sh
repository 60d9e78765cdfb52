#!/usr/bin/env bash
# scripts/package takes the tracked files and nothing else: run by root in a clone that
# another user owns, beside that user's node_modules, build folders and stray files, the
# source package holds exactly the tracked files (less .gitignore, which dpkg-source
# leaves out of every source package) and has the build's version. Outside a clone, the
# same without what no source package should hold. Needs root.
source=${1:?usage: source_package_test.sh path/to/source}
binary=unused
source "$(dirname "$0")/lib.sh"
needs_root "a clone of another user needs root" "$@"
# The source as it is now, committed in a clone of its own.
clone=$work/clone
mkdir "$clone"
git -C "$source" ls-files -z | tar -C "$source" --null -T - -cf - | tar -C "$clone" -xf -
git -C "$clone" init -q
git -C "$clone" add -A
commit() { git -C "$clone" -c user.name=A -c user.email=a@example.org commit -q "$@"; }
commit -m source
# A build between releases.
commit --allow-empty -m later
git -C "$clone" ls-files | grep -vx .gitignore | sort >"$work/tracked"
untracked=(tests/deploy/node_modules/yaml/index.js tests/browser/node_modules/x/package.json
    build/CMakeCache.txt build-image/context/password-service notes.txt)
for file in "${untracked[@]}"; do
    mkdir -p "$clone/$(dirname "$file")"
    echo untracked >"$clone/$file"
done
chmod a+x "$work"
chown -R 65534:65534 "$clone"

packed() { # the files of the source package, without its top folder
    tar -tf "$(ls "$1"/build-package/password-service_*.tar.xz)" | grep -v '/$' | sed 's|^[^/]*/||' | sort
}
"$clone/scripts/package" -S >"$work/package.out" 2>&1
status=$?
[ "$status" = 0 ] || cat "$work/package.out" "$clone/build-package/build.log"
check "root in another user's clone: a source package" test "$status" = 0
packed "$clone" >"$work/packed"
check "it holds the tracked files, no more, no less" diff "$work/tracked" "$work/packed"
expected=$("$clone/scripts/version")
[ "$(. /etc/os-release && echo "$VERSION_ID")" = 12 ] && expected+="~bpo12+1"
check "its version is the build's ($expected)" \
    test "$(sed -n 's/^Version: //p' "$clone"/build-package/*.dsc)" = "$expected"

# The same tree as a tarball would give it: no clone; beside it, another test making
# and removing its build folder all the while (for 60 s at most).
rm -rf "$clone/.git" "$clone/build-package"
(for _ in $(seq 6000); do mkdir -p "$clone/build-image/x" && rm -rf "$clone/build-image"; sleep 0.01; done) &
background "$!"
"$clone/scripts/package" -S >"$work/package.out" 2>&1
status=$?
[ "$status" = 0 ] || cat "$work/package.out"
check "outside a clone, beside another test: a source package" test "$status" = 0
packed "$clone" >"$work/packed"
check "outside a clone: no node_modules, no build folder" \
    test -z "$(grep -E '(^|/)(node_modules|build[^/]*)/' "$work/packed")"
check "outside a clone: every tracked file" test -z "$(comm -23 "$work/tracked" "$work/packed")"
finish
