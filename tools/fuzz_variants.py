#!/usr/bin/python3
"""Each committed seed of a fuzz target once more under every failing step of the save and
every data choice, so that a campaign starts at each failure branch instead of hoping to mutate
the one control byte or word that selects it (their layout is described at the top of each
target's source).

    fuzz_variants.py TARGET SEEDS OUT
"""
import os
import sys



def le32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def put32(data, at, value):
    data[at:at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")
    return data


target, seeds, out = sys.argv[1:4]
os.makedirs(out, exist_ok=True)
for name in sorted(os.listdir(seeds)):
    with open(os.path.join(seeds, name), "rb") as seed:
        data = bytearray(seed.read())
    variants = {}
    if target == "hive" and data:
        # route and big in the control byte's value modulo 6, the failing step above them
        for fail in range(1, 40):
            if data[0] % 6 + 6 * fail < 256:
                variants[f"fail{fail}"] = bytes([data[0] % 6 + 6 * fail]) + data[1:]
    elif target == "log" and len(data) >= 4:
        # LOG1's length in the low 24 bits, then the failing step (5 bits) and the data (2)
        word = int.from_bytes(data[:4], "little") & 0x80FFFFFF
        for choice in range(4):
            for fail in range(32):
                changed = word | (choice << 29) | (fail << 24)
                variants[f"data{choice}-fail{fail}"] = changed.to_bytes(4, "little") + data[4:]
    if target == "log" and len(data) >= 4 + 1024:
        # LOG1 breaking each rule of a log that counts in turn, its hashes made right again
        # (the word's top bit) but where the rule is the checksum itself.
        word = int.from_bytes(data[:4], "little")
        length = word & 0xFFFFFF
        rules = {
            "empty": lambda log: bytearray(),
            "not-a-log": lambda log: bytearray(b"REGEDIT4") + log[8:],
            "old-format": lambda log: put32(log, 28, 1),
            "dirt-bitmap": lambda log: log[:512] + b"DIRT" + log[516:],
            "other-type": lambda log: put32(log, 28, 7),
            "other-hive": lambda log: log[:0x74] + bytes([log[0x74] ^ 0x5A]) + log[0x75:],
            "other-log": lambda log: log[:0xA0] + bytes([log[0xA0] ^ 0x5A]) + log[0xA1:],
            "older": lambda log: put32(log, 4, 0),
            "first-entry-numbered-apart": lambda log: put32(log, 4, le32(log, 4) + 1),
            "no-first-entry": lambda log: log[:512] + b"XXXX" + log[516:],
        }
        for rule, change in rules.items():
            log1 = change(bytearray(data[4:4 + length]))
            changed = (len(log1) | 0x80000000).to_bytes(4, "little")
            variants[f"rule-{rule}"] = changed + bytes(log1) + data[4 + length:]
        log1 = put32(bytearray(data[4:4 + length]), 0x30, le32(data, 4 + 0x30) ^ 1)
        variants["rule-checksum"] = (len(log1)).to_bytes(4, "little") + bytes(log1) + \
            data[4 + length:]
    for suffix, variant in variants.items():
        with open(os.path.join(out, f"{name}-{suffix}"), "wb") as written:
            written.write(variant)
