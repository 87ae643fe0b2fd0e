/*
 * encFile.cpp --
 *
 *    Encrypted files (file/encFile.h). The file is a sequence of records
 *    of one size; record 0 holds the 32-byte header in clear, record n+1
 *    data block n:
 *
 *       record = block (B) | IV (V) | MAC (M) | extra (X, zeros)
 *       MAC    = keyed hash, keyed with the data key's raw bytes, over
 *                the record number (8 bytes little-endian), block and IV
 *       header = magic, version 1, B, V, M, X (32-bit LE), logical size
 *                (64-bit LE)
 *
 *    Data blocks are AES-CBC encrypted without padding; each record's IV
 *    is the last ciphertext block written before it (random at open).
 *    One record is cached in clear; data reaches the disk when another
 *    record is needed, on flush and on close; the header only on flush
 *    and close.
 *
 *    Records move to and from the file in runs of up to ENC_RUN_RECORDS,
 *    one positional transfer each: records written one after the other
 *    gather in the write-behind run, which goes out when the next record
 *    written does not follow it, when it is full, before any record is
 *    read from the file, and on flush and close (the result of that write
 *    is the result of the call that makes it; an unwritten run stays for
 *    the next try). A record read from the file brings the records after
 *    it into the read-ahead run, which the next loads use (each record
 *    is still checked against its MAC when loaded) when it follows the
 *    record read last; any record written empties it.
 */
#include "file/encFile.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "misc/panic.h"
#include "string/str.h"

namespace {

const uint64_t ENC_UNKNOWN = ~(uint64_t)0;
const uint32_t ENC_VERSION = 1;
const size_t ENC_HEADER_SIZE = 32;
const uint32_t ENC_MAX_BLOCK = 262144;
const uint32_t ENC_MAX_EXTRA = 4096;
const size_t ENC_PLAIN_COPY_SIZE = 16384;
const uint32_t ENC_RUN_RECORDS = 16;

void
WipeFree(uint8_t *p, size_t n)
{
   Mem_WipeFree(p, n);
}

}  // namespace

/* A run of consecutive whole records as they are in the file. */
struct EncRun {
   uint8_t *bytes = nullptr;   /* ENC_RUN_RECORDS records, allocated at first use */
   uint64_t first = 0;         /* record number of the first */
   uint32_t count = 0;
};

struct EncFile {
   FileIODescriptor fd;
   uint64_t logPos = 0;
   CryptoKey *key = nullptr;
   const CryptoKeyedHash *hash = nullptr;
   uint8_t *chainIV = nullptr;
   uint32_t blockSize = 0;   /* B */
   uint32_t ivSize = 0;      /* V */
   uint32_t macSize = 0;     /* M */
   uint32_t extraSize = 0;   /* X */
   uint64_t logicalSize = 0;
   bool headerDirty = false;
   uint64_t recordSize = 0;
   uint64_t recordCount = 0;
   /* The block cache. */
   bool valid = false;
   bool dirty = false;
   uint64_t recNum = 0;
   uint8_t *plain = nullptr;
   uint8_t *record = nullptr;
   EncRun pending;     /* written, not yet in the file */
   EncRun readAhead;   /* read from the file, not yet loaded */
   uint64_t lastRead = ENC_UNKNOWN;   /* the record read from the file last */
};

struct EncFileRekey {
   std::string path;
   std::string tempPath;
};

namespace {

void
EncFileFree(EncFile *f)
{
   WipeFree(f->chainIV, f->ivSize);
   WipeFree(f->plain, f->blockSize);
   WipeFree(f->record, (size_t)f->recordSize);
   WipeFree(f->pending.bytes, (size_t)f->recordSize * ENC_RUN_RECORDS);
   WipeFree(f->readAhead.bytes, (size_t)f->recordSize * ENC_RUN_RECORDS);
   CryptoKey_Release(f->key);
   delete f;
}

int
EncAllocCache(EncFile *f)
{
   f->plain = static_cast<uint8_t *>(calloc(1, f->blockSize));
   f->record = static_cast<uint8_t *>(calloc(1, (size_t)f->recordSize));
   return f->plain != nullptr && f->record != nullptr ? (int)FILEIO_SUCCESS : (int)ENCFILE_NOMEM;
}

/* The MAC of rec as record n into out. */
int
EncComputeMAC(EncFile *f, uint64_t n, const uint8_t *rec, uint8_t *out)
{
   uint8_t number[8];
   ByteOrder_PutLE64(number, n);
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetBytes(f->key, &keyBytes, &keyLength);
   CryptoDataItem items[2] = {{number, sizeof number},
                              {rec, (size_t)f->blockSize + f->ivSize}};
   CryptoError err = CryptoKeyedHash_ComputeList(f->hash, keyBytes, keyLength, items, 2, out,
                                                 f->macSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      return FILEIO_SUCCESS;
   }
   return err == CRYPTO_ERROR_NOMEM ? (int)ENCFILE_NOMEM : (int)ENCFILE_CRYPTO_FAILED;
}

/* The run's buffer, allocated at first use; NULL when no memory. */
uint8_t *
EncRunBytes(EncFile *f, EncRun *run)
{
   if (run->bytes == nullptr) {
      /* Zeroed: the extra bytes of the records built in it stay zero. */
      run->bytes = static_cast<uint8_t *>(calloc(ENC_RUN_RECORDS, (size_t)f->recordSize));
   }
   return run->bytes;
}

/* Writes the write-behind run to the file; it stays when the write fails. */
int
EncWritePending(EncFile *f)
{
   EncRun *run = &f->pending;
   if (run->count == 0) {
      return FILEIO_SUCCESS;
   }
   int err = FileIO_Pwrite(&f->fd, run->bytes, (size_t)(run->count * f->recordSize),
                           run->first * f->recordSize);
   if (err != FILEIO_SUCCESS) {
      Log_Message("%s: cannot write records %llu to %llu\n", "EncFile",
                  (unsigned long long)run->first,
                  (unsigned long long)(run->first + run->count - 1));
      return err;
   }
   run->count = 0;
   return FILEIO_SUCCESS;
}

/*
 * Where record n is built: the next slot of the write-behind run (written
 * out first when n does not extend it or it is full), or f->record when
 * there is no memory for the run.
 */
int
EncRecordSlot(EncFile *f, uint64_t n, uint8_t **rec)
{
   EncRun *run = &f->pending;
   f->readAhead.count = 0;
   if (run->count > 0 && (n != run->first + run->count || run->count == ENC_RUN_RECORDS)) {
      int err = EncWritePending(f);
      if (err != FILEIO_SUCCESS) {
         return err;
      }
   }
   *rec = EncRunBytes(f, run) != nullptr ? run->bytes + run->count * f->recordSize : f->record;
   return FILEIO_SUCCESS;
}

/* Puts record n, built at rec (from EncRecordSlot), into the run, or writes it alone. */
int
EncCommitRecord(EncFile *f, uint64_t n, const uint8_t *rec)
{
   EncRun *run = &f->pending;
   if (rec == f->record) {
      int err = FileIO_Pwrite(&f->fd, rec, (size_t)f->recordSize, n * f->recordSize);
      if (err != FILEIO_SUCCESS) {
         Log_Message("%s: cannot write record %llu\n", "EncFile", (unsigned long long)n);
      }
      return err;
   }
   if (run->count == 0) {
      run->first = n;
   }
   run->count++;
   return FILEIO_SUCCESS;
}

/*
 * Record n as it is in the file, through the read-ahead run: *rec points
 * into the run, or to f->record when it was read alone.
 */
int
EncReadRecord(EncFile *f, uint64_t n, const uint8_t **rec)
{
   EncRun *run = &f->readAhead;
   if (run->count == 0 || n < run->first || n >= run->first + run->count) {
      int err = EncWritePending(f);
      if (err != FILEIO_SUCCESS) {
         return err;
      }
      run->count = 0;
      /* Only reading on from the last record read brings a run in. */
      uint64_t want = n != f->lastRead + 1 ? 1 : std::min<uint64_t>(ENC_RUN_RECORDS,
                                                                     f->recordCount > n ? f->recordCount - n : 1);
      f->lastRead = n;
      if (want > 1 && EncRunBytes(f, run) != nullptr) {
         size_t got = 0;
         err = FileIO_Pread(&f->fd, run->bytes, (size_t)(want * f->recordSize),
                            n * f->recordSize, &got);
         if (err == FILEIO_SUCCESS || err == FILEIO_READ_ERROR_EOF) {
            run->first = n;
            run->count = (uint32_t)(got / f->recordSize);
         }
      }
      if (run->count == 0) {
         err = FileIO_Pread(&f->fd, f->record, (size_t)f->recordSize, n * f->recordSize);
         if (err != FILEIO_SUCCESS) {
            Log_Message("%s: cannot read record %llu: %s\n", "EncFile", (unsigned long long)n,
                        FileIO_ResultText((FileIOResult)err));
         }
         *rec = f->record;
         return err;
      }
   }
   f->lastRead = n;
   *rec = run->bytes + (n - run->first) * f->recordSize;
   return FILEIO_SUCCESS;
}

/*
 * Verifies record n and puts its block in clear at plain: the cache's
 * block (f->plain) or a caller's buffer of a whole block.
 */
int
EncOpenRecord(EncFile *f, uint64_t n, uint8_t *plain)
{
   const uint8_t *rec;
   int err = EncReadRecord(f, n, &rec);
   if (err != FILEIO_SUCCESS) {
      return err;
   }

   uint8_t mac[64];
   err = EncComputeMAC(f, n, rec, mac);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   const uint8_t *stored = rec + f->blockSize + f->ivSize;
   uint8_t diff = 0;
   for (uint32_t i = 0; i < f->macSize; i++) {
      diff |= (uint8_t)(mac[i] ^ stored[i]);
   }
   if (diff != 0) {
      Log_Message("%s: record %llu failed its MAC check\n", "EncFile", (unsigned long long)n);
      return ENCFILE_BAD_FORMAT;
   }
   if (n == 0) {
      memcpy(plain, rec, f->blockSize);
   } else {
      uint8_t iv[64];
      memcpy(iv, rec + f->blockSize, f->ivSize);
      if (CryptoKey_CBCDecrypt(f->key, iv, f->ivSize, rec, plain, f->blockSize) !=
          CRYPTO_ERROR_SUCCESS) {
         Log_Message("%s: cannot decrypt record %llu\n", "EncFile", (unsigned long long)n);
         memset(plain, 0, f->blockSize);
         return ENCFILE_CRYPTO_FAILED;
      }
   }
   uint64_t tail = f->logicalSize % f->blockSize;
   if (n > 0 && n == f->recordCount - 1 && tail != 0) {
      memset(plain + tail, 0, (size_t)(f->blockSize - tail));
   }
   return FILEIO_SUCCESS;
}

/* Loads and verifies record n into the cache. */
int
EncLoadRecord(EncFile *f, uint64_t n)
{
   f->valid = false;
   int err = EncOpenRecord(f, n, f->plain);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   f->recNum = n;
   f->valid = true;
   f->dirty = false;
   return FILEIO_SUCCESS;
}

/* Encrypts the block at plain as record n and puts it into the write-behind run. */
int
EncBuildRecord(EncFile *f, uint64_t n, const uint8_t *plain)
{
   uint8_t *rec;
   int err = EncRecordSlot(f, n, &rec);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   if (n == 0) {
      memcpy(rec, plain, f->blockSize);
   } else {
      memcpy(rec + f->blockSize, f->chainIV, f->ivSize);
      if (CryptoKey_CBCEncrypt(f->key, f->chainIV, f->ivSize, plain, rec, f->blockSize) !=
          CRYPTO_ERROR_SUCCESS) {
         Log_Message("%s: cannot encrypt record %llu\n", "EncFile", (unsigned long long)n);
         return ENCFILE_CRYPTO_FAILED;
      }
   }
   err = EncComputeMAC(f, n, rec, rec + f->blockSize + f->ivSize);
   if (err != FILEIO_SUCCESS) {
      Log_Message("%s: cannot compute the MAC of record %llu\n", "EncFile",
                  (unsigned long long)n);
      return err;
   }
   return EncCommitRecord(f, n, rec);
}

/* Writes the cached record. */
int
EncWriteRecord(EncFile *f)
{
   int err = EncBuildRecord(f, f->recNum, f->plain);
   if (err == FILEIO_SUCCESS) {
      f->dirty = false;
   }
   return err;
}

int
EncWriteBack(EncFile *f)
{
   return f->valid && f->dirty ? EncWriteRecord(f) : FILEIO_SUCCESS;
}

void
EncBuildHeader(EncFile *f, uint8_t *h)
{
   memset(h, 0, ENC_HEADER_SIZE);
   ByteOrder_PutLE32(h, ENCFILE_MAGIC);
   ByteOrder_PutLE32(h + 4, ENC_VERSION);
   ByteOrder_PutLE32(h + 8, f->blockSize);
   ByteOrder_PutLE32(h + 12, f->ivSize);
   ByteOrder_PutLE32(h + 16, f->macSize);
   ByteOrder_PutLE32(h + 20, f->extraSize);
   ByteOrder_PutLE64(h + 24, f->logicalSize);
}

uint64_t
EncRecordsFor(uint64_t size, uint32_t blockSize)
{
   return 1 + (size + blockSize - 1) / blockSize;
}

int
EncReadHeader(EncFile *f, int64_t fileSize)
{
   uint8_t h[ENC_HEADER_SIZE];
   if (FileIO_Seek(&f->fd, 0, FILEIO_SEEK_BEGIN) != 0) {
      return FILEIO_ERROR;
   }
   int err = FileIO_ReadFull(&f->fd, h, sizeof h, nullptr);
   if (err == FILEIO_READ_ERROR_EOF) {
      return ByteOrder_GetLE32(h) == ENCFILE_MAGIC ? (int)ENCFILE_BAD_SIZES
                                                   : (int)ENCFILE_NOT_ENCRYPTED;
   }
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   if (ByteOrder_GetLE32(h) != ENCFILE_MAGIC) {
      return ENCFILE_NOT_ENCRYPTED;
   }
   if (ByteOrder_GetLE32(h + 4) != ENC_VERSION) {
      return ENCFILE_BAD_VERSION;
   }
   f->blockSize = ByteOrder_GetLE32(h + 8);
   uint32_t iv = ByteOrder_GetLE32(h + 12);
   uint32_t mac = ByteOrder_GetLE32(h + 16);
   f->extraSize = ByteOrder_GetLE32(h + 20);
   f->logicalSize = ByteOrder_GetLE64(h + 24);
   if (iv != f->ivSize || mac != f->macSize || f->blockSize % f->ivSize != 0) {
      f->blockSize = 0;
      return ENCFILE_BAD_FORMAT;
   }
   if (f->blockSize < 16 || f->blockSize > ENC_MAX_BLOCK || f->extraSize > ENC_MAX_EXTRA) {
      f->blockSize = 0;
      return ENCFILE_BAD_SIZES;
   }
   f->recordSize = (uint64_t)f->extraSize + f->ivSize + f->blockSize + f->macSize;
   if (fileSize < 0) {
      return FILEIO_ERROR;
   }
   uint64_t whole = (uint64_t)fileSize / f->recordSize;
   if (whole < 1 || f->logicalSize / f->blockSize > whole - 1 ||
       f->logicalSize > (whole - 1) * f->blockSize) {
      return ENCFILE_BAD_SIZES;
   }
   f->recordCount = EncRecordsFor(f->logicalSize, f->blockSize);
   err = EncAllocCache(f);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   return EncLoadRecord(f, 0);
}

/* The cached block and a changed header written out to the encrypted file. */
int
EncFlushBlocks(EncFile *f)
{
   int err = EncWriteBack(f);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   if (f->headerDirty) {
      memset(f->plain, 0, f->blockSize);
      EncBuildHeader(f, f->plain);
      f->recNum = 0;
      f->valid = true;
      f->dirty = true;
      err = EncWriteRecord(f);
      if (err != FILEIO_SUCCESS) {
         f->valid = false;
         return err;
      }
      f->headerDirty = false;
   }
   return EncWritePending(f);
}

}  // namespace

int
EncFile_Flush(EncFile *f)
{
   /* Only a file opened for writing can be synced. */
   bool writable = (f->fd.flags & FILEIO_OPEN_ACCESS_WRITE) != 0;
   int err = FILEIO_SUCCESS;
   if (f->key != nullptr && f->headerDirty && writable) {
      /*
       * A header that moves the logical end reaches the disk after the
       * records it takes in: without them the file would read as cut
       * short and not open at all.
       */
      err = EncWriteBack(f);
      if (err == FILEIO_SUCCESS) {
         err = EncWritePending(f);
      }
      if (err == FILEIO_SUCCESS && FileIO_Sync(&f->fd) != 0) {
         err = FILEIO_ERROR;
      }
   }
   if (err == FILEIO_SUCCESS && f->key != nullptr) {
      err = EncFlushBlocks(f);
   }
   if (err == FILEIO_SUCCESS && writable && FileIO_Sync(&f->fd) != 0) {
      err = FILEIO_ERROR;
   }
   return err;
}

int
EncFile_OpenEx(EncFile **out, const char *path, uint32_t access, FileIOOpenAction action,
               int mode, CryptoKey *key)
{
   *out = nullptr;
   EncFile *f = new (std::nothrow) EncFile();
   if (f == nullptr) {
      return ENCFILE_NOMEM;
   }
   FileIO_InitDescriptor(&f->fd);
   access |= FILEIO_OPEN_ACCESS_READ;
   int err;
   if (key == nullptr) {
      err = FileIO_Create(&f->fd, path, access, action, mode);
      if (err != FILEIO_SUCCESS) {
         EncFileFree(f);
         return err;
      }
      uint8_t magic[4];
      if (FileIO_ReadFull(&f->fd, magic, sizeof magic, nullptr) == FILEIO_SUCCESS &&
          ByteOrder_GetLE32(magic) == ENCFILE_MAGIC) {
         FileIO_CloseDescriptor(&f->fd);
         EncFileFree(f);
         return ENCFILE_NEED_KEY;
      }
      FileIO_Seek(&f->fd, 0, FILEIO_SEEK_BEGIN);
      *out = f;
      return FILEIO_SUCCESS;
   }

   if (CryptoKeyedHash_FromString(ENCFILE_KEYED_HASH, &f->hash) != CRYPTO_ERROR_SUCCESS) {
      EncFileFree(f);
      return ENCFILE_CRYPTO_FAILED;
   }
   f->key = CryptoKey_Clone(key);
   int v = CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key));
   if (v <= 0 || v > 64 ||
       CryptoCipher_GetKind(CryptoKey_GetCipher(key)) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      EncFileFree(f);
      return ENCFILE_CRYPTO_FAILED;
   }
   f->ivSize = (uint32_t)v;
   f->macSize = (uint32_t)CryptoKeyedHash_GetOutputSize(f->hash);
   f->chainIV = static_cast<uint8_t *>(malloc(f->ivSize));
   if (f->chainIV == nullptr) {
      EncFileFree(f);
      return ENCFILE_NOMEM;
   }
   if (Crypto_RandomFill(f->chainIV, f->ivSize) != CRYPTO_ERROR_SUCCESS) {
      EncFileFree(f);
      return ENCFILE_CRYPTO_FAILED;
   }
   err = FileIO_Create(&f->fd, path, access, action, mode);
   if (err != FILEIO_SUCCESS) {
      EncFileFree(f);
      return err;
   }
   int64_t size = FileIO_GetSize(&f->fd);
   if (size < 0) {
      err = FILEIO_ERROR;
   } else if (size == 0) {
      int64_t b = 4096 - (int64_t)f->ivSize - (int64_t)f->macSize;
      f->blockSize = b <= 32 ? 32 : (uint32_t)b;
      f->extraSize = 0;
      f->logicalSize = 0;
      f->headerDirty = true;
      f->recordSize = (uint64_t)f->ivSize + f->blockSize + f->macSize;
      f->recordCount = 1;
      err = EncAllocCache(f);
      if (err == FILEIO_SUCCESS) {
         err = EncFile_Flush(f);
      }
   } else {
      err = EncReadHeader(f, size);
   }
   if (err != FILEIO_SUCCESS) {
      FileIO_CloseDescriptor(&f->fd);
      EncFileFree(f);
      return err;
   }
   *out = f;
   return FILEIO_SUCCESS;
}

int
EncFile_Open(EncFile **out, const char *path, uint32_t access, FileIOOpenAction action,
             int mode)
{
   return EncFile_OpenEx(out, path, access, action, mode, nullptr);
}

int
EncFile_Read(EncFile *f, void *buffer, size_t length, size_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   if (f->key == nullptr) {
      return FileIO_ReadFull(&f->fd, buffer, length, done);
   }
   uint8_t *dst = static_cast<uint8_t *>(buffer);
   size_t total = 0;
   int err = FILEIO_SUCCESS;
   while (total < length) {
      uint64_t p = f->logPos;
      uint64_t off = p % f->blockSize;
      uint64_t n = p / f->blockSize + 1;
      uint64_t piece = std::min<uint64_t>(length - total, f->blockSize - off);
      if (n >= f->recordCount) {
         err = FILEIO_READ_ERROR_EOF;
         break;
      }
      if (n == f->recordCount - 1) {
         uint64_t validBytes = f->logicalSize % f->blockSize;
         if (validBytes == 0) {
            validBytes = f->blockSize;
         }
         if (off >= validBytes) {
            err = FILEIO_READ_ERROR_EOF;
            break;
         }
         piece = std::min<uint64_t>(piece, validBytes - off);
      }
      if (!f->valid || f->recNum != n) {
         err = EncWriteBack(f);
         if (err == FILEIO_SUCCESS && piece == f->blockSize) {
            /* A whole block goes straight to the caller; the cache stays as it is. */
            err = EncOpenRecord(f, n, dst + total);
            if (err != FILEIO_SUCCESS) {
               break;
            }
            total += (size_t)piece;
            f->logPos += piece;
            continue;
         }
         if (err == FILEIO_SUCCESS) {
            err = EncLoadRecord(f, n);
         }
         if (err != FILEIO_SUCCESS) {
            break;
         }
      }
      memcpy(dst + total, f->plain + off, (size_t)piece);
      total += (size_t)piece;
      f->logPos += piece;
   }
   if (done != nullptr) {
      *done = total;
   }
   return err;
}

int
EncFile_Write(EncFile *f, const void *buffer, size_t length, size_t *done)
{
   if (done != nullptr) {
      *done = 0;
   }
   if (f->key == nullptr) {
      return FileIO_Write(&f->fd, buffer, length, done);
   }
   const uint8_t *src = static_cast<const uint8_t *>(buffer);
   size_t total = 0;
   int err = FILEIO_SUCCESS;
   while (total < length) {
      uint64_t p = f->logPos;
      uint64_t off = p % f->blockSize;
      uint64_t n = p / f->blockSize + 1;
      uint64_t piece = std::min<uint64_t>(length - total, f->blockSize - off);
      if (!f->valid || f->recNum != n) {
         err = EncWriteBack(f);
         if (err != FILEIO_SUCCESS) {
            Log_Message("%s: cannot write back a record\n", "EncFile_Write");
            break;
         }
         if (piece == f->blockSize &&
             (n < f->recordCount ||
              (n == f->recordCount && f->logicalSize % f->blockSize == 0))) {
            /* A whole block over a record or just after a whole last one goes straight out. */
            err = EncBuildRecord(f, n, src + total);
            if (err != FILEIO_SUCCESS) {
               break;
            }
            f->recordCount = std::max(f->recordCount, n + 1);
            total += (size_t)piece;
            f->logPos += piece;
            if (f->logPos > f->logicalSize) {
               f->logicalSize = f->logPos;
               f->headerDirty = true;
            }
            continue;
         }
         if (n < f->recordCount) {
            if (off == 0 && piece == f->blockSize) {
               f->recNum = n;
               f->valid = true;
            } else {
               err = EncLoadRecord(f, n);
               if (err != FILEIO_SUCCESS) {
                  Log_Message("%s: cannot load record %llu\n", "EncFile_Write",
                              (unsigned long long)n);
                  break;
               }
            }
         } else {
            /*
             * The old last record may hold stale bytes beyond the logical
             * end (left by a truncation): rewrite it with its tail zeroed
             * before the logical size moves past it.
             */
            uint64_t last = f->recordCount - 1;
            if (last > 0 && f->logicalSize % f->blockSize != 0) {
               err = EncLoadRecord(f, last);
               if (err == FILEIO_SUCCESS) {
                  err = EncWriteRecord(f);
               }
               if (err != FILEIO_SUCCESS) {
                  f->valid = false;
                  Log_Message("%s: cannot rewrite record %llu\n", "EncFile_Write",
                              (unsigned long long)last);
                  break;
               }
            }
            /* Records missing before n are written zero-filled first. */
            while (f->recordCount < n) {
               memset(f->plain, 0, f->blockSize);
               f->recNum = f->recordCount;
               f->valid = true;
               err = EncWriteRecord(f);
               if (err != FILEIO_SUCCESS) {
                  f->valid = false;
                  break;
               }
               f->recordCount++;
            }
            if (err != FILEIO_SUCCESS) {
               Log_Message("%s: cannot fill the gap before record %llu\n", "EncFile_Write",
                           (unsigned long long)n);
               break;
            }
            memset(f->plain, 0, f->blockSize);
            f->recNum = n;
            f->valid = true;
            f->recordCount = n + 1;
         }
      }
      memcpy(f->plain + off, src + total, (size_t)piece);
      f->dirty = true;
      total += (size_t)piece;
      f->logPos += piece;
      if (f->logPos > f->logicalSize) {
         f->logicalSize = f->logPos;
         f->headerDirty = true;
      }
   }
   if (done != nullptr) {
      *done = total;
   }
   return err;
}

uint64_t
EncFile_Seek(EncFile *f, int64_t offset, int whence)
{
   if (f->key == nullptr) {
      int64_t r = FileIO_Seek(&f->fd, offset, (FileIOSeekOrigin)whence);
      return r < 0 ? ENC_UNKNOWN : (uint64_t)r;
   }
   uint64_t base;
   switch (whence) {
   case FILEIO_SEEK_BEGIN:
      base = 0;
      break;
   case FILEIO_SEEK_CURRENT:
      base = f->logPos;
      break;
   case FILEIO_SEEK_END:
      base = f->logicalSize;
      break;
   default:
      Panic("%s: bad whence %d\n", "EncFile_Seek", whence);
   }
   uint64_t pos;
   if (offset < 0) {
      uint64_t back = (uint64_t)(-(offset + 1)) + 1;
      pos = back > base ? 0 : base - back;
   } else {
      if ((uint64_t)offset > ENC_UNKNOWN - base) {
         return ENC_UNKNOWN;
      }
      pos = base + (uint64_t)offset;
   }
   f->logPos = pos;
   return pos;
}

uint64_t
EncFile_GetSize(EncFile *f)
{
   if (f->key == nullptr) {
      int64_t s = FileIO_GetSize(&f->fd);
      return s < 0 ? ENC_UNKNOWN : (uint64_t)s;
   }
   return f->logicalSize;
}

bool
EncFile_Truncate(EncFile *f, uint64_t size)
{
   if (f->key == nullptr) {
      return FileIO_Truncate(&f->fd, size);
   }
   if (size == f->logicalSize) {
      return true;
   }
   if (size > f->logicalSize) {
      uint64_t saved = f->logPos;
      f->logPos = size - 1;
      uint8_t zero = 0;
      int err = EncFile_Write(f, &zero, 1, nullptr);
      f->logPos = saved;
      return err == FILEIO_SUCCESS;
   }
   f->logicalSize = size;
   f->headerDirty = true;
   f->recordCount = EncRecordsFor(size, f->blockSize);
   if (f->valid && f->recNum > 0) {
      if (f->recNum >= f->recordCount) {
         f->valid = false;
         f->dirty = false;
      } else if (f->recNum == f->recordCount - 1 && size % f->blockSize != 0) {
         uint64_t tail = size % f->blockSize;
         memset(f->plain + tail, 0, (size_t)(f->blockSize - tail));
      }
   }
   return true;
}

int
EncFile_Close(EncFile *f)
{
   int result = 0;
   if (f->key != nullptr && EncFile_Flush(f) != FILEIO_SUCCESS) {
      result = -1;
   }
   if (FileIO_CloseDescriptor(&f->fd)) {
      result = -1;
   }
   EncFileFree(f);
   return result;
}

bool
EncFile_IsEncrypted(const EncFile *f)
{
   return f->key != nullptr;
}

int
EncFile_IsEncryptedFile(const char *path)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   int err = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   uint8_t magic[4];
   err = FileIO_ReadFull(&fd, magic, sizeof magic, nullptr);
   FileIO_CloseDescriptor(&fd);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   return ByteOrder_GetLE32(magic) == ENCFILE_MAGIC ? (int)FILEIO_SUCCESS
                                                    : (int)ENCFILE_NOT_ENCRYPTED;
}

int
EncFile_CopyData(EncFile *src, EncFile *dst, uint64_t length)
{
   size_t size = src->key != nullptr   ? src->blockSize
                 : dst->key != nullptr ? dst->blockSize
                                       : ENC_PLAIN_COPY_SIZE;
   uint8_t *buf = static_cast<uint8_t *>(malloc(size));
   if (buf == nullptr) {
      return ENCFILE_NOMEM;
   }
   int err = FILEIO_SUCCESS;
   while (length > 0 && err == FILEIO_SUCCESS) {
      size_t piece = (size_t)std::min<uint64_t>(length, size);
      err = EncFile_Read(src, buf, piece, nullptr);
      if (err == FILEIO_SUCCESS) {
         err = EncFile_Write(dst, buf, piece, nullptr);
      }
      length -= piece;
   }
   WipeFree(buf, size);
   return err;
}

int
EncFile_CopyFile(const char *sourcePath, CryptoKey *sourceKey, const char *destPath,
                 CryptoKey *destKey, bool overwrite)
{
   EncFile *src;
   int err = EncFile_OpenEx(&src, sourcePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0,
                            sourceKey);
   if (err != FILEIO_SUCCESS) {
      return err;
   }
   uint64_t size = EncFile_GetSize(src);
   if (size == ENC_UNKNOWN) {
      EncFile_Close(src);
      return FILEIO_ERROR;
   }
   EncFile *dst;
   err = EncFile_OpenEx(&dst, destPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                        overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE, 0600,
                        destKey);
   if (err != FILEIO_SUCCESS) {
      EncFile_Close(src);
      return err;
   }
   err = EncFile_CopyData(src, dst, size);
   EncFile_Close(src);
   if (EncFile_Close(dst) != 0 && err == FILEIO_SUCCESS) {
      err = FILEIO_ERROR;
   }
   if (err != FILEIO_SUCCESS) {
      File_Unlink(destPath);
   }
   return err;
}

int
EncFile_RekeyStart(const char *path, CryptoKey *oldKey, CryptoKey *newKey, EncFileRekey **out)
{
   *out = nullptr;
   uint32_t r;
   if (Crypto_RandomFill(&r, sizeof r) != CRYPTO_ERROR_SUCCESS) {
      return ENCFILE_CRYPTO_FAILED;
   }
   EncFileRekey *rk = new (std::nothrow) EncFileRekey();
   if (rk == nullptr) {
      return ENCFILE_NOMEM;
   }
   rk->path = path;
   char *temp = Str_FormatAllocOrDie(nullptr, "%s.rekey-%08x", path, r);
   rk->tempPath = temp;
   free(temp);
   int err = EncFile_CopyFile(path, oldKey, rk->tempPath.c_str(), newKey, false);
   if (err != FILEIO_SUCCESS) {
      delete rk;
      return err;
   }
   *out = rk;
   return FILEIO_SUCCESS;
}

int
EncFile_MakeTempName(const char *path, CryptoKey *sourceKey, CryptoKey *destKey,
                     EncFileRekey **temp)
{
   return EncFile_RekeyStart(path, sourceKey, destKey, temp);
}

int
EncFile_RenameTemp(EncFileRekey *temp)
{
   return EncFile_RekeyCommit(temp);
}

int
EncFile_RekeyCommit(EncFileRekey *rk)
{
   int err = FILEIO_SUCCESS;
   if (!File_MoveOver(rk->tempPath.c_str(), rk->path.c_str())) {
      File_Unlink(rk->tempPath.c_str());
      err = FILEIO_ERROR;
   }
   delete rk;
   return err;
}

void
EncFile_RekeyAbort(EncFileRekey *rk)
{
   if (rk != nullptr) {
      File_Unlink(rk->tempPath.c_str());
      delete rk;
   }
}

const char *
EncFile_ErrorText(int code)
{
   switch (code) {
   case ENCFILE_NOT_ENCRYPTED:
      return "@&!*@*@(msg.encfile.notEncrypted)The file is not an encrypted file";
   case ENCFILE_BAD_VERSION:
      return "@&!*@*@(msg.encfile.badVersion)The encrypted file has an unsupported version";
   case ENCFILE_BAD_FORMAT:
      return "@&!*@*@(msg.encfile.badFormat)The encrypted file is damaged or does not match "
             "its key";
   case ENCFILE_NOMEM:
      return "@&!*@*@(msg.encfile.noMem)Memory exhausted";
   case ENCFILE_BAD_SIZES:
      return "@&!*@*@(msg.encfile.badSizes)The encrypted file's header is invalid or the "
             "file is truncated";
   case ENCFILE_CRYPTO_FAILED:
      return "@&!*@*@(msg.encfile.cryptoFailed)A cryptographic operation failed";
   case ENCFILE_NEED_KEY:
      return "@&!*@*@(msg.encfile.needKey)The file is encrypted and no key was given";
   default:
      return FileIO_MsgError((FileIOResult)code);
   }
}

const char *
EncFile_ErrorTextNoMsgId(int code)
{
   const char *text = EncFile_ErrorText(code);
   if (strncmp(text, "@&!*@*@(", 8) == 0) {
      const char *close = strchr(text, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return text;
}
