#!/usr/bin/env bash
# tools/emulated runs another architecture's program through an emulator
# that it registers in a namespace of its own, and leaves nothing on the
# machine: no binfmt_misc entry or mount, and no process of its namespace,
# when the command ends and when tools/emulated itself is killed. The
# emulator here is this machine's qemu-user, given as the unpacked one
# tools/emulated would take from trixie; the program, arch-test's own
# static one for arm64.
set -uo pipefail
tools=${1:?usage: emulated_test.sh TOOLSDIR}
# A skip says why (ctest takes status 77 for one).
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: tools/emulated maps every id into its namespace, which only root may"
    exit 77
fi
# The kernel gives no user namespace to a chrooted process, nor in a
# container that forbids them.
if ! said=$(unshare --user --mount true 2>&1); then
    echo "skipped: no user namespace can be made here, as tools/emulated needs: $said"
    exit 77
fi
scratch=$(mktemp -d)
pids=()
trap 'kill -9 "${pids[@]}" 2>/dev/null; rm -rf "$scratch"' EXIT
fail=0
failed() { echo "FAIL: $*"; fail=1; }

# The emulator as trixie's packages lay it out: the registration line of
# qemu-user-binfmt (its magic and mask for aarch64), and the name it gives.
qemu=$scratch/qemu
mkdir -p "$qemu/usr/lib/binfmt.d" "$qemu/usr/libexec/qemu-binfmt"
touch "$qemu/.vorbel-emulator"  # as tools/emulated marks what it unpacked
ln -s /usr/bin/qemu-aarch64 "$qemu/usr/libexec/qemu-binfmt/aarch64-binfmt-P"
echo ':qemu-aarch64:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/libexec/qemu-binfmt/aarch64-binfmt-P:OPF' \
    >"$qemu/usr/lib/binfmt.d/qemu-aarch64.conf"
# arch-test's program for arm64, where the tools find it.
# shellcheck source=../tools/lib/machines.sh
. "$tools/lib/machines.sh"
program=$(archtestprogram arm64) || { echo "FAIL: arch-test has no program for arm64"; exit 1; }

# What of binfmt_misc the machine has: its mounts, and its entries where
# it is mounted.
machine() {
    grep binfmt_misc /proc/self/mountinfo | cut -d' ' -f5- || true
    ls /proc/sys/fs/binfmt_misc 2>/dev/null || true
}
before=$(machine)
if "$program" >/dev/null 2>&1; then
    echo "skipped: this machine runs arm64 programs itself"
    exit 77
fi

out=$("$tools/emulated" arm64 "$qemu" "$program" 2>"$scratch/err")
if [ "$out" = ok ]; then
    echo "ok: the arm64 program ran under the emulator: $out"
else
    failed "the arm64 program under tools/emulated said: $out; on stderr: $(cat "$scratch/err")"
fi
if "$program" >/dev/null 2>&1; then
    failed "after tools/emulated, an arm64 program runs on the machine itself"
fi
[ "$(machine)" = "$before" ] || failed "binfmt_misc of the machine changed: $(machine)"

# Killed while its command runs: the command goes with it. The command
# is found by its whole command line, which names a file of the test's.
mark=$scratch/running
touch "$mark"
"$tools/emulated" arm64 "$qemu" tail -f "$mark" >/dev/null 2>&1 &
pids+=($!)
inside=
for _ in $(seq 600); do
    inside=$(pgrep -xf "tail -f $mark")
    [ -n "$inside" ] && break
    kill -0 "${pids[0]}" 2>/dev/null || break  # ended without it
    sleep 0.1
done
if [ -z "$inside" ]; then
    failed "the command under tools/emulated did not start (within a minute, or before" \
        "tools/emulated ended)"
else
    kill -9 "${pids[0]}"
    gone=false
    for _ in $(seq 100); do
        if ! kill -0 "$inside" 2>/dev/null; then gone=true; break; fi
        sleep 0.1
    done
    if $gone; then
        echo "ok: tools/emulated killed, its command $inside went with it"
    else
        failed "tools/emulated killed, its command $inside still runs: $(ps -o pid,ppid,cmd -p "$inside")"
    fi
fi
[ "$(machine)" = "$before" ] || failed "binfmt_misc of the machine changed: $(machine)"

# No emulator for the architecture: says so and fails, running nothing.
rm "$qemu/usr/lib/binfmt.d/qemu-aarch64.conf"
out=$("$tools/emulated" arm64 "$qemu" touch "$scratch/ran" 2>&1)
status=$?
if [ "$status" -eq 0 ] || [ -e "$scratch/ran" ] || ! grep -q 'qemu-aarch64.conf' <<<"$out"; then
    failed "with no emulator for arm64: status $status, output: $out"
else
    echo "ok: with no emulator for arm64, refused: $out"
fi
exit $fail
