#!/usr/bin/env bash
# The package helper where it is taken: on Debian as root it has nothing
# to do for what is installed; as another user it names the apt-get line;
# where there is no dpkg-query it names what vorbel needs, not apt-get.
set -uo pipefail
deps=${1:?usage: deps_test.sh tools/deps.sh}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

# Runs needpackages PACKAGE... with the PATH given; prints status and output.
try() {
    local path=$1
    shift
    PATH=$path bash -c '. "$0"; needpackages "$@"' "$deps" "$@" 2>&1
    echo "status $?"
}
expect() {  # name, output, pattern, present|absent
    if grep -q -- "$3" <<<"$2"; then found=present; else found=absent; fi
    if [ "$found" != "$4" ]; then
        echo "FAIL: $1: \"$3\" should be $4 in: $2"
        fail=1
    else
        echo "ok: $1: \"$3\" $4"
    fi
}

# Off Debian: a PATH with a shell and the usual tools, but no dpkg-query.
mkdir "$scratch/offdebian"
for c in bash id grep cat; do ln -s "$(command -v $c)" "$scratch/offdebian/$c"; done
out=$(try "$scratch/offdebian" libmotif-dev)
expect "off Debian" "$out" "status 1" present
expect "off Debian" "$out" "C++20 compiler" present
expect "off Debian" "$out" "CMake 3.25" present
expect "off Debian" "$out" "X11, Xt and" present
expect "off Debian" "$out" "Motif" present
expect "off Debian" "$out" "apt-get install" absent

# On Debian, as a user who is not root: the line to run.
mkdir "$scratch/user"
printf '#!/bin/sh\necho 1000\n' >"$scratch/user/id"
chmod +x "$scratch/user/id"
out=$(try "$scratch/user:$PATH" vorbel-no-such-package)
expect "not root" "$out" "status 1" present
expect "not root" "$out" "sudo apt-get install -y vorbel-no-such-package" present

# On Debian, what is installed is left alone.
out=$(try "$PATH" bash coreutils)
expect "installed" "$out" "status 0" present
expect "installed" "$out" "installing" absent
exit $fail
