#!/usr/bin/env bash
# Demo: two versions of a small package tree, a patch made by qlbuild, its
# listing, a test run with -t and the real run, then the updated tree and
# its backup folder; one patch built from two release archives; then the
# same patch for Windows, signed, under Wine and for DOS in DOSBox, where
# their stubs and emulators are there. Usage: demo.sh [build-dir]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
dos_build=$(cd "$(dirname "$0")/.." && pwd)/build-dos
win_build=$(cd "$(dirname "$0")/.." && pwd)/build-win
wine_run=$(cd "$(dirname "$0")/.." && pwd)/scripts/wine-run
work=$(mktemp -d /tmp/qldXXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Version 1.0 and 1.1 of a small package: a program that changes a little,
# a manual with a revised chapter, a file that goes away and one that comes.
mkdir -p V10/DOC V11/DOC TMP
head -c 60000 /dev/urandom > V10/APP.EXE
cp V10/APP.EXE V11/APP.EXE
printf 'build 1.1' | dd of=V11/APP.EXE bs=1 seek=30000 conv=notrunc status=none
for i in $(seq 1 200); do echo "Chapter $i: how to use the program"; done > V10/DOC/MANUAL.TXT
sed 's/^Chapter 50:.*/Chapter 50: revised for 1.1/' V10/DOC/MANUAL.TXT > V11/DOC/MANUAL.TXT
echo "settings of 1.0" > V10/SETUP.CFG
cp V10/SETUP.CFG V11/SETUP.CFG
echo "obsolete since 1.1" > V10/DOC/OLDNOTES.TXT
echo "what is new in 1.1" > V11/DOC/WHATSNEW.TXT
printf 'Demo Software 1.1 - Büroversion\n(c) the demo vendor\n' > notice.txt
printf 'Dieses Update bringt Version 1.0 auf 1.1.\nGrüße!\n' > comment.txt
cp -r V10 APP

echo "== qlbuild"
"$build/qlbuild" --old V10 --new V11 -o UPDATE.EXE --notice notice.txt --comment comment.txt
echo
echo "== qlbuild --list UPDATE.EXE"
"$build/qlbuild" --list UPDATE.EXE
echo
echo "== UPDATE.EXE APP -t"
echo y | TMP="$work/TMP" script -qec "./UPDATE.EXE APP -t" /dev/null
echo
echo "== UPDATE.EXE APP"
echo y | TMP="$work/TMP" script -qec "./UPDATE.EXE APP" /dev/null
echo
echo "== the updated tree"
find APP -type f | sort | while read -r f; do printf '%8d  %s\n' "$(stat -c %s "$f")" "$f"; done
if diff -r -x BACKUP APP V11 >/dev/null; then echo "APP now equals version 1.1"; else echo "APP differs from 1.1"; exit 1; fi
echo
echo "== the backup folder"
find APP/BACKUP -type f | sort
echo
if [ -z "$(ls -A TMP)" ] && [ -z "$(find APP -name 'PATCH*.TMP' -o -name 'QLNTMP*')" ]; then
  echo "no temporary files left behind"
else
  echo "temporary files left behind"; exit 1
fi

echo
echo "== one patch from two release archives: app-1.0.tar.xz and app-1.1.zip"
mkdir -p REL && cp -a V10 REL/app-1.0 && cp -a V11 REL/app-1.1 && echo "written by the program" > REL/app-1.1/RUN.LOG
(cd REL && tar -cJf app-1.0.tar.xz app-1.0 && zip -qr app-1.1.zip app-1.1)
"$build/qlbuild" --old REL/app-1.0.tar.xz --new REL/app-1.1.zip --exclude RUN.LOG -o REL/UPDATE.EXE \
  --notice notice.txt --comment comment.txt --no-confirmation
"$build/qlbuild" --old REL/app-1.0 --new REL/app-1.1 --exclude RUN.LOG -o REL/TREES.EXE \
  --notice notice.txt --comment comment.txt --no-confirmation >/dev/null
if cmp -s REL/UPDATE.EXE REL/TREES.EXE; then
  echo "the same bytes as the patch built from the unpacked trees"
else
  echo "differs from the patch built from the unpacked trees"; exit 1
fi
"$build/qlbuild" --list --json REL/UPDATE.EXE | grep -E '^ {10}"(kind|name)"' | paste - - | head -n 6
cp -r V10 REL/APP
(cd REL && TMP="$work/TMP" ./UPDATE.EXE APP >/dev/null)
if diff -r -x BACKUP REL/APP V11 >/dev/null; then echo "APP from the archives' patch now equals version 1.1"; else echo "APP differs from 1.1"; exit 1; fi

echo
echo "== the same patch for Windows: qlbuild --target windows, applied under Wine"
if [ ! -f "$win_build/qlpatch.exe" ] || ! "$wine_run" --check 2>/dev/null; then
  echo "no Windows stub in $win_build (make windows) or no Wine: the Windows patch is not tried"
else
  mkdir -p WIN/TMP
  cp -r V10 WIN/APP
  "$build/qlbuild" --old V10 --new V11 -o WIN/UNSIGNED.EXE --notice notice.txt --comment comment.txt \
    --target windows
  # As a vendor ships it: signed after qlbuild, here with a certificate made
  # on the spot.
  echo "-- signing it with osslsigncode and a throwaway certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout WIN/KEY.PEM -out WIN/CERT.PEM -days 1 \
    -subj "/CN=quillon demo" 2>/dev/null
  osslsigncode sign -certs WIN/CERT.PEM -key WIN/KEY.PEM -n "quillon demo update" \
    -in WIN/UNSIGNED.EXE -out WIN/UPDATE.EXE >/dev/null
  osslsigncode verify -CAfile WIN/CERT.PEM -in WIN/UPDATE.EXE | grep -E '^(Signature verification|Succeeded)' || true
  "$build/qlbuild" --list WIN/UPDATE.EXE | grep '^Stub:' || true
  "$wine_run" --start
  for run in "APP -t" "APP"; do
    echo "-- UPDATE.EXE $run (under Wine, output with its CR LF shown as line ends):"
    # shellcheck disable=SC2086
    (cd WIN && echo y | TMP="$work/WIN/TMP" "$wine_run" ./UPDATE.EXE $run | tr -d '\r') ||
      { echo "Windows: UPDATE.EXE $run failed"; exit 1; }
    echo
  done
  "$wine_run" --stop
  if osslsigncode verify -CAfile WIN/CERT.PEM -in WIN/UPDATE.EXE >/dev/null; then
    echo "Windows: the signature of UPDATE.EXE is still good"
  else
    echo "Windows: the signature of UPDATE.EXE no longer verifies"; exit 1
  fi
  if diff -r -x BACKUP WIN/APP V11 >/dev/null; then echo "Windows: APP now equals version 1.1"; else echo "Windows: APP differs from 1.1"; exit 1; fi
  if [ -z "$(ls -A WIN/TMP)" ] && [ -z "$(find WIN/APP -name 'PATCH*.TMP' -o -name 'QLNTMP*')" ]; then
    echo "Windows: no temporary files left behind"
  else
    echo "Windows: temporary files left behind"; exit 1
  fi
fi

echo
echo "== the same patch for DOS: qlbuild --target dos, applied in DOSBox"
if ! command -v dosbox >/dev/null; then
  echo "DOSBox is missing (scripts/install-deps installs it): the DOS patch is not tried"
  exit 0
fi
if [ ! -f "$dos_build/QLPATCH.EXE" ]; then
  echo "no DOS stub in $dos_build (make dos): the DOS patch is not tried"
  exit 0
fi
mkdir -p DOSC/TMP
cp -r V10 DOSC/APP
cp "$dos_build/KEYS.EXE" DOSC/
"$build/qlbuild" --old V10 --new V11 -o DOSC/UPDATE.EXE --notice notice.txt --comment comment.txt \
  --target dos
"$build/qlbuild" --list DOSC/UPDATE.EXE | grep '^Stub:'
# KEYS.EXE types the "y" that answers the question; the batch file records
# the exit status.
printf 'SET TMP=C:\\TMP\r\nKEYS.EXE y\r\nUPDATE.EXE APP > OUT.TXT\r\nIF ERRORLEVEL 1 GOTO FAIL\r\nECHO 0> RC.TXT\r\nGOTO END\r\n:FAIL\r\nECHO failed> RC.TXT\r\n:END\r\n' > DOSC/RUN.BAT
printf '[sdl]\noutput=surface\n[cpu]\ncycles=max\n[autoexec]\nmount c "%s"\nc:\ncall RUN.BAT\nexit\n' "$work/DOSC" > dosbox.conf
HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox -conf dosbox.conf >/dev/null 2>&1
echo "-- what UPDATE.EXE printed in DOSBox (code page 437):"
iconv -f CP437 -t UTF-8 DOSC/OUT.TXT | tr -d '\r'
echo "-- exit status: $(tr -d '\r' < DOSC/RC.TXT)"
if diff -r -x BACKUP DOSC/APP V11 >/dev/null; then echo "DOS: APP now equals version 1.1"; else echo "DOS: APP differs from 1.1"; exit 1; fi
if [ -z "$(ls -A DOSC/TMP)" ] && [ -z "$(find DOSC/APP -name 'PATCH*.TMP' -o -name 'QLNTMP*')" ]; then
  echo "DOS: no temporary files left behind"
else
  echo "DOS: temporary files left behind"; exit 1
fi
