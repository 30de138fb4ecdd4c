#!/usr/bin/env bash
# The tool that empties a directory refuses one it did not make: a user's
# files given by mistake (tools/sysroot arm64 ~) stay as they were.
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
exit $fail
