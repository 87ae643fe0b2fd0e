/*
 * vmcfgPolicyData.cpp --
 *
 *    Release of the policy code's parsed server data, one function per
 *    record kind, each freeing what it owns before the record itself.
 */
#include "vmcfg/vmcfgPolicyData.h"

#include <cstdlib>

void
PolicyFreeByteBuf(ByteBuf *buf)
{
   ByteBuf_Destroy(buf);
   buf->size = 0;
}

void
PolicyFreeValueList(PolicyValueList *list)
{
   if (list == nullptr) {
      return;
   }
   PolicyValueEntry *entry = list->first;
   while (entry != nullptr) {
      PolicyValueEntry *next = entry->next;
      free(entry->text);
      PolicyFreeByteBuf(&entry->bytes);
      free(entry);
      entry = next;
   }
   PolicyFreeByteBuf(&list->bytes);
   free(list);
}

static void
PolicyFreePlainList(PolicyPlainNode *node)
{
   while (node != nullptr) {
      PolicyPlainNode *next = node->next;
      free(node);
      node = next;
   }
}

void
PolicyFreeEntryTable(PolicyEntryTable *table)
{
   if (table == nullptr) {
      return;
   }
   if (table->entries != nullptr) {
      for (uint32_t i = 0; i < table->count; i++) {
         PolicyEntry *entry = &table->entries[i];
         PolicyFreeValueList(entry->values);
         PolicyFreePlainList(entry->firstList);
         PolicyFreePlainList(entry->secondList);
      }
   }
   free(table->entries);
   free(table);
}

void
PolicyFreePolicySet(PolicySet *set)
{
   if (set == nullptr) {
      return;
   }
   if (set->table != nullptr) {
      PolicyFreeEntryTable(*set->table);
      free(set->table);
   }
   PolicyTableNode *node = set->tables;
   while (node != nullptr) {
      PolicyTableNode *next = node->next;
      PolicyFreeEntryTable(node->table);
      free(node);
      node = next;
   }
   free(set);
}

void
PolicyFreeContextHolder(PolicyCtxHolder *holder)
{
   if (holder == nullptr) {
      return;
   }
   if (holder->ctx != nullptr) {
      Vmdb_FreeCtx(holder->ctx);
   }
   free(holder);
}

void
PolicyFreeServerRecords(PolicyServerRecord *first)
{
   PolicyServerRecord *record = first;
   while (record != nullptr) {
      PolicyServerRecord *next = record->next;
      free(record->name);
      free(record->text);
      PolicyFreeValueList(record->values);
      for (ByteBuf &buf : record->bytes) {
         PolicyFreeByteBuf(&buf);
      }
      free(record);
      record = next;
   }
}

/* A set held through an owned cell: the set, then the cell. */
static void
PolicyFreeSetCell(PolicySet **cell)
{
   if (cell != nullptr) {
      PolicyFreePolicySet(*cell);
      free(cell);
   }
}

int
PolicyFreeServerData(PolicyServerData *data)
{
   if (data == nullptr) {
      return 0;
   }
   PolicyFreeServerRecords(data->records);
   PolicyFreeContextHolder(data->ctxHolder);
   PolicyFreeSetCell(data->firstSet);
   if (data->secondSet != nullptr) {
      PolicyFreeSetCell(data->secondSet);
   }
   free(data);
   return 0;
}
