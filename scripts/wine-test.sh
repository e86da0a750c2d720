#!/usr/bin/env bash
# Runs the Windows programmer built with its emulated device (ORVA_WIN_EMULATED)
# under Wine on a virtual X server, answers every message box with a key press
# and checks that the update completed:
#   scripts/wine-test.sh <Q5Programmer.exe> <work dir> [system build]
# Given the build on the system's WinMM as well, it first checks that this one
# starts, finds no device under Wine and ends with 0 when its box is cancelled.
# The work dir is made afresh: a new Wine prefix, the program, its image
# OrvaQ5.bvu (122880 bytes, so the update has no checksum fill and stays
# short), the program's own report of the device, and the screenshots
# progress.png (the first taken while the progress dialog was up) and
# progress-end.png (the last).
# Exit 0: passed; 1: failed; 77: Wine, Xvfb, xdotool or ImageMagick missing.
set -uo pipefail

titles='^(Q5 Programmer|Orva:Q5 Firmware Update)$'

find_wine() {
  if [ -n "${WINE:-}" ]; then echo "$WINE"; return; fi
  for w in wine wine64 /usr/lib/wine/wine64 /usr/lib/wine/wine; do
    if command -v "$w" >/dev/null 2>&1; then command -v "$w"; return; fi
  done
}

now_ms() { date +%s%3N; }

# Inside the virtual X server: start Wine, run the program, answer its boxes.
if [ "${1:-}" = "--inside" ]; then
  work=$2
  wine=$3
  cd "$work" || exit 1
  log() { echo "[$(( $(now_ms) - t0 )) ms] $*" >> "$work/wine-run.log"; }
  t0=$(now_ms)
  "$wine" wineboot -i >>"$work/wine-run.log" 2>&1
  log "prefix ready"

  # The build on the system's WinMM finds no MIDI device under Wine: its
  # search box, under the title of string 103, is closed with Escape (Cancel).
  if [ -f "$work/Q5Programmer-system.exe" ]; then
    "$wine" Q5Programmer-system.exe >>"$work/wine-run.log" 2>&1 &
    pid=$!
    escaped=0
    deadline=$(( $(now_ms) + 30000 ))
    while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
      for id in $(timeout 5 xdotool search --onlyvisible --name '^Q5 Programmer$' 2>/dev/null); do
        if [ $escaped -eq 0 ]; then
          timeout 5 xdotool windowfocus "$id" 2>/dev/null
          sleep 0.1
          timeout 5 xdotool key Escape 2>/dev/null
          escaped=1
          log "system build: window $id \"Q5 Programmer\": Escape"
        fi
      done
      sleep 0.2
    done
    kill "$pid" 2>/dev/null
    wait "$pid"
    code=$?
    log "system build ended with $code"
    echo "$escaped $code" > "$work/system-result"
  fi

  "$wine" Q5Programmer.exe >>"$work/wine-run.log" 2>&1 &
  pid=$!
  declare -A first_seen last_key
  boxes=0
  shots=0
  last_shot=0
  # Without a window manager Wine keeps a closed window on the screen for about
  # two seconds, so only a window still there well after its key is taken for
  # the progress dialog.
  while kill -0 "$pid" 2>/dev/null; do
    now=$(now_ms)
    ids=$(timeout 5 xdotool search --onlyvisible --name "$titles" 2>/dev/null | tr '\n' ' ')
    for id in $ids; do
      if [ -z "${first_seen[$id]:-}" ]; then
        # A new window: a message box (or the progress dialog, for which the
        # key does nothing). Return presses the default button, OK or Yes.
        first_seen[$id]=$now
        last_key[$id]=$now
        name=$(timeout 5 xdotool getwindowname "$id" 2>/dev/null)
        timeout 5 xdotool windowfocus "$id" 2>/dev/null
        sleep 0.1
        timeout 5 xdotool key Return 2>/dev/null
        boxes=$((boxes + 1))
        log "window $id \"$name\": Return"
      elif [ $((now - first_seen[$id])) -gt 3000 ]; then
        # The progress dialog: pictures count when it was the only window on
        # the screen before and after the capture.
        if [ "$ids" = "$id " ] && [ $((now - last_shot)) -ge 1000 ] &&
           timeout 10 import -window root "$work/progress-latest.png" 2>/dev/null; then
          after=$(timeout 5 xdotool search --onlyvisible --name "$titles" 2>/dev/null | tr '\n' ' ')
          if [ "$after" = "$ids" ]; then
            # The first picture shows the bar on its way, the last one near its end.
            [ -e "$work/progress.png" ] || cp "$work/progress-latest.png" "$work/progress.png"
            mv -f "$work/progress-latest.png" "$work/progress-end.png"
            shots=$((shots + 1))
            last_shot=$now
          fi
        fi
        # A box that missed its key gets another one now and then.
        if [ $((now - last_key[$id])) -gt 6000 ]; then
          last_key[$id]=$now
          timeout 5 xdotool windowfocus "$id" 2>/dev/null
          timeout 5 xdotool key Return 2>/dev/null
          log "window $id still there: Return again"
        fi
      fi
    done
    sleep 0.2
  done
  wait "$pid"
  code=$?
  log "program ended with $code after $boxes windows, $shots screenshots"
  "${wine%/*}/wineserver" -k >/dev/null 2>&1 || true
  echo "$code" > "$work/exit-code"
  exit 0
fi

exe=${1:?usage: wine-test.sh <Q5Programmer.exe> <work dir> [system build]}
work=${2:?usage: wine-test.sh <Q5Programmer.exe> <work dir> [system build]}
system_exe=${3:-}
limit=${WINE_TEST_TIMEOUT:-240}

wine=$(find_wine)
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -n "$wine" ] || { echo "SKIP: Wine is not installed"; exit 77; }
[ -f "$exe" ] || { echo "FAIL: no program at $exe"; exit 1; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cp "$exe" "$work/Q5Programmer.exe"
[ -n "$system_exe" ] && cp "$system_exe" "$work/Q5Programmer-system.exe"
# 122880 bytes of a fixed pattern: every run writes the same image.
seq 1 40000 | head -c 122880 > "$work/OrvaQ5.bvu"

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export DISPLAY=
timeout --kill-after=10 "$limit" xvfb-run -a -s "-screen 0 1024x768x24" \
  bash "$0" --inside "$work" "$wine"
status=$?
# Whatever happened, no Wine process of this prefix outlives the test.
"${wine%/*}/wineserver" -k >/dev/null 2>&1 || true

cat "$work/wine-run.log" 2>/dev/null
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "FAIL: the run did not end within $limit s"
  exit 1
fi
fail=0
code=$(cat "$work/exit-code" 2>/dev/null || echo none)
if [ "$code" != 1 ]; then echo "FAIL: exit code $code, expected 1"; fail=1; fi
report=$(tr -d '\r' < "$work/emulated-device.txt" 2>/dev/null)
if ! grep -qx "checksum accepted: yes" <<<"$report"; then
  echo "FAIL: the device did not accept the checksum"; fail=1
fi
if ! grep -qx "flash holds image: yes" <<<"$report"; then
  echo "FAIL: the device's flash does not hold the image"; fail=1
fi
if [ ! -s "$work/progress.png" ]; then echo "FAIL: no screenshot of the progress dialog"; fail=1; fi
if [ -n "$system_exe" ] && [ "$(cat "$work/system-result" 2>/dev/null)" != "1 0" ]; then
  echo "FAIL: the system build did not show its search box and end with 0 after Cancel"; fail=1
fi
[ $fail -eq 0 ] && echo "PASS: update completed under Wine; screenshot $work/progress.png"
exit $fail
