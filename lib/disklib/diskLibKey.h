/*
 * diskLibKey.h --
 *
 *    Keys of encrypted disks. A DiskLibKey is the reference-counted data
 *    key of one disk: a symmetric CryptoKey and an IV secret one cipher
 *    block long, from which each sector's IV is derived. A DiskKeyList is
 *    the numbered list of a disk's keys that its descriptor keeps as text
 *    inside a key safe. DiskLibCrypt_Queue is the encrypting wrapper
 *    through which extent code queues its file I/O.
 *
 *    Key entries are shared by the objects of one disk; the count changes
 *    atomically. Buffers that held key material are wiped before they are
 *    freed.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "disklib/aioMgr.h"
#include "disklib/diskLib.h"
#include "keyLocator/keySafe.h"

struct KeySafe;
struct KeySafeUserRing;

struct DiskLibKey {
   std::atomic<int32_t> refCount;
   CryptoKey *key;        /* one reference */
   uint8_t *iv;           /* the IV secret, owned, wiped when freed */
   size_t ivLength;
};

enum : size_t { DISKLIB_SECTOR_SIZE = 512 };

/* An entry with count 1, its own key reference and a copy of the IV; NULL when memory runs out. */
DiskLibKey *DiskLibKey_Create(CryptoKey *key, const uint8_t *iv, size_t ivLength);
/*
 * The key entry of a new encrypted disk: a random key of the ring's
 * cipher and a random IV secret. A key-store code (0 success).
 */
KeySafeError DiskLibKey_CreateFromCache(const KeySafeUserRing *ring, DiskLibKey **entry);
/*
 * An entry over key (which must be symmetric, else 1) with a random IV
 * secret of the cipher's block length: 0, the random source's error, or
 * 5 when memory runs out.
 */
CryptoError DiskLibKey_CreateRandom(CryptoKey *key, DiskLibKey **entry);
/* One more reference (NULL accepted). */
DiskLibKey *DiskLibKey_AddRef(DiskLibKey *entry);
/* The last reference releases the key and wipes and frees the IV (NULL accepted). */
void DiskLibKey_Release(DiskLibKey *entry);
const CryptoCipher *DiskLibKey_GetCipher(const DiskLibKey *entry);

/*
 * Encrypts (encrypt true) or decrypts one 512-byte sector: the IV is the
 * IV secret with the sector number XORed into its first 8 bytes (most
 * significant byte first), encrypted as one block; the sector is then
 * CBC-processed with it. A crypto code (5 when memory runs out).
 */
CryptoError DiskLibKey_CryptSector(bool encrypt, const DiskLibKey *entry, uint64_t sector,
                                   const uint8_t *input, uint8_t *output);

/*
 * Authenticated encryption of a buffer of n plain bytes followed by room
 * for the overhead: zero padding to the cipher block b, a random IV of b
 * bytes, then a 20-byte HMAC-SHA-1 digest over the sector number (8
 * bytes, least significant first), the encrypted data with padding and
 * IV, and the header bytes when given.
 */
enum : size_t { DISKLIB_DIGEST_SIZE = 20 };
/* p + b + 20 for n bytes. */
size_t DiskLibKey_Overhead(const DiskLibKey *entry, size_t n);
/* The overhead of one byte: the most any buffer needs. */
size_t DiskLibKey_MaxOverhead(const DiskLibKey *entry);
/* overhead must be DiskLibKey_Overhead(entry, n); a crypto code. */
CryptoError DiskLibKey_EncryptBuffer(const DiskLibKey *entry, uint64_t sector, uint8_t *buffer,
                                     size_t n, size_t overhead, const uint8_t *header,
                                     size_t headerLength);
/* 0; 1 when the buffer is not authentic or its padding is not zero (then wiped). */
CryptoError DiskLibKey_DecryptBuffer(const DiskLibKey *entry, uint64_t sector, uint8_t *buffer,
                                     size_t n, size_t overhead, const uint8_t *header,
                                     size_t headerLength);

/* ---- Key lists ---- */

struct DiskKeyListNode {
   DiskKeyListNode *next;
   uint32_t id;
   DiskLibKey *key;   /* one reference */
};

struct DiskKeyList {
   DiskKeyListNode *first;
};

DiskKeyList *DiskKeyList_New(void);
/* Pushes a node holding a new reference to entry. */
void DiskKeyList_Add(DiskKeyList *list, uint32_t id, DiskLibKey *entry);
/* A new reference to the first entry with that id, or NULL. */
DiskLibKey *DiskKeyList_Find(const DiskKeyList *list, uint32_t id);
/* Drops every reference and frees the list (NULL accepted). */
void DiskLib_FreeKeyList(DiskKeyList *list);
/* Adds the entries of the list text; the number added (0 when it does not parse). */
int DiskKeyList_FromText(DiskKeyList *list, const char *text, size_t length);
/* The list as text (wiped and freed by the caller); a crypto code, no text on failure. */
CryptoError DiskKeyList_ToText(const DiskKeyList *list, char **text, size_t *length);
/* A key safe holding the list's text, locked by every key of the ring. */
DiskLibError DiskKeyList_Protect(const KeySafeUserRing *ring, const DiskKeyList *list,
                                 KeySafe **safe);
/* A key safe holding a new random key of the ring's cipher. */
DiskLibError DiskLib_NewDataKeySafe(const KeySafeUserRing *ring, KeySafe **safe);

/* ---- Encrypted I/O ---- */

/*
 * Queues one file I/O as AioMgr_Queue does (same arguments and result),
 * encrypting written and decrypting read sectors with entry; sector i of
 * the transfer has number firstSector + i. Without an entry it is
 * AioMgr_Queue. A failed read leaves the caller's buffers untouched; a
 * write with a partial last sector reads that sector back first, and a
 * failure of that read writes nothing. Without a completion function the
 * call waits for the transfer and returns its result. passThrough reaches
 * the completion as AioMgr_Queue's does.
 */
AioMgrError DiskLibCrypt_Queue(DiskLibKey *entry, AioMgrFile *file, const AioMgrIovec *entries,
                               int count, bool isWrite, uint64_t offset, uint64_t length,
                               AioMgrCompletionFn completion, void *clientData,
                               uint64_t firstSector, void *passThrough = nullptr);
