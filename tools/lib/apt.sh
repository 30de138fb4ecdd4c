# shellcheck shell=bash
# apt-get as root that waits for another package manager at work.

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
