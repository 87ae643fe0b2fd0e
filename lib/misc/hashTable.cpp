/*
 * hashTable.cpp --
 *
 *    Chained hash table. Each bucket holds the head of a singly linked
 *    chain; new entries go to the head. In an atomic table the head is
 *    replaced only by compare-and-swap and an entry's link is written
 *    before the entry is published, so readers and inserters need no lock:
 *    a published entry never moves and never changes until it is removed,
 *    and removal is the caller's to serialise.
 *
 *    A table keeps the bucket count it was made with and places every key
 *    by one hash (a rotate and exclusive-or per byte, or the address times
 *    48271, folded to the bucket bits), so HashTable_ForEach walks the
 *    buckets the caller sized in index order whatever the table holds:
 *    callers rely on that order. A caller that expects many entries asks
 *    for more buckets at creation.
 */
#include "misc/hashTable.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "misc/mem.h"
#include "misc/panic.h"

/* hash is the key's hash before the fold to a bucket: most keys of a chain differ there. */
struct HashTableEntry {
   HashTableEntry *next;
   const void *key;
   void *value;
   uint32_t hash;
};

struct HashTable {
   uint32_t numBuckets;
   int numBits;
   int keyKind;
   bool atomic;
   bool copyKey;
   HashTableFreeEntryFn freeFn;
   HashTableEntry **buckets;
   /* Atomic only so that concurrent inserters do not race on it. */
   std::atomic<int> numEntries;
};

static HashTableEntry *
HashTableLoadHead(const HashTable *ht, uint32_t index)
{
   HashTableEntry *&head = ht->buckets[index];
   if (ht->atomic) {
      return std::atomic_ref<HashTableEntry *>(head).load(std::memory_order_acquire);
   }
   return head;
}

static uint32_t
HashTableRotl5(uint32_t h)
{
   return (h << 5) | (h >> 27);
}

/* The C locale's lower case of a byte, without a call per byte. */
static inline unsigned char
HashTableLower(unsigned char c)
{
   return (unsigned)(c - 'A') < 26u ? (unsigned char)(c + ('a' - 'A')) : c;
}

/* Returns the hash of key, before the fold to a bucket. */
static uint32_t
HashTableHashKey(const HashTable *ht, const void *key)
{
   uint32_t h = 0;

   switch (ht->keyKind) {
   case HASH_STRING_KEY:
      for (const unsigned char *s = static_cast<const unsigned char *>(key); *s; s++) {
         h = HashTableRotl5(h ^ *s);
      }
      break;
   case HASH_ISTRING_KEY:
      for (const unsigned char *s = static_cast<const unsigned char *>(key); *s; s++) {
         h = HashTableRotl5(h ^ HashTableLower(*s));
      }
      break;
   case HASH_POINTER_KEY:
      h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 48271u;
      break;
   default:
      NOT_REACHED();
   }
   return h;
}

/* Returns the bucket index of hash h among 2^numBits buckets. */
static uint32_t
HashTableFold(uint32_t h, int numBits)
{
   uint32_t mask = (1u << numBits) - 1;
   while (h > mask) {
      h = (h >> numBits) ^ (h & mask);
   }
   return h;
}

/* Returns the bucket index of hash h in the table. */
static uint32_t
HashTableIndex(const HashTable *ht, uint32_t h)
{
   return HashTableFold(h, ht->numBits);
}

static bool
HashTableIStrEqual(const char *a, const char *b)
{
   for (;; a++, b++) {
      unsigned char ca = HashTableLower(static_cast<unsigned char>(*a));
      unsigned char cb = HashTableLower(static_cast<unsigned char>(*b));
      if (ca != cb) {
         return false;
      }
      if (ca == 0) {
         return true;
      }
   }
}

static bool
HashTableKeyEqual(const HashTable *ht, const void *a, const void *b)
{
   switch (ht->keyKind) {
   case HASH_STRING_KEY:
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
   case HASH_ISTRING_KEY:
      return HashTableIStrEqual(static_cast<const char *>(a), static_cast<const char *>(b));
   default:
      return a == b;
   }
}

static bool
HashTableOwnsKeys(const HashTable *ht)
{
   /* Only string keys can be copied; a pointer key is just an address. */
   return ht->copyKey && ht->keyKind != HASH_POINTER_KEY;
}

static void
HashTableFreeEntry(const HashTable *ht, HashTableEntry *entry, bool freeValue)
{
   if (HashTableOwnsKeys(ht)) {
      free(const_cast<void *>(entry->key));
   }
   if (freeValue && ht->freeFn != nullptr) {
      ht->freeFn(entry->value);
   }
   free(entry);
}

static HashTableEntry *
HashTableLookup(const HashTable *ht, const void *key)
{
   uint32_t hash = HashTableHashKey(ht, key);
   for (HashTableEntry *e = HashTableLoadHead(ht, HashTableIndex(ht, hash)); e;
        e = e->next) {
      if (e->hash == hash && HashTableKeyEqual(ht, e->key, key)) {
         return e;
      }
   }
   return nullptr;
}

/*
 * Inserts key unless present. Returns the entry that holds the key
 * afterwards; *inserted says whether it is the new one.
 */
static HashTableEntry *
HashTableInsert(HashTable *ht, const void *key, void *value, bool *inserted)
{
   uint32_t hash = HashTableHashKey(ht, key);
   uint32_t index = HashTableIndex(ht, hash);
   HashTableEntry *prepared = nullptr;

   for (;;) {
      HashTableEntry *head = HashTableLoadHead(ht, index);

      for (HashTableEntry *e = head; e; e = e->next) {
         if (e->hash == hash && HashTableKeyEqual(ht, e->key, key)) {
            if (prepared != nullptr) {
               HashTableFreeEntry(ht, prepared, false);
            }
            *inserted = false;
            return e;
         }
      }

      if (prepared == nullptr) {
         prepared = static_cast<HashTableEntry *>(MEM_ALLOC_OR_DIE(sizeof *prepared));
         prepared->key = HashTableOwnsKeys(ht)
                            ? MEM_STRDUP_OR_DIE(static_cast<const char *>(key))
                            : key;
         prepared->value = value;
         prepared->hash = hash;
      }
      prepared->next = head;

      if (!ht->atomic) {
         ht->buckets[index] = prepared;
         break;
      }
      /* On failure another thread changed the head: search its entries too. */
      if (std::atomic_ref<HashTableEntry *>(ht->buckets[index])
             .compare_exchange_strong(head, prepared, std::memory_order_release,
                                      std::memory_order_relaxed)) {
         break;
      }
   }

   ht->numEntries.fetch_add(1, std::memory_order_relaxed);
   *inserted = true;
   return prepared;
}

HashTable *
HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn)
{
   /* One bucket would leave the fold in HashTableFold nothing to reduce to. */
   if (numBuckets < 2 || (numBuckets & (numBuckets - 1)) != 0) {
      Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
   }

   HashTable *ht = static_cast<HashTable *>(MEM_ALLOC_OR_DIE(sizeof *ht));
   new (ht) HashTable{};
   ht->numBuckets = numBuckets;
   ht->numBits = __builtin_ctz(numBuckets);
   ht->keyKind = flags & HASH_KEY_KIND_MASK;
   ht->atomic = (flags & HASH_FLAG_ATOMIC) != 0;
   ht->copyKey = (flags & HASH_FLAG_COPYKEY) != 0;
   ht->freeFn = freeFn;
   ht->buckets = static_cast<HashTableEntry **>(
      MEM_CALLOC_OR_DIE(numBuckets, sizeof *ht->buckets));
   return ht;
}

HashTable *
HashTable_AllocOnce(HashTable **slot, uint32_t numBuckets, int flags,
                    HashTableFreeEntryFn freeFn)
{
   std::atomic_ref<HashTable *> shared(*slot);
   HashTable *ht = shared.load(std::memory_order_acquire);

   if (ht == nullptr) {
      HashTable *created = HashTable_Alloc(numBuckets, flags, freeFn);
      if (shared.compare_exchange_strong(ht, created, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
         ht = created;
      } else {
         /* Another thread stored its table first; ht now holds that one. */
         created->atomic = false;
         HashTable_Free(created);
      }
   }
   return ht;
}

void
HashTable_Clear(HashTable *ht)
{
   for (uint32_t i = 0; i < ht->numBuckets; i++) {
      HashTableEntry *e = ht->buckets[i];
      ht->buckets[i] = nullptr;
      while (e != nullptr) {
         HashTableEntry *next = e->next;
         HashTableFreeEntry(ht, e, true);
         e = next;
      }
   }
   ht->numEntries.store(0, std::memory_order_relaxed);
}

void
HashTable_Free(HashTable *ht)
{
   if (ht == nullptr) {
      return;
   }
   HashTable_Clear(ht);
   free(ht->buckets);
   ht->~HashTable();
   free(ht);
}

bool
HashTable_Find(const HashTable *ht, const void *key, void **value)
{
   HashTableEntry *e = HashTableLookup(ht, key);
   if (e == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = ht->atomic ? std::atomic_ref<void *>(e->value).load(std::memory_order_acquire)
                          : e->value;
   }
   return true;
}

bool
HashTable_Add(HashTable *ht, const void *key, void *value)
{
   bool inserted;
   HashTableInsert(ht, key, value, &inserted);
   return inserted;
}

void *
HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value)
{
   bool inserted;
   return HashTableInsert(ht, key, value, &inserted)->value;
}

bool
HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldValue, void *newValue)
{
   HashTableEntry *e = HashTableLookup(ht, key);
   if (e == nullptr) {
      return false;
   }
   if (ht->atomic) {
      void *expected = oldValue;
      if (!std::atomic_ref<void *>(e->value).compare_exchange_strong(expected, newValue,
                                                                      std::memory_order_acq_rel)) {
         return false;
      }
   } else {
      if (e->value != oldValue) {
         return false;
      }
      e->value = newValue;
   }
   if (ht->freeFn != nullptr) {
      ht->freeFn(oldValue);
   }
   return true;
}

bool
HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *value)
{
   bool inserted;
   HashTableEntry *e = HashTableInsert(ht, key, value, &inserted);
   if (inserted) {
      return false;
   }
   void *old;
   if (ht->atomic) {
      old = std::atomic_ref<void *>(e->value).exchange(value, std::memory_order_acq_rel);
   } else {
      old = e->value;
      e->value = value;
   }
   if (ht->freeFn != nullptr) {
      ht->freeFn(old);
   }
   return true;
}

void
HashTable_ToArray(const HashTable *ht, void ***array, size_t *count)
{
   size_t n = (size_t)ht->numEntries.load(std::memory_order_relaxed);
   *array = nullptr;
   *count = 0;
   if (n == 0) {
      return;
   }
   void **values = static_cast<void **>(MEM_ALLOC_OR_DIE(n * sizeof(void *)));
   size_t i = 0;
   for (uint32_t b = 0; b < ht->numBuckets; b++) {
      for (HashTableEntry *e = ht->buckets[b]; e != nullptr && i < n; e = e->next) {
         values[i++] = e->value;
      }
   }
   *array = values;
   *count = i;
}

bool
HashTable_Remove(HashTable *ht, const void *key)
{
   uint32_t hash = HashTableHashKey(ht, key);
   HashTableEntry **link = &ht->buckets[HashTableIndex(ht, hash)];

   for (HashTableEntry *e = *link; e; link = &e->next, e = e->next) {
      if (e->hash == hash && HashTableKeyEqual(ht, e->key, key)) {
         *link = e->next;
         ht->numEntries.fetch_sub(1, std::memory_order_relaxed);
         HashTableFreeEntry(ht, e, true);
         return true;
      }
   }
   return false;
}

int
HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb, void *clientData)
{
   for (uint32_t i = 0; i < ht->numBuckets; i++) {
      for (HashTableEntry *e = HashTableLoadHead(ht, i); e; e = e->next) {
         int result = cb(e->key, e->value, clientData);
         if (result != 0) {
            return result;
         }
      }
   }
   return 0;
}
