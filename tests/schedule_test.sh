#!/usr/bin/env bash
# CI's scheduler on legs of the test's own: a leg whose step fails fails
# the run though its last command succeeds, its log is shown and the legs
# after it are not run, and what a leg leaves running is ended with it; a
# run ended by a signal ends its legs' processes, lets them clean up and
# waits for them, and shows what they wrote. The table says each, and
# what a leg noted below its row.
set -uo pipefail
ci=${1:?usage: schedule_test.sh CIDIR}
# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
markedscratch
# As the package build runs it: under a make whose jobserver ctest has
# not passed on.
export MAKEFLAGS="w -j2 --jobserver-auth=98,99" MAKELEVEL=1

cat >"$scratch/legs.sh" <<'LEGS'
declare -A title=([good]="a leg that passes" [bad]="a step that fails, then one that passes"
                  [later]="a leg after bad" [hang]="a leg that waits on a child"
                  [apart]="a leg that leaves a group of its own" [spin]="a leg that spins")
leg_good() {
    echo "good wrote this"
    echo "make's flags: ${MAKEFLAGS-none}"
    echo "a part of good left out" >>"$CI_NOTES"
    sleep "600.$MARK" &
    echo "$!" >"$LEFT"
}
leg_bad() { echo "bad began"; false; echo "bad went on past its failure"; true; }
# A second of CPU, in a child it waits for, which holds 64 MB.
leg_spin() {
    perl -e '$m = "x" x (64 << 20); $t = times; 1 while times - $t < 1'
}
# What a leg starts in a process group of its own, as a shell's job does.
leg_apart() {
    set -m
    sleep "600.$MARK" &
    echo "$!" >"$APART"
}
leg_later() { echo "later ran"; }
# A tool of its own, which, told to end, takes longer to clean up than
# a moment, as one removing a root of some GB does; a second signal
# would cut that short.
leg_hang() {
    echo "hang began"
    bash -c 'trap "sleep 12; s=\$?; echo \"sleep 12 ended: \$s\" >$CLEANED.log
                   [ \$s -eq 0 ] && echo cleaned >$CLEANED" EXIT
             echo "its shell: $$" >"$CLEANED.log"
             sleep "600.$MARK" & echo "$!" >"$SLEEPER"; wait'
}
LEGS
cat >"$scratch/legs.mk" <<'MK'
LEGS := good bad later apart spin
.PHONY: all legs $(LEGS)
all: good later apart spin
legs:
	@echo $(LEGS)
$(LEGS):
	@$(LEG) $@
later: bad
MK

export LEFT=$scratch/left APART=$scratch/apart
out=$(cd "$scratch" && "$ci/schedule" legs.mk legs.sh "$scratch/run1" 2>&1)
status=$?
echo "$out"
check "what a leg leaves running is ended" gone "$(cat "$LEFT")"
check "what a leg leaves in a group of its own is ended" gone "$(cat "$APART")"
check "and at once, not after the leg's grace" \
    bash -c 'grep -Eq "^apart +[0-9]+ +([0-9]|[1-9][0-9]) +" <<<"$1"' _ "$out"
check "a failed step fails the run" [ "$status" -ne 0 ]
check "the failed leg's log is shown" grep -q '^bad began$' <<<"$out"
check "errexit holds in a leg" bash -c '! grep -q "went on past" <<<"$1"' _ "$out"
check "the passing leg's log is shown" grep -q '^good wrote this$' <<<"$out"
check "a leg is given no make's flags, no jobserver" grep -q "^make's flags: none$" <<<"$out"
check "the table says bad failed" grep -Eq '^bad +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +failed \(1\)' <<<"$out"
check "the table says good passed" grep -Eq '^good +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +passed' <<<"$out"
check "the table gives a leg's CPU seconds: spin's second at least" \
    grep -Eq '^spin +[0-9]+ +[0-9]+ +([1-9]|[1-9][0-9]) +[0-9]+ +passed' <<<"$out"
check "and its peak memory: spin's 64 MB at least" \
    bash -c 'grep -E "^spin " <<<"$1" | awk "{ exit !(\$5 >= 64) }"' _ "$out"
check "the totals are under the table" grep -Eq '^whole run: .* [0-9]+ CPU seconds in its legs, the largest leg.s peak [0-9]+ MB$' <<<"$out"
check "the table notes what good left out, below its row" \
    bash -c 'grep -A1 "^good " <<<"$1" | grep -Eq "^ +note: a part of good left out$"' _ "$out"
check "a leg after a failed one is not run" grep -Eq '^later +- +- +- +- +not run' <<<"$out"
check "no shell errors" bash -c '! grep -Eq "line [0-9]+:|No such file" <<<"$1"' _ "$out"

sed -i 's/^LEGS := good bad later apart spin$/LEGS := hang/; s/^all: good later apart spin$/all: hang/; /^later: bad$/d' \
    "$scratch/legs.mk"
export SLEEPER=$scratch/sleeper CLEANED=$scratch/cleaned
(cd "$scratch" && exec "$ci/schedule" legs.mk legs.sh "$scratch/run2") >"$scratch/out2" 2>&1 &
schedule=$!
for _ in $(seq 300); do
    [ -s "$SLEEPER" ] && break
    sleep 0.1
done
sleeper=$(cat "$SLEEPER" 2>/dev/null)
check "the hanging leg started its child" [ -n "$sleeper" ]
kill -TERM "$schedule"
wait "$schedule"
status=$?
out=$(cat "$scratch/out2")
echo "$out"
check "a run ended by a signal fails" [ "$status" -ne 0 ]
check "its leg's child is ended with it" gone "$sleeper"
check "its leg had the time to clean up" [ -s "$CLEANED" ]
[ -s "$CLEANED" ] || echo "what its cleanup said: $(cat "$CLEANED.log" 2>&1)"
check "its leg's log is shown" grep -q '^hang began$' <<<"$out"
check "the table says the leg was ended" grep -Eq '^hang +[0-9]+ +[0-9]+ +- +- +failed \(143\)' <<<"$out"
exit "$fail"
