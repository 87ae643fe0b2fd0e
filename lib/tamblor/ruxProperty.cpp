/*
 * ruxProperty.cpp --
 *
 *    The generic property layer of automation handles: one typed value
 *    read or written at the place its descriptor names, the write check,
 *    and the identifier lists of Rux_GetProperties / Rux_SetProperties.
 */
#include "tamblor/ruxProperty.h"

#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "misc/base64.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxXmlDoc.h"
#include "unicode/unicode.h"
#include "vmdb/vmdb.h"

namespace {

/* One value of any descriptor type. */
struct RuxPropValue {
   int32_t i = 0;
   bool b = false;
   int64_t i64 = 0;
   char *s = nullptr;
   RuxHandle h = 0;
   void *p = nullptr;
   int32_t size = 0;
   uint8_t *data = nullptr;
};

bool
RuxPropInOwnList(const RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t type)
{
   return type != RUX_PROPERTYTYPE_HANDLE && (desc->location & record->ownListMask) != 0;
}

RuxError
RuxPropListGet(RuxPropList *list, int32_t id, int32_t type, RuxPropValue *v)
{
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: return RuxPropList_GetInt(list, id, 0, &v->i);
   case RUX_PROPERTYTYPE_STRING: return RuxPropList_GetString(list, id, 0, &v->s);
   case RUX_PROPERTYTYPE_BOOL: return RuxPropList_GetBool(list, id, 0, &v->b);
   case RUX_PROPERTYTYPE_INT64: return RuxPropList_GetInt64(list, id, 0, &v->i64);
   case RUX_PROPERTYTYPE_BLOB: return RuxPropList_GetBlob(list, id, 0, &v->size, &v->data);
   case RUX_PROPERTYTYPE_POINTER: return RuxPropList_GetPointer(list, id, 0, &v->p);
   case RUX_PROPERTYTYPE_HANDLE: {
      RuxPropEntry *entry = nullptr;
      RuxError err = RuxPropList_FindEntry(list, id, type, 0, false, &entry);
      if (err == RUX_OK) {
         v->h = entry->value.handleValue;
         Rux_AddRefHandle(v->h);
      }
      return err;
   }
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxPropListSet(RuxPropList *list, int32_t id, int32_t type, const RuxPropValue &v)
{
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: return RuxPropList_SetInt(list, id, v.i);
   case RUX_PROPERTYTYPE_STRING: return RuxPropList_SetString(list, id, v.s);
   case RUX_PROPERTYTYPE_BOOL: return RuxPropList_SetBool(list, id, v.b);
   case RUX_PROPERTYTYPE_INT64: return RuxPropList_SetInt64(list, id, v.i64);
   case RUX_PROPERTYTYPE_BLOB: return RuxPropList_SetBlob(list, id, v.size, v.data);
   case RUX_PROPERTYTYPE_POINTER: return RuxPropList_SetPointer(list, id, v.p);
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxPropOpGet(RuxHandleRecord *record, int32_t id, int32_t type, RuxPropValue *v)
{
   const RuxTypeOps *ops = record->ops;
   if (type == RUX_PROPERTYTYPE_HANDLE && id == RUX_PROPERTY_META_DATA_CONTAINER) {
      if (record->metadataContainer == 0) {
         return RUX_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
      }
      v->h = record->metadataContainer;
      Rux_AddRefHandle(v->h);
      return RUX_OK;
   }
   if (ops != nullptr) {
      switch (type) {
      case RUX_PROPERTYTYPE_INTEGER: if (ops->getInt) return ops->getInt(record, id, &v->i); break;
      case RUX_PROPERTYTYPE_STRING: if (ops->getString) return ops->getString(record, id, &v->s); break;
      case RUX_PROPERTYTYPE_BOOL: if (ops->getBool) return ops->getBool(record, id, &v->b); break;
      case RUX_PROPERTYTYPE_HANDLE: if (ops->getHandle) return ops->getHandle(record, id, &v->h); break;
      case RUX_PROPERTYTYPE_INT64: if (ops->getInt64) return ops->getInt64(record, id, &v->i64); break;
      case RUX_PROPERTYTYPE_BLOB:
         if (ops->getBlob) return ops->getBlob(record, id, &v->size, &v->data);
         break;
      case RUX_PROPERTYTYPE_POINTER: if (ops->getPointer) return ops->getPointer(record, id, &v->p); break;
      }
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxPropOpSet(RuxHandleRecord *record, int32_t id, int32_t type, const RuxPropValue &v)
{
   const RuxTypeOps *ops = record->ops;
   if (ops != nullptr) {
      switch (type) {
      case RUX_PROPERTYTYPE_INTEGER: if (ops->setInt) return ops->setInt(record, id, v.i); break;
      case RUX_PROPERTYTYPE_STRING: if (ops->setString) return ops->setString(record, id, v.s); break;
      case RUX_PROPERTYTYPE_BOOL: if (ops->setBool) return ops->setBool(record, id, v.b); break;
      case RUX_PROPERTYTYPE_HANDLE: if (ops->setHandle) return ops->setHandle(record, id, v.h); break;
      case RUX_PROPERTYTYPE_INT64: if (ops->setInt64) return ops->setInt64(record, id, v.i64); break;
      case RUX_PROPERTYTYPE_BLOB:
         if (ops->setBlob) return ops->setBlob(record, id, v.size, v.data);
         break;
      case RUX_PROPERTYTYPE_POINTER: if (ops->setPointer) return ops->setPointer(record, id, v.p); break;
      }
   }
   return RUX_E_UNRECOGNIZED_PROPERTY;
}

RuxError
RuxPropXmlGet(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t type,
              RuxPropValue *v)
{
   RuxXmlDoc *doc = record->xmlDoc;
   RuxXmlNode where = (RuxXmlNode)record->xmlContext;
   const char *key = desc->readPath;
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: return RuxXmlDoc_GetInt(doc, where, key, 0, &v->i);
   case RUX_PROPERTYTYPE_BOOL: {
      RuxError err = RuxXmlDoc_GetInt(doc, where, key, 0, &v->i);
      v->b = err == RUX_OK && v->i != 0;
      v->i = 0;
      return err;
   }
   case RUX_PROPERTYTYPE_INT64: {
      int32_t low = 0;
      RuxError err = RuxXmlDoc_GetInt(doc, where, key, 0, &low);
      v->i64 = low;
      return err;
   }
   case RUX_PROPERTYTYPE_STRING: return RuxXmlDoc_GetString(doc, where, key, 0, &v->s);
   case RUX_PROPERTYTYPE_BLOB: {
      char *text = nullptr;
      RuxError err = RuxXmlDoc_GetString(doc, where, key, 0, &text);
      if (err == RUX_E_NOT_FOUND) {
         return RUX_OK;
      }
      if (err != RUX_OK) {
         return err;
      }
      size_t length = 0;
      bool ok = Base64_DecodeAlloc(text, &v->data, &length);
      free(text);
      if (!ok) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      v->size = (int32_t)length;
      return RUX_OK;
   }
   }
   return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d cannot live in a document", desc->id);
}

RuxError
RuxPropXmlSet(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t type,
              const RuxPropValue &v)
{
   RuxXmlDoc *doc = record->xmlDoc;
   RuxXmlNode where = (RuxXmlNode)record->xmlContext;
   const char *key = desc->readPath;
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: return RuxXmlDoc_SetInt(doc, where, key, 0, v.i);
   case RUX_PROPERTYTYPE_BOOL: return RuxXmlDoc_SetInt(doc, where, key, 0, v.b ? 1 : 0);
   case RUX_PROPERTYTYPE_INT64: return RuxXmlDoc_SetInt(doc, where, key, 0, (int32_t)v.i64);
   case RUX_PROPERTYTYPE_STRING: return RuxXmlDoc_SetString(doc, where, key, 0, v.s);
   case RUX_PROPERTYTYPE_BLOB: {
      char *text = nullptr;
      if (!Base64_EasyEncode(v.data, (size_t)v.size, &text)) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      RuxError err = RuxXmlDoc_SetString(doc, where, key, 0, text);
      free(text);
      return err;
   }
   }
   return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d cannot live in a document", desc->id);
}

/*
 *----------------------------------------------------------------------
 * Location 2: the machine's VMDB tree
 *----------------------------------------------------------------------
 */

/* The options of a client running inside the product's user interface. */
const uint32_t kRuxPropUiClient = RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD |
                                  RUX_HOSTOPTION_NEVER_MOUNT_VMS | RUX_HOSTOPTION_DONT_REFRESH_UI;

RuxError
RuxPropVmdbError(VmdbError rc)
{
   if (rc == VMDB_E_ONE_OF) {
      return RUX_E_NOT_FOUND;
   }
   return rc < 0 ? RUX_E_VMDB : RUX_OK;
}

/* Whether the record's tree can be read: a read context, and for a UI client a resolving root. */
bool
RuxPropVmdbReachable(RuxHandleRecord *record)
{
   if (record->vmdbReadCtx == nullptr) {
      return false;
   }
   if ((RuxClient_GetHostOptions() & kRuxPropUiClient) == kRuxPropUiClient &&
       record->type == RUX_HANDLETYPE_VM &&
       (record->vmdbPath == nullptr || Vmdb_Exists(record->vmdbReadCtx, record->vmdbPath) != 0)) {
      return false;
   }
   return true;
}

bool
RuxPropHasOpGetter(const RuxTypeOps *ops, int32_t type)
{
   if (ops == nullptr) {
      return false;
   }
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: return ops->getInt != nullptr;
   case RUX_PROPERTYTYPE_STRING: return ops->getString != nullptr;
   case RUX_PROPERTYTYPE_BOOL: return ops->getBool != nullptr;
   case RUX_PROPERTYTYPE_INT64: return ops->getInt64 != nullptr;
   }
   return false;
}

/* The index of the identifier among the pending integer writes, or -1. */
int32_t
RuxPropPendingIndex(const RuxHandleRecord *record, int32_t id)
{
   const ItemArray &ids = record->pendingIntIds;
   if (ids.itemSize != sizeof(int32_t) || ids.buf.storage == nullptr) {
      return -1;
   }
   const int32_t *items = (const int32_t *)ids.buf.storage;
   for (uint32_t i = 0; i < ids.buf.size / sizeof(int32_t); i++) {
      if (items[i] == id) {
         return (int32_t)i;
      }
   }
   return -1;
}

void
RuxPropRecordPending(RuxHandleRecord *record, int32_t id, int32_t value)
{
   int32_t at = RuxPropPendingIndex(record, id);
   if (at >= 0) {
      ((int32_t *)record->pendingIntValues.buf.storage)[at] = value;
      return;
   }
   if (ItemArray_Append(&record->pendingIntIds, &id) &&
       !ItemArray_Append(&record->pendingIntValues, &value)) {
      ItemArray_SetCount(&record->pendingIntIds,
                         record->pendingIntIds.buf.size / sizeof(int32_t) - 1);
   }
}

/*
 * The context a read goes through: the write context of a working copy
 * whose read path or positions name a configuration command, else the
 * read context; positioned at the parent's path, then the handle's.
 */
VmdbCtx *
RuxHandle_SelectVmdbContext(RuxHandleRecord *record, const char *path)
{
   auto names = [](const char *text) {
      return text != nullptr && strstr(text, RUX_PROPERTY_CFG_COMMAND) != nullptr;
   };
   const char *parentPath = record->parent != nullptr ? record->parent->vmdbPath : nullptr;
   VmdbCtx *ctx = record->isWorkingCopy && record->vmdbWriteCtx != nullptr &&
                        (names(path) || names(parentPath) || names(record->vmdbPath))
                     ? record->vmdbWriteCtx
                     : record->vmdbReadCtx;
   if ((parentPath != nullptr && Vmdb_SetCurrentPath(ctx, parentPath) < 0) ||
       (record->vmdbPath != nullptr && Vmdb_SetCurrentPath(ctx, record->vmdbPath) < 0)) {
      return nullptr;
   }
   return ctx;
}

RuxError
RuxPropVmdbGet(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t type,
               RuxPropValue *v)
{
   const char *path = desc->readPath;
   if (!RuxPropVmdbReachable(record)) {
      if (type != RUX_PROPERTYTYPE_BLOB && (desc->flags & RUX_PROPERTYFLAG_FROM_CONFIG) != 0 &&
          RuxPropHasOpGetter(record->ops, type)) {
         RuxError err = RuxHandle_LoadConfig(record);
         return err != RUX_OK ? err : RuxPropOpGet(record, desc->id, type, v);
      }
      return RUX_E_VMDB_NOT_MOUNTED;
   }
   if (path == nullptr) {
      return type == RUX_PROPERTYTYPE_BLOB ? RUX_E_VMDB_NOT_MOUNTED : RUX_E_NOT_FOUND;
   }
   if (type == RUX_PROPERTYTYPE_INTEGER) {
      int32_t at = RuxPropPendingIndex(record, desc->id);
      if (at >= 0) {
         v->i = ((const int32_t *)record->pendingIntValues.buf.storage)[at];
         return RUX_OK;
      }
   }
   VmdbCtx *ctx = RuxHandle_SelectVmdbContext(record, path);
   if (ctx == nullptr) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   VmdbError rc = VMDB_S_OK;
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: rc = Vmdb_GetInt(ctx, path, &v->i); break;
   case RUX_PROPERTYTYPE_INT64: {
      int32_t low = 0;
      rc = Vmdb_GetInt(ctx, path, &low);
      v->i64 = low;
      break;
   }
   case RUX_PROPERTYTYPE_BOOL: rc = Vmdb_GetBool(ctx, path, &v->b); break;
   case RUX_PROPERTYTYPE_STRING:
      rc = Vmdb_GetAlloc(ctx, nullptr, path, &v->s);
      if (rc >= 0 && v->s == nullptr) {
         v->s = strdup("");
         if (v->s == nullptr) {
            return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         }
      }
      break;
   case RUX_PROPERTYTYPE_BLOB: {
      char text[RUX_PROPERTY_VMDB_BLOB_TEXT];
      rc = Vmdb_Get(ctx, path, text, sizeof text);
      if (rc >= 0) {
         size_t length = 0;
         if (!Base64_DecodeAlloc(text, &v->data, &length)) {
            v->data = nullptr;
            return RUX_LOG_ERROR(RUX_E_FAIL);
         }
         v->size = (int32_t)length;
      }
      break;
   }
   default:
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d cannot live in VMDB", desc->id);
   }
   RuxError err = RuxPropVmdbError(rc);
   if (err != RUX_OK) {
      free(v->s);
      v->s = nullptr;
   }
   return err;
}

/*
 * A write path that names an element selection ("<A>.../<B>/<choice>/...")
 * first selects the choice: the node the path names up to the end of the
 * second marker receives the segment after it.
 */
VmdbError
RuxPropWriteSelection(VmdbCtx *ctx, const char *path)
{
   const char *second = strstr(path, RUX_PROPERTY_SELECT_MARKER_B);
   if (strstr(path, RUX_PROPERTY_SELECT_MARKER_A) == nullptr || second == nullptr) {
      return VMDB_S_OK;
   }
   static_assert(sizeof RUX_PROPERTY_SELECT_MARKER_B - 1 == 6, "the cut is six characters");
   char node[VMDB_PATH_SIZE];
   size_t cut = (size_t)(second - path) + 6;
   if (cut >= sizeof node) {
      return VMDB_E_FAIL;
   }
   memcpy(node, path, cut);
   node[cut] = '\0';
   const char *choice = second + 6;
   choice += *choice == '/' ? 1 : 0;
   char value[VMDB_PATH_SIZE];
   size_t length = strcspn(choice, "/");
   if (length == 0 || length >= sizeof value) {
      return VMDB_S_OK;
   }
   memcpy(value, choice, length);
   value[length] = '\0';
   return Vmdb_Set(ctx, node, value);
}

RuxError
RuxPropVmdbSet(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t type,
               const RuxPropValue &v)
{
   const RuxHandleType *t = RuxType_Get(record->type);
   bool readPathWrites = t != nullptr && (t->flags & RUX_TYPEFLAG_WRITE_READ_PATH) != 0;
   const char *path = readPathWrites ? desc->readPath : desc->writePath;
   VmdbCtx *ctx = record->vmdbWriteCtx;
   if (ctx == nullptr || path == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_PROPERTY, "property %d has no VMDB write path",
                               desc->id);
   }
   /* The write position (type text) exists while the handle has an open edit. */
   if (record->typeText == nullptr) {
      return RUX_LOG_ERROR(RUX_E_REQUIRES_WORKING_COPY);
   }
   if (Vmdb_SetCurrentPath(ctx, record->typeText) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   if (readPathWrites) {
      RuxError err = RuxDevice_OnPropertyChanged(record, desc->id);
      if (err != RUX_OK) {
         return err;
      }
   } else if (RuxPropWriteSelection(ctx, path) < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "cannot select the element of %s", path);
   }
   VmdbError rc = VMDB_S_OK;
   switch (type) {
   case RUX_PROPERTYTYPE_INTEGER: rc = Vmdb_SetInt(ctx, path, v.i); break;
   case RUX_PROPERTYTYPE_INT64: rc = Vmdb_SetInt(ctx, path, (int32_t)v.i64); break;
   case RUX_PROPERTYTYPE_BOOL: rc = Vmdb_Set(ctx, path, v.b ? "1" : "0"); break;
   case RUX_PROPERTYTYPE_STRING: rc = Vmdb_Set(ctx, path, v.s); break;
   case RUX_PROPERTYTYPE_BLOB: {
      char *text = nullptr;
      if (!Base64_EasyEncode(v.data, (size_t)v.size, &text)) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      rc = Vmdb_Set(ctx, path, text);
      free(text);
      break;
   }
   default:
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d cannot live in VMDB", desc->id);
   }
   RuxError err = RuxPropVmdbError(rc);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR_MSG(err, "cannot write %s: %s", path, Vmdb_GetErrorText(rc));
   }
   if (type == RUX_PROPERTYTYPE_INTEGER) {
      RuxPropRecordPending(record, desc->id, v.i);
   }
   return RUX_OK;
}

/* Reads one value at its descriptor's place; the handle is locked by the caller. */
RuxError
RuxPropGet(RuxHandleRecord *record, int32_t id, int32_t type, RuxPropValue *v)
{
   const RuxPropertyDesc *desc = nullptr;
   RuxError err = RuxHandle_FindPropertyDesc(record, id, type, &desc);
   if (err != RUX_OK) {
      return err;
   }
   if (record->type == RUX_HANDLETYPE_PROPERTY_LIST) {
      return RuxPropListGet(&record->properties, id, type, v);
   }
   /*
    * A job keeps its results in result sets, not in a list of its own:
    * the common result properties are read from its current set by the
    * job type's getter slots, after the wait as before it.
    */
   if (record->type == RUX_HANDLETYPE_JOB && (desc->location & record->ownListMask) != 0) {
      return RuxPropOpGet(record, id, type, v);
   }
   if (RuxPropInOwnList(record, desc, type)) {
      return RuxPropListGet(&record->properties, id, type, v);
   }
   bool pointerOrHandle = type == RUX_PROPERTYTYPE_POINTER || type == RUX_PROPERTYTYPE_HANDLE;
   switch (desc->location) {
   case RUX_PROPLOC_XML:
      if (pointerOrHandle) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      return RuxPropXmlGet(record, desc, type, v);
   case RUX_PROPLOC_VMDB:
      if (pointerOrHandle) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      return RuxPropVmdbGet(record, desc, type, v);
   case RUX_PROPLOC_TYPE_OP:
      return RuxPropOpGet(record, id, type, v);
   case RUX_PROPLOC_NOWHERE:
      return type == RUX_PROPERTYTYPE_POINTER ? RUX_LOG_ERROR(RUX_E_FAIL) : RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d has location %u", id, desc->location);
}

RuxError
RuxPropSet(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t id, int32_t type,
           const RuxPropValue &v)
{
   if (type == RUX_PROPERTYTYPE_STRING && v.s == nullptr &&
       record->type != RUX_HANDLETYPE_PROPERTY_LIST) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (type == RUX_PROPERTYTYPE_BLOB && (v.size < 0 || (v.size > 0 && v.data == nullptr))) {
      return RUX_E_INVALID_ARG;
   }
   if (desc == nullptr) {
      RuxError err = RuxHandle_FindPropertyDesc(record, id, type, &desc);
      if (err != RUX_OK) {
         return err;
      }
   }
   if (record->type == RUX_HANDLETYPE_PROPERTY_LIST ||
       (desc != nullptr && RuxPropInOwnList(record, desc, type))) {
      return RuxPropListSet(&record->properties, id, type, v);
   }
   if (desc == nullptr) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   bool pointerOrHandle = type == RUX_PROPERTYTYPE_POINTER || type == RUX_PROPERTYTYPE_HANDLE;
   switch (desc->location) {
   case RUX_PROPLOC_XML:
      if (pointerOrHandle) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      return RuxPropXmlSet(record, desc, type, v);
   case RUX_PROPLOC_VMDB:
      if (pointerOrHandle) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      return RuxPropVmdbSet(record, desc, type, v);
   case RUX_PROPLOC_TYPE_OP:
      return RuxPropOpSet(record, id, type, v);
   case RUX_PROPLOC_NOWHERE:
      return RUX_OK;
   }
   return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "property %d has location %u", id, desc->location);
}

/* Runs the read locked, clearing the outputs first. */
RuxError
RuxPropGetLocked(RuxHandleRecord *record, int32_t id, int32_t type, RuxPropValue *v)
{
   *v = RuxPropValue{};
   if (record == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxHandle_Lock(record);
   RuxError err = RuxPropGet(record, id, type, v);
   RuxHandle_Unlock(record);
   return err;
}

RuxError
RuxPropSetLocked(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t id, int32_t type,
                 const RuxPropValue &v)
{
   if (record == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxHandle_Lock(record);
   RuxError err = RuxPropSet(record, desc, id, type, v);
   RuxHandle_Unlock(record);
   return err;
}

}  // namespace

RuxError
RuxHandle_CheckWritable(RuxHandleRecord *record, const RuxPropertyDesc *desc)
{
   int32_t type = record->type;
   if (type == RUX_HANDLETYPE_JOB || type == RUX_HANDLETYPE_PROPERTY_LIST ||
       type == RUX_HANDLETYPE_HOST_OBJECT) {
      return RUX_OK;
   }
   if (record->isWorkingCopy) {
      if (record->sharedEdit == 1) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "handle 0x%x is a shared working copy",
                                  (unsigned)record->handle.load());
      }
      return RUX_OK;
   }
   if (desc != nullptr && (desc->flags & RUX_PROPERTYFLAG_NO_WORKING_COPY) != 0) {
      return RUX_OK;
   }
   return RUX_E_REQUIRES_WORKING_COPY;
}

#define RUX_PROP_GETTER(Name, TYPE, T, field)                                        \
   RuxError RuxHandle_Get##Name##Property(RuxHandleRecord *record, int32_t id, T *out) \
   {                                                                                  \
      RuxPropValue v;                                                                 \
      *out = {};                                                                      \
      RuxError err = RuxPropGetLocked(record, id, TYPE, &v);                          \
      *out = v.field;                                                                 \
      return err;                                                                     \
   }
#define RUX_PROP_SETTER(Name, TYPE, T, field)                                        \
   RuxError RuxHandle_Set##Name##Property(RuxHandleRecord *record,                     \
                                          const RuxPropertyDesc *desc, int32_t id,     \
                                          T value)                                     \
   {                                                                                  \
      RuxPropValue v;                                                                 \
      v.field = value;                                                                \
      return RuxPropSetLocked(record, desc, id, TYPE, v);                             \
   }

RUX_PROP_GETTER(Int, RUX_PROPERTYTYPE_INTEGER, int32_t, i)
RUX_PROP_GETTER(String, RUX_PROPERTYTYPE_STRING, char *, s)
RUX_PROP_GETTER(Bool, RUX_PROPERTYTYPE_BOOL, bool, b)
RUX_PROP_GETTER(Handle, RUX_PROPERTYTYPE_HANDLE, RuxHandle, h)
RUX_PROP_GETTER(Int64, RUX_PROPERTYTYPE_INT64, int64_t, i64)
RUX_PROP_GETTER(Pointer, RUX_PROPERTYTYPE_POINTER, void *, p)
RUX_PROP_SETTER(Int, RUX_PROPERTYTYPE_INTEGER, int32_t, i)
RUX_PROP_SETTER(Bool, RUX_PROPERTYTYPE_BOOL, bool, b)
RUX_PROP_SETTER(Handle, RUX_PROPERTYTYPE_HANDLE, RuxHandle, h)
RUX_PROP_SETTER(Int64, RUX_PROPERTYTYPE_INT64, int64_t, i64)
RUX_PROP_SETTER(Pointer, RUX_PROPERTYTYPE_POINTER, void *, p)

RuxError
RuxHandle_SetStringProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t id,
                            const char *value)
{
   RuxPropValue v;
   v.s = const_cast<char *>(value);
   return RuxPropSetLocked(record, desc, id, RUX_PROPERTYTYPE_STRING, v);
}

RuxError
RuxHandle_GetBlobProperty(RuxHandleRecord *record, int32_t id, int32_t *size, uint8_t **out)
{
   RuxPropValue v;
   *size = 0;
   *out = nullptr;
   RuxError err = RuxPropGetLocked(record, id, RUX_PROPERTYTYPE_BLOB, &v);
   *size = v.size;
   *out = v.data;
   return err;
}

RuxError
RuxHandle_SetBlobProperty(RuxHandleRecord *record, const RuxPropertyDesc *desc, int32_t id,
                          int32_t size, const uint8_t *data)
{
   RuxPropValue v;
   v.size = size;
   v.data = const_cast<uint8_t *>(data);
   return RuxPropSetLocked(record, desc, id, RUX_PROPERTYTYPE_BLOB, v);
}

RuxError
RuxHandle_GetPropertiesV(RuxHandleRecord *record, int32_t first, va_list args)
{
   for (int32_t id = first; id >= 1; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(record, id);
      if (desc == nullptr) {
         Log_Message("RUX: handle 0x%x (type %d) has no property %d\n",
                     (unsigned)record->handle.load(), record->type.load(), id);
         return RUX_E_UNRECOGNIZED_PROPERTY;
      }
      RuxError err = RUX_E_UNRECOGNIZED_PROPERTY;
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER:
         err = RuxHandle_GetIntProperty(record, id, va_arg(args, int32_t *));
         break;
      case RUX_PROPERTYTYPE_STRING:
         err = RuxHandle_GetStringProperty(record, id, va_arg(args, char **));
         break;
      case RUX_PROPERTYTYPE_BOOL:
         err = RuxHandle_GetBoolProperty(record, id, va_arg(args, bool *));
         break;
      case RUX_PROPERTYTYPE_HANDLE:
         err = RuxHandle_GetHandleProperty(record, id, va_arg(args, RuxHandle *));
         break;
      case RUX_PROPERTYTYPE_INT64:
         err = RuxHandle_GetInt64Property(record, id, va_arg(args, int64_t *));
         break;
      case RUX_PROPERTYTYPE_BLOB: {
         int32_t *size = va_arg(args, int32_t *);
         err = RuxHandle_GetBlobProperty(record, id, size, va_arg(args, uint8_t **));
         break;
      }
      case RUX_PROPERTYTYPE_POINTER:
         err = RuxHandle_GetPointerProperty(record, id, va_arg(args, void **));
         break;
      }
      if (err != RUX_OK) {
         return RUX_LOG_ERROR_MSG(err, "reading property %d", id);
      }
   }
   return RUX_OK;
}

RuxError
RuxHandle_SetPropertiesV(RuxHandleRecord *record, int32_t first, va_list args)
{
   for (int32_t id = first; id >= 1; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(record, id);
      if (desc == nullptr) {
         return RUX_E_UNRECOGNIZED_PROPERTY;
      }
      RuxError err = RuxHandle_CheckWritable(record, desc);
      if (err != RUX_OK) {
         return err;
      }
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER:
         err = RuxHandle_SetIntProperty(record, desc, id, va_arg(args, int32_t));
         break;
      case RUX_PROPERTYTYPE_STRING: {
         const char *text = va_arg(args, const char *);
         if (text != nullptr && !Unicode_IsBufferValid(text, -1, STRING_ENCODING_UTF8)) {
            return RUX_E_INVALID_UTF8_STRING;
         }
         err = RuxHandle_SetStringProperty(record, desc, id, text);
         break;
      }
      case RUX_PROPERTYTYPE_BOOL:
         err = RuxHandle_SetBoolProperty(record, desc, id, va_arg(args, int) != 0);
         break;
      case RUX_PROPERTYTYPE_HANDLE:
         err = RuxHandle_SetHandleProperty(record, desc, id, va_arg(args, RuxHandle));
         break;
      case RUX_PROPERTYTYPE_INT64:
         err = RuxHandle_SetInt64Property(record, desc, id, va_arg(args, int64_t));
         break;
      case RUX_PROPERTYTYPE_BLOB: {
         int32_t size = va_arg(args, int32_t);
         err = RuxHandle_SetBlobProperty(record, desc, id, size, va_arg(args, const uint8_t *));
         break;
      }
      case RUX_PROPERTYTYPE_POINTER:
         err = RuxHandle_SetPointerProperty(record, desc, id, va_arg(args, void *));
         break;
      default:
         err = RUX_E_UNRECOGNIZED_PROPERTY;
      }
      if (err != RUX_OK) {
         return err;
      }
   }
   return RUX_OK;
}

namespace {

RuxHandleRecord *
RuxPropLookup(RuxHandle handle)
{
   RuxHandleRecord *record = RuxHandle_Lookup(handle, 0, nullptr);
   return record != nullptr && record->type != RUX_HANDLETYPE_NONE ? record : nullptr;
}

}  // namespace

RuxError
Rux_GetPropertiesVargs(RuxHandle handle, int32_t first, va_list args)
{
   RuxHandleRecord *record = RuxPropLookup(handle);
   if (record == nullptr) {
      return RUX_E_INVALID_HANDLE;
   }
   RuxHandle_Lock(record);
   RuxError err = RuxHandle_GetPropertiesV(record, first, args);
   RuxHandle_Unlock(record);
   return err;
}

RuxError
Rux_SetPropertiesVargs(RuxHandle handle, int32_t first, va_list args)
{
   RuxHandleRecord *record = RuxPropLookup(handle);
   if (record == nullptr) {
      return RUX_E_INVALID_HANDLE;
   }
   RuxHandle_Lock(record);
   RuxError err = RuxHandle_SetPropertiesV(record, first, args);
   RuxHandle_Unlock(record);
   return err;
}

RuxError
Rux_GetProperties(RuxHandle handle, int32_t first, ...)
{
   va_list args;
   va_start(args, first);
   RuxError err = Rux_GetPropertiesVargs(handle, first, args);
   va_end(args);
   return err;
}

RuxError
Rux_SetProperties(RuxHandle handle, int32_t first, ...)
{
   va_list args;
   va_start(args, first);
   RuxError err = Rux_SetPropertiesVargs(handle, first, args);
   va_end(args);
   return err;
}

/*
 * The type of a handle's property (its descriptor's RUX_PROPERTYTYPE_), in
 * *type; nothing is stored on failure.
 */
RuxError
Rux_GetPropertyType(RuxHandle handle, int32_t id, int32_t *type)
{
   if (type == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxHandleRecord *record = RuxPropLookup(handle);
   if (record == nullptr) {
      return RUX_E_INVALID_HANDLE;
   }
   RuxHandle_Lock(record);
   const RuxPropertyDesc *desc = id >= 1 ? RuxProperty_FindDesc(record, id) : nullptr;
   RuxHandle_Unlock(record);
   if (desc == nullptr) {
      return RUX_E_UNRECOGNIZED_PROPERTY;
   }
   *type = desc->type;
   return RUX_OK;
}

int
RuxProperty_FormatList(char *buffer, size_t size, bool values, RuxHandleRecord *record,
                       int32_t first, va_list args)
{
   if (buffer == nullptr || size == 0) {
      return 0;
   }
   size_t used = 0;
   buffer[0] = '\0';
   auto add = [&](const char *format, auto... more) {
      if (used + 1 >= size) {
         return;
      }
      int n = snprintf(buffer + used, size - used, format, more...);
      used = n < 0 ? used : std::min(size - 1, used + (size_t)n);
   };
   bool firstEntry = true;
   for (int32_t id = first; id >= 1; id = va_arg(args, int32_t)) {
      const RuxPropertyDesc *desc = RuxProperty_FindDesc(record, id);
      if (desc == nullptr || desc->type < 1 || desc->type > 7) {
         add("%s(property %d is unknown)", firstEntry ? "" : ", ", id);
         break;
      }
      add("%s%s", firstEntry ? "" : ", ", desc->name != nullptr ? desc->name : "");
      firstEntry = false;
      void *ptr = va_arg(args, void *);
      if (desc->type == RUX_PROPERTYTYPE_BLOB) {
         (void)va_arg(args, void *);
         continue;
      }
      if (!values || ptr == nullptr) {
         continue;
      }
      switch (desc->type) {
      case RUX_PROPERTYTYPE_INTEGER: add("=%d", *(int32_t *)ptr); break;
      case RUX_PROPERTYTYPE_STRING: {
         const char *s = *(char **)ptr;
         add("=\"%s\"", s != nullptr ? s : "");
         break;
      }
      case RUX_PROPERTYTYPE_BOOL: add("=%s", *(bool *)ptr ? "true" : "false"); break;
      case RUX_PROPERTYTYPE_INT64: add("=%lld", (long long)*(int64_t *)ptr); break;
      case RUX_PROPERTYTYPE_HANDLE: add("=0x%x", (unsigned)*(RuxHandle *)ptr); break;
      case RUX_PROPERTYTYPE_POINTER: add("=%p", *(void **)ptr); break;
      }
   }
   return (int)used;
}
