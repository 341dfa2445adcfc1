#!/usr/bin/env bash
# Makes a disk image holding a Windows installation's files, from scratch: an NTFS partition
# made with mkntfs, the files copied in through an ntfs-3g FUSE mount (so this runs as root),
# a partition table by sfdisk, and qemu-img for the format.
#   make_test_image.sh OUT SYSTEM-HIVE [--format FMT] [--gpt] [--two] [--no-windows]
#                      [--hibernated] [--fast-startup] [--dirty] [--size MIB] [--sparse]
#                      [--logical]
# The SYSTEM hive (and its .LOG1 and .LOG2 beside it, when there) becomes
# Windows/System32/config/SYSTEM. --format is qemu-img's (qcow2 unless given: raw, vmdk, vhdx,
# vpc); --gpt a GPT instead of an MBR; --two a second partition with another installation;
# --no-windows the files under another name; --hibernated a hiberfil.sys that begins with HIBR;
# --fast-startup $LogFile's restart pages of version 2.0; --dirty the volume flagged dirty;
# --size each partition's size (64 MiB unless given); --sparse the files' runs of zeros left
# unallocated, so that writing there makes NTFS allocate clusters; --logical the partitions
# logical ones, inside an extended partition of an MBR.
set -euo pipefail
out=$1 hive=$2
shift 2
format=qcow2 label=dos partitions=1 windows=Windows hibernated=false patch= size_mib=64 sparse=never first_mib=1 extended=false
while [ $# -gt 0 ]; do
    case $1 in
        --format) format=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --sparse) sparse=always ;;
        --logical) extended=true first_mib=2 ;;
        --gpt) label=gpt ;;
        --two) partitions=2 ;;
        --no-windows) windows=NotWindows ;;
        --hibernated) hibernated=true ;;
        --fast-startup|--dirty) patch=$1 ;;
        *) echo "make_test_image.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
here=$(dirname "$(readlink -f "$0")")
work=$(mktemp -d)
trap 'mountpoint -q "$work/mnt" && umount "$work/mnt"; rm -rf "$work"' EXIT
mkdir "$work/mnt"
for number in $(seq "$partitions"); do
    part=$work/part$number
    truncate -s "${size_mib}M" "$part"
    mkntfs -F -Q -q -p $(((first_mib + (number - 1) * (size_mib + 1)) * 2048)) -L "Windows$number" "$part" >/dev/null 2>&1
    ntfs-3g "$part" "$work/mnt"
    config=$work/mnt/$windows/System32/config
    mkdir -p "$config"
    cp --sparse=$sparse "$hive" "$config/SYSTEM"
    for log in LOG1 LOG2; do
        [ ! -f "$hive.$log" ] || cp --sparse=$sparse "$hive.$log" "$config/SYSTEM.$log"
    done
    if $hibernated; then
        { printf 'HIBR'; head -c 8188 /dev/zero; } > "$work/mnt/hiberfil.sys"
    fi
    umount "$work/mnt"
    [ -z "$patch" ] || /usr/bin/python3 "$here/../support/ntfs_bytes.py" "$part" "$patch"
done
disk=$work/disk
truncate -s $((first_mib + 1 + partitions * (size_mib + 1)))M "$disk"
{
    echo "label: $label"
    if $extended; then
        echo "start=2048, size=$(((1 + partitions * (size_mib + 1)) * 2048)), type=5"
    fi
    for number in $(seq "$partitions"); do
        type=7
        [ "$label" = dos ] || type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
        echo "start=$(((first_mib + (number - 1) * (size_mib + 1)) * 2048)), size=$((size_mib * 2048)), type=$type"
    done
} | sfdisk -q "$disk"
for number in $(seq "$partitions"); do
    dd if="$work/part$number" of="$disk" bs=1M seek=$((first_mib + (number - 1) * (size_mib + 1))) conv=notrunc status=none
done
if [ "$format" = raw ]; then
    mv "$disk" "$out"
else
    qemu-img convert -q -f raw -O "$format" "$disk" "$out"
fi
