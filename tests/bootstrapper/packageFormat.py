#!/usr/bin/env python3
"""The installer's payload container, checked from outside.

Starts the real program: packs an installer from a configuration file,
lists and extracts it, and reads every byte of the result with a reader of
its own (struct, hashlib, bz2): the carrier in the ELF section table, the
end-of-package field, every trailer's MD5 and every chunk. Also packs a
plain container against a hex fixture and a minimal PE image whose
resource 99 receives the container position (read back with pefile).

Usage: packageFormat.py BOOTSTRAPPER
"""
import bz2
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

try:
    import pefile  # noqa: E402
except ImportError:
    # Debian's python3-pefile belongs to the system's interpreter.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != \
            os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    pefile = None

CHUNK = 1048576
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def elf_carrier(data):
    """File offset of the 8 bytes of section ".pqpkgpos"."""
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
    strtab = header(shstrndx)
    names = data[strtab[4]:strtab[4] + strtab[5]]
    for i in range(shnum):
        h = header(i)
        name = names[h[0]:names.index(b"\0", h[0])]
        if name == b".pqpkgpos":
            assert h[5] == 8 and h[2] & 2, "an allocated section of 8 bytes"
            return h[4]
    raise AssertionError("no carrier section")


def md5_ok(trailer):
    zeroed = trailer[:28] + b"\0" * 16
    return hashlib.md5(zeroed).digest() == trailer[28:]


def walk(data, start, end):
    """Entries (name, compressed, unpacked, chunks) from the end back to start."""
    entries = []
    pos = end - 44
    while pos >= start:
        trailer = data[pos:pos + 44]
        if not md5_ok(trailer):
            break
        length, compressed, chunk_size, unpacked = struct.unpack_from("<QQIQ", trailer)
        check(chunk_size == CHUNK, "chunk size of every trailer")
        entry = pos - length
        n, = struct.unpack_from("<I", data, entry)
        name = data[entry + 4:entry + 4 + 2 * n].decode("utf-16-le")
        at = entry + 4 + 2 * n
        chunks = []
        while at < pos:
            size, = struct.unpack_from("<I", data, at)
            chunks.append(data[at + 4:at + 4 + size])
            at += 4 + size
        check(at == pos, "chunks end at the trailer of " + name)
        entries.append((name, compressed & 1, unpacked, chunks))
        pos = entry - 44
    entries.reverse()
    return entries


def content(entry):
    name, compressed, unpacked, chunks = entry
    out = b""
    for c in chunks:
        out += bz2.decompress(c) if compressed else c
        check(len(c) > 0, "no empty chunk in " + name)
    check(len(out) == unpacked, "unpacked size of " + name)
    return out


def minimal_pe():
    """A PE32+ image with one section .rsrc holding RT_RCDATA 99 (8 zero bytes)."""
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x22)
    opt = bytearray(240)
    struct.pack_into("<HBBIIIII", opt, 0, 0x20B, 14, 0, 0, 0x200, 0, 0, 0)
    struct.pack_into("<QIIHHHHHHIIIIHH", opt, 24, 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0,
                     0, 0x2000, 0x200, 0, 2, 0)
    struct.pack_into("<QQQQII", opt, 72, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into("<II", opt, 112 + 2 * 8, 0x1000, 0x60)
    section = struct.pack("<8sIIIIIIHHI", b".rsrc", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0, 0,
                          0x40000040)
    headers = bytes(dos) + b"PE\0\0" + coff + bytes(opt) + section
    headers += b"\0" * (0x200 - len(headers))
    rsrc = bytearray(0x200)
    def directory(at, ident, target):
        struct.pack_into("<IIHHHH", rsrc, at, 0, 0, 0, 0, 0, 1)
        struct.pack_into("<II", rsrc, at + 16, ident, target)
    directory(0x00, 10, 0x80000000 | 0x18)
    directory(0x18, 99, 0x80000000 | 0x30)
    directory(0x30, 0x0400, 0x48)
    struct.pack_into("<IIII", rsrc, 0x48, 0x1000 + 0x58, 8, 0, 0)
    return headers + bytes(rsrc), 0x200 + 0x58


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as top:
        env = dict(os.environ, PELQAR_ROOT=os.path.join(top, "root"),
                   TMPDIR=os.path.join(top, "tmp"))
        os.makedirs(env["TMPDIR"])
        c = os.path.join(env["PELQAR_ROOT"], "drives", "c")
        src = os.path.join(c, "in")
        os.makedirs(src)
        files = {
            "empty.bin": b"",
            "exact.bin": bytes((i * 31 + 7) % 256 for i in range(CHUNK)),
            "OneMore.BIN": bytes((i // 5) % 256 for i in range(CHUNK + 1)),
            "notes.txt": b"the installer's notes\r\n" * 40,
            "blob.raw": os.urandom(70000),
            "self.dat": b"named by its key",
        }
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        cfg = ("[Manifest.zip]\r\nempty=C:\\in\\empty.bin\r\nexact=C:\\in\\exact.bin\r\n"
               "more=C:\\in\\OneMore.BIN\r\ntext=C:\\in\\notes.txt\r\n"
               "[Manifest.raw]\r\nblob=C:\\in\\blob.raw\r\nC:\\in\\self.dat=\r\n")
        with open(os.path.join(src, "cfg.dat"), "wb") as f:
            f.write(cfg.encode("ascii"))

        def run(*args):
            return subprocess.run([*args], env=env, capture_output=True, timeout=120)

        r = run(program, "/p", "C:\\out\\Setup.exe", "/c", "C:\\in\\cfg.dat", "/z",
                "Paths:bin=C:\\tools", "ver=2", "url=a?b=c")
        check(r.returncode == 0, "pack exits 0: %r" % r.stderr)
        setup = os.path.join(c, "out", "Setup.exe")
        data = open(setup, "rb").read()
        base = open(program, "rb").read()
        carrier = elf_carrier(data)
        position, = struct.unpack_from("<Q", data, carrier)
        check(position == len(base), "the position is the size of the base program")
        check(data[:carrier] == base[:carrier] and
              data[carrier + 8:position] == base[carrier + 8:], "the image is unchanged")
        end, = struct.unpack_from("<Q", data, position)
        check(end == len(data), "end of package is the end of the file")
        entries = walk(data, position + 8, end)
        names = [e[0] for e in entries]
        check(names == ["empty.bin", "exact.bin", "onemore.bin", "notes.txt", "blob.raw",
                        "self.dat"], "entries in manifest order: %r" % names)
        expect_compressed = [1, 1, 1, 1, 0, 0]
        for entry, compressed in zip(entries, expect_compressed):
            check(entry[1] == compressed, "compression of " + entry[0])
            source = [v for k, v in files.items() if k.lower() == entry[0]][0]
            check(content(entry) == source, "content of " + entry[0])
            check(len(entry[3]) == (len(source) + CHUNK - 1) // CHUNK,
                  "chunks of " + entry[0])

        copy = open(os.path.join(env["TMPDIR"], "cfg.dat"), "rb").read().decode("ascii")
        for line in ["[Paths]", "bin=C:\\tools", "ver=2", "url=a?b=c", "windir=C:\\Windows\\",
                     "windrive=C:\\"]:
            check(line in copy.splitlines(), "working copy holds " + line)
        check(open(os.path.join(src, "cfg.dat"), "rb").read() == cfg.encode("ascii"),
              "the original configuration file is unchanged")

        for name in os.listdir(env["TMPDIR"]):
            if name.startswith("pqsetup."):
                os.remove(os.path.join(env["TMPDIR"], name))
        r = run(setup, "/l")
        check(r.returncode == 0, "list exits 0")
        listing = r.stderr.decode("utf-8")
        lines = [l for l in listing.replace("\r", "").split("\n") if l.startswith("Filename:")]
        check(len(lines) == 6, "six names listed: %r" % listing)
        check("Filename: exact.bin; Filesize: 1048.576 KB" in lines, "exact size listed")
        check("Filename: onemore.bin; Filesize: 1048.577 KB" in lines, "lower-case name listed")
        logs = [n for n in os.listdir(env["TMPDIR"]) if n.startswith("pqsetup.")]
        log = "".join(open(os.path.join(env["TMPDIR"], n), "rb").read().decode("utf-16")
                      for n in logs)
        for line in lines:
            check(line in log, "logged: " + line)

        r = run(setup, "/e", "C:\\ext\\below")
        check(r.returncode == 0, "extract exits 0: %r" % r.stderr)
        ext = os.path.join(c, "ext", "below")
        for name, source in files.items():
            check(open(os.path.join(ext, name.lower()), "rb").read() == source,
                  "extracted " + name)
        stripped = open(os.path.join(ext, "Setup.exe"), "rb").read()
        check(len(stripped) == position + 8, "the stripped copy ends after its empty container")
        check(struct.unpack_from("<Q", stripped, carrier)[0] == position,
              "the stripped copy's carrier holds the position")
        check(struct.unpack_from("<Q", stripped, position)[0] == position + 8,
              "the stripped copy's end of package")

        # The bare program lists no files; silent, the list is only logged.
        r = run(os.path.join(ext, "Setup.exe"), "/l")
        check(r.returncode == 0 and b"Setup.exe contains:\nNo Files" in r.stderr,
              "an empty container lists No Files: %r" % r.stderr)
        r = run(setup, "/l", "/s")
        check(r.returncode == 0 and r.stderr == b"", "a silent list shows no box")

        # A listed file that is missing: error 3, and the output is removed.
        with open(os.path.join(src, "bad.dat"), "wb") as f:
            f.write(b"[Manifest.zip]\r\nC:\\in\\notes.txt=\r\nC:\\in\\missing.bin=\r\n")
        r = run(program, "/s", "/p", "C:\\out\\Bad.exe", "/c", "C:\\in\\bad.dat")
        check(r.returncode == 3, "a missing listed file is error 3: %d" % r.returncode)
        check(not os.path.exists(os.path.join(c, "out", "Bad.exe")), "the failed output is removed")

        # A plain container of one stored 3-byte entry, byte for byte.
        with open(os.path.join(src, "Ab"), "wb") as f:
            f.write(b"xyz")
        with open(os.path.join(src, "one.dat"), "wb") as f:
            f.write(b"[Manifest.raw]\r\nC:\\in\\Ab=\r\n")
        r = run(program, "/p", "C:\\out\\one.pak", "/X", "/c", "C:\\in\\one.dat")
        check(r.returncode == 0, "plain pack exits 0: %r" % r.stderr)
        fixture = bytes.fromhex("02000000" "61006200" "03000000" "78797a" "0f00000000000000"
                                "0000000000000000" "00001000" "0300000000000000"
                                "a6e516a3c1ec7eecdbad56e106873303")
        check(open(os.path.join(c, "out", "one.pak"), "rb").read() == fixture,
              "the plain container's bytes")

        # A PE image receives its first container in resource 99.
        image, resource_offset = minimal_pe()
        pe_path = os.path.join(c, "out", "pe.exe")
        with open(pe_path, "wb") as f:
            f.write(image)
        r = run(program, "/p", "C:\\out\\pe.exe", "/X", "/c", "C:\\in\\one.dat")
        check(r.returncode == 0, "PE pack exits 0: %r" % r.stderr)
        packed = open(pe_path, "rb").read()
        check(packed[:resource_offset] == image[:resource_offset] and
              packed[resource_offset + 8:len(image)] == image[resource_offset + 8:],
              "the PE image is unchanged but for its resource")
        if pefile is not None:
            pe = pefile.PE(data=packed)
            found = None
            for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                if t.id == 10:
                    for n in t.directory.entries:
                        if n.id == 99:
                            d = n.directory.entries[0].data.struct
                            found = pe.get_data(d.OffsetToData, d.Size)
            check(found is not None and struct.unpack("<Q", found[:8])[0] == len(image),
                  "pefile reads the position in resource 99")
            check(pe.OPTIONAL_HEADER.SizeOfImage == 0x2000, "the image size is unchanged")
        else:
            check(False, "python3-pefile is installed")
        r = run(program, "/l", "/P", "C:\\out\\pe.exe")
        check(r.returncode == 0 and b"Filename: ab; Filesize: 0.003 KB" in r.stderr,
              "the PE installer lists its entry")
        r = run(program, "/e", "C:\\pe", "/P", "C:\\out\\pe.exe")
        check(r.returncode == 0 and open(os.path.join(c, "pe", "ab"), "rb").read() == b"xyz",
              "the PE installer extracts its entry")

    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
