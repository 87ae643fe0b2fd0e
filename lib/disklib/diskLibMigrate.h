/*
 * diskLibMigrate.h --
 *
 *    Disk migration in two phases: the start writes a complete copy of a
 *    disk beside it in another kind; the commit swaps the copy into the
 *    source's place, the abort deletes the copy. Between the phases the
 *    source is untouched and the copy is complete and closed.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLibCreate.h"

struct CryptoCipher;
struct DiskKeyList;
struct KeySafeUserRing;

/*
 * The encryption options of a create, clone or migrate operation (owned
 * by the caller). An encrypted create without a cipher takes the key
 * cache's into cipher; it puts a new, empty key list into keyList while
 * it runs and frees it again; an encrypted child takes the parent's
 * cipher and lists the parent's keys there.
 */
struct DiskLibOpParams {
   bool encrypt;                     /* an encrypted new disk */
   const CryptoCipher *cipher;       /* of new keys, or NULL */
   const KeySafeUserRing *keyCache;  /* locks the new disk's key safe; not owned */
   DiskKeyList *keyList;             /* or NULL */
};

/* A record with the cipher the "cipherName" option names; NULL when it names none. */
DiskLibOpParams *DiskLib_AllocOpParams(bool encrypt);
/* Frees the record and a key list it holds (NULL accepted). */
void DiskLib_FreeOpParams(DiskLibOpParams *params);
void DiskLib_OpParamsSetKeys(DiskLibOpParams *params, const KeySafeUserRing *keyCache);
/* Kind 1 for a missing record or cipher. */
DiskLibError DiskLib_OpParamsSetContext(DiskLibOpParams *params, const CryptoCipher *cipher);

/* What the start leaves for the commit or the abort (owned by the caller). */
struct DiskLibMigration {
   KeySafeUserRing *newKeys;      /* a copy of the operation's key cache, or NULL */
   KeySafeUserRing *sourceKeys;   /* a copy of the source's, or NULL */
   char *sourcePath;
   char *newPath;
};

/*
 * Copies the disk at sourcePath into a new disk described by params (its
 * path is replaced by one derived from sourcePath; kinds 2, 3, 7, 8 and
 * 22). A disk with a parent becomes a new child of that parent holding
 * the disk's own sectors (kinds 2, 7 and 22). A failed start leaves no
 * copy; kind 11 when a key cache cannot be copied.
 */
DiskLibError DiskLib_Migrate(const char *sourcePath, const KeySafeUserRing *sourceKeys,
                             const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                             void *progressData, DiskLibMigration **migration);
/*
 * Migrates the disk at sourcePath into an encrypted (or decrypted) copy
 * as opParams says: monolithic sources stay monolithic, preallocated
 * ones preallocated (a disk with a parent never counts as preallocated);
 * target, when given, names the kind (and its compression) instead.
 */
DiskLibError DiskLib_ReencryptStart(const char *sourcePath, const KeySafeUserRing *sourceKeys,
                                    DiskLibOpParams *opParams, const DiskLibCreateParams *target,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskLibMigration **migration);
/*
 * Puts the copy in the source's place: the source moves aside, the copy
 * moves to its path, and only then is the source deleted. A source that
 * may not be deleted keeps its place and the copy is deleted. Frees the
 * record.
 */
DiskLibError DiskLib_MigrateCommit(DiskLibMigration *migration);
/* The same as DiskLib_MigrateCommit. */
DiskLibError DiskLib_ReencryptCommit(DiskLibMigration *migration);
/* Deletes the copy and frees the record. */
void DiskLib_MigrateAbort(DiskLibMigration *migration);
