"""Checkpoint files read and written in Python, independently of the C++ dumper.

A checkpoint file is a 12-byte header (magic, version, group count), a table
of group descriptors (name[64], offset, size: u32 fields in version 7, u64 in
version 8) and the groups: tagged items ended by a zero u16 tag. All integers
are little-endian. A tag is name length << 8 | index count << 6 | kind, kind
1-8 a scalar of that many bytes, 63 a stored block, 62 a block deflated as
one zlib stream.
"""

import struct
import zlib

MAGIC_V7 = 0xBED0BED0
MAGIC_V8 = 0xBED2BED2
MAGIC_WRITING = 0xBED3BED3
KIND_DEFLATED = 62
KIND_STORED = 63


class Item:
    def __init__(self, name, indices, kind, value=None, data=None):
        self.name = name
        self.indices = indices      # the written indices, 0 to 2 of them
        self.kind = kind
        self.value = value          # scalar bytes
        self.data = data            # block bytes, inflated
        self.data_pos = None

    def key(self):
        return (self.name, tuple(self.indices))


def read(path):
    """Returns (version, {group name: [Item, ...]}) of a complete file."""
    with open(path, "rb") as f:
        raw = f.read()
    magic, version, count = struct.unpack_from("<III", raw, 0)
    if magic not in (MAGIC_V7, MAGIC_V8) or version not in (7, 8):
        raise ValueError("not a complete checkpoint file: magic %#x version %d" % (magic, version))
    wide = version == 8
    desc_size = 80 if wide else 72
    groups = {}
    for g in range(count):
        at = 12 + g * desc_size
        name = raw[at:at + 64].split(b"\0", 1)[0].decode()
        offset, size = struct.unpack_from("<QQ" if wide else "<II", raw, at + 64)
        groups[name] = _read_group(raw, offset, offset + size, wide)
    return version, groups


def _read_group(raw, pos, end, wide):
    items = []
    while pos < end:
        (tag,) = struct.unpack_from("<H", raw, pos)
        pos += 2
        if tag == 0:
            break
        name_len, count, kind = tag >> 8, (tag >> 6) & 3, tag & 0x3F
        if not 1 <= name_len <= 63 or count > 2:
            raise ValueError("corrupt tag %#x" % tag)
        name = raw[pos:pos + name_len].decode()
        pos += name_len
        indices = list(struct.unpack_from("<%di" % count, raw, pos))
        pos += 4 * count
        if 1 <= kind <= 8:
            items.append(Item(name, indices, kind, value=raw[pos:pos + kind]))
            pos += kind
        elif kind in (KIND_STORED, KIND_DEFLATED):
            if wide:
                stored, length, pad = struct.unpack_from("<QQH", raw, pos)
                data_pos = pos + 18 + pad
            else:
                stored, data_pos = struct.unpack_from("<II", raw, pos)
                length = stored
            data = raw[data_pos:data_pos + stored]
            if kind == KIND_DEFLATED:
                data = zlib.decompress(data)
            if len(data) != length:
                raise ValueError("block %s: %d bytes, header says %d" % (name, len(data), length))
            item = Item(name, indices, kind, data=data)
            item.data_pos = data_pos
            items.append(item)
            pos = data_pos + stored
        else:
            raise ValueError("corrupt tag %#x" % tag)
    return items


def write(path, groups, version=8, level=6):
    """groups: [(name, [Item, ...])]; blocks over 10000 bytes are deflated
    in version 8 when level is above 0. Alignment is not used."""
    wide = version == 8
    desc_size = 80 if wide else 72
    out = bytearray(12 + desc_size * len(groups))
    descs = []
    for name, items in groups:
        offset = len(out)
        for item in items:
            indices = item.indices
            if item.data is None:
                kind, body = len(item.value), item.value
            elif wide and level > 0 and len(item.data) > 10000:
                kind = KIND_DEFLATED
                packed = zlib.compress(item.data, level)
                body = struct.pack("<QQH", len(packed), len(item.data), 0) + packed
            else:
                kind = KIND_STORED
                if wide:
                    body = struct.pack("<QQH", len(item.data), len(item.data), 0) + item.data
                else:
                    data_pos = len(out) + 2 + len(item.name) + 4 * len(indices) + 8
                    body = struct.pack("<II", len(item.data), data_pos) + item.data
            out += struct.pack("<H", len(item.name) << 8 | len(indices) << 6 | kind)
            out += item.name.encode()
            out += struct.pack("<%di" % len(indices), *indices)
            out += body
        out += b"\0\0"
        descs.append((name, offset, len(out) - offset))
    out += b"\0\0"
    struct.pack_into("<III", out, 0, MAGIC_V8 if wide else MAGIC_V7, version, len(groups))
    for g, (name, offset, size) in enumerate(descs):
        at = 12 + g * desc_size
        out[at:at + 64] = name.encode().ljust(64, b"\0")
        struct.pack_into("<QQ" if wide else "<II", out, at + 64, offset, size)
    with open(path, "wb") as f:
        f.write(out)
