#!/usr/bin/env bash
# CI's run ended by a signal leaves nothing: .ci/run, in a tree of the
# test's own with legs of its own, TERMed while a leg works in the run's
# scratch (where mmdebstrap's root and a build's files go) and waits on a
# child, ends that child, removes its scratch under /var/tmp whole, and
# fails.
set -uo pipefail
top=${1:?usage: run_test.sh TOP}
tree=$(mktemp -d)
export MARK=$$
trap 'pkill -f "^sleep 600\.$MARK\$"; rm -rf "$tree"' EXIT
fail=0
gone() {
    local stat
    [ -n "$1" ] || return 1
    stat=$(ps -o stat= -p "$1") || true
    [[ -z $stat || $stat == Z* ]]
}
check() {  # what, condition...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

mkdir -p "$tree/.ci" "$tree/tools"
cp "$top"/.ci/{run,schedule,leg,session,once.sh} "$tree/.ci/"
cp -r "$top/tools/lib" "$tree/tools/"
cat >"$tree/.ci/legs.sh" <<'LEGS'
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
cat >"$tree/.ci/legs.mk" <<'MK'
LEGS := work
.PHONY: all legs $(LEGS)
all: work
legs:
	@echo $(LEGS)
$(LEGS):
	@$(LEG) $@
MK

export SEEN=$tree/seen
bash "$tree/.ci/run" >"$tree/out" 2>&1 &
run=$!
# The leg says where it works once it does.
while [ ! -s "$SEEN" ] && ! gone "$run"; do
    sleep 0.1
done
read -r scratch sleeper <"$SEEN" || true
check "the leg began its work" [ -n "${sleeper:-}" ]
kill -TERM "$run"
wait "$run"
status=$?
cat "$tree/out"
check "a run ended by a signal fails" [ "$status" -ne 0 ]
check "the scratch was the run's, under /var/tmp" \
    bash -c '[[ $1 == /var/tmp/vorbel-ci-* ]]' _ "${scratch:-}"
check "the run's scratch is removed whole" [ ! -e "${scratch:-/nonexistent}" ]
check "the leg's child is ended" gone "${sleeper:-}"
check "the table says the leg was ended" grep -Eq '^work +[0-9]+ +[0-9]+ +- +- +failed' "$tree/out"
exit "$fail"
