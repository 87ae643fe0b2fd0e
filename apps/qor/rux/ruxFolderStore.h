/*
 * ruxFolderStore.h --
 *
 *    The shared-folder store the automation server's folder requests
 *    (opcodes 41-45, 100) work through: per VM root path it counts the
 *    folders, gives the folder at an index, looks a folder up by name,
 *    takes asynchronous changes (add or change, remove) that end through
 *    a completion, reports a change's outcome, and switches sharing on or
 *    off. This process has no store of its own: RuxFolderStore_Get gives
 *    NULL until one is installed (tests install a double).
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxSharedFolder.h"   /* the folder flags (RUX_SHAREDFOLDER_ENABLED ...) */

enum : uint32_t {
   RUX_FOLDER_TEXT_MAX = 256,        /* a text's room, its NUL included */
};

struct RuxFolderRecord {
   char name[RUX_FOLDER_TEXT_MAX];
   char hostPath[RUX_FOLDER_TEXT_MAX];
   uint32_t flags;
};

/* The handle pair of one change. */
struct RuxFolderChange {
   uint64_t first;
   uint64_t second;
};

/* Called once when a change ended (data: what the server registered). */
typedef void (*RuxFolderDoneFn)(void *unused, void *data, int status);

/*
 * Filled by the shared folders of the guest tools
 * (apps/qor/tools/sharedFolderStore.cpp) and set by SharedFolderStore_Install;
 * tests put a double in.
 */
struct RuxFolderStoreOps {
   RuxError (*count)(const char *root, uint32_t *count);
   RuxError (*getAt)(const char *root, uint32_t index, RuxFolderRecord *folder);
   RuxError (*lookup)(const char *root, const char *name, bool *exists, RuxFolderRecord *folder);
   RuxError (*openChange)(const char *root, RuxFolderChange *change);
   RuxError (*registerDone)(const RuxFolderChange *change, RuxFolderDoneFn done, void *data);
   RuxError (*submitSet)(const RuxFolderChange *change, const RuxFolderRecord *existing,
                         const char *hostPath, const char *name, bool existed, bool writable);
   RuxError (*submitRemove)(const RuxFolderChange *change, const RuxFolderRecord *folder);
   RuxError (*outcome)(const RuxFolderChange *change, RuxError *error, bool *finished);
   bool (*setSharing)(const char *root, bool enabled);
};

/* The store of this process, or NULL when it has none. */
const RuxFolderStoreOps *RuxFolderStore_Get(void);
/* Installs a store (NULL: none again); returns the previous one. */
const RuxFolderStoreOps *RuxFolderStore_Set(const RuxFolderStoreOps *ops);
