/*
 * listenerList.cpp --
 *
 *    The listener lists and the process-wide list of lists (newest first).
 */
#include "qor/listenerList/listenerList.h"

#include "misc/mem.h"

#include <cstdlib>

// Keeps callbacks in linked entries that their list owns, and chains the lists themselves from
// gAllLists through nextList. Creating a list and adding an entry both push at the head;
// destroying a list takes it off the chain before its entries and the list are freed.
struct ListenerListEntry {
   ListenerListFn callback;
   void *data;
   ListenerListEntry *next;
};

namespace {

ListenerList *gAllLists;

}  // namespace

ListenerList *
ListenerList_Create(void)
{
   auto *list = static_cast<ListenerList *>(MEM_CALLOC_OR_DIE(1, sizeof(ListenerList)));
   list->nextList = gAllLists;
   gAllLists = list;
   return list;
}

bool
ListenerList_Add(ListenerList *list, ListenerListFn callback, void *data)
{
   auto *entry = static_cast<ListenerListEntry *>(MEM_ALLOC_OR_DIE(sizeof(ListenerListEntry)));
   entry->callback = callback;
   entry->data = data;
   entry->next = list->head;
   list->head = entry;
   return true;
}

void
ListenerList_Notify(ListenerList *list, int32_t first, int32_t second)
{
   // The entry is read again after its callback returns, so a callback must not destroy this list.
   // An entry it adds goes in front and is not called in this round.
   for (ListenerListEntry *e = list->head; e != nullptr; e = e->next) {
      if (e->callback != nullptr) {
         e->callback(e->data, first, second);
      }
   }
}

void
ListenerList_Destroy(ListenerList *list)
{
   if (list == nullptr) {
      return;
   }
   // link addresses the pointer that leads to a list, so the head needs no special case: with C,
   // B, A chained, destroying B sets C's nextList to A.
   for (ListenerList **link = &gAllLists; *link != nullptr; link = &(*link)->nextList) {
      if (*link == list) {
         *link = list->nextList;
         break;
      }
   }
   ListenerListEntry *e = list->head;
   while (e != nullptr) {
      ListenerListEntry *next = e->next;
      free(e);
      e = next;
   }
   free(list);
}

void
ListenerList_DestroyAll(void)
{
   // Each call unlinks the head, which is what moves the loop on.
   while (gAllLists != nullptr) {
      ListenerList_Destroy(gAllLists);
   }
}
