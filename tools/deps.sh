# shellcheck shell=bash
# The package lists and machines here are read by the tools that source it.
# shellcheck disable=SC2034
# Sourced by the commands: installs the Debian packages given when run as
# root, or says how to install them and stops. Off Debian it says what
# vorbel needs by what it is, since package names differ.
debian() {
    command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1
}

needpackages() {
    if ! debian; then
        echo "vorbel: no apt-get and dpkg-query here, so this is not a Debian system and" \
            "its packages are not installed for you. To build vorbel, install a C++20" \
            "compiler, CMake 3.25 or later, the development files of X11, Xt and" \
            "Motif, and rsvg-convert and netpbm; for its tests also GoogleTest, Google Benchmark, Xvfb, XTest, XRes," \
            "twm, valgrind, clang-format, libseccomp, libpng and giflib (and, for the tests on other" \
            "X servers, Xorg with the dummy driver, Xephyr, Xvnc, weston, Xwayland and" \
            "Xnest; for the desktop launch, openbox, xterm and GLib's gio; for closing" \
            "the window, metacity, fluxbox, xfwm4, mutter and D-Bus)." \
            "Then build with: cmake -S . -B build && cmake --build build" >&2
        exit 1
    fi
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        aptget update -qq || exit 1
        aptget install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
    else
        echo "vorbel needs Debian packages that are not installed. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# apt-get with ARGS, as root. Another package manager at work holds apt's
# locks (unattended-upgrades and a software centre's PackageKit do, in a
# desktop's first minutes, and so does another of these commands): this
# waits for them up to VORBEL_APT_LOCK_WAIT seconds (600), says once who
# holds them, as apt tells it, and past the bound stops with that. apt
# takes its locks before it changes anything, so a locked run has done
# nothing. dpkg's locks are waited for by apt itself (DPkg::Lock::Timeout),
# which says nothing under -qq; the lock of apt-get update's lists, which
# that does not cover, by trying again. apt's words are read, so it
# speaks English here, whatever the caller's locale (gettext takes
# LANGUAGE over any locale but C's).
aptget() {
    local bound=${VORBEL_APT_LOCK_WAIT:-600} start=$SECONDS waiting=0 said=false status err lock
    err=$(mktemp)
    while :; do
        status=0
        env -u LANGUAGE LC_ALL=C.UTF-8 apt-get -o DPkg::Lock::Timeout="$waiting" "$@" \
            2>"$err" || status=$?
        lock=$(grep -m1 -o 'Could not get lock .*' "$err" || true)
        if [ "$status" -eq 0 ] || [ -z "$lock" ]; then
            cat "$err" >&2
            rm -f "$err"
            return "$status"
        fi
        if [ $((SECONDS - start)) -ge "$bound" ]; then
            echo "vorbel: gave up after $bound s waiting for another package manager." \
                "apt-get $1 said: $lock" >&2
            rm -f "$err"
            return "$status"
        fi
        # Said before the first wait, which is apt's own from the second try on.
        $said || echo "vorbel: another package manager is at work; waiting up to $bound s" \
            "for it. apt-get $1 said: $lock" >&2
        said=true
        waiting=$((bound - (SECONDS - start)))
        sleep 1
    done
}

# The window's icon is rendered from its SVG at build time.
buildpackages=(cmake make g++ libmotif-dev libxt-dev libx11-dev librsvg2-bin netpbm)
# What the pictures, animation and figures tools need besides.
toolpackages=(libxtst-dev libpng-dev libgif-dev xvfb xauth)
testpackages=("${toolpackages[@]}" libgtest-dev libbenchmark-dev libxi-dev clang-format twm
              xfonts-base libxres-dev libseccomp-dev valgrind pngcheck
              xserver-xorg-core xserver-xorg-video-dummy xserver-xephyr
              tigervnc-standalone-server weston xwayland xnest
              openbox xterm libglib2.0-bin metacity fluxbox xfwm4 mutter
              dbus-bin dbus-daemon passwd qemu-user arch-test)
packagingpackages=(dpkg-dev debhelper file desktop-file-utils mandoc lintian libxml2-utils)
# What CI checks the package with besides: reprotest and what its
# variations need, and hardening-check.
checkpackages=(reprotest faketime disorderfs fuse3 locales-all diffoscope-minimal devscripts)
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
crosspackages=(clang qemu-user util-linux)
for arch in "${!crosstriple[@]}"; do
    crosspackages+=("g++-${crosstriple[$arch]}")
done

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
    local a out=()
    for a in i386 arm64 armhf armel ppc64el mips64el s390x riscv64; do
        if [ -z "$line" ] || grep -qw -- "$a" <<<"$line"; then out+=("$a"); fi
    done
    echo "${out[*]}"
}

# The Debian archive apt is set up with, by its own configuration: the
# first suite labelled Debian that is not security, updates or backports.
debianmirror() {
    local targets start=$SECONDS
    # While apt-get update runs, the lists can be empty for a moment: read
    # again while it holds their lock, up to the bound of aptget's wait.
    while :; do
        targets=$(apt-get indextargets --format '$(LABEL) $(SUITE) $(REPO_URI)' 2>/dev/null) || true
        grep -q '^Debian ' <<<"$targets" && break
        lslocks -rn -o PATH 2>/dev/null | grep -qx /var/lib/apt/lists/lock || break
        [ $((SECONDS - start)) -lt "${VORBEL_APT_LOCK_WAIT:-600}" ] || break
        sleep 1
    done
    awk '$1 == "Debian" && $2 !~ /-(security|updates|backports)$/ && !m { m = $3 }
         END { if (m) print m; else exit 1 }' <<<"$targets" ||
        { echo "apt-get indextargets gave: ${targets:-nothing}" | head -5 >&2; return 1; }
}

# Gives root a subordinate id range in PREFIX/etc/subuid and subgid (PREFIX
# / by default) where it has none, as sbuild's and autopkgtest's unshare
# modes need: 65536 ids past every range either file already gives, so
# that root's namespaces share no host id with a user's containers. They
# are added by shadow's own usermod, which takes shadow's lock on the
# files. An existing line is never changed; what is added is said.
giverootsubids() {  # [prefix]
    local prefix=${1:-/} etc start f lock where=()
    etc=${prefix%/}/etc
    [ "$prefix" != / ] && where=(--prefix "$prefix")
    # Two checks started at once must not both choose a range: usermod's
    # lock keeps their writes apart, not their reading. The files
    # themselves are replaced on each write, their directory is not.
    exec {lock}<"$etc"
    flock "$lock"
    # The files that are there, as words: their paths have no spaces.
    # shellcheck disable=SC2046
    start=$(awk -F: '$2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ && $2 + $3 > end { end = $2 + $3 }
                     END { print (end > 100000 ? end : 100000) }' \
        $(for f in subuid subgid; do [ -f "$etc/$f" ] && echo "$etc/$f"; done) /dev/null)
    for f in subuid subgid; do
        grep -qE '^(root|0):' "$etc/$f" 2>/dev/null && continue
        # usermod adds to the files only where they are.
        [ -e "$etc/$f" ] || install -m 644 /dev/null "$etc/$f"
        if ! usermod "${where[@]}" "--add-${f}s" "$start-$((start + 65535))" root; then
            exec {lock}<&-
            echo "could not add root:$start:65536 to $etc/$f" >&2
            return 1
        fi
        echo "root had no subordinate ids in $etc/$f; added root:$start:65536, past every range there"
    done
    exec {lock}<&-
}

# The lintian tags that RELEASE's own lintian is allowed to give the
# package, as an extended regular expression, or nothing. Debian 12's
# knows neither the Standards-Version of debian/control nor the tag that
# debian/vorbel.lintian-overrides overrides for Debian 13's AppStream.
lintianallowed() {  # release
    local standards
    if [ "$1" = bookworm ]; then
        standards=$(sed -n 's/^Standards-Version: *//p' "$(dirname "${BASH_SOURCE[0]}")/../debian/control")
        echo "^W: vorbel source: newer-standards-version ${standards//./\\.}|^[EI]: vorbel: (alien-tag|unused-override) appstream-metadata-validation-failed"
    fi
}

# Filters lintian's tags, one a line, on stdin by what RELEASE allows:
# prints the allowed ones so marked, and fails if any other is left.
lintiangate() {  # tool, release
    local tags allowed
    tags=$(grep -E '^[EWIPXOMC]: vorbel' || true)
    allowed=$(lintianallowed "$2")
    if [ -n "$allowed" ]; then
        grep -E "$allowed" <<<"$tags" | sed 's/^/allowed on this release: /' || true
        tags=$(grep -Ev "$allowed" <<<"$tags" || true)
    fi
    if [ -n "$tags" ]; then
        echo "$tags" >&2
        echo "$1: lintian has tags to report" >&2
        return 1
    fi
}

# Runs lintian with ARGS on this machine, its tags held to its release's
# allowance.
lintianhere() {  # tool, lintian's arguments...
    local tool=$1 out status=0 release
    shift
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # With no level to fail on, a status other than 0 is lintian's own failure.
    out=$(lintian --fail-on none "$@" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        echo "$out" >&2
        echo "$tool: lintian failed (status $status)" >&2
        return 1
    fi
    lintiangate "$tool" "$release" <<<"$out"
}

# The lines of each test that failed in a package build's log, as
# dh_auto_test's ctest --verbose numbers them ("12: ...").
failedtests() {  # log
    sed -nE 's/^\t *([0-9]+) - .*\((Failed|Timeout)\)$/\1/p' "$1" |
        while read -r n; do grep "^$n: " "$1" | tail -40 || true; done
}

# Whether anything is still mounted at or under a directory.
mountedunder() {
    local mounts
    mounts=$(findmnt -rn -o TARGET) || true
    awk -v d="$1" '$0 == d || index($0, d "/") == 1 { found = 1 } END { exit !found }' \
        <<<"$mounts"
}

# Removes the scratch directory a tool made, never across a file system,
# and not at all while anything is still mounted under it: the removal
# would reach through the mount.
removescratch() {  # tool, directory
    if mountedunder "$2"; then
        echo "$1: mounts left under $2; not removing it" >&2
        return
    fi
    rm -rf --one-file-system "$2"
}

# What to say when mmdebstrap failed on an expired Release file, as a
# frozen copy of the archive serves testing's.
expiredhint() {  # tool, release, mmdebstrap's log
    if grep -q 'is expired' "$3"; then
        echo "$1: the archive's Release file for $2 has expired (a frozen mirror?);" \
            "$1 --allow-expired $2 takes it anyway" >&2
    fi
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
    "$(dirname "${BASH_SOURCE[0]}")/emulated" "$2" "$1/qemu" "${@:3}"
}

# The root of RELEASE of KIND, a tarball that mmdebstrap makes from MIRROR
# with OPTIONS besides, in DIR: buildd, with the apt-utils whose solver a
# cross build needs; minbase, as the .tar.gz that piuparts takes; apt,
# with what tools/distcheck needs. One already made in DIR is taken as it
# is: CI makes each root of a run once, in a directory of that run, and
# the checks share it. Prints its path.
rootof() {  # dir, release, kind, mirror, mmdebstrap's options...
    local dir=$1 release=$2 kind=$3 mirror=$4 file part lock run=()
    shift 4
    case $kind in
    buildd) file=$release-buildd.tar.zst; set -- --variant=buildd --include=apt-utils "$@" ;;
    minbase) file=$release-minbase.tar.gz; set -- --variant=minbase "$@" ;;
    apt) file=$release-apt.tar.zst; set -- --variant=apt --include=ca-certificates,git,mount "$@" ;;
    # Another architecture's, made where its programs run (tools/emulated),
    # with the emulator kept beside the roots.
    minbase-*)
        file=$release-$kind.tar.gz
        set -- --variant=minbase --mode=unshare --architectures="${kind#minbase-}" "$@"
        run=(emulatedin "$dir" "${kind#minbase-}")
        ;;
    *) return 2 ;;
    esac
    # Two checks of one run that want it at once: the second waits.
    exec {lock}>>"$dir/$file.lock"
    flock "$lock"
    if [ ! -f "$dir/$file" ]; then
        # Named as what it is, since mmdebstrap takes its format from that.
        part=$dir/part-$file
        if ! "${run[@]}" mmdebstrap --quiet "$@" "$release" "$part" "$mirror" 2>"$dir/$file.log"; then
            cat "$dir/$file.log" >&2
            expiredhint mmdebstrap "$release" "$dir/$file.log"
            rm -f "$part"
            exec {lock}>&-
            return 1
        fi
        mv "$part" "$dir/$file"
    fi
    exec {lock}>&-
    echo "$dir/$file"
}

# The release a check is asked for: 12 or bookworm, 13 or trixie, testing.
releasename() {
    case ${1:-} in
    12 | bookworm) echo bookworm ;;
    13 | trixie) echo trixie ;;
    testing) echo testing ;;
    *) return 1 ;;
    esac
}

