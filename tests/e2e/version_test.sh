#!/usr/bin/env bash
# scripts/version in a small clone made here, commit by commit: the release is the
# changelog's version; each later commit builds a version after it and after the commits
# before it, and the next release comes after them all, as dpkg orders versions. A fix
# to an entry's text is no release; outside a clone the version is the changelog's; run
# by root in another user's clone, git is not refused.
source=${1:?usage: version_test.sh path/to/source}
binary=unused
source "$(dirname "$0")/lib.sh"
repo=$work/repo
mkdir -p "$repo/scripts" "$repo/debian"
cp "$source/scripts/version" "$source/scripts/git-as-owner" "$repo/scripts/"
entry() { # version, date
    printf 'password-service (%s) trixie; urgency=medium\n\n  * %s\n\n -- A <a@example.org>  %s\n\n' \
        "$1" "Release $1." "$(LC_ALL=C date -u -R -d "$2")"
}
entry 1.0 2027-01-01T10:00:00Z >"$repo/debian/changelog"
commit() { # date, message
    git -C "$repo" add -A
    GIT_COMMITTER_DATE=$1 GIT_AUTHOR_DATE=$1 git -C "$repo" -c user.name=A -c user.email=a@example.org \
        commit -q -m "$2"
}
version() { "$repo/scripts/version" "$@"; }
git -C "$repo" init -q
commit 2027-01-01T10:00:00Z release
release=$(version)
check "the release commit: the changelog's version ($release)" test "$release" = 1.0
check "its revision is the commit" test "$(version revision)" = "$(git -C "$repo" rev-parse HEAD)"

echo a >"$repo/a"
commit 2027-01-02T09:30:00Z one
first=$(version)
check "a commit after it: $first" test "$first" = "1.0+git20270102.093000.$(git -C "$repo" rev-parse --short=12 HEAD)"
check "its date is the commit's" test "$(version date)" = "$(date -u -d 2027-01-02T09:30:00Z +%s)"
# Later the same day, an hour with fewer digits than the one before.
echo b >"$repo/a"
commit 2027-01-02T10:15:00Z two
second=$(version)
sed -i 's/Release 1.0./Release 1.0, the first./' "$repo/debian/changelog"
commit 2027-01-03T08:00:00Z 'changelog: wording'
reworded=$(version)
check "a fix to an entry's text is no release ($reworded)" test "${reworded#1.0+git}" != "$reworded"
{ entry 1.1 2027-01-04T12:00:00Z; cat "$repo/debian/changelog"; } >"$work/changelog"
mv "$work/changelog" "$repo/debian/changelog"
commit 2027-01-04T12:00:00Z 'release 1.1'
next=$(version)
check "the next release: $next" test "$next" = 1.1
while read -r older newer; do
    check "dpkg orders $older before $newer" dpkg --compare-versions "$older" lt "$newer"
done <<ORDER
$release $first
$first $second
$second $reworded
$reworded $next
$first~bpo12+1 $first
1.0~bpo12+1 $first~bpo12+1
ORDER

# A copy without git: the changelog's version, no revision.
mkdir "$work/copy"
cp -r "$repo/scripts" "$repo/debian" "$work/copy/"
check "outside a clone: the changelog's version" test "$("$work/copy/scripts/version")" = 1.1
check "outside a clone: no revision" test -z "$("$work/copy/scripts/version" revision)"

if [ "$(id -u)" = 0 ]; then
    git -C "$repo" checkout -q HEAD~1
    chown -R 65534:65534 "$repo"
    chmod a+x "$work"
    check "root in another user's clone: the same version" test "$(version 2>&1)" = "$reworded"
else
    echo "skipped: root in another user's clone (needs root)"
fi
finish
