# Shared by the scripts: installs missing Debian packages (with sudo when not root).

talvix_install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

# What building and testing the project needs.
TALVIX_BUILD_PACKAGES=(build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools
    libssl-dev openssl zlib1g-dev libgl-dev libxcb1-dev xvfb xauth x11-utils xdotool imagemagick
    g++-mingw-w64-x86-64 clang-14 libclang-rt-14-dev llvm-14)
