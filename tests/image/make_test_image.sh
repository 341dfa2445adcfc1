#!/usr/bin/env bash
# Makes a disk image holding a Windows installation as disk inspection recognises one, from
# scratch: an NTFS partition made with mkntfs, the files copied in through an ntfs-3g FUSE
# mount, a partition table by sfdisk, and qemu-img for the format.
#   make_test_image.sh OUT.qcow2 SYSTEM-HIVE [--hibernated] [--two]
# The SYSTEM hive (and its .LOG1 and .LOG2 beside it, when there) becomes
# Windows/System32/config/SYSTEM; a SOFTWARE hive and cmd.exe make it a Windows. --hibernated
# adds a hiberfil.sys that begins with HIBR; --two makes a second partition with another
# installation.
set -euo pipefail
out=$1 hive=$2
shift 2
hibernated=false partitions=1
for option in "$@"; do
    case $option in
        --hibernated) hibernated=true ;;
        --two) partitions=2 ;;
        *) echo "make_test_image.sh: unknown option $option" >&2; exit 2 ;;
    esac
done
: "${MAKE_SAMPLE_HIVE:?the sample hive maker}"
cmd=
for candidate in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/cmd.exe \
                 /usr/lib/wine/x86_64-windows/cmd.exe; do
    [ -f "$candidate" ] && { cmd=$candidate; break; }
done
[ -n "$cmd" ] || { echo "make_test_image.sh: no cmd.exe (Wine's) to copy in" >&2; exit 2; }
work=$(mktemp -d)
trap 'mountpoint -q "$work/mnt" && umount "$work/mnt"; rm -rf "$work"' EXIT
mkdir "$work/mnt"
size_mib=64
for number in $(seq "$partitions"); do
    part=$work/part$number
    truncate -s "${size_mib}M" "$part"
    mkntfs -F -Q -q -p $((2048 + (number - 1) * (size_mib + 1) * 2048)) -L "Windows$number" "$part" >/dev/null 2>&1
    ntfs-3g "$part" "$work/mnt"
    config=$work/mnt/Windows/System32/config
    mkdir -p "$config"
    cp "$cmd" "$work/mnt/Windows/System32/cmd.exe"
    "$MAKE_SAMPLE_HIVE" "$config/SOFTWARE" --software
    cp "$hive" "$config/SYSTEM"
    for log in LOG1 LOG2; do
        [ ! -f "$hive.$log" ] || cp "$hive.$log" "$config/SYSTEM.$log"
    done
    if $hibernated; then
        { printf 'HIBR'; head -c 8188 /dev/zero; } > "$work/mnt/hiberfil.sys"
    fi
    umount "$work/mnt"
done
disk=$work/disk
truncate -s $((1 + partitions * (size_mib + 1)))M "$disk"
{
    echo "label: dos"
    for number in $(seq "$partitions"); do
        echo "start=$((2048 + (number - 1) * (size_mib + 1) * 2048)), size=$((size_mib * 2048)), type=7"
    done
} | sfdisk -q "$disk"
for number in $(seq "$partitions"); do
    dd if="$work/part$number" of="$disk" bs=1M seek=$((1 + (number - 1) * (size_mib + 1))) conv=notrunc status=none
done
qemu-img convert -q -f raw -O qcow2 "$disk" "$out"
