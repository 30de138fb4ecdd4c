# shellcheck shell=bash
# What the script tests share: a check that says ok or FAIL, the test
# failing if any says FAIL; whether a process is gone; and a scratch
# directory with a mark of the test's own.

# shellcheck disable=SC2034  # the sourcing test exits with it
fail=0
# shellcheck disable=SC2034
check() {  # what, condition...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# No such process, or a zombie not yet reaped: one read, since a zombie
# can be reaped between two. No pid at all is no process seen gone.
gone() {
    local stat
    [ -n "$1" ] || return 1
    stat=$(ps -o stat= -p "$1") || true
    [[ -z $stat || $stat == Z* ]]
}

# What the test's legs leave running is found by a mark of its own in
# its command line (sleep 600.MARK), should what it tests fail to end
# it: a pid kept until then may be another's by that time. It and the
# scratch directory go at the test's exit.
markedscratch() {
    export MARK=$$
    scratch=$(mktemp -d)
    trap 'pkill -f "^sleep 600\.$MARK\$"; rm -rf "$scratch"' EXIT
}
