# shellcheck shell=bash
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
        # usermod adds to the files only where they are, and newer shadows
        # refuse one whose last line has no newline: it is ended, which
        # changes no line.
        [ -e "$etc/$f" ] || install -m 644 /dev/null "$etc/$f"
        [ -s "$etc/$f" ] && [ -n "$(tail -c 1 "$etc/$f")" ] && echo >>"$etc/$f"
        if ! usermod "${where[@]}" "--add-${f}s" "$start-$((start + 65535))" root; then
            exec {lock}<&-
            echo "could not add root:$start:65536 to $etc/$f" >&2
            return 1
        fi
        echo "root had no subordinate ids in $etc/$f; added root:$start:65536, past every range there"
    done
    exec {lock}<&-
}

# The first of root's subordinate ids in /etc/subuid or subgid: the id
# that root is inside the user namespaces of sbuild and autopkgtest.
rootsubid() {  # subuid|subgid
    awk -F: '($1 == "root" || $1 == "0") { print $2; found = 1; exit } END { exit !found }' \
        "/etc/$1"
}
