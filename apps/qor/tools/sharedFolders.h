/*
 * sharedFolders.h --
 *
 *    The shared folder table as the guest tools service asks it: the
 *    shares that carry a tag. The table itself is not kept yet, so no
 *    lookup finds anything.
 */
#pragma once

struct SharedFolderList {
   int count;
   char **names;   /* count owned texts */
};

/* The shares tagged with tag: a new list, or NULL when none is found. */
SharedFolderList *SharedFolders_ListByTag(const char *tag);
void SharedFolders_FreeList(SharedFolderList *list);
