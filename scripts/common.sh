# Shared by run.sh, test.sh and bench.sh: install what is missing, then
# configure and build, showing progress.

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
    echo "== installing ${#missing[@]} Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

# What building and running acmeter needs. Qt Charts' CMake package asks
# for Qt6OpenGL's, which qt6-charts-dev does not pull in: libqt6opengl6-dev.
# prometheus-cpp-dev brings civetweb, the HTTP server of acmeter-cli serve.
# qt6-translations-l10n: Qt's own dialogs and menus in Chinese, as the window.
# libtomlplusplus-dev reads serve's configuration file.
BUILD_PACKAGES=(cmake make g++ pkg-config qt6-base-dev qt6-serialport-dev qt6-charts-dev
                libqt6opengl6-dev qt6-svg-dev libmodbus-dev prometheus-cpp-dev libgl-dev
                libtomlplusplus-dev fonts-dseg fonts-noto-cjk fonts-dejavu-core
                qt6-translations-l10n)
# What the tests need besides: googletest, the tools that make and check
# the Debian package (lintian among them), a Prometheus server that scrapes acmeter-cli serve,
# independent Modbus TCP peers (pymodbus, mbpoll), and logrotate for the
# recording's rotation.
TEST_PACKAGES=(libgtest-dev help2man dpkg-dev appstream desktop-file-utils lintian prometheus
               python3-pymodbus python3-serial-asyncio mbpoll logrotate)

# cache_has DIR -DNAME=VALUE...: the build directory was configured with
# these values.
cache_has() {
  local dir=$1 o name value
  shift
  for o in "$@"; do
    case $o in
      -D*=*)
        name=${o#-D}; name=${name%%=*}; value=${o#*=}
        grep -qx "$name:[A-Z]*=$value" "$dir/CMakeCache.txt" || return 1 ;;
    esac
  done
}

# configure DIR [-S SOURCE] [cmake options...]: configures a directory that
# was never configured to the end, or not with these options, from SOURCE
# (the top directory by default). A configure that fails leaves no cache
# behind, so the next run starts it again from nothing.
configure() {
  local dir=$1 source=.
  shift
  if [ "${1:-}" = -S ]; then
    source=$2
    shift 2
  fi
  if [ -f "$dir/CMakeCache.txt" ] && [ -f "$dir/Makefile" ] && cache_has "$dir" "$@"; then
    return 0
  fi
  [ -f "$dir/CMakeCache.txt" ] || echo "== first build in $dir/: this takes a few minutes"
  echo "== configuring $dir/"
  mkdir -p "$dir"
  if ! cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    rm -f "$dir/CMakeCache.txt" "$dir/Makefile"
    echo "Configuring $dir/ failed (above); the next run configures it again." >&2
    exit 1
  fi
}

# show_progress: cmake's build lines, shortened to "[ 42%] app/form1.cpp";
# on a terminal in one line that keeps being rewritten. Plain bash, line by
# line: Debian's default awk (mawk) reads a pipe in blocks, and held a first
# build's progress back until the build was nearly over.
show_progress() {
  local tty=0 line what
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    [[ $line =~ ^\[\ *[0-9]+%\] ]] || continue
    [[ $line == *"Built target"* ]] && continue
    what=${line##* }
    [[ $line == *Linking* ]] && what="linking $what"
    [[ $what =~ ^(.*)CMakeFiles/[^/]*\.dir/(.*)$ ]] && what=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
    what=${what%.o}
    line="${line%%]*}] $what"
    if [ "$tty" = 1 ]; then printf '\r\033[K%s' "${line:0:76}"; else printf '%s\n' "$line"; fi
  done
  if [ "$tty" = 1 ]; then printf '\r\033[K'; fi
  return 0
}

# compile DIR [TARGET...]: builds what changed (everything without targets).
# The whole output is in DIR/build.log; its errors are shown on failure (its
# end where no line says error, as make's "No rule to make target").
compile() {
  local dir=$1
  shift
  local targets=() t
  for t in "$@"; do targets+=(--target "$t"); done
  echo "== building in $dir/${*:+: $*}"
  if ! cmake --build "$dir" -j"$(nproc)" "${targets[@]}" -- --no-print-directory 2>&1 |
       tee "$dir/build.log" | show_progress; then
    if grep -qE 'error|Error [0-9]' "$dir/build.log"; then
      grep -E -A3 'error|Error [0-9]' "$dir/build.log" | head -n 60 >&2 || true
    else
      tail -n 20 "$dir/build.log" >&2
    fi
    echo "Building in $dir/ failed; the whole output is in $dir/build.log." >&2
    exit 1
  fi
}
