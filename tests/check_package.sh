#!/usr/bin/env bash
# Builds the Debian packages from a build directory and checks their control
# fields and their files, without installing them: acmeter (the window),
# acmeter-cli (no GUI library, no fonts) and acmeter-sim.
#   tests/check_package.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=$1 version=$2 id=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

for tool in help2man dpkg-shlibdeps appstreamcli desktop-file-validate lintian; do
  command -v "$tool" >/dev/null || fail "$tool missing (./test.sh installs it)"
done
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
made=$(cd "$work" && ls -- *.deb | sort | tr '\n' ' ')
[ "$made" = "acmeter-cli_${version}_amd64.deb acmeter-sim_${version}_amd64.deb acmeter_${version}_amd64.deb " ] ||
  fail "cpack made: $made"

deb=
field() { dpkg-deb -f "$deb" "$1"; }
# has FIELD PACKAGE...: the relation field names each package.
has() {
  local f=$1 value p
  shift
  value=$(field "$f")
  for p in "$@"; do
    grep -Eq "(^|, )$p( |,|$)" <<<"$value" || fail "$(field Package): $f lacks $p: $value"
  done
}
# lacks FIELD PATTERN: no package of the field matches.
lacks() {
  local value
  value=$(field "$1")
  ! grep -Eq "(^|, )$2" <<<"$value" || fail "$(field Package): $1 has $2: $value"
}
# files_are LIST: the package holds exactly these files.
files_are() {
  local files expected
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
  expected=$(sort <<<"$1")
  [ "$files" = "$expected" ] || fail "$(field Package): files differ:
$(diff <(echo "$expected") <(echo "$files"))"
}

for package in acmeter acmeter-cli acmeter-sim; do
  deb=$work/${package}_${version}_amd64.deb
  [ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: Version: $(field Version)"
  [ "$(field Architecture)" = amd64 ] || fail "$package: Architecture: $(field Architecture)"
  [ -n "$(field Maintainer)" ] || fail "$package: no Maintainer"
  # Its own summary, and the long text shown on 80-column terminals.
  summary=$(field Description)
  summary=${summary%%$'\n'*}
  [ -n "$summary" ] && [ "$summary" != "acmeter built using CMake" ] || fail "$package: summary: $summary"
  long=$(field Description | awk 'length > 80')
  [ -z "$long" ] || fail "$package: Description line longer than 80 characters: $long"
  # No maintainer scripts: installing changes no user groups, nor anything else.
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$control" = "control md5sums " ] || fail "$package: control archive holds: $control"
  # Each carries Debian's documents under its own name.
  listing=$(dpkg-deb -c "$deb")
  grep -q " ./usr/share/doc/$package/copyright$" <<<"$listing" || fail "$package: no copyright"
done

# The window: Qt Widgets, the 7-segment font nothing links; the shell tool
# recommended with Qt's own translations, the simulator suggested.
deb=$work/acmeter_${version}_amd64.deb
has Depends fonts-dseg libqt6widgets6 libqt6serialport6 libqt6core6 libc6
has Recommends acmeter-cli qt6-translations-l10n
has Suggests acmeter-sim
files_are "./usr/bin/acmeter
./usr/share/applications/$id.desktop
./usr/share/doc/acmeter/changelog.gz
./usr/share/doc/acmeter/copyright
./usr/share/icons/hicolor/128x128/apps/acmeter.png
./usr/share/icons/hicolor/scalable/apps/acmeter.svg
./usr/share/man/man1/acmeter.1.gz
./usr/share/metainfo/$id.metainfo.xml"

# The shell tool for a headless collector: QtCore and the serial port, the
# Prometheus library and its HTTP server; no GUI library and no fonts. It
# takes /usr/bin/acmeter-cli over from the single package of before.
deb=$work/acmeter-cli_${version}_amd64.deb
has Depends libqt6core6 libqt6serialport6 libprometheus-cpp-pull1.0 libcivetweb1 libc6
for gui in libqt6widgets6 libqt6gui6 'fonts-' libgl libx11 libxcb libfontconfig; do
  lacks Depends "$gui"
done
lacks Recommends 'fonts-'
has Breaks acmeter
has Replaces acmeter
files_are "./usr/bin/acmeter-cli
./usr/share/doc/acmeter-cli/changelog.gz
./usr/share/doc/acmeter-cli/copyright
./usr/share/doc/acmeter-cli/examples/acmeter-cli-serve.service
./usr/share/doc/acmeter-cli/examples/serve.toml
./usr/share/man/man1/acmeter-cli.1.gz"

deb=$work/acmeter-sim_${version}_amd64.deb
has Depends libmodbus5 libqt6core6 libc6
for gui in libqt6widgets6 libqt6gui6 'fonts-' libprometheus; do
  lacks Depends "$gui"
done
has Breaks acmeter
has Replaces acmeter
files_are "./usr/bin/acmeter-sim
./usr/share/doc/acmeter-sim/changelog.gz
./usr/share/doc/acmeter-sim/copyright
./usr/share/man/man1/acmeter-sim.1.gz"

# What is in them.
root=$work/root
for package in acmeter acmeter-cli acmeter-sim; do
  dpkg-deb -x "$work/${package}_${version}_amd64.deb" "$root"
done
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log"; fail "metainfo does not validate"; }
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $id.desktop"
# It provides the window's binary, and none that its package does not ship.
grep -q "<binary>acmeter</binary>" "$metainfo" || fail "metainfo does not provide acmeter"
listing=$(dpkg-deb -c "$work/acmeter_${version}_amd64.deb")
for p in $(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$metainfo"); do
  grep -q " ./usr/bin/$p$" <<<"$listing" || fail "metainfo provides $p, which the acmeter package does not ship"
done
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
changelog=$(zcat "$root/usr/share/doc/acmeter/changelog.gz")
[[ $changelog == "acmeter ($version) "* ]] || fail "changelog does not start with $version"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=acmeter' "$root/usr/share/applications/$id.desktop" || fail "desktop entry runs no acmeter"
zcat "$root/usr/share/man/man1/acmeter.1.gz" | grep -q 'usermod \\-aG dialout' ||
  fail "acmeter(1) does not tell about dialout"
for p in acmeter acmeter-cli acmeter-sim; do
  zcat "$root/usr/share/man/man1/$p.1.gz" | grep -q "^\.TH \"\?${p^^}" || fail "$p(1) is no man page"
done
# The packaged programs themselves, stripped, with no display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/acmeter" --version)
[ "$out" = "acmeter $version" ] || fail "packaged acmeter --version says: $out"
# acmeter-cli's page documents the keys and metrics other tools script against.
zcat "$root/usr/share/man/man1/acmeter-cli.1.gz" | grep -q 'link\\-lost' ||
  fail "acmeter-cli(1) does not document its output"
zcat "$root/usr/share/man/man1/acmeter-cli.1.gz" | grep -q 'acmeter_up' ||
  fail "acmeter-cli(1) does not document its metrics"
# serve's example configuration is the one test_serve_config loads.
cmp -s "$root/usr/share/doc/acmeter-cli/examples/serve.toml" "$(dirname "$0")/../docs/serve.toml" ||
  fail "acmeter-cli: examples/serve.toml is not docs/serve.toml"
out=$("$root/usr/bin/acmeter-cli" --version)
[ "$out" = "acmeter-cli $version" ] || fail "packaged acmeter-cli --version says: $out"
# Debian's own checks: no error or warning, and the binaries hardened as
# dpkg-buildflags builds them (lintian says that at its info level).
lintian --fail-on none --display-info \
  "$work"/*.deb >"$work/lintian.log" 2>"$work/lintian.err" || { cat "$work/lintian.err"; fail "lintian failed to run"; }
if grep -E '^[EW]: |hardening-no-' "$work/lintian.log" >"$work/lintian.bad"; then
  cat "$work/lintian.bad"
  fail "lintian: $(wc -l <"$work/lintian.bad") tags above"
fi
echo "acmeter, acmeter-cli and acmeter-sim ${version}: fields, dependencies, files, metainfo, desktop entry, man pages and lintian check out"
