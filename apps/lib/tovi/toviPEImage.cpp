/*
 * toviPEImage.cpp --
 *
 *    The host PE image reader (see toviPEImage.h): header parsing, reads
 *    by virtual address through one mapped view at a time, base
 *    relocations and the CodeView record of the debug directory.
 */

#include "lib/tovi/toviPEImage.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "misc/byteOrder.h"
#include "platform/platFile.h"
#include "platform/platFileMap.h"
#include "unicode/unicode.h"

namespace {

// The DOS header, the PE headers and the data directories must all lie within this many bytes from
// the start of the file; the section table may lie beyond, as it gets a view of its own.
constexpr uint32_t kHeaderMapSize = 4096;
// 4 + 20 + 224 bytes, the last with room for 16 directory entries of 8 bytes after the 96 fixed
// ones.
constexpr uint32_t kPeHeaderSize = 248;          /* signature, file header, 32-bit optional header */
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineIa64 = 0x200;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDebugTypeCodeView = 2;

const char kMsgRead[] = "At least one of the requested bytes does not exist in any section in this PE image";
const char kMsgMapPiece[] = "Cannot map in a piece of the PE file.";
const char kMsgRelocs[] = "Cannot read relocs";

// Does nothing without a view, so it can be called at any point. An image has at most one view,
// and every pointer into it dies here.
void
Unmap(TOVIPEImage *image)
{
   if (image->view != nullptr) {
      PlatFileMap_UnmapView(image->view);
      image->view = nullptr;
      image->viewSize = 0;
   }
}

/*
 * The bytes [offset, offset + length) of the file through a new view,
 * the previous one unmapped first. NULL when the range leaves the file or
 * cannot be mapped.
 */
const uint8_t *
MapRange(TOVIPEImage *image, uint64_t offset, uint64_t length)
{
   Unmap(image);
   // Subtracting from the file size rather than adding offset and length keeps a huge pair from
   // wrapping past the test.
   if (length == 0 || offset > image->fileSize || length > image->fileSize - offset) {
      return nullptr;
   }
   // A view can start only at a multiple of the allocation granularity, so the start is rounded
   // down and the skipped bytes are added to the span. With a granularity of 65536, offset 70000
   // and length 100 give start 65536, span 4564 and a result 4464 bytes into the view.
   uint64_t start = offset - offset % PLAT_ALLOCATION_GRANULARITY;
   uint64_t span = length + (offset - start);
   if (span > SIZE_MAX) {
      return nullptr;
   }
   const void *view = PlatFileMap_MapView(image->mapping, start, (size_t)span);
   if (view == nullptr) {
      return nullptr;
   }
   image->view = (const uint8_t *)view;
   image->viewOffset = start;
   image->viewSize = (size_t)span;
   return image->view + (offset - start);
}

// Stores the pointer, not a copy, so message must outlive the image; string literals and the
// constant arrays above do. The constant false lets callers report and return in one statement.
bool
Fail(TOVIPEImage *image, const char *message)
{
   image->message = message;
   return false;
}

// Expects a zeroed image with its file, mapping and base set and both directory sizes at -1. A
// failure may leave a view mapped, which the caller's close releases.
bool
ParseHeaders(TOVIPEImage *image)
{
   uint64_t headLen = image->fileSize < kHeaderMapSize ? image->fileSize : kHeaderMapSize;
   const uint8_t *head = MapRange(image, 0, headLen);
   if (head == nullptr) {
      return Fail(image, "Failed to map in file header");
   }
   // 64 bytes is the whole DOS header, so the read at 0x3C below stays inside the view.
   if (headLen < 64 || head[0] != 'M' || head[1] != 'Z') {
      return Fail(image, "No valid DOS header found");
   }
   uint32_t lfanew = ByteOrder_GetLE32(head + 0x3C);
   /* Signature, file header and the optional header's magic must lie in the view. */
   if ((uint64_t)lfanew + 26 > headLen || memcmp(head + lfanew, "PE\0\0", 4) != 0) {
      return Fail(image, "Not a PE file");
   }
   const uint8_t *fileHeader = head + lfanew + 4;
   uint16_t machine = ByteOrder_GetLE16(fileHeader);
   if (machine != kMachineI386 && machine != kMachineIa64) {
      return Fail(image, "Not a x86 PE file");
   }
   const uint8_t *opt = fileHeader + 20;
   if (ByteOrder_GetLE16(opt) != kMagicPe32) {
      return Fail(image, "Bitness of file does not match the bitness of this application");
   }
   // The full header size is tested only after the magic, so a file of another bitness gets the
   // bitness message even if it is short.
   if ((uint64_t)lfanew + kPeHeaderSize > headLen) {
      return Fail(image, "Not a PE file");
   }
   image->numSections = ByteOrder_GetLE16(fileHeader + 2);
   image->relocsStripped = (ByteOrder_GetLE16(fileHeader + 18) & kRelocsStripped) != 0;
   image->preferredBase = ByteOrder_GetLE32(opt + 28);
   uint32_t numDirs = ByteOrder_GetLE32(opt + 92);
   const uint8_t *dirs = opt + 96;
   uint32_t debugRva = 0;
   // An entry past the declared count, or one with a zero address, counts as absent and leaves the
   // size at -1. The two entries read here end at most 96 + 56 = 152 bytes into the optional
   // header, inside the range checked above.
   if (kDirDebug < numDirs && ByteOrder_GetLE32(dirs + 8 * kDirDebug) != 0) {
      debugRva = ByteOrder_GetLE32(dirs + 8 * kDirDebug);
      image->debugDirSize = ByteOrder_GetLE32(dirs + 8 * kDirDebug + 4);
   }
   if (kDirBaseReloc < numDirs && ByteOrder_GetLE32(dirs + 8 * kDirBaseReloc) != 0) {
      image->relocDirRva = ByteOrder_GetLE32(dirs + 8 * kDirBaseReloc);
      image->relocDirSize = ByteOrder_GetLE32(dirs + 8 * kDirBaseReloc + 4);
   }

   uint64_t tableLen = (uint64_t)image->numSections * TOVI_PE_SECTION_HEADER_SIZE;
   if (tableLen != 0) {
      // This drops the header view, so head, fileHeader, opt and dirs are invalid from here on;
      // whatever is needed from them must be read earlier.
      const uint8_t *table = MapRange(image, (uint64_t)lfanew + kPeHeaderSize, tableLen);
      if (table == nullptr) {
         return Fail(image, "Failed to map in section descriptors");
      }
      // The table is copied because each later read replaces the view, while the section lookup
      // needs the table every time.
      image->sections = (uint8_t *)malloc(tableLen);
      if (image->sections == nullptr) {
         return Fail(image, "Out of memory copying section map.");
      }
      memcpy(image->sections, table, tableLen);
   }
   Unmap(image);
   // A base of 0 from the caller means the preferred one, which leaves relocation nothing to do.
   // It must be settled before the debug directory's address is computed from it.
   if (image->actualBase == 0) {
      image->actualBase = image->preferredBase;
   }
   image->debugDirAddr = image->actualBase + debugRva;
   return true;
}

}  // namespace

// Returns an image to be released with TOVIPEImage_Close, or NULL with the reason in *message. The
// zeroed allocation lets that same close clean up after a failure at any stage.
TOVIPEImage *
TOVIPEImage_OpenUtf8(const char *path, uint32_t actualBase, const char **message)
{
   TOVIPEImage *image = (TOVIPEImage *)calloc(1, sizeof *image);
   if (image == nullptr) {
      if (message != nullptr) {
         *message = "Memory error";
      }
      return nullptr;
   }
   image->actualBase = actualBase;
   // -1 marks a directory as absent, as distinct from one present with size 0.
   image->debugDirSize = -1;
   image->relocDirSize = -1;
   bool ok = false;
   image->file = PlatFile_Create(path, PLAT_GENERIC_READ,
                                 PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE |
                                    PLAT_FILE_SHARE_DELETE,
                                 PLAT_OPEN_EXISTING, 0);
   if (image->file == nullptr) {
      image->message = "Cannot open the PE file";
   } else if ((image->mapping = PlatFileMap_Create(image->file)) == nullptr) {
      image->message = "Cannot create a mapping of the PE file";
   } else {
      image->fileSize = PlatFileMap_Size(image->mapping);
      ok = ParseHeaders(image);
   }
   // The text is fetched before the close below frees the image; it stays valid afterwards because
   // it is a literal.
   if (message != nullptr) {
      *message = ok ? nullptr : image->message;
   }
   if (!ok) {
      TOVIPEImage_Close(image);
      return nullptr;
   }
   image->message = nullptr;
   return image;
}

TOVIPEImage *
TOVIPEImage_Open(const char16_t *path, uint32_t actualBase, const char **message)
{
   if (path == nullptr) {
      if (message != nullptr) {
         *message = "Cannot open the PE file";
      }
      return nullptr;
   }
   Unicode utf8 = Unicode_AllocWithUTF16(path);
   if (utf8 == nullptr) {
      if (message != nullptr) {
         *message = "Cannot open the PE file";
      }
      return nullptr;
   }
   TOVIPEImage *image = TOVIPEImage_OpenUtf8(utf8, actualBase, message);
   free(utf8);
   return image;
}

// Accepts NULL and half-opened images. Resources go in reverse order of creation: view, mapping,
// then file.
void
TOVIPEImage_Close(TOVIPEImage *image)
{
   if (image == nullptr) {
      return;
   }
   Unmap(image);
   if (image->mapping != nullptr) {
      PlatFileMap_Close(image->mapping);
   }
   if (image->file != nullptr) {
      PlatFile_Close(image->file);
   }
   free(image->sections);
   free(image->relocs);
   free(image);
}

// addr is a virtual address at the actual base. The range may span several sections as long as
// they leave no gap; length 0 succeeds without touching the buffer. On failure the buffer may
// already hold the bytes of earlier sections.
bool
TOVIPEImage_Read(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length, bool codeOnly)
{
   uint8_t *out = (uint8_t *)buffer;
   uint64_t rva = (uint32_t)(addr - image->actualBase);
   // A 64-bit end keeps a range near the top of the address space from wrapping.
   uint64_t end = rva + length;
   while (rva < end) {
      const uint8_t *found = nullptr;
      // The first matching section in table order wins. With codeOnly other sections are passed
      // over, so a read running from code into data fails.
      for (uint32_t i = 0; i < image->numSections; i++) {
         const uint8_t *s = image->sections + i * TOVI_PE_SECTION_HEADER_SIZE;
         uint64_t va = ByteOrder_GetLE32(s + 12);
         uint64_t vsize = ByteOrder_GetLE32(s + 8);
         if (va <= rva && rva < va + vsize && (!codeOnly || (ByteOrder_GetLE32(s + 36) & kScnCntCode) != 0)) {
            found = s;
            break;
         }
      }
      if (found == nullptr) {
         return Fail(image, kMsgRead);
      }
      uint64_t va = ByteOrder_GetLE32(found + 12);
      uint64_t sectionEnd = va + ByteOrder_GetLE32(found + 8);
      // Each pass stops at the section's end. For a section at 0x1000 of size 0x200, a read of
      // 0x20 bytes at 0x11F0 takes 0x10 here and looks up 0x1200 next. With raw data at file
      // offset 0x400, the first piece comes from 0x5F0.
      uint64_t count = (end < sectionEnd ? end : sectionEnd) - rva;
      const uint8_t *src = MapRange(image, (uint64_t)ByteOrder_GetLE32(found + 20) + (rva - va), count);
      if (src == nullptr) {
         return Fail(image, kMsgMapPiece);
      }
      memcpy(out, src, count);
      Unmap(image);
      out += count;
      rva += count;
   }
   image->message = nullptr;
   return true;
}

// Adjusts bytes that were read for addr and still hold the file's values; a second call on the
// same buffer would add the difference twice. A failure midway leaves the earlier entries applied.
bool
TOVIPEImage_Relocate(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length)
{
   if (image->actualBase == image->preferredBase) {
      image->message = nullptr;
      return true;
   }
   if (image->relocsStripped) {
      return Fail(image, "PE file is stripped from relocations. It must either be loaded at "
                         "preferred address or not at all");
   }
   if (image->relocDirSize <= 0) {
      image->message = nullptr;
      return true;
   }
   if (image->relocs == nullptr) {
      /* A directory larger than the file cannot be read from it: refused before its buffer is made. */
      if ((uint64_t)image->relocDirSize > image->fileSize) {
         return Fail(image, kMsgRelocs);
      }
      uint8_t *dir = (uint8_t *)malloc((size_t)image->relocDirSize);
      if (dir == nullptr) {
         return Fail(image, "Memory error");
      }
      if (!TOVIPEImage_Read(image, dir, image->actualBase + image->relocDirRva,
                            (uint32_t)image->relocDirSize, false)) {
         free(dir);
         return Fail(image, kMsgRelocs);
      }
      // Cached only after a complete read, so a failed one is tried again next time. Being a
      // private copy, it survives the view changes of the reads below.
      image->relocs = dir;
   }
   std::span<const uint8_t> relocs(image->relocs, (size_t)image->relocDirSize);
   // Unsigned arithmetic wraps, so a base below the preferred one works too. Preferred 0x400000
   // and actual 0x10000000 give 0x0FC00000.
   uint32_t delta = image->actualBase - image->preferredBase;
   uint8_t *buf = (uint8_t *)buffer;
   uint64_t bufStart = addr;
   uint64_t bufEnd = bufStart + length;
   size_t pos = 0;
   while (pos < relocs.size()) {
      if (relocs.size() - pos < 8) {
         return Fail(image, kMsgRelocs);
      }
      uint32_t page = ByteOrder_GetLE32(&relocs[pos]);
      uint32_t blockSize = ByteOrder_GetLE32(&relocs[pos + 4]);
      // A block counts its own 8-byte header; a smaller size would let the outer loop stall, a
      // larger one would run off the directory.
      if (blockSize < 8 || blockSize > relocs.size() - pos) {
         return Fail(image, kMsgRelocs);
      }
      for (size_t e = pos + 8; e + 2 <= pos + blockSize; e += 2) {
         uint16_t entry = ByteOrder_GetLE16(&relocs[e]);
         uint32_t type = entry >> 12;
         // Type 0 is padding that aligns the block.
         if (type == 0) {
            continue;
         }
         if (type != 3) {
            return Fail(image, "Unknown relocation type found");
         }
         // The low 12 bits are the offset in the page: entry 0x3014 on page 0x1000 with base
         // 0x10000000 is type 3 at 0x10001014.
         uint64_t target = (uint64_t)image->actualBase + page + (entry & 0xFFF);
         if (target + 4 <= bufStart || target >= bufEnd) {
            continue;
         }
         if (target >= bufStart && target + 4 <= bufEnd) {
            uint8_t *p = buf + (target - bufStart);
            ByteOrder_PutLE32(p, ByteOrder_GetLE32(p) + delta);
            continue;
         }
         // The value straddles an edge of the buffer. The addition can carry between bytes, so all
         // four are read from the file, adjusted, and only those inside the buffer stored. For a
         // target of 0x10001014 and a buffer starting at 0x10001016, bytes 2 and 3 go to buf[0]
         // and buf[1].
         uint8_t whole[4];
         if (!TOVIPEImage_Read(image, whole, (uint32_t)target, 4, false)) {
            return Fail(image, "Failed to get extra data for partial relocation processing");
         }
         ByteOrder_PutLE32(whole, ByteOrder_GetLE32(whole) + delta);
         for (uint64_t b = 0; b < 4; b++) {
            if (target + b >= bufStart && target + b < bufEnd) {
               buf[target + b - bufStart] = whole[b];
            }
         }
      }
      pos += blockSize;
   }
   image->message = nullptr;
   return true;
}

// Relocation runs only on a completely read buffer. codeOnly limits just the first read, not those
// relocation makes itself.
bool
TOVIPEImage_ReadRelocated(TOVIPEImage *image, void *buffer, uint32_t addr, uint32_t length,
                          bool codeOnly)
{
   return TOVIPEImage_Read(image, buffer, addr, length, codeOnly) &&
          TOVIPEImage_Relocate(image, buffer, addr, length);
}

// False leaves both outputs and the image's message untouched.
bool
TOVIPEImage_GetDebugDirectory(TOVIPEImage *image, uint32_t *addr, uint32_t *size)
{
   if (image->debugDirSize < 0) {
      return false;
   }
   *addr = image->debugDirAddr;
   *size = (uint32_t)image->debugDirSize;
   return true;
}

// dirAddr is a virtual address at the actual base, as TOVIPEImage_GetDebugDirectory gives it. The
// outputs are set only on success and cover the fixed fields that identify the symbols, without
// the path that follows them.
bool
TOVIPEImage_FindCodeView(TOVIPEImage *image, uint32_t dirAddr, uint32_t size, bool fromFile,
                         uint32_t *recordAddr, uint32_t *recordSize)
{
   if (size < TOVI_PE_DEBUG_ENTRY_SIZE || size % TOVI_PE_DEBUG_ENTRY_SIZE != 0) {
      return Fail(image, "Debug data directory size invalid");
   }
   for (uint32_t off = 0; off < size; off += TOVI_PE_DEBUG_ENTRY_SIZE) {
      uint8_t entry[TOVI_PE_DEBUG_ENTRY_SIZE];
      if (!fromFile || !TOVIPEImage_Read(image, entry, dirAddr + off, sizeof entry, false)) {
         return Fail(image, "Failed to read debug data directory entry");
      }
      if (ByteOrder_GetLE32(entry + 12) != kDebugTypeCodeView) {
         continue;
      }
      uint32_t sigAddr = image->actualBase + ByteOrder_GetLE32(entry + 20);
      uint8_t sig[4];
      if (!TOVIPEImage_Read(image, sig, sigAddr, sizeof sig, false)) {
         return Fail(image, "Failed to read debug data signature");
      }
      // NB10 has a signature and an offset to skip, then a 4-byte timestamp and a 4-byte age. RSDS
      // has only the signature to skip, then a 16-byte GUID and a 4-byte age.
      if (memcmp(sig, "NB10", 4) == 0) {
         *recordAddr = sigAddr + 8;
         *recordSize = 8;
      } else if (memcmp(sig, "RSDS", 4) == 0) {
         *recordAddr = sigAddr + 4;
         *recordSize = 20;
      } else {
         // An unknown signature is no error; a later entry may still hold a usable record.
         continue;
      }
      image->message = nullptr;
      return true;
   }
   return Fail(image, "No useable debug data was found");
}
