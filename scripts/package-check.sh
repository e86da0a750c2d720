#!/usr/bin/env bash
# The Debian package as a user gets it, run by CI after scripts/test.sh:
#   1. builds the package with CPack from the build folder;
#   2. lintian: no errors and no warnings;
#   3. installs it with dpkg -i (as root, when no orva-updater package is
#      installed already), else unpacks it into a scratch root with dpkg -x;
#   4. runs the installed programs from PATH, in an empty folder with a bare
#      environment, nothing from the build tree: orva-updater updates the
#      emulated standard device, q5-programmer the emulated Q5; --version,
#      the manual pages, the desktop entry with its AppStream metadata and
#      the bash completions;
#   5. the window test against the installed icon files, which saves
#      tests/app/orva-updater-window-and-icon.png in the build folder;
#   6. removes the package again if it was installed system-wide.
#
# Environment:
#   ORVA_BUILD_DIR       the build folder (default build), configured and built
#   ORVA_PACKAGE_SCRATCH set to 1 to unpack into a scratch root also as root
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=$(cd "${ORVA_BUILD_DIR:-build}" && pwd)

section() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }
fail() { echo "package-check: $*" >&2; exit 1; }

section "package"
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/orva-updater_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/orva-updater_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --info "$deb"

section "lintian"
lintian --fail-on error,warning --display-info "$deb"

work=$(mktemp -d)
installed=""
cleanup() {
    if [ -n "$installed" ]; then dpkg -r orva-updater >/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

section "install"
if [ "${ORVA_PACKAGE_SCRATCH:-0}" != 1 ] && [ "$(id -u)" = 0 ] && ! dpkg-query -W -f='${Status}' orva-updater 2>/dev/null | grep -q "ok installed"; then
    dpkg -i "$deb"
    installed=yes
    root=""
else
    root=$work/root
    dpkg -x "$deb" "$root"
    echo "unpacked into $root"
fi
bin=$root/usr/bin

# Runs an installed program by name, found through PATH alone.
run_installed() {
    (cd "$work" && env -i PATH="$bin:/usr/bin:/bin" HOME="$work" LANG=C.UTF-8 "$@")
}

section "installed programs"
for program in orva-updater q5-programmer orva-image; do
    found=$(run_installed sh -c "command -v $program") || fail "$program is not on PATH"
    [ "$found" = "$bin/$program" ] || fail "$program runs from $found, not from $bin"
    version=$(run_installed "$program" --version)
    echo "$version"
    [[ $version == "$program "[0-9]* ]] || fail "$program --version printed: $version"
done

status=0
run_installed orva-updater --terminal --yes --emulate standard >"$work/updater.out" 2>&1 || status=$?
tail -5 "$work/updater.out"
[ "$status" = 0 ] || fail "orva-updater ended with $status"
grep -q "Your Q5 Firmware has been successfully updated" "$work/updater.out" ||
    fail "orva-updater did not report the update"

status=0
run_installed q5-programmer --yes --emulate >"$work/programmer.out" 2>&1 || status=$?
tail -3 "$work/programmer.out"
# The programmer's exit code is 1 when it updated the device.
[ "$status" = 1 ] || fail "q5-programmer ended with $status"
grep -q "Firmware update completed successfully." "$work/programmer.out" ||
    fail "q5-programmer did not report the update"

section "manual pages, desktop entry, AppStream metadata, completions"
pages=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./\(usr/share/man/man1/.*\.1\.gz\)$|\1|p')
[ -n "$pages" ] || fail "the package has no manual pages"
for page in $pages; do
    page=$root/$page
    lines=$(man -l "$page" 2>"$work/man.err" | wc -l)
    [ "$lines" -gt 10 ] && [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "$page does not render"; }
    echo "$page: $lines lines"
done
desktop-file-validate "$root/usr/share/applications/orva-updater.desktop"
echo "orva-updater.desktop is valid"
metainfo=$root/usr/share/metainfo/com.example.orva.updater.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "$metainfo is not valid AppStream metadata"
grep -q "<launchable type=\"desktop-id\">orva-updater.desktop</launchable>" "$metainfo" ||
    fail "$metainfo does not name the desktop entry"
for program in orva-updater q5-programmer orva-image; do
    completion=$root/usr/share/bash-completion/completions/$program
    [ -f "$completion" ] || fail "no bash completion for $program"
    bash -n "$completion" || fail "$completion is not valid bash"
done
echo "AppStream metadata and bash completions are in place"

window_tests=$build/tests/app/app_window_tests
if [ -x "$window_tests" ]; then
    section "window with the installed icon"
    QT_QPA_PLATFORM=offscreen ORVA_ICON_THEMES="$root/usr/share/icons" \
        "$window_tests" --gtest_filter='WindowTest.WindowAndAboutBoxCarryTheInstalledIcon'
    echo "screenshot: $build/tests/app/orva-updater-window-and-icon.png"
else
    echo "no window tests built (no Qt): screenshot left out"
fi

section "package check passed"
