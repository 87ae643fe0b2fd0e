/*
 * sharedFolders.cpp --
 *
 *    The shared folder table's lookup by tag (see sharedFolders.h).
 */
#include "qor/tools/sharedFolders.h"

#include <cstdlib>

SharedFolderList *
SharedFolders_ListByTag(const char *tag)
{
   (void)tag;
   return nullptr;
}

void
SharedFolders_FreeList(SharedFolderList *list)
{
   if (list == nullptr) {
      return;
   }
   for (int i = 0; i < list->count; i++) {
      free(list->names[i]);
   }
   free(list->names);
   free(list);
}
