# Shared by run.sh, test.sh and bench.sh: install what is missing, then
# configure and build.

# need_packages PKG...: installs the missing Debian packages when run as
# root, otherwise prints the one command that would and stops.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev qt6-serialport-dev libmodbus-dev
                libgl-dev fonts-dseg fonts-noto-cjk fonts-dejavu-core)

# build DIR [cmake options...]: configures once, then builds what changed.
build() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
  cmake --build "$dir" -j"$(nproc)" -- --no-print-directory >/dev/null
}
