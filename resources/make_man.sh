#!/bin/sh
# Writes a program's gzip'd man page from its --help and --version:
#   make_man.sh HELP2MAN PROGRAM VERSION "ONE-LINE NAME" INCLUDE OUT.1.gz
# A program whose --version does not answer still gets its page, with the
# project's version.
set -eu
help2man=$1 program=$2 version=$3 name=$4 include=$5 out=$6
page=${out%.gz}
export LC_ALL=C.UTF-8
# No display is needed: both programs answer --help before any window.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
if ! "$help2man" --no-info --section=1 --name="$name" --include="$include" \
    --output="$page" "$program" 2>/dev/null; then
  "$help2man" --no-info --section=1 --name="$name" --include="$include" \
    --version-string="$version" --output="$page" "$program"
fi
gzip -9nf "$page"
