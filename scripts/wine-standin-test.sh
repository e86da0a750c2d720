#!/usr/bin/env bash
# Runs the Windows programmer built on the system's WinMM, unchanged, under
# Wine on a virtual X server, with our stand-in winmm.dll beside it (loaded in
# place of Wine's own by the DLL override), so that the program's real MIDI
# path (headers, long messages and their done flag, the queued input buffer,
# the callback on the driver's thread) drives the emulated device:
#   scripts/wine-standin-test.sh <Q5Programmer.exe> <winmm.dll> <orva-image> <work dir>
# Two runs share one Wine prefix, every message box answered with Return:
#   update  the whole image is written: exit code 1, the device's flash equal
#           to the descrambled image, the checksum accepted, no input lost;
#   silent  the device falls silent after its 40th message (block 19 of 480):
#           the error box, exit code 0, no checksum and no reset received.
# The work dir is made afresh; the image OrvaQ5.bvu is 122880 bytes, the whole
# image area. Each run's time is printed.
# Exit 0: passed; 1: failed; 77: Wine, Xvfb or xdotool missing.
set -uo pipefail

titles='^(Q5 Programmer|Orva:Q5 Firmware Update)$'
silent_after=40
now_ms() { date +%s%3N; }

# Inside the virtual X server: one run of the program, every new window
# answered with Return (the default button, OK or Yes; the progress dialog
# takes no notice). Its exit code goes to <name>.exit-code.
run_program() {
    local name=$1 wine=$2 pid id ids now t0 code
    declare -A seen=()
    t0=$(now_ms)
    WINEDEBUG=-all,trace+msgbox "$wine" Q5Programmer.exe >"$name.out" 2>"$name.trace" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        now=$(now_ms)
        ids=$(timeout 5 xdotool search --onlyvisible --name "$titles" 2>/dev/null)
        for id in $ids; do
            if [ -z "${seen[$id]:-}" ]; then
                seen[$id]=$now
                timeout 5 xdotool windowfocus "$id" 2>/dev/null
                sleep 0.1
                timeout 5 xdotool key Return 2>/dev/null
            elif [ $((now - seen[$id])) -gt 6000 ]; then
                # A box that missed its key gets another one now and then;
                # without a window manager a closed window lingers for about
                # two seconds, so only one still there long after counts.
                seen[$id]=$now
                timeout 5 xdotool windowfocus "$id" 2>/dev/null
                timeout 5 xdotool key Return 2>/dev/null
            fi
        done
        sleep 0.2
    done
    wait "$pid"
    code=$?
    echo "$code" >"$name.exit-code"
    echo "$name: exit code $code after $(( $(now_ms) - t0 )) ms" >>runs.log
}

if [ "${1:-}" = "--inside" ]; then
    work=$2
    wine=$3
    cd "$work" || exit 1
    "$wine" wineboot -i >wineboot.log 2>&1
    ORVA_WINMM_FLASH=update.flash ORVA_WINMM_REPORT=update.report run_program update "$wine"
    ORVA_WINMM_FAULT=silent-after=$silent_after ORVA_WINMM_FLASH=silent.flash ORVA_WINMM_REPORT=silent.report \
        run_program silent "$wine"
    "${wine%/*}/wineserver" -k >/dev/null 2>&1 || true
    exit 0
fi

usage="usage: wine-standin-test.sh <Q5Programmer.exe> <winmm.dll> <orva-image> <work dir>"
exe=${1:?$usage}
dll=${2:?$usage}
orva_image=${3:?$usage}
work=${4:?$usage}
limit=${WINE_TEST_TIMEOUT:-240}

wine=${WINE:-}
if [ -z "$wine" ]; then
    for w in wine wine64 /usr/lib/wine/wine64 /usr/lib/wine/wine; do
        if command -v "$w" >/dev/null 2>&1; then wine=$(command -v "$w"); break; fi
    done
fi
for tool in xvfb-run xdotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -n "$wine" ] || { echo "SKIP: Wine is not installed"; exit 77; }
for f in "$exe" "$dll" "$orva_image"; do
    [ -f "$f" ] || { echo "FAIL: $f is missing"; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cp "$exe" "$work/Q5Programmer.exe"
cp "$dll" "$work/winmm.dll"
# 122880 bytes of a fixed pattern: every run writes the same image.
seq 1 40000 | head -c 122880 >"$work/OrvaQ5.bvu"
# What the device must hold afterwards: the whole area, descrambled.
"$orva_image" descramble "$work/OrvaQ5.bvu" "$work/expected.flash" >/dev/null || { echo "FAIL: orva-image"; exit 1; }

# winmm=n: our DLL beside the program, never Wine's own.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winmm=n" WINEARCH=win64
export DISPLAY=
timeout --kill-after=10 "$limit" xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside "$work" "$wine"
status=$?
"${wine%/*}/wineserver" -k >/dev/null 2>&1 || true

cd "$work" || exit 1
cat runs.log 2>/dev/null
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo "FAIL: the runs did not end within $limit s"
    exit 1
fi

fail=0
check() {  # check <description> <command...>
    local what=$1
    shift
    if ! "$@"; then echo "FAIL: $what"; fail=1; fi
}
report_has() { tr -d '\r' <"$1" 2>/dev/null | grep -qx "$2"; }
# The boxes the program showed, in order, by their text (Wine's trace of
# MessageBox names each one).
boxes() { tr -d '\r' <"$1.trace" 2>/dev/null | grep -o 'Firmware update completed successfully\|There was an error during the firmware update\|Connected Device Firmware Version V[0-9.]*\|You are about to reprogram\|We recommend that you close\|No Orva devices are currently active'; }

for run in update silent; do
    echo "$run: boxes:"
    boxes "$run" | sed 's/^/  /'
    echo "$run: the device's report:"
    tr -d '\r' <"$run.report" 2>/dev/null | sed 's/^/  /'
done

check "update: exit code $(cat update.exit-code 2>/dev/null), expected 1" test "$(cat update.exit-code 2>/dev/null)" = 1
# The version question shows that the device answered through the real path
# before it fell silent.
expected_update="We recommend that you close
You are about to reprogram
Connected Device Firmware Version V49.48.51
Firmware update completed successfully"
expected_silent="We recommend that you close
You are about to reprogram
Connected Device Firmware Version V49.48.51
There was an error during the firmware update"
check "update: not the boxes of a whole update" test "$(boxes update)" = "$expected_update"
check "update: the device's flash differs from the image" cmp -s update.flash expected.flash
check "update: the checksum was not accepted" report_has update.report "checksum accepted: yes"
check "update: the device was not reset" report_has update.report "resets received: 1"
check "update: input was lost" report_has update.report "input bytes without a buffer: 0"
check "update: replies were dropped" report_has update.report "replies dropped: 0"

check "silent: exit code $(cat silent.exit-code 2>/dev/null), expected 0" test "$(cat silent.exit-code 2>/dev/null)" = 0
check "silent: not the boxes of an update that failed during the writes" test "$(boxes silent)" = "$expected_silent"
check "silent: a checksum reached the device" report_has silent.report "checksums received: 0"
check "silent: a reset reached the device" report_has silent.report "resets received: 0"
check "silent: the flash equals the image" test -f silent.flash -a ! -z "$(cmp silent.flash expected.flash 2>&1)"

if [ $fail -ne 0 ]; then
    for run in update silent; do
        echo "$run: what Wine and the stand-in wrote:"
        tr -d '\r' <"$run.trace" 2>/dev/null | grep -v ':trace:msgbox:' | tail -n 20 | sed 's/^/  /'
    done
fi
[ $fail -eq 0 ] && echo "PASS: the system build updated the device through the stand-in winmm.dll and reported its silence"
exit $fail
