#!/usr/bin/env bash
# Makes a fresh Wine prefix for the kernel tier's wine scenario, here at this
# machine's own speed (under TCG in the guest the same takes minutes); the
# guest uses it in place over its 9p mount of this machine's root.
#
#   scripts/kernel/make-wine-prefix.sh DIR
#
# DIR afterwards holds prefix/ and the file "wine", the Wine loader that made
# it (the guest runs the same one). Without Wine, DIR is left empty and the
# scenario says so. Wine makes the prefix with no network: its optional
# runtimes, which it would download, are left out.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

wine=
for w in wine wine64 /usr/lib/wine/wine64 /usr/lib/wine/wine; do
    wine=$(command -v "$w" 2>/dev/null) && break
done
if [ -z "$wine" ]; then
    echo "make-wine-prefix: Wine is not installed; the wine scenario will fail" >&2
    exit 0
fi

export WINEPREFIX=$dir/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display here: the prefix needs none, and one from the caller's session
# would get windows it should not.
unset DISPLAY WAYLAND_DISPLAY
if ! "$wine" wineboot -i >"$dir/wineboot.log" 2>&1; then
    echo "make-wine-prefix: wineboot -i failed:" >&2
    tail -5 "$dir/wineboot.log" >&2
    exit 1
fi
# The registry is on disk once the server has ended.
"${wine%/*}/wineserver" -w
echo "$wine" >"$dir/wine"
