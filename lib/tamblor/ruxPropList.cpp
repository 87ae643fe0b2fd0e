/*
 * ruxPropList.cpp --
 *
 *    Property lists and their serialized form (tamblor/ruxPropList.h).
 */
#include "tamblor/ruxPropListInt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string.h>

#include "misc/mem.h"
#include "tamblor/ruxPropertyList.h"

RuxPropListWipeHook ruxPropListWipeHook = nullptr;

void
RuxPropListReleaseBytes(void *bytes, size_t length, bool secret)
{
   if (bytes == nullptr) {
      return;
   }
   if (secret) {
      explicit_bzero(bytes, length);
      if (ruxPropListWipeHook != nullptr) {
         ruxPropListWipeHook(bytes, length);
      }
   }
   free(bytes);
}

uint8_t *
RuxPropListCopyBytes(const uint8_t *data, int32_t size)
{
   if (size < 1 || data == nullptr) {
      return nullptr;
   }
   uint8_t *copy = (uint8_t *)MEM_ALLOC_OR_DIE((size_t)size);
   memcpy(copy, data, (size_t)size);
   return copy;
}

void
RuxPropList_Init(RuxPropList *list)
{
   if (list != nullptr) {
      list->head = nullptr;
   }
}

void
RuxPropList_Free(RuxPropList *list)
{
   if (list == nullptr) {
      return;
   }
   RuxPropEntry *entry = list->head;
   list->head = nullptr;
   while (entry != nullptr) {
      RuxPropEntry *next = entry->next;
      RuxPropEntry_Free(entry);
      entry = next;
   }
}

RuxError
RuxPropList_AddEntry(RuxPropList *list, int32_t id, int32_t type, RuxPropEntry **out)
{
   if (list == nullptr || out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropEntry *entry = (RuxPropEntry *)MEM_CALLOC_OR_DIE(1, sizeof *entry);
   entry->id = id;
   entry->type = type;
   entry->dirty = 1;
   RuxPropEntry **link = &list->head;
   while (*link != nullptr) {
      link = &(*link)->next;
   }
   *link = entry;
   *out = entry;
   return RUX_OK;
}

RuxError
RuxPropList_FindEntry(RuxPropList *list, int32_t id, int32_t type, int occurrence, bool create,
                      RuxPropEntry **out)
{
   if (list == nullptr || out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   int seen = 0;
   for (RuxPropEntry *entry = list->head; entry != nullptr; entry = entry->next) {
      if (entry->id != id || seen++ != occurrence) {
         continue;
      }
      *out = entry;
      if (type != RUX_PROPERTYTYPE_ANY && entry->type != type) {
         return RUX_E_TYPE_MISMATCH;
      }
      return RUX_OK;
   }
   if (!create) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   return RuxPropList_AddEntry(list, id, type, out);
}

namespace {

/* The entry a getter reads: the occurrence of the identifier, of the type. */
RuxError
RuxPropListGetEntry(RuxPropList *list, int32_t id, int occurrence, int32_t type, const void *out,
                    RuxPropEntry **entry)
{
   if (list == nullptr || out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   return RuxPropList_FindEntry(list, id, type, occurrence, false, entry);
}

/* The entry a setter writes: the first of the identifier, appended when absent. */
RuxError
RuxPropListSetEntry(RuxPropList *list, int32_t id, int32_t type, RuxPropEntry **entry)
{
   if (list == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxError error = RuxPropList_FindEntry(list, id, type, 0, true, entry);
   if (error == RUX_OK) {
      (*entry)->dirty = 1;
   }
   return error;
}

/* Replaces an entry's blob with a copy of size bytes (none for 0 or no data). */
void
RuxPropListStoreBlob(RuxPropEntry *entry, int32_t size, const uint8_t *data)
{
   RuxPropListReleaseBytes(entry->value.blob.data, (size_t)std::max(entry->value.blob.size, 0),
                           entry->secret);
   entry->value.blob.size = size;
   entry->value.blob.data = RuxPropListCopyBytes(data, size);
}

void
RuxPropListStoreString(RuxPropEntry *entry, const char *text)
{
   char *old = entry->value.strValue;
   RuxPropListReleaseBytes(old, old != nullptr ? strlen(old) + 1 : 0, entry->secret);
   entry->value.strValue = text != nullptr ? MEM_STRDUP_OR_DIE(text) : nullptr;
}

}  // namespace

RuxError
RuxPropList_GetString(RuxPropList *list, int32_t id, int occurrence, char **out)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_STRING, out, &entry);
   if (error == RUX_OK) {
      *out = entry->value.strValue != nullptr ? MEM_STRDUP_OR_DIE(entry->value.strValue) : nullptr;
   }
   return error;
}

RuxError
RuxPropList_GetInt(RuxPropList *list, int32_t id, int occurrence, int32_t *out)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_INTEGER, out, &entry);
   if (error == RUX_OK) {
      *out = entry->value.intValue;
   }
   return error;
}

RuxError
RuxPropList_GetBool(RuxPropList *list, int32_t id, int occurrence, bool *out)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_BOOL, out, &entry);
   if (error == RUX_OK) {
      *out = entry->value.boolValue;
   }
   return error;
}

RuxError
RuxPropList_GetInt64(RuxPropList *list, int32_t id, int occurrence, int64_t *out)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_INT64, out, &entry);
   if (error == RUX_OK) {
      *out = entry->value.int64Value;
   }
   return error;
}

RuxError
RuxPropList_GetPointer(RuxPropList *list, int32_t id, int occurrence, void **out)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_POINTER, out, &entry);
   if (error == RUX_OK) {
      *out = entry->value.ptrValue;
   }
   return error;
}

RuxError
RuxPropList_GetBlob(RuxPropList *list, int32_t id, int occurrence, int32_t *size, uint8_t **data)
{
   if (size == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropEntry *entry;
   RuxError error = RuxPropListGetEntry(list, id, occurrence, RUX_PROPERTYTYPE_BLOB, data, &entry);
   if (error == RUX_OK) {
      *size = entry->value.blob.size;
      *data = RuxPropListCopyBytes(entry->value.blob.data, entry->value.blob.size);
   }
   return error;
}

RuxError
RuxPropList_SetString(RuxPropList *list, int32_t id, const char *text)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_STRING, &entry);
   if (error == RUX_OK) {
      RuxPropListStoreString(entry, text);
   }
   return error;
}

RuxError
RuxPropList_SetInt(RuxPropList *list, int32_t id, int32_t value)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_INTEGER, &entry);
   if (error == RUX_OK) {
      entry->value.intValue = value;
   }
   return error;
}

RuxError
RuxPropList_SetBool(RuxPropList *list, int32_t id, bool value)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_BOOL, &entry);
   if (error == RUX_OK) {
      entry->value.boolValue = value;
   }
   return error;
}

RuxError
RuxPropList_SetInt64(RuxPropList *list, int32_t id, int64_t value)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_INT64, &entry);
   if (error == RUX_OK) {
      entry->value.int64Value = value;
   }
   return error;
}

RuxError
RuxPropList_SetPointer(RuxPropList *list, int32_t id, void *value)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_POINTER, &entry);
   if (error == RUX_OK) {
      entry->value.ptrValue = value;
   }
   return error;
}

RuxError
RuxPropList_SetBlob(RuxPropList *list, int32_t id, int32_t size, const uint8_t *data)
{
   RuxPropEntry *entry;
   RuxError error = RuxPropListSetEntry(list, id, RUX_PROPERTYTYPE_BLOB, &entry);
   if (error == RUX_OK) {
      RuxPropListStoreBlob(entry, size, data);
   }
   return error;
}

namespace {

const size_t ruxRecordHeader = 12;

uint32_t
RuxPropListReadU32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void
RuxPropListWriteU32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
   p[2] = (uint8_t)(v >> 16);
   p[3] = (uint8_t)(v >> 24);
}

/* Stores one record's value in its entry; the record's length is checked here. */
RuxError
RuxPropListStoreRecord(RuxPropEntry *entry, uint32_t type, const uint8_t *value, uint32_t length)
{
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER:
      if (length != 4) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      entry->value.intValue = (int32_t)RuxPropListReadU32(value);
      return RUX_OK;
   case RUX_PROPERTYTYPE_STRING:
      if (value[length - 1] != '\0') {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      RuxPropListStoreString(entry, (const char *)value);
      return RUX_OK;
   case RUX_PROPERTYTYPE_BOOL:
      if (length != 1) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      entry->value.boolValue = value[0] != 0;
      return RUX_OK;
   case RUX_PROPERTYTYPE_INT64:
      if (length != 8) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      entry->value.int64Value =
         (int64_t)((uint64_t)RuxPropListReadU32(value) | (uint64_t)RuxPropListReadU32(value + 4) << 32);
      return RUX_OK;
   case RUX_PROPERTYTYPE_BLOB:
      if (length > INT32_MAX) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      RuxPropListStoreBlob(entry, (int32_t)length, value);
      return RUX_OK;
   case RUX_PROPERTYTYPE_POINTER:
      if (length != 8) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      entry->value.ptrValue = (void *)(uintptr_t)RuxPropListReadU32(value);
      return RUX_OK;
   default:
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
}

RuxError
RuxPropListReadRecords(RuxPropList *list, const uint8_t *buffer, size_t length, bool replace)
{
   size_t offset = 0;
   while (length - offset > ruxRecordHeader) {
      const uint8_t *record = buffer + offset;
      int32_t id = (int32_t)RuxPropListReadU32(record);
      uint32_t type = RuxPropListReadU32(record + 4);
      uint32_t valueLength = RuxPropListReadU32(record + 8);
      if (valueLength < 1 || valueLength > length - offset - ruxRecordHeader) {
         return RUX_E_INVALID_SERIALIZED_DATA;
      }
      RuxPropEntry *entry = nullptr;
      RuxError error;
      if (!replace) {
         error = RuxPropList_AddEntry(list, id, (int32_t)type, &entry);
      } else {
         error = RuxPropList_FindEntry(list, id, RUX_PROPERTYTYPE_ANY, 0, true, &entry);
         if (error == RUX_OK && entry->type != (int32_t)type) {
            /*
             * Only an entry just appended takes the record's type: an
             * existing one keeps its own, so its value is freed as what
             * it is.
             */
            if (entry->type != RUX_PROPERTYTYPE_ANY) {
               return type != 0 ? RUX_E_TYPE_MISMATCH : RUX_E_UNRECOGNIZED_PROPERTY;
            }
            entry->type = (int32_t)type;
         }
      }
      if (error != RUX_OK) {
         return error;
      }
      error = RuxPropListStoreRecord(entry, type, record + ruxRecordHeader, valueLength);
      if (error != RUX_OK) {
         return error;
      }
      entry->dirty = 1;
      offset += ruxRecordHeader + valueLength;
   }
   return RUX_OK;
}

}  // namespace

RuxError
RuxPropList_Deserialize(RuxPropList *list, const uint8_t *buffer, size_t length, bool replace)
{
   if (list == nullptr || buffer == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxError error = RuxPropListReadRecords(list, buffer, length, replace);
   if (error != RUX_OK) {
      RuxPropList_Free(list);
   }
   return error;
}

RuxError
RuxPropList_DeserializeReplace(RuxPropList *list, const uint8_t *buffer, size_t length)
{
   return RuxPropList_Deserialize(list, buffer, length, true);
}

int
RuxPropList_Remove(RuxPropList *list, int32_t id)
{
   int removed = 0;
   for (RuxPropEntry **slot = list != nullptr ? &list->head : nullptr;
        slot != nullptr && *slot != nullptr;) {
      RuxPropEntry *entry = *slot;
      if (entry->id == id) {
         *slot = entry->next;
         RuxPropEntry_Free(entry);
         removed++;
      } else {
         slot = &entry->next;
      }
   }
   return removed;
}

RuxError
RuxPropList_MergeFrom(RuxPropList *list, RuxPropList *incoming)
{
   if (list == nullptr || incoming == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   /* Every identifier must keep its type before anything moves. */
   for (RuxPropEntry *in = incoming->head; in != nullptr; in = in->next) {
      for (RuxPropEntry *own = list->head; own != nullptr; own = own->next) {
         if (own->id == in->id) {
            if (own->type != in->type) {
               RuxPropList_Free(incoming);
               return RUX_E_TYPE_MISMATCH;
            }
            break;
         }
      }
   }
   while (incoming->head != nullptr) {
      RuxPropEntry *in = incoming->head;
      incoming->head = in->next;
      in->next = nullptr;
      RuxPropEntry **slot = &list->head;
      while (*slot != nullptr && (*slot)->id != in->id) {
         slot = &(*slot)->next;
      }
      if (*slot != nullptr) {
         RuxPropEntry *old = *slot;
         in->next = old->next;
         *slot = in;
         RuxPropEntry_Free(old);
      } else {
         *slot = in;
      }
   }
   return RUX_OK;
}

RuxError
RuxPropList_DeserializeMerge(RuxPropList *list, const uint8_t *buffer, size_t length)
{
   if (list == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxPropList incoming{nullptr};
   RuxError err = RuxPropList_Deserialize(&incoming, buffer, length, true);
   if (err != RUX_OK) {
      return err;
   }
   return RuxPropList_MergeFrom(list, &incoming);
}

RuxError
RuxPropList_Serialize(const RuxPropList *list, uint8_t **buffer, size_t *length)
{
   if (list == nullptr || buffer == nullptr || length == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *buffer = nullptr;
   *length = 0;
   /* The staging copy may hold secret values: wiped on every way out. */
   struct Staging {
      std::string bytes;
      ~Staging() { explicit_bzero(bytes.data(), bytes.size()); }
   } staging;
   std::string &out = staging.bytes;
   for (const RuxPropEntry *entry = list->head; entry != nullptr; entry = entry->next) {
      uint8_t value[8] = {0};
      const uint8_t *bytes = value;
      size_t size = 0;
      switch (entry->type) {
      case RUX_PROPERTYTYPE_INTEGER:
         RuxPropListWriteU32(value, (uint32_t)entry->value.intValue);
         size = 4;
         break;
      case RUX_PROPERTYTYPE_STRING:
         bytes = (const uint8_t *)(entry->value.strValue != nullptr ? entry->value.strValue : "");
         size = strlen((const char *)bytes) + 1;
         break;
      case RUX_PROPERTYTYPE_BOOL:
         value[0] = entry->value.boolValue ? 1 : 0;
         size = 1;
         break;
      case RUX_PROPERTYTYPE_INT64:
         RuxPropListWriteU32(value, (uint32_t)entry->value.int64Value);
         RuxPropListWriteU32(value + 4, (uint32_t)((uint64_t)entry->value.int64Value >> 32));
         size = 8;
         break;
      case RUX_PROPERTYTYPE_BLOB:
         /* A record carries at least one byte: an empty blob cannot travel. */
         if (entry->value.blob.size < 1 || entry->value.blob.data == nullptr) {
            return RUX_E_INVALID_PROPERTY_VALUE;
         }
         bytes = entry->value.blob.data;
         size = (size_t)entry->value.blob.size;
         break;
      case RUX_PROPERTYTYPE_POINTER:
         RuxPropListWriteU32(value, (uint32_t)(uintptr_t)entry->value.ptrValue);
         size = 8;
         break;
      default:
         return RUX_E_UNRECOGNIZED_PROPERTY;
      }
      uint8_t header[ruxRecordHeader];
      RuxPropListWriteU32(header, (uint32_t)entry->id);
      RuxPropListWriteU32(header + 4, (uint32_t)entry->type);
      RuxPropListWriteU32(header + 8, (uint32_t)size);
      out.append((const char *)header, sizeof header);
      out.append((const char *)bytes, size);
   }
   if (!out.empty()) {
      *buffer = (uint8_t *)MEM_ALLOC_OR_DIE(out.size());
      memcpy(*buffer, out.data(), out.size());
      *length = out.size();
   }
   return RUX_OK;
}
