# shellcheck shell=bash
# The legs of CI, each a function leg_NAME run by .ci/leg in a process of
# its own from the top of the tree, and what the table calls each. What
# each needs before it is in .ci/legs.mk.
. tools/lib/packages.sh
. tools/lib/archive.sh
. tools/lib/scratch.sh
jobs=$(nproc)

# shellcheck disable=SC2034  # read by .ci/schedule and .ci/leg
declare -A title=(
    [roots]="roots: buildd and minbase of trixie, buildd of bookworm, trixie for distcheck"
    [sysroots]="sysroots of the other release architectures"
    [suite]="the README's tools/test"
    [stress]="the whole suite again under load: a busy loop on every core, ctest at twice the cores"
    [sanitized]="the whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer"
    [digests]="the stored digests: a million generations, -O0, Clang, other machines"
    [crossprogram]="the whole program on Debian's other release architectures, and against the s390x Xvfb"
    [install]="installing with the compiler, CMake, X11, Xt and Motif alone, and its AppStream metadata"
    [package]="package: man page, desktop entry, tools/package under reprotest, lintian, hardening-check"
    [debian]="Debian's chain on trixie: sbuild, lintian, blhc, piuparts, autopkgtest"
    [binnmu]="rebuilt as a build daemon rebuilds it: a binNMU on bookworm"
    [crossarm64]="cross-built as Debian's porters build it: arm64 on trixie (little-endian)"
    [crosss390x]="cross-built as Debian's porters build it: s390x on bookworm (big-endian)"
    [newcomer]="a newcomer without a display: the command tools/run names, taken as it stands"
    [readmefiles]="the README's files"
    [distcheck]="Debian 13: the suite, the i386 digests and the package checks in a fresh root"
    [packages]="packages of the README's tools/test"
    [everypackage]="every other package the legs need"
    [formatting]=formatting
    [shell]="ShellCheck over every shell file, at warning level"
    [figures]="figures: the pictures' and convergence's, and the benchmark"
)
leg_packages() {
    needpackages "${buildpackages[@]}" "${testpackages[@]}"
}
leg_everypackage() {
    needpackages "${crosspackages[@]}" "${packagingpackages[@]}" "${checkpackages[@]}" \
        appstream appstream-compose librsvg2-common sbuild mmdebstrap uidmap piuparts \
        autopkgtest dpkg-dev git util-linux binutils ca-certificates zstd shellcheck
}
leg_roots() {
    local mirror
    mirror=$(debianmirror)
    rootof "$VORBEL_ROOTS" trixie buildd "$mirror"
    rootof "$VORBEL_ROOTS" trixie minbase "$mirror"
    rootof "$VORBEL_ROOTS" bookworm buildd "$mirror"
    rootof "$VORBEL_ROOTS" trixie apt "$mirror"
}
leg_sysroots() {
    tools/crossprogram --sysroots
}
# Its log read for skips besides: none but those tests/mayskip allows. The
# legs' own scratch is in the run's (VORBEL_SCRATCH), which the run
# removes whole, however a leg ends.
leg_suite() {
    local log status=0
    log=$(mktemp "${VORBEL_SCRATCH:-/tmp}/suite-XXXXXX.log")
    # shellcheck disable=SC2065  # tools/test is the README's command, not test(1)
    tools/test >"$log" 2>&1 || status=$?
    cat "$log"
    [ "$status" -eq 0 ]
    tools/skipcheck "$log"
    rm -f "$log"
}
leg_formatting() {
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
}
# Every shell file of the tree: by its name, its #! line, or a directive
# saying which shell sources it.
leg_shell() {
    local f files=()
    while read -r f; do
        case $f in
        *.sh) files+=("$f") ;;
        *) if head -n1 "$f" | grep -Eq '^#!.*\b(ba)?sh\b' ||
            grep -q '^# shellcheck shell=' "$f"; then files+=("$f"); fi ;;
        esac
    done < <(git ls-files)
    echo "${#files[@]} shell files"
    shellcheck -S warning -x "${files[@]}"
}
leg_stress() {
    tools/stress 1
}
leg_sanitized() {
    # Its digests go to 100,000 generations, long past where the run
    # settles; the million is the plain build's, in the digests leg. At
    # -O1 with line tables, as AddressSanitizer advises: its reports name
    # file and line, and the build takes half the CPU of -O2 -g.
    cmake -S . -B build-sanitize -DVORBEL_SANITIZE=ON -DVORBEL_WERROR=ON -DVORBEL_BENCH=OFF \
        -DVORBEL_TOOLS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O1 -g1 -DNDEBUG' >/dev/null
    cmake --build build-sanitize -j"$jobs"
    # The toolkit keeps what it allocates at start-up until the process ends, by design.
    ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure \
        -j$((2 * jobs)) | tee build-sanitize/ctest.log
    tools/skipcheck build-sanitize/ctest.log
    rm -rf build-sanitize
}
leg_digests() {
    # The program's own flags (-O2 with LTO), the evolution core alone.
    cmake -S . -B build-million -DVORBEL_CORE_ONLY=ON -DVORBEL_WERROR=ON -DVORBEL_TESTS=OFF \
        -DVORBEL_BENCH=OFF -DVORBEL_MILLION_DIGEST=ON >/dev/null
    cmake --build build-million -j"$jobs" --target vorbel-digest >/dev/null
    cmake -S . -B build-O0 -DVORBEL_CORE_ONLY=ON -DVORBEL_WERROR=ON -DVORBEL_TESTS=OFF \
        -DVORBEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build build-O0 -j"$jobs" --target vorbel-digest >/dev/null
    ctest --test-dir build-million -R '^digest_after_1000000_' --output-on-failure
    ctest --test-dir build-O0 -R '^digest_' --output-on-failure -j"$jobs"
    tools/crosscheck
    rm -rf build-million build-O0 build-clang
    for a in "${crossarchs[@]}"; do rm -rf "build-$a"; done
}
leg_crossprogram() {
    tools/crossprogram
    rm -rf build-cross
}
leg_install() {
    local scratch prefix f
    scratch=$(mktemp -d "${VORBEL_SCRATCH:-/tmp}/install-XXXXXX")
    # The two image tools hidden from CMake, in a mount namespace of its own.
    unshare --mount --propagation private sh -c '
        mount --bind /dev/null /usr/bin/rsvg-convert && mount --bind /dev/null /usr/bin/pngtopam &&
        exec "$@"' sh cmake -S . -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON \
        >"$scratch/configure.log"
    grep '^-- vorbel: not building' "$scratch/configure.log"
    grep -q "not building the window's icon (no rsvg-convert and pngtopam)" "$scratch/configure.log"
    cmake --build "$scratch/build" -j"$jobs" >/dev/null
    # Into a tree laid out as installed, the AppStream check's.
    prefix=$scratch/tree/usr
    cmake --install "$scratch/build" --prefix "$prefix" >/dev/null
    for f in bin/vorbel share/man/man1/vorbel.1.gz share/applications/vorbel.desktop \
        share/icons/hicolor/scalable/apps/vorbel.svg \
        share/metainfo/invalid.packaging.vorbel.metainfo.xml; do
        test -f "$prefix/$f" || { echo "not installed: $f" >&2; exit 1; }
    done
    echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
    # As this release's AppStream reads it, validated and composed.
    tools/appstreamcheck "$scratch/tree" "$scratch"
    rm -rf "$scratch"
}
leg_package() {
    tools/packagecheck
}
leg_debian() {
    tools/debcheck --reference build trixie
}
leg_binnmu() {
    tools/debcheck --reference build --build-only --binnmu bookworm
}
leg_crossarm64() {
    tools/debcheck --host arm64 trixie
}
leg_crosss390x() {
    tools/debcheck --host s390x bookworm
}
# The command names a fixed path in /tmp, which another run on this
# machine may be writing, or its user keeping: the leg takes it in a /tmp
# of its own.
leg_newcomer() {
    privatetmp '. .ci/legs.sh; newcomer'
}
newcomer() {
    local message status command out
    set +e
    message=$(env -u DISPLAY tools/run 2>&1)
    status=$?
    set -e
    echo "$message"
    [ "$status" -eq 1 ]
    command=$(grep -o 'tools/pictures [^ ]*' <<<"$message")
    out=${command#tools/pictures }
    rm -rf "$out"
    time $command
    pngcheck "$out"/generation-*.png
    test "$(head -c 6 "$out/vorbel-run.gif")" = GIF89a
    rm -rf "$out"
}
leg_readmefiles() {
    local size
    pngcheck docs/*.png
    size=$(stat -c %s docs/vorbel-run.gif)
    echo "docs/vorbel-run.gif: $size bytes"
    [ "$size" -lt 2000000 ]
}
leg_distcheck() {
    tools/distcheck trixie
}
leg_figures() {
    build/tools/vorbel-figures 3 50
    build/bench/generation_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
        --benchmark_filter='^generation'
}

