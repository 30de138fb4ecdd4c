#!/usr/bin/env bash
# The parts of tools/lib that no other test runs: the release names a
# check takes, lintian's tags held to what a release allows, ctest's
# summary read for the failed and the skipped tests, a scratch directory
# left whole while something is mounted under it, a /tmp of a command's
# own, a root in the making kept in the roots' directory, and reprotest's
# CPU numbers kept to the CPUs a check was given.
# (packages.sh and apt.sh: deps_test; subids.sh: tools_test; machines.sh:
# emulated_test.)
set -uo pipefail
lib=$(cd "${1:?usage: lib_test.sh TOOLSLIBDIR}" && pwd)
scratch=$(mktemp -d)
tmp=
trap 'umount "$scratch/dir/mnt" 2>/dev/null; rm -rf "$scratch" ${tmp:+"$tmp"}' EXIT
# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
using() {  # lib, command...: the command with that part of tools/lib sourced
    bash -c '. "$0"; "$@"' "$lib/$1.sh" "${@:2}"
}
export -f using
export lib

for pair in 12:bookworm bookworm:bookworm 13:trixie trixie:trixie testing:testing; do
    check "release ${pair%%:*} is ${pair#*:}" [ "$(using archive releasename "${pair%%:*}")" = "${pair#*:}" ]
done
for other in 11 sid "" stable; do
    check "release \"$other\" is refused" bash -c '! "$@"' _ using archive releasename "$other"
done

tag='W: vorbel source: newer-standards-version 4.7.2'
other='E: vorbel: binary-without-manpage usr/bin/vorbel'
out=$(using lintian lintiangate test bookworm <<<"$tag" 2>&1)
check "bookworm allows its own tag" [ $? -eq 0 ]
check "the allowed tag is said" grep -q "^allowed on this release: $tag" <<<"$out"
using lintian lintiangate test trixie <<<"$tag" >/dev/null 2>&1
check "trixie allows no tag" [ $? -ne 0 ]
out=$(using lintian lintiangate test bookworm <<<"$tag
$other" 2>&1)
check "any other tag fails, named" bash -c '[ "$1" -ne 0 ] && grep -q "binary-without-manpage" <<<"$2"' _ $? "$out"

# ctest's summary, one table of lines for both of its readers: a failed
# test's output is shown whole, however long, and no other test's, for
# every kind of failure, in Debian 12's form and, with the labels after
# the status, 13's; a skipped test is named, and no other.
name='servers/server_test.pictures/Xvfb_depth24  # GetParam() = Xvfb 1024x768x24'
for line in 'FAILED:(Failed)' 'FAILED:(Failed) buildd' 'FAILED:(Timeout) buildd' \
    'FAILED:(SEGFAULT)' 'FAILED:(Subprocess aborted) buildd' 'FAILED:(Not Run)' \
    'did not run:(Skipped)' 'did not run:(Skipped) buildd'; do
    section=${line%%:*} status=${line#*:}
    {
        for i in $(seq 60); do echo "12: line $i of the test"; echo "3: a test that passed"; done
        echo "3/40 Test  #3: other_test.passes ...   Passed    0.01 sec"
        # The same run as --output-on-failure prints it, with another
        # test failed last.
        echo "  Start 12: $name"
        echo "4/40 Test #12: $name ...***${status%% *}    1.00 sec"
        for i in $(seq 60); do echo "its output, line $i"; done
        echo "        Start  13: other_test.fails_too"
        echo "5/40 Test #112: other_test.passes ...   Passed    0.01 sec"
        echo "6/40 Test #13: other_test.fails_too ...***Failed    1.00 sec"
        echo "another test's output"
        echo
        echo "95% tests passed, 2 tests failed out of 40"
        printf 'The following tests %s:\n\t 12 - %s %s\n' "$section" "$name" "$status"
        [ "$section" = FAILED ] && printf '\t 13 - other_test.fails_too (Failed)\n'
        echo
        echo "Errors while running CTest"
    } >"$scratch/build.log"
    failed=$(using ctestlog failedtests "$scratch/build.log")
    skipped=$(using ctestlog skippedtests "$scratch/build.log")
    output=$(using ctestlog failedoutput "$scratch/build.log")
    if [ "$section" = FAILED ]; then
        check "a failed test's output is shown whole, after \"$status\"" \
            bash -c '[ "$(grep -c "^12: line" <<<"$1")" -eq 60 ] && ! grep -q "^3: " <<<"$1"' _ "$failed"
        check "and, as ctest prints it on failure, with its result line and no other test's" \
            bash -c '[ "$(grep -c "^its output" <<<"$1")" -eq 60 ] && grep -q "Test #12: " <<<"$1" &&
                [ "$(wc -l <<<"$1")" -eq 63 ]' _ "$output"
        check "and none is named skipped: $skipped" [ -z "$skipped" ]
    else
        check "a skipped test is named whole, after \"$status\": $skipped" [ "$skipped" = "$name" ]
        check "and no output is shown as failed's" [ -z "$failed$output" ]
    fi
done

mkdir -p "$scratch/dir/mnt"
echo precious >"$scratch/dir/file"
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs tmpfs "$scratch/dir/mnt" 2>/dev/null; then
    echo kept >"$scratch/dir/mnt/file"
    out=$(using scratch removescratch test "$scratch/dir" 2>&1)
    check "a scratch directory with a mount under it is kept" \
        test -f "$scratch/dir/file" -a -f "$scratch/dir/mnt/file"
    check "and that is said" grep -q "mounts left under" <<<"$out"
    using scratch unmountunder "$scratch/dir"
    check "what was left mounted under it is undone" bash -c '! mountpoint -q "$1"' _ "$scratch/dir/mnt"
else
    echo "no mount to make here (not root, or no tmpfs): the mount case is not run"
fi
using scratch removescratch test "$scratch/dir"
check "a scratch directory with no mount under it is removed" [ ! -e "$scratch/dir" ]

# What still works in a scratch directory is waited for, up to a bound.
mkdir "$scratch/busy"
(cd "$scratch/busy" && exec sleep 1) &
using scratch awaitidle "$scratch/busy" 30
check "a process working in a directory is waited for" \
    bash -c '[ "$1" -eq 0 ] && ! kill -0 "$2" 2>/dev/null' _ $? $!
(cd "$scratch/busy" && exec sleep 1000) &
using scratch awaitidle "$scratch/busy" 1
check "and given up after the bound" bash -c '[ "$1" -ne 0 ] && kill -0 "$2"' _ $? $!
kill $!

# A command given a /tmp of its own, from a directory under /tmp: it sees
# that directory, and not what is beside it, and what it writes in /tmp
# is not in the machine's.
# In /tmp itself, whatever TMPDIR says (reprotest may set /dev/shm).
tmp=$(mktemp -d /tmp/lib_test.XXXXXX)
mkdir "$tmp/tree"
echo tree >"$tmp/tree/file"
echo beside >"$tmp/beside"
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    out=$(cd "$tmp/tree" && using scratch privatetmp \
        'cat file; cat "$1" 2>/dev/null || echo unseen; echo own >"$2"' \
        "$tmp/beside" "$tmp/written" 2>&1)
    check "the directory it runs in is there: $out" grep -qx tree <<<"$out"
    check "what is beside it in /tmp is not" grep -qx unseen <<<"$out"
    check "what it writes in /tmp stays its own" [ ! -e "$tmp/written" ]
else
    echo "no mount namespace to make here (not root, or refused): privatetmp is not run"
fi

# A root in the making lies in the roots' own directory, which a run
# removes whole, and not in /tmp: mmdebstrap, ended by a signal, leaves
# its half-made root where its TMPDIR is. Here a stand-in for it says
# where that is, and makes the tarball.
mkdir -p "$scratch/bin" "$scratch/roots"
cat >"$scratch/bin/mmdebstrap" <<'STANDIN'
#!/bin/sh
echo "${TMPDIR:-unset}" >"$MADEIN"
for a; do case $a in *.tar.*) : >"$a" ;; esac; done
STANDIN
chmod +x "$scratch/bin/mmdebstrap"
out=$(MADEIN=$scratch/madein PATH=$scratch/bin:$PATH \
    using archive rootof "$scratch/roots" trixie minbase http://deb.invalid/debian 2>&1)
check "rootof made a root: $out" [ -f "$scratch/roots/trixie-minbase.tar.gz" ]
check "its root in the making was in the roots' directory: $(cat "$scratch/madein" 2>&1)" \
    [ "$(cat "$scratch/madein" 2>/dev/null)" = "$scratch/roots" ]

# reprotest's CPU numbers taken as indices into the CPUs allowed: CPU
# "0" of a check kept to the last CPU it may use is that CPU.
last=$(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status | tr ',-' '\n\n' | tail -1)
out=$(taskset -c "$last" "$lib/reprotest/taskset" -a -c 0 \
    sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status 2>/dev/null)
check "reprotest's CPU 0 is the check's CPU $last: $out" [ "$out" = "$last" ]
taskset -c "$last" "$lib/reprotest/taskset" -a -c 1 true 2>/dev/null
check "a CPU past the check's is refused" [ $? -ne 0 ]
out=$(PATH=$lib/reprotest:$PATH "$lib/reprotest/taskset" -a -c 0 sh -c 'command -v taskset' 2>/dev/null)
check "the build it starts has the machine's own taskset: $out" \
    bash -c '[ -n "$1" ] && [ "$1" != "$2" ]' _ "$out" "$lib/reprotest/taskset"
exit "$fail"
