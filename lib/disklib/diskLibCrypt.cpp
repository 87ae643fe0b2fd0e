/*
 * diskLibCrypt.cpp --
 *
 *    Key lists of encrypted disks (their text, their key safe), new data
 *    keys, and the encrypting wrapper of file I/O (disklib/diskLibKey.h).
 *
 *    Key list text: per node N (from 1, in list order) the fields
 *    "key.N.id" (decimal), "key.N.data" (the key's exported text) and
 *    "key.N.iv" (Base64), in DictCrypto's line form.
 *
 *    Encrypted I/O runs as a small state machine per call:
 *
 *       read:           queue read of the rounded range into the bounce
 *                       buffer --done--> decrypt into the caller --> finish
 *       whole write:    encrypt into the bounce buffer, queue write --> finish
 *       partial write:  encrypt whole sectors, queue read of the last
 *                       sector --done--> merge, encrypt, queue write --> finish
 *
 *    The bounce buffer is the byte count rounded up to sectors, aligned to
 *    4096 bytes; sectors that lie inside one caller buffer are processed
 *    in place, those that straddle buffers through a one-sector side
 *    buffer. Every buffer that held plain text is wiped before it is freed.
 */
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/dictCrypto.h"
#include "disklib/diskLibKey.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/mem.h"

/* ---- Key lists ---- */

DiskKeyList *
DiskKeyList_New(void)
{
   return static_cast<DiskKeyList *>(MEM_CALLOC_OR_DIE(1, sizeof(DiskKeyList)));
}

void
DiskKeyList_Add(DiskKeyList *list, uint32_t id, DiskLibKey *entry)
{
   DiskKeyListNode *node =
      static_cast<DiskKeyListNode *>(MEM_ALLOC_OR_DIE(sizeof(DiskKeyListNode)));
   node->id = id;
   node->key = DiskLibKey_AddRef(entry);
   node->next = list->first;
   list->first = node;
}

DiskLibKey *
DiskKeyList_Find(const DiskKeyList *list, uint32_t id)
{
   for (DiskKeyListNode *n = list->first; n != nullptr; n = n->next) {
      if (n->id == id) {
         return DiskLibKey_AddRef(n->key);
      }
   }
   return nullptr;
}

void
DiskLib_FreeKeyList(DiskKeyList *list)
{
   if (list == nullptr) {
      return;
   }
   DiskKeyListNode *n = list->first;
   while (n != nullptr) {
      DiskKeyListNode *next = n->next;
      DiskLibKey_Release(n->key);
      free(n);
      n = next;
   }
   free(list);
}

namespace {

void
FieldName(char *buf, size_t size, int n, const char *what)
{
   snprintf(buf, size, "key.%d.%s", n, what);
}

}  // namespace

int
DiskKeyList_FromText(DiskKeyList *list, const char *text, size_t length)
{
   DictCrypto *dict = nullptr;
   if (DictCrypto_FromText(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   int added = 0;
   for (int n = 1;; n++) {
      char name[48];
      uint32_t id;
      FieldName(name, sizeof name, n, "id");
      if (DictCrypto_GetUintField(dict, name, &id) != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      FieldName(name, sizeof name, n, "data");
      const char *keyText = DictCrypto_FindField(dict, name);
      CryptoKey *key = nullptr;
      if (keyText == DictCrypto_AbsentValue ||
          CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
         Log_Message("DISKLIB: key list entry %d: the key does not import\n", n);
         continue;
      }
      const CryptoCipher *cipher = CryptoKey_GetCipher(key);
      if (CryptoCipher_GetKind(cipher) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
         Log_Message("DISKLIB: key list entry %d: not a symmetric key\n", n);
         CryptoKey_Release(key);
         continue;
      }
      FieldName(name, sizeof name, n, "iv");
      uint8_t *iv = nullptr;
      size_t ivLength = 0;
      if (DictCrypto_GetBase64Field(dict, name, &iv, &ivLength) != CRYPTO_ERROR_SUCCESS ||
          ivLength != (size_t)CryptoCipher_GetBlockSize(cipher)) {
         Log_Message("DISKLIB: key list entry %d: bad IV\n", n);
         Mem_WipeFree(iv, ivLength);
         CryptoKey_Release(key);
         continue;
      }
      DiskLibKey *entry = DiskLibKey_Create(key, iv, ivLength);
      Mem_WipeFree(iv, ivLength);
      CryptoKey_Release(key);
      if (entry == nullptr) {
         break;
      }
      DiskKeyList_Add(list, id, entry);
      DiskLibKey_Release(entry);
      added++;
   }
   DictCrypto_Destroy(dict);
   return added;
}

CryptoError
DiskKeyList_ToText(const DiskKeyList *list, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   DictCrypto *dict = nullptr;
   CryptoError err = DictCrypto_Create(&dict);
   int n = 1;
   for (DiskKeyListNode *node = list->first; err == CRYPTO_ERROR_SUCCESS && node != nullptr;
        node = node->next, n++) {
      char name[48];
      char number[16];
      snprintf(number, sizeof number, "%u", node->id);
      FieldName(name, sizeof name, n, "id");
      err = DictCrypto_SetString(dict, name, number);
      char *exported = nullptr;
      size_t exportedLength = 0;
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoKey_Export(node->key->key, nullptr, &exported, &exportedLength);
      }
      if (err == CRYPTO_ERROR_SUCCESS) {
         FieldName(name, sizeof name, n, "data");
         err = DictCrypto_SetString(dict, name, exported);
      }
      Mem_WipeFree(exported, exportedLength);
      if (err == CRYPTO_ERROR_SUCCESS) {
         FieldName(name, sizeof name, n, "iv");
         err = DictCrypto_SetBase64Field(dict, name, node->key->iv, node->key->ivLength);
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = DictCrypto_ToText(dict, true, text, length);
   }
   DictCrypto_Destroy(dict);
   return err;
}

DiskLibError
DiskKeyList_Protect(const KeySafeUserRing *ring, const DiskKeyList *list, KeySafe **safe)
{
   *safe = nullptr;
   if (ring == nullptr || KeySafeUserRing_IsEmpty(ring)) {
      return DISKLIBERR_NO_KEY_CACHE;
   }
   char *text;
   size_t length;
   CryptoError cerr = DiskKeyList_ToText(list, &text, &length);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32_t)cerr);
   }
   KeySafeError kerr = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(text), length, safe);
   Mem_WipeFree(text, length);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      *safe = nullptr;
      return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_NewDataKeySafe(const KeySafeUserRing *ring, KeySafe **safe)
{
   *safe = nullptr;
   const CryptoCipher *cipher;
   KeySafeError kerr = KeySafeUserRing_GetCipher(ring, &cipher);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("DISKLIB: no cipher for a new data key: %s\n", KeySafeError_ToString(kerr));
      return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
   }
   CryptoKey *key = nullptr;
   CryptoError cerr = CryptoKey_Generate(cipher, &key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log_Message("DISKLIB: cannot make a data key: %s\n", CryptoError_ToString(cerr));
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, (uint32_t)cerr);
   }
   kerr = KeySafe_CreateWithKey(ring, &key, safe, nullptr, nullptr);
   CryptoKey_Release(key);
   if (kerr != KEYSAFE_ERROR_SUCCESS) {
      Log_Message("DISKLIB: cannot protect a new data key: %s\n", KeySafeError_ToString(kerr));
      *safe = nullptr;
      return DiskLib_MakeError(DISKLIBERR_KEYSTORE, (uint32_t)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

/* ---- Encrypted I/O ---- */

namespace {

constexpr size_t SECTOR = DISKLIB_SECTOR_SIZE;
constexpr size_t BOUNCE_ALIGN = 4096;

struct CryptOp {
   DiskLibKey *key;
   AioMgrFile *file;
   std::vector<AioMgrIovec> entries;
   bool isWrite;
   uint64_t offset;
   uint64_t length;
   uint64_t rounded;
   AioMgrCompletionFn completion;
   void *clientData;
   void *passThrough;
   uint64_t firstSector;
   uint8_t *bounce;
   uint8_t side[SECTOR];
   /* A caller that waits. */
   std::mutex lock;
   std::condition_variable cond;
   bool finished = false;
   AioMgrError result = AIOMGR_SUCCESS;
};

/*
 * Where sector i of the caller's data lies: its address when it is a
 * whole sector inside one entry, else NULL (it must go through the side
 * buffer).
 */
uint8_t *
SectorInPlace(CryptOp *op, uint64_t i)
{
   uint64_t pos = i * SECTOR;
   if (pos + SECTOR > op->length) {
      return nullptr;
   }
   uint64_t at = 0;
   for (const AioMgrIovec &e : op->entries) {
      if (pos < at + e.length) {
         return pos + SECTOR <= at + e.length ? static_cast<uint8_t *>(e.base) + (pos - at)
                                              : nullptr;
      }
      at += e.length;
   }
   return nullptr;
}

/* Copies n bytes between the caller's data at pos and a flat buffer. */
void
CopyCaller(CryptOp *op, uint64_t pos, uint8_t *flat, uint64_t n, bool toCaller)
{
   uint64_t at = 0;
   for (const AioMgrIovec &e : op->entries) {
      if (n == 0) {
         break;
      }
      if (pos < at + e.length) {
         uint64_t inEntry = pos - at;
         uint64_t take = e.length - inEntry < n ? e.length - inEntry : n;
         uint8_t *p = static_cast<uint8_t *>(e.base) + inEntry;
         if (toCaller) {
            memcpy(p, flat, take);
         } else {
            memcpy(flat, p, take);
         }
         flat += take;
         pos += take;
         n -= take;
      }
      at += e.length;
   }
}

uint64_t
CallerBytesOfSector(const CryptOp *op, uint64_t i)
{
   uint64_t pos = i * SECTOR;
   return op->length - pos < SECTOR ? op->length - pos : SECTOR;
}

/* Encrypts the caller's sectors [0, count) into the bounce buffer. */
CryptoError
EncryptSectors(CryptOp *op, uint64_t count)
{
   for (uint64_t i = 0; i < count; i++) {
      const uint8_t *src = SectorInPlace(op, i);
      if (src == nullptr) {
         CopyCaller(op, i * SECTOR, op->side, SECTOR, false);
         src = op->side;
      }
      CryptoError err = DiskLibKey_CryptSector(true, op->key, op->firstSector + i, src,
                                               op->bounce + i * SECTOR);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

/* Decrypts every sector of the bounce buffer into the caller's buffers. */
CryptoError
DecryptIntoCaller(CryptOp *op)
{
   for (uint64_t i = 0; i < op->rounded / SECTOR; i++) {
      uint8_t *dst = SectorInPlace(op, i);
      CryptoError err = DiskLibKey_CryptSector(false, op->key, op->firstSector + i,
                                               op->bounce + i * SECTOR,
                                               dst != nullptr ? dst : op->side);
      if (err != CRYPTO_ERROR_SUCCESS) {
         return err;
      }
      if (dst == nullptr) {
         CopyCaller(op, i * SECTOR, op->side, CallerBytesOfSector(op, i), true);
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

void
FreeOp(CryptOp *op)
{
   Mem_WipeFree(op->bounce, op->rounded);
   memset(op->side, 0, sizeof op->side);
   DiskLibKey_Release(op->key);
   delete op;
}

/* The end of every path: report, then free (or wake the waiting caller, who frees). */
void
Finish(CryptOp *op, AioMgrError result)
{
   if (op->completion != nullptr) {
      op->completion(op->clientData, op->passThrough, AioMgr_IsSuccess(result) ? op->length : 0,
                     result);
      FreeOp(op);
      return;
   }
   std::lock_guard<std::mutex> guard(op->lock);
   op->result = result;
   op->finished = true;
   op->cond.notify_all();
}

void QueueStep(CryptOp *op, bool isWrite, uint8_t *buffer, uint64_t offset, uint64_t length,
               AioMgrCompletionFn done);

void
WriteDone(void *data, void *, uint64_t, AioMgrError result)
{
   Finish(static_cast<CryptOp *>(data), result);
}

void
ReadDone(void *data, void *, uint64_t, AioMgrError result)
{
   CryptOp *op = static_cast<CryptOp *>(data);
   if (AioMgr_IsSuccess(result)) {
      CryptoError err = DecryptIntoCaller(op);
      result = err == CRYPTO_ERROR_SUCCESS ? AIOMGR_SUCCESS : AioMgr_MakeError(AIOMGR_CRYPTO, err);
   }
   Finish(op, result);
}

void
LastSectorRead(void *data, void *, uint64_t, AioMgrError result)
{
   CryptOp *op = static_cast<CryptOp *>(data);
   uint64_t last = op->rounded / SECTOR - 1;
   uint8_t *sector = op->bounce + last * SECTOR;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (AioMgr_Class(result) == AIOMGR_EOF) {
      /* The sector lies past the end of the file: it has no old contents. */
      memset(sector, 0, SECTOR);
   } else if (!AioMgr_IsSuccess(result)) {
      Finish(op, result);
      return;
   } else {
      err = DiskLibKey_CryptSector(false, op->key, op->firstSector + last, sector, sector);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      CopyCaller(op, last * SECTOR, sector, CallerBytesOfSector(op, last), false);
      err = DiskLibKey_CryptSector(true, op->key, op->firstSector + last, sector, sector);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Finish(op, AioMgr_MakeError(AIOMGR_CRYPTO, err));
      return;
   }
   QueueStep(op, true, op->bounce, op->offset, op->rounded, WriteDone);
}

void
QueueStep(CryptOp *op, bool isWrite, uint8_t *buffer, uint64_t offset, uint64_t length,
          AioMgrCompletionFn done)
{
   AioMgrIovec entry = {buffer, (uint32_t)length};
   AioMgrError err = AioMgr_Queue(op->file, &entry, 1, isWrite, offset, length, nullptr, done, op);
   if (AioMgr_Class(err) != AIOMGR_ACCEPTED) {
      /* Finished or refused without its completion: it will not run. */
      done(op, nullptr, 0, err);
   }
}

}  // namespace

AioMgrError
DiskLibCrypt_Queue(DiskLibKey *entry, AioMgrFile *file, const AioMgrIovec *entries, int count,
                   bool isWrite, uint64_t offset, uint64_t length, AioMgrCompletionFn completion,
                   void *clientData, uint64_t firstSector, void *passThrough)
{
   if (entry == nullptr) {
      return AioMgr_Queue(file, entries, count, isWrite, offset, length, passThrough, completion,
                          clientData);
   }
   CryptOp *op = new CryptOp();
   op->key = DiskLibKey_AddRef(entry);
   op->file = file;
   op->entries.assign(entries, entries + count);
   op->isWrite = isWrite;
   op->offset = offset;
   op->length = length;
   op->rounded = (length + SECTOR - 1) / SECTOR * SECTOR;
   op->completion = completion;
   op->clientData = clientData;
   op->passThrough = passThrough;
   op->firstSector = firstSector;
   op->bounce = static_cast<uint8_t *>(
      aligned_alloc(BOUNCE_ALIGN, (op->rounded + BOUNCE_ALIGN - 1) / BOUNCE_ALIGN * BOUNCE_ALIGN +
                                     (op->rounded == 0 ? BOUNCE_ALIGN : 0)));
   if (op->bounce == nullptr) {
      FreeOp(op);
      return AioMgr_MakeErrorFromSystem(8 /* not enough memory */);
   }

   if (!isWrite) {
      QueueStep(op, false, op->bounce, offset, op->rounded, ReadDone);
   } else {
      uint64_t whole = length / SECTOR;
      CryptoError err = EncryptSectors(op, whole);
      if (err != CRYPTO_ERROR_SUCCESS) {
         Finish(op, AioMgr_MakeError(AIOMGR_CRYPTO, err));
      } else if (length % SECTOR == 0) {
         QueueStep(op, true, op->bounce, offset, op->rounded, WriteDone);
      } else {
         QueueStep(op, false, op->bounce + whole * SECTOR, offset + whole * SECTOR, SECTOR,
                   LastSectorRead);
      }
   }

   if (completion != nullptr) {
      return AIOMGR_ACCEPTED;
   }
   uint32_t progress = 0;
   AioMgr_Wait(file, true, &progress);
   AioMgrError result;
   {
      std::unique_lock<std::mutex> guard(op->lock);
      op->cond.wait(guard, [op] { return op->finished; });
      result = op->result;
   }
   FreeOp(op);
   return result;
}
