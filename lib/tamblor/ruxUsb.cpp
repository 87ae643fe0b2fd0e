/*
 * ruxUsb.cpp --
 *
 *    USB devices of a VM handle (tamblor/ruxUsb.h): loading and saving
 *    the persistent entries of the configuration file, reading the
 *    runtime lists of the VM process into the device list, and the
 *    connect and disconnect step of a commit.
 */
#include "tamblor/ruxUsb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/preference.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "tamblor/ruxBacking.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxEvent.h"
#include "ruxLocator/ruxLocator.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxWorkingCopy.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

// While this is null, RuxUsbFinishStep hands the result to RuxHandle_CommitStep;
// RuxUsb_SetStepDone puts another receiver in its place.
RuxUsbStepDoneFn ruxUsbStepDone = nullptr;

// The address of this object goes with the status callback both when RuxUsbWriteRequest adds it
// and when RuxUsb_OnRequestStatus removes it, so both places must pass this same object.
const RuxVMWatch ruxUsbStatusWatch = {"", 3, RuxUsb_OnRequestStatus};

bool
RuxUsbHostSupports(const RuxVMInfo *info)
{
   return info->host != nullptr &&
          (info->host->hostOptions & RUX_HOSTOPTION_SUPPORT_USB_DEVICES) != 0;
}

// Running here takes a read context as well as a live connection, since the connect step writes
// its requests through vmdbReadCtx.
bool
RuxUsbIsRunning(const RuxVMInfo *info)
{
   return info->record != nullptr && info->record->vmdbReadCtx != nullptr && RuxVM_IsConnected(info);
}

/* The device and backing data of a device-list entry that is a USB device, or false. */
bool
RuxUsbDevice(RuxHandle handle, RuxDeviceInfo **outDevice, RuxBackingInfo **outBacking)
{
   RuxDeviceInfo *d = RuxDevice_GetInfo(RuxHandle_Lookup(handle, RUX_HANDLETYPE_DEVICE, nullptr));
   // A true result only promises a device: the backing may still come out null, so callers test it
   // before they use it.
   if (d == nullptr || d->deviceType != RUX_DEVICETYPE_USB_DEVICE) {
      return false;
   }
   *outDevice = d;
   *outBacking = RuxBacking_GetInfo(
      RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
   return true;
}

/* A USB device whose backing pattern contains text; its stale mark is cleared. */
bool
RuxUsb_FindByPattern(RuxVMInfo *info, const char *text)
{
   // The search is for text inside the stored pattern, not for equality: the text "ab" finds a
   // device whose pattern is "cabd", but "cabd" does not find "ab". The first hit in list order
   // wins.
   for (int32_t i = 0; i < info->devices.count; i++) {
      RuxDeviceInfo *d = nullptr;
      RuxBackingInfo *b = nullptr;
      if (RuxUsbDevice(info->devices.items[i], &d, &b) && b != nullptr && b->pattern != nullptr &&
          strstr(b->pattern, text) != nullptr) {
         // Clearing the mark is what keeps the device from RuxUsbRemoveStale.
         d->owner->flags &= ~RUX_HANDLEFLAG_STALE;
         return true;
      }
   }
   return false;
}

/*
 * A new USB device of the VM with the locator text as its backing
 * pattern (and the remote bits), appended to the device list.
 */
RuxError
RuxUsbCreateDevice(RuxVMInfo *info, RuxHandle propertyList, const char *pattern, int32_t remote,
                   int32_t instance, RuxDeviceInfo **outDevice, RuxBackingInfo **outBacking)
{
   const RuxDeviceKind *kind = RuxDevice_FindKind(RUX_DEVICETYPE_USB_DEVICE);
   // Callers pass one property list for many devices, so what the previous device left in it has
   // to go before the new pattern and remote bits are set.
   RuxError err = RuxPropertyList_Clear(propertyList);
   if (err == RUX_OK) {
      err = RuxPropertyList_SetProperties(propertyList, RUX_PROPERTY_USB_DEVICEBACKING_PATTERN,
                                          pattern, RUX_PROPERTY_USB_DEVICEBACKING_REMOTE, remote,
                                          RUX_PROPERTY_NONE);
   }
   RuxHandleRecord *record = nullptr;
   RuxHandle handle = 0;
   if (err == RUX_OK) {
      err = RuxDevice_Create(RUX_DEVICETYPE_USB_DEVICE, kind, RUX_ADAPTER_USB, info->record,
                             &record, &handle);
   }
   // Up to here there is no device to undo, so the error goes straight back; failures further down
   // have to close and release the new handle.
   if (err != RUX_OK) {
      return err;
   }
   RuxDeviceInfo *d = RuxDevice_GetInfo(record);
   d->busNumber = 0;
   // Instance and unique ID are the same number: the slot for a persistent entry, the result of
   // RuxDevice_NextInstance for a device found at run time.
   d->instance = instance;
   d->uniqueId = instance;
   RuxHandle backing = 0;
   RuxBackingInfo *b = nullptr;
   err = RuxDevice_AttachBacking(handle, RUX_DEVICEBACKINGTYPE_USB_HOST_DEVICE, propertyList,
                                 &backing, &b);
   if (err == RUX_OK) {
      d->backing = backing;
      if (!RuxHandleArray_Append(&info->devices, handle)) {
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      }
   }
   // This covers a failed backing as well as a failed append. In both cases the handle is not in
   // the device list, so nothing else would give it up later.
   if (err != RUX_OK) {
      RuxHandle_Close(handle);
      Rux_ReleaseHandle(handle);
      return err;
   }
   if (outDevice != nullptr) {
      *outDevice = d;
   }
   if (outBacking != nullptr) {
      *outBacking = b;
   }
   return RUX_OK;
}

/* Parses a locator text; its remote bits are given back and cleared. */
bool
RuxUsbParse(const char *text, RuxDeviceLocator *locator, int32_t *remote, uint32_t remoteMask)
{
   // On false neither remote nor the flags have been changed here, so callers set remote to 0
   // beforehand and skip the text.
   if (!RuxClient_ParseLocatorConst(text, locator)) {
      return false;
   }
   *remote = (int32_t)((locator->flags & remoteMask) >> RUXLOC_KIND_SHIFT);
   // The whole kind field is cleared, even the bits that remoteMask did not pick. Patterns are
   // thus kept without it; the picked bits live in the backing's remote field and are put back
   // when an entry is saved or a connect request is written.
   locator->flags &= ~RUXLOC_KIND_MASK;
   return true;
}

// Adds a device for each usable slot of the dictionary that the list does not hold yet. An empty
// or unreadable entry is skipped, while a failure to create a device ends the loop and is
// returned. Both callers' concerns, the lock and the host check, are handled in
// RuxUsb_LoadPersistent.
RuxError
RuxUsb_AddPersistent(RuxVMInfo *info, Dictionary *dict)
{
   // With no USB kind registered there is nothing to create a device from, and that counts as
   // success.
   if (RuxDevice_FindKind(RUX_DEVICETYPE_USB_DEVICE) == nullptr) {
      return RUX_OK;
   }
   RuxHandle list = 0;
   RuxError err = RuxPropertyList_Create(&list);
   for (int slot = 0; err == RUX_OK && slot < RUX_USB_PERSISTENT_SLOTS; slot++) {
      char *text = Dictionary_GetStringFmt(dict, nullptr, RUX_USB_PERSISTENT_FMT, slot);
      // A device already listed with this text is kept instead of being added twice, which makes a
      // repeated load harmless to the list. The text is heap memory owned by this loop, so each
      // way out of an iteration frees it.
      if (text == nullptr || *text == '\0' || RuxUsb_FindByPattern(info, text)) {
         free(text);
         continue;
      }
      RuxDeviceLocator locator;
      int32_t remote = 0;
      if (!RuxUsbParse(text, &locator, &remote, RUXLOC_KIND_MASK)) {
         Log_Message("RUX: persistent USB entry %d is no locator: \"%s\"\n", slot, text);
         free(text);
         continue;
      }
      // The pattern is formatted anew from the parsed locator, whose kind bits are now cleared,
      // rather than copied from the file. The slot becomes the instance: the entry of slot 3 gives
      // a device with instance 3 and unique ID 3.
      char *formatted = RuxClient_FormatLocator(&locator);
      err = formatted != nullptr
               ? RuxUsbCreateDevice(info, list, formatted, remote, slot, nullptr, nullptr)
               : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      free(formatted);
      free(text);
   }
   Rux_ReleaseHandle(list);
   return err;
}

/*
 * Updates the USB device that the locator names (by pattern, or by
 * physical path) or adds one.
 */
RuxError
RuxUsb_UpdateOrAdd(RuxVMInfo *info, RuxHandle list, const RuxDeviceLocator *locator,
                  int32_t remote, bool connected, const char *text, const char *physicalPath)
{
   // The loop stops at the first device that fits, and the fields below are then written to that
   // one alone. A match keeps its own pattern; only a newly created device takes text as its
   // pattern.
   RuxDeviceInfo *match = nullptr;
   RuxBackingInfo *backing = nullptr;
   for (int32_t i = 0; i < info->devices.count && match == nullptr; i++) {
      RuxDeviceInfo *d = nullptr;
      RuxBackingInfo *b = nullptr;
      if (!RuxUsbDevice(info->devices.items[i], &d, &b) || b == nullptr) {
         continue;
      }
      // Empty physical paths never count as equal. A device without a path stores "", so comparing
      // those would merge unrelated devices into one.
      if ((b->pattern != nullptr && strcmp(b->pattern, text) == 0) ||
          (b->physicalPath != nullptr && *b->physicalPath != '\0' && physicalPath != nullptr &&
           *physicalPath != '\0' && strcmp(b->physicalPath, physicalPath) == 0)) {
         match = d;
         backing = b;
      }
   }
   if (match == nullptr) {
      int32_t instance = RuxDevice_NextInstance(info, RUX_DEVICETYPE_USB_DEVICE);
      RuxError err = RuxUsbCreateDevice(info, list, text, remote, instance, &match, &backing);
      if (err != RUX_OK) {
         return err;
      }
   }
   // Both copies are made before any field is touched, so running out of memory leaves an existing
   // match with its old values and its stale mark.
   char *path = strdup(physicalPath != nullptr ? physicalPath : "");
   char *name = strdup(locator->name);
   if (path == nullptr || name == nullptr) {
      free(path);
      free(name);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   // The device is in the current lists, so the removal at the end of RuxUsb_ParseLists must pass
   // it by.
   match->owner->flags &= ~RUX_HANDLEFLAG_STALE;
   match->connected = connected;
   match->listedAtRunTime = 1;
   backing->sticky = 1;
   backing->autoclean = (locator->flags & RUXLOC_FLAG_AUTOCLEAN) != 0;
   backing->persistent = (locator->flags & RUX_USB_LOCFLAG_PERSISTENT) != 0;
   backing->speed = (int32_t)locator->speeds;
   backing->family = (int32_t)locator->families;
   // The locator ID packs two 16-bit numbers, vendor in the upper half: 0x12345678 gives vendor
   // 0x1234 and product 0x5678.
   backing->vendor = (int32_t)((locator->id >> 16) & 0xFFFF);
   backing->product = (int32_t)(locator->id & 0xFFFF);
   // The ID and the description do not come from the locator. They are emptied here and filled
   // again by RuxUsbReadBack once a connect request is answered.
   backing->id = 0;
   backing->remote = remote;
   free(backing->description);
   backing->description = nullptr;
   free(backing->physicalPath);
   backing->physicalPath = path;
   free(backing->name);
   backing->name = name;
   return RUX_OK;
}

/* Updates or adds the device of one locator text; texts that do not parse are skipped. */
RuxError
RuxUsbTakeLine(RuxVMInfo *info, RuxHandle list, const char *line, bool connected)
{
   RuxDeviceLocator locator;
   int32_t remote = 0;
   // Only the bits of RUX_USB_LOCFLAG_REMOTE_KEEP survive as remote here, whereas persistent
   // entries keep the whole kind field. An unreadable line returns RUX_OK so that the remaining
   // lines are still taken.
   if (!RuxUsbParse(line, &locator, &remote, RUX_USB_LOCFLAG_REMOTE_KEEP)) {
      Log_Message("RUX: USB list line is no locator: \"%s\"\n", line);
      return RUX_OK;
   }
   // The place serves as the physical path in both lists, which lets a host line and an attached
   // entry with the same place meet in one device. For a connected device it is also the text
   // compared with the patterns.
   char *place = RuxClient_FormatLocatorPlace(&locator);
   if (place == nullptr) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   RuxError err = RuxUsb_UpdateOrAdd(info, list, &locator, remote, connected,
                                    connected ? place : line, place);
   free(place);
   return err;
}

/* Opens the configuration file into a new dictionary, unlocked with the VM's key cache. */
RuxError
RuxUsbLoadConfig(RuxVMInfo *info, Dictionary **out, RuxError loadError, RuxError lockedError,
                 RuxError badKeyError)
{
   // The caller chooses the code for each way to fail: file not loaded, encrypted without a key
   // cache, or key cache refused. On failure the dictionary is destroyed here and out is not
   // written, so callers start with a null pointer; on success the caller owns the dictionary.
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   if (info->configPath == nullptr || !Dictionary_Load(dict, info->configPath, 0x12)) {
      Msg_Reset(false);
      Dictionary_Destroy(dict);
      return RUX_LOG_ERROR_MSG(loadError, "cannot load %s",
                               info->configPath != nullptr ? info->configPath : "(none)");
   }
   // An encrypted file loads but still needs the key cache. Having none is told apart from having
   // one that does not open the file, so that RuxUsb_LoadPersistent can report a needed password
   // and a bad one differently.
   if (Dictionary_IsEncrypted(dict)) {
      if (info->keyCache == nullptr) {
         Dictionary_Destroy(dict);
         return RUX_LOG_ERROR(lockedError);
      }
      if (!Dictionary_Unlock(dict, nullptr, info->keyCache, 0)) {
         Msg_Reset(false);
         Dictionary_Destroy(dict);
         return RUX_LOG_ERROR(badKeyError);
      }
   }
   *out = dict;
   return RUX_OK;
}

/* Removes the device-list entries still marked stale (listed at run time or not). */
void
RuxUsbRemoveStale(RuxVMInfo *info)
{
   // The index moves on only when nothing was removed, because the entry that takes the place at i
   // has not been looked at yet.
   for (int32_t i = 0; i < info->devices.count;) {
      RuxHandleRecord *r = RuxHandle_Lookup(info->devices.items[i], 0, nullptr);
      if (r != nullptr && (r->flags & RUX_HANDLEFLAG_STALE) != 0) {
         RuxDevice_Remove(info, i);
      } else {
         i++;
      }
   }
}

/* The completion of request 109: the reply's lists go into the device list. */
void
RuxUsbOnListDone(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   // A failed request leaves the device list as it was.
   if (error != RUX_OK || info == nullptr) {
      return;
   }
   uint32_t length = 0;
   const uint8_t *reply = RuxVMConn_ReplyOf(info, op, &length);
   // The word stored by RuxUsb_SubmitListRequest comes back here and decides whether the reply
   // ends in an event.
   RuxUsb_OnListReply(info, reply, length, op->argWord != 0);
}

void
RuxUsbSendListRequest(RuxVMInfo *info, bool afterRefresh)
{
   (void)RuxUsb_SubmitListRequest(info, RuxUsbOnListDone, afterRefresh ? 1 : 0);
}

} // namespace

// Builds the list request and hands it over; the answer arrives later through completion. False
// means that no operation was submitted, which covers a VM that is not connected as well as a
// failed allocation.
bool
RuxUsb_SubmitListRequest(RuxVMInfo *info, RuxUsbCompletionFn completion, uint32_t argWord)
{
   if (!RuxVM_IsConnected(info) || info->record == nullptr) {
      return false;
   }
   RuxOp *op = RuxOp_Alloc(RUX_VMCONN_OP_USB_LISTS, RuxOp_SendRequest, completion, nullptr,
                           info->record, 0);
   if (op == nullptr) {
      return false;
   }
   RuxVMLive *live = info->live;
   // The 64-bit cookie travels as two 32-bit halves, low half first: 0x100000002 is passed as 2
   // and 1. Without live data the request carries credential type 0 and no text.
   op->request = (uint8_t *)RuxMsg_AllocRequest(
      RUX_MSG_REQUEST_HEADER_SIZE, RUX_VMCONN_OP_USB_LISTS, (uint32_t)op->cookie,
      (uint32_t)(op->cookie >> 32), live != nullptr ? (uint32_t)live->credentialType : 0,
      live != nullptr ? live->credentialText : nullptr);
   if (op->request == nullptr) {
      // The operation has not been submitted yet, so it still belongs to this function and must be
      // freed here.
      RuxOp_Free(op);
      return false;
   }
   // This has to be set before the submit, since the completion reads it and the operation is out
   // of this function's hands afterwards.
   op->argWord = argWord;
   RuxOp_Submit(op);
   return true;
}

namespace {

/* The first device of a list with the queued flag and not in progress. */
RuxHandleRecord *
RuxUsbNextQueued(RuxHandleArray *array)
{
   // The job's flags move in one direction: queued, then in progress, then 0. A device is
   // therefore found here once per job, in the order of the array.
   for (int32_t i = 0; i < array->count; i++) {
      RuxHandleRecord *r = RuxHandle_Lookup(array->items[i], RUX_HANDLETYPE_DEVICE, nullptr);
      RuxDeviceInfo *d = RuxDevice_GetInfo(r);
      if (d != nullptr && (d->flags & RUX_DEVFLAG_QUEUED) != 0 &&
          (d->flags & RUX_DEVFLAG_IN_PROGRESS) == 0) {
         return r;
      }
   }
   return nullptr;
}

/* The device of either list whose request is in progress, or NULL. */
RuxHandleRecord *
RuxUsbInProgress(RuxVMInfo *info, bool *connect)
{
   // The connect list is searched first, and connect is written only when a device is found.
   // RuxUsb_ConnectNext starts one request at a time, so the first hit is the one being answered.
   RuxHandleArray *arrays[] = {&info->usbConnect, &info->usbDisconnect};
   for (int k = 0; k < 2; k++) {
      for (int32_t i = 0; i < arrays[k]->count; i++) {
         RuxHandleRecord *r = RuxHandle_Lookup(arrays[k]->items[i], RUX_HANDLETYPE_DEVICE, nullptr);
         RuxDeviceInfo *d = RuxDevice_GetInfo(r);
         if (d != nullptr && (d->flags & RUX_DEVFLAG_IN_PROGRESS) != 0) {
            *connect = k == 0;
            return r;
         }
      }
   }
   return nullptr;
}

// Ends the step by passing its status on. The paths that end the step come through here, because
// the commit waits for this call and would stand still without it.
void
RuxUsbFinishStep(RuxHandleRecord *record, RuxError status)
{
   if (status != RUX_OK) {
      Log_Message("RUX: the USB step of the commit ends with %d\n", (int)RuxError_Code(status));
   }
   /* The commit of the working copy goes on, unless a test watches the step. */
   (ruxUsbStepDone != nullptr ? ruxUsbStepDone : RuxHandle_CommitStep)(record, status);
}

/* Writes the request of one device on the VM's read context; 0 or 16. */
RuxError
RuxUsbWriteRequest(RuxVMInfo *info, RuxHandleRecord *device, bool connect, char *elementOut)
{
   RuxHandleRecord *vm = info->record;
   VmdbCtx *ctx = vm->vmdbReadCtx;
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   RuxBackingInfo *b =
      RuxBacking_GetInfo(RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
   // This check comes before the transaction is opened, so there is nothing to undo.
   if (b == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   // The transaction is begun and ended here only if the context is not inside one already;
   // otherwise the changes join the outer transaction, whose owner ends it.
   bool own = Vmdb_NotInTransaction(ctx);
   char index[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   bool ok = (!own || Vmdb_BeginTransaction(ctx) >= 0);
   bool began = ok && own;
   // Each call runs only if those before it succeeded. The new array element becomes the current
   // path, so the relative operation nodes written below land inside it, while its absolute form
   // is kept for the callback and the caller.
   ok = ok && Vmdb_SetCurrentPath(ctx, vm->vmdbPath) >= 0 &&
        Vmdb_NewArrayIndex(ctx, RUX_USB_REQUEST_ARRAY, index) >= 0 &&
        Vmdb_GetAbsPath(ctx, index, element) >= 0 && Vmdb_SetCurrentPath(ctx, element) >= 0;
   char statusPath[VMDB_PATH_SIZE + 16];
   snprintf(statusPath, sizeof statusPath, "%s%s", element, RUX_USB_STATUS_NODE);
   // The watch is added before the operation is written and the transaction ended, so that the
   // answer cannot arrive before somebody listens for it.
   ok = ok && Vmdb_AddPathCallback(ctx, statusPath, ruxUsbStatusWatch.flags,
                                   (void *)&ruxUsbStatusWatch) >= 0;
   const char *op = connect ? RUX_USB_OP_CONNECT : RUX_USB_OP_DISCONNECT;
   ok = ok && Vmdb_Set(ctx, RUX_USB_OP_NODE, op) >= 0;
   char node[VMDB_PATH_SIZE + 64];
   // Each call overwrites the same buffer, so a returned path holds only until the next call. Use
   // at most one per statement part, as the chains below do.
   auto at = [&](const char *rel) {
      snprintf(node, sizeof node, "%s/%s/%s", RUX_USB_OP_NODE, op, rel);
      return node;
   };
   if (connect && ok) {
      RuxDeviceLocator locator;
      char *text = nullptr;
      if (b->pattern != nullptr && RuxClient_ParseLocatorConst(b->pattern, &locator)) {
         // The pattern is stored without its kind bits, so the remote value is shifted back into
         // the locator before the text is sent. A pattern that does not parse is sent as it
         // stands.
         locator.flags = (locator.flags & ~RUXLOC_KIND_MASK) |
                         (((uint32_t)b->remote << RUXLOC_KIND_SHIFT) & RUXLOC_KIND_MASK);
         text = RuxClient_FormatLocator(&locator);
      } else {
         text = strdup(b->pattern != nullptr ? b->pattern : "");
      }
      ok = text != nullptr && Vmdb_Set(ctx, at(RUX_USB_ARG_PATTERN), text) >= 0 &&
           Vmdb_SetBool(ctx, at(RUX_USB_ARG_STICKY), b->sticky != 0) >= 0 &&
           Vmdb_SetBool(ctx, at(RUX_USB_ARG_AUTOCLEAN), b->autoclean != 0) >= 0 &&
           Vmdb_SetBool(ctx, at(RUX_USB_ARG_PERSISTENT), b->persistent != 0) >= 0;
      free(text);
   } else if (ok) {
      // A disconnect names the device by its physical path if it has one, otherwise by its
      // pattern, and sends none of the sticky, autoclean or persistent settings.
      const char *which = b->physicalPath != nullptr && *b->physicalPath != '\0'
                             ? b->physicalPath
                             : (b->pattern != nullptr ? b->pattern : "");
      ok = Vmdb_Set(ctx, at(RUX_USB_ARG_PATTERN), which) >= 0;
   }
   // The result so far goes into the end of the transaction, and a failing end makes the whole
   // request fail even if all the writes went well.
   if (began && Vmdb_EndTransaction(ctx, ok) < 0) {
      ok = false;
   }
   if (!ok) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   // The buffer must hold VMDB_PATH_SIZE bytes; it is written only on success.
   snprintf(elementOut, VMDB_PATH_SIZE, "%s", element);
   return RUX_OK;
}

/* Starts the next queued device's request; finishes the step when none is left. */
void
RuxUsb_ConnectNext(RuxVMInfo *info)
{
   // Connects go first: a disconnect starts only when no connect is queued. Both callers hold the
   // lock of the handle, and the function returns without waiting; RuxUsb_OnRequestStatus calls it
   // again after a good answer.
   RuxHandleRecord *device = RuxUsbNextQueued(&info->usbConnect);
   bool connect = device != nullptr;
   if (device == nullptr) {
      device = RuxUsbNextQueued(&info->usbDisconnect);
   }
   if (device == nullptr) {
      RuxUsbFinishStep(info->record, RUX_OK);
      return;
   }
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   // The device leaves the queue before its request is written, so the status callback can find it
   // as the one in progress. The read-back flag is left in place for RuxUsbReadBack.
   d->flags = (d->flags & ~RUX_DEVFLAG_QUEUED) | RUX_DEVFLAG_IN_PROGRESS;
   char element[VMDB_PATH_SIZE];
   RuxError err = RuxUsbWriteRequest(info, device, connect, element);
   if (err != RUX_OK) {
      RuxUsbFinishStep(info->record, err);
   }
}

/* Reads the answer's details into the in-progress device's backing; its flags become 0. */
void
RuxUsbReadBack(RuxVMInfo *info, VmdbCtx *ctx, const char *element)
{
   bool connect = false;
   RuxHandleRecord *device = RuxUsbInProgress(info, &connect);
   RuxDeviceInfo *d = RuxDevice_GetInfo(device);
   if (d == nullptr) {
      return;
   }
   // RuxUsb_RunConnectJob gives this flag to devices of the connect list only, so a disconnect
   // just has its flags cleared.
   if ((d->flags & RUX_DEVFLAG_READ_BACK) != 0) {
      RuxBackingInfo *b =
         RuxBacking_GetInfo(RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
      const char *op = connect ? RUX_USB_OP_CONNECT : RUX_USB_OP_DISCONNECT;
      char path[VMDB_PATH_SIZE * 2];
      // The element arrives with its last separator kept, which is why nothing stands between it
      // and the operation node. As in RuxUsbWriteRequest, the buffer is shared by all calls.
      auto at = [&](const char *node) {
         snprintf(path, sizeof path, "%s%s/%s/%s%s", element, RUX_USB_OP_NODE, op, RUX_USB_OUT,
                  node);
         return path;
      };
      if (b != nullptr) {
         int64_t id = 0;
         int32_t value = 0;
         // A value is replaced only if it can be read; a node missing from the answer leaves what
         // the backing held before.
         if (Vmdb_GetInt64(ctx, at("id"), &id) >= 0) {
            b->id = id;
         }
         if (Vmdb_GetInt(ctx, at("family"), &value) >= 0) {
            b->family = value;
         }
         if (Vmdb_GetInt(ctx, at("speed"), &value) >= 0) {
            b->speed = value;
         }
         if (Vmdb_GetInt(ctx, at("vid"), &value) >= 0) {
            b->vendor = value;
         }
         if (Vmdb_GetInt(ctx, at("pid"), &value) >= 0) {
            b->product = value;
         }
         char text[512];
         if (Vmdb_Get(ctx, at("description"), text, sizeof text) >= 0) {
            free(b->description);
            b->description = strdup(text);
         }
         if (Vmdb_Get(ctx, at("name"), text, sizeof text) >= 0) {
            free(b->name);
            b->name = strdup(text);
         }
      }
   }
   // This must happen before the next RuxUsb_ConnectNext: a device still marked in progress would
   // be taken for the one that the next answer belongs to.
   d->flags = 0;
}

} // namespace

// Loads the configuration file and adds its persistent USB entries to the device list under the
// lock of the handle. The file is read before the host is asked about USB, so a locked or missing
// file is an error even on a host without USB support.
RuxError
RuxUsb_LoadPersistent(RuxHandleRecord *record)
{
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(record);
   Dictionary *dict = nullptr;
   RuxError err = RuxUsbLoadConfig(info, &dict, RUX_E_FAIL, RUX_E_CRYPTO_NEED_PASSWORD,
                                   RUX_E_CRYPTO_BAD_PASSWORD);
   if (err == RUX_OK && RuxUsbHostSupports(info)) {
      err = RuxUsb_AddPersistent(info, dict);
   }
   Dictionary_Destroy(dict);
   RuxHandle_Unlock(record);
   return err;
}

// Rewrites the persistent slots from the device list: it clears the old ones, sets one for each
// persistent device and writes the file. On a host without USB support or while the VM is running
// it changes nothing and returns RUX_OK, provided the file could be loaded.
RuxError
RuxUsb_SavePersistent(RuxVMInfo *info)
{
   if (info == nullptr || info->record == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxHandle_Lock(info->record);
   Dictionary *dict = nullptr;
   RuxError err = RuxUsbLoadConfig(info, &dict, RUX_E_CANNOT_READ_VM_CONFIG,
                                   RUX_E_CANNOT_READ_VM_CONFIG, RUX_E_CANNOT_READ_VM_CONFIG);
   bool changed = false;
   if (err == RUX_OK && RuxUsbHostSupports(info) && !RuxUsbIsRunning(info)) {
      // Clearing the slots first drops the entries of devices that have left the list or are no
      // longer persistent.
      for (int slot = 0; slot < RUX_USB_PERSISTENT_SLOTS; slot++) {
         char name[64];
         snprintf(name, sizeof name, RUX_USB_PERSISTENT_FMT, slot);
         if (Dictionary_HasEntry(dict, name)) {
            Log_Message("RUX: removing %s\n", name);
            Dictionary_Unset(dict, name);
            changed = true;
         }
      }
      int32_t usbIndex = 0;
      for (int32_t i = 0; err == RUX_OK && i < info->devices.count; i++) {
         RuxDeviceInfo *d =
            RuxDevice_GetInfo(RuxHandle_Lookup(info->devices.items[i], RUX_HANDLETYPE_DEVICE,
                                               nullptr));
         if (d == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
            break;
         }
         if (d->deviceType != RUX_DEVICETYPE_USB_DEVICE) {
            continue;
         }
         RuxBackingInfo *b = RuxBacking_GetInfo(
            RuxHandle_Lookup(d->backing, RUX_HANDLETYPE_DEVICE_BACKING, nullptr));
         if (b == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
            break;
         }
         // The number counts all USB devices, not just the saved ones. Of three devices with the
         // second not persistent, the first and third go to slots 0 and 2, and slot 1 stays empty,
         // which RuxUsb_AddPersistent skips on loading.
         int32_t slot = usbIndex++;
         RuxDeviceLocator locator;
         if (!RuxBacking_IsUsbType(b->backingType) || !b->persistent || b->pattern == nullptr ||
             !RuxClient_ParseLocatorConst(b->pattern, &locator)) {
            continue;
         }
         // Puts back the kind bits that RuxUsbParse took out on loading, so the remote value
         // survives a save and a load.
         locator.flags = (locator.flags & ~RUXLOC_KIND_MASK) |
                         (((uint32_t)b->remote << RUXLOC_KIND_SHIFT) & RUXLOC_KIND_MASK);
         char *text = RuxClient_FormatLocator(&locator);
         if (text == nullptr) {
            err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
            break;
         }
         Dictionary_SetStringF(dict, text, RUX_USB_PERSISTENT_FMT, slot);
         free(text);
         changed = true;
      }
      // An error in the loop above or an unchanged dictionary leaves the file on disk alone; until
      // here the changes are in memory only.
      if (err == RUX_OK && changed && !Dictionary_Write(dict, info->configPath)) {
         Msg_Reset(false);
         err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot write %s", info->configPath);
      }
   }
   Dictionary_Destroy(dict);
   RuxHandle_Unlock(info->record);
   return err;
}

// Brings the USB part of the device list in line with two texts by mark and sweep: USB devices are
// marked stale, those named in a text lose the mark, and the rest are removed. The lock is held
// throughout, so the marks are not left half used.
RuxError
RuxUsb_ParseLists(RuxVMInfo *info, const char *attached, const char *host)
{
   if (info == nullptr || info->record == nullptr || attached == nullptr || host == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   RuxHandle list = 0;
   RuxError err = RuxPropertyList_Create(&list);
   if (err != RUX_OK) {
      return err;
   }
   RuxHandle_Lock(info->record);
   for (int32_t i = 0; i < info->devices.count; i++) {
      RuxHandleRecord *r = RuxHandle_Lookup(info->devices.items[i], 0, nullptr);
      RuxDeviceInfo *d = RuxDevice_GetInfo(r);
      if (r == nullptr) {
         continue;
      }
      // Other device types lose the mark, because RuxUsbRemoveStale looks only at the flag and not
      // at the type.
      if (d != nullptr && d->deviceType == RUX_DEVICETYPE_USB_DEVICE) {
         r->flags |= RUX_HANDLEFLAG_STALE;
      } else {
         r->flags &= ~RUX_HANDLEFLAG_STALE;
      }
   }
   // One locator per line, with blank lines passed over and no newline needed at the end: "A\n\nB"
   // yields A and B.
   for (const char *p = host; err == RUX_OK && *p != '\0';) {
      size_t n = strcspn(p, "\n");
      if (n > 0) {
         char *line = strndup(p, n);
         err = line != nullptr ? RuxUsbTakeLine(info, list, line, false)
                               : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         free(line);
      }
      p += n;
      if (*p == '\n') {
         p++;
      }
   }
   // The attached text comes second on purpose. A device in both lists is first recorded as not
   // connected and then, found again by its physical path, as connected; the other order would
   // leave it not connected.
   const size_t openLength = strlen(RUX_USBLIST_DEVICE_OPEN);
   for (const char *p = strstr(attached, RUX_USBLIST_DEVICE_OPEN); err == RUX_OK && p != nullptr;) {
      p += openLength;
      const char *end = strstr(p, RUX_USBLIST_DEVICE_CLOSE);
      // An entry without its closing mark ends the reading quietly; the devices taken before it
      // stay.
      if (end == nullptr) {
         break;
      }
      char *text = strndup(p, (size_t)(end - p));
      err = text != nullptr ? RuxUsbTakeLine(info, list, text, true)
                            : RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      free(text);
      p = strstr(end, RUX_USBLIST_DEVICE_OPEN);
   }
   RuxUsbRemoveStale(info);
   RuxHandle_Unlock(info->record);
   Rux_ReleaseHandle(list);
   return err;
}

// Splits a list reply into its two texts. Both outputs are set to null first, so after an error
// the caller can free them without a check; on success the caller owns both copies.
RuxError
RuxUsb_ReadListReply(const uint8_t *message, size_t length, char **outAttached, char **outHost)
{
   *outAttached = nullptr;
   *outHost = nullptr;
   if (message == nullptr || length <= RUX_USBLIST_TEXT_OFFSET) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "USB list reply of %zu bytes", length);
   }
   // The length of the first text is read byte by byte, lowest first, so neither alignment nor the
   // byte order of the host matters: 2C 01 00 00 is 300.
   uint32_t first = (uint32_t)message[RUX_USBLIST_FIRST_LENGTH_OFFSET] |
                    (uint32_t)message[RUX_USBLIST_FIRST_LENGTH_OFFSET + 1] << 8 |
                    (uint32_t)message[RUX_USBLIST_FIRST_LENGTH_OFFSET + 2] << 16 |
                    (uint32_t)message[RUX_USBLIST_FIRST_LENGTH_OFFSET + 3] << 24;
   // With room 12 and first 5, the attached text has bytes 0 to 4 and the host text the 7 bytes
   // from 5 to 11. A first of 0 or of 12 and more would leave one of them without space for its
   // NUL.
   size_t room = length - RUX_USBLIST_TEXT_OFFSET;
   /* Both texts, each with its NUL, lie inside the bytes received. */
   if (first == 0 || first >= room) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY,
                               "USB list reply: second text at %u of %zu bytes", first, room);
   }
   const char *attached = (const char *)message + RUX_USBLIST_TEXT_OFFSET;
   const char *host = attached + first;
   size_t hostRoom = room - first;
   // The copies below run up to a NUL, so each text must have one within its own part.
   if (memchr(attached, '\0', first) == nullptr || memchr(host, '\0', hostRoom) == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "USB list reply: a text is not ended");
   }
   *outAttached = strdup(attached);
   *outHost = strdup(host);
   // It is both or neither: if one copy failed, the other is freed and both outputs go back to
   // null.
   if (*outAttached == nullptr || *outHost == nullptr) {
      free(*outAttached);
      free(*outHost);
      *outAttached = *outHost = nullptr;
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   return RUX_OK;
}

// Asks for the lists without announcing the result: the reply updates the device list but posts no
// event.
void
RuxUsb_RequestList(RuxVMInfo *info)
{
   if (info != nullptr) {
      RuxUsbSendListRequest(info, true);
   }
}

// Asks for the same lists as RuxUsb_RequestList, but the reply ends in
// RUX_EVENTTYPE_USBDEV_CHANGED once the device list is up to date.
void
RuxUsb_OnUsbDevChanged(RuxVMInfo *info)
{
   if (info != nullptr) {
      RuxUsbSendListRequest(info, false);
   }
}

void
RuxUsb_OnListReply(RuxVMInfo *info, const uint8_t *reply, uint32_t length, bool afterRefresh)
{
   if (info == nullptr || info->record == nullptr || reply == nullptr) {
      return;
   }
   char *attached = nullptr, *host = nullptr;
   RuxError err = RuxUsb_ReadListReply(reply, length, &attached, &host);
   if (err == RUX_OK) {
      err = RuxUsb_ParseLists(info, attached, host);
   }
   // Both are null if the reply could not be read, so this fits the good and the failed case.
   free(attached);
   free(host);
   if (err != RUX_OK) {
      return;
   }
   if (afterRefresh) {
      RuxHandle_Lock(info->record);
      RuxUsbRemoveStale(info);
      RuxHandle_Unlock(info->record);
   } else {
      (void)RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_USBDEV_CHANGED, 0);
   }
}

// Passing null gives the result of the step back to RuxHandle_CommitStep.
void
RuxUsb_SetStepDone(RuxUsbStepDoneFn done)
{
   ruxUsbStepDone = done;
}

// Starts the USB step of a commit: it flags the devices of both lists and sends the first request,
// and the answers drive the rest. Each early return reports to RuxUsbFinishStep, as the commit
// would otherwise not go on, and gives up the lock before it does.
void
RuxUsb_RunConnectJob(RuxHandleRecord *record)
{
   RuxVMInfo *info = RuxVM_GetInfo(record);
   if (info == nullptr) {
      RuxUsbFinishStep(record, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
      return;
   }
   RuxHandle_Lock(record);
   // Without a running VM there is nobody to send requests to, so the step counts as done.
   if (!RuxUsbIsRunning(info)) {
      RuxHandle_Unlock(record);
      RuxUsbFinishStep(record, RUX_OK);
      return;
   }
   // The preference counts as true when it is not set. Turning it off skips the disconnect list as
   // well as the connect list.
   if (!Preference_GetBoolValue(RUX_USB_CONNECT_PREF, true)) {
      Log_Message("RUX: %s is false: no USB devices are connected\n", RUX_USB_CONNECT_PREF);
      RuxHandle_Unlock(record);
      RuxUsbFinishStep(record, RUX_OK);
      return;
   }
   RuxHandleArray *arrays[] = {&info->usbConnect, &info->usbDisconnect};
   for (int k = 0; k < 2; k++) {
      for (int32_t i = 0; i < arrays[k]->count; i++) {
         RuxDeviceInfo *d = RuxDevice_GetInfo(
            RuxHandle_Lookup(arrays[k]->items[i], RUX_HANDLETYPE_DEVICE, nullptr));
         if (d == nullptr) {
            RuxHandle_Unlock(record);
            RuxUsbFinishStep(record, RUX_LOG_ERROR(RUX_E_INVALID_ARG));
            return;
         }
         // A device whose kind is not connected by this job keeps its flags and is not queued
         // here.
         if (d->kind != nullptr && d->kind->connectByJob) {
            // The assignment drops flags left from an earlier run. Only connects ask for the
            // read-back of details.
            d->flags = k == 0 ? (RUX_DEVFLAG_QUEUED | RUX_DEVFLAG_READ_BACK) : RUX_DEVFLAG_QUEUED;
         }
      }
   }
   RuxUsb_ConnectNext(info);
   RuxHandle_Unlock(record);
}

// Takes the answer to the request in progress and either starts the next one or ends the step. It
// handles one finished status per call, since no second request is under way at that time.
void
RuxUsb_OnRequestStatus(RuxVMInfo *info, VmdbChange *changes)
{
   if (info == nullptr || info->record == nullptr) {
      return;
   }
   /* The step runs on a working copy when the base has one in its edit. */
   bool connect = false;
   // From here on info, record, context and lock are all those of the chosen side, so the answer
   // is matched with the lists that the request came from.
   if (RuxUsbInProgress(info, &connect) == nullptr && !info->record->isWorkingCopy) {
      RuxVMInfo *copy = RuxVM_GetInfo(info->record->workingCopy);
      if (copy == nullptr) {
         return;
      }
      info = copy;
   }
   RuxHandleRecord *record = info->record;
   VmdbCtx *ctx = record->vmdbReadCtx;
   if (ctx == nullptr) {
      return;
   }
   RuxHandle_Lock(record);
   const size_t suffixLength = strlen(RUX_USB_STATUS_SUFFIX);
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      char path[VMDB_PATH_SIZE];
      if (c->path == nullptr || Vmdb_MakeAbsPath(record->vmdbPath, c->path, path) < 0) {
         continue;
      }
      size_t n = strlen(path);
      // Trailing slashes would hide the suffix from the comparison below.
      while (n > 0 && path[n - 1] == '/') {
         path[--n] = '\0';
      }
      if (n < suffixLength || strcasecmp(path + n - suffixLength, RUX_USB_STATUS_SUFFIX) != 0) {
         continue;
      }
      char value[1024] = "";
      if (Vmdb_Get(ctx, path, value, sizeof value) < 0) {
         continue;
      }
      RuxError err = RUX_OK;
      // Only the start of the value counts, in either case of letters, so text after "done" or
      // "error" does no harm.
      if (strncasecmp(value, "done", 4) == 0) {
         err = RUX_OK;
      } else if (strncasecmp(value, "error", 5) == 0) {
         char element[VMDB_PATH_SIZE + 4];
         // The first character of the suffix stays with the element, as the paths built from it
         // need it: a path of 30 characters with a suffix of 8 gives the first 23.
         snprintf(element, sizeof element, "%.*s", (int)(n - suffixLength + 1), path);
         char codePath[VMDB_PATH_SIZE * 2];
         snprintf(codePath, sizeof codePath, "%s%s", element, RUX_USB_ERROR_CODE);
         int32_t code = 0;
         VmdbError r = Vmdb_GetInt(ctx, codePath, &code);
         // If the code cannot be read, the failure of reading it is reported instead. A code that
         // maps to RUX_OK becomes RUX_E_FAIL, so a reported error is not mistaken for success.
         err = RuxError_FromVmdb(r < 0 ? r : code);
         if (err == RUX_OK) {
            err = RUX_E_FAIL;
         }
      } else {
         // Any other value means the request is not finished: the callback stays registered and a
         // later change brings the function back.
         break;
      }
      char element[VMDB_PATH_SIZE + 4];
      snprintf(element, sizeof element, "%.*s", (int)(n - suffixLength + 1), path);
      (void)Vmdb_RemovePathCallback(ctx, path, (void *)&ruxUsbStatusWatch);
      // The read-back has to come first, since it clears the in-progress flag of this device
      // before the next one gets it. After an error the step ends at once and the devices still
      // queued are not started.
      if (err == RUX_OK) {
         RuxUsbReadBack(info, ctx, element);
         RuxUsb_ConnectNext(info);
      } else {
         RuxUsbFinishStep(record, RUX_LOG_ERROR(err));
      }
      break;
   }
   RuxHandle_Unlock(record);
}
