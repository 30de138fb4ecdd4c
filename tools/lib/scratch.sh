# shellcheck shell=bash
# Scratch directories, removed only as the tools made them.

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
