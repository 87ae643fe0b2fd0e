/*
 * ruxPropertyList.h --
 *
 *    Property lists as automation handles of their own (type 9), and the
 *    list operations that handle-valued entries, appends of typed values
 *    from argument lists, copies and moves need. A property-list handle's
 *    type data is its RuxPropList; its operations run with its lock held.
 *    The list operations without a handle assume the caller holds the
 *    lock of the handle that owns the list.
 *
 *    Values in argument lists: an integer or boolean as int, a string as
 *    const char *, a handle as RuxHandle, a 64-bit integer as one int64_t,
 *    a blob as (int32_t size, const uint8_t *data), a pointer as void *.
 *    Readers pass a pointer to each (a blob: int32_t *, uint8_t **).
 */
#pragma once

#include <cstdarg>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxPropList.h"

/* A new empty property-list handle: 3 without out, 1002 when none can be made. */
RuxError RuxPropertyList_Create(RuxHandle *out);

/* Appends one entry per (identifier, value) pair, the list ended by identifier 0. */
RuxError RuxPropertyList_SetProperties(RuxHandle handle, int32_t firstId, ...);
RuxError RuxPropertyList_AppendV(RuxPropList *list, int32_t firstId, va_list args);

/*
 * Copies the first entry of each identifier out (strings and blobs as new
 * copies, handles with a new reference); identifiers the list lacks leave
 * their output unchanged.
 */
RuxError RuxPropertyList_GetProperties(RuxHandle handle, int32_t firstId, ...);

/* Frees every entry; 3 unless a property-list handle. */
RuxError RuxPropertyList_Clear(RuxHandle handle);

/* The index-th handle entry of the identifier, with a new reference. */
RuxError RuxPropertyList_GetHandle(RuxPropList *list, int32_t id, int index, RuxHandle *out);
/* Stores a handle (with a reference) in the identifier's first entry. */
RuxError RuxPropertyList_SetHandle(RuxPropList *list, int32_t id, RuxHandle handle);
/* Unlinks and frees the first entry of the identifier; success also when none. */
RuxError RuxPropertyList_Remove(RuxPropList *list, int32_t id);
/* Moves every entry of the identifier (0: every entry) to the end of dest, in order. */
RuxError RuxPropertyList_MoveEntries(RuxPropList *source, int32_t id, RuxPropList *dest);
/* Copies one typed value from source to dest (type 7 copies nothing). */
RuxError RuxPropertyList_CopyOne(RuxPropList *source, int32_t id, int32_t type,
                                 RuxPropList *dest);
/*
 * A deep copy into *out (appended): identifiers, types, dirty flags (or
 * cleared), secret flags; strings and blobs copied, handles referenced.
 */
RuxError RuxPropertyList_Duplicate(RuxPropList *source, RuxPropList *out, bool clearDirty);
void RuxPropertyList_ClearEntries(RuxPropList *list);

/* Frees one entry: wipes a secret value, releases a held handle. */
void RuxPropEntry_Free(RuxPropEntry *entry);

/* The property-list type's destroy slot: frees the list. */
void RuxPropertyList_Destroy(void *typeData);
