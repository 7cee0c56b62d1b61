#!/bin/sh
# Cuts the Traditional Chinese face of Noto Sans CJK down to the characters
# the window shows, as acmeter-cjk.otf under the family name "acmeter CJK".
# The whole collection is 19 MB, and opening it for a few dozen captions
# costs the program about 6.5 MB of resident memory; the subset is read
# from the resources instead. The font and its licence are committed; run
# this again after adding or changing a non-ASCII text in the sources.
set -e
cd "$(dirname "$0")"
SRC=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
# Debian's fontTools module; a python3 of its own earlier in PATH lacks it.
PY=/usr/bin/python3
if ! [ -f "$SRC" ] || ! "$PY" -c 'import fontTools' 2>/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update && apt-get install -y fonts-noto-cjk python3-fonttools
  else
    echo "make_cjk_subset.sh: needs: sudo apt-get install fonts-noto-cjk python3-fonttools" >&2
    exit 1
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every non-ASCII character of a string literal in the program's sources,
# plus printable ASCII: the 7-segment face lacks brackets and most
# punctuation, and whatever it lacks must not fall through to the system
# collection either.
"$PY" - "$work/text.txt" ../app ../serial ../protocol ../status <<'EOF'
import pathlib, re, sys
literal = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', re.S)
chars = {chr(c) for c in range(0x20, 0x7F)}
for top in sys.argv[2:]:
    for path in sorted(pathlib.Path(top).rglob('*')):
        if path.suffix not in ('.cpp', '.h'):
            continue
        for m in literal.finditer(path.read_text(encoding='utf-8')):
            if m.group().startswith('"'):
                chars.update(c for c in m.group() if ord(c) > 0x7F)
text = ''.join(sorted(chars))
pathlib.Path(sys.argv[1]).write_text(text, encoding='utf-8')
print('make_cjk_subset.sh: non-ASCII characters:', ''.join(c for c in text if ord(c) > 0x7F))
EOF

# The collection holds one face per region; the TC one has the Traditional
# shapes by default.
number=$("$PY" - "$SRC" <<'EOF'
import sys
from fontTools.ttLib import TTCollection
for i, font in enumerate(TTCollection(sys.argv[1], lazy=True).fonts):
    if font['name'].getDebugName(1) == 'Noto Sans CJK TC':
        print(i)
        break
else:
    sys.exit('make_cjk_subset.sh: no Noto Sans CJK TC face in ' + sys.argv[1])
EOF
)

# No 'locl': under a Japanese or Korean locale it would swap the Traditional
# shapes for that region's. The vertical-writing tables are never used.
"$PY" -m fontTools.subset "$SRC" --font-number="$number" \
  --text-file="$work/text.txt" --layout-features-=locl \
  --drop-tables+=BASE,VORG,vhea,vmtx --desubroutinize --name-IDs="*" \
  --output-file="$work/subset.otf"

# A name of its own, so that it never stands in for the installed family.
"$PY" - "$work/subset.otf" acmeter-cjk.otf "$SRC" "$number" <<'EOF'
import sys
from fontTools.ttLib import TTFont
subset, out, src, number = sys.argv[1:]
font = TTFont(subset)
family, ps = 'acmeter CJK', 'acmeterCJK-Regular'
name = font['name']
for rec in list(name.names):
    if rec.nameID in (1, 3, 4, 6, 16, 17):
        name.removeNames(nameID=rec.nameID)
name.setName(family, 1, 3, 1, 0x409)
name.setName('Regular', 2, 3, 1, 0x409)
name.setName(ps + ';subset of Noto Sans CJK TC', 3, 3, 1, 0x409)
name.setName(family + ' Regular', 4, 3, 1, 0x409)
name.setName(ps, 6, 3, 1, 0x409)
cff = font['CFF '].cff
old = cff.fontNames[0]
cff.fontNames[0] = ps
top = cff.topDictIndex[0]
top.FamilyName, top.FullName = family, family + ' Regular'
for fd in getattr(top, 'FDArray', []):
    fd.FontName = fd.FontName.replace(old, ps)
# The source's own date, so that the same sources give the same file.
font['head'].modified = TTFont(src, fontNumber=int(number), lazy=True)['head'].modified
font.recalcTimestamp = False
font.save(out)
EOF

# OFL 1.1 asks for the copyright notice and the licence beside the font.
{
  echo "acmeter-cjk.otf is a subset of Noto Sans CJK TC Regular (Debian package"
  echo "fonts-noto-cjk), renamed \"acmeter CJK\", made by make_cjk_subset.sh."
  echo
  echo "Copyright 2014-2021 Adobe (http://www.adobe.com/), with Reserved Font Name 'Source'."
  echo "Noto is a trademark of Google Inc."
  echo
  echo "This Font Software is licensed under the SIL Open Font License, Version 1.1."
  echo
  awk '/^License: SIL-1.1$/ { on = 1; next }
       on && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next }
       { on = 0 }' /usr/share/doc/fonts-noto-cjk/copyright
} >acmeter-cjk-OFL.txt
ls -l acmeter-cjk.otf acmeter-cjk-OFL.txt
