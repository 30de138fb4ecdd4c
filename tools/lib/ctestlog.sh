# shellcheck shell=bash
# ctest's summary at the end of its log, read in one place: the tests it
# lists as failed, whatever the failure (Failed, Timeout, SEGFAULT,
# Subprocess aborted, Not Run...), and those it lists as skipped; in
# Debian 12's form and 13's, which puts a test's labels after its status.

# The tests of one section of the summary ("The following tests FAILED:",
# "The following tests did not run:"), a line each: number, name and
# status, split by tabs. A name may hold parentheses of its own ("#
# GetParam() = ..."): the status is the last of them, before any labels.
ctestsection() {  # log, heading
    awk -v heading="$2" '
        $0 == heading { on = 1; next }
        on && /^\t *[0-9]+ - / {
            line = $0
            sub(/^\t */, "", line)
            n = line
            sub(/ - .*/, "", n)
            sub(/^[0-9]+ - /, "", line)
            if (match(line, / \([^()]*\)( [^()]*)?$/)) {
                name = substr(line, 1, RSTART - 1)
                status = substr(line, RSTART + 2)
                sub(/\).*/, "", status)
                print n "\t" name "\t" status
            }
            next
        }
        on { on = 0 }' "$1"
}

# The lines of each test that failed, as ctest --verbose numbers them in
# a package build's log ("12: ...").
failedtests() {  # log
    ctestsection "$1" "The following tests FAILED:" | cut -f1 |
        while read -r n; do grep "^$n: " "$1" || true; done
}

# The output of each test that failed, as ctest --output-on-failure
# prints it: from the test's result line to the next line of ctest's own.
failedoutput() {  # log
    ctestsection "$1" "The following tests FAILED:" | cut -f1 |
        while read -r n; do
            awk -v n="$n" '
                /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
                    on = $0 ~ ("^ *[0-9]+/[0-9]+ Test +#" n ": ")
                }
                /^ *Start +[0-9]+: |^[0-9]+% tests passed/ { on = 0 }
                on' "$1"
        done
}

# The names of the tests skipped.
skippedtests() {  # log
    ctestsection "$1" "The following tests did not run:" | awk -F'\t' '$3 == "Skipped" { print $2 }'
}
