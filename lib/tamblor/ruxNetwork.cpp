/*
 * ruxNetwork.cpp --
 *
 *    Network handles of VM teams (tamblor/ruxNetwork.h) and their property
 *    rows.
 */
#include "tamblor/ruxNetwork.h"

#include <cstdlib>

#include "log/log.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxProperty.h"
#include "tamblor/ruxTeam.h"
#include "tamblor/ruxWorkingCopy.h"
#include "uuidParse/uuidParse.h"

namespace {

const RuxPropertyDesc ruxNetworkProperties[] = {
   {RUX_PROPERTY_NETWORK_BANDWIDTH, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_XML, 0,
    RUX_NETWORK_XML_BANDWIDTH, RUX_NETWORK_XML_BANDWIDTH, "networkBandwidth"},
   {RUX_PROPERTY_NETWORK_PERCENT_PACKET_LOSS_SIMULATED, RUX_PROPERTYTYPE_INTEGER, RUX_PROPLOC_XML,
    0, RUX_NETWORK_XML_PACKET_LOSS, RUX_NETWORK_XML_PACKET_LOSS, "networkPacketLoss"},
   {RUX_PROPERTY_NETWORK_NAME, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_XML, 0, RUX_NETWORK_XML_NAME,
    RUX_NETWORK_XML_NAME, "networkName"},
   {RUX_PROPERTY_NETWORK_ID, RUX_PROPERTYTYPE_STRING, RUX_PROPLOC_XML, 0, RUX_NETWORK_UUID,
    nullptr, "networkId"},
   {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

}  // namespace

const RuxPropertyDesc *
RuxNetwork_PropertyTable(void)
{
   return ruxNetworkProperties;
}

RuxError
RuxNetwork_Open(RuxHandleRecord *team, RuxXmlNode element, RuxHandle *out)
{
   *out = 0;
   RuxHandleRecord *record = RuxHandle_Alloc(RUX_HANDLETYPE_NETWORK, team->xmlDoc, nullptr,
                                             nullptr);
   if (record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
   }
   RuxNetworkInfo *info = (RuxNetworkInfo *)calloc(1, sizeof *info);
   if (info == nullptr) {
      Rux_ReleaseHandle(record->handle);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   info->owner = team;
   record->typeData = info;
   record->xmlContext = (uintptr_t)element;
   RuxError err = RuxMetadata_Open(team->xmlDoc, element, record, &record->metadataContainer);
   char *text = nullptr;
   if (err == RUX_OK) {
      err = RuxXmlDoc_GetString(team->xmlDoc, element, RUX_NETWORK_UUID, 0, &text);
   }
   if (err == RUX_OK && !UUID_Parse(info->uuid, text)) {
      err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_PROPERTY_VALUE, "network UUID \"%s\" is no UUID",
                              text);
   }
   free(text);
   if (err != RUX_OK) {
      RuxHandle_Close(record->handle);
      Rux_ReleaseHandle(record->handle);
      return err;
   }
   *out = record->handle;
   return RUX_OK;
}

RuxError
RuxNetwork_FinishCommit(RuxHandleRecord *copy)
{
   RuxNetworkInfo *info = (RuxNetworkInfo *)copy->typeData;
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   RuxError err = RuxHandle_PrepareCommitSubJob(copy);
   if (err == RUX_OK) {
      RuxTeamPushNetworks(info->owner, copy->commitSubJob);
   }
   return err;
}

void
RuxNetwork_Destroy(void *typeData)
{
   free(typeData);
}
