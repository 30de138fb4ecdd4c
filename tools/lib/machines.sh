# shellcheck shell=bash
# The other machines vorbel is built and checked for, and how their
# programs are run here. The tables are read by the tools that source it.
# shellcheck disable=SC2034
# The other machines the builds are checked on, by Debian's architecture
# name: the triplet of Debian's cross compiler for each, and qemu-user's
# emulator of it. All but riscv64 are release architectures of Debian 12.
declare -A crosstriple=([i386]=i686-linux-gnu [arm64]=aarch64-linux-gnu
                        [armhf]=arm-linux-gnueabihf [armel]=arm-linux-gnueabi
                        [ppc64el]=powerpc64le-linux-gnu [mips64el]=mips64el-linux-gnuabi64
                        [s390x]=s390x-linux-gnu [riscv64]=riscv64-linux-gnu)
declare -A crossqemu=([i386]=qemu-i386 [arm64]=qemu-aarch64 [armhf]=qemu-arm
                      [armel]=qemu-arm [ppc64el]=qemu-ppc64le [mips64el]=qemu-mips64el
                      [s390x]=qemu-s390x [riscv64]=qemu-riscv64)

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
    for a in i386 arm64 armhf armel ppc64el mips64el s390x riscv64; do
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
