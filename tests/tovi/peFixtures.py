#!/usr/bin/python3
"""Writes small PE32 files for the host image reader's tests and, read back
with pefile as the independent reader, what the reader must find in them.

usage: peFixtures.py OUTDIR [CODE_SIZE]

Files written to OUTDIR:
  rsds.dll      .text (code), .data, .rdata (debug directory of two entries,
                the CodeView one second, RSDS), .reloc; absolute addresses in
                .text and .data
  nb10.dll      the same layout with one NB10 CodeView entry
  stripped.dll  relocations stripped, no .reloc
  pe64.dll      a PE32+ header
  expect.txt    one fact a line:
                  section FILE NAME VA VSIZE RAWPTR RAWSIZE CHARACTERISTICS
                  reloc FILE RVA TYPE
                  codeview FILE RVA SIZE HEX
                  relocated FILE NEWBASE RVA LENGTH HEX
CODE_SIZE (default 0x1000) sizes .text; the benchmark asks for more.
"""
import os
import struct
import sys

import pefile

BASE = 0x10000000
FILE_ALIGN = 0x200
SECT_ALIGN = 0x1000


def align(v, a):
    return (v + a - 1) // a * a


def section(name, va, data, chars, vsize=None):
    return {"name": name, "va": va, "data": data, "chars": chars,
            "vsize": vsize if vsize is not None else len(data)}


def build(path, code_size, codeview, stripped=False, magic=0x10B):
    text_va = 0x1000
    code = bytearray((i * 7 + 3) & 0xFF for i in range(code_size))
    relocs = []
    # An absolute address every 0x40 bytes of code (into .data and .text).
    for off in range(0x10, code_size - 8, 0x40):
        struct.pack_into("<I", code, off, BASE + text_va + off)
        relocs.append(text_va + off)
    data_va = align(text_va + code_size, SECT_ALIGN)
    data = bytearray(b"data" * 64)
    struct.pack_into("<I", data, 8, BASE + text_va + 4)
    relocs.append(data_va + 8)
    struct.pack_into("<I", data, 0x40, BASE + data_va)
    relocs.append(data_va + 0x40)

    rdata_va = data_va + SECT_ALIGN
    rdata = bytearray(0x100)
    cv_off = 0x80
    if codeview == "RSDS":
        record = b"RSDS" + bytes(range(0x10, 0x20)) + struct.pack("<I", 7) + b"x.pdb\0"
    else:
        record = b"NB10" + struct.pack("<III", 0, 0x3A5B7C9D, 2) + b"x.pdb\0"
    rdata[cv_off:cv_off + len(record)] = record
    entries = []
    if codeview == "RSDS":
        # A first entry of another type (COFF) pointing nowhere useful.
        entries.append(struct.pack("<IIHHIIII", 0, 0, 0, 0, 1, 0, 0, 0))
    cv_entry = len(entries) * 28
    entries.append(struct.pack("<IIHHIIII", 0, 0, 0, 0, 2, len(record),
                               rdata_va + cv_off, 0))
    debug = b"".join(entries)
    rdata[0:len(debug)] = debug

    sections = [
        section(b".text", text_va, bytes(code), 0x60000020,
                vsize=align(code_size, SECT_ALIGN)),
        section(b".data", data_va, bytes(data), 0xC0000040),
        section(b".rdata", rdata_va, rdata, 0x40000040),
    ]
    reloc_va = rdata_va + SECT_ALIGN
    reloc_data = b""
    if not stripped:
        pages = {}
        for rva in relocs:
            pages.setdefault(rva & ~0xFFF, []).append(rva & 0xFFF)
        for page in sorted(pages):
            ents = [0x3000 | o for o in pages[page]]
            if len(ents) % 2:
                ents.append(0)  # padding entry of type 0
            reloc_data += struct.pack("<II", page, 8 + 2 * len(ents))
            reloc_data += struct.pack("<%dH" % len(ents), *ents)
        sections.append(section(b".reloc", reloc_va, reloc_data, 0x42000040))

    lfanew = 0x80
    headers_size = align(lfanew + 248 + 40 * len(sections), FILE_ALIGN)
    raw = headers_size
    for s in sections:
        s["raw"] = raw
        s["rawsize"] = align(len(s["data"]), FILE_ALIGN)
        raw += s["rawsize"]
    # The CodeView entry's PointerToRawData, now that .rdata has its place.
    struct.pack_into("<I", rdata, cv_entry + 24, sections[2]["raw"] + cv_off)
    image_size = align(sections[-1]["va"] + sections[-1]["vsize"], SECT_ALIGN)

    dos = bytearray(lfanew)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, lfanew)
    chars = 0x2102 | (0x0001 if stripped else 0)
    filehdr = struct.pack("<HHIIIHH", 0x14C, len(sections), 0, 0, 0, 224, chars)
    dirs = [(0, 0)] * 16
    if not stripped:
        dirs[5] = (reloc_va, len(reloc_data))
    dirs[6] = (rdata_va, len(debug))
    opt = struct.pack("<HBBIIIIIII", magic, 14, 0, code_size, 0, 0, text_va, text_va,
                      data_va, BASE)
    opt += struct.pack("<IIHHHHHHIIIIHHIIIIII", SECT_ALIGN, FILE_ALIGN, 6, 0, 0, 0, 6, 0,
                       0, image_size, headers_size, 0, 2, 0x140, 0x100000, 0x1000,
                       0x100000, 0x1000, 0, 16)
    opt += b"".join(struct.pack("<II", *d) for d in dirs)
    assert len(opt) == 224
    out = bytearray(dos) + b"PE\0\0" + filehdr + opt
    for s in sections:
        name = s["name"].ljust(8, b"\0")
        out += name + struct.pack("<IIIIIIHHI", s["vsize"], s["va"], s["rawsize"], s["raw"],
                                  0, 0, 0, 0, s["chars"])
    out = out.ljust(headers_size, b"\0")
    for s in sections:
        out += bytes(s["data"]).ljust(s["rawsize"], b"\0")
    with open(path, "wb") as f:
        f.write(out)


def expect(out, name, path, relocated):
    pe = pefile.PE(path)
    for s in pe.sections:
        out.write("section %s %s %#x %#x %#x %#x %#x\n" % (
            name, s.Name.rstrip(b"\0").decode(), s.VirtualAddress, s.Misc_VirtualSize,
            s.PointerToRawData, s.SizeOfRawData, s.Characteristics))
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for e in block.entries:
            if e.type != 0:
                out.write("reloc %s %#x %d\n" % (name, e.rva, e.type))
    for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        if d.struct.Type != 2:
            continue
        cv = d.entry
        if getattr(cv, "CvSignature", None) == b"RSDS":
            rva = d.struct.AddressOfRawData + 4
            size = 20
        else:
            rva = d.struct.AddressOfRawData + 8
            size = 8
        out.write("codeview %s %#x %d %s\n" % (name, rva, size, pe.get_data(rva, size).hex()))
    for newbase, rva, length in relocated:
        moved = pefile.PE(path)
        moved.relocate_image(newbase)
        out.write("relocated %s %#x %#x %d %s\n" % (
            name, newbase, rva, length, moved.get_data(rva, length).hex()))


def main():
    outdir = sys.argv[1]
    code_size = int(sys.argv[2], 0) if len(sys.argv) > 2 else 0x1000
    os.makedirs(outdir, exist_ok=True)
    p = lambda n: os.path.join(outdir, n)
    build(p("rsds.dll"), code_size, "RSDS")
    build(p("nb10.dll"), code_size, "NB10")
    build(p("stripped.dll"), code_size, "RSDS", stripped=True)
    build(p("pe64.dll"), code_size, "RSDS", magic=0x20B)
    data_va = align(0x1000 + code_size, SECT_ALIGN)
    with open(p("expect.txt"), "w") as out:
        expect(out, "rsds.dll", p("rsds.dll"),
               [(0x20000000, 0x1000, code_size), (0x0F000000, 0x1000, 0x100),
                (0x20000000, data_va, 0x100)])
        expect(out, "nb10.dll", p("nb10.dll"), [])


if __name__ == "__main__":
    main()
