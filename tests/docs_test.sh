#!/usr/bin/env bash
# Every command and test that the README and the testing guide name
# exists: a tools/ command as a file, a test program in tests/CMakeLists.txt,
# a test suite or one test by the names in the sources. A renamed or
# removed one fails here until the documents follow. Given the build tree
# of the whole suite too, every ctest -R pattern and --gtest_filter they
# give, each alternative of it alone, selects a test of it, and so does a
# name with N for a number in it (digest_after_N_generations).
set -uo pipefail
root=${1:?usage: docs_test.sh SOURCEDIR [BUILDDIR]}
build=${2:-}
cd "$root" || exit 1
docs=(README.md docs/testing.md)
fail=0

# Suites and suite.test names from the sources, programs and scripted
# tests from the build.
known=$(
    grep -ohE '^TEST(_F|_P)?\([a-z0-9_]+, [a-z0-9_]+\)' tests/*.cpp |
        sed -E 's/^TEST(_F|_P)?\(([a-z0-9_]+), ([a-z0-9_]+)\)/\2\n\2.\3/'
    grep -ohE '(vorbel_xtest|vorbel_gtest|add_executable)\([a-z0-9_]+' tests/CMakeLists.txt |
        sed 's/.*(//'
    grep -ohE 'vorbel_scripttest\([a-z0-9_.]+' tests/CMakeLists.txt |
        sed -E 's/.*\(//; s/^([a-z0-9_]+)\.(.*)/\1\n\1.\2/'
)

for doc in "${docs[@]}"; do
    [ -f "$doc" ] || { echo "FAIL: $doc is missing"; fail=1; continue; }
    # Lintian refuses a source line over 512 characters: a table's row
    # is where one grows.
    for at in $(awk 'length > 512 { print FNR }' "$doc"); do
        echo "FAIL: $doc:$at is over 512 characters, which lintian refuses"
        fail=1
    done
    for cmd in $(grep -oE '(^|[^a-z/.-])tools/[a-z][a-z0-9.-]*' "$doc" | sed 's/.*tools\//tools\//' | sort -u); do
        cmd=${cmd%.}
        if [ -e "$cmd" ]; then
            echo "ok: $doc names $cmd"
        else
            echo "FAIL: $doc names $cmd, which is not in the tree"
            fail=1
        fi
    done
    # Test names are written as code: `window_test.pictures_match_the_evolution`.
    for name in $(grep -oE '`[^`]+`' "$doc" |
        grep -oE '[a-z][a-z0-9_]*_tests?(\.[a-z][a-z0-9_]*)?' | sort -u); do
        case $name in
        *.sh | *.cpp | *.h)
            [ -e "tests/$name" ] && continue
            echo "FAIL: $doc names tests/$name, which is not in the tree"
            fail=1
            continue
            ;;
        esac
        if grep -qxF -- "$name" <<<"$known"; then
            echo "ok: $doc names $name"
        else
            echo "FAIL: $doc names the test $name, which no source or build file defines"
            fail=1
        fi
    done
done
[ -n "$build" ] || exit $fail

# The tests of the build, listed from a directory of our own that takes
# them in: a ctest in the build itself writes its Testing/ there, over
# the log of the run this test is part of.
listing=$(mktemp -d)
trap 'rm -rf "$listing"' EXIT
echo "subdirs(\"$(cd "$build" && pwd)\")" >"$listing/CTestTestfile.cmake"
logs() { ls -i "$build/Testing/Temporary" 2>/dev/null; }
before=$(logs)
tests=$(ctest --test-dir "$listing" -N | sed -nE 's/^ *Test +#[0-9]+: //p')
[ -n "$tests" ] || { echo "FAIL: no tests in $build"; exit 1; }
if [ "$(logs)" != "$before" ]; then
    echo "FAIL: listing the tests touched $build/Testing, the log of the run"
    fail=1
fi

# The patterns, against those tests. In a table a pattern's "|" is
# written "\|".
alternatives() {  # a pattern: each alternative of its group, or of itself, alone
    if [[ $1 =~ ^([^()]*)\(([^()]*)\)(.*)$ ]]; then
        local head=${BASH_REMATCH[1]} tail=${BASH_REMATCH[3]} a
        tr '|' '\n' <<<"${BASH_REMATCH[2]}" | while read -r a; do echo "$head$a$tail"; done
    else
        tr '|' '\n' <<<"$1"
    fi
}
for doc in "${docs[@]}"; do
    while read -r pattern; do
        [ "$pattern" = REGEX ] && continue
        while read -r alone; do
            if grep -qE -- "$alone" <<<"$tests"; then
                echo "ok: $doc: -R '$pattern': '$alone' selects $(grep -cE -- "$alone" <<<"$tests")"
            else
                echo "FAIL: $doc gives ctest -R '$pattern', and '$alone' selects no test of $build"
                fail=1
            fi
        done < <(alternatives "$pattern")
    done < <(grep -oE "ctest --test-dir [a-z-]+ -R ('[^']*'|[^ '\`]+)" "$doc" |
        sed -E "s/^ctest --test-dir [a-z-]+ -R //; s/^'(.*)'\$/\1/; s/\\\\\|/|/g")
    while read -r program filter; do
        listed=$("$build/tests/$program" --gtest_filter="$filter" --gtest_list_tests 2>/dev/null |
            grep -c '^  ')
        if [ "$listed" -gt 0 ]; then
            echo "ok: $doc: $program --gtest_filter='$filter' selects $listed"
        else
            echo "FAIL: $doc gives $program --gtest_filter='$filter', which selects no test"
            fail=1
        fi
    done < <(grep -oE "build/tests/[a-z_]+ --gtest_filter='[^']*'" "$doc" |
        sed -E "s|^build/tests/([a-z_]+) --gtest_filter='(.*)'\$|\1 \2|")
    for name in $(grep -oE '`[^`]+`' "$doc" | grep -oE '[a-z][a-z0-9_]*_N_[a-z0-9_]*' | sort -u); do
        if grep -qxE -- "${name//_N_/_[0-9]+_}" <<<"$tests"; then
            echo "ok: $doc: $name names tests of the build"
        else
            echo "FAIL: $doc names $name, and no test of $build is so named"
            fail=1
        fi
    done
done
exit $fail
