# shellcheck shell=bash
# Sourced by .ci/run, .ci/schedule and .ci/leg: the child each starts,
# told to end once, however many signals come (the scheduler's to make's
# group, then make's own to its child): a second TERM would cut short what
# the first set going, a tool's removal of its scratch. bash runs a trap
# again for a signal that comes while the trap runs, so the count is taken
# and tested in one command. Told before the child is started too: a busy
# machine can run it for a while before the shell runs its next line.
told=0 child='' passed=''
# The child's group; a group not yet made (or none) is a child told by its
# pid. A sourcing shell whose child leads more than a group redefines it.
tellchild() {
    kill -TERM -- -"$child" 2>/dev/null || kill -TERM "$child" 2>/dev/null || true
}
passon() {
    passed=yes
    tellchild
}
trap '((++told > 1)) || [ -z "$child" ] || passon' TERM INT HUP
startchild() {  # command...: in the background, its pid in $child
    "$@" &
    child=$!
    ((told == 0)) || [ -n "$passed" ] || passon
}
