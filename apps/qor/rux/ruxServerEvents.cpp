/*
 * ruxServerEvents.cpp --
 *
 *    Execution events of the automation server (see ruxServerEvents.h).
 */
#include "qor/rux/ruxServerEvents.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxQuery.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmSnapshot/vmSnapshot.h"

namespace {

/* Sends an event whose body (after the type word) is bytes. */
void
SendEventBody(RuxServerConnection *conn, uint32_t type, const std::vector<uint8_t> &bytes)
{
   std::vector<uint8_t> body(4 + bytes.size());
   RuxServerMsg_PutU32(body.data(), 0, type);
   if (!bytes.empty()) {
      memcpy(body.data() + 4, bytes.data(), bytes.size());
   }
   uint8_t *message = RuxServerMsg_Build(nullptr, (uint32_t)body.size(), body.data(), 0, 0, 0,
                                         RUX_MSGFLAG_EVENT);
   if (message == nullptr) {
      return;
   }
   uint32_t total = RUX_HEADER_LENGTH + (uint32_t)body.size();
   if (conn != nullptr) {
      RuxServer_SendToConnection(conn, message, total);
   } else {
      RuxServer_Broadcast(message, total);
   }
   free(message);
}

/* The serialized list behind the words of prefix; false (logged) when it does not serialize. */
bool
ListBody(const RuxPropList *list, std::vector<uint32_t> prefix, std::vector<uint8_t> *out)
{
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   RuxError err = RuxPropList_Serialize(list, false, &length, &bytes);
   if (err != RUX_OK) {
      Log_Message("RuxServer: an event's property list does not serialize (%d)\n", (int)err);
      return false;
   }
   prefix.push_back(length);
   out->assign(prefix.size() * 4 + length, 0);
   for (size_t i = 0; i < prefix.size(); i++) {
      RuxServerMsg_PutU32(out->data(), 4 * i, prefix[i]);
   }
   if (length > 0) {
      memcpy(out->data() + prefix.size() * 4, bytes, length);
   }
   free(bytes);
   return true;
}

}  // namespace

void
RuxServer_SendPauseEvent(RuxServerConnection *conn, bool paused)
{
   SendEventBody(conn, RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED,
                 std::vector<uint8_t>{(uint8_t)(paused ? 1 : 0)});
}

void
RuxServer_SendDebugStubEvent(RuxServerConnection *conn, const uint8_t *bytes, uint32_t length)
{
   if (bytes == nullptr) {
      length = 0;
   }
   if (length > RUX_MESSAGE_MAX - RUX_HEADER_LENGTH - 8) {
      Log_Message("RuxServer: a debugger stub event of %u bytes is over the limit\n", length);
      return;
   }
   std::vector<uint8_t> body(4 + (size_t)length);
   RuxServerMsg_PutU32(body.data(), 0, length);
   if (length > 0) {
      memcpy(body.data() + 4, bytes, length);
   }
   SendEventBody(conn, RUX_EVENTTYPE_DEBUGSTUB_EVENT, body);
}

void
RuxServer_BroadcastEvent(uint32_t type)
{
   RuxServer_SendEvent(nullptr, nullptr, type);
}

void
RuxServer_SendValueEvent(uint32_t type, uint32_t first, uint32_t second)
{
   std::vector<uint8_t> words(8);
   RuxServerMsg_PutU32(words.data(), 0, first);
   RuxServerMsg_PutU32(words.data(), 4, second);
   SendEventBody(nullptr, type, words);
}

RuxError
RuxServer_ReadSnapshotTexts(RuxPropList *list)
{
   std::string config;
   std::string database;
   if (!SnapshotRequest_ExportConfig(&config, &database)) {
      Log_Message("RuxServer: the snapshot configuration could not be read\n");
      return RUX_E_FAIL;
   }
   RuxError err = RuxPropList_SetBlob(list, RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT,
                                      (int32_t)config.size(),
                                      reinterpret_cast<const uint8_t *>(config.data()));
   if (err == RUX_OK) {
      err = RuxPropList_SetBlob(list, RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT,
                                (int32_t)database.size(),
                                reinterpret_cast<const uint8_t *>(database.data()));
   }
   return err;
}

void
RuxServer_SendSnapshotEvent(RuxServerConnection *conn)
{
   if (!RuxServer_IsVMReady()) {
      return;
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   std::vector<uint8_t> body;
   bool ok = RuxServer_ReadSnapshotTexts(&list) == RUX_OK && ListBody(&list, {0}, &body);
   RuxPropList_Free(&list);
   if (!ok) {
      Log_Message("RuxServer: no snapshot event: its property list failed\n");
      return;
   }
   SendEventBody(conn, RUX_EVENTTYPE_SNAPSHOT_CHANGED, body);
}

void
RuxServer_SendMarkerEvent(RuxServerConnection *conn, const RuxPropList *list)
{
   std::vector<uint8_t> body;
   if (RuxServer_IsVMReady() && ListBody(list, {}, &body)) {
      SendEventBody(conn, RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED, body);
   }
}

void
RuxServer_SendPropertyEvent(const RuxPropList *list)
{
   std::vector<uint8_t> body;
   if (RuxServer_IsVMReady() && ListBody(list, {0}, &body)) {
      SendEventBody(nullptr, RUX_EVENTTYPE_PROPERTY_CHANGED, body);
   }
}

namespace {

/* Event 1 with one boolean property. */
void
SendFlagEvent(int32_t property, bool value)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   RuxError err = RuxPropList_SetBool(&list, property, value);
   if (err == RUX_OK) {
      RuxServer_SendPropertyEvent(&list);
   } else {
      Log_Message("RuxServer: property %d cannot be set (%d)\n", (int)property, (int)err);
   }
   RuxPropList_Free(&list);
}

}  // namespace

void
RuxServer_SendHeadlessState(void *, VmdbChange *)
{
   SendFlagEvent(RUX_PROPERTY_VM_IS_HEADLESS, VmVmdb_CountEntries(nullptr) == 0);
}

void
RuxServer_SendPlenarState(void *, VmdbChange *)
{
   bool active = false;
   RuxError err = RuxServer_GetPlenarActive(&active);
   if (err != RUX_OK) {
      Log_Message("RuxServer: the plenar flag cannot be read (%d)\n", (int)err);
      return;
   }
   SendFlagEvent(RUX_PROPERTY_VM_PLENAR_IS_ACTIVE, active);
}

RuxError
RuxServer_ListBody(const RuxPropList *list, std::vector<uint8_t> *body)
{
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   RuxError err = RuxPropList_Serialize(list, false, &length, &bytes);
   if (err != RUX_OK) {
      return err;
   }
   body->assign(4 + (size_t)length, 0);
   RuxServerMsg_PutU32(body->data(), 0, length);
   if (length > 0) {
      memcpy(body->data() + 4, bytes, length);
   }
   free(bytes);
   return RUX_OK;
}
