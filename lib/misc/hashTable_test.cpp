/*
 * hashTable_test.cpp --
 *
 *    Tests of the hash table: bucket placement (seen through the order of
 *    HashTable_ForEach, which walks buckets by index), key kinds, key
 *    copies, value freeing and concurrent insertion.
 */
#include "misc/hashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// One callback of HashTable_ForEach, kept so that a test can compare the order of a whole walk.
// Collect appends these, Visits returns the list and StringKeys turns it into names. Both pointers
// are borrowed: with copied keys, key points into the table and dies with the entry.
struct Visit {
   const void *key;
   void *value;
};

// Returns 0 for every entry because any other result would end the walk early and leave the list
// short.
int
Collect(const void *key, void *value, void *clientData)
{
   static_cast<std::vector<Visit> *>(clientData)->push_back({key, value});
   return 0;
}

std::vector<Visit>
Visits(const HashTable *ht)
{
   std::vector<Visit> visits;
   EXPECT_EQ(0, HashTable_ForEach(ht, Collect, &visits));
   return visits;
}

// Casts every key to a C string, so it suits only tables with string keys. The names are copied
// and remain valid after the table is freed.
std::vector<std::string>
StringKeys(const HashTable *ht)
{
   std::vector<std::string> keys;
   for (const Visit &v : Visits(ht)) {
      keys.push_back(static_cast<const char *>(v.key));
   }
   return keys;
}

/* Adds each key with a NULL value; every one must be new. */
void
AddAll(HashTable *ht, std::initializer_list<const char *> keys)
{
   for (const char *k : keys) {
      // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
      // with the remaining keys missing.
      ASSERT_TRUE(HashTable_Add(ht, k, nullptr)) << k;
   }
}

// Shared by all tests that use CountFree, so each of them sets it to 0 before it creates its
// table.
std::atomic<int> freedValues;

// Values stored in a table with this callback must come from malloc, since the table's removal,
// replacement and clearing all end in this free.
void
CountFree(void *value)
{
   freedValues++;
   free(value);
}

/*
 * Bucket indices in a 16-bucket table, worked out by hand from the rotate
 * hash and the fold. "Pelqar" (0xccf90a54), "hashTable" (0xae2dde22) and
 * "abcdefgh" (0x0e62f308) are long enough for the rotation to carry bits
 * round.
 */
struct PlacedKey {
   const char *key;
   uint32_t bucket;
};
// Listed by ascending bucket with no bucket used twice, so the array order is the expected walk.
// For "x", 0x78 rotated left by 5 is 0xf00, which folds four bits at a time to 0xf0 and then 0xf,
// bucket 15. For "ab" the hash is 0x18840, whose hex digits exclusive-or to 5.
const PlacedKey kPlaced16[] = {
   {"delta", 0},   {"bravo", 1}, {"hotel", 4},  {"ab", 5},        {"charlie", 6},
   {"golf", 7},    {"hashTable", 8}, {"alpha", 10}, {"kilo", 11}, {"Pelqar", 13},
   {"abcdefgh", 14}, {"x", 15},
};

TEST(HashTable, StringKeysLandInHandComputedBuckets)
{
   HashTable *ht = HashTable_Alloc(16, HASH_STRING_KEY, nullptr);
   /* Insert backwards so that insertion order cannot explain the result. */
   for (size_t i = std::size(kPlaced16); i-- > 0;) {
      ASSERT_TRUE(HashTable_Add(ht, kPlaced16[i].key, nullptr));
   }
   std::vector<std::string> expected;
   for (const PlacedKey &p : kPlaced16) {
      expected.push_back(p.key);
   }
   EXPECT_EQ(expected, StringKeys(ht));
   HashTable_Free(ht);
}

TEST(HashTable, BytesAreHashedUnsigned)
{
   /*
    * In 8 buckets: "\xc3\xa9" (0x31920) 3, "\xc3\xa9t\xc3\xa9" (0x8ca91921) 6 and
    * "caf\xc3\xa9" (0xc0201920) 7; sign-extended bytes would give 0, 3 and 4.
    */
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY, nullptr);
   AddAll(ht, {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9", "alpha", "hashTable", "\xc3\xa9", "abcdefgh"});
   // Trace of the two-byte key: 0xc3 rotates to 0x1860, exclusive-or with 0xa9 gives 0x18c9, and
   // that rotates to 0x31920. Its three-bit groups 6, 1, 4, 4, 4 and 0 exclusive-or to 3.
   EXPECT_EQ((std::vector<std::string>{"abcdefgh", "\xc3\xa9", "hashTable", "alpha",
                                       "\xc3\xa9t\xc3\xa9", "caf\xc3\xa9"}),
             StringKeys(ht));
   HashTable_Free(ht);
}

TEST(HashTable, CaseInsensitiveKeysHashTheirLowerCase)
{
   /* "PELQAR" must fall in the bucket of "pelqar" (13 for "Pelqar" above). */
   HashTable *ht = HashTable_Alloc(16, HASH_ISTRING_KEY, nullptr);
   AddAll(ht, {"PELQAR", "ABCDEFGH", "Delta"});
   // The walk shows the keys as they were added, because lower case is used only for hashing and
   // comparing. The lower-cased names fall in buckets 0, 5 and 14: changing "P" to "p" flips bit
   // 5, which six rotations by 5 carry round to bit 3, so 13 becomes 5.
   EXPECT_EQ((std::vector<std::string>{"Delta", "PELQAR", "ABCDEFGH"}), StringKeys(ht));
   HashTable_Free(ht);
}

TEST(HashTable, PointerKeysHashLow32BitsTimes48271)
{
   /* address (low 32 bits) x 48271 mod 2^32, folded to 16 buckets. */
   struct {
      // These addresses are only hashed and compared, never read through, so they need not point
      // at anything. For 0x1000 the product is 0xbc8f000, and its digits b, c, 8 and f
      // exclusive-or to 0.
      uintptr_t address;
      uint32_t bucket;
   } const placed[] = {
      {0x1000, 0}, {0x1020, 2}, {0xdeadbeef, 5}, {0x1018, 6},
      {0x1038, 7}, {0x1030, 10}, {0x1008, 15},
   };
   HashTable *ht = HashTable_Alloc(16, HASH_POINTER_KEY, nullptr);
   for (size_t i = std::size(placed); i-- > 0;) {
      ASSERT_TRUE(HashTable_Add(ht, reinterpret_cast<void *>(placed[i].address), nullptr));
   }
   /* Same low 32 bits as 0x1000: same bucket, and newest first in it. */
   const void *high = reinterpret_cast<void *>(uintptr_t{0x7f0000001000});
   // Must count as a new key although its hash equals that of 0x1000: the hash uses the low 32
   // bits, but equality compares the whole address.
   ASSERT_TRUE(HashTable_Add(ht, high, nullptr));

   std::vector<Visit> visits = Visits(ht);
   ASSERT_EQ(std::size(placed) + 1, visits.size());
   EXPECT_EQ(high, visits[0].key);
   for (size_t i = 0; i < std::size(placed); i++) {
      // Offset by one because the high address, inserted last into bucket 0, comes first in the
      // walk.
      EXPECT_EQ(reinterpret_cast<void *>(placed[i].address), visits[i + 1].key) << i;
   }
   HashTable_Free(ht);
}

TEST(HashTable, ForEachWalksAChainNewestFirstAndStopsOnNonZero)
{
   /* In 8 buckets "golf", "hotel" and "kilo" all hash to bucket 7. */
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY, nullptr);
   AddAll(ht, {"golf", "hotel", "kilo", "ab"}); /* "ab": bucket 6 */
   EXPECT_EQ((std::vector<std::string>{"ab", "kilo", "hotel", "golf"}), StringKeys(ht));

   int calls = 0;
   // Captures nothing, so it converts to the plain function pointer the table takes; the counter
   // travels through clientData instead. The third entry visited is "hotel", so "golf" is never
   // reached.
   auto stopAtThird = [](const void *, void *, void *clientData) -> int {
      int *n = static_cast<int *>(clientData);
      return ++*n == 3 ? 42 : 0;
   };
   EXPECT_EQ(42, HashTable_ForEach(ht, stopAtThird, &calls));
   EXPECT_EQ(3, calls);
   HashTable_Free(ht);
}

TEST(HashTable, CaseOfKeysMattersOnlyForKindZero)
{
   HashTable *sensitive = HashTable_Alloc(64, HASH_STRING_KEY, nullptr);
   HashTable *insensitive = HashTable_Alloc(64, HASH_ISTRING_KEY, nullptr);
   int value = 7;
   ASSERT_TRUE(HashTable_Add(sensitive, "MixedCase", &value));
   ASSERT_TRUE(HashTable_Add(insensitive, "MixedCase", &value));

   void *found = nullptr;
   EXPECT_FALSE(HashTable_Find(sensitive, "MIXEDCASE", &found));
   EXPECT_TRUE(HashTable_Find(sensitive, "MixedCase", &found));
   EXPECT_EQ(&value, found);
   // Cleared so that the next lookup has to write the pointer itself rather than pass on the
   // result of the previous one.
   found = nullptr;
   EXPECT_TRUE(HashTable_Find(insensitive, "MIXEDCASE", &found));
   EXPECT_EQ(&value, found);
   // A key that differs only in case is a duplicate here, so the add is refused and the value
   // stored under "MixedCase" stays.
   EXPECT_FALSE(HashTable_Add(insensitive, "mixedcase", nullptr));
   EXPECT_TRUE(HashTable_Find(insensitive, "mixedCASE", nullptr));
   EXPECT_FALSE(HashTable_Find(insensitive, "MixedCas", nullptr));

   HashTable_Free(sensitive);
   HashTable_Free(insensitive);
}

TEST(HashTable, AddingAnExistingKeyKeepsTheFirstValueAndFreesNothing)
{
   freedValues = 0;
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_COPYKEY, CountFree);
   void *first = malloc(1);
   void *second = malloc(1);
   ASSERT_TRUE(HashTable_Add(ht, "key", first));
   EXPECT_FALSE(HashTable_Add(ht, "key", second));
   // A refused value is neither stored nor freed: second still belongs to the test, which frees it
   // below, while first is freed once with the table.
   EXPECT_EQ(0, freedValues);

   void *found = nullptr;
   ASSERT_TRUE(HashTable_Find(ht, "key", &found));
   EXPECT_EQ(first, found);
   EXPECT_EQ(first, HashTable_LookupOrInsert(ht, "key", second));
   EXPECT_EQ(1u, Visits(ht).size());
   free(second);
   HashTable_Free(ht);
   EXPECT_EQ(1, freedValues);
}

TEST(HashTable, LookupOrInsertInsertsWhenAbsent)
{
   HashTable *ht = HashTable_Alloc(4, HASH_POINTER_KEY, nullptr);
   int a, b;
   EXPECT_EQ(&b, HashTable_LookupOrInsert(ht, &a, &b));
   void *found = nullptr;
   EXPECT_TRUE(HashTable_Find(ht, &a, &found));
   EXPECT_EQ(&b, found);
   // &b is stored as a value, not as a key, so looking it up must fail. The two integers are never
   // read; only their addresses matter.
   EXPECT_FALSE(HashTable_Find(ht, &b, nullptr));
   HashTable_Free(ht);
}

TEST(HashTable, CopiedKeysAreTheTablesOwn)
{
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
   char key[] = "transient";
   ASSERT_TRUE(HashTable_Add(ht, key, nullptr));
   std::vector<Visit> visits = Visits(ht);
   ASSERT_EQ(1u, visits.size());
   EXPECT_NE(static_cast<const void *>(key), visits[0].key);
   // Overwrites all ten bytes, terminator included. Had the table kept the caller's pointer, its
   // key would now read as nine x's and the lookup of "transient" would fail.
   memcpy(key, "xxxxxxxxx", sizeof key);
   EXPECT_TRUE(HashTable_Find(ht, "transient", nullptr));
   EXPECT_TRUE(HashTable_Remove(ht, "transient")); /* frees the copy (ASan checks) */
   EXPECT_FALSE(HashTable_Find(ht, "transient", nullptr));
   HashTable_Free(ht);
}

TEST(HashTable, UncopiedKeysAreStoredAsGiven)
{
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY, nullptr);
   static const char key[] = "kept";
   ASSERT_TRUE(HashTable_Add(ht, key, nullptr));
   // Without HASH_FLAG_COPYKEY the entry holds the caller's own pointer, so the string must
   // outlive the entry and stay unchanged while it is in the table.
   EXPECT_EQ(static_cast<const void *>(key), Visits(ht)[0].key);
   HashTable_Free(ht);
}

TEST(HashTable, RemoveAndClearFreeValues)
{
   freedValues = 0;
   /* Three keys in one chain (bucket 7 of 8) so that removal unlinks mid-chain. */
   HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_COPYKEY, CountFree);
   for (const char *k : {"golf", "hotel", "kilo", "ab"}) {
      ASSERT_TRUE(HashTable_Add(ht, k, malloc(4)));
   }
   // The chain runs kilo, hotel, golf, newest first, so removal has to point kilo's link at golf.
   // A second removal finds nothing and must not call the callback again.
   EXPECT_TRUE(HashTable_Remove(ht, "hotel"));
   EXPECT_EQ(1, freedValues);
   EXPECT_FALSE(HashTable_Remove(ht, "hotel"));
   EXPECT_EQ(1, freedValues);
   EXPECT_EQ((std::vector<std::string>{"ab", "kilo", "golf"}), StringKeys(ht));

   HashTable_Clear(ht);
   // One value freed by the removal plus the three still in the table. The entry added after the
   // clear brings the total to 5 when the table is freed.
   EXPECT_EQ(4, freedValues);
   EXPECT_TRUE(Visits(ht).empty());
   EXPECT_FALSE(HashTable_Find(ht, "golf", nullptr));

   /* The table is usable after a clear. */
   ASSERT_TRUE(HashTable_Add(ht, "golf", malloc(4)));
   EXPECT_TRUE(HashTable_Find(ht, "golf", nullptr));
   HashTable_Free(ht);
   EXPECT_EQ(5, freedValues);
}

/*
 * The bucket of a key as the table's contract gives it, written out here
 * apart from the table: the rotate hash of its bytes (lower-cased for kind
 * 1) or the address times 48271, folded to the bucket bits.
 */
uint32_t
ContractBucket(int kind, const void *key, uint32_t numBuckets)
{
   uint32_t h = 0;
   if (kind == HASH_POINTER_KEY) {
      h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) * 48271u;
   } else {
      for (const unsigned char *s = static_cast<const unsigned char *>(key); *s; s++) {
         // tolower follows the current locale while the table lowers only A to Z; the two agree in
         // the C locale, which a program has until it calls setlocale.
         unsigned char c = kind == HASH_ISTRING_KEY ? (unsigned char)tolower(*s) : *s;
         h ^= c;
         h = (h << 5) | (h >> 27);
      }
   }
   uint32_t bits = __builtin_ctz(numBuckets);
   // Each pass shifts out the low bits and mixes them into the rest until the value fits: with 16
   // buckets 0xf00 becomes 0xf0, then 0xf. It needs at least two buckets; with one, bits is 0 and
   // h would never shrink.
   while (h > numBuckets - 1) {
      h = (h >> bits) ^ (h & (numBuckets - 1));
   }
   return h;
}

/*
 * However many entries a table holds, it keeps the buckets it was made with
 * and the one hash: the walk is bucket by bucket in index order, each chain
 * newest first. Tables far past a few entries a bucket show it too.
 */
TEST(HashTable, AWalkVisitsTheCreatedBucketsInIndexOrderAtAnySize)
{
   static const struct {
      uint32_t buckets;
      int kind;
      int keys;
   } cases[] = {
      {2, HASH_STRING_KEY, 40},          {4, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, 300},
      {16, HASH_STRING_KEY, 1000},       {256, HASH_ISTRING_KEY, 3000},
      {8, HASH_POINTER_KEY, 500},        {1024, HASH_STRING_KEY | HASH_FLAG_ATOMIC, 5000},
      {64, HASH_POINTER_KEY, 4000},
   };
   for (const auto &c : cases) {
      // Strips the option flags, since ContractBucket compares its argument with the bare key
      // kinds. The table itself is created with the full flags.
      int kind = c.kind & HASH_KEY_KIND_MASK;
      std::vector<std::string> names;
      std::vector<const void *> keys;
      names.reserve(c.keys);
      for (int i = 0; i < c.keys; i++) {
         names.push_back("Device" + std::to_string(i) + ".Present");
      }
      // Pointers are collected only after names has stopped growing, because a string can hold its
      // characters inside the object and would take them along when the vector reallocates. Tables
      // that do not copy keys read these strings until they are freed.
      for (int i = 0; i < c.keys; i++) {
         keys.push_back(kind == HASH_POINTER_KEY
                           ? reinterpret_cast<const void *>(uintptr_t{0x10000} + 24u * i)
                           : static_cast<const void *>(names[i].c_str()));
      }
      HashTable *ht = HashTable_Alloc(c.buckets, c.kind, nullptr);
      /* Each chain in insertion order; the walk reads it backwards. */
      std::vector<std::vector<void *>> chains(c.buckets);
      for (int i = 0; i < c.keys; i++) {
         // Key i carries i + 1, which is unique and never null, so comparing values alone
         // identifies every entry and its place in the walk.
         void *value = reinterpret_cast<void *>(uintptr_t(i) + 1);
         ASSERT_TRUE(HashTable_Add(ht, keys[i], value));
         chains[ContractBucket(kind, keys[i], c.buckets)].push_back(value);
      }
      std::vector<void *> expected;
      for (const auto &chain : chains) {
         // Buckets are joined in index order, each reversed because the table puts new entries at
         // the head. If a bucket received values 1, 4 and 6, the walk must give 6, 4, 1.
         expected.insert(expected.end(), chain.rbegin(), chain.rend());
      }
      std::vector<void *> walked;
      for (const Visit &v : Visits(ht)) {
         walked.push_back(v.value);
      }
      EXPECT_EQ(expected, walked) << c.buckets << " buckets, flags " << c.kind << ", "
                                  << c.keys << " keys";
      HashTable_Free(ht);
   }
}

TEST(HashTable, ATableOfLongChainsFindsReplacesAndRemovesEveryKey)
{
   constexpr int kKeys = 5000;
   freedValues = 0;
   // Two buckets for 5000 keys give chains far too long to be found by bucket alone, so the
   // lookups depend on comparing stored hashes and keys along the chain. The spelling used here
   // differs in case from the one used at insertion.
   HashTable *ht = HashTable_Alloc(2, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, CountFree);
   for (int i = 0; i < kKeys; i++) {
      std::string key = "Device" + std::to_string(i) + ".Present";
      ASSERT_TRUE(HashTable_Add(ht, key.c_str(), malloc(1))) << key;
   }
   for (int i = 0; i < kKeys; i++) {
      std::string key = "DEVICE" + std::to_string(i) + ".present";
      ASSERT_TRUE(HashTable_Find(ht, key.c_str(), nullptr)) << key;
      if (i % 2 == 0) {
         EXPECT_TRUE(HashTable_Remove(ht, key.c_str())) << key;
      } else {
         EXPECT_TRUE(HashTable_ReplaceOrInsert(ht, key.c_str(), malloc(1))) << key;
      }
   }
   // Every key has caused one free by now: 2500 even ones were removed and 2500 odd ones had their
   // old value replaced. The replacements are still in the table and bring the final count to
   // 7500.
   EXPECT_EQ(kKeys, freedValues);
   for (int i = 0; i < kKeys; i++) {
      std::string key = "device" + std::to_string(i) + ".present";
      EXPECT_EQ(i % 2 == 1, HashTable_Find(ht, key.c_str(), nullptr)) << key;
   }
   void **array = nullptr;
   size_t count = 0;
   HashTable_ToArray(ht, &array, &count);
   EXPECT_EQ((size_t)kKeys / 2, count);
   EXPECT_EQ(count, Visits(ht).size());
   free(array);
   HashTable_Free(ht);
   EXPECT_EQ(kKeys + kKeys / 2, freedValues);
}

TEST(HashTableDeathTest, BucketCountsThatAreNotPowersOfTwoPanic)
{
   // The "threadsafe" style starts the test program afresh for each death statement instead of
   // only forking, so the child does not depend on threads that a fork would not carry over.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(HashTable_Alloc(6, HASH_STRING_KEY, nullptr),
                "HashTable_Alloc only takes powers of 2 \n");
   // 0 and 1 both pass the usual test n & (n - 1) == 0, so they are refused by the separate lower
   // limit of 2; 6 fails the bit test itself, as 6 & 5 is 4.
   EXPECT_DEATH(HashTable_Alloc(0, HASH_STRING_KEY, nullptr),
                "HashTable_Alloc only takes powers of 2 \n");
   /* One bucket leaves the fold nothing to reduce to; it is refused too. */
   EXPECT_DEATH(HashTable_Alloc(1, HASH_STRING_KEY, nullptr),
                "HashTable_Alloc only takes powers of 2 \n");
}

TEST(HashTableDeathTest, UnknownKeyKindIsNotReached)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Creation masks the kind but does not check it, so 5 is accepted here. The panic comes with
   // the first key, when the hash function finds no case for that kind.
   HashTable *ht = HashTable_Alloc(8, 5, nullptr);
   EXPECT_DEATH(HashTable_Add(ht, "k", nullptr), "NOT_REACHED .*hashTable\\.cpp:[0-9]+\n");
   // The add ran in the child process, so this table is still empty. Freeing it is possible with
   // an unknown kind because clearing never hashes a key.
   HashTable_Free(ht);
}

TEST(HashTable, AtomicTableTakesEachKeyOnceFromManyThreads)
{
   constexpr int kThreads = 8;
   constexpr int kKeys = 2000;
   freedValues = 0;
   HashTable *ht = HashTable_Alloc(64, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                   CountFree);
   std::atomic<int> inserted{0};
   std::latch start(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         // Holds every thread until all eight have arrived, so that their insertions overlap
         // rather than run one thread after another.
         start.arrive_and_wait();
         /* Every thread adds every key, each starting at its own offset. */
         for (int i = 0; i < kKeys; i++) {
            // Thread 1 starts at key97 and thread 7 at key679, and each wraps round at 2000. All
            // eight therefore offer every key, 16000 attempts in total, of which exactly 2000 may
            // succeed.
            std::string key = "key" + std::to_string((i + t * 97) % kKeys);
            int *value = static_cast<int *>(malloc(sizeof(int)));
            *value = t;
            if (HashTable_Add(ht, key.c_str(), value)) {
               inserted++;
            } else {
               // On a refused add the table discards its own key copy and spare entry but leaves
               // the value alone, so the losing thread has to free it.
               free(value);
            }
            // Holds whether this thread or another inserted the key: once an add returns, the
            // entry has been published and nothing is removed during the test.
            EXPECT_TRUE(HashTable_Find(ht, key.c_str(), nullptr));
         }
      });
   }
   // The joins must come before the walk, so that it sees a finished table and every add to
   // inserted has been counted.
   for (std::thread &th : threads) {
      th.join();
   }
   EXPECT_EQ(kKeys, inserted);

   std::map<std::string, int> seen;
   for (const std::string &k : StringKeys(ht)) {
      seen[k]++;
   }
   ASSERT_EQ(static_cast<size_t>(kKeys), seen.size());
   for (const auto &[key, count] : seen) {
      // The map's size shows that no key is missing but would hide a duplicate; a key inserted
      // twice shows up here as a count of 2.
      EXPECT_EQ(1, count) << key;
   }
   HashTable_Free(ht);
   EXPECT_EQ(kKeys, freedValues);
}

TEST(HashTable, AllocOnceGivesEveryThreadTheSameTable)
{
   constexpr int kThreads = 8;
   /* Repeat so that the losing path (free the spare table) surely runs; ASan checks for leaks. */
   for (int round = 0; round < 100; round++) {
      HashTable *shared = nullptr;
      HashTable *got[kThreads] = {};
      std::latch start(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread writes only its own element of got, and the main thread reads them after
            // the joins, so the array needs no lock. Only the shared slot is contended.
            got[t] = HashTable_AllocOnce(&shared, 32, HASH_STRING_KEY | HASH_FLAG_ATOMIC, nullptr);
         });
      }
      for (std::thread &th : threads) {
         th.join();
      }
      ASSERT_NE(nullptr, shared);
      for (HashTable *ht : got) {
         ASSERT_EQ(shared, ht);
      }
      // With the slot already filled the bucket count and flags are ignored: the stored atomic
      // table comes back although this call does not ask for one.
      EXPECT_EQ(shared, HashTable_AllocOnce(&shared, 32, HASH_STRING_KEY, nullptr));
      HashTable_Free(shared);
   }
}

} // namespace

// Values in the order the table gave them to its callback. They are addresses of variables and not
// heap blocks, so KeepHandedBack records them without freeing. Tests clear the list before each
// table.
static std::vector<void *> handedBack;

static void
KeepHandedBack(void *value)
{
   handedBack.push_back(value);
}

TEST(HashTable, ReplaceIfEqualReplacesOnlyTheExpectedValue)
{
   // Runs the same steps through the plain path and the compare-and-swap path, which must behave
   // alike. The braces turn the enumerator into an int, because the list needs both elements to
   // have one type.
   for (int flags : {int{HASH_STRING_KEY}, HASH_STRING_KEY | HASH_FLAG_ATOMIC}) {
      handedBack.clear();
      HashTable *ht = HashTable_Alloc(4, flags, KeepHandedBack);
      int a, b, c;
      ASSERT_TRUE(HashTable_Add(ht, "k", &a));
      struct Step { const char *key; void *expected; void *next; bool ok; void *after; };
      // The value moves from &a to &b to &c. The fourth step still expects &a after it has been
      // replaced and must fail, leaving &b. A null after means that the key is absent, and a
      // failed replacement must not create it.
      const Step steps[] = {
         {"missing", &a, &b, false, nullptr},
         {"k", &b, &c, false, &a},
         {"k", &a, &b, true, &b},
         {"k", &a, &c, false, &b},
         {"k", &b, &c, true, &c},
      };
      for (const Step &s : steps) {
         EXPECT_EQ(s.ok, HashTable_ReplaceIfEqual(ht, s.key, s.expected, s.next)) << flags;
         void *value = nullptr;
         EXPECT_EQ(s.after != nullptr, HashTable_Find(ht, s.key, &value)) << flags;
         EXPECT_EQ(s.after, value) << flags;
      }
      HashTable_Free(ht);
      /* The two replaced values, then the last one with the table. */
      EXPECT_EQ((std::vector<void *>{&a, &b, &c}), handedBack) << flags;
   }
}

TEST(HashTable, ReplaceIfEqualRacedByTwoThreadsHasOneWinner)
{
   static int head, mine[2];
   for (int round = 0; round < 200; round++) {
      HashTable *ht = HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_ATOMIC, nullptr);
      // Both threads name &head as the value they expect. Whichever swaps first makes that
      // expectation false for the other, whose call then returns false and leaves the winner's
      // value in place.
      ASSERT_TRUE(HashTable_Add(ht, "head", &head));
      std::latch start(2);
      bool won[2] = {false, false};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; t++) {
         threads.emplace_back([&, t] {
            start.arrive_and_wait();
            won[t] = HashTable_ReplaceIfEqual(ht, "head", &head, &mine[t]);
         });
      }
      for (std::thread &th : threads) {
         th.join();
      }
      // Unequal results mean exactly one success; two winners or none would both fail here.
      ASSERT_NE(won[0], won[1]) << "round " << round;
      void *value = nullptr;
      ASSERT_TRUE(HashTable_Find(ht, "head", &value));
      EXPECT_EQ(won[0] ? &mine[0] : &mine[1], value);
      HashTable_Free(ht);
   }
}

TEST(HashTable, ReplaceOrInsertAndToArray)
{
   for (int flags : {int{HASH_STRING_KEY}, HASH_STRING_KEY | HASH_FLAG_ATOMIC}) {
      handedBack.clear();
      HashTable *ht = HashTable_Alloc(4, flags, KeepHandedBack);
      // A non-null placeholder, like the 99 below, so the checks prove that an empty table makes
      // HashTable_ToArray overwrite both outputs. It is never read through.
      void **array = reinterpret_cast<void **>(&handedBack);
      size_t count = 99;
      HashTable_ToArray(ht, &array, &count);
      EXPECT_EQ(nullptr, array) << flags;
      EXPECT_EQ(0u, count) << flags;

      int v[4];
      struct Step { const char *key; void *value; bool replaced; };
      const Step steps[] = {
         {"a", &v[0], false}, {"b", &v[1], false}, {"a", &v[2], true}, {"c", &v[3], false},
      };
      for (const Step &s : steps) {
         EXPECT_EQ(s.replaced, HashTable_ReplaceOrInsert(ht, s.key, s.value)) << s.key;
      }
      // Only the second "a" replaced anything, so only its old value &v[0] has been handed back;
      // the three plain insertions must not reach the callback.
      EXPECT_EQ((std::vector<void *>{&v[0]}), handedBack) << flags;
      void *value = nullptr;
      ASSERT_TRUE(HashTable_Find(ht, "a", &value));
      EXPECT_EQ(&v[2], value);

      HashTable_ToArray(ht, &array, &count);
      std::vector<void *> walked;
      for (const Visit &visit : Visits(ht)) {
         walked.push_back(visit.value);
      }
      ASSERT_EQ(3u, count) << flags;
      // The array must list values in the same order as HashTable_ForEach. It belongs to the
      // caller, but the values in it are still the table's, so only the array is freed here.
      EXPECT_EQ(walked, std::vector<void *>(array, array + count)) << flags;
      free(array);
      HashTable_Free(ht);
   }
}
