#!/bin/sh
# Draws the two 32x32 lamp pictures (and the program icon) with ImageMagick.
# The PNGs are committed; run this only to change them.
set -e
cd "$(dirname "$0")"
rays=""
for a in 0 45 90 135 180 225 270 315; do
  x1=$(awk "BEGIN{printf \"%.1f\", 15.5+10.5*cos($a*3.14159265/180)}")
  y1=$(awk "BEGIN{printf \"%.1f\", 15.5+10.5*sin($a*3.14159265/180)}")
  x2=$(awk "BEGIN{printf \"%.1f\", 15.5+14.5*cos($a*3.14159265/180)}")
  y2=$(awk "BEGIN{printf \"%.1f\", 15.5+14.5*sin($a*3.14159265/180)}")
  rays="$rays line $x1,$y1 $x2,$y2"
done
convert -size 32x32 xc:none -stroke red -strokewidth 2 -draw "$rays" \
  -stroke white -strokewidth 2 -fill red -draw "circle 15.5,15.5 15.5,23" \
  -depth 8 -define png:color-type=6 lamp-lit.png
convert -size 32x32 xc:none \
  -stroke white -strokewidth 2 -fill black -draw "circle 15.5,15.5 15.5,23" \
  -depth 8 -define png:color-type=6 lamp-unlit.png
# Icon: a lit lamp on a dark panel face.
convert -size 128x128 xc:none -fill '#303840' -stroke '#a0a0a4' -strokewidth 4 \
  -draw "roundrectangle 4,4 123,123 16,16" \
  \( lamp-lit.png -filter point -resize 300% \) -gravity center -composite \
  -depth 8 -define png:color-type=6 acmeter.png
