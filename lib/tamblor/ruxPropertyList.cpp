/*
 * ruxPropertyList.cpp --
 *
 *    Property-list handles and the handle-aware list operations
 *    (tamblor/ruxPropertyList.h).
 */
#include "tamblor/ruxPropertyList.h"

#include <cstdlib>
#include <cstring>

#include "misc/mem.h"
#include "tamblor/ruxPropListInt.h"
#include "unicode/unicode.h"

// Frees an entry together with what it owns, chosen by its type: a string or blob buffer, or one
// reference on a handle. The functions below that fill or copy entries give each entry its own
// buffer or reference, so freeing one entry leaves the others intact. Integers, booleans and raw
// pointers own nothing; the target of a pointer property is left alone. A null entry is ignored.
void
RuxPropEntry_Free(RuxPropEntry *entry)
{
   if (entry == nullptr) {
      return;
   }
   switch (entry->type) {
   case RUX_PROPERTYTYPE_STRING: {
      char *text = entry->value.strValue;
      // The length includes the terminator, so "abc" gives 4 bytes. It is measured here because a
      // string entry, unlike a blob, carries no size.
      RuxPropListReleaseBytes(text, text != nullptr ? strlen(text) + 1 : 0, entry->secret);
      break;
   }
   case RUX_PROPERTYTYPE_BLOB:
      RuxPropListReleaseBytes(entry->value.blob.data,
                              entry->value.blob.size > 0 ? (size_t)entry->value.blob.size : 0,
                              entry->secret);
      break;
   case RUX_PROPERTYTYPE_HANDLE:
      Rux_ReleaseHandle(entry->value.handleValue);
      break;
   default:
      break;
   }
   free(entry);
}

// Takes the handle's typeData and ends the list's life: first the entries, then the list structure
// itself, which RuxPropertyList_Create allocated separately.
void
RuxPropertyList_Destroy(void *typeData)
{
   RuxPropList *list = (RuxPropList *)typeData;
   RuxPropList_Free(list);
   free(list);
}

// Drops the entries but keeps the list structure, so the handle that owns it stays valid and can
// be filled again.
void
RuxPropertyList_ClearEntries(RuxPropList *list)
{
   RuxPropList_Free(list);
}

// The output is set to the invalid handle before anything can fail, so a caller that ignores the
// error does not go on with a stale value. The real handle is written only after the list is
// attached to its record.
RuxError
RuxPropertyList_Create(RuxHandle *out)
{
   if (out == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *out = RUX_INVALID_HANDLE;
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_PROPERTY_LIST, nullptr, nullptr,
                                             nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   // Zeroed memory gives a null head, which is how the walks in this file recognise an empty list.
   RuxPropList *list = (RuxPropList *)MEM_CALLOC_OR_DIE(1, sizeof *list);
   record->typeData = list;
   *out = record->handle;
   return RUX_OK;
}

// Adds one entry for each (identifier, value) pair and stops at the first identifier below 1. The
// descriptor's type alone decides how many arguments are consumed and how wide they are, so a
// value passed with the wrong C type also shifts the arguments after it. For a blob of 3 bytes the
// caller passes id, 3, data, and the next argument is read as an identifier. On an error, entries
// added by earlier pairs stay in the list. The caller holds any lock that is needed.
RuxError
RuxPropertyList_AppendV(RuxPropList *list, int32_t firstId, va_list args)
{
   for (int32_t id = firstId; id >= 1; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(nullptr, id);
      if (desc == nullptr) {
         return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "no property %d", id);
      }
      RuxPropEntry *entry;
      RuxError error = RuxPropList_AddEntry(list, id, desc->type, &entry);
      if (error != RUX_OK) {
         return error;
      }
      // Taken from the descriptor and kept in the entry, because RuxPropEntry_Free sees only the
      // entry when it releases the bytes.
      entry->secret = (desc->flags & RUX_PROPERTYFLAG_SECRET) != 0;
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER: entry->value.intValue = va_arg(args, int32_t); break;
      case RUX_PROPERTYTYPE_POINTER: entry->value.ptrValue = va_arg(args, void *); break;
      // A bool is promoted to int when passed through an ellipsis, so it has to be read as int.
      case RUX_PROPERTYTYPE_BOOL: entry->value.boolValue = va_arg(args, int) != 0; break;
      // The caller must pass a real 64-bit value; a plain literal such as 5 is only an int and
      // needs a cast.
      case RUX_PROPERTYTYPE_INT64: entry->value.int64Value = va_arg(args, int64_t); break;
      case RUX_PROPERTYTYPE_STRING: {
         const char *text = va_arg(args, const char *);
         // Checked before the copy is made, so text that is not UTF-8 is never stored. A null
         // string is accepted and stored as null.
         if (text != nullptr && !Unicode_IsBufferValid(text, -1, STRING_ENCODING_UTF8)) {
            return RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING);
         }
         entry->value.strValue = text != nullptr ? MEM_STRDUP_OR_DIE(text) : nullptr;
         break;
      }
      case RUX_PROPERTYTYPE_HANDLE: {
         RuxHandle handle = va_arg(args, RuxHandle);
         // The list takes its own reference; the caller keeps the one it had and still has to
         // release it.
         Rux_AddRefHandle(handle);
         entry->value.handleValue = handle;
         break;
      }
      case RUX_PROPERTYTYPE_BLOB: {
         int32_t size = va_arg(args, int32_t);
         const uint8_t *data = va_arg(args, const uint8_t *);
         entry->value.blob.size = size;
         entry->value.blob.data = RuxPropListCopyBytes(data, size);
         break;
      }
      default:
         return RUX_LOG_ERROR(RUX_E_UNRECOGNIZED_PROPERTY);
      }
   }
   return RUX_OK;
}

namespace {

/* The list of a property-list handle, or NULL. */
RuxHandleRecord *
RuxPropertyListLookup(RuxHandle handle, RuxPropList **list)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(handle, RUX_HANDLETYPE_PROPERTY_LIST, &data);
   *list = (RuxPropList *)data;
   return record;
}

/* Copies one found entry out by the descriptor's type. */
RuxError
RuxPropertyListCopyOut(const RuxPropEntry *entry, int32_t type, va_list *args)
{
   switch (type) {
   case RUX_PROPERTYTYPE_STRING: {
      char **out = va_arg(*args, char **);
      *out = entry->value.strValue != nullptr ? MEM_STRDUP_OR_DIE(entry->value.strValue) : nullptr;
      return RUX_OK;
   }
   // Writes through a bool pointer, although the same property is passed in as an int when it is
   // set.
   case RUX_PROPERTYTYPE_BOOL: *va_arg(*args, bool *) = entry->value.boolValue; return RUX_OK;
   case RUX_PROPERTYTYPE_HANDLE: {
      RuxHandle *out = va_arg(*args, RuxHandle *);
      *out = entry->value.handleValue;
      Rux_AddRefHandle(*out);
      return RUX_OK;
   }
   case RUX_PROPERTYTYPE_INT64: *va_arg(*args, int64_t *) = entry->value.int64Value; return RUX_OK;
   case RUX_PROPERTYTYPE_BLOB: {
      int32_t *size = va_arg(*args, int32_t *);
      uint8_t **data = va_arg(*args, uint8_t **);
      *size = entry->value.blob.size;
      *data = RuxPropListCopyBytes(entry->value.blob.data, entry->value.blob.size);
      return RUX_OK;
   }
   case RUX_PROPERTYTYPE_POINTER: *va_arg(*args, void **) = entry->value.ptrValue; return RUX_OK;
   default: *va_arg(*args, int32_t *) = entry->value.intValue; return RUX_OK;
   }
}

/* Skips the output pointers of an identifier the list lacks. */
void
RuxPropertyListSkipOut(int32_t type, va_list *args)
{
   (void)va_arg(*args, void *);
   if (type == RUX_PROPERTYTYPE_BLOB) {
      (void)va_arg(*args, void *);
   }
}

}  // namespace

// The lookup comes before va_start, so the early return needs no va_end. The lock is held over the
// whole append, so other users of the lock see the batch as a unit.
RuxError
RuxPropertyList_SetProperties(RuxHandle handle, int32_t firstId, ...)
{
   RuxPropList *list;
   RuxHandleRecord *record = RuxPropertyListLookup(handle, &list);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_HANDLE);
   }
   va_list args;
   va_start(args, firstId);
   RuxHandle_Lock(record);
   RuxError error = RuxPropertyList_AppendV(list, firstId, args);
   RuxHandle_Unlock(record);
   va_end(args);
   return error;
}

// Reads (identifier, output pointer) pairs until an identifier below 1 or the first error. Outputs
// filled before an error stay filled, and the caller owns them.
RuxError
RuxPropertyList_GetProperties(RuxHandle handle, int32_t firstId, ...)
{
   RuxPropList *list;
   RuxHandleRecord *record = RuxPropertyListLookup(handle, &list);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   va_list args;
   va_start(args, firstId);
   RuxError error = RUX_OK;
   RuxHandle_Lock(record);
   for (int32_t id = firstId; id >= 1 && error == RUX_OK; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(nullptr, id);
      if (desc == nullptr) {
         error = RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "no property %d", id);
         break;
      }
      RuxPropEntry *entry = nullptr;
      // The search accepts any type so that an entry stored under another type is reported as a
      // mismatch instead of passing for an absent one. The result is judged by the entry pointer,
      // which stays null when nothing is found.
      RuxPropList_FindEntry(list, id, RUX_PROPERTYTYPE_ANY, 0, false, &entry);
      if (entry == nullptr) {
         // An absent property is not an error: its output keeps the value it had, so callers
         // should initialise it. Its pointers must still be consumed, one or two for a blob, or
         // the next identifier would be read from the wrong argument.
         RuxPropertyListSkipOut(desc->type, &args);
      } else if (entry->type != desc->type) {
         /* Reading one type's value as another's would misread its bytes. */
         error = RUX_LOG_ERROR_MSG(RUX_E_TYPE_MISMATCH, "property %d holds type %d", id,
                                   entry->type);
      } else {
         error = RuxPropertyListCopyOut(entry, desc->type, &args);
      }
   }
   RuxHandle_Unlock(record);
   va_end(args);
   return error;
}

RuxError
RuxPropertyList_Clear(RuxHandle handle)
{
   RuxPropList *list;
   RuxHandleRecord *record = RuxPropertyListLookup(handle, &list);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   RuxPropertyList_ClearEntries(list);
   RuxHandle_Unlock(record);
   return RUX_OK;
}

// Works on a bare list and takes no lock itself. The index picks among several entries with the
// same identifier, and the returned handle carries a new reference that the caller must release.
RuxError
RuxPropertyList_GetHandle(RuxPropList *list, int32_t id, int index, RuxHandle *out)
{
   if (list == nullptr || out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropEntry *entry;
   RuxError error = RuxPropList_FindEntry(list, id, RUX_PROPERTYTYPE_HANDLE, index, false, &entry);
   if (error != RUX_OK) {
      return error;
   }
   *out = entry->value.handleValue;
   Rux_AddRefHandle(*out);
   return RUX_OK;
}

RuxError
RuxPropertyList_SetHandle(RuxPropList *list, int32_t id, RuxHandle handle)
{
   if (list == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropEntry *entry;
   // The true argument asks for the entry to be created when the list has none, where
   // RuxPropertyList_GetHandle passes false.
   RuxError error = RuxPropList_FindEntry(list, id, RUX_PROPERTYTYPE_HANDLE, 0, true, &entry);
   if (error != RUX_OK) {
      return error;
   }
   // The new reference is taken before the old one is released. If the same handle is set again
   // and the list holds its only reference, the count goes 1, 2, 1; the other order would bring it
   // to 0 and end the handle while it is still stored.
   Rux_AddRefHandle(handle);
   RuxHandle old = entry->value.handleValue;
   entry->value.handleValue = handle;
   entry->dirty = 1;
   Rux_ReleaseHandle(old);
   return RUX_OK;
}

RuxError
RuxPropertyList_Remove(RuxPropList *list, int32_t id)
{
   if (list == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   // Walking the address of each link lets the head be unlinked in the same way as a later entry.
   // Only the first entry with the identifier is removed, and an absent identifier still returns
   // success.
   for (RuxPropEntry **link = &list->head; *link != nullptr; link = &(*link)->next) {
      if ((*link)->id == id) {
         RuxPropEntry *entry = *link;
         *link = entry->next;
         RuxPropEntry_Free(entry);
         break;
      }
   }
   return RUX_OK;
}

// Relinks the entries themselves, so no value is copied and no reference count changes. Identifier
// 0 moves everything. Order is kept: moving 5 from a source of 5, 7, 5 to a destination holding 9
// leaves 7 in the source and 9, 5, 5 in the destination.
RuxError
RuxPropertyList_MoveEntries(RuxPropList *source, int32_t id, RuxPropList *dest)
{
   if (source == nullptr || dest == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropEntry **tail = &dest->head;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   for (RuxPropEntry **link = &source->head; *link != nullptr;) {
      RuxPropEntry *entry = *link;
      if (id != 0 && entry->id != id) {
         // The link advances only past an entry that stays. After an unlink it already points at
         // the following entry, and advancing again would skip one.
         link = &entry->next;
         continue;
      }
      *link = entry->next;
      // Cut off from the source before being attached, so the destination ends at this entry and
      // not in the rest of the source.
      entry->next = nullptr;
      *tail = entry;
      tail = &entry->next;
   }
   return RUX_OK;
}

// Copies one property through the typed getter and setter of the given type. When the getter
// fails, its error is returned and the destination is not touched.
RuxError
RuxPropertyList_CopyOne(RuxPropList *source, int32_t id, int32_t type, RuxPropList *dest)
{
   if (source == nullptr || dest == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxError error;
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: {
      int32_t v;
      error = RuxPropList_GetInt(source, id, 0, &v);
      return error != RUX_OK ? error : RuxPropList_SetInt(dest, id, v);
   }
   case RUX_PROPERTYTYPE_STRING: {
      char *v = nullptr;
      error = RuxPropList_GetString(source, id, 0, &v);
      if (error == RUX_OK) {
         error = RuxPropList_SetString(dest, id, v);
      }
      // The getter's copy belongs to this function and is freed on both paths; it starts as null
      // so that this also holds when the getter fails.
      free(v);
      return error;
   }
   case RUX_PROPERTYTYPE_BOOL: {
      bool v;
      error = RuxPropList_GetBool(source, id, 0, &v);
      return error != RUX_OK ? error : RuxPropList_SetBool(dest, id, v);
   }
   case RUX_PROPERTYTYPE_HANDLE: {
      RuxHandle v;
      error = RuxPropertyList_GetHandle(source, id, 0, &v);
      if (error == RUX_OK) {
         error = RuxPropertyList_SetHandle(dest, id, v);
         // Gives back the reference from RuxPropertyList_GetHandle; the destination has taken its
         // own.
         Rux_ReleaseHandle(v);
      }
      return error;
   }
   case RUX_PROPERTYTYPE_INT64: {
      int64_t v;
      error = RuxPropList_GetInt64(source, id, 0, &v);
      return error != RUX_OK ? error : RuxPropList_SetInt64(dest, id, v);
   }
   case RUX_PROPERTYTYPE_BLOB: {
      int32_t size = 0;
      uint8_t *data = nullptr;
      error = RuxPropList_GetBlob(source, id, 0, &size, &data);
      if (error == RUX_OK) {
         error = RuxPropList_SetBlob(dest, id, size, data);
      }
      free(data);
      return error;
   }
   case RUX_PROPERTYTYPE_POINTER:
      return RUX_OK;
   default:
      return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "cannot copy property %d of type %d",
                               id, type);
   }
}

// Adds a copy of each entry to the output list, repeated identifiers included, without emptying
// that list first. If an entry has an unknown type, the copies made before it remain there and the
// caller has to free them.
RuxError
RuxPropertyList_Duplicate(RuxPropList *source, RuxPropList *out, bool clearDirty)
{
   if (source == nullptr || out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   for (const RuxPropEntry *from = source->head; from != nullptr; from = from->next) {
      if (from->type < RUX_PROPERTYTYPE_INTEGER || from->type > RUX_PROPERTYTYPE_POINTER) {
         return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "property %d has type %d",
                                  from->id, from->type);
      }
      RuxPropEntry *to;
      RuxPropList_AddEntry(out, from->id, from->type, &to);
      // With clearDirty the copy starts out as unmodified; otherwise pending changes stay marked
      // in it.
      to->dirty = clearDirty ? 0 : from->dirty;
      /* A copied secret is wiped when freed, as its original is. */
      to->secret = from->secret;
      switch (from->type) {
      case RUX_PROPERTYTYPE_STRING:
         to->value.strValue =
            from->value.strValue != nullptr ? MEM_STRDUP_OR_DIE(from->value.strValue) : nullptr;
         break;
      case RUX_PROPERTYTYPE_BLOB:
         to->value.blob.size = from->value.blob.size;
         to->value.blob.data = RuxPropListCopyBytes(from->value.blob.data, from->value.blob.size);
         break;
      case RUX_PROPERTYTYPE_HANDLE:
         to->value.handleValue = from->value.handleValue;
         Rux_AddRefHandle(to->value.handleValue);
         break;
      default:
         // Plain values are copied whole. For a pointer property this copies the address only, so
         // both lists refer to the same object.
         to->value = from->value;
         break;
      }
   }
   return RUX_OK;
}
