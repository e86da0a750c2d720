#!/usr/bin/env bash
# The kernel tier: the programs of the build tree against the real Linux
# kernel's raw MIDI path. Boots Debian's kernel in a virtual machine (QEMU,
# TCG), with an initramfs of busybox and the kernel's own modules; the guest
# mounts this machine's root over 9p, runs orva-device --gadget as a USB-MIDI
# gadget on dummy_hcd (seen by snd-usb-audio as a real card) and the scenarios
# of scripts/kernel/scenarios.sh against it, then powers off.
#
#   scripts/kernel-test.sh                 every scenario but the opt-in ones
#   scripts/kernel-test.sh --all           every scenario (what CI runs)
#   scripts/kernel-test.sh standard tl8    the named ones
#   scripts/kernel-test.sh --list          their names
#   scripts/kernel-test.sh --script FILE   a bash script of one's own instead,
#                                          run as root in the guest, with the
#                                          helpers of scripts/kernel/guest-lib.sh
#
# Environment:
#   ORVA_BUILD_DIR        build tree with the programs (default build)
#   ORVA_KERNEL_CACHE     where the kernel and initramfs are made once
#                         (default <build tree>/kernel-cache)
#   ORVA_KERNEL_TIMEOUT   hard limit of the guest's run in seconds (default 1200,
#                         2400 with the wine scenario)
#   ORVA_KERNEL_ACCEL     tcg (default) or kvm
#   ORVA_KERNEL_CPU       the CPU QEMU emulates under TCG (default max,smap=off)
#   ORVA_KERNEL_MEMORY    guest memory in MiB (default 1024, 2048 with the
#                         wine scenario, whose Wine session and X server come
#                         on top)
# The wine scenario's Wine prefix is made here first, in <build tree>/kernel-wine
# (scripts/kernel/make-wine-prefix.sh), and used by the guest over 9p.
# Each scenario prints "PASS name" or "FAIL name: why"; the script ends with
# the counts and a non-zero status when any failed or the guest did not finish.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

build=$(cd "${ORVA_BUILD_DIR:-build}" && pwd)
cache=${ORVA_KERNEL_CACHE:-$build/kernel-cache}
limit=${ORVA_KERNEL_TIMEOUT:-}
accel=${ORVA_KERNEL_ACCEL:-tcg}
memory=${ORVA_KERNEL_MEMORY:-}

script=$here/scripts/kernel/scenarios.sh
if [ "${1:-}" = --list ]; then
    exec bash "$script" --list
fi
if [ "${1:-}" = --all ]; then
    mapfile -t all < <(bash "$script" --list)
    set -- "${all[@]}"
fi
if [ "${1:-}" = --script ]; then
    script=$(realpath "${2:?--script needs a file}")
    shift 2
fi
known=$(bash "$script" --list 2>/dev/null || true)
[ "$script" = "$here/scripts/kernel/scenarios.sh" ] || known=$(printf '%s\n' "$@")
for name in "$@"; do
    grep -qx -- "$name" <<<"$known" || {
        echo "kernel-test: no scenario \"$name\" (try --list)" >&2
        exit 2
    }
done

for program in emulator/orva-device/orva-device mac-app/orva-updater windows-programmer/q5-programmer \
               tools/orva-image/orva-image; do
    [ -x "$build/$program" ] || {
        echo "kernel-test: $build/$program is not built" >&2
        exit 2
    }
done

# The scenarios this run: those named, or those run when none is named.
selected=("$@")
if [ $# = 0 ] && [ "$script" = "$here/scripts/kernel/scenarios.sh" ]; then
    mapfile -t selected < <(bash "$script" --default)
fi
with_wine=0
for name in "${selected[@]}"; do
    [ "$name" = wine ] && with_wine=1
done
[ -n "$memory" ] || memory=$((with_wine ? 2048 : 1024))
[ -n "$limit" ] || limit=$((with_wine ? 2400 : 1200))

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
bash scripts/kernel/make-initramfs.sh "$cache"
kernel=$(cat "$cache/kernel-version")
# The wine scenario's prefix, made here in seconds instead of in the guest.
[ "$with_wine" = 0 ] || bash scripts/kernel/make-wine-prefix.sh "$build/kernel-wine"

# The guest finds the tree, the build and the cache at the same paths as here
# (it mounts this machine's root); the scenarios to run go on the command line.
scenarios=$(IFS=,; echo "${*:-all}")
append="console=ttyS0 panic=-1 quiet loglevel=4 orva.tree=$here orva.build=$build orva.cache=$cache"
append+=" orva.kernel=$kernel orva.scenarios=$scenarios orva.script=$script"

case $accel in
kvm) accel_args=(-accel kvm -cpu host) ;;
*)   accel_args=(-accel tcg -cpu "${ORVA_KERNEL_CPU:-max,smap=off}") ;;
esac

log=$build/kernel-test.log
echo "kernel-test: booting $kernel ($accel), scenarios: ${*:-all}; console in $log"
status=0
timeout --kill-after=10 "$limit" qemu-system-x86_64 "${accel_args[@]}" -m "$memory" -smp 1 \
    -nodefaults -no-reboot -display none -serial stdio \
    -kernel "$cache/vmlinuz" -initrd "$cache/initramfs.cpio.gz" -append "$append" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,multidevs=remap,readonly=off \
    </dev/null 2>&1 | sed -u 's/\r$//' | tee "$log" || status=$?
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "kernel-test: the guest did not finish within ${limit}s"
fi

passed=$(grep -c '^PASS ' "$log" || true)
failed=$(grep -c '^FAIL ' "$log" || true)
echo "kernel-test: $passed passed, $failed failed"
if ! grep -q '^ORVA-GUEST-DONE' "$log"; then
    echo "kernel-test: the guest ended before its scenarios did (see $log)"
    exit 1
fi
# The status of the guest's script: non-zero when a scenario failed.
grep -q '^ORVA-GUEST-DONE 0$' "$log" && [ "$failed" = 0 ]
