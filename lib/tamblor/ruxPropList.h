/*
 * ruxPropList.h --
 *
 *    Property lists: the client's small typed key-value store, an ordered
 *    singly linked list of {identifier, type, value, dirty, secret}
 *    entries. An identifier may occur more than once; lookups take an
 *    occurrence index (0 the first) and new entries go to the end.
 *
 *    The list owns its entries and their strings and blobs; a secret
 *    entry's bytes are overwritten with zeros before they are freed. A
 *    handle entry holds a reference to its handle, dropped with the entry.
 *
 *    Serialized form (little-endian), shared with the VM process's command
 *    server: records {u32 identifier, u32 type, u32 length, length bytes}.
 *    Type 1 integer: 4 bytes; 2 string: a text whose last byte is 0; 3
 *    boolean: 1 byte; 5 64-bit integer: 8 bytes; 6 blob: any length; 7
 *    pointer: 8 bytes of which the first 4 are kept. Handles (4) do not
 *    travel. A reader stops when 12 bytes or fewer remain.
 *
 *    Every function answers RUX_E_INVALID_ARG (3) for a missing list or
 *    out pointer. Callers hold the lock of the handle that owns the list.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "tamblor/ruxApi.h"
#include "tamblor/ruxError.h"


enum RuxPropertyType : int32_t {
   RUX_PROPERTYTYPE_ANY = 0,
   RUX_PROPERTYTYPE_INTEGER = 1,
   RUX_PROPERTYTYPE_STRING = 2,
   RUX_PROPERTYTYPE_BOOL = 3,
   RUX_PROPERTYTYPE_HANDLE = 4,
   RUX_PROPERTYTYPE_INT64 = 5,
   RUX_PROPERTYTYPE_BLOB = 6,
   RUX_PROPERTYTYPE_POINTER = 7,
};

struct RuxPropEntry {
   int32_t id;
   int32_t type;
   union {
      int32_t intValue;
      bool boolValue;
      RuxHandle handleValue;
      int64_t int64Value;
      void *ptrValue;
      char *strValue;
      struct {
         uint8_t *data;
         int32_t size;
      } blob;
   } value;
   uint8_t dirty;
   uint8_t secret;
   RuxPropEntry *next;
};

struct RuxPropList {
   RuxPropEntry *head;   /* NULL: empty */
};

void RuxPropList_Init(RuxPropList *list);

/* Frees every entry (wiping secret values, releasing held handles). */
void RuxPropList_Free(RuxPropList *list);

/* Appends a new entry (value cleared, dirty 1, secret 0) and gives it. */
RuxError RuxPropList_AddEntry(RuxPropList *list, int32_t id, int32_t type, RuxPropEntry **out);

/*
 * The occurrence-th entry of the identifier. 0; RUX_E_TYPE_MISMATCH when
 * its type is not the given one (0: any), the entry still given;
 * RUX_E_UNRECOGNIZED_PROPERTY when absent, unless create appends one.
 */
RuxError RuxPropList_FindEntry(RuxPropList *list, int32_t id, int32_t type, int occurrence,
                               bool create, RuxPropEntry **out);

/* Getters: RUX_E_UNRECOGNIZED_PROPERTY when absent, RUX_E_TYPE_MISMATCH on a type clash. */
RuxError RuxPropList_GetString(RuxPropList *list, int32_t id, int occurrence, char **out);
RuxError RuxPropList_GetInt(RuxPropList *list, int32_t id, int occurrence, int32_t *out);
RuxError RuxPropList_GetBool(RuxPropList *list, int32_t id, int occurrence, bool *out);
RuxError RuxPropList_GetInt64(RuxPropList *list, int32_t id, int occurrence, int64_t *out);
RuxError RuxPropList_GetPointer(RuxPropList *list, int32_t id, int occurrence, void **out);
/* The bytes as a new copy (NULL when the size is 0 or there are none). */
RuxError RuxPropList_GetBlob(RuxPropList *list, int32_t id, int occurrence, int32_t *size,
                             uint8_t **data);

/*
 * Setters write the first entry of the identifier (appended when absent)
 * and mark it dirty; an entry of another type answers RUX_E_TYPE_MISMATCH
 * and stays as it was.
 */
RuxError RuxPropList_SetString(RuxPropList *list, int32_t id, const char *text);
RuxError RuxPropList_SetInt(RuxPropList *list, int32_t id, int32_t value);
RuxError RuxPropList_SetBool(RuxPropList *list, int32_t id, bool value);
RuxError RuxPropList_SetInt64(RuxPropList *list, int32_t id, int64_t value);
RuxError RuxPropList_SetPointer(RuxPropList *list, int32_t id, void *value);
/* Removes every entry of the identifier; the number removed. */
int RuxPropList_Remove(RuxPropList *list, int32_t id);
RuxError RuxPropList_SetBlob(RuxPropList *list, int32_t id, int32_t size, const uint8_t *data);

/*
 * Reads serialized records into the list: appended as new entries, or
 * with replace into the first entry of each identifier. On any error the
 * whole list is freed (entries from before the call too): 6004 for a
 * malformed record, 6000 for a type that does not travel, 2001 for a
 * replace that meets an entry of another type.
 */
RuxError RuxPropList_Deserialize(RuxPropList *list, const uint8_t *buffer, size_t length,
                                 bool replace);
RuxError RuxPropList_DeserializeReplace(RuxPropList *list, const uint8_t *buffer,
                                        size_t length);
/*
 * The replacing read for lists from outside the process: the records
 * are read apart first and merged only when all of them parsed and every
 * identifier keeps its type; on any error the list stays as it was.
 */
RuxError RuxPropList_DeserializeMerge(RuxPropList *list, const uint8_t *buffer, size_t length);
/*
 * Moves the entries of incoming into list (replacing the first entry of
 * each identifier); 2001, and nothing moved, when an identifier would
 * change its type. incoming is empty afterwards either way.
 */
RuxError RuxPropList_MergeFrom(RuxPropList *list, RuxPropList *incoming);

/*
 * Writes the list in the serialized form as a new buffer (free()) of
 * *length bytes; NULL and 0 for an empty list. A handle entry, or one of
 * an unknown type, answers RUX_E_UNRECOGNIZED_PROPERTY.
 */
RuxError RuxPropList_Serialize(const RuxPropList *list, uint8_t **buffer, size_t *length);
