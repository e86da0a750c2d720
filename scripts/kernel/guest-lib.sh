# Helpers for scripts run in the kernel tier's guest (scripts/kernel/init
# runs one as root, chrooted into this machine's root, with ORVA_BUILD,
# ORVA_CACHE and ORVA_KERNEL set): orva-device --gadget on dummy_hcd's two
# controllers, dummy_udc.0 and dummy_udc.1, each looped back to a host bus of
# the same kernel (dummy_hcd.0 and dummy_hcd.1), where snd-usb-audio makes a
# card of the gadget. Scratch files go to $work (the guest's own /tmp).
build=$ORVA_BUILD
device_program=$build/emulator/orva-device/orva-device
updater=$build/mac-app/orva-updater
programmer=$build/windows-programmer/q5-programmer
image_tool=$build/tools/orva-image/orva-image
bundle=$build/mac-app/Resources
work=/tmp/orva-kernel
mkdir -p "$work"
chmod 755 "$work"

# Loads a module and what it needs, from the unpacked kernel package.
load_module() {
    local file
    while read -r file; do
        local name=${file##*/}
        name=${name%.ko}
        [ -d "/sys/module/${name//-/_}" ] && continue
        insmod "$ORVA_CACHE/root/lib/modules/$ORVA_KERNEL/$file" || return 1
    done <"$ORVA_CACHE/deps/$1"
}

# wait_for SECONDS COMMAND...: until the command succeeds; false at the bound.
wait_for() {
    local tries=$(($1 * 10))
    shift
    while ! "$@" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# The raw MIDI node the host side sees for the gadget on controller N (the
# card snd-usb-audio made under dummy_hcd.N), printed; false when none.
host_node() {
    local dev
    for dev in /sys/devices/platform/dummy_hcd."$1"/usb*/*/*/sound/card*/midiC*D0; do
        [ -e "$dev" ] || continue
        [ -c "/dev/snd/${dev##*/}" ] || continue
        echo "/dev/snd/${dev##*/}"
        return 0
    done
    return 1
}
host_gone() { ! host_node "$1" >/dev/null; }

# start_device NAME UDC-NUMBER [orva-device options...]: a gadget served by
# orva-device, waited for until the host side has its card.
start_device() {
    local name=$1 udc=$2
    shift 2
    rm -f "$work/$name.ready" "$work/$name.flash"
    "$device_program" --gadget --udc "dummy_udc.$udc" --ready-file "$work/$name.ready" \
        --flash-out "$work/$name.flash" "$@" >"$work/$name.out" 2>&1 &
    eval "pid_$name=$!"
    if ! wait_for 60 test -f "$work/$name.ready"; then
        why="orva-device $* did not come up: $(tail -5 "$work/$name.out")"
        return 1
    fi
    if ! wait_for 60 host_node "$udc"; then
        why="the host side shows no card for the gadget on dummy_udc.$udc"
        return 1
    fi
}

# stop_device NAME: SIGTERM; the device writes its flash and removes its gadget.
stop_device() {
    local pid
    eval "pid=\${pid_$1:-}"
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    eval "pid_$1="
}

# The bytes the device received from the host, as it reported at its end.
bytes_received() { sed -n 's/^orva-device: \([0-9]*\) bytes from the host$/\1/p' "$work/$1.out"; }

# The flash of a standard device holds the stored image descrambled.
standard_flash_ok() {
    "$image_tool" descramble "$bundle/OrvaQ5.bvu" "$work/q5.plain" >/dev/null && cmp -s "$work/q5.plain" "$work/$1.flash"
}
# A TL8 device holds the plain image, erased (0xFF) after it.
tl8_flash_ok() {
    local image=$bundle/OrvaK8.bvu size
    size=$(stat -c %s "$image")
    cmp -s -n "$size" "$image" "$work/$1.flash" &&
        ! tail -c +"$((size + 1))" "$work/$1.flash" | tr -d '\377' | grep -q .
}

# run_updater NAME [options...]: orva-updater in the terminal, output in
# $work/NAME.updater; its status in $status.
run_updater() {
    local name=$1
    shift
    timeout 240 "$updater" --terminal --yes --log "$work/$name.log" "$@" >"$work/$name.updater" 2>&1
    status=$?
    return $status
}

# run_programmer NAME [COMMAND...]: q5-programmer --yes with its image beside
# it (where it looks for it), run through COMMAND when given (prlimit ...);
# output in $work/NAME.out, its status in $status.
run_programmer() {
    local name=$1
    shift
    mkdir -p "$work/programmer"
    cp "$programmer" "$bundle/OrvaQ5.bvu" "$work/programmer/"
    timeout 240 "$@" "$work/programmer/q5-programmer" --yes >"$work/$name.out" 2>&1
    status=$?
    return $status
}

# Scenario output shown under a FAIL line.
show() {
    local file
    for file in "$@"; do
        [ -f "$work/$file" ] || continue
        echo "---- $file"
        tail -25 "$work/$file"
    done
}

# A virtual X server for programs with windows, as DISPLAY; stopped by
# stop_virtual_display.
start_virtual_display() {
    Xvfb :5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:5
    wait_for 60 xdotool getdisplaygeometry >/dev/null ||
        { why="the virtual X server did not come up: $(tail -3 "$work/xvfb.out")"; return 1; }
}
stop_virtual_display() {
    [ -n "${xvfb_pid:-}" ] || return 0
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=
}

# run_answering_boxes NAME SECONDS TITLES COMMAND...: the command on the
# virtual display, each new window whose name matches the regular expression
# TITLES answered once with Return (the default button); a window still there
# long after its key gets another (without a window manager a closed window
# lingers a while). Output in $work/NAME.out and NAME.trace; status in $status.
run_answering_boxes() {
    local name=$1 limit=$2 titles=$3 pid id tries
    shift 3
    declare -A keyed=()
    timeout "$limit" "$@" >"$work/$name.out" 2>"$work/$name.trace" &
    pid=$!
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries + 1))
        for id in $(timeout 5 xdotool search --onlyvisible --name "$titles" 2>/dev/null); do
            # Again after some 30 rounds (at least six seconds).
            [ -n "${keyed[$id]:-}" ] && [ $((tries - keyed[$id])) -lt 30 ] && continue
            keyed[$id]=$tries
            timeout 5 xdotool windowfocus "$id" 2>/dev/null
            sleep 0.1
            timeout 5 xdotool key Return 2>/dev/null
        done
        sleep 0.2
    done
    wait "$pid"
    status=$?
}

# window_shown TITLES: a window whose name matches the regular expression
# TITLES is on the virtual display.
window_shown() { [ -n "$(timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }

# start_wine_desktop WINE: Wine's desktop (its explorer process) up on the
# virtual display, and kept up until stop_wine. A program whose first window
# finds no desktop starts explorer itself and waits some ten seconds for it,
# which under TCG is too short: the program then has no windows at all. So
# explorer is started here, and starts Wine's notepad once the desktop is up;
# notepad's window shows that it is, and notepad keeps it (Wine closes a
# desktop its last program has left). The session's first process waits for
# wineboot --init as well, minutes here. Wine's errors go to
# $work/wine-desktop.trace.
start_wine_desktop() {
    local wine=$1 tries=600
    WINEDEBUG=-all,err+all "$wine" explorer /desktop notepad >>"$work/wine-desktop.trace" 2>&1 &
    local pid=$!
    while [ "$tries" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        window_shown ' - Notepad$' && return 0
        sleep 1
        tries=$((tries - 1))
    done
    why="Wine's desktop never came up: no notepad window (explorer $(kill -0 "$pid" 2>/dev/null && echo running || echo ended))"
    return 1
}

# stop_wine WINE: every Wine process of the session ended.
stop_wine() { "${1%/*}/wineserver" -k 2>/dev/null; }
