#!/usr/bin/env bash
# The kernel tier's scenarios, run inside the guest (scripts/kernel/init) as
# root with this machine's root mounted: orva-device --gadget on dummy_hcd's
# controllers (two, dummy_udc.0 and dummy_udc.1, each looped back to a host
# bus of the same kernel, where snd-usb-audio makes a card of the gadget) and
# the build tree's programs against the card the host side sees.
#
#   scenarios.sh --list     the names, one a line
#   scenarios.sh --default  the names of those run when none is named
#   scenarios.sh            in the guest: the scenarios in ORVA_SCENARIOS
#                           (comma-separated, or "all")
#
# Each scenario prints "PASS name" or "FAIL name: why" (with the output that
# shows why) and leaves its files in <build>/kernel-work/<name>/; nothing
# here measures time, every wait is only an upper bound.
set -u

scenarios=(standard tl8 tl8-new-card list-devices two-devices unplug busy unprivileged two-ports
           output-only input-only programmer sequencer tl8-refused few-descriptors)
# Run when named or with kernel-test.sh --all, as CI runs the tier: too slow
# for every run by hand (some seven minutes under TCG, most of it Wine
# starting its session).
opt_in=(wine)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${scenarios[@]}" "${opt_in[@]}"
    exit 0
fi
if [ "${1:-}" = --default ]; then
    printf '%s\n' "${scenarios[@]}"
    exit 0
fi

. "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

# ---- scenarios -------------------------------------------------------------
# Each sets $why and returns non-zero to fail; $files names what to show then.

# A whole standard update, with the wire log and the progress lines for scripts.
scenario_standard() {
    files="q5.out standard.updater standard.log standard.json"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    timeout 240 "$updater" --terminal --yes --log "$work/standard.log" --wire-log "$work/wire.log" \
        --progress=json >"$work/standard.json" 2>"$work/standard.updater"
    status=$?
    stop_device q5
    [ "$status" = 0 ] || { why="orva-updater ended with $status"; return 1; }
    grep -q "Your Q5 Firmware has been successfully updated" "$work/standard.updater" ||
        { why="no success text"; return 1; }
    standard_flash_ok q5 || { why="the flash differs from the image"; return 1; }
    grep -q '^sent: F0 ' "$work/wire.log" && grep -q '^recv: F0 ' "$work/wire.log" ||
        { why="the wire log lacks a sent or a received SysEx"; return 1; }
    grep -q '"event":"progress","percent":100' "$work/standard.json" ||
        { why="no progress line at 100%"; return 1; }
    tail -1 "$work/standard.json" | grep -q '"event":"result","code":0' ||
        { why="the last progress line is not a result 0"; return 1; }
}

scenario_tl8() {
    files="k8.out tl8.updater tl8.log"
    start_device k8 0 --kind tl8 --serial K8A || return 1
    run_updater tl8
    stop_device k8
    [ "$status" = 0 ] || { why="orva-updater ended with $status"; return 1; }
    grep -q "gadget unbound" "$work/k8.out" || { why="the device never rebooted"; return 1; }
    tl8_flash_ok k8 || { why="the flash differs from the image"; return 1; }
}

# During the TL8 device's reboot another card takes its card number, so it
# comes back under another one; the reboot wait must still see it.
scenario_tl8-new-card() {
    files="k8.out tl8-new-card.updater tl8-new-card.log"
    start_device k8 0 --kind tl8 --serial K8A --reboot-ms 6000 || return 1
    local before
    before=$(host_node 0)
    run_updater tl8-new-card &
    local updater_pid=$!
    # The moment the device's card goes, a virtual card takes the lowest free number.
    if ! wait_for 200 host_gone 0; then
        wait $updater_pid
        stop_device k8
        why="the device's card never went away"
        return 1
    fi
    load_module snd-dummy || { why="cannot load snd-dummy"; return 1; }
    wait $updater_pid
    status=$?
    local after
    after=$(host_node 0)
    stop_device k8
    rmmod snd_dummy 2>/dev/null
    [ "$before" != "$after" ] || { why="the card number stayed ($before): nothing was proven"; return 1; }
    grep -q "Upload complete\|successfully updated" "$work/tl8-new-card.updater" ||
        { why="no success after the reboot (card $before -> $after)"; return 1; }
    tl8_flash_ok k8 || { why="the flash differs from the image"; return 1; }
}

scenario_list-devices() {
    files="q5.out list.updater"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    timeout 60 "$updater" --list-devices >"$work/list.updater" 2>&1
    status=$?
    stop_device q5
    [ "$status" = 0 ] || { why="--list-devices ended with $status"; return 1; }
    local expect
    for expect in "1f3a:0001" "SN0001" "port path       1-1" "MIDI 1\"" "accepted as"; do
        grep -qF "$expect" "$work/list.updater" || { why="the listing lacks \"$expect\""; return 1; }
    done
    [ "$(bytes_received q5)" = 0 ] || { why="listing sent the device $(bytes_received q5) bytes"; return 1; }
}

# Two identical devices rule each other out; --device picks one by serial.
scenario_two-devices() {
    files="a.out b.out two.updater two.log chosen.updater chosen.log"
    start_device a 0 --kind standard --serial SN-A || return 1
    start_device b 1 --kind standard --serial SN-B || { stop_device a; return 1; }
    run_updater two
    local first=$status
    run_updater chosen --device SN-B
    local second=$status
    stop_device a
    stop_device b
    [ "$first" = 1 ] || { why="two identical devices: status $first, not 1"; return 1; }
    grep -q "No Orva Device Found" "$work/two.updater" ||
        { why="two identical devices: not \"No Orva Device Found\""; return 1; }
    [ "$second" = 0 ] || { why="--device SN-B ended with $second"; return 1; }
    standard_flash_ok b || { why="the chosen device's flash differs from the image"; return 1; }
    [ "$(bytes_received a)" = 0 ] || { why="the other device got $(bytes_received a) bytes"; return 1; }
}

# The cable pulled during the writes: a failure, not a hang; plugged in again,
# a new run completes.
scenario_unplug() {
    files="q5.out unplug.updater unplug.log again.updater again.log"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    run_updater unplug &
    local updater_pid=$!
    local pid
    eval "pid=\$pid_q5"
    # Unplugged once the writes are under way.
    wait_for 200 grep -q '^Progress: [1-9]' "$work/unplug.updater"
    local writing=$?
    kill -USR1 "$pid"
    wait $updater_pid
    local first=$?
    [ "$writing" = 0 ] || { stop_device q5; why="the writes never began"; return 1; }
    kill -USR2 "$pid"
    wait_for 60 host_node 0 || { stop_device q5; why="the device did not come back"; return 1; }
    run_updater again
    local second=$status
    stop_device q5
    [ "$first" = 1 ] || { why="the unplugged run ended with $first, not 1 (124 is the guard's time-out)"; return 1; }
    grep -q "successfully updated" "$work/unplug.updater" && { why="the unplugged run claimed success"; return 1; }
    [ "$second" = 0 ] || { why="the run after replugging ended with $second"; return 1; }
    standard_flash_ok q5 || { why="the flash differs from the image after the second run"; return 1; }
}

# held_by NAME HOLDER-PID PROGRAM: with the device's input held by another
# program, orva-updater fails, names that program and sends the device
# nothing (a command whose answer cannot be heard may leave the device in its
# bootloader).
held_by() {
    local name=$1 holder=$2 program=$3
    files="q5.out $name.updater $name.log"
    run_updater "$name"
    kill "$holder"
    wait "$holder" 2>/dev/null
    stop_device q5
    [ "$status" = 1 ] || { why="status $status, not 1"; return 1; }
    grep -q "$program, PID $holder" "$work/$name.updater" "$work/$name.log" ||
        { why="the holder is not named as \"$program, PID $holder\""; return 1; }
    [ "$(bytes_received q5)" = 0 ] || { why="the device got $(bytes_received q5) bytes"; return 1; }
}

# A program holds the device's raw input.
scenario_busy() {
    files="q5.out"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    local node
    node=$(host_node 0)
    sleep 600 <"$node" &
    local holder=$!
    wait_for 30 grep -q "Owner PID *: *$holder\$" /proc/asound/card*/midi0 ||
        { why="the holder never opened $node"; return 1; }
    held_by busy "$holder" sleep
}

# The node as devtmpfs makes it (0600 root) and the program as another user.
scenario_unprivileged() {
    files="q5.out unprivileged.updater"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    local node
    node=$(host_node 0)
    chmod 0600 "$node"
    chown root:root "$node"
    (cd "$work" && timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$updater" --terminal --yes) >"$work/unprivileged.updater" 2>&1
    status=$?
    stop_device q5
    [ "$status" = 1 ] || { why="status $status, not 1"; return 1; }
    grep -qF "$node" "$work/unprivileged.updater" || { why="the error does not name $node"; return 1; }
    grep -qi "audio" "$work/unprivileged.updater" ||
        { why="the error does not say how access is granted (the audio group)"; return 1; }
    [ "$(bytes_received q5)" = 0 ] || { why="the device got $(bytes_received q5) bytes"; return 1; }
}

# A gadget with two ports each way: the device serves port 1, the update
# goes through port 1 both ways.
scenario_two-ports() {
    files="q5.out two-ports.updater two-ports.log list.updater"
    start_device q5 0 --kind standard --serial SN0001 --in-ports 2 --out-ports 2 || return 1
    timeout 60 "$updater" --list-devices >"$work/list.updater" 2>&1
    run_updater two-ports
    stop_device q5
    grep -q 'MIDI 2' "$work/list.updater" || { why="the listing does not show port 2"; return 1; }
    [ "$status" = 0 ] || { why="orva-updater ended with $status"; return 1; }
    standard_flash_ok q5 || { why="the flash differs from the image"; return 1; }
}

# One direction only: the updater says which direction is missing, and
# does not call it "in use by another program"; nothing is sent.
one_direction() {
    local name=$1
    shift
    files="q5.out $name.updater $name.log"
    start_device q5 0 --kind standard --serial SN0001 "$@" || return 1
    cat /proc/asound/card*/midi0 >"$work/$name.midi0"
    run_updater "$name"
    stop_device q5
    files+=" $name.midi0"
    [ "$status" = 1 ] || { why="status $status, not 1"; return 1; }
    grep -qi "in use by another program" "$work/$name.updater" "$work/$name.log" &&
        { why="a missing direction reported as in use by another program"; return 1; }
    [ "$(bytes_received q5)" = 0 ] || { why="the device got $(bytes_received q5) bytes"; return 1; }
}
# The host can only send to the device (no jack on its IN endpoint).
scenario_output-only() { one_direction output-only --in-ports 0; }
# The host can only hear the device (no jack on its OUT endpoint).
scenario_input-only() { one_direction input-only --out-ports 0; }

# q5-programmer finds the device by its port name.
# Its image lies beside it; its exit status is 1 when the device was updated.
scenario_programmer() {
    files="q5.out programmer.out"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    run_programmer programmer
    stop_device q5
    [ "$status" = 1 ] || { why="q5-programmer ended with $status, not 1 (updated)"; return 1; }
    standard_flash_ok q5 || { why="the flash differs from the image"; return 1; }
}

# During the TL8 device's reboot its new node stays 0600 root, as devtmpfs
# makes it, for longer than orva-updater (not root here) tries a refused open
# again: it is refused, says so once, and opens the node on a later rescan
# once it is granted; the update completes.
scenario_tl8-refused() {
    files="k8.out tl8-refused.updater user/tl8-refused.log"
    start_device k8 0 --kind tl8 --serial K8A || return 1
    local node
    node=$(host_node 0)
    chmod 0666 "$node"
    mkdir -p "$work/user"
    chmod 0777 "$work/user"
    (cd "$work/user" && timeout 240 setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$updater" --terminal --yes --log "$work/user/tl8-refused.log") >"$work/tl8-refused.updater" 2>&1 &
    local updater_pid=$!
    if ! wait_for 200 host_gone 0 || ! wait_for 60 host_node 0; then
        wait $updater_pid
        stop_device k8
        why="the device did not reboot"
        return 1
    fi
    node=$(host_node 0)
    local mode
    mode=$(stat -c %a "$node")
    # Held refused for longer than the updater's own retry of about two seconds.
    sleep 5
    chmod 0666 "$node"
    wait $updater_pid
    status=$?
    stop_device k8
    [ "$mode" = 600 ] || { why="the new node $node came up $mode, not 600: nothing was proven"; return 1; }
    grep -q "No permission to open $node" "$work/user/tl8-refused.log" ||
        { why="the updater was never refused $node: nothing was proven"; return 1; }
    [ "$status" = 0 ] || { why="orva-updater ended with $status"; return 1; }
    tl8_flash_ok k8 || { why="the flash differs from the image"; return 1; }
}

# With hardly a file descriptor to open (four: the standard three and one),
# q5-programmer ends, saying it found no device, instead of hanging.
scenario_few-descriptors() {
    files="q5.out few-descriptors.out"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    run_programmer few-descriptors prlimit --nofile=4:4
    stop_device q5
    [ "$status" = 0 ] || { why="q5-programmer ended with $status, not 0 (124 is the guard's time-out)"; return 1; }
    grep -q "check that your Orva device is connected" "$work/few-descriptors.out" ||
        { why="no box said the device was not found"; return 1; }
    [ "$(bytes_received q5)" = 0 ] || { why="the device got $(bytes_received q5) bytes"; return 1; }
}

# The Windows build of the programmer, unchanged, under Wine with Wine's own
# winmm, which reaches the device through the ALSA sequencer (snd-seq-midi
# makes the card's port a client). Its message boxes, on a virtual X server,
# are answered with Return (OK, Yes). The Wine prefix is made by the host
# (scripts/kernel/make-wine-prefix.sh) and used here over 9p; Wine has no
# network in the guest. Its exit code is 1 when the device was updated.
scenario_wine() {
    files="q5.out wine-desktop.trace programmer-wine.out programmer-wine.trace"
    local wine
    wine=$(cat "$build/kernel-wine/wine" 2>/dev/null) && [ -x "$wine" ] ||
        { why="no Wine prefix from the host (Wine not installed?)"; return 1; }
    wine_update "$wine"
    local result=$?
    stop_wine "$wine"
    stop_device q5
    stop_virtual_display
    [ "$result" = 0 ] || return 1
    [ "$status" = 1 ] || { why="Q5Programmer.exe ended with $status, not 1 (updated)"; return 1; }
    grep -q "Firmware update completed successfully" "$work/programmer-wine.trace" ||
        { why="no box said the update completed"; return 1; }
    standard_flash_ok q5 || { why="the flash differs from the image"; return 1; }
}
wine_update() {
    local wine=$1
    load_module snd-seq-midi || { why="cannot load snd-seq-midi"; return 1; }
    mkdir -p "$work/wine"
    cp "$build/windows-system/windows-programmer/Q5Programmer.exe" "$bundle/OrvaQ5.bvu" "$work/wine/" ||
        { why="the Windows build (q5-programmer-windows-system) is not built"; return 1; }
    start_virtual_display || return 1
    export WINEPREFIX=$build/kernel-wine/prefix WINEARCH=win64 WINEDEBUG=-all
    # No downloads of Wine's optional runtimes, which would ask the network,
    # and no desktop menu entries (one process less to start).
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    start_device q5 0 --kind standard --serial SN0001 || return 1
    wait_for 30 grep -q "ORVA" /proc/asound/seq/clients || { why="no sequencer client for the device"; return 1; }
    start_wine_desktop "$wine" || return 1
    # Wine's trace of MessageBox names each box the program showed. The
    # program's exit code is taken through start /wait, as Wine's server keeps
    # it: after the program's own exit, Wine's ALSA MIDI thread can fault in
    # the process's teardown, and the process itself then ends on SIGSEGV.
    run_answering_boxes programmer-wine 600 '^(Q5 Programmer|Orva:Q5 Firmware Update)$' \
        env WINEDEBUG=-all,trace+msgbox,+seh,err+all "$wine" start /wait /unix "$work/wine/Q5Programmer.exe"
}

# A sequencer client subscribed to the device's port holds its raw input.
scenario_sequencer() {
    files="q5.out"
    load_module snd-seq-midi || { why="cannot load snd-seq-midi"; return 1; }
    start_device q5 0 --kind standard --serial SN0001 || return 1
    wait_for 30 grep -q "ORVA" /proc/asound/seq/clients || { why="no sequencer client for the device"; return 1; }
    local port
    port=$(aseqdump -l | awk '/ORVA/ { print $1; exit }')
    aseqdump -p "$port" >"$work/aseqdump.out" 2>&1 &
    local dump=$!
    wait_for 30 grep -q "Owner PID *: *$dump\$" /proc/asound/card*/midi0 ||
        { why="aseqdump -p $port never opened the device's input"; return 1; }
    held_by sequencer "$dump" aseqdump
}

# ---- the run ---------------------------------------------------------------

selected=()
if [ "${ORVA_SCENARIOS:-all}" = all ]; then
    selected=("${scenarios[@]}")
else
    IFS=, read -r -a selected <<<"$ORVA_SCENARIOS"
fi

failures=0
for name in "${selected[@]}"; do
    echo "==== $name"
    rm -rf "${work:?}"/*
    (
        why="" files=""
        "scenario_$name"
        result=$?
        printf '%s' "$why" >"$work/why"
        [ "$result" = 0 ] || show $files
        exit $result
    ) >"$work/$name.trace" 2>&1
    result=$?
    # What the scenario left, for a look afterwards from outside the guest.
    rm -rf "$ORVA_BUILD/kernel-work/$name"
    mkdir -p "$ORVA_BUILD/kernel-work/$name"
    cp -r "$work"/. "$ORVA_BUILD/kernel-work/$name/"
    if [ "$result" = 0 ]; then
        echo "PASS $name"
    else
        failures=$((failures + 1))
        cat "$work/$name.trace"
        echo "FAIL $name: $(cat "$work/why" 2>/dev/null)"
    fi
    # No gadget or device process outlives its scenario.
    for pid in $(pgrep -x orva-device); do kill -TERM "$pid"; done
    wait_for 10 sh -c '! pgrep -x orva-device >/dev/null'
done
exit $((failures > 0))
