/*
 * ruxSharedFolderReq.cpp --
 *
 *    Shared folder requests of the automation server: count (41), the
 *    folder at an index (42), change (43), remove (44), add (45) and
 *    sharing on or off (100), worked through the shared-folder store
 *    (ruxFolderStore.h) under the VM's root path. Changes end through the
 *    store's completion, which finds its request by id; after an add
 *    while sharing is on, and after sharing is switched on, the guest's
 *    system agent is told to refresh its view and its answer replies.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxConst.h"
#include "qor/rux/ruxFolderStore.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "vmdb/vmdb.h"

namespace {

/* Answers with a body of one word (the 55-byte reply) and frees the request. */
void
ReplyWord(RuxServerRequest *request, uint32_t word, RuxError error)
{
   uint8_t body[4];
   RuxServerMsg_PutU32(body, 0, word);
   RuxServer_SendReply(request->connection, request->message, sizeof body, body,
                       (uint32_t)error, (uint32_t)(error >> 32), 0, 0);
   RuxServer_FreeRequest(request);
}

const RuxFolderStoreOps *
Store(const RuxServerRequest *request, const char *what)
{
   const RuxFolderStoreOps *store = RuxFolderStore_Get();
   if (store == nullptr) {
      Log_Message("RuxServer: request %u (%s): no shared-folder store\n", request->id, what);
   }
   return store;
}

/* A request with a body, and the store: 3 without the body, 6 without the store. */
RuxError
StoreForBody(const RuxServerRequest *request, const uint8_t *message, const char *what,
             const RuxFolderStoreOps **store)
{
   if (message == nullptr || RuxBody_Of(message).length == 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   *store = Store(request, what);
   return *store == nullptr ? (RuxError)RUX_E_NOT_SUPPORTED : 0;
}

/* Fills root with the VM's VMDB root and looks the named folder up in the store under it. */
RuxError
LookupFolder(const RuxFolderStoreOps *store, const char *name, char *root, bool *exists,
             RuxFolderRecord *folder)
{
   RuxServer_GetVmdbRoot(root);
   return store->lookup(root, name, exists, folder);
}

/* Opens a change for the request (kept in its buffer) with the completion registered. */
RuxError
OpenChange(const RuxFolderStoreOps *store, RuxServerRequest *request, const char *root,
           RuxFolderChange **change)
{
   free(request->handlerBuffer);
   *change = static_cast<RuxFolderChange *>(MEM_CALLOC_OR_DIE(1, sizeof **change));
   request->handlerBuffer = *change;
   RuxError err = store->openChange(root, *change);
   if (err == 0) {
      err = store->registerDone(*change, RuxServer_OnSharedFolderDone, RuxServer_IdData(request->id));
   }
   return err;
}

}  // namespace

RuxError
RuxServer_SharedFolderCount(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   char root[VMDB_PATH_SIZE];
   RuxServer_GetVmdbRoot(root);
   uint32_t count = 0;
   const RuxFolderStoreOps *store = Store(request, "count");
   if (store != nullptr) {
      RuxError err = store->count(root, &count);
      if (err != 0) {
         return err;
      }
   }
   ReplyWord(request, count, 0);
   return 0;
}

RuxError
RuxServer_SharedFolderInfo(RuxServerRequest *request, const uint8_t *message)
{
   const RuxFolderStoreOps *store = Store(request, "info");
   if (store == nullptr) {
      return RUX_E_NOT_SUPPORTED;
   }
   uint32_t index = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(message), 4, &index);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   char root[VMDB_PATH_SIZE];
   RuxServer_GetVmdbRoot(root);
   RuxFolderRecord folder = {};
   err = store->getAt(root, index, &folder);
   if (err != 0) {
      return err;
   }
   folder.name[sizeof folder.name - 1] = '\0';
   folder.hostPath[sizeof folder.hostPath - 1] = '\0';
   uint32_t pathLength = (uint32_t)strlen(folder.hostPath);
   uint32_t nameLength = (uint32_t)strlen(folder.name);
   std::vector<uint8_t> body(12 + pathLength + 1 + nameLength + 1, 0);
   RuxServerMsg_PutU32(body.data(), 0, pathLength);
   RuxServerMsg_PutU32(body.data(), 4, nameLength);
   RuxServerMsg_PutU32(body.data(), 8, folder.flags);
   memcpy(body.data() + 12, folder.hostPath, pathLength);
   memcpy(body.data() + 13 + pathLength, folder.name, nameLength);
   RuxServer_SendReply(request->connection, request->message, (uint32_t)body.size(), body.data(),
                       0, 0, 0, 0);
   RuxServer_FreeRequest(request);
   return 0;
}

RuxError
RuxServer_SharedFolderSet(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   const RuxFolderStoreOps *store = nullptr;
   RuxError err = StoreForBody(request, message, "set", &store);
   if (err != 0) {
      return err;
   }
   uint8_t options = 0;
   uint32_t nameLength = 0;
   const char *name = nullptr;
   const char *hostPath = nullptr;
   uint64_t next = 0;
   err = RuxBody_GetU8(body, 0, &options);
   if (err == 0) {
      err = RuxBody_GetU32(body, 4, &nameLength);
   }
   if (err == 0) {
      err = RuxBody_GetCountedText(body, 12, (uint64_t)nameLength + 1, &name);
   }
   if (err == 0) {
      err = RuxBody_GetText(body, 13 + (uint64_t)nameLength, &hostPath, &next);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   bool adding = RuxServerMsg_GetU32(message, 23) == 45;
   char root[VMDB_PATH_SIZE];
   bool exists = false;
   RuxFolderRecord folder = {};
   err = LookupFolder(store, name, root, &exists, &folder);
   if (err != 0) {
      return err;
   }
   if (adding && exists) {
      return RUX_LOG_ERROR_MSG(RUX_E_ALREADY_EXISTS, "shared folder \"%s\" exists", name);
   }
   if (!adding && !exists) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_FOUND, "no shared folder \"%s\"", name);
   }
   RuxFolderChange *change = nullptr;
   err = OpenChange(store, request, root, &change);
   if (err == 0) {
      err = store->submitSet(change, &folder, hostPath, name, exists,
                             (options & RUX_SHAREDFOLDER_WRITE_ACCESS) != 0);
   }
   return err;
}

RuxError
RuxServer_SharedFolderRemove(RuxServerRequest *request, const uint8_t *message)
{
   const RuxFolderStoreOps *store = Store(request, "remove");
   if (store == nullptr) {
      return RUX_E_NOT_SUPPORTED;
   }
   const char *name = nullptr;
   uint64_t next = 0;
   RuxError err = RuxBody_GetText(RuxBody_Of(message), 16, &name, &next);
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   char root[VMDB_PATH_SIZE];
   bool exists = false;
   RuxFolderRecord folder = {};
   err = LookupFolder(store, name, root, &exists, &folder);
   if (err != 0) {
      return err;
   }
   if (!exists) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_NOT_FOUND, "no shared folder \"%s\"", name);
   }
   RuxFolderChange *change = nullptr;
   err = OpenChange(store, request, root, &change);
   if (err == 0) {
      err = store->submitRemove(change, &folder);
   }
   return err;
}

RuxError
RuxServer_SharedFoldersEnable(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   const RuxFolderStoreOps *store = nullptr;
   RuxError err = StoreForBody(request, message, "enable", &store);
   if (err != 0) {
      return err;
   }
   uint8_t enable = 0;
   uint8_t option = 0;
   err = RuxBody_GetU8(body, 0, &enable);
   if (err == 0) {
      err = RuxBody_GetU8(body, 1, &option);
   }
   if (err != 0) {
      return RUX_LOG_ERROR(err);
   }
   char root[VMDB_PATH_SIZE];
   RuxServer_GetVmdbRoot(root);
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   if (ctx == nullptr || root[0] == '\0' || Vmdb_SetCurrentPath(ctx, root) < 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "the VM's VMDB tree cannot be reached");
   }
   if ((option & RUX_SHAREDFOLDER_RUNTIME_ONLY) == 0) {
      VmdbError verr = Vmdb_SetBool(ctx, RUX_SHAREDFOLDERS_DISABLED_PATH, enable == 0);
      if (verr < 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_VMDB, "sharing cannot be stored: %s",
                                  Vmdb_GetErrorText(verr));
      }
   }
   if (!store->setSharing(root, enable != 0)) {
      err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the store does not switch sharing %s",
                              enable != 0 ? "on" : "off");
   } else if (enable != 0) {
      err = RuxServer_GuestFolderRefresh(request);
      if (err == 0) {
         return 0;   /* the agent's answer replies */
      }
   }
   ReplyWord(request, 0, err);
   return 0;
}

void
RuxServer_OnSharedFolderDone(void *, void *data, int status)
{
   uint32_t id = RuxServer_DataId(data);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: a shared-folder change of request %u ended; it is gone\n", id);
      return;
   }
   const RuxFolderStoreOps *store = RuxFolderStore_Get();
   auto *change = static_cast<RuxFolderChange *>(request->handlerBuffer);
   RuxError error = status != 0 ? (RuxError)RUX_E_FAIL : 0;
   bool finished = true;
   if (store != nullptr && change != nullptr) {
      error = 0;
      RuxError err = store->outcome(change, &error, &finished);
      if (err != 0) {
         error = err;
         finished = true;
      }
   }
   bool enabled = false;
   char root[VMDB_PATH_SIZE];
   RuxServer_GetVmdbRoot(root);
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   VmdbError verr = ctx == nullptr || root[0] == '\0' ? VMDB_E_FAIL
                                                       : Vmdb_SetCurrentPath(ctx, root);
   if (verr >= 0) {
      verr = Vmdb_GetBool(ctx, RUX_SHAREDFOLDERS_ENABLED_PATH, &enabled);
   }
   if (verr < 0) {
      Log_Message("RuxServer: the sharing state cannot be read: %s\n", Vmdb_GetErrorText(verr));
      enabled = false;
   }
   if (!finished) {
      return;
   }
   if (error == 0 && enabled && RuxServerMsg_GetU32(request->message, 23) == 45) {
      error = RuxServer_GuestFolderRefresh(request);
      if (error == 0) {
         return;   /* the agent's answer replies */
      }
   }
   ReplyWord(request, 0, error);
}
