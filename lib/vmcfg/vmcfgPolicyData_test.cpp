/*
 * vmcfgPolicyData_test.cpp --
 *
 *    Release of the policy server data: a fully populated tree goes with
 *    nothing left behind (the sanitizer build checks every block, the
 *    VMDB reference count shows the context went), and the partial shapes
 *    the policy code produces are released as they stand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vmcfg/vmcfgPolicyData.h"

namespace {

template <typename T>
T *
Zeroed()
{
   return static_cast<T *>(calloc(1, sizeof(T)));
}

void
Fill(ByteBuf *buf, const char *text)
{
   ByteBuf_Init(buf);
   ASSERT_TRUE(ByteBuf_Append(buf, text, (uint32_t)strlen(text)));
}

PolicyValueList *
MakeValues(int count)
{
   PolicyValueList *list = Zeroed<PolicyValueList>();
   Fill(&list->bytes, "list");
   for (int i = 0; i < count; i++) {
      PolicyValueEntry *entry = Zeroed<PolicyValueEntry>();
      entry->text = strdup("value");
      Fill(&entry->bytes, "bytes");
      entry->next = list->first;
      list->first = entry;
   }
   return list;
}

PolicyPlainNode *
MakePlainList(int count)
{
   PolicyPlainNode *first = nullptr;
   for (int i = 0; i < count; i++) {
      PolicyPlainNode *node = Zeroed<PolicyPlainNode>();
      node->data = node;   /* not owned: must not be freed on its own */
      node->next = first;
      first = node;
   }
   return first;
}

PolicyEntryTable *
MakeTable(uint32_t count)
{
   PolicyEntryTable *table = Zeroed<PolicyEntryTable>();
   table->count = count;
   table->entries = static_cast<PolicyEntry *>(calloc(count + 1, sizeof(PolicyEntry)));
   for (uint32_t i = 0; i < count; i++) {
      table->entries[i].values = i % 2 == 0 ? MakeValues(2) : nullptr;
      table->entries[i].firstList = MakePlainList(3);
      table->entries[i].secondList = MakePlainList((int)i);
   }
   return table;
}

PolicySet **
MakeSetCell(int extraTables)
{
   PolicySet *set = Zeroed<PolicySet>();
   set->table = Zeroed<PolicyEntryTable *>();
   *set->table = MakeTable(3);
   for (int i = 0; i < extraTables; i++) {
      PolicyTableNode *node = Zeroed<PolicyTableNode>();
      node->table = i == 0 ? MakeTable(0) : MakeTable(2);
      node->next = set->tables;
      set->tables = node;
   }
   PolicySet **cell = Zeroed<PolicySet *>();
   *cell = set;
   return cell;
}

PolicyServerRecord *
MakeRecords(int count)
{
   PolicyServerRecord *first = nullptr;
   for (int i = 0; i < count; i++) {
      PolicyServerRecord *record = Zeroed<PolicyServerRecord>();
      record->name = strdup("server");
      record->text = i == 0 ? nullptr : strdup("text");
      record->values = MakeValues(i);
      for (ByteBuf &buf : record->bytes) {
         Fill(&buf, "record bytes");
      }
      record->next = first;
      first = record;
   }
   return first;
}

}  // namespace

TEST(VmCfgPolicyData, WholeTreeIsReleased)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   struct Shape {
      bool secondSet;
      int records;
   };
   for (Shape shape : {Shape{true, 3}, Shape{false, 1}, Shape{false, 0}}) {
      PolicyServerData *data = Zeroed<PolicyServerData>();
      data->ctxHolder = Zeroed<PolicyCtxHolder>();
      ASSERT_EQ(Vmdb_AllocCtx(db, &data->ctxHolder->ctx), 0);
      data->records = MakeRecords(shape.records);
      data->serverFlags = 0xdeadbeef;
      data->firstSet = MakeSetCell(2);
      data->secondSet = shape.secondSet ? MakeSetCell(1) : nullptr;
      EXPECT_EQ(PolicyFreeServerData(data), 0);
      /* The context went with its holder: only the test's own reference is left. */
      EXPECT_EQ(Vmdb_AddDbRef(db), 2);
      EXPECT_EQ(Vmdb_ReleaseDb(db), 1);
   }
   Vmdb_ReleaseDb(db);
}

TEST(VmCfgPolicyData, EmptyShapes)
{
   EXPECT_EQ(PolicyFreeServerData(nullptr), 0);
   PolicyFreeServerRecords(nullptr);
   PolicyFreeContextHolder(nullptr);
   PolicyFreePolicySet(nullptr);
   PolicyFreeEntryTable(nullptr);
   PolicyFreeValueList(nullptr);

   /* A holder without a context, a set without its main table, a table of no entries. */
   PolicyServerData *data = Zeroed<PolicyServerData>();
   data->ctxHolder = Zeroed<PolicyCtxHolder>();
   data->firstSet = Zeroed<PolicySet *>();
   *data->firstSet = Zeroed<PolicySet>();
   EXPECT_EQ(PolicyFreeServerData(data), 0);

   PolicyEntryTable *table = Zeroed<PolicyEntryTable>();
   table->entries = static_cast<PolicyEntry *>(calloc(1, sizeof(PolicyEntry)));
   PolicyFreeEntryTable(table);
}

TEST(VmCfgPolicyData, ByteBufReleaseTwiceIsHarmless)
{
   ByteBuf buf;
   Fill(&buf, "some bytes");
   PolicyFreeByteBuf(&buf);
   EXPECT_EQ(buf.storage, nullptr);
   EXPECT_EQ(buf.size, 0u);
   EXPECT_EQ(buf.capacity, 0u);
   PolicyFreeByteBuf(&buf);
   EXPECT_EQ(buf.storage, nullptr);
   EXPECT_EQ(buf.size, 0u);
}
