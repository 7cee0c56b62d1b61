#!/bin/sh
# Draws the two 32x32 lamp pictures, their 64x64 cuts for screens at twice
# the scale (@2x), and the program icon, with ImageMagick. The PNGs are
# committed; run this only to change them.
set -e
cd "$(dirname "$0")"
# lamps S SUFFIX: the pair drawn at S times the size
lamps() {
  s=$1
  c=$(awk "BEGIN{print 16*$s-0.5}")
  edge=$(awk "BEGIN{print $c+7.5*$s}")
  rays=""
  for a in 0 45 90 135 180 225 270 315; do
    x1=$(awk "BEGIN{printf \"%.1f\", $c+10.5*$s*cos($a*3.14159265/180)}")
    y1=$(awk "BEGIN{printf \"%.1f\", $c+10.5*$s*sin($a*3.14159265/180)}")
    x2=$(awk "BEGIN{printf \"%.1f\", $c+14.5*$s*cos($a*3.14159265/180)}")
    y2=$(awk "BEGIN{printf \"%.1f\", $c+14.5*$s*sin($a*3.14159265/180)}")
    rays="$rays line $x1,$y1 $x2,$y2"
  done
  size=$((32 * s))x$((32 * s))
  convert -size $size xc:none -stroke red -strokewidth $((2 * s)) -draw "$rays" \
    -stroke white -strokewidth $((2 * s)) -fill red -draw "circle $c,$c $c,$edge" \
    -depth 8 -define png:color-type=6 lamp-lit$2.png
  convert -size $size xc:none \
    -stroke white -strokewidth $((2 * s)) -fill black -draw "circle $c,$c $c,$edge" \
    -depth 8 -define png:color-type=6 lamp-unlit$2.png
}
lamps 1 ""
lamps 2 "@2x"
# Icon: a lit lamp on a dark panel face.
convert -size 128x128 xc:none -fill '#303840' -stroke '#a0a0a4' -strokewidth 4 \
  -draw "roundrectangle 4,4 123,123 16,16" \
  \( lamp-lit.png -filter point -resize 300% \) -gravity center -composite \
  -depth 8 -define png:color-type=6 acmeter.png
