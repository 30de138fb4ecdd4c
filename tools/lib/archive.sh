# shellcheck shell=bash
# The Debian archive: the mirror apt is set up with, the releases a check
# may ask for, and the roots made from it.
# shellcheck source=tools/lib/machines.sh
. "${BASH_SOURCE[0]%/*}/machines.sh"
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

# The release a check is asked for: 12 or bookworm, 13 or trixie, testing.
releasename() {
    case ${1:-} in
    12 | bookworm) echo bookworm ;;
    13 | trixie) echo trixie ;;
    testing) echo testing ;;
    *) return 1 ;;
    esac
}

# What to say when mmdebstrap failed on an expired Release file, as a
# frozen copy of the archive serves testing's.
expiredhint() {  # tool, release, mmdebstrap's log
    if grep -q 'is expired' "$3"; then
        echo "$1: the archive's Release file for $2 has expired (a frozen mirror?);" \
            "$1 --allow-expired $2 takes it anyway" >&2
    fi
}

# The root of RELEASE of KIND, a tarball that mmdebstrap makes from MIRROR
# with OPTIONS besides, in DIR: buildd, with the apt-utils whose solver a
# cross build needs; minbase, as the .tar.gz that piuparts takes; apt,
# with what tools/distcheck needs; gate, a machine for the whole of CI
# (tools/distcheck --gate); blhc, the release's blhc alone. One already made in DIR is taken as it
# is: CI makes each root of a run once, in a directory of that run, and
# the checks share it. Prints its path.
rootof() {  # dir, release, kind, mirror, mmdebstrap's options...
    local dir=$1 release=$2 kind=$3 mirror=$4 file part lock run=()
    shift 4
    case $kind in
    buildd) file=$release-buildd.tar.zst; set -- --variant=buildd --include=apt-utils "$@" ;;
    minbase) file=$release-minbase.tar.gz; set -- --variant=minbase "$@" ;;
    apt) file=$release-apt.tar.zst; set -- --variant=apt --include=ca-certificates,git,mount "$@" ;;
    # A contributor's machine: the required and important packages, and git.
    gate) file=$release-gate.tar.zst; set -- --variant=important --include=ca-certificates,git "$@" ;;
    # The release's own blhc, whose table of flags is its dpkg's.
    blhc) file=$release-blhc.tar.zst; set -- --variant=essential --include=blhc "$@" ;;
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
        # Its root in the making goes in DIR too, not in /tmp, so that one
        # ended by a signal is removed with DIR.
        if ! TMPDIR=$dir "${run[@]}" mmdebstrap --quiet "$@" "$release" "$part" "$mirror" \
            2>"$dir/$file.log"; then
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
