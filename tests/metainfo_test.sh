#!/usr/bin/env bash
# The AppStream metadata's newest release against debian/changelog: the
# project's version, on the date of the changelog's first entry for it
# (what an archive adds later, a rebuild or a revision, is the same
# release). Without debian/ there is nothing to agree with.
set -uo pipefail
root=${1:?usage: metainfo_test.sh SOURCEDIR}
cd "$root" || exit 1
meta=docs/invalid.packaging.vorbel.metainfo.xml
[ -f debian/changelog ] || { echo "no debian/changelog: skipped"; exit 77; }
version=$(sed -n 's/^project(vorbel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
release=$(grep -o '<release [^>]*>' "$meta" | head -1)
mversion=$(sed -n 's/.* version="\([^"]*\)".*/\1/p' <<<"$release")
mdate=$(sed -n 's/.* date="\([^"]*\)".*/\1/p' <<<"$release")

# Each entry's version and the date of its trailer line, newest first.
entries=$(awk '/^vorbel \(/ { v = $2; gsub(/[()]/, "", v) }
               /^ -- / { sub(/.*>  /, ""); print v "\t" $0 }' debian/changelog)
upstream() { sed -E 's/^[0-9]+://; s/[-+~].*//' <<<"$1"; }
cdate=
while IFS=$'\t' read -r v d; do
    [ "$(upstream "$v")" = "$version" ] && cdate=$d
done <<<"$entries"
fail=0
if [ "$mversion" != "$version" ]; then
    echo "FAIL: $meta's newest release is \"$mversion\", the project's version $version"
    fail=1
fi
if [ -z "$cdate" ]; then
    echo "FAIL: debian/changelog has no entry for version $version"
    exit 1
fi
# The day as the entry gives it, in its own zone.
day=$(LC_ALL=C date -d "$(sed -E 's/ [0-9:]+ [-+][0-9]{4}$//' <<<"$cdate")" +%F)
if [ "$mdate" != "$day" ]; then
    echo "FAIL: $meta dates release $mversion $mdate; debian/changelog's first entry for it, $day ($cdate)"
    fail=1
fi
[ $fail -eq 0 ] && echo "ok: release $mversion of $mdate, as debian/changelog has it"
exit $fail
