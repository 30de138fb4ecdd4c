#!/usr/bin/env bash
# Every command and test that the README and the testing guide name
# exists: a tools/ command as a file, a test program in tests/CMakeLists.txt,
# a test suite or one test by the names in the sources. A renamed or
# removed one fails here until the documents follow.
set -uo pipefail
root=${1:?usage: docs_test.sh SOURCEDIR}
cd "$root" || exit 1
docs=(README.md docs/testing.md)
fail=0

# Suites and suite.test names from the sources, programs and scripted
# tests from the build.
known=$(
    grep -ohE '^TEST(_F|_P)?\([a-z0-9_]+, [a-z0-9_]+\)' tests/*.cpp |
        sed -E 's/^TEST(_F|_P)?\(([a-z0-9_]+), ([a-z0-9_]+)\)/\2\n\2.\3/'
    grep -ohE '(vorbel_xtest|add_executable)\([a-z0-9_]+' tests/CMakeLists.txt | sed 's/.*(//'
    grep -ohE 'add_test\(NAME [a-z0-9_.]+' tests/CMakeLists.txt |
        sed -E 's/add_test\(NAME //; s/^([a-z0-9_]+)\.(.*)/\1\n\1.\2/'
)

for doc in "${docs[@]}"; do
    [ -f "$doc" ] || { echo "FAIL: $doc is missing"; fail=1; continue; }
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
exit $fail
