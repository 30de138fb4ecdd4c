#!/usr/bin/env bash
# The tools that empty or fill a directory refuse one they did not make:
# a user's files given by mistake (tools/sysroot arm64 ~, tools/emulated
# arm64 ~ ...) stay as they were. And
# the subordinate ids tools/debcheck gives root overlap no one's.
# (tools/package builds in a scratch directory of its own and only adds
# its .deb to the one it is given.)
set -uo pipefail
tools=${1:?usage: tools_test.sh TOOLSDIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

check() {  # name, command...: must fail, naming the directory, and leave it whole
    local name=$1
    shift
    mkdir -p "$scratch/$name/keep"
    echo precious >"$scratch/$name/keep/file"
    out=$("$@" "$scratch/$name" 2>&1)
    status=$?
    if [ "$status" -eq 0 ] || [ "$(cat "$scratch/$name/keep/file" 2>/dev/null)" != precious ] ||
        ! grep -q "not touching it" <<<"$out"; then
        echo "FAIL: $name: status $status, output: $out"
        fail=1
    else
        echo "ok: $name: refused, the directory kept: $out"
    fi
}
sysroot() { "$tools/sysroot" arm64 "$1"; }
check sysroot sysroot
emulated() { "$tools/emulated" arm64 "$1" true; }
check emulated emulated

# A skip that tests/mayskip allows passes; any other fails, named.
skiplog() {  # the tests ctest said it skipped
    echo "The following tests did not run:"
    for t; do echo "	 33 - $t (Skipped)"; done
}
skiplog window_test.libraries_of_its_own_machine >"$scratch/allowed.log"
skiplog window_test.libraries_of_its_own_machine "managers/close_test.x/mutter" >"$scratch/other.log"
if out=$("$tools/skipcheck" "$scratch/allowed.log" 2>&1); then
    echo "ok: an allowed skip passes: $out"
else
    echo "FAIL: an allowed skip failed: $out"
    fail=1
fi
if out=$("$tools/skipcheck" "$scratch/other.log" 2>&1) ||
    ! grep -q "managers/close_test.x/mutter skipped, but this machine can run it" <<<"$out"; then
    echo "FAIL: a skip tests/mayskip does not list passed, or was not named: $out"
    fail=1
else
    echo "ok: a skip not listed fails, named: $out"
fi

# Root's subordinate ids, where it has none, go past every range given:
# each case the two files as found, and the line root must get in each.
# They are added by shadow's usermod, in a root of the test's own, which
# only root may do.
subids() {  # name, subuid, subgid, root's line in subuid, in subgid[, absent]
    local r=$scratch/subids-$1 d=$scratch/subids-$1/etc
    mkdir -p "$d"
    grep '^root:' /etc/passwd >"$d/passwd"
    grep '^root:' /etc/group >"$d/group"
    echo 'root:*:20000:0:99999:7:::' >"$d/shadow"
    echo 'root:*::' >"$d/gshadow"
    printf '%b' "$2" >"$d/subuid"
    printf '%b' "$3" >"$d/subgid"
    cp "$d/subuid" "$d/subuid.before"
    cp "$d/subgid" "$d/subgid.before"
    [ "${6:-}" = absent ] && rm "$d/subuid" "$d/subgid"
    out=$(bash -c '. "$0"; giverootsubids "$1"' "$tools/lib/subids.sh" "$r" 2>&1)
    local f want ok=true
    for f in subuid subgid; do
        [ $f = subuid ] && want=$4 || want=$5
        # What was there stays as it was, line for line, before root's.
        if [ "$(head -c "$(stat -c %s "$d/$f.before")" "$d/$f")" != "$(cat "$d/$f.before")" ] ||
            [ "$(grep -E '^(root|0):' "$d/$f")" != "$want" ]; then
            ok=false
        fi
    done
    if $ok; then
        echo "ok: subids $1: $(grep -hE '^(root|0):' "$d/subuid" "$d/subgid" | tr '\n' ' ')"
    else
        echo "FAIL: subids $1: want \"$4\" and \"$5\"; got:"
        cat "$d/subuid" "$d/subgid"
        echo "$out"
        fail=1
    fi
}
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: subordinate ids, which only root may add"
    exit $fail
fi
subids empty '' '' root:100000:65536 root:100000:65536
subids first-user 'dev:100000:65536\n' 'dev:100000:65536\n' root:165536:65536 root:165536:65536
subids users-and-gap 'a:100000:65536\nb:231072:65536\n' 'a:100000:65536\n' \
    root:296608:65536 root:296608:65536
subids wider-gid 'a:100000:65536\n' 'a:100000:65536\nb:165536:1000000\n' \
    root:1165536:65536 root:1165536:65536
subids no-newline 'a:100000:65536' 'a:100000:65536' root:165536:65536 root:165536:65536
subids root-in-one 'root:500000:65536\na:100000:65536\n' 'a:100000:65536\n' \
    root:500000:65536 root:565536:65536
subids by-number '0:300000:65536\n' '0:300000:65536\n' 0:300000:65536 0:300000:65536
subids none-there '' '' root:100000:65536 root:100000:65536 absent
exit $fail
