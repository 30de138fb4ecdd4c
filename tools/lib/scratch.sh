# shellcheck shell=bash
# Scratch directories, removed only as the tools made them.

# What is mounted at or under a directory, a line each.
mountsunder() {
    local mounts
    mounts=$(findmnt -rn -o TARGET) || true
    awk -v d="$1" '$0 == d || index($0, d "/") == 1' <<<"$mounts"
}

# Whether anything is still mounted at or under a directory.
mountedunder() {
    [ -n "$(mountsunder "$1")" ]
}

# Undoes every mount at or under a directory, the deepest first: what a
# tool ended by a signal left mounted in its scratch.
unmountunder() {
    mountsunder "$1" | sort -r |
        while read -r m; do umount -l "$m" 2>/dev/null || fusermount -uz "$m" || true; done
}

# Waits, up to a bound, for every process whose current directory is in
# a directory to end: what a tool ended by a signal still runs of its own
# clean-up, which moves and writes there. False if some outlive it.
awaitidle() {  # directory, seconds
    local end=$((SECONDS + $2)) p busy
    while :; do
        busy=
        for p in /proc/[0-9]*/cwd; do
            case $(readlink "$p" 2>/dev/null) in "$1" | "$1"/*) busy=yes && break ;; esac
        done
        [ -n "$busy" ] || return 0
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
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

# Runs a shell command with a /tmp of its own, for one that takes a fixed
# path there, which another run on this machine, or its user, may hold.
# The directory it runs in, where that lies under /tmp, is bound back in
# at its place. The mounts end with the command's namespace.
privatetmp() {  # shell command, its arguments
    unshare -m --propagation private bash -euo pipefail -c '
        tree=$(pwd -P) command=$1
        shift
        mount -t tmpfs vorbel-tmp /tmp
        mkdir -p "$tree"
        # Taken by its path, the link would lead to the directory just made.
        mount --no-canonicalize --bind /proc/self/cwd "$tree"
        cd "$tree"
        eval "$command"' privatetmp "$@"
}
