# Sourced by the run and test commands: installs the Debian packages given
# when run as root, or says how to install them and stops.
needpackages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "vorbel needs Debian packages that are not installed. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

buildpackages=(cmake make g++ libmotif-dev libxt-dev libx11-dev)
testpackages=(libgtest-dev libbenchmark-dev libxtst-dev libxi-dev zlib1g-dev xvfb xauth clang-format twm xfonts-base libxres-dev valgrind)
packagingpackages=(dpkg-dev file desktop-file-utils mandoc lintian)
