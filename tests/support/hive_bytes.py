"""Hive files read here apart from the tool's own code: base blocks, the log entries' hash,
and the replay of a dirty hive from its logs, as Windows does it."""
import hashlib


def le32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def fix_checksum(block):
    checksum = 0
    for at in range(0, 508, 4):
        checksum ^= le32(block, at)
    checksum = {0: 1, 0xFFFFFFFF: 0xFFFFFFFE}.get(checksum, checksum)
    block[508:512] = checksum.to_bytes(4, "little")


def log_base_block(hive_block):
    """A new-format log's base block copy, as Windows 8.1 and later keep it beside a clean
    hive: the hive's base block with file type 6."""
    block = bytearray(hive_block[:512])
    block[28:32] = (6).to_bytes(4, "little")
    fix_checksum(block)
    return bytes(block)


def checksum_is_right(block):
    copy = bytearray(block[:512])
    fix_checksum(copy)
    return bytes(copy[508:512]) == bytes(block[508:512])


def marvin32(data):
    """The log entries' hash."""
    mask = 0xFFFFFFFF
    rotl = lambda x, n: ((x << n) | (x >> (32 - n))) & mask
    lo, hi = 0x7A4E55C5, 0x82EF4D88

    def mix(lo, hi):
        hi ^= lo
        lo = rotl(lo, 20)
        lo = (lo + hi) & mask
        hi = rotl(hi, 9)
        hi ^= lo
        lo = rotl(lo, 27)
        lo = (lo + hi) & mask
        hi = rotl(hi, 19)
        return lo, hi

    whole = len(data) - len(data) % 4
    for at in range(0, whole, 4):
        lo, hi = mix((lo + le32(data, at)) & mask, hi)
    last = int.from_bytes(data[whole:] + b"\x80", "little")
    lo, hi = mix((lo + last) & mask, hi)
    lo, hi = mix(lo, hi)
    return hi << 32 | lo


_HASHED = {}


def _cached_marvin32(data):
    key = hashlib.sha256(data).digest()
    if key not in _HASHED:
        _HASHED[key] = marvin32(data)
    return _HASHED[key]


def _entries(log):
    """The valid entries from 512 on, in file order, up to the first invalid one."""
    at = 512
    while at + 40 <= len(log) and log[at:at + 4] == b"HvLE":
        size, bins = le32(log, at + 4), le32(log, at + 16)
        if size < 40 or size % 512 or at + size > len(log) or bins % 4096:
            return
        entry = log[at:at + size]
        if (int.from_bytes(entry[24:32], "little") != _cached_marvin32(entry[40:]) or
                int.from_bytes(entry[32:40], "little") != _cached_marvin32(entry[:32])):
            return
        yield entry
        at += size


def loaded_bins(hive, logs):
    """The hive bins as Windows loads them: the primary's, or, when it is dirty, replayed from
    the logs that count. None for a dirty hive that no log recovers."""
    data = bytearray(hive)
    if le32(data, 4) == le32(data, 8):
        return bytes(data[4096:4096 + le32(data, 40)])
    counting = []
    for log in logs:
        if len(log) < 512 or log[:4] != b"regf" or not checksum_is_right(log):
            continue
        if log[0x70:0x90] != data[0x70:0x90] or log[0x94:0xB0] != data[0x94:0xB0]:
            continue
        first = next(_entries(log), None)
        base = le32(log, 4)
        if first is None or le32(first, 12) != base or base < le32(data, 8):
            continue
        counting.append((base, log))
    if not counting:
        return None
    expected = None
    bins = bytearray(data[4096:4096 + le32(data, 40)])
    for base, log in sorted(counting, key=lambda pair: pair[0]):
        if expected is not None and base != expected:
            break
        for entry in _entries(log):
            sequence = le32(entry, 12)
            if expected is not None and sequence != expected:
                break
            size, count = le32(entry, 16), le32(entry, 20)
            bins = bins[:size].ljust(size, b"\0")
            pages = 40 + 8 * count
            for i in range(count):
                offset, length = le32(entry, 40 + 8 * i), le32(entry, 44 + 8 * i)
                bins[offset:offset + length] = entry[pages:pages + length]
                pages += length
            expected = sequence + 1
    return bytes(bins)
