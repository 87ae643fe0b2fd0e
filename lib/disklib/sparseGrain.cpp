/*
 * sparseGrain.cpp --
 *
 *    Compressed grains (disklib/sparseGrain.h): deflate at level 1 over a
 *    scatter list, the on-disk framing with its optional marker and
 *    encryption, and the inflating read that can start inside a grain.
 */
#include "disklib/sparseGrain.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "disklib/diskLibKey.h"
#include "log/log.h"
#include "misc/panic.h"

namespace {

// Turns one grain of disk data into a framed record for a sparse extent, and turns such a record
// back into plain bytes. Compression reserves space for the header, deflates behind it, fills in
// the length word, optionally encrypts in place and rounds up to whole sectors; the resulting
// record then goes to the write call, which frees it. Reading fetches up to the worst-case size in
// one request, checks marker and length, decrypts, and only then inflates into the caller's
// buffers. Both directions compute the same header size and take the same optional key and disk
// sector, so these must match between writing and reading.
constexpr size_t SECTOR = 512;
constexpr size_t ALIGN = 4096;

// The flag is shared by the deflate and inflate paths, so whichever runs first logs the version
// and later calls do nothing.
void
LogZlibVersionOnce(void)
{
   static std::once_flag once;
   std::call_once(once, [] { Log_Message("DISKLIB-SPARSE: using zlib %s\n", zlibVersion()); });
}

// Gives only what the worst case adds to length, so callers add the grain size back themselves.
// The zlib bound assumes default window and memory settings, which deflateInit uses.
size_t
DeflateBound(size_t length)
{
   return compressBound((uLong)length) - length;
}

bool
DeflateCompress(const AioMgrIovec *entries, int count, uint8_t *destination, size_t room,
                size_t *length)
{
   LogZlibVersionOnce();
   z_stream z = {};
   if (deflateInit(&z, 1) != Z_OK) {
      Panic("DISKLIB-SPARSE: deflateInit failed: %s\n", z.msg != nullptr ? z.msg : "?");
   }
   z.next_out = destination;
   z.avail_out = (uInt)room;
   int ret = Z_OK;
   for (int i = 0; i < count; i++) {
      z.next_in = static_cast<Bytef *>(entries[i].base);
      z.avail_in = entries[i].length;
      // Only the last entry finishes the stream. Z_NO_FLUSH lets zlib carry its state across
      // entries, so the pieces become one stream and no flush blocks eat into the bound.
      ret = deflate(&z, i + 1 == count ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR with output space left only means that no progress was possible, as an empty
      // entry can cause, so the loop goes on.
      if (ret == Z_STREAM_ERROR || (ret == Z_BUF_ERROR && z.avail_out == 0)) {
         break;
      }
   }
   if (count == 0) {
      // With no entries the loop never asks for Z_FINISH, so it is done here to get a valid empty
      // stream.
      ret = deflate(&z, Z_FINISH);
   }
   *length = room - z.avail_out;
   deflateEnd(&z);
   if (ret != Z_STREAM_END) {
      /* The destination is sized by the bound: anything else is the library's fault. */
      Panic("DISKLIB-SPARSE: deflate failed (%d): %s\n", ret, z.msg != nullptr ? z.msg : "?");
   }
   return true;
}

const SparseCompressor deflateCompressor = {DeflateBound, DeflateCompress};

uint8_t *
AlignedAlloc(size_t bytes)
{
   // aligned_alloc wants a size that is a multiple of the alignment: 66048 bytes become 69632, and
   // 0 becomes 4096. The result is released with free.
   size_t n = (bytes + ALIGN - 1) / ALIGN * ALIGN;
   void *p = aligned_alloc(ALIGN, n != 0 ? n : ALIGN);
   if (p == nullptr) {
      Panic("DISKLIB-SPARSE: out of memory for %zu bytes\n", bytes);
   }
   return static_cast<uint8_t *>(p);
}

void
PutLe(uint8_t *p, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

uint64_t
GetLe(const uint8_t *p, int bytes)
{
   uint64_t v = 0;
   for (int i = 0; i < bytes; i++) {
      // The cast comes before the shift, because a byte promoted to int could not be shifted into
      // the upper half of a 64-bit value.
      v |= (uint64_t)p[i] << (8 * i);
   }
   return v;
}

/* Inflates into the caller's buffers after skipping `skip` bytes; class 10 on any shortfall. */
AioMgrError
Inflate(const uint8_t *stream, size_t length, uint64_t skip, const AioMgrIovec *entries,
        int count, uint64_t bytes)
{
   LogZlibVersionOnce();
   z_stream z = {};
   if (inflateInit(&z) != Z_OK) {
      return AIOMGR_BAD_DATA;
   }
   z.next_in = const_cast<Bytef *>(stream);
   z.avail_in = (uInt)length;
   int ret = Z_OK;
   uint8_t scratch[SECTOR];
   // Deflate data has no entry points, so the bytes before the offset are inflated and dropped: a
   // skip of 5000 takes nine rounds of 512 and one of 392.
   while (skip > 0 && ret == Z_OK) {
      uInt n = skip < SECTOR ? (uInt)skip : (uInt)SECTOR;
      z.next_out = scratch;
      z.avail_out = n;
      ret = inflate(&z, Z_SYNC_FLUSH);
      skip -= n - z.avail_out;
      // Input is used up while the skip still wants output; without this the truncated stream
      // would be asked again.
      if (z.avail_out != 0 && ret == Z_OK && z.avail_in == 0) {
         ret = Z_DATA_ERROR;
      }
   }
   uint64_t left = bytes;
   // Z_STREAM_END may carry over from the previous buffer. A further buffer that needs bytes then
   // stays unfilled and is turned into an error below.
   for (int i = 0; i < count && left > 0 && (ret == Z_OK || ret == Z_STREAM_END); i++) {
      uInt n = entries[i].length < left ? entries[i].length : (uInt)left;
      z.next_out = static_cast<Bytef *>(entries[i].base);
      z.avail_out = n;
      while (z.avail_out > 0 && ret == Z_OK) {
         uInt before = z.avail_out;
         ret = inflate(&z, Z_SYNC_FLUSH);
         if (ret == Z_OK && z.avail_out == before && z.avail_in == 0) {
            ret = Z_DATA_ERROR;   /* the stream ended early */
         }
      }
      if (z.avail_out != 0) {
         ret = Z_DATA_ERROR;
      }
      left -= n;
   }
   // Z_OK counts as success too, because a read that stops inside the grain never reaches the end
   // of the stream.
   if (ret != Z_OK && ret != Z_STREAM_END) {
      Log_Message("DISKLIB-SPARSE: a compressed grain does not inflate (%d): %s\n", ret,
                  z.msg != nullptr ? z.msg : zError(ret));
      inflateEnd(&z);
      return AIOMGR_BAD_DATA;
   }
   inflateEnd(&z);
   // Something is left here when the scatter list holds less than the requested bytes.
   return left == 0 ? AIOMGR_SUCCESS : AIOMGR_BAD_DATA;
}

}  // namespace

const SparseCompressor *
SparseCompressor_Lookup(uint32_t algorithm)
{
   return algorithm == SPARSE_COMPRESS_DEFLATE ? &deflateCompressor : nullptr;
}

uint64_t
SparseGrain_MaxSectors(const SparseCompressor *compressor, const DiskLibKey *key,
                       uint64_t grainSectors)
{
   uint64_t grainBytes = grainSectors * SECTOR;
   // The 12 is the larger of the two headers, so the result covers both forms. For 128 sectors
   // without a key, a bound of 1 to 500 extra bytes gives 129 sectors.
   uint64_t bytes = compressor->bound(grainBytes) + grainBytes + 12 +
                    (key != nullptr ? DiskLibKey_MaxOverhead(key) : 0);
   return (bytes + SECTOR - 1) / SECTOR;
}

DiskLibError
SparseGrain_Compress(const SparseCompressor *compressor, const DiskLibKey *key,
                     uint64_t diskSector, const AioMgrIovec *entries, int count,
                     uint64_t grainSectors, bool markers, uint32_t *sectorsUsed,
                     SparseGrainWrite **record)
{
   *record = nullptr;
   uint64_t grainBytes = grainSectors * SECTOR;
   size_t header = markers ? 12 : 4;
   size_t room = compressor->bound(grainBytes) + grainBytes;
   size_t capacity = SparseGrain_MaxSectors(compressor, key, grainSectors) * SECTOR;
   uint8_t *buf = AlignedAlloc(capacity);
   // Bytes behind the record stay zero and become the sector padding, so no old heap contents
   // reach the file.
   memset(buf, 0, capacity);
   size_t length = 0;
   if (!compressor->compress(entries, count, buf + header, room, &length)) {
      free(buf);
      return DISKLIBERR_ZLIB;
   }
   if (markers) {
      PutLe(buf, diskSector, 8);
   }
   // The length word is the last four bytes of either header. It must be in place before
   // encryption, which takes it as additional input.
   PutLe(buf + header - 4, length, 4);
   size_t total = header + length;
   if (key != nullptr) {
      size_t overhead = DiskLibKey_Overhead(key, length);
      CryptoError err = DiskLibKey_EncryptBuffer(key, diskSector, buf + header, length, overhead,
                                                 buf + header - 4, 4);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Mem_WipeFree(buf, capacity);
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32_t)err);
      }
      total += overhead;
   }
   // With markers and no key, a 700-byte stream makes 712 bytes, padded to 1024, or two sectors.
   size_t padded = (total + SECTOR - 1) / SECTOR * SECTOR;
   SparseGrainWrite *w = new SparseGrainWrite{buf, padded, grainBytes};
   *sectorsUsed = (uint32_t)(padded / SECTOR);
   *record = w;
   return DISKLIBERR_SUCCESS;
}

void
SparseGrain_FreeWrite(SparseGrainWrite *record)
{
   if (record != nullptr) {
      free(record->buffer);
      delete record;
   }
}

AioMgrError
SparseGrain_WriteCompressed(SparseGrainWrite *record, AioMgrFile *file, uint64_t fileSector,
                            AioMgrCompletionFn completion, void *data)
{
   AioMgrIovec e = {record->buffer, (uint32_t)record->length};
   // The request carries no completion and its return value is taken as the final result. The
   // record is freed right after, so the transfer must be over by then.
   AioMgrError err = AioMgr_Queue(file, &e, 1, true, fileSector * SECTOR, record->length,
                                  nullptr, nullptr, nullptr);
   uint64_t grainBytes = record->grainBytes;
   SparseGrain_FreeWrite(record);
   if (completion == nullptr) {
      return err;
   }
   // Runs before this function returns. A failed write is reported only here, since the return
   // value is then the accepted class regardless.
   completion(data, nullptr, AioMgr_IsSuccess(err) ? grainBytes : 0, err);
   return AIOMGR_ACCEPTED;
}

AioMgrError
SparseGrain_ReadCompressed(const SparseCompressor *compressor, const DiskLibKey *key,
                           AioMgrFile *file, const AioMgrIovec *entries, int count,
                           uint64_t fileSector, uint64_t fileEndSector, uint64_t grainSectors,
                           uint64_t diskSector, uint64_t offsetInGrain, uint64_t bytes,
                           SparseGrainReadFn done, void *data, bool markers)
{
   if (fileSector >= fileEndSector) {
      done(data, fileSector, 0, 0, AIOMGR_EOF);
      return AIOMGR_ACCEPTED;
   }
   uint64_t sectors = SparseGrain_MaxSectors(compressor, key, grainSectors);
   // A grain near the end may have less file behind it than the worst case, so the request is cut
   // to what exists.
   if (sectors > fileEndSector - fileSector) {
      sectors = fileEndSector - fileSector;
   }
   size_t length = sectors * SECTOR;
   uint8_t *buf = AlignedAlloc(length);
   AioMgrIovec e = {buf, (uint32_t)length};
   AioMgrError err = AioMgr_Queue(file, &e, 1, false, fileSector * SECTOR, length, nullptr,
                                  nullptr, nullptr);
   size_t header = markers ? 12 : 4;
   // Stays 0 until marker and length have passed, but keeps its value when decryption or inflating
   // fails afterwards.
   uint32_t used = 0;
   if (AioMgr_IsSuccess(err)) {
      uint64_t compressed = GetLe(buf + header - 4, 4);
      size_t overhead = key != nullptr ? DiskLibKey_Overhead(key, compressed) : 0;
      if (markers && GetLe(buf, 8) != diskSector) {
         Log_Message("DISKLIB-SPARSE: the grain at sector %llu names sector %llu, not %llu\n",
                     (unsigned long long)fileSector, (unsigned long long)GetLe(buf, 8),
                     (unsigned long long)diskSector);
         err = AIOMGR_BAD_DATA;
      } else if (compressed > length || header + compressed + overhead > length) {
         Log_Message("DISKLIB-SPARSE: the grain at sector %llu is longer than its space\n",
                     (unsigned long long)fileSector);
         err = AIOMGR_BAD_DATA;
      } else {
         used = (uint32_t)((header + compressed + overhead + SECTOR - 1) / SECTOR);
         // The disk sector and length word must equal those given at encryption. Decryption works
         // in place and comes first, so zlib sees only data that authenticated.
         if (key != nullptr &&
             DiskLibKey_DecryptBuffer(key, diskSector, buf + header, compressed, overhead,
                                      buf + header - 4, 4) != CRYPTO_ERROR_SUCCESS) {
            Log_Message("DISKLIB-SPARSE: the grain at sector %llu does not authenticate\n",
                        (unsigned long long)fileSector);
            err = AIOMGR_BAD_DATA;
         } else {
            err = Inflate(buf + header, compressed, offsetInGrain, entries, count, bytes);
         }
      }
   }
   if (key != nullptr) {
      memset(buf, 0, length);
   }
   free(buf);
   // A failure reports 0 bytes, although inflating may already have overwritten part of the
   // caller's buffers.
   done(data, fileSector, AioMgr_IsSuccess(err) ? bytes : 0, used, err);
   return AIOMGR_ACCEPTED;
}
