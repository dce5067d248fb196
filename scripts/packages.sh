# Sourced by the scripts here: installs the Debian packages that are missing.

BUILD_PACKAGES=(cmake ninja-build g++ qt6-base-dev libxkbcommon-dev fonts-dejavu-core)
TEST_PACKAGES=(xvfb xauth xdotool imagemagick iproute2 desktop-file-utils appstream man-db pkgconf libxcb-damage0-dev)
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 fonts-wine dpkg-dev xz-utils nsis
                  xvfb xauth xdotool imagemagick openbox xclip x11-utils)
# strace: bench_echo counts the server program's system calls with it.
BENCH_PACKAGES=(strace)
PACKAGE_PACKAGES=(dpkg-dev file lintian desktop-file-utils appstream man-db systemd)

ensure_packages() { # what they are for, then the packages
  local why=$1
  shift
  local missing=()
  local package
  for package in "$@"; do
    if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages $why: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# In the server window, from Send Text where its focus starts: tick Auto
# Return Time String and press Start Listen (for xdotool key).
SERVER_ANSWER_AND_LISTEN_KEYS="Tab Tab Tab Tab space Tab space"

configure_and_build() { # a preset of CMakePresets.json, and options for its configure
  cmake --preset "$1" "${@:2}"
  cmake --build --preset "$1" --parallel
}
