#!/usr/bin/env bash
# Makes fuzz_image's seeds from scratch (as root: the image is built through a FUSE mount):
# a small MBR disk, a GPT one and one with a logical partition, each holding a sample SYSTEM hive and its log, in the runs fuzz_image reads,
# once for a read-only mount and once for a change.
#   fuzz/make_image_seed.sh MAKE_SAMPLE_HIVE
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$1" "$work/SYSTEM" --driver-params
head -c 8192 /dev/zero > "$work/SYSTEM.LOG1"
tests/image/make_test_image.sh "$work/mbr" "$work/SYSTEM" --format raw --size 3
tests/image/make_test_image.sh "$work/gpt" "$work/SYSTEM" --format raw --size 3 --gpt
tests/image/make_test_image.sh "$work/logical" "$work/SYSTEM" --format raw --size 3 --logical
for layout in mbr gpt logical; do
/usr/bin/python3 - "$work/$layout" fuzz/corpus/image "$layout" <<'PY'
import os, sys
disk = open(sys.argv[1], "rb").read()
runs, sector = bytearray(), 0
count = len(disk) // 512
while sector < count:
    data = disk[sector * 512:(sector + 1) * 512]
    end = sector + 1
    if data == bytes([data[0]]) * 512:  # one byte throughout: a fill run
        while end < count and end - sector < 0xFFFF and disk[end * 512:(end + 1) * 512] == data:
            end += 1
        if data[0] != 0:
            runs += sector.to_bytes(4, "little") + (end - sector).to_bytes(2, "little") + bytes([1, data[0]])
    else:
        while (end < count and end - sector < 0xFFFF and
               disk[end * 512:(end + 1) * 512] != bytes([disk[end * 512]]) * 512):
            end += 1
        runs += sector.to_bytes(4, "little") + (end - sector).to_bytes(2, "little") + b"\0"
        runs += disk[sector * 512:end * 512]
    sector = end
os.makedirs(sys.argv[2], exist_ok=True)
for name, options in (("read-only", 0), ("change", 1)):
    with open(os.path.join(sys.argv[2], f"{sys.argv[3]}-{name}"), "wb") as seed:
        seed.write(bytes([options]) + runs)
PY
done
