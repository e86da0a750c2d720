#!/usr/bin/env bash
# Makes the kernel tier's guest once into a cache folder: Debian's kernel
# package (fetched with apt-get download, unpacked with dpkg-deb), its modules
# indexed with depmod, and an initramfs of busybox, the modules the guest
# needs and scripts/kernel/init. Nothing is done again while the cache holds a
# guest made from the same kernel package, module list and init.
#
#   scripts/kernel/make-initramfs.sh CACHE
#
# The cache afterwards holds vmlinuz, initramfs.cpio.gz, kernel-version, the
# unpacked package under root/ (the guest loads further modules from there
# over 9p) and, per module, the files to load in order under deps/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
cache=$(cd "$1" && pwd)

# Loaded at boot: the 9p mount of the host's root, configfs gadgets on two
# dummy controllers and the USB audio driver. Loaded by scenarios when they
# need them: the sequencer and its raw MIDI clients, and two virtual cards.
boot_modules=(virtio_pci 9pnet_virtio 9p configfs libcomposite usb_f_midi dummy_hcd snd-usb-audio)
later_modules=(snd-seq snd-seq-midi snd-virmidi snd-dummy)

package=${ORVA_KERNEL_PACKAGE:-}
if [ -z "$package" ]; then
    # The metapackage names the current image package.
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
              sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -1)
    [ -n "$package" ] || { echo "make-initramfs: apt-cache knows no linux-image-amd64 (apt-get update?)" >&2; exit 1; }
fi

stamp="$package|${boot_modules[*]}|${later_modules[*]}|$(sha256sum "$here/init" | cut -c1-64)"
if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ] && [ -f "$cache/initramfs.cpio.gz" ]; then
    exit 0
fi
echo "make-initramfs: making the guest from $package in $cache"
rm -rf "$cache/deps" "$cache/initramfs" "$cache/stamp"
# The package is fetched and unpacked once.
if [ "$(cat "$cache/root.package" 2>/dev/null)" != "$package" ]; then
    rm -rf "$cache/root" "$cache/root.package" "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get download "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    deb=$(ls "$cache/download/${package}_"*.deb 2>/dev/null | head -1)
    [ -f "$deb" ] || { echo "make-initramfs: apt-get download $package fetched nothing" >&2; exit 1; }
    dpkg-deb -x "$deb" "$cache/root"
    depmod -b "$cache/root" "$(ls "$cache/root/lib/modules")"
    rm -rf "$cache/download"
    echo "$package" >"$cache/root.package"
fi
version=$(ls "$cache/root/lib/modules")
cp "$cache/root/boot/vmlinuz-$version" "$cache/vmlinuz"

# Each module's files in loading order, its dependencies first, as paths
# below the modules folder (busybox's modprobe does not resolve every name,
# so the guest loads files).
mkdir -p "$cache/deps"
moddir=$cache/root/lib/modules/$version
for module in "${boot_modules[@]}" "${later_modules[@]}"; do
    modprobe -d "$cache/root" -S "$version" --show-depends "$module" |
        sed -n "s|^insmod $moddir/||p" | sed 's/ *$//' >"$cache/deps/$module"
    [ -s "$cache/deps/$module" ] || { echo "make-initramfs: $version has no module $module" >&2; exit 1; }
done

# The initramfs: busybox, the boot modules in one ordered list, the init.
work=$cache/initramfs
mkdir -p "$work"/{bin,dev,proc,sys,host,lib/modules/"$version"}
cp /bin/busybox "$work/bin/busybox"
: >"$work/modules"
for module in "${boot_modules[@]}"; do
    while read -r file; do
        grep -qx "$file" "$work/modules" && continue
        echo "$file" >>"$work/modules"
        mkdir -p "$work/lib/modules/$version/$(dirname "$file")"
        cp "$moddir/$file" "$work/lib/modules/$version/$file"
    done <"$cache/deps/$module"
done
cp "$here/init" "$work/init"
chmod 755 "$work/init"
echo "$version" >"$work/kernel-version"
(cd "$work" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/initramfs.cpio.gz"
rm -rf "$work"
echo "$version" >"$cache/kernel-version"
echo "$stamp" >"$cache/stamp"
