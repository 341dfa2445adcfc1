"""The few NTFS structures the image tests read and change by hand, apart from the tool's own
code: the boot sector's geometry, MFT records with their multi-sector fixups, the volume's
flags, and $LogFile's restart pages."""

SECTOR = 512


def u16(data, at):
    return int.from_bytes(data[at:at + 2], "little")


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def geometry(volume):
    """Cluster size, MFT record size, and the offsets of $MFT and $MFTMirr."""
    boot = volume[:SECTOR]
    per_cluster = boot[13] if boot[13] <= 0x80 else 1 << (256 - boot[13])
    cluster = u16(boot, 11) * per_cluster
    per_record = int.from_bytes(boot[0x40:0x41], "little", signed=True)
    record = cluster * per_record if per_record > 0 else 1 << -per_record
    mft = int.from_bytes(boot[0x30:0x38], "little") * cluster
    mirror = int.from_bytes(boot[0x38:0x40], "little") * cluster
    return cluster, record, mft, mirror


def fixed(raw):
    """An MFT record with its sectors' last two bytes put back from the update sequence array;
    None when it is torn (a sector's sequence number differs)."""
    record = bytearray(raw)
    usa, count = u16(record, 4), u16(record, 6)
    number = record[usa:usa + 2]
    for i in range(1, count):
        end = i * SECTOR
        if record[end - 2:end] != number:
            return None
        record[end - 2:end] = record[usa + 2 * i:usa + 2 * i + 2]
    return record


def unfixed(record):
    """The record as stored: the same sequence number at each sector's end."""
    raw = bytearray(record)
    usa, count = u16(raw, 4), u16(raw, 6)
    for i in range(1, count):
        end = i * SECTOR
        raw[usa + 2 * i:usa + 2 * i + 2] = raw[end - 2:end]
        raw[end - 2:end] = raw[usa:usa + 2]
    return raw


def attribute(record, kind):
    """The offset of the record's first attribute of this type, or None."""
    at = u16(record, 0x14)
    while at + 8 <= len(record) and u32(record, at) != 0xFFFFFFFF:
        if u32(record, at) == kind:
            return at
        at += u32(record, at + 4)
    return None


def volume_flags_at(record):
    at = attribute(record, 0x70)
    return at + u16(record, at + 0x14) + 10


def flagged_dirty(volume):
    """Whether $Volume's record in $MFT (the copy Windows reads) says the volume is dirty;
    None when that record can't be read."""
    _, size, mft, _ = geometry(volume)
    record = fixed(volume[mft + 3 * size:mft + 4 * size])
    if record is None or record[:4] != b"FILE":
        return None
    return bool(u16(record, volume_flags_at(record)) & 1)


def set_dirty(volume, dirty=True):
    """The dirty flag set (or cleared) in both copies of $Volume's record, as Windows sets it;
    a copy that can't be read is left as it is."""
    _, size, mft, mirror = geometry(volume)
    for base in (mft, mirror):
        at = base + 3 * size
        record = fixed(volume[at:at + size])
        if record is None:
            continue
        flags = volume_flags_at(record)
        record[flags] = record[flags] | 1 if dirty else record[flags] & 0xFE
        volume[at:at + size] = unfixed(record)


def set_fast_startup(volume):
    """$LogFile's first restart page marked as Windows leaves it after a Fast Startup shutdown:
    its signature and version 2.0 (the rest as mkntfs left it)."""
    cluster, size, mft, _ = geometry(volume)
    record = fixed(volume[mft + 2 * size:mft + 3 * size])
    data = attribute(record, 0x80)
    runs = data + u16(record, data + 0x20)
    header = record[runs]
    length_size, offset_size = header & 0xF, header >> 4
    lcn = int.from_bytes(record[runs + 1 + length_size:runs + 1 + length_size + offset_size],
                         "little", signed=True)
    start = lcn * cluster
    volume[start:start + 4] = b"RSTR"
    volume[start + 26:start + 30] = (0).to_bytes(2, "little") + (2).to_bytes(2, "little")

if __name__ == "__main__":
    # ntfs_bytes.py VOLUME --dirty|--fast-startup: the volume file changed in place.
    import sys
    path, change = sys.argv[1], sys.argv[2]
    with open(path, "r+b") as file:
        volume = bytearray(file.read())
        {"--dirty": set_dirty, "--fast-startup": set_fast_startup}[change](volume)
        file.seek(0)
        file.write(volume)
