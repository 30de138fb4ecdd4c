#!/usr/bin/env bash
# CI's run ended by a signal leaves nothing: .ci/run, in a tree of the
# test's own with legs of its own, TERMed while a leg works in the run's
# scratch (where mmdebstrap's root and a build's files go) and waits on a
# child, ends that child, removes its scratch under /var/tmp whole, and
# fails.
set -uo pipefail
top=${1:?usage: run_test.sh TOP}
# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
markedscratch

mkdir -p "$scratch/.ci" "$scratch/tools"
cp "$top"/.ci/{run,schedule,leg,session,once.sh} "$scratch/.ci/"
cp -r "$top/tools/lib" "$scratch/tools/"
cat >"$scratch/.ci/legs.sh" <<'LEGS'
declare -A title=([work]="a leg that works in the run's scratch")
leg_work() {
    mkdir -p "$VORBEL_SCRATCH/root/usr/share" "$VORBEL_ROOTS/trixie"
    seq 1000 >"$VORBEL_SCRATCH/root/usr/share/numbers"
    sleep "600.$MARK" &
    echo "$VORBEL_SCRATCH $!" >"$SEEN.new"
    mv "$SEEN.new" "$SEEN"
    wait
}
LEGS
cat >"$scratch/.ci/legs.mk" <<'MK'
LEGS := work
.PHONY: all legs $(LEGS)
all: work
legs:
	@echo $(LEGS)
$(LEGS):
	@$(LEG) $@
MK

export SEEN=$scratch/seen
bash "$scratch/.ci/run" >"$scratch/out" 2>&1 &
run=$!
# The leg says where it works once it does.
while [ ! -s "$SEEN" ] && ! gone "$run"; do
    sleep 0.1
done
read -r runscratch sleeper <"$SEEN" || true
check "the leg began its work" [ -n "${sleeper:-}" ]
kill -TERM "$run"
wait "$run"
status=$?
cat "$scratch/out"
check "a run ended by a signal fails" [ "$status" -ne 0 ]
check "the scratch was the run's, under /var/tmp" \
    bash -c '[[ $1 == /var/tmp/vorbel-ci-* ]]' _ "${runscratch:-}"
check "the run's scratch is removed whole" [ ! -e "${runscratch:-/nonexistent}" ]
check "the leg's child is ended" gone "${sleeper:-}"
check "the table says the leg was ended" grep -Eq '^work +[0-9]+ +[0-9]+ +- +- +failed' "$scratch/out"
exit "$fail"
