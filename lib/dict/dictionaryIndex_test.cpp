/*
 * dictionaryIndex_test.cpp --
 *
 *    Tests of the name index of dictionaries against a plain map: random
 *    insertions, lookups and removals over names of every length up to a
 *    few words, in mixed case, so that the table grows, probe runs meet
 *    and removals shift them back; and which bytes count as one letter in
 *    two cases.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

/* A name as the index compares it: ASCII capitals made small. */
std::string
Folded(const std::string &name)
{
   std::string out = name;
   for (char &c : out) {
      if (c >= 'A' && c <= 'Z') {
         c = (char)(c + ('a' - 'A'));
      }
   }
   return out;
}

/* The same name with its letters' case changed at random. */
std::string
Recased(const std::string &name, std::mt19937 &rng)
{
   std::string out = name;
   for (char &c : out) {
      if (c >= 'a' && c <= 'z' && (rng() & 1) != 0) {
         c = (char)(c - ('a' - 'A'));
      } else if (c >= 'A' && c <= 'Z' && (rng() & 1) != 0) {
         c = (char)(c + ('a' - 'A'));
      }
   }
   return out;
}

class IndexTest : public ::testing::Test {
protected:
   void TearDown() override { DictionaryIndexFree(&index_); }

   DictionaryEntry *Find(const std::string &name)
   {
      return DictionaryIndexFind(&index_, name.data(), name.size(),
                                 DictionaryNameHash(name.data(), name.size()));
   }

   /* A new entry named name, owned by the test. */
   DictionaryEntry *Entry(const std::string &name)
   {
      names_.push_back(std::make_unique<std::string>(name));
      entries_.push_back(std::make_unique<DictionaryEntry>());
      entries_.back()->name = names_.back()->data();
      return entries_.back().get();
   }

   DictionaryEntry *Insert(DictionaryEntry *entry)
   {
      size_t length = strlen(entry->name);
      return DictionaryIndexLookupOrInsert(&index_, entry, length,
                                           DictionaryNameHash(entry->name, length));
   }

   DictionaryIndex index_{};
   std::vector<std::unique_ptr<std::string>> names_;
   std::vector<std::unique_ptr<DictionaryEntry>> entries_;
};

TEST_F(IndexTest, AgreesWithAMapThroughInsertionsLookupsAndRemovals)
{
   std::mt19937 rng(20261230);
   /* Names of 1 to 40 bytes that share long prefixes and differ in a digit or two. */
   std::vector<std::string> pool;
   for (int i = 0; i < 600; i++) {
      std::string name = std::string("ethernet").substr(0, 1 + i % 8) + std::to_string(i / 8);
      name += std::string(".present.virtualDev").substr(0, (size_t)(i % 20));
      name += (char)('a' + i % 26);
      if (i % 7 == 0) {
         name += "\xC3\x89";   /* a byte above 0x7F keeps its case */
      }
      pool.push_back(name.substr(0, 40));
   }
   std::map<std::string, DictionaryEntry *> model;
   for (int step = 0; step < 20000; step++) {
      const std::string &name = pool[rng() % pool.size()];
      std::string asked = Recased(name, rng);
      auto it = model.find(Folded(name));
      switch (rng() % 3) {
      case 0: {
         DictionaryEntry *entry = Entry(asked);
         DictionaryEntry *held = Insert(entry);
         if (it == model.end()) {
            ASSERT_EQ(held, entry) << asked;
            model[Folded(name)] = entry;
         } else {
            ASSERT_EQ(held, it->second) << asked;
         }
         break;
      }
      case 1:
         DictionaryIndexRemove(&index_, asked.c_str());
         if (it != model.end()) {
            model.erase(it);
         }
         break;
      default:
         ASSERT_EQ(Find(asked), it != model.end() ? it->second : nullptr) << asked;
         break;
      }
      ASSERT_EQ(index_.count, model.size());
   }
   for (const std::string &name : pool) {
      auto it = model.find(Folded(name));
      EXPECT_EQ(Find(name), it != model.end() ? it->second : nullptr) << name;
   }
   DictionaryIndexClear(&index_);
   EXPECT_EQ(index_.count, 0u);
   EXPECT_EQ(Find(pool[0]), nullptr);
}

TEST_F(IndexTest, ALargeIndexGrowsFindsRemovesAndClears)
{
   /* Past the size whose slots are allocated on their own large pages. */
   const int kNames = 150000;
   std::vector<DictionaryEntry *> entries;
   for (int i = 0; i < kNames; i++) {
      entries.push_back(Entry("scsi" + std::to_string(i % 97) + ":" + std::to_string(i)));
      ASSERT_EQ(Insert(entries.back()), entries.back());
   }
   EXPECT_GE((size_t)index_.mask + 1, 2u * kNames);
   for (int i = 0; i < kNames; i += 3) {
      DictionaryIndexRemove(&index_, entries[i]->name);
   }
   for (int i = 0; i < kNames; i++) {
      std::string upper = entries[i]->name;
      upper[0] = 'S';
      ASSERT_EQ(Find(upper), i % 3 == 0 ? nullptr : entries[i]) << upper;
   }
   DictionaryIndexClear(&index_);
   EXPECT_EQ(Find(entries[1]->name), nullptr);
   EXPECT_EQ(Insert(entries[1]), entries[1]);
}

TEST_F(IndexTest, OnlyAsciiLettersAreTheSameInEitherCase)
{
   struct Case {
      const char *a;
      const char *b;
      bool same;
   } cases[] = {
      {"memsize", "MEMSIZE", true},
      {"a", "A", true},
      {"displayName.longer.than.a.word", "DISPLAYNAME.longer.THAN.a.Word", true},
      {"x@", "x`", false},          /* 0x40 and 0x60 */
      {"x[", "x{", false},          /* 0x5B and 0x7B */
      {"caf\xC3\x89", "caf\xC3\xA9", false},
      {"name.1234567", "name.1234568", false},
      {"seven77", "seven78", false},
      {"abcdefgh12345678x", "abcdefgh12345678y", false},
   };
   for (const Case &c : cases) {
      DictionaryIndexClear(&index_);
      DictionaryEntry *entry = Entry(c.a);
      ASSERT_EQ(Insert(entry), entry);
      EXPECT_EQ(Find(c.b) == entry, c.same) << c.a << " / " << c.b;
      if (c.same) {
         EXPECT_EQ(DictionaryNameHash(c.a, strlen(c.a)), DictionaryNameHash(c.b, strlen(c.b)));
      }
   }
}

}  // namespace
