#!/usr/bin/env bash
# The versions an archive gives the package build, and those it must not:
# each planted as the first entry of a copy of debian/changelog, checked
# as configuring checks it; then whole copies of the tree configured with
# a rebuild's version, a wrong one, and no debian/ at all.
set -uo pipefail
root=${1:?usage: version_test.sh SOURCEDIR}
version=$(sed -n 's/^project(vorbel VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no project(VERSION) in $root/CMakeLists.txt"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

plant() {  # changelog, version: the changelog with its first entry at that version
    sed "1s/^vorbel ([^)]*)/vorbel ($2)/" "$root/debian/changelog" >"$1"
}
check() {  # version, accepted|refused
    plant "$scratch/changelog" "$1"
    if cmake -DCHANGELOG="$scratch/changelog" -DVERSION="$version" \
        -P "$root/cmake/changelog.cmake" >"$scratch/out" 2>&1; then
        got=accepted
    else
        got=refused
    fi
    if [ "$got" = "$2" ]; then
        echo "ok: $1 $got"
    else
        echo "FAIL: $1 $got, should be $2: $(cat "$scratch/out")"
        fail=1
    fi
}
next=${version%.*}.$((${version##*.} + 1))
for v in "$version" "$version-1" "$version+b1" "$version-1+b1" "$version+nmu1" \
    "$version-1.1" "$version+deb13u1" "$version-1+deb12u2" "$version~bpo12+1" \
    "$version-2~bpo13+1" "1:$version-3" "$version-1+deb12u1+b2" "$version~bpo12+1+b1"; do
    check "$v" accepted
done
for v in "$next" "$next+b1" "$version.1" "${version%.*}" "1$version" "$version""0-1" "x$version" \
    "$version~rc1" "$version+git20261201" "$version-1~rc1" "$version+dfsg" "$version-1+b"; do
    check "$v" refused
done

# The same check, as configuring the whole tree makes it.
tree() {  # directory: a copy of the source tree
    mkdir "$1"
    for f in CMakeLists.txt main.cpp cmake evolution display harness tests tools bench docs debian; do
        cp -R "$root/$f" "$1/"
    done
}
configure() {  # directory, what to build, expected: accepted|refused
    if cmake -S "$1" -B "$1/build" -DVORBEL_TESTS=OFF -DVORBEL_BENCH=OFF -DVORBEL_TOOLS=OFF \
        >"$1.log" 2>&1 && { [ -z "$2" ] || cmake --build "$1/build" --target "$2" >>"$1.log" 2>&1; }; then
        got=accepted
    else
        got=refused
    fi
    if [ "$got" = "$3" ]; then
        echo "ok: $(basename "$1") $got${2:+, $2 built}"
    else
        echo "FAIL: $(basename "$1") $got, should be $3:"
        tail -20 "$1.log"
        fail=1
    fi
}
# A binNMU's entry on top, days after the release's own: the man page
# keeps the release's day, whatever SOURCE_DATE_EPOCH the rebuild has.
tree "$scratch/binnmu"
# The release's own entry is the oldest for its version: a package build
# may have put a binNMU of its own on top already.
released=$(awk -v v="$version" '/^vorbel \(/ { e = $2; gsub(/[()]/, "", e); sub(/^[0-9]+:/, "", e)
                                              ours = index(e, v) == 1 && substr(e, length(v) + 1) !~ /^[0-9.]/ }
                                /^ -- / && ours { d = $0; sub(/.*>  /, "", d) }
                                END { print d }' "$root/debian/changelog")
{
    echo "vorbel ($version+b1) unstable; urgency=medium, binary-only=yes"
    echo
    echo "  * Binary-only non-maintainer upload for amd64; no source changes."
    echo
    echo " -- buildd <buildd@packaging.invalid>  Sat, 09 Jan 2027 08:00:00 +0000"
    echo
    cat "$root/debian/changelog"
} >"$scratch/binnmu/debian/changelog"
SOURCE_DATE_EPOCH=1799481600 configure "$scratch/binnmu" "" accepted
want=$(LC_ALL=C date -d "$(sed -E 's/ [0-9:]+ [-+][0-9]{4}$//' <<<"$released")" +%F)
got=$(sed -n 's/^\.TH VORBEL 1 "\([^"]*\)".*/\1/p' "$scratch/binnmu/build/vorbel.1")
if [ "$got" = "$want" ]; then
    echo "ok: the binNMU's man page is dated $got, the release's day"
else
    echo "FAIL: the binNMU's man page is dated \"$got\", not $want, the day of release $version"
    fail=1
fi
# A release candidate before the release: the man page has the release's
# day, not the candidate's.
{
    echo "vorbel ($version) unstable; urgency=medium"
    echo
    echo "  * The release."
    echo
    echo " -- A Maintainer <a@packaging.invalid>  Mon, 02 Mar 2026 10:00:00 +0000"
    echo
    echo "vorbel ($version~rc1) unstable; urgency=medium"
    echo
    echo "  * A release candidate."
    echo
    echo " -- A Maintainer <a@packaging.invalid>  Sun, 01 Feb 2026 10:00:00 +0000"
} >"$scratch/rc-changelog"
said=$(cmake -DCHANGELOG="$scratch/rc-changelog" -DVERSION="$version" -DDATE=ON \
    -P "$root/cmake/changelog.cmake" 2>&1)
if [ "$said" = "release date: 2026-03-02" ]; then
    echo "ok: a release candidate's entry does not date the release: $said"
else
    echo "FAIL: with a release candidate before it, the release is dated: $said"
    fail=1
fi
tree "$scratch/other-upstream"
plant "$scratch/other-upstream/debian/changelog" "$next-1"
configure "$scratch/other-upstream" "" refused
# CMake wraps a long message over lines.
tr -s ' \n' '  ' <"$scratch/other-upstream.log" | grep -q "not version $version of project()" ||
    { echo "FAIL: the refusal does not name the version"; fail=1; }
tree "$scratch/no-debian"
rm -r "$scratch/no-debian/debian"
configure "$scratch/no-debian" vorbel accepted
exit $fail
