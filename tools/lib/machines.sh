# shellcheck shell=bash
# The other machines vorbel is built and checked for, and how their
# programs are run here. The tables are read by the tools that source it.
# shellcheck disable=SC2034
# The other machines the builds are checked on, one a line, by Debian's
# architecture name: the triplet of Debian's cross compiler for it,
# qemu-user's emulator of it, its byte order and the machine readelf names
# in its programs. All but riscv64 are release architectures of Debian 12.
# The tables below are made of it, and crossarchs keeps its order.
machinetable='
i386     i686-linux-gnu          qemu-i386      little  Intel 80386
arm64    aarch64-linux-gnu       qemu-aarch64   little  AArch64
armhf    arm-linux-gnueabihf     qemu-arm       little  ARM
armel    arm-linux-gnueabi       qemu-arm       little  ARM
ppc64el  powerpc64le-linux-gnu   qemu-ppc64le   little  PowerPC64
mips64el mips64el-linux-gnuabi64 qemu-mips64el  little  MIPS R3000
s390x    s390x-linux-gnu         qemu-s390x     big     IBM S/390
riscv64  riscv64-linux-gnu       qemu-riscv64   little  RISC-V
'
crossarchs=()
declare -A crosstriple=() crossqemu=() byteorder=() elfmachine=()
# In a function, whose names are its own: the sourcing script's are left.
readmachines() {
    local a triple qemu order machine
    while read -r a triple qemu order machine; do
        [ -n "$a" ] || continue
        crossarchs+=("$a")
        crosstriple[$a]=$triple crossqemu[$a]=$qemu byteorder[$a]=$order
        elfmachine[$a]=$machine
    done <<<"$machinetable"
}
readmachines

# The architectures of this machine's Debian release that the cross table
# knows, from the Architectures line of the release's own Release file:
# Debian 12 has mips64el and armel, 13 has armel and no mips64el, testing
# neither. All of the table where apt has no lists to read.
releasearchs() {
    local f line=
    for f in /var/lib/apt/lists/*_InRelease /var/lib/apt/lists/*_Release; do
        [ -f "$f" ] && grep -qx 'Label: Debian' "$f" || continue
        line=$(sed -n 's/^Architectures: //p' "$f" | head -1)
        [ -n "$line" ] && break
    done
    local a found=()
    for a in "${crossarchs[@]}"; do
        if [ -z "$line" ] || grep -qw -- "$a" <<<"$line"; then found+=("$a"); fi
    done
    echo "${found[*]}"
}

# arch-test's own program for ARCH, which prints "ok" where ARCH's programs
# run: Debian 13 keeps them in libexec, 12 in lib.
archtestprogram() {  # arch
    local p
    for p in /usr/libexec/arch-test/"$1" /usr/lib/arch-test/"$1"; do
        [ -x "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}

# COMMAND run where ARCH's programs run (tools/emulated), with the
# emulator kept in DIR, beside the roots made there.
emulatedin() {  # dir, arch, command...
    "$(dirname "${BASH_SOURCE[0]}")/../emulated" "$2" "$1/qemu" "${@:3}"
}
