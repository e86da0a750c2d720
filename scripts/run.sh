#!/usr/bin/env bash
# The main job, from a clean clone: install what the build needs, build
# orva-updater and update the built-in emulated standard device with it.
# Shows the window where a display is available ($DISPLAY or $WAYLAND_DISPLAY)
# and runs in the terminal elsewhere. Extra arguments go to orva-updater.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if [ "$(id -u)" = 0 ]; then scripts/setup.sh; else sudo scripts/setup.sh; fi
build=${ORVA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target orva-updater --parallel "$(nproc)"

# The system log goes to a file so that it does not drown the update's own lines.
args=(--emulate standard --yes --log "$build/orva-updater.log")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args+=(--terminal)
fi
echo "Running: $build/mac-app/orva-updater ${args[*]} $*"
exec "$build/mac-app/orva-updater" "${args[@]}" "$@"
