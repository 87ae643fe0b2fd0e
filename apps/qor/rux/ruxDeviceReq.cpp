/*
 * ruxDeviceReq.cpp --
 *
 *    Device and hot-plug requests of the automation server: connect a
 *    device by name (92) and ask whether it is connected (93), processor
 *    and memory hot plug (136, 137) and hot-plug batches (158, 159) owned
 *    by the connection that opened them. Hot-plug requests are answered
 *    by RuxServer_OnHotPlugDone, which turns the queue's status into an
 *    automation error (the adds by type of ruxDeviceAdd.cpp too). Disks are hot-added (35) and hot-removed (36) at a
 *    bus position through the disk layer's hot-plug requests; a disk
 *    operation (102) goes to the platform devices and is answered by
 *    RuxServer_OnDiskOpDone.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "disklib/diskLib.h"
#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskHotPlug.h"
#include "qor/disk/diskOp.h"
#include "qor/qorState.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxDeviceReq.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/configCheck/configCheck.h"
#include "qor/stateSlots.h"
#include "user/msg.h"

namespace {

// Handlers here decode a packed request body and pass the work to the hot-plug queue or the disk
// layer, while the two requests about a device by name are answered at once. A queued request
// travels as its numeric id, and the completion looks that id up again, so a request that ended
// meanwhile is only logged. A handler that returns an error has not finished the request itself;
// one that returned RUX_OK after queueing leaves the answer to the completion. The connection
// stored here ties opening a batch to ending it: the opener is recorded, compared when the batch
// is to end, and cleared with it.
RuxServerConnection *batchOwner = nullptr;

// The id itself is carried in the pointer's value, so nothing is allocated and no completion has
// anything to free: id 7 travels as pointer value 7 and is narrowed back to 7. The result must not
// be dereferenced.
void *
IdData(const RuxServerRequest *request)
{
   return reinterpret_cast<void *>((uintptr_t)request->id);
}

void
OnHotPlugDoneFn(int status, void *data)
{
   RuxServer_OnHotPlugDone((uint32_t)reinterpret_cast<uintptr_t>(data), status);
}

// Ends a batch whose request is refused through the handler's return value. It gets no id, because
// finishing the request here as well would answer it twice.
void
DiscardedBatchDone(int status, void *)
{
   Log_Message("RuxServer: the discarded hot-plug batch ended (%d).\n", status);
}

void
OnDiskOpDoneFn(void *data, DiskLibError error, bool finished)
{
   RuxServer_OnDiskOpDone((uint32_t)reinterpret_cast<uintptr_t>(data), error, finished);
}

/* The fields of a hot add (opcode 35); the texts point into the body. */
struct HotAddBody {
   uint32_t controller = 0;
   uint32_t unit = 0;
   const char *bus = nullptr;
   const char *fileName = nullptr;
   const char *mode = nullptr;
   const char *deviceType = nullptr;
};

/*
 * The three counted texts follow one another from offset 32, each its
 * length plus its NUL; the device type ends with its own NUL. Every
 * length is checked against the body, never trusted.
 */
RuxError
ReadHotAddBody(const RuxBody &body, HotAddBody *out)
{
   // The three lengths are those of the bus, the file name and the mode, without their NUL. The
   // words at offsets 0, 8 and 20 are not read.
   uint32_t lengths[3] = {};
   const uint64_t lengthOffsets[3] = {4, 12, 16};
   for (int i = 0; i < 3; i++) {
      RuxError err = RuxBody_GetU32(body, lengthOffsets[i], &lengths[i]);
      if (err != RUX_OK) {
         return err;
      }
   }
   RuxError err = RuxBody_GetU32(body, 24, &out->controller);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 28, &out->unit);
   }
   const char **texts[3] = {&out->bus, &out->fileName, &out->mode};
   // For "scsi", "f" and "m" the lengths are 4, 1 and 1, so the texts start at 32, 37 and 39 and
   // the device type at 41.
   uint64_t offset = 32;
   for (int i = 0; i < 3 && err == RUX_OK; i++) {
      // Widening comes before the addition: a length of 0xFFFFFFFF becomes 0x100000000 and fails
      // the bounds check, where 32-bit arithmetic would wrap it to 0.
      uint64_t length = (uint64_t)lengths[i] + 1;
      err = RuxBody_GetCountedText(body, offset, length, texts[i]);
      offset += length;
   }
   if (err == RUX_OK) {
      err = RuxBody_GetText(body, offset, &out->deviceType, nullptr);
   }
   return err;
}

}  // namespace

// A status without a row, such as -9 or -1, falls through to RUX_E_FAIL, so a new queue status is
// reported as a failure until it gets a row.
RuxError
RuxServer_FromHotPlugStatus(int status)
{
   static const struct {
      int status;
      RuxError error;
   } kTable[] = {
      {0, RUX_OK},
      {-6, RUX_E_INVALID_ARG},
      {HOTPLUG_NOT_SUPPORTED, RUX_E_NOT_SUPPORTED},
      {HOTPLUG_CANCELED, RUX_E_CANCELLED},
   };
   for (const auto &row : kTable) {
      if (row.status == status) {
         return row.error;
      }
   }
   return RUX_E_FAIL;
}

RuxServerConnection *
RuxServer_GetBatchOwner(void)
{
   // The lock covers only the read, so the owner may change once it is released. The caller in
   // this file only compares the pointer and does not follow it.
   RuxServer_Lock();
   RuxServerConnection *owner = batchOwner;
   RuxServer_Unlock();
   return owner;
}

void
RuxServer_SetBatchOwner(RuxServerConnection *conn)
{
   RuxServer_Lock();
   batchOwner = conn;
   RuxServer_Unlock();
}

// Completion shared by disk, processor, memory and batch requests; the opcode in the stored
// message decides the form of the answer. A successful 138 sends a body, a successful 159 on a
// handed-over machine stays pending, and the rest finish with the translated error.
void
RuxServer_OnHotPlugDone(uint32_t id, int status)
{
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: hot plug ended (%d) for request %u, which is gone.\n", status, id);
      return;
   }
   RuxError err = RuxServer_FromHotPlugStatus(status);
   uint32_t opcode = RuxServerMsg_GetU32(request->message, 23);
   Log_Message("RuxServer: hot plug ended with %d (error %llu) for request %u, opcode %u.\n",
               status, (unsigned long long)err, id, opcode);
   if (opcode == 138 && err == RUX_OK) {
      /* An add by type answers where the device went. */
      uint8_t body[8];
      // The controller and index must already be in the request's state when the status arrives;
      // they fill the eight bytes in that order.
      RuxServerMsg_PutU32(body, 0, (uint32_t)request->state.deviceController);
      RuxServerMsg_PutU32(body, 4, (uint32_t)request->state.deviceIndex);
      RuxServer_SendReply(request->connection, request->message, sizeof body, body, 0, 0, 0, 0);
      // This branch sends its own reply instead of calling RuxServer_FinishRequest, so it must
      // also free the request, which may not be touched afterwards.
      RuxServer_FreeRequest(request);
      return;
   }
   // Returning here neither answers nor frees the request. A failed batch end does not enter this
   // branch and is answered below.
   if (opcode == 159 && err == RUX_OK && Main_GetStateSlot(1) == MAIN_STATE_HANDED_OVER) {
      /* The machine goes on in another process: the hand-over carries the request. */
      return;
   }
   RuxServer_FinishRequest(request, err);
}

void
RuxServer_OnDiskOpDone(uint32_t id, uint32_t diskError, bool finished)
{
   RuxError err = RuxError_FromDiskLib(diskError);
   // A translation of RUX_OK is not enough: error 0 with finished false becomes RUX_E_FAIL, and so
   // does a non-zero disk error that translates to RUX_OK.
   if (err == RUX_OK && (!finished || diskError != 0)) {
      err = RUX_E_FAIL;
   }
   // Logged before the lookup, so the outcome is on record even when the request is gone.
   Log_Message("RuxServer: disk operation ended: %s (error %llu).\n",
               DiskLib_ErrorMsg(diskError), (unsigned long long)err);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: disk operation of request %u, which is gone.\n", id);
      return;
   }
   RuxServer_FinishRequest(request, err);
}

RuxError
RuxServer_ConnectDiskFile(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   HotAddBody add;
   RuxError err = ReadHotAddBody(RuxBody_Of(request->message), &add);
   if (err != RUX_OK) {
      return err;
   }
   // Controller 0 and unit 3 give the key "scsi0:3.fileName".
   char key[64];
   snprintf(key, sizeof key, RUX_HOTADD_FILE_KEY_FMT, (int)add.controller, (int)add.unit);
   // The rules are asked before the disk layer sees the request, so a refused file leaves the
   // machine unchanged. The user gets the posted message, the client RUX_E_FAIL.
   if (!ConfigRules_CheckEntry(key, add.fileName)) {
      Msg_PostFmt(MSG_ERROR, RUX_MSG_HOTADD_REFUSED, add.fileName);
      return RUX_E_FAIL;
   }
   Log_Message("RuxServer: hot add of \"%s\" (%s, %s) at %s %d:%d.\n", add.fileName, add.mode,
               add.deviceType, add.bus, (int)add.controller, (int)add.unit);
   // From this call on the completion may end the request, and the texts of add point into its
   // message, so neither is used afterwards.
   Disk_RequestHotAdd(add.bus, (int)add.controller, (int)add.unit, add.fileName, add.mode,
                      add.deviceType, OnHotPlugDoneFn, IdData(request));
   return RUX_OK;
}

// Controller and unit sit at 24 and 28 as in a hot add, but the bus at 32 has no length word and
// ends with its NUL. All three are read before the removal is requested.
RuxError
RuxServer_DisconnectDisk(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t controller = 0;
   uint32_t unit = 0;
   const char *bus = nullptr;
   RuxError err = RuxBody_GetU32(body, 24, &controller);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 28, &unit);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetText(body, 32, &bus, nullptr);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: hot removal at %s %d:%d.\n", bus, (int)controller, (int)unit);
   Disk_RequestHotRemove(bus, (int)controller, (int)unit, OnHotPlugDoneFn, IdData(request));
   return RUX_OK;
}

// Byte 4 chooses the direction, any non-zero value meaning connect, and the name starts at byte 9;
// bytes 5 to 8 are not read.
RuxError
RuxServer_ConnectDevice(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint8_t connect = 0;
   const char *name = nullptr;
   RuxError err = RuxBody_GetU8(body, 4, &connect);
   if (err == RUX_OK) {
      err = RuxBody_GetText(body, 9, &name, nullptr);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: %s device \"%s\".\n", connect != 0 ? "connecting" : "disconnecting",
               name);
   if (Main_GetStateSlot(0) == MAIN_STATE_POWERED_ON) {
      (void)Device_ConnectByName(name, connect != 0);
   } else {
      Log_Warning("RuxServer: device \"%s\" left alone: the machine is not running.\n", name);
   }
   // RUX_OK says that the request was handled, not that the device changed: it is also the answer
   // when the machine is not running.
   RuxServer_FinishRequest(request, RUX_OK);
   return RUX_OK;
}

RuxError
RuxServer_IsDeviceConnected(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   const char *name = nullptr;
   RuxError err = RuxBody_GetText(RuxBody_Of(request->message), 8, &name, nullptr);
   if (err != RUX_OK) {
      return err;
   }
   DeviceDesc *desc = Device_FindByName(name);
   // An unknown name is reported as not connected rather than as an error; the null test must come
   // first, as it keeps Device_IsConnected from being given no device.
   bool connected = desc != nullptr && Device_IsConnected(desc);
   Log_Message("RuxServer: device \"%s\" is %sconnected.\n", name, connected ? "" : "not ");
   // Only the first of the five bytes carries the answer; calloc leaves the other four zero.
   uint8_t *reply = static_cast<uint8_t *>(calloc(1, 5));
   if (reply == nullptr) {
      return RUX_E_OUT_OF_MEMORY;
   }
   reply[0] = connected ? 1 : 0;
   // The request owns its reply body, so an earlier one is released before it is replaced. This
   // follows the allocation check, so a failed calloc leaves the request untouched.
   free(request->replyBody);
   request->replyBody = reply;
   request->replyBodyLength = 5;
   RuxServer_FinishRequest(request, RUX_OK);
   return RUX_OK;
}

RuxError
RuxServer_DiskOperation(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t words[4] = {};   /* controller, unit and the operation's two values */
   RuxError err = RUX_OK;
   for (int i = 0; i < 4 && err == RUX_OK; i++) {
      // The words are read from offsets 8, 12, 16 and 20, which puts the bus text at 24.
      err = RuxBody_GetU32(body, 8 + 4 * (uint64_t)i, &words[i]);
   }
   const char *bus = nullptr;
   if (err == RUX_OK) {
      err = RuxBody_GetText(body, 24, &bus, nullptr);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: disk operation %u/%u at %s %d:%d.\n", words[2], words[3], bus,
               (int)words[0], (int)words[1]);
   /* The two words name no operation of this machine: the preparation refuses it. */
   DiskOpOperation operation = {nullptr, nullptr, words[2], words[3]};
   DiskOp_Request(bus, (int)words[0], (int)words[1], &operation, nullptr, OnDiskOpDoneFn,
                  IdData(request));
   return RUX_OK;
}

RuxError
RuxServer_SetCpuCount(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   uint32_t count = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(request->message), 0, &count);
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: %u virtual processors asked for.\n", count);
   // RUX_OK below means only that the request was handed over; whether the count was accepted
   // reaches the client through RuxServer_OnHotPlugDone.
   CpuHotPlug_Request((int32_t)count, OnHotPlugDoneFn, IdData(request));
   return RUX_OK;
}

RuxError
RuxServer_SetMemorySize(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   uint32_t size = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(request->message), 0, &size);
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: %u MB of memory asked for.\n", size);
   MemHotPlug_Request((int32_t)size, OnHotPlugDoneFn, IdData(request));
   return RUX_OK;
}

RuxError
RuxServer_BeginHotPlugBatch(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   if (request == nullptr || request->connection == nullptr) {
      return RUX_E_FAIL;
   }
   uint32_t kind = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(request->message), 0, &kind);
   if (err != RUX_OK) {
      return err;
   }
   // Kind 0 is the only one accepted, and others are refused before a batch is opened.
   if (kind != 0) {
      return RUX_E_INVALID_ARG;
   }
   Log_Message("RuxServer: opening a hot-plug batch.\n");
   if (HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG) != HOTPLUG_OK) {
      return RUX_E_FAIL;
   }
   // Recorded only after the batch has opened, so a failed opening leaves the owner as it was.
   RuxServer_SetBatchOwner(request->connection);
   return RUX_OK;
}

RuxError
RuxServer_EndHotPlugBatch(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   // Ownership is checked before the body is read, so another connection can neither commit nor
   // discard the batch, whatever it sends.
   if (request == nullptr || request->connection == nullptr ||
       RuxServer_GetBatchOwner() != request->connection) {
      Log_Message("RuxServer: no hot-plug batch of this connection is open.\n");
      return RUX_E_FAIL;
   }
   uint32_t value = 0;
   RuxError err = RuxBody_GetU32(RuxBody_Of(request->message), 0, &value);
   // A body too short for the word leaves the batch open and still owned, so the client can end it
   // with a second request.
   if (err != RUX_OK) {
      return err;
   }
   // 1 commits and 0 discards; a larger value, such as 2, discards the batch too but is answered
   // with an error.
   if (value > 1) {
      Log_Message("RuxServer: hot-plug batch end %u: the batch is discarded.\n", value);
      HotPlug_EndBatch(false, DiscardedBatchDone, nullptr);
      RuxServer_SetBatchOwner(nullptr);
      return RUX_E_INVALID_ARG;
   }
   Log_Message("RuxServer: %s the hot-plug batch.\n", value == 1 ? "committing" : "discarding");
   // Cleared before the batch ends: its completion may answer the client, and clearing afterwards
   // could wipe the owner of a batch opened since.
   RuxServer_SetBatchOwner(nullptr);
   /* The request is answered when the batch's requests have run or failed. */
   HotPlug_EndBatch(value == 1, OnHotPlugDoneFn, IdData(request));
   return RUX_OK;
}
