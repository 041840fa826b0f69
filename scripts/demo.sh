#!/usr/bin/env bash
# Builds quorvel if needed, sets up a demo board in a temporary directory and
# runs the commands on it: /ADD, /LIST (master and area lists, HTML, JSON, new files), /XSQZ,
# /INDEX, then /SCAN and /ADD again for the area of archives.
# Piped like this, each command prints its final screen as text.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
bin=$root/build/quorvel

board=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$board" "$work"' EXIT
# The demo areas name their directories on drives C: and E:; both stand for the board.
export QUORVEL_DRIVE_C=$board QUORVEL_DRIVE_E=$board

run() {
  echo
  echo "\$ quorvel $*"
  (cd "$board" && "$bin" "$@" </dev/null)
}
show() {
  echo
  echo "\$ cat $1"
  tr -d '\r' <"$board/$1"
}

"$root/build/setup/qvsetup" --demo "$board"

run /ADD
echo
echo "The catalogue in level, area and file name order:"
/usr/bin/python3 - "$board/quorvel.dbf" <<'PY'
import sys
from dbfread import DBF
rows = sorted(DBF(sys.argv[1], encoding="cp437"),
              key=lambda r: (r["AREALVL"], r["AREA_NO"], r["FILE_NAME"]))
for r in rows:
    print(f'{r["AREA_NO"]}-{r["AREALVL"]} {r["FILE_NAME"]:<12} {r["SIZE"]:>8} {r["DATE"]} '
          f'{"*" if r["INVISIBLE"] else " "}{"x" if r["XEND"] else " "} {r["DESCRIP"]}')
PY
show QVEXT.TXT
show QVDUPS.LOG

run /LIST
show MAST.INX
run /LIST /SDIRS
show 02003.INX

run /LIST /NC /HTML /JSON /NEW:30
show NEWFILES.INX
echo
echo "MAST.HTM: $(wc -c <"$board/MAST.HTM") bytes; MAST.JSON read back:"
/usr/bin/python3 - "$board/MAST.JSON" <<'PY'
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(d["board"]["name"], "-", d["board"]["prepared"])
for a in d["areas"]:
    print(f'  {a["area"]}-{a["level"]} {a["description"]}: ' +
          ", ".join(f["name"] + ("*" if f["invisible"] else "") for f in a["files"]))
PY

echo
echo "Marking the first record of QVEXT.TXT deleted"
sed -i '1s/^?[^?]*?/&\&DELETE /' "$board/QVEXT.TXT"
run /XSQZ
show QVEXT.TXT

run /INDEX
echo
echo "(D: is a temporary work directory for the next run)"
(cd "$board" && QUORVEL_DRIVE_D=$work "$bin" /INDEX /NOGRAPH '/W:D:\' </dev/null)
echo
echo "Work directory after the run: $(ls -A "$work" | wc -l) files"

echo
echo "The archive area has no DIR file yet: /SCAN writes it from the archives' descriptions."
run /SCAN /DRY
run /SCAN
show dirs/ARCHIVES.DIR
run /ADD
show QVEXT.TXT
