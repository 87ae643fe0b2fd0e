/*
 * stubTable_test.cpp --
 *
 *    Tests of run-time bound function tables over a test shared library:
 *    binding by exported name, the default handler for the rest,
 *    rebinding, tracing with the entry and the caller, and stub lookup.
 */
#include "qor/stubTable/stubTable.h"

#include "testsupport/logCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

enum { ADD, NAME, MISSING, COUNT };

struct Traced {
   const StubTable *table;
   StubTraceRecord record;
};

std::vector<Traced> traced;

void
Hook(const StubTable *table, const StubTraceRecord *record)
{
   traced.push_back({table, *record});
}

uintptr_t
Default(const StubTable *, const StubEntry *entry)
{
   return entry->description == 77 ? 77 : 1000 + entry->owner;
}

int
Multiply(int a, int b)
{
   return a * b;
}

class StubTableTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      traced.clear();
      entries_[ADD] = {"StubTest_Add", nullptr, 11, 0};
      entries_[NAME] = {"StubTest_Name", nullptr, 12, 1};
      entries_[MISSING] = {"StubTest_Missing", nullptr, 13, 2};
      table_.entries = entries_;
      table_.count = COUNT;
      table_.defaultHandler = Default;
      ASSERT_TRUE(StubTable_Init(&table_, Hook));
   }
   void TearDown() override { StubTable_Fini(&table_); }

   int Add(int a, int b) { return StubTable_Call<int>(&table_, ADD, a, b); }

   StubEntry entries_[COUNT] = {};
   StubTable table_ = {};
};

TEST_F(StubTableTest, UnboundEntriesRunTheDefaultHandler)
{
   EXPECT_EQ(Add(2, 3), 1000);
   EXPECT_EQ(StubTable_Call<uintptr_t>(&table_, MISSING), 1002u);
   StubTable_Call<void>(&table_, NAME);
   EXPECT_TRUE(traced.empty());
}

TEST_F(StubTableTest, LoadBindsExportedNamesAndLeavesTheRest)
{
   ASSERT_TRUE(StubTable_Load(&table_, STUB_TEST_LIB));
   EXPECT_EQ(Add(2, 3), 5);
   EXPECT_STREQ(StubTable_Call<const char *>(&table_, NAME), "from the library");
   EXPECT_EQ(StubTable_Call<uintptr_t>(&table_, MISSING), 1002u);

   /* Loading again unloads the first load and binds again. */
   ASSERT_TRUE(StubTable_Load(&table_, STUB_TEST_LIB));
   EXPECT_EQ(Add(4, 5), 9);
}

TEST_F(StubTableTest, AMissingLibraryIsLoggedAndBindsNothing)
{
   LogCapture log;
   EXPECT_FALSE(StubTable_Load(&table_, "/nonexistent/stubTestNone.so"));
   EXPECT_TRUE(log.Has("/nonexistent/stubTestNone.so")) << log.Text();
   EXPECT_EQ(Add(1, 1), 1000);
}

TEST_F(StubTableTest, SetByNameAndSetAllRebind)
{
   ASSERT_TRUE(StubTable_Load(&table_, STUB_TEST_LIB));
   EXPECT_TRUE(StubTable_SetByName(&table_, "StubTest_Add", (void *)Multiply));
   EXPECT_EQ(Add(2, 3), 6);
   EXPECT_FALSE(StubTable_SetByName(&table_, "StubTest_add", (void *)Multiply));
   EXPECT_FALSE(StubTable_SetByName(&table_, "StubTest_", (void *)Multiply));

   EXPECT_EQ(StubTable_SetAll(&table_, StubTableDefaultTarget()), (uint32_t)COUNT);
   EXPECT_EQ(Add(2, 3), 1000);
   EXPECT_EQ(StubTable_SetAll(&table_, (void *)Multiply), (uint32_t)COUNT);
   EXPECT_EQ(Add(2, 3), 6);
}

TEST_F(StubTableTest, TracingReportsEachCallWithEntryAndCaller)
{
   ASSERT_TRUE(StubTable_Load(&table_, STUB_TEST_LIB));
   int marker = 0;
   StubTable_SetTracing(&table_, true, &marker);
   EXPECT_EQ(Add(2, 3), 5);
   EXPECT_EQ(StubTable_Call<uintptr_t>(&table_, MISSING), 1002u);
   ASSERT_EQ(traced.size(), 2u);
   EXPECT_EQ(traced[0].table, &table_);
   EXPECT_EQ(traced[0].record.entry, &entries_[ADD]);
   EXPECT_EQ(traced[0].record.description, 11u);
   EXPECT_EQ(traced[0].record.data, &marker);
   EXPECT_EQ(traced[1].record.entry, &entries_[MISSING]);

   /* The caller is a return address inside this test's code, not zero. */
   EXPECT_NE(traced[0].record.caller, 0u);
   EXPECT_NE(traced[0].record.caller, traced[1].record.caller);

   StubTable_SetTracing(&table_, false, nullptr);
   EXPECT_EQ(Add(1, 2), 3);
   EXPECT_EQ(traced.size(), 2u);
}

TEST_F(StubTableTest, TracingWithoutAHookStillCalls)
{
   StubTable other = {};
   StubEntry one[1] = {{"StubTest_Add", nullptr, 0, 0}};
   other.entries = one;
   other.count = 1;
   ASSERT_TRUE(StubTable_Init(&other, nullptr));
   ASSERT_TRUE(StubTable_Load(&other, STUB_TEST_LIB));
   StubTable_SetTracing(&other, true, nullptr);
   EXPECT_FALSE(StubTable_TraceEnter(one[0].stub, nullptr));
   EXPECT_EQ(StubTable_Call<int>(&other, 0, 7, 8), 15);
   StubTable_Fini(&other);
}

TEST_F(StubTableTest, FindLocatesTheEntryOfAStubAcrossTables)
{
   StubTable other = {};
   StubEntry one[1] = {{"StubTest_Name", nullptr, 0, 0}};
   other.entries = one;
   other.count = 1;
   ASSERT_TRUE(StubTable_Init(&other, nullptr));

   StubTable *t = nullptr;
   StubEntry *e = nullptr;
   ASSERT_TRUE(StubTable_Find(entries_[NAME].stub, &t, &e));
   EXPECT_EQ(t, &table_);
   EXPECT_EQ(e, &entries_[NAME]);
   ASSERT_TRUE(StubTable_Find(one[0].stub, &t, &e));
   EXPECT_EQ(t, &other);
   EXPECT_EQ(e, &one[0]);
   int unrelated = 0;
   EXPECT_FALSE(StubTable_Find(&unrelated, &t, &e));

   void *gone = one[0].stub;
   StubTable_Fini(&other);
   EXPECT_FALSE(StubTable_Find(gone, &t, &e));
   EXPECT_TRUE(StubTable_Find(entries_[ADD].stub, &t, &e));
}

TEST_F(StubTableTest, CallTargetRunsTheCurrentTargetWithTheRecord)
{
   StubCallRecord record = {&table_, &entries_[MISSING], nullptr};
   EXPECT_EQ(StubTable_CallTarget(&record), 1002u);
   uintptr_t (*withRecord)(const StubCallRecord *) = [](const StubCallRecord *r) {
      return (uintptr_t)(r->entry->owner * 10);
   };
   ASSERT_TRUE(StubTable_SetByName(&table_, "StubTest_Missing", (void *)withRecord));
   EXPECT_EQ(StubTable_CallTarget(&record), 20u);
}

TEST_F(StubTableTest, TracingAnUnknownStubStopsTheProcess)
{
   int unrelated = 0;
   EXPECT_DEATH(StubTable_TraceEnter(&unrelated, nullptr), "unknown stub");
}

}  // namespace
