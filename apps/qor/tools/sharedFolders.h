/*
 * sharedFolders.h --
 *
 *    The table of the folders the host shares with the guest. The folders
 *    are configured in the machine's VMDB tree, one element per folder
 *    under SHAREDFOLDERS_PATH; the table keeps the enabled ones and is
 *    rebuilt whenever that subtree changes, after which the change function
 *    given to SharedFolders_Init runs with the new table. The file server
 *    asks it which host path a share stands for, whether the guest may read
 *    or write it, and which shares carry a tag.
 *
 *    A failed rebuild empties the table and drops the context: the table
 *    stays empty until SharedFolders_Init runs again.
 *
 *    Main thread only (the VMDB callbacks run from the poll loop).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* The folders' subtree, relative to the VM root, and the names of a folder's values. */
#define SHAREDFOLDERS_PATH "qor/cfgState/val/sharedFolder/"
#define SHAREDFOLDERS_MARKER "#/"   /* the array's pattern, which is no folder */
#define SHAREDFOLDERS_ENABLED "enabled"
#define SHAREDFOLDERS_NAME "guestName"
#define SHAREDFOLDERS_HOST_PATH "hostPath"
#define SHAREDFOLDERS_TAGS "shareTags"
#define SHAREDFOLDERS_READ "readAccess"
#define SHAREDFOLDERS_WRITE "writeAccess"
#define SHAREDFOLDERS_FLAG0 "hostDefaultCase"   /* flags bit 0 */
#define SHAREDFOLDERS_FLAG1 "followSymlinks"    /* flags bit 1 */

/* Query results. */
enum {
   SHAREDFOLDERS_OK = 0,
   SHAREDFOLDERS_NO_SHARE_PART = 1,   /* also: neither reading nor writing allowed */
   SHAREDFOLDERS_NO_SUCH_SHARE = 7,
   SHAREDFOLDERS_ACCESS_DENIED = 8,
};

/* SharedFolders_GetMode's modes. */
enum { SHAREDFOLDERS_MODE_READ = 0, SHAREDFOLDERS_MODE_WRITE = 1, SHAREDFOLDERS_MODE_BOTH = 2 };

struct SharedFolder {
   std::string name;
   std::string hostPath;   /* environment references expanded */
   std::string tags;       /* comma-separated, empty when none */
   uint8_t readAllowed;
   uint8_t writeAllowed;
   uint32_t flags;
};

typedef std::vector<SharedFolder> SharedFolderTable;
typedef void (*SharedFoldersChangeFn)(const SharedFolderTable *table);

bool SharedFolders_Init(SharedFoldersChangeFn fn);
bool SharedFolders_Exit(void);
/*
 * Switches sharing on or off (on until switched): while off the table is
 * empty; switching rebuilds it and runs the change function. False when
 * the rebuild failed.
 */
bool SharedFolders_SetSharing(bool enabled);

/* Exact match first; for a guest of group L then a case-insensitive one. NULL when none. */
const SharedFolder *SharedFolders_Find(const char *name, size_t length);
int SharedFolders_GetAccess(const char *name, size_t length, bool *read, bool *write,
                            const char **hostPath);
/* The share is path's first component ('/' or '\\' separated). */
int SharedFolders_GetFlagsForPath(const char *path, size_t length, uint32_t *flags);
int SharedFolders_GetMode(const char *name, size_t length, int *mode);
/* access (low two bits): 0 read, 1 write, 2 both, 3 never. */
int SharedFolders_Open(const char *name, size_t length, uint32_t access, size_t *hostPathLength,
                       const char **hostPath);
bool SharedFolders_CheckMode(uint32_t access, bool writeAllowed, bool readAllowed);
bool SharedFolders_HasFlags(uint32_t flags, uint32_t wanted);

struct SharedFolderList {
   int count;
   char **names;   /* count owned texts */
};

/* The shares whose tag list holds tag as one item: a new list, or NULL when none. */
SharedFolderList *SharedFolders_ListByTag(const char *tag);
void SharedFolders_FreeList(SharedFolderList *list);

/* Walks the table's share names in order. */
struct SharedFoldersIter {
   size_t next;
};
SharedFoldersIter SharedFolders_IterBegin(void);
bool SharedFolders_IterNext(SharedFoldersIter *iter, const char **name, size_t *length,
                            bool *done);

/* The last encoded settings value a VMDB client wrote (the guest tools service hands it on). */
void SharedFolders_KeepSettings(const char *value);
const char *SharedFolders_GetSettings(void);
