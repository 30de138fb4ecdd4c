#!/usr/bin/env bash
# The package helper where it is taken: on Debian as root it has nothing
# to do for what is installed; as another user it names the apt-get line;
# where there is no dpkg-query it names what vorbel needs, not apt-get.
set -uo pipefail
deps=${1:?usage: deps_test.sh tools/lib/packages.sh}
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

# As root, with another package manager at work: a fake apt-get that
# answers as apt does while another process holds its lock, for as many
# calls as the file "locked" says, and then installs. Like apt, update
# takes the lock of the lists and install dpkg's, and it speaks German
# where gettext would: LANGUAGE over any locale but C and POSIX, C.UTF-8
# too (seen so of Debian 12's apt).
mkdir "$scratch/root"
printf '#!/bin/sh\necho 0\n' >"$scratch/root/id"
cat >"$scratch/root/apt-get" <<EOF
#!/bin/bash
echo "\${*:3}" >>"$scratch/calls"
n=\$(cat "$scratch/locked")
lock=/var/lib/dpkg/lock-frontend
[ "\$3" = update ] && lock=/var/lib/apt/lists/lock
locale=\${LC_ALL:-\${LC_MESSAGES:-\${LANG:-C}}}
case \$locale in C | POSIX) words=\$locale ;; *) words=\${LANGUAGE:-\$locale} ;; esac
if [ "\$n" -gt 0 ]; then
    echo \$((n - 1)) >"$scratch/locked"
    case \$words in
    de*) echo "E: Sperre \$lock konnte nicht erlangt werden. Sie wird von Prozess 4242 (unattended-upgr) gehalten." >&2 ;;
    *) echo "E: Could not get lock \$lock. It is held by process 4242 (unattended-upgr)" >&2 ;;
    esac
    exit 100
fi
EOF
chmod +x "$scratch/root/id" "$scratch/root/apt-get"
echo 3 >"$scratch/locked"
out=$(try "$scratch/root:$PATH" vorbel-no-such-package)
expect "locked, then free" "$out" "status 0" present
expect "locked, then free" "$out" "waiting up to 600 s for it. apt-get update said: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (unattended-upgr)" present
expect "locked, then free: said once" "$(grep -c 'waiting up to' <<<"$out")" "^1$" present
expect "locked, then free: updated again" "$(grep -c '^update' "$scratch/calls")" "^4$" present
expect "locked, then free: installed once free" "$(cat "$scratch/calls")" "^install -y -qq --no-install-recommends vorbel-no-such-package$" present
# The same under a German desktop's locale: waited for all the same.
rm "$scratch/calls"
echo 2 >"$scratch/locked"
out=$(LANG=de_DE.UTF-8 LANGUAGE=de_DE:de try "$scratch/root:$PATH" vorbel-no-such-package)
expect "locked, in German" "$out" "status 0" present
expect "locked, in German" "$out" "waiting up to 600 s for it" present
expect "locked, in German: installed once free" "$(grep -c '^install' "$scratch/calls")" "^1$" present
echo 1000000 >"$scratch/locked"
out=$(VORBEL_APT_LOCK_WAIT=2 try "$scratch/root:$PATH" vorbel-no-such-package)
expect "locked past the bound" "$out" "status 1" present
expect "locked past the bound" "$out" "gave up after 2 s waiting for another package manager. apt-get update said: Could not get lock" present
echo 0 >"$scratch/locked"
printf '#!/bin/sh\necho "E: Unable to locate package vorbel-no-such-package" >&2\nexit 100\n' >"$scratch/root/apt-get"
out=$(try "$scratch/root:$PATH" vorbel-no-such-package)
expect "another failure" "$out" "status 1" present
expect "another failure" "$out" "waiting" absent
expect "another failure" "$out" "Unable to locate package" present

# On Debian, what is installed is left alone.
out=$(try "$PATH" bash coreutils)
expect "installed" "$out" "status 0" present
expect "installed" "$out" "installing" absent
exit $fail
