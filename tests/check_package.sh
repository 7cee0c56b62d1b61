#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks its control
# fields and its files, without installing it.
#   tests/check_package.sh BUILD_DIR VERSION APP_ID
set -euo pipefail
build=$1 version=$2 id=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

for tool in help2man dpkg-shlibdeps appstreamcli desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool missing (./test.sh installs it)"
done
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/acmeter_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = acmeter ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Debian's tools show the description on 80-column terminals.
long=$(field Description | awk 'length > 80')
[ -z "$long" ] || fail "Description line longer than 80 characters: $long"
# Shared libraries from dpkg-shlibdeps, and the 7-segment font nothing links.
depends=$(field Depends)
for dep in fonts-dseg libqt6widgets6 libqt6serialport6 libqt6core6 libmodbus5 libc6; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

# No maintainer scripts: installing changes no user groups, nor anything else.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "control archive holds: $control"

# Exactly these files, nothing of the tests or tools.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$(sort <<EOF_FILES
./usr/bin/acmeter
./usr/bin/acmeter-cli
./usr/bin/acmeter-sim
./usr/share/applications/$id.desktop
./usr/share/doc/acmeter/changelog.gz
./usr/share/doc/acmeter/copyright
./usr/share/icons/hicolor/128x128/apps/acmeter.png
./usr/share/icons/hicolor/scalable/apps/acmeter.svg
./usr/share/man/man1/acmeter-cli.1.gz
./usr/share/man/man1/acmeter-sim.1.gz
./usr/share/man/man1/acmeter.1.gz
./usr/share/metainfo/$id.metainfo.xml
EOF_FILES
)
[ "$files" = "$expected" ] || fail "files differ:
$(diff <(echo "$expected") <(echo "$files"))"

# What is in them.
root=$work/root
dpkg-deb -x "$deb" "$root"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log"; fail "metainfo does not validate"; }
grep -q "<id>$id</id>" "$root/usr/share/metainfo/$id.metainfo.xml" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
  "$root/usr/share/metainfo/$id.metainfo.xml" || fail "metainfo does not launch $id.desktop"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=acmeter' "$root/usr/share/applications/$id.desktop" || fail "desktop entry runs no acmeter"
zcat "$root/usr/share/man/man1/acmeter.1.gz" | grep -q 'usermod \\-aG dialout' ||
  fail "acmeter(1) does not tell about dialout"
for p in acmeter acmeter-cli acmeter-sim; do
  zcat "$root/usr/share/man/man1/$p.1.gz" | grep -q "^\.TH \"\?${p^^}" || fail "$p(1) is no man page"
done
# The packaged program itself, stripped, with no display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/acmeter" --version)
[ "$out" = "acmeter $version" ] || fail "packaged acmeter --version says: $out"
# acmeter-cli's page documents the keys other tools script against.
zcat "$root/usr/share/man/man1/acmeter-cli.1.gz" | grep -q 'link\\-lost' ||
  fail "acmeter-cli(1) does not document its output"
out=$("$root/usr/bin/acmeter-cli" --version)
[ "$out" = "acmeter-cli $version" ] || fail "packaged acmeter-cli --version says: $out"
echo "acmeter_${version}_amd64.deb: fields, $(wc -l <<<"$files") files, metainfo, desktop entry and man pages check out"
