# shellcheck shell=bash
# The Debian packages vorbel needs, by what needs them, and how the
# commands install them. The lists are read by the tools that source it.
# shellcheck disable=SC2034
# shellcheck source=tools/lib/apt.sh
. "${BASH_SOURCE[0]%/*}/apt.sh"
# shellcheck source=tools/lib/machines.sh
. "${BASH_SOURCE[0]%/*}/machines.sh"
# Installs the Debian packages given when run as root, or says how to
# install them and stops. Off Debian it says what vorbel needs by what it
# is, since package names differ.
debian() {
    command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1
}

needpackages() {
    if ! debian; then
        echo "vorbel: no apt-get and dpkg-query here, so this is not a Debian system and" \
            "its packages are not installed for you. To build vorbel, install a C++20" \
            "compiler, CMake 3.25 or later, the development files of X11, Xt and" \
            "Motif, and rsvg-convert and netpbm; for its tests also GoogleTest, Google Benchmark, Xvfb, XTest, XRes," \
            "twm, valgrind, clang-format, libseccomp, libpng, giflib and GNU time (and, for the tests on other" \
            "X servers, Xorg with the dummy driver, Xephyr, Xvnc, weston, Xwayland and" \
            "Xnest; for the desktop launch, openbox, xterm and GLib's gio; for closing" \
            "the window, metacity, fluxbox, xfwm4, mutter and D-Bus)." \
            "Then build with: cmake -S . -B build && cmake --build build" >&2
        exit 1
    fi
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        aptget update -qq || exit 1
        aptget install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
    else
        echo "vorbel needs Debian packages that are not installed. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

# The window's icon is rendered from its SVG at build time.
buildpackages=(cmake make g++ libmotif-dev libxt-dev libx11-dev librsvg2-bin netpbm)
# What the pictures, animation and figures tools need besides.
toolpackages=(libxtst-dev libpng-dev libgif-dev xvfb xauth)
testpackages=("${toolpackages[@]}" libgtest-dev libbenchmark-dev libxi-dev clang-format twm
              xfonts-base libxres-dev libseccomp-dev valgrind pngcheck
              xserver-xorg-core xserver-xorg-video-dummy xserver-xephyr
              tigervnc-standalone-server weston xwayland xnest
              openbox xterm libglib2.0-bin metacity fluxbox xfwm4 mutter
              dbus-bin dbus-daemon passwd qemu-user arch-test time)
packagingpackages=(dpkg-dev debhelper file desktop-file-utils mandoc lintian libxml2-utils)
# What CI checks the package with besides: reprotest and what its
# variations need, and hardening-check.
checkpackages=(reprotest faketime disorderfs fuse3 locales-all diffoscope-minimal devscripts)
crosspackages=(clang qemu-user util-linux)
for arch in "${!crosstriple[@]}"; do
    crosspackages+=("g++-${crosstriple[$arch]}")
done
