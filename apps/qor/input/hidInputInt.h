/*
 * hidInputInt.h --
 *
 *    Helpers over event lists shared by the input module's files.
 */
#pragma once

#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInput.h"

inline HidEvent *
HidEventOf(PoolNode *node)
{
   return static_cast<HidEvent *>(PoolList_Payload(node));
}

/*
 * Walks a list of events in order; fn(event) answers whether the event is
 * to be removed (its node goes back to the list's pool after fn returns).
 */
template <typename Fn>
void
HidEvents_Filter(PoolList *list, Fn fn)
{
   PoolNode *prev = nullptr;
   PoolNode *n = list->head;
   while (n != nullptr) {
      PoolNode *next = n->next;
      if (fn(HidEventOf(n))) {
         PoolList_RemoveNext(list, prev);
      } else {
         prev = n;
      }
      n = next;
   }
}
