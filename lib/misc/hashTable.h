/*
 * hashTable.h --
 *
 *    The chained hash table of the code base. Keys are NUL-terminated
 *    strings compared with or without case, or pointers compared by
 *    address; values are pointer-sized words. A table may keep its own
 *    copies of string keys, may free values through a callback, and may be
 *    filled and searched by several threads at once (atomic tables insert
 *    with a compare-and-swap on the chain head). Removal, clearing and
 *    freeing are never safe against concurrent use: callers keep other
 *    threads away while they call them.
 *
 *    A table keeps the bucket count it was made with: HashTable_ForEach
 *    visits those buckets in index order, each chain newest first, and a
 *    key's bucket depends only on the key and that count. A table that
 *    will hold many entries is made with more buckets.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct HashTable HashTable;

/* Flags given to HashTable_Alloc: bits 0-2 the key kind, then options. */
enum {
   HASH_STRING_KEY = 0,   /* strings, compared byte for byte */
   HASH_ISTRING_KEY = 1,  /* strings, compared without case (C locale) */
   HASH_POINTER_KEY = 2,  /* pointers, compared by address */
   HASH_KEY_KIND_MASK = 0x07,
   HASH_FLAG_ATOMIC = 0x08,  /* insertions by compare-and-swap */
   HASH_FLAG_COPYKEY = 0x10, /* the table copies and owns string keys */
};

/* Called on a value when its entry is removed or the table cleared. */
typedef void (*HashTableFreeEntryFn)(void *value);

/* Called for each entry by HashTable_ForEach; a non-zero result stops the walk. */
typedef int (*HashTableForEachCallback)(const void *key, void *value, void *clientData);

/*
 * Returns a new table of numBuckets chains (a power of two, at least 2;
 * anything else panics), kept for its life. freeFn may be NULL.
 */
HashTable *HashTable_Alloc(uint32_t numBuckets, int flags, HashTableFreeEntryFn freeFn);

/*
 * Returns the table stored in *slot, creating and storing it first when
 * *slot is NULL. Safe against other threads doing the same on the same slot:
 * all of them get the one table that was stored.
 */
HashTable *HashTable_AllocOnce(HashTable **slot, uint32_t numBuckets, int flags,
                               HashTableFreeEntryFn freeFn);

/* Empties the table and frees it. NULL is accepted. */
void HashTable_Free(HashTable *ht);

/* Removes every entry (freeing key copies and values), leaving the table empty. */
void HashTable_Clear(HashTable *ht);

/* Returns true (and the value in *value when value is not NULL) when key is present. */
bool HashTable_Find(const HashTable *ht, const void *key, void **value);

/*
 * Inserts key with value. Returns false, changing and freeing nothing, when
 * the key is already present.
 */
bool HashTable_Add(HashTable *ht, const void *key, void *value);

/* Returns the value stored under key, or inserts value and returns it. */
void *HashTable_LookupOrInsert(HashTable *ht, const void *key, void *value);

/*
 * Replaces key's value with newValue when it is oldValue, handing oldValue
 * to the table's free callback when there is one. In atomic tables the
 * replacement is a compare-and-swap, so of several threads replacing the
 * same oldValue exactly one succeeds. False, changing nothing, when the key
 * is absent or holds another value.
 */
bool HashTable_ReplaceIfEqual(HashTable *ht, const void *key, void *oldValue, void *newValue);

/*
 * Stores value under key: true when it replaced a value (handed to the
 * free callback when there is one; in atomic tables with a callback the
 * value is exchanged atomically), false when the key was inserted.
 */
bool HashTable_ReplaceOrInsert(HashTable *ht, const void *key, void *value);

/*
 * A new array of every value (free() it), buckets in index order, each
 * chain from the most recent insertion, and its length in *count; NULL
 * and 0 for an empty table. Out of memory stops the process. Not safe
 * against other threads changing the table.
 */
void HashTable_ToArray(const HashTable *ht, void ***array, size_t *count);

/* Removes key's entry, freeing its key copy and its value; false when absent. */
bool HashTable_Remove(HashTable *ht, const void *key);

/*
 * Calls cb on every entry: buckets in index order, each chain from the most
 * recent insertion. Returns the first non-zero result of cb, else 0.
 */
int HashTable_ForEach(const HashTable *ht, HashTableForEachCallback cb, void *clientData);
