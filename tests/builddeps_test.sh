#!/usr/bin/env bash
# The source package's build dependencies against the project's own lists
# (tools/lib/packages.sh): a package the program itself is built with is needed
# always; any other is for the tests alone and must be marked <!nocheck>,
# so that a build without the tests (the nocheck profile) goes without it.
# (That the build-time tests have all they need, sbuild shows.)
set -uo pipefail
root=${1:?usage: builddeps_test.sh SOURCEDIR}
cd "$root" || exit 1
. tools/lib/packages.sh
fail=0
isbuild() {
    local p
    for p in "${buildpackages[@]}"; do [ "$p" = "$1" ] && return 0; done
    return 1
}
# Build-Depends, one entry a line as wrap-and-sort leaves it.
entries=$(sed -n '/^Build-Depends:/,/^[A-Z]/{/^ /p}' debian/control | sed 's/^ *//; s/,$//')
[ -n "$entries" ] || { echo "FAIL: no Build-Depends in debian/control"; exit 1; }
while read -r name rest; do
    [ "$name" = debhelper-compat ] && continue
    marked=false
    [[ $rest == *'<!nocheck>'* ]] && marked=true
    if isbuild "$name" && $marked; then
        echo "FAIL: $name builds the program, but is marked <!nocheck>"
        fail=1
    elif ! isbuild "$name" && ! $marked; then
        echo "FAIL: $name is for the tests alone, but not marked <!nocheck>"
        fail=1
    else
        echo "ok: $name $($marked && echo '<!nocheck>' || echo 'always')"
    fi
done <<<"$entries"
for p in "${buildpackages[@]}"; do
    case $p in make | g++) continue ;; esac  # build-essential has them
    grep -qE "^$p( |$)" <<<"$entries" || { echo "FAIL: $p is not in Build-Depends"; fail=1; }
done
exit $fail
