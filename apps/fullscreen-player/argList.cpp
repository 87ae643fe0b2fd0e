/*
 * argList.cpp --
 *
 *    Lists of copied texts: the extra arguments of a VM-process launch.
 */
#include <cstdlib>
#include <cstring>

#include "fullscreen-player/okVmlist.h"
#include "log/log.h"

bool
ArgList_Append(ArgList *list, const char *text)
{
   ArgListNode *node = static_cast<ArgListNode *>(calloc(1, sizeof *node));
   char *copy = text != nullptr ? strdup(text) : nullptr;
   if (node == nullptr || copy == nullptr) {
      free(node);
      free(copy);
      return false;
   }
   node->text = copy;
   if (list->tail != nullptr) {
      list->tail->next = node;
   } else {
      list->head = node;
   }
   list->tail = node;
   return true;
}

ArgList
ArgList_Copy(const ArgList *list)
{
   ArgList copy = {};
   for (const ArgListNode *n = list != nullptr ? list->head : nullptr; n != nullptr; n = n->next) {
      ArgList_Append(&copy, n->text);
   }
   return copy;
}

void
ArgList_Free(ArgList *list)
{
   ArgListNode *n = list->head;
   while (n != nullptr) {
      ArgListNode *next = n->next;
      free(n->text);
      free(n);
      n = next;
   }
   list->head = list->tail = nullptr;
}

bool
ArgList_Flatten(const ArgList *list, const char **array, size_t slots)
{
   size_t i = 0;
   for (const ArgListNode *n = list->head; n != nullptr; n = n->next) {
      if (i == slots) {
         Log_Warning("ArgList_Flatten: array full; stopping\n");
         return false;
      }
      array[i++] = n->text;
   }
   return true;
}
