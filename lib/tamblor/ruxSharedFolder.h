/*
 * ruxSharedFolder.h --
 *
 *    A virtual machine's shared folders in its VMDB configuration tree:
 *    the entries of the configuration state's shared-folder list are
 *    counted, read and looked up by name, and changed through a
 *    configuration request ("qor/cfgState/req/#") that the VM process
 *    applies once the request's "new" node names it.
 *
 *    Entries are the list's array elements "#<hex index>"; only those
 *    whose "present" reads true count. Paths given and returned are
 *    VMDB paths of at most VMDB_PATH_SIZE bytes.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "vmdb/vmdb.h"

/*
 * Names of the configuration state's shared-folder list and its entry
 * fields (a field that shares its name with a flag below says FIELD).
 */
#define RUX_SHAREDFOLDER_LIST "sharedFolder/"
#define RUX_SHAREDFOLDER_REQUEST_LIST "val/sharedFolder/"
#define RUX_SHAREDFOLDER_PRESENT "present"
#define RUX_SHAREDFOLDER_FIELD_ENABLED "enabled"
#define RUX_SHAREDFOLDER_HOST_PATH "hostPath"
#define RUX_SHAREDFOLDER_NAME "guestName"
#define RUX_SHAREDFOLDER_FIELD_READ_ACCESS "readAccess"
#define RUX_SHAREDFOLDER_FIELD_WRITE_ACCESS "writeAccess"
#define RUX_SHAREDFOLDER_EXPIRATION "expiration"
#define RUX_SHAREDFOLDER_NEVER_EXPIRES "never"
#define RUX_SHAREDFOLDER_REQUESTS "qor/cfgState/req/#"

/*
 * The flags of a shared folder as the automation interface gives and
 * takes them (RuxSharedFolder_GetNth reports only the write access; the
 * VM process's folder requests use them all).
 */
enum : uint32_t {
   RUX_SHAREDFOLDER_ENABLED = 0x1,
   RUX_SHAREDFOLDER_READ_ACCESS = 0x2,
   RUX_SHAREDFOLDER_WRITE_ACCESS = 0x4,
   RUX_SHAREDFOLDER_RUNTIME_ONLY = 0x8,
};

/* Buffer size of the texts read from entries. */
enum : int32_t { RUX_SHAREDFOLDER_TEXT_SIZE = 254 };

/* Present entries of the list at listPath: 0, or 16 on a VMDB error. */
RuxError RuxSharedFolder_Count(VmdbCtx *ctx, const char *listPath, int32_t *count);

/*
 * The index-th present entry: its host path and name (buffers of
 * RUX_SHAREDFOLDER_TEXT_SIZE bytes) and flags (4: writable). 3 missing
 * arguments or a negative index, 2000 fewer entries, 16 VMDB error.
 */
RuxError RuxSharedFolder_GetNth(VmdbCtx *ctx, const char *listPath, int32_t index,
                                char *hostPath, char *name, uint32_t *flags);

/* True with the entry's absolute path in entryPath when a present entry has the name (any case). */
bool RuxSharedFolder_FindByName(VmdbCtx *ctx, const char *listPath, const char *name,
                                char *entryPath);

/*
 * A configuration request of the VM at vmPath: a clone of ctx (freed by
 * the caller with Vmdb_FreeCtx) in an open transaction, positioned at a
 * new request element, whose absolute path is copied into requestPath.
 * 0 or 16.
 */
RuxError RuxSharedFolder_BeginRequest(VmdbCtx *ctx, const char *vmPath, VmdbCtx **requestCtx,
                                      char *requestPath);

/*
 * Writes an entry into the request's copy of the list (when useGivenEntry,
 * at the index that entryPath, "<list>/#<hex>", ends in; else at the copy's
 * next index), leaves its path in entryPath, names the request in
 * "../../new" and commits. 0, 3 or 16.
 */
RuxError RuxSharedFolder_Add(VmdbCtx *requestCtx, const char *requestPath, char *entryPath,
                             const char *hostPath, const char *name, bool useGivenEntry,
                             bool writable);

/*
 * Removes the entry at entryPath (ending in "#<hex index>"; only the index
 * counts) from the request's copy of the list: the later entries move down
 * by one and the last place is marked not present, its texts emptied. Names the request in
 * "../../new" and commits. 0, 3 or 16.
 */
RuxError RuxSharedFolder_Remove(VmdbCtx *requestCtx, const char *requestPath,
                                const char *entryPath);

/*
 * Sets ctx's callback data and function and registers a callback on its
 * current path (flags 3). 3 when both are missing.
 */
RuxError RuxSharedFolder_Watch(VmdbCtx *ctx, void *callbackData, void *callbackFn,
                               void *callback);
