/*
 * ruxMetadata.cpp --
 *
 *    Metadata containers over a document's elements (tamblor/ruxMetadata.h).
 */
#include "tamblor/ruxMetadata.h"

#include <cstdlib>

namespace {

/* Finds (or, with create, makes) the container element and its two children. */
RuxError
RuxMetadataFind(RuxXmlDoc *doc, RuxXmlNode parent, bool create, RuxXmlNode *container,
                RuxMetadataInfo *info)
{
   auto find = [&](RuxXmlNode under, const char *key, RuxXmlNode *out) {
      return create ? RuxXmlDoc_FindOrAddContainer(doc, under, key, out)
                    : RuxXmlDoc_FindContainer(doc, under, key, 0, out);
   };
   RuxError err = find(parent, RUX_METADATA_CONTAINER, container);
   if (err == RUX_OK) {
      err = find(*container, RUX_METADATA_VALUES, &info->values);
   }
   if (err == RUX_OK) {
      err = find(*container, RUX_METADATA_EVENTS, &info->events);
   }
   return err;
}

RuxError
RuxMetadataMake(RuxXmlDoc *doc, RuxXmlNode parent, RuxHandleRecord *owner, bool create,
                RuxHandle *out)
{
   *out = 0;
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_METADATA_CONTAINER, doc, owner,
                                             nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   RuxMetadataInfo *info = (RuxMetadataInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      Rux_ReleaseHandle(record->handle);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   info->owner = owner;
   record->typeData = info;
   RuxXmlNode container = nullptr;
   RuxError err = RuxMetadataFind(doc, parent, create, &container, info);
   if (err != RUX_OK) {
      Rux_ReleaseHandle(record->handle);
      return err;
   }
   record->xmlContext = (uintptr_t)container;
   *out = record->handle;
   return RUX_OK;
}

}  // namespace

RuxError
RuxMetadata_Create(RuxXmlDoc *doc, RuxXmlNode parent, RuxHandleRecord *owner, RuxHandle *out)
{
   return RuxMetadataMake(doc, parent, owner, true, out);
}

RuxError
RuxMetadata_Open(RuxXmlDoc *doc, RuxXmlNode parent, RuxHandleRecord *owner, RuxHandle *out)
{
   return RuxMetadataMake(doc, parent, owner, false, out);
}

RuxError
RuxMetadata_Rebind(RuxHandle container, RuxXmlDoc *doc, RuxXmlNode parent)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(container, RUX_HANDLETYPE_METADATA_CONTAINER, &data);
   if (record == nullptr || data == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   if (record->xmlDoc != doc) {
      RuxXmlDoc_AddRef(doc);
      RuxXmlDoc_Release(record->xmlDoc);
      record->xmlDoc = doc;
   }
   RuxXmlNode node = nullptr;
   RuxError err = RuxMetadataFind(doc, parent, false, &node, (RuxMetadataInfo *)data);
   if (err == RUX_OK) {
      record->xmlContext = (uintptr_t)node;
   }
   RuxHandle_Unlock(record);
   return err;
}

RuxError
RuxMetadata_GetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   if (id != RUX_PROPERTY_METADATA_MAX_EVENTS) {
      return RUX_LOG_ERROR(RUX_E_UNRECOGNIZED_PROPERTY);
   }
   RuxError err = RuxXmlDoc_GetInt(record->xmlDoc, (RuxXmlNode)record->xmlContext,
                                   RUX_METADATA_MAX_EVENTS, 0, out);
   if (err == RUX_E_NOT_FOUND) {
      *out = RUX_METADATA_DEFAULT_MAX_EVENTS;
      err = RUX_OK;
   }
   return err;
}

RuxError
RuxMetadata_SetInt(RuxHandleRecord *record, int32_t id, int32_t value)
{
   if (id != RUX_PROPERTY_METADATA_MAX_EVENTS) {
      return RUX_LOG_ERROR(RUX_E_UNRECOGNIZED_PROPERTY);
   }
   RuxMetadataInfo *info = (RuxMetadataInfo *)record->typeData;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxXmlDoc_SetInt(record->xmlDoc, (RuxXmlNode)record->xmlContext,
                                   RUX_METADATA_MAX_EVENTS, 0, value);
   /* Room for one more event: at most value - 1 stay, the oldest go first. */
   int32_t count = RuxXmlDoc_CountElements(record->xmlDoc, info->events, RUX_METADATA_EVENT);
   while (err == RUX_OK && count > 0 && count >= value) {
      err = RuxXmlDoc_RemoveElement(record->xmlDoc, info->events, RUX_METADATA_EVENT, 0);
      count--;
   }
   return err;
}
