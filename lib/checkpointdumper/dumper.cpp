/*
 * dumper.cpp --
 *
 *    Writing and reading checkpoint files (checkpointdumper/dumper.h).
 *    The dumper keeps its own file position: every read and write moves
 *    it by the requested count, also when the I/O is skipped or fails, so
 *    that offsets computed during a save stay right after an error. Block
 *    data streams through one 256 KB buffer; nothing is held whole.
 *
 *    Reading is one forward pass per group: a lookup first searches the
 *    ring of items already passed, then scans forward, putting every other
 *    item it meets on the ring (block data is skipped by seeking).
 */
#include "checkpointdumper/dumper.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "file/encFile.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/mem.h"

namespace {

// The kind sits in the low six bits of an item's tag. Values 1 to 8 are scalars and give the size
// in bytes, while 62 and 63 mark blocks. A descriptor is a 64-byte name plus offset and size, each
// 4 bytes in version 7 (72 in all) and 8 bytes in version 8 (80). The header is three 4-byte
// fields: magic, version and group count.
enum {
   KIND_DEFLATED = 62,
   KIND_STORED = 63,
   DESC_V7 = 72,
   DESC_V8 = 80,
   HEADER_SIZE = 12,
   /* Failures of the dumper itself. */
   DUMPER_ERR_CODE = 2,
};

// A block can be opened only from BLOCK_NONE, so blocks never nest. The two read modes differ in
// where the position goes afterwards: past the data for BLOCK_SCANNED, back to the interrupted
// scan for BLOCK_RING.
enum BlockMode { BLOCK_NONE = 0, BLOCK_SCANNED = 1, BLOCK_RING = 2, BLOCK_WRITE = 3 };

/* One group read past a 32-bit limit of version 7 is refused at the end. */
const uint64_t V7_LIMIT = 0xFFFFFFFFull;

}  // namespace

// The offset is an absolute file position, and the size covers all items plus the two-byte zero
// tag that ends the group. The name field goes to the file whole, zero padding included.
struct DumperGroup {
   char name[64];
   uint64_t offset;
   uint64_t size;
};
typedef DumperGroup DumperGroupDesc;

// A parsed item header. A scalar carries its bytes in value; a block carries only the place and
// lengths of its data. The links are used only while the item is on the ring, where it is a heap
// copy owned by the state.
struct DumperItem {
   uint16_t tag;
   char name[64];
   int32_t index1;
   int32_t index2;
   uint8_t value[8];
   // Bytes the block takes up in the file. For a deflated block this is the compressed length,
   // while dataLength is what the caller gets after inflating.
   uint64_t storedLength;
   uint64_t dataLength;   /* a scalar's size */
   uint64_t dataPos;
   DumperItem *prev;
   DumperItem *next;
};

// One state serves a save or a restore, one file at a time. A null file means nothing is open, and
// most calls then return false. The position, block and zlib fields are shared by both directions,
// so a block has to be ended before the next one begins.
struct DumperState {
   uint32_t magic;
   uint32_t version;
   uint32_t numGroups;
   DumperGroupDesc groups[DUMPER_MAX_GROUPS];
   // Fixed when the save begins, because the first group's data starts right behind this many
   // descriptors.
   uint32_t reservedGroups;        /* descriptor room of the save */

   DumperGroupDesc *curGroup;
   DumperItem *ring;               /* first of the circular list; ring->prev is the last */

   uint64_t pos;
   // Counts the caller's uncompressed bytes still to be read or written, also for a deflated
   // block.
   uint64_t blockRemaining;
   int blockMode;
   int blockKind;
   uint64_t blockLengthPos;        /* the stored-length field of the block being written */
   uint64_t blockDataStart;
   uint64_t blockDataEnd;          /* data position plus stored length (reading) */
   uint64_t savedPos;              /* where the scan stood (BLOCK_RING) */

   void *file;
   z_stream zstream;
   uint8_t *zbuf;
   // Compressed bytes of the current block not yet fetched from the file; it keeps the inflater
   // from reading into the next item.
   uint64_t deflatedRemaining;
   bool deflating;
   bool inflating;

   bool compressed;
   int level;
   bool descWritten;

   // Sticky: once set, reads, writes and seeks no longer reach the file, though the position still
   // moves. A new save or restore clears it.
   bool error;
   int errorCode;

   void *userData;
   DumperOpenFunc open;
   DumperCloseFunc close;
   DumperReadFunc read;
   DumperWriteFunc write;
   DumperSeekFunc seek;
   DumperTruncateFunc truncate;
   DumperErrorTextFunc errorText;
};

namespace {

/* ---- the default I/O: the encrypted-or-plain file layer ---- */

/* FileIO transfers stay below 2^31 bytes. */
const size_t IO_CHUNK = (size_t)1 << 30;

// Delivers all of count or fails with -1, which is what DumperRead tests for. A 3 GB request goes
// out in pieces of at most 1 GB.
int64_t
DumperFileRead(DumperState *d, void *buffer, size_t count)
{
   size_t total = 0;
   while (total < count) {
      size_t want = std::min(count - total, IO_CHUNK);
      size_t done = 0;
      int err = EncFile_Read(static_cast<EncFile *>(d->file), (uint8_t *)buffer + total, want,
                             &done);
      total += done;
      // End of file is not a failure by itself, since the piece may have arrived whole; the length
      // check below decides.
      if (err != FILEIO_SUCCESS && err != FILEIO_READ_ERROR_EOF) {
         Dumper_SetError(d, err);
         Log_Message("DUMPER: file read failed with %d\n", err);
         return -1;
      }
      if (done < want) {
         Dumper_SetError(d, DUMPER_ERR_CODE);
         Log_Message("DUMPER: file read expected %zu, got %zu\n", count, total);
         return -1;
      }
   }
   return (int64_t)count;
}

// Uses the same pieces as the read side and returns either count or -1. The layer's own error code
// is recorded first, so the general code that DumperWrite adds afterwards does not replace it.
int64_t
DumperFileWrite(DumperState *d, const void *buffer, size_t count)
{
   size_t total = 0;
   while (total < count) {
      size_t want = std::min(count - total, IO_CHUNK);
      size_t done = 0;
      int err = EncFile_Write(static_cast<EncFile *>(d->file), (const uint8_t *)buffer + total,
                              want, &done);
      if (err != FILEIO_SUCCESS) {
         Dumper_SetError(d, err);
         Log_Message("DumperFileWrite: failed: %s\n", EncFile_ErrorText(err));
         return -1;
      }
      total += want;
   }
   return (int64_t)count;
}

void
DumperFileSeek(DumperState *d, uint64_t offset)
{
   EncFile_Seek(static_cast<EncFile *>(d->file), (int64_t)offset, FILEIO_SEEK_BEGIN);
}

bool
DumperFileTruncate(DumperState *d, uint64_t size)
{
   return EncFile_Truncate(static_cast<EncFile *>(d->file), size);
}

// A failed close is recorded as an error as well as returned.
bool
DumperFileClose(DumperState *d)
{
   if (EncFile_Close(static_cast<EncFile *>(d->file)) != 0) {
      Dumper_SetError(d, DUMPER_ERR_CODE);
      return false;
   }
   return true;
}

/* Makes what the default file layer was given durable; other layers keep their own order. */
void
DumperCommit(DumperState *d)
{
   // The close function tells which layer is in use. Only under the default one is the file known
   // to be an EncFile, so this test must come before the cast. A failed flush sets the sticky
   // error, which makes Dumper_EndSave report failure.
   if (d->close == DumperFileClose && !d->error &&
       EncFile_Flush(static_cast<EncFile *>(d->file)) != FILEIO_SUCCESS) {
      Log_Message("DUMPER: the checkpoint file could not be synced\n");
      Dumper_SetError(d, DUMPER_ERR_CODE);
   }
}

// The default open hook. The user data is the encryption key, handed on to the file layer. The I/O
// functions are installed only once the file is open, and they must be in place on return because
// the callers seek at once.
void *
DumperDefaultOpen(DumperState *d, const char *path, bool create, int access, void *userData)
{
   CryptoKey *key = static_cast<CryptoKey *>(userData);
   EncFile *file = nullptr;
   int err;
   if (create && File_PathExists(path)) {
      Log_Message("DUMPER: Modifying checkpoint file %s\n", path);
      err = EncFile_OpenEx(&file, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                           FILEIO_OPEN, 0600, key);
   } else if (create) {
      Log_Message("DUMPER: Creating checkpoint file %s\n", path);
      err = EncFile_OpenEx(&file, path, (uint32_t)access, FILEIO_OPEN_CREATE_EMPTY, 0600, key);
      /* The new name is on disk before anything can name the file. */
      if (err == FILEIO_SUCCESS && !File_SyncDirectoryOf(path)) {
         // A failed directory sync is only logged; the open still succeeds.
         Log_Message("DUMPER: the directory of %s could not be synced\n", path);
      }
   } else {
      err = EncFile_OpenEx(&file, path, (uint32_t)access, FILEIO_OPEN, 0600, key);
   }
   if (err != FILEIO_SUCCESS) {
      return nullptr;
   }
   Dumper_SetEncFileIO(d);
   return file;
}

}  // namespace

// Replaces all six functions together, since each of them takes the state's file to be an EncFile.
// An open hook that returns another kind of handle must install its own set instead.
void
Dumper_SetEncFileIO(DumperState *d)
{
   Dumper_SetIOFuncs(d, DumperFileClose, DumperFileRead, DumperFileWrite, DumperFileSeek,
                     DumperFileTruncate, EncFile_ErrorText);
}

namespace {

/* ---- positioned I/O with the sticky error flag ---- */

void
DumperWrite(DumperState *d, const void *buffer, size_t count)
{
   // A zero count never reaches the layer. If the layer has already recorded a code of its own,
   // the one set here is ignored.
   if (!d->error && count > 0 && d->write(d, buffer, count) != (int64_t)count) {
      Dumper_SetError(d, DUMPER_ERR_CODE);
   }
   // Moves even when nothing was written, so group offsets and sizes taken later stay consistent
   // with each other.
   d->pos += count;
}

// Returns false whenever the sticky error is set, even for a count of 0. The buffer's content
// means nothing after a failure, so callers test the result before they decode.
bool
DumperRead(DumperState *d, void *buffer, size_t count)
{
   bool ok = false;
   if (!d->error) {
      ok = count == 0 || d->read(d, buffer, count) == (int64_t)count;
      if (!ok) {
         Dumper_SetError(d, DUMPER_ERR_CODE);
      }
   }
   d->pos += count;
   return ok;
}

void
DumperSeek(DumperState *d, uint64_t offset)
{
   // The position is updated before the error test, so it follows the seek even when the file is
   // no longer touched.
   d->pos = offset;
   if (!d->error) {
      d->seek(d, offset);
   }
}

// Stores the low n bytes with the lowest first and drops the rest: 0x1234 with n = 2 gives 34 12.
// Callers check the range themselves where a field is narrower than the value.
void
PutLE(uint8_t *p, uint64_t v, int n)
{
   for (int i = 0; i < n; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

// The reverse of PutLE, independent of the host's byte order; n may be at most 8.
uint64_t
GetLE(const uint8_t *p, int n)
{
   uint64_t v = 0;
   for (int i = 0; i < n; i++) {
      v |= (uint64_t)p[i] << (8 * i);
   }
   return v;
}

void
DumperWriteLE(DumperState *d, uint64_t v, int n)
{
   // Eight bytes is the widest field in the format, so n must not exceed 8.
   uint8_t b[8];
   PutLE(b, v, n);
   DumperWrite(d, b, n);
}

bool
DumperReadLE(DumperState *d, uint64_t *v, int n)
{
   uint8_t b[8];
   if (!DumperRead(d, b, n)) {
      return false;
   }
   *v = GetLE(b, n);
   return true;
}

// A null name counts as empty and is refused. The upper limit keeps the length within the tag's
// high byte and the name, with its terminator, within an item's 64 bytes.
bool
DumperNameOk(const char *name)
{
   size_t len = name == nullptr ? 0 : strlen(name);
   if (len == 0 || len > DUMPER_MAX_NAME) {
      Log_Message("DUMPER: bad item or group name length %zu\n", len);
      return false;
   }
   return true;
}

/* Tag, name and the indices that are not -1. */
void
DumperWriteItemHeader(DumperState *d, const char *name, int32_t index1, int32_t index2, int kind)
{
   size_t len = strlen(name);
   int numIndices = (index1 != -1) + (index2 != -1);
   // The tag holds the name length in bits 8 to 15, the number of indices in bits 6 and 7, and the
   // kind below. A 5-letter name with one index and a 4-byte value gives 5 * 256 + 64 + 4 = 1348,
   // or 0x544, stored as 44 05.
   DumperWriteLE(d, (uint64_t)((len << 8) | (numIndices << 6) | (kind & 0x3F)), 2);
   DumperWrite(d, name, len);
   if (index1 != -1) {
      DumperWriteLE(d, (uint32_t)index1, 4);
   }
   if (index2 != -1) {
      DumperWriteLE(d, (uint32_t)index2, 4);
   }
}

// May be called at any time and more than once: the two flags say which zlib stream is live, and
// both they and the buffer pointer are cleared.
void
DumperFreeZ(DumperState *d)
{
   if (d->deflating) {
      deflateEnd(&d->zstream);
      d->deflating = false;
   }
   if (d->inflating) {
      int err = inflateEnd(&d->zstream);
      if (err != Z_OK) {
         Log_Message("DUMPER: inflateEnd returned %d\n", err);
      }
      d->inflating = false;
   }
   free(d->zbuf);
   d->zbuf = nullptr;
}

/* ---- saving ---- */

void
DumperWriteHeader(DumperState *d)
{
   // Leaves the position at byte 12, where the descriptor table begins. A caller that was
   // elsewhere in the file has to seek back itself.
   uint8_t header[HEADER_SIZE];
   PutLE(header, d->magic, 4);
   PutLE(header + 4, d->version, 4);
   PutLE(header + 8, d->numGroups, 4);
   DumperSeek(d, 0);
   DumperWrite(d, header, sizeof header);
}

// Rewrites the start of the file from the descriptors in memory and returns to where the save
// stood. Every check comes before the first write, so a refused call leaves the old header and
// table untouched.
bool
DumperWriteHeaderAndDescs(DumperState *d, uint32_t count)
{
   bool v8 = d->version == 8;
   if (count > d->reservedGroups) {
      /* The table would run into the first group's data. */
      Log_Message("DUMPER: %u groups do not fit the %u descriptors reserved\n", count,
                  d->reservedGroups);
      Dumper_SetError(d, DUMPER_ERR_CODE);
      return false;
   }
   // Version 7 stores offsets and sizes in 32 bits. 0xFFFFFFFF still fits; one more would be cut
   // to 0 by PutLE, so the whole table is refused.
   if (!v8) {
      for (uint32_t i = 0; i < count; i++) {
         if (d->groups[i].offset > V7_LIMIT || d->groups[i].size > V7_LIMIT) {
            Log_Message("DUMPER: group %s does not fit a version 7 file\n", d->groups[i].name);
            Dumper_SetError(d, DUMPER_ERR_CODE);
            return false;
         }
      }
   }
   // Saved because writing the header and the table moves the position.
   uint64_t resume = d->pos;
   d->numGroups = count;
   DumperWriteHeader(d);
   for (uint32_t i = 0; i < count; i++) {
      uint8_t desc[DESC_V8] = {};
      memcpy(desc, d->groups[i].name, 64);
      if (v8) {
         PutLE(desc + 64, d->groups[i].offset, 8);
         PutLE(desc + 72, d->groups[i].size, 8);
      } else {
         PutLE(desc + 64, d->groups[i].offset, 4);
         PutLE(desc + 68, d->groups[i].size, 4);
      }
      DumperWrite(d, desc, v8 ? DESC_V8 : DESC_V7);
   }
   /* Later groups of a partial save go on after the data. */
   DumperSeek(d, resume);
   return true;
}

/* ---- reading ---- */

void
DumperRingAppend(DumperState *d, DumperItem *item)
{
   // The last item is reached through ring->prev, so appending needs no walk. Items stay in the
   // order they were passed, and a search from the front meets the earliest of several equal ones
   // first.
   if (d->ring == nullptr) {
      item->prev = item->next = item;
      d->ring = item;
   } else {
      item->prev = d->ring->prev;
      item->next = d->ring;
      d->ring->prev->next = item;
      d->ring->prev = item;
   }
}

// Only unlinks the item; freeing it is left to the caller. Removing the first item moves the head
// on, and removing the sole item empties the ring.
void
DumperRingRemove(DumperState *d, DumperItem *item)
{
   if (item->next == item) {
      d->ring = nullptr;
   } else {
      item->prev->next = item->next;
      item->next->prev = item->prev;
      if (d->ring == item) {
         d->ring = item->next;
      }
   }
   item->prev = item->next = nullptr;
}

bool
DumperIsBlock(const DumperItem *item)
{
   int kind = item->tag & 0x3F;
   return kind == KIND_STORED || kind == KIND_DEFLATED;
}

// The block flag is part of the identity, so a scalar and a block may share name and indices. An
// absent index is -1 and does not match index 0.
bool
DumperItemMatches(const DumperItem *item, const char *name, int32_t index1, int32_t index2,
                  bool block)
{
   return DumperIsBlock(item) == block && item->index1 == index1 && item->index2 == index2 &&
          strcmp(item->name, name) == 0;
}

/*
 * Reads the next item of the current group at the position into item;
 * false at the group's end, on an error or on a corrupt item. Block data
 * is not read: the position is left after the block's fields.
 */
bool
DumperReadItemTag(DumperState *d, DumperItem *item)
{
   DumperGroupDesc *g = d->curGroup;
   // The position must lie inside the group. For offset 228 and size 50, positions 228 to 277 may
   // hold an item and 278 is the end.
   if (g == nullptr || d->error || d->pos >= g->offset + g->size || d->pos < g->offset) {
      return false;
   }
   uint64_t tag;
   if (!DumperReadLE(d, &tag, 2)) {
      Log_Message("DUMPER: Unexpected read errors dumping an item\n");
      return false;
   }
   // The zero tag that Dumper_EndGroup writes. It is the last thing in the group, so a further
   // call stops at the range check above.
   if (tag == 0) {
      return false;
   }
   unsigned nameLen = (unsigned)(tag >> 8);
   unsigned numIndices = (unsigned)((tag >> 6) & 3);
   unsigned kind = (unsigned)(tag & 0x3F);
   bool isScalar = kind >= 1 && kind <= 8;
   bool isBlock = kind == KIND_STORED || kind == KIND_DEFLATED;
   // These limits also protect what follows: the name must fit its 64-byte field, and a scalar's
   // kind is used as the number of bytes read into the 8-byte value.
   if (nameLen < 1 || nameLen > DUMPER_MAX_NAME || numIndices > 2 || (!isScalar && !isBlock)) {
      Log_Message("DUMPER: Found corrupt checkpoint file. Tag <%u.%u.%u>.\n", nameLen, numIndices,
                  kind);
      return false;
   }
   memset(item, 0, sizeof *item);
   item->tag = (uint16_t)tag;
   // Indices not stored in the file read back as -1, the same value callers pass for an absent
   // index.
   item->index1 = item->index2 = -1;
   bool ok = DumperRead(d, item->name, nameLen);
   item->name[nameLen] = '\0';
   uint64_t v = 0;
   if (ok && numIndices >= 1) {
      ok = DumperReadLE(d, &v, 4);
      item->index1 = (int32_t)(uint32_t)v;
   }
   if (ok && numIndices == 2) {
      ok = DumperReadLE(d, &v, 4);
      item->index2 = (int32_t)(uint32_t)v;
   }
   if (ok && isScalar) {
      ok = DumperRead(d, item->value, kind);
      item->dataLength = kind;
   } else if (ok && d->version == 8) {
      // Version 8 has both lengths and a two-byte padding count; the data begins that many bytes
      // after the count. With the position at 1002 and a padding of 22, the data is at 1024.
      uint64_t pad = 0;
      ok = DumperReadLE(d, &item->storedLength, 8) && DumperReadLE(d, &item->dataLength, 8) &&
           DumperReadLE(d, &pad, 2);
      item->dataPos = d->pos + pad;
   } else if (ok) {
      // Version 7 has one length and the data's absolute offset. Nothing in it tells stored from
      // original size, so both get the same value.
      uint64_t offset = 0;
      ok = DumperReadLE(d, &item->storedLength, 4) && DumperReadLE(d, &offset, 4);
      item->dataLength = item->storedLength;
      item->dataPos = offset;
   }
   if (!ok) {
      Log_Message("DUMPER: Unexpected read errors dumping an item\n");
      return false;
   }
   /* Data behind the item's own fields would send the scan backwards. */
   if (isBlock && (item->dataPos < d->pos ||
                   item->dataPos + item->storedLength < item->dataPos)) {
      Log_Message("DUMPER: Found corrupt checkpoint file. Tag <%u.%u.%u>.\n", nameLen, numIndices,
                  kind);
      return false;
   }
   return true;
}

/*
 * Finds an item of the current group: the ring first, then forward. The
 * found item is taken off the ring (or never put on it) and returned in
 * *out; a scanned block leaves the position at its data's start field end.
 */
bool
DumperFindItem(DumperState *d, const char *name, int32_t index1, int32_t index2, bool block,
               DumperItem *out, bool *fromRing)
{
   if (d->curGroup == nullptr || name == nullptr || strlen(name) > DUMPER_MAX_NAME) {
      return false;
   }
   // The ring holds items that lie before the position, so searching it first keeps file order and
   // leaves the scan where it is.
   if (d->ring != nullptr) {
      DumperItem *it = d->ring;
      do {
         if (DumperItemMatches(it, name, index1, index2, block)) {
            // Unlinked before the copy, so the caller's item has null links and the heap copy can
            // be freed.
            DumperRingRemove(d, it);
            *out = *it;
            free(it);
            *fromRing = true;
            return true;
         }
         it = it->next;
      } while (it != d->ring);
   }
   DumperItem item;
   while (DumperReadItemTag(d, &item)) {
      if (DumperItemMatches(&item, name, index1, index2, block)) {
         *out = item;
         *fromRing = false;
         return true;
      }
      // The tag reader stops at the end of the block's fields; without this seek the next tag
      // would be read out of the data.
      if (DumperIsBlock(&item)) {
         DumperSeek(d, item.dataPos + item.storedLength);
      }
      // An item that was not asked for is kept on the heap, so callers may read items in another
      // order than they were written. After a miss the scan has run to where it stopped, and later
      // lookups are answered from the ring.
      DumperItem *copy = static_cast<DumperItem *>(MEM_ALLOC_OR_DIE(sizeof *copy));
      *copy = item;
      DumperRingAppend(d, copy);
   }
   return false;
}

/* The stored scalar into size bytes; false when it cannot be converted. */
bool
DumperConvertItem(DumperState *d, const DumperItem *item, void *out, size_t size)
{
   size_t have = (size_t)item->dataLength;
   // Equal sizes are copied as they are, with no look at sign or value.
   if (have == size) {
      memcpy(out, item->value, size);
      return true;
   }
   // Conversion works through a 64-bit number, so it covers sizes of 1 to 8 bytes only.
   if (size > 8 || size == 0 || have > 8) {
      Log_Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %zu, got %llu.\n",
                  item->name, item->index1, item->index2, size,
                  (unsigned long long)item->dataLength);
      Dumper_SetError(d, DUMPER_ERR_CODE);
      return false;
   }
   // Only values with a clear top bit in both sizes are converted, since the file does not say
   // whether a value is signed. One stored byte 0xFF read as 4 bytes could mean 255 or -1 and is
   // refused as signed. A 4-byte 200 read into 1 byte has bit 7 set and is too big, while 100
   // passes.
   uint64_t value = GetLE(item->value, (int)have);
   const char *why = (value >> (have * 8 - 1)) != 0   ? "signed"
                     : (value >> (size * 8 - 1)) != 0 ? "too big"
                                                      : nullptr;
   if (why != nullptr) {
      Log_Warning("Dumper_ReadItem(\"%s\", %d, %d) size mismatch on %s value: expecting %zu, "
                  "got %llu, value 0x%llx\n",
                  item->name, item->index1, item->index2, why, size,
                  (unsigned long long)item->dataLength, (unsigned long long)value);
      if (have > size) {
         /* A larger stored value that does not fit: the file is not ours. */
         Dumper_SetError(d, DUMPER_ERR_CODE);
      }
      // A stored value smaller than the request fails only this read; the dumper stays usable.
      return false;
   }
   uint8_t bytes[8];
   // The low bytes come first, so copying the first size bytes both narrows and zero-extends: 100
   // read as 4 bytes becomes 64 00 00 00.
   PutLE(bytes, value, 8);
   memcpy(out, bytes, size);
   Log_Message("Dumper_ReadItem(\"%s\", %d, %d) size mismatch: expecting %zu, got %llu, "
               "upgraded.\n",
               item->name, item->index1, item->index2, size,
               (unsigned long long)item->dataLength);
   return true;
}

// Frees every item still waiting. With log set it also names each one, which shows what the file
// held and nobody asked for.
void
DumperFreeRing(DumperState *d, const char *groupName, bool log)
{
   while (d->ring != nullptr) {
      DumperItem *it = d->ring;
      if (log) {
         Log_Message("DUMPER: item %s [%d,%d] in group %s not used\n", it->name, it->index1,
                     it->index2, groupName);
      }
      DumperRingRemove(d, it);
      free(it);
   }
}

/* Forgets the streams, the items passed and the current group and block. */
void
DumperDropReadState(DumperState *d)
{
   // The zlib stream has to go before the block mode is cleared, as nothing else would end it
   // afterwards.
   DumperFreeZ(d);
   DumperFreeRing(d, "", false);
   d->blockMode = BLOCK_NONE;
   d->curGroup = nullptr;
}

// Shared start of reading and overwriting a block. On success the position is at the data, and
// Dumper_EndReadBlock has to follow before other items can be read.
bool
DumperBeginBlock(DumperState *d, const char *name, int32_t index1, int32_t index2,
                 uint64_t *size, bool overwrite)
{
   if (d->file == nullptr || d->blockMode != BLOCK_NONE) {
      return false;
   }
   DumperItem item;
   bool fromRing = false;
   // Taken before the lookup. A block found on the ring lies behind the scan, and the scan goes on
   // from here afterwards; for a scanned block the value is not used.
   uint64_t scanPos = d->pos;
   if (!DumperFindItem(d, name, index1, index2, true, &item, &fromRing)) {
      Log_Message("DUMPER: BlockItem %s [%d, %d] not found\n", name, index1, index2);
      return false;
   }
   int kind = item.tag & 0x3F;
   // New contents could deflate to another length than the space in the file. A block that came
   // from the ring is put back so that it can still be found; for a scanned one the position moves
   // past its data to the next tag.
   if (overwrite && kind == KIND_DEFLATED) {
      Log_Message("DUMPER: BlockItem %s [%d, %d] is compressed and cannot be overwritten\n", name,
                  index1, index2);
      if (fromRing) {
         DumperItem *copy = static_cast<DumperItem *>(MEM_ALLOC_OR_DIE(sizeof *copy));
         *copy = item;
         DumperRingAppend(d, copy);
      } else {
         DumperSeek(d, item.dataPos + item.storedLength);
      }
      return false;
   }
   d->blockMode = fromRing ? BLOCK_RING : BLOCK_SCANNED;
   d->savedPos = scanPos;
   d->blockKind = kind;
   d->blockDataEnd = item.dataPos + item.storedLength;
   DumperSeek(d, item.dataPos);
   d->blockRemaining = item.dataLength;
   // All ones asks for whatever size the block has. Otherwise the caller gets the smaller of the
   // two: 100 asked of an 80-byte block becomes 80, and 50 stays 50.
   if (*size == ~(uint64_t)0) {
      *size = item.dataLength;
   } else if (*size != item.dataLength) {
      Log_Message("DUMPER: requested %llu bytes, found %llu bytes\n", (unsigned long long)*size,
                  (unsigned long long)item.dataLength);
      *size = std::min(*size, item.dataLength);
   }
   if (kind == KIND_DEFLATED) {
      memset(&d->zstream, 0, sizeof d->zstream);
      int err = inflateInit(&d->zstream);
      if (err != Z_OK) {
         Log_Message("DUMPER: inflateInit failed: %d.\n", err);
         Dumper_SetError(d, DUMPER_ERR_CODE);
         d->blockMode = BLOCK_NONE;
         return false;
      }
      // Set only after inflateInit succeeded, so DumperFreeZ never ends a stream that was not
      // started. The stream's input is still empty, and the first read fills it.
      d->inflating = true;
      d->zbuf = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(DUMPER_ZBUF_SIZE));
      d->deflatedRemaining = item.storedLength;
   }
   return true;
}

}  // namespace

/* ---- the interface ---- */

DumperState *
Dumper_Create(DumperOpenFunc open, void *userData)
{
   // Zeroed memory gives a state with no file, no ring and no block. The I/O functions are null as
   // well until the open hook installs them.
   DumperState *d = static_cast<DumperState *>(MEM_CALLOC_OR_DIE(1, sizeof *d));
   d->open = open != nullptr ? open : DumperDefaultOpen;
   d->userData = userData;
   return d;
}

// Meant to be called from the open hook, before the first seek. The read and write functions must
// return exactly the requested count on success; any other result sets the error.
void
Dumper_SetIOFuncs(DumperState *d, DumperCloseFunc close, DumperReadFunc read,
                  DumperWriteFunc write, DumperSeekFunc seek, DumperTruncateFunc truncate,
                  DumperErrorTextFunc errorText)
{
   d->close = close;
   d->read = read;
   d->write = write;
   d->seek = seek;
   d->truncate = truncate;
   d->errorText = errorText;
}

// Leaves room at the front of the file and starts the data behind it. The header and the table are
// written later, by Dumper_PartialSave or Dumper_EndSave, since offsets and sizes are not known
// yet.
bool
Dumper_BeginSave(DumperState *d, uint32_t numGroups, const char *path, bool compressed, int level)
{
   void *file = d->open(d, path, true, DUMPER_ACCESS_WRITE, d->userData);
   if (file == nullptr) {
      Log_Message("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_LastErrorText());
      return false;
   }
   d->file = file;
   d->level = level;
   d->descWritten = false;
   d->error = false;
   d->errorCode = 0;
   // A level above 0 implies the compressed format even if the flag is false. That format is
   // version 8, the one with separate stored and original lengths.
   d->compressed = compressed || level > 0;
   d->magic = DUMPER_MAGIC_WRITING;
   d->version = d->compressed ? 8 : 7;
   d->numGroups = 0;
   d->reservedGroups = numGroups;
   d->curGroup = nullptr;
   d->blockMode = BLOCK_NONE;
   // For 5 groups in version 8 the first group starts at 5 * 80 + 12 = 412; in version 7 at 5 * 72
   // + 12 = 372.
   DumperSeek(d, (uint64_t)numGroups * (d->compressed ? DESC_V8 : DESC_V7) + HEADER_SIZE);
   return true;
}

bool
Dumper_BeginGroup(DumperState *d, const char *name)
{
   if (d->numGroups >= DUMPER_MAX_GROUPS) {
      Log_Message("DUMPER: Too many groups\n");
      return false;
   }
   if (d->file == nullptr || !DumperNameOk(name)) {
      return false;
   }
   // The slot is not counted until Dumper_EndGroup raises numGroups, so an unfinished group does
   // not get into the table.
   DumperGroupDesc *g = &d->groups[d->numGroups];
   memset(g->name, 0, sizeof g->name);
   memcpy(g->name, name, strlen(name));
   g->offset = d->pos;
   g->size = 0;
   d->curGroup = g;
   return true;
}

// Returns true once the arguments are accepted, even if the write fails. I/O failures show in the
// sticky error and in the result of Dumper_EndSave. The size doubles as the tag's kind, hence the
// limit of 1 to 8.
bool
Dumper_WriteItem(DumperState *d, const char *name, int32_t index1, int32_t index2,
                 const void *value, size_t size)
{
   if (size < 1 || size > 8) {
      Log_Message("DUMPER: item %s has size %zu\n", name, size);
      return false;
   }
   if (d->file == nullptr || !DumperNameOk(name)) {
      return false;
   }
   DumperWriteItemHeader(d, name, index1, index2, (int)size);
   DumperWrite(d, value, size);
   return true;
}

bool
Dumper_BeginWriteBlock(DumperState *d, const char *name, int32_t index1, int32_t index2,
                       const void *data, uint64_t dataLength, uint32_t alignMask)
{
   (void)data;
   if (d->file == nullptr || d->blockMode != BLOCK_NONE || !DumperNameOk(name)) {
      return false;
   }
   // The mask must be a power of two less one. 4095 passes, since 4095 & 4096 is 0; 6 fails, since
   // 6 & 7 is 6. The limit of 65535 lets the padding fit its two-byte field.
   if (alignMask > 65535 || (alignMask & (alignMask + 1)) != 0) {
      Log_Message("DUMPER: bad alignment mask 0x%x for block %s\n", alignMask, name);
      return false;
   }
   bool v8 = d->version == 8;
   if (!v8 && dataLength > V7_LIMIT) {
      Log_Message("DUMPER: block %s of %llu bytes does not fit a version 7 file\n", name,
                  (unsigned long long)dataLength);
      return false;
   }
   d->deflating = false;
   if (d->compressed && d->level > 0 && dataLength > DUMPER_DEFLATE_MIN) {
      memset(&d->zstream, 0, sizeof d->zstream);
      int err = deflateInit(&d->zstream, d->level);
      if (err != Z_OK) {
         // Not fatal: the block is then written uncompressed, with the stored kind in its tag.
         Log_Message("DUMPER: deflateInit %d\n", err);
      } else {
         d->deflating = true;
         d->zbuf = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(DUMPER_ZBUF_SIZE));
         d->zstream.next_out = d->zbuf;
         d->zstream.avail_out = DUMPER_ZBUF_SIZE;
      }
   }
   d->blockKind = d->deflating ? KIND_DEFLATED : KIND_STORED;
   DumperWriteItemHeader(d, name, index1, index2, d->blockKind);
   uint64_t start;
   if (v8) {
      // Both lengths are written as the original size for now. For a deflated block
      // Dumper_EndWriteBlock comes back here to fill in the real stored length.
      d->blockLengthPos = d->pos;
      DumperWriteLE(d, dataLength, 8);
      DumperWriteLE(d, dataLength, 8);
      uint64_t p = d->pos;
      // Rounds up from the end of the two-byte padding count. With p = 1000 and mask 511, (1002 +
      // 511) & ~511 is 1024, and the padding is 1024 - 1002 = 22.
      start = (p + 2 + alignMask) & ~(uint64_t)alignMask;
      DumperWriteLE(d, start - (p + 2), 2);
   } else {
      // Here q is where the offset field goes, and the data may start no earlier than q + 4. With
      // q = 504 and mask 4095 the start is 4096.
      uint64_t q = d->pos + 4;
      start = (q + 4 + alignMask) & ~(uint64_t)alignMask;
      if (start > V7_LIMIT) {
         Log_Message("DUMPER: block %s lies beyond a version 7 file's reach\n", name);
         Dumper_SetError(d, DUMPER_ERR_CODE);
      }
      DumperWriteLE(d, dataLength, 4);
      DumperWriteLE(d, start, 4);
   }
   // The padding is skipped, not written; readers go straight to the data and never look at it.
   DumperSeek(d, start);
   d->blockDataStart = start;
   // Catches an error from any earlier step too. The block is not opened, so the deflate stream
   // must be released here.
   if (d->error) {
      DumperFreeZ(d);
      return false;
   }
   d->blockRemaining = dataLength;
   d->blockMode = BLOCK_WRITE;
   return true;
}

size_t
Dumper_WriteBlockData(DumperState *d, const void *buffer, size_t count)
{
   // More data than announced would overrun the length already in the file, so the whole piece is
   // refused and the save is marked as failed.
   if (d->blockMode != BLOCK_WRITE || count > d->blockRemaining) {
      Log_Message("DUMPER: %zu bytes do not fit the block being written\n", count);
      Dumper_SetError(d, DUMPER_ERR_CODE);
      return 0;
   }
   d->blockRemaining -= count;
   if (!d->deflating) {
      DumperWrite(d, buffer, count);
      return count;
   }
   const uint8_t *in = static_cast<const uint8_t *>(buffer);
   size_t left = count;
   while (left > 0) {
      // Zlib counts its input in a uInt, so large buffers are fed in pieces.
      uInt piece = (uInt)std::min<size_t>(left, IO_CHUNK);
      d->zstream.next_in = const_cast<Bytef *>(in);
      d->zstream.avail_in = piece;
      while (d->zstream.avail_in > 0) {
         int err = deflate(&d->zstream, Z_NO_FLUSH);
         if (err != Z_OK && err != Z_BUF_ERROR) {
            Log_Message("DUMPER: Cannot compress data block: %d\n", err);
            Dumper_SetError(d, DUMPER_ERR_CODE);
            return 0;
         }
         // Output goes to the file only when the buffer is full. What remains stays in it until
         // Dumper_EndWriteBlock.
         if (d->zstream.avail_out == 0) {
            DumperWrite(d, d->zbuf, DUMPER_ZBUF_SIZE);
            d->zstream.next_out = d->zbuf;
            d->zstream.avail_out = DUMPER_ZBUF_SIZE;
         }
      }
      in += piece;
      left -= piece;
   }
   return count;
}

// Must be called for every opened block, deflated or not. For a deflated one it flushes the
// stream, corrects the stored length and releases zlib.
bool
Dumper_EndWriteBlock(DumperState *d)
{
   if (d->blockMode != BLOCK_WRITE) {
      return false;
   }
   d->blockMode = BLOCK_NONE;
   if (d->deflating) {
      for (;;) {
         // Z_OK means the output buffer filled up with more to come, so it is written out and the
         // call repeated until Z_STREAM_END.
         int err = deflate(&d->zstream, Z_FINISH);
         if (err != Z_OK && err != Z_STREAM_END) {
            Log_Message("DUMPER: Deflate unexpected err = %d (avail_out %u)\n", err,
                        d->zstream.avail_out);
            Dumper_SetError(d, DUMPER_ERR_CODE);
            break;
         }
         DumperWrite(d, d->zbuf, DUMPER_ZBUF_SIZE - d->zstream.avail_out);
         d->zstream.next_out = d->zbuf;
         d->zstream.avail_out = DUMPER_ZBUF_SIZE;
         if (err == Z_STREAM_END) {
            break;
         }
      }
      free(d->zbuf);
      d->zbuf = nullptr;
      uint64_t stored = d->pos - d->blockDataStart;
      if ((uint64_t)d->zstream.total_out != stored) {
         Log_Warning("DUMPER: Zlib thinks the block was %lu bytes long, while we think it is "
                     "%llu bytes long.\n",
                     (unsigned long)d->zstream.total_out, (unsigned long long)stored);
      }
      uint64_t end = d->pos;
      // Goes back to the first length field and then returns to the end of the data, where the
      // next item belongs.
      DumperSeek(d, d->blockLengthPos);
      DumperWriteLE(d, stored, 8);
      DumperSeek(d, end);
      deflateEnd(&d->zstream);
      d->deflating = false;
   }
   // False if the caller delivered less than announced, for example 80 bytes of a 100-byte block.
   return d->blockRemaining == 0;
}

bool
Dumper_EndGroup(DumperState *d)
{
   if (d->file == nullptr || d->curGroup == nullptr) {
      return false;
   }
   // The zero tag ends the group for readers, and it is counted in the group's size.
   DumperWriteLE(d, 0, 2);
   d->curGroup->size = d->pos - d->curGroup->offset;
   d->curGroup = nullptr;
   d->numGroups++;
   return true;
}

// Makes the groups finished so far visible in the file while the save goes on. The magic written
// is the state's current one, so until Dumper_EndSave such a file is accepted only by a restore
// that allows incomplete ones.
bool
Dumper_PartialSave(DumperState *d, uint32_t numGroups)
{
   if (d->file == nullptr) {
      return false;
   }
   // The expected count is checked only on the first call. Later calls write the table with
   // however many groups exist by then, up to the reserved number.
   if (!d->descWritten) {
      if (d->numGroups != numGroups) {
         Log_Message("DUMPER: Ending save. #groups expected %u, got %u.  This means a group "
                     "failed and could be an instance of bug 49917.\n",
                     numGroups, d->numGroups);
         Log_Message("DUMPER: Dumper_PartialSave write groupdesc failure\n");
         return false;
      }
      DumperWriteLE(d, 0, 2);
      d->descWritten = true;
   }
   return DumperWriteHeaderAndDescs(d, d->numGroups);
}

bool
Dumper_EndSave(DumperState *d, uint32_t numGroups)
{
   if (d->file == nullptr) {
      return false;
   }
   uint32_t magic = d->magic;
   // The final magic is set before the header is written and put back if writing it was refused.
   d->magic = d->version == 8 ? DUMPER_MAGIC_V8 : DUMPER_MAGIC_V7;
   /*
    * The groups reach the disk before the header that makes them the
    * file's, and the header before the save is reported done.
    */
   DumperCommit(d);
   bool written = Dumper_PartialSave(d, numGroups);
   if (!written) {
      d->magic = magic;
   }
   DumperCommit(d);
   DumperFreeZ(d);
   // The file is closed whatever happened before, and the cleared pointer makes further calls on
   // this save return false.
   bool closed = d->close(d);
   d->file = nullptr;
   // All four must hold: a write that failed long ago shows only in the sticky error.
   return closed && written && !d->error && d->descWritten;
}

DumperResult
Dumper_BeginRestore(DumperState *d, const char *path, bool writable)
{
   return Dumper_BeginRestoreEx(d, path, writable, false);
}

// Opens the file and loads the group table without reading any group. On success the file stays
// open until Dumper_EndRestore or Dumper_Abandon; on every failure it is closed here.
DumperResult
Dumper_BeginRestoreEx(DumperState *d, const char *path, bool writable, bool acceptIncomplete)
{
   // This default is what a failed read of the descriptors returns.
   DumperResult result = DUMPER_IO_ERROR;
   void *file = d->open(d, path, false,
                        writable ? DUMPER_ACCESS_READ | DUMPER_ACCESS_WRITE : DUMPER_ACCESS_READ,
                        d->userData);
   if (file == nullptr) {
      Log_Message("%s: %s\n", "DUMPER: failed to open checkpoint file", Err_LastErrorText());
      return DUMPER_CANT_OPEN;
   }
   d->file = file;
   d->error = false;
   d->errorCode = 0;
   d->curGroup = nullptr;
   d->blockMode = BLOCK_NONE;
   d->descWritten = false;

   uint8_t header[HEADER_SIZE];
   DumperSeek(d, 0);
   if (!DumperRead(d, header, sizeof header)) {
      // A file too short for its 12 header bytes is reported as having a bad magic, not as an I/O
      // error.
      result = DUMPER_BAD_MAGIC;
   } else {
      d->magic = (uint32_t)GetLE(header, 4);
      d->version = (uint32_t)GetLE(header + 4, 4);
      d->numGroups = (uint32_t)GetLE(header + 8, 4);
      if (d->magic != DUMPER_MAGIC_V7 && d->magic != DUMPER_MAGIC_V8 &&
          !(acceptIncomplete && d->magic == DUMPER_MAGIC_WRITING)) {
         result = DUMPER_BAD_MAGIC;
      } else {
         Log_Message("DUMPER: restoring checkpoint version %d\n", (int)d->version);
         if (d->version > 8) {
            // The group count is checked next because the descriptors go into a fixed array.
            result = DUMPER_NEWER_VERSION;
         } else if (d->numGroups > DUMPER_MAX_GROUPS) {
            Log_Message("DUMPER: checkpoint file announces %u groups, more than %d\n",
                        d->numGroups, DUMPER_MAX_GROUPS);
            result = DUMPER_UNRECOGNIZED_FORMAT;
         } else {
            bool ok = true;
            if (d->version == 8) {
               // The extra byte keeps the allocation from being empty when the file has no groups.
               uint8_t *descs = static_cast<uint8_t *>(
                  MEM_ALLOC_OR_DIE((size_t)d->numGroups * DESC_V8 + 1));
               ok = DumperRead(d, descs, (size_t)d->numGroups * DESC_V8);
               for (uint32_t i = 0; ok && i < d->numGroups; i++) {
                  const uint8_t *p = descs + (size_t)i * DESC_V8;
                  memcpy(d->groups[i].name, p, 64);
                  d->groups[i].offset = GetLE(p + 64, 8);
                  d->groups[i].size = GetLE(p + 72, 8);
               }
               free(descs);
            } else {
               for (uint32_t i = 0; ok && i < d->numGroups; i++) {
                  uint8_t p[DESC_V7];
                  ok = DumperRead(d, p, sizeof p);
                  memcpy(d->groups[i].name, p, 64);
                  d->groups[i].offset = GetLE(p + 64, 4);
                  d->groups[i].size = GetLE(p + 68, 4);
               }
            }
            // The names come from the file and may fill all 64 bytes; the lookups use strcmp and
            // need a terminator.
            for (uint32_t i = 0; i < d->numGroups; i++) {
               d->groups[i].name[63] = '\0';
            }
            if (!ok) {
               Log_Message("DUMPER: failure reading checkpoint group descriptors\n");
            } else {
               return DUMPER_SUCCESS;
            }
         }
      }
   }
   if (!d->close(d)) {
      Log_Message("%s: %s\n", "DUMPER: Dumper_BeginRestore close failure", Err_LastErrorText());
   }
   d->file = nullptr;
   return result;
}

bool
Dumper_IsSuccess(DumperResult result)
{
   return result == DUMPER_SUCCESS;
}

const char *
Dumper_ErrorText(DumperResult result)
{
   switch (result) {
   case DUMPER_SUCCESS: return "The operation completed successfully.";
   case DUMPER_KEY_NOT_SUPPLIED: return "Required key was not supplied.";
   case DUMPER_UNRECOGNIZED_FORMAT: return "Unrecognized data format.";
   case DUMPER_IO_ERROR: return "I/O error.";
   case DUMPER_CRYPTO_FAILED: return "Cryptography failed.";
   case DUMPER_UNKNOWN_ERROR: return "Unknown error.";
   case DUMPER_CANT_OPEN: return "Can't open the file";
   case DUMPER_BAD_MAGIC: return "Bad magic in the header";
   case DUMPER_NEWER_VERSION: return "Checkpoint is from a newer version";
   }
   return "Unknown dumper error.";
}

// Groups may be read in any order and more than once, since each start seeks to the group's
// offset. Of several groups with the same name the first is used.
bool
Dumper_BeginRestoreGroup(DumperState *d, const char *name)
{
   if (d->file == nullptr || name == nullptr) {
      return false;
   }
   for (uint32_t i = 0; i < d->numGroups; i++) {
      if (strcmp(d->groups[i].name, name) == 0) {
         // Items left from the previous group would otherwise answer lookups by name in this one.
         DumperFreeRing(d, d->groups[i].name, false);
         d->curGroup = &d->groups[i];
         DumperSeek(d, d->groups[i].offset);
         return true;
      }
   }
   Log_Message("DUMPER: group %s not found\n", name);
   return false;
}

// Reading uses the item up: it is taken off the ring or passed by the scan, also when the
// conversion fails. A second read of the same name and indices finds the next such item in the
// group, or none.
bool
Dumper_ReadItem(DumperState *d, const char *name, int32_t index1, int32_t index2, void *out,
                size_t size)
{
   DumperItem item;
   bool fromRing;
   // Refused while a block is open, because a scan would move the position away from the block's
   // data.
   if (d->file == nullptr || d->blockMode != BLOCK_NONE ||
       !DumperFindItem(d, name, index1, index2, false, &item, &fromRing)) {
      // Misses at higher indices are not logged, so a caller that counts upward until nothing is
      // found adds few lines.
      if (index1 <= 2 && index2 <= 2) {
         Log_Message("DUMPER: Item %s [%d, %d] not found\n", name, index1, index2);
      }
      return false;
   }
   return DumperConvertItem(d, &item, out, size);
}

bool
Dumper_BeginReadBlock(DumperState *d, const char *name, int32_t index1, int32_t index2,
                      uint64_t *size)
{
   return DumperBeginBlock(d, name, index1, index2, size, false);
}

size_t
Dumper_ReadBlockData(DumperState *d, void *buffer, size_t count)
{
   // A request beyond the block's end returns 0 without reading anything and without setting the
   // error.
   if ((d->blockMode != BLOCK_SCANNED && d->blockMode != BLOCK_RING) || count > d->blockRemaining ||
       d->error) {
      return 0;
   }
   d->blockRemaining -= count;
   if (!d->inflating) {
      return DumperRead(d, buffer, count) ? count : 0;
   }
   uint8_t *out = static_cast<uint8_t *>(buffer);
   size_t left = count;
   while (left > 0) {
      uInt piece = (uInt)std::min<size_t>(left, IO_CHUNK);
      d->zstream.next_out = out;
      d->zstream.avail_out = piece;
      while (d->zstream.avail_out > 0) {
         if (d->zstream.avail_in == 0) {
            // Refills from the compressed bytes that are left. With a 256 KB buffer a stored
            // length of 600000 is read as 262144, 262144 and 75712. A want of 0 means the stored
            // data ran out before the block was complete.
            size_t want = (size_t)std::min<uint64_t>(d->deflatedRemaining, DUMPER_ZBUF_SIZE);
            if (want == 0 || !DumperRead(d, d->zbuf, want)) {
               Log_Message("DUMPER INFLATE: Wanted to read %zu, but got partial.\n", want);
               Dumper_SetError(d, DUMPER_ERR_CODE);
               return 0;
            }
            d->deflatedRemaining -= want;
            d->zstream.next_in = d->zbuf;
            d->zstream.avail_in = (uInt)want;
         }
         int err = inflate(&d->zstream, Z_SYNC_FLUSH);
         if (err == Z_STREAM_END && d->zstream.avail_out > 0) {
            err = Z_DATA_ERROR;   /* the stream holds less than the block says */
         }
         if (err != Z_OK && err != Z_STREAM_END) {
            Log_Message("DUMPER INFLATE: err %d.\n", err);
            Dumper_SetError(d, DUMPER_ERR_CODE);
            return 0;
         }
      }
      out += piece;
      left -= piece;
   }
   return count;
}

// May be called before all the data was read, as the next position does not depend on how far the
// caller got.
bool
Dumper_EndReadBlock(DumperState *d)
{
   if (d->blockMode != BLOCK_SCANNED && d->blockMode != BLOCK_RING) {
      return false;
   }
   DumperFreeZ(d);
   // A block from the ring returns to the interrupted scan; a scanned one goes on at the tag right
   // after its data.
   DumperSeek(d, d->blockMode == BLOCK_RING ? d->savedPos : d->blockDataEnd);
   d->blockMode = BLOCK_NONE;
   return true;
}

bool
Dumper_BeginOverwriteBlock(DumperState *d, const char *name, int32_t index1, int32_t index2,
                           uint64_t *size)
{
   return DumperBeginBlock(d, name, index1, index2, size, true);
}

size_t
Dumper_OverwriteBlockData(DumperState *d, const void *buffer, size_t count)
{
   if ((d->blockMode != BLOCK_SCANNED && d->blockMode != BLOCK_RING) || d->inflating) {
      return 0;
   }
   // Borrows the save path, which accepts data only in BLOCK_WRITE and checks it against
   // blockRemaining. The mode is put back so that ending the block still knows where to seek.
   int mode = d->blockMode;
   d->blockMode = BLOCK_WRITE;
   size_t done = Dumper_WriteBlockData(d, buffer, count);
   d->blockMode = mode;
   return done;
}

bool
Dumper_EndOverwriteBlock(DumperState *d)
{
   return Dumper_EndReadBlock(d);
}

// Walks the rest of the group and logs every item nobody read, first those not yet reached and
// then those on the ring.
void
Dumper_EndRestoreGroup(DumperState *d, const char *name)
{
   if (d->file != nullptr && d->curGroup != nullptr) {
      // An open block is ended first, so that the scan resumes at a tag and not inside data.
      if (d->blockMode != BLOCK_NONE) {
         Dumper_EndReadBlock(d);
      }
      DumperItem item;
      while (DumperReadItemTag(d, &item)) {
         Log_Message("DUMPER: item %s [%d,%d] in group %s not used\n", item.name, item.index1,
                     item.index2, name);
         if (DumperIsBlock(&item)) {
            DumperSeek(d, item.dataPos + item.storedLength);
         }
      }
   }
   DumperFreeRing(d, name, true);
   d->curGroup = nullptr;
}

bool
Dumper_EndRestore(DumperState *d, bool invalidate)
{
   if (d->file == nullptr) {
      return false;
   }
   DumperDropReadState(d);
   // Overwrites the 12 header bytes with the invalidated magic, keeping version and group count.
   // Dumper_BeginRestoreEx does not list this magic among those it accepts. The file must have
   // been opened writable.
   if (invalidate) {
      d->magic = DUMPER_MAGIC_INVALIDATED;
      Log_Message("DUMPER: Dumper_EndRestore: update hdr magic\n");
      DumperWriteHeader(d);
   }
   bool closed = d->close(d);
   d->file = nullptr;
   return closed && !d->error;
}

void *
Dumper_GetFile(DumperState *d)
{
   return d->file;
}

bool
Dumper_HasError(DumperState *d)
{
   return d->error;
}

// The first code is kept, since later failures usually follow from it.
void
Dumper_SetError(DumperState *d, int code)
{
   if (!d->error) {
      d->error = true;
      d->errorCode = code;
   }
}

/* ---- what the VM process asks of an open dumper ---- */

uint64_t
Dumper_GetPosition(DumperState *d)
{
   return d->pos;
}

// Looks only at the table in memory and does not move the position. During a save it sees finished
// groups only. The pointer leads into the state and is not to be freed.
DumperGroup *
Dumper_FindGroup(DumperState *d, const char *name)
{
   for (uint32_t i = 0; name != nullptr && i < d->numGroups; i++) {
      if (strcmp(d->groups[i].name, name) == 0) {
         return &d->groups[i];
      }
   }
   return nullptr;
}

uint64_t
DumperGroup_GetSize(const DumperGroup *group)
{
   return group->size;
}

// Null means that no error is set.
const char *
Dumper_GetErrorText(DumperState *d)
{
   if (!d->error) {
      return nullptr;
   }
   return d->errorText != nullptr ? d->errorText(d->errorCode) : "Unknown dumper error.";
}

// Tests whether the current group has an item without using it up: the item is left on the ring
// for a later read. Unlike the reading lookups it matches scalars and blocks alike.
bool
Dumper_SeekItem(DumperState *d, const char *name, int32_t index1, int32_t index2)
{
   if (d->file == nullptr || d->curGroup == nullptr || d->blockMode != BLOCK_NONE ||
       name == nullptr) {
      return false;
   }
   if (d->ring != nullptr) {
      DumperItem *it = d->ring;
      do {
         if (it->index1 == index1 && it->index2 == index2 && strcmp(it->name, name) == 0) {
            return true;
         }
         it = it->next;
      } while (it != d->ring);
   }
   DumperItem item;
   while (DumperReadItemTag(d, &item)) {
      if (DumperIsBlock(&item)) {
         DumperSeek(d, item.dataPos + item.storedLength);
      }
      DumperItem *copy = static_cast<DumperItem *>(MEM_ALLOC_OR_DIE(sizeof *copy));
      *copy = item;
      // Put on the ring before the comparison, so the item that was found is kept too.
      DumperRingAppend(d, copy);
      if (item.index1 == index1 && item.index2 == index2 && strcmp(item.name, name) == 0) {
         return true;
      }
   }
   return false;
}

// Works on the path alone and does not close a file the state may have open.
bool
Dumper_DeleteFile(DumperState *d, const char *path)
{
   (void)d;
   if (File_DeletePath(path) != 0) {
      Log_Message("DUMPER: could not delete checkpoint file %s: %s\n", path, Err_LastErrorText());
      return false;
   }
   Log_Message("DUMPER: deleted checkpoint file %s\n", path);
   return true;
}

// Closes without writing a header or a table, so a save given up here leaves the start of the file
// as it was. The result reflects only the close, not earlier errors.
bool
Dumper_Abandon(DumperState *d)
{
   if (d->file == nullptr) {
      return false;
   }
   DumperDropReadState(d);
   bool closed = d->close(d);
   d->file = nullptr;
   return closed;
}
