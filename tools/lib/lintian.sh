# shellcheck shell=bash
# lintian held to what each release allows, and a package build's log.

# The lintian tags that RELEASE's own lintian is allowed to give the
# package, as an extended regular expression, or nothing. Debian 12's
# knows neither the Standards-Version of debian/control nor the tag that
# debian/vorbel.lintian-overrides overrides for Debian 13's AppStream.
lintianallowed() {  # release
    local standards
    if [ "$1" = bookworm ]; then
        standards=$(sed -n 's/^Standards-Version: *//p' "$(dirname "${BASH_SOURCE[0]}")/../../debian/control")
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
