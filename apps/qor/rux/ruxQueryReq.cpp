/*
 * ruxQueryReq.cpp --
 *
 *    State queries of the automation server: the machine's state as a
 *    property list (opcodes 50, 129, 151), its performance counters
 *    (128), an open disk's information (48), the host's USB devices
 *    (109), the outside providers' listings and queries (104-108), a
 *    fixed text (115) and the check of a property list (51); and the
 *    memory hot-add values and the guest tools state the lists report.
 */
#include "qor/rux/ruxQuery.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "platform/platDriverRecords.h"
#include "productState/productState.h"
#include "qor/counters/hostIoStats.h"
#include "qor/counters/perfCounters.h"
#include "qor/counters/statCounter.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/disk/diskSlots.h"
#include "qor/driver/driver.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxPowerReq.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/ruxUsbPatterns.h"
#include "qor/state/guestMem.h"
#include "qor/usb/usb.h"
#include "qor/usb/usbConsts.h"
#include "qor/usb/usbDev.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "ruxLocator/ruxLocator.h"
#include "vmdb/vmdb.h"

namespace {

struct MemoryHotAdd {
   int32_t growStep = 0;
   int32_t maximum = 0;
   int32_t currentMb = 0;
   bool stepKnown = false;
   bool readThisRun = false;
};
MemoryHotAdd memoryHotAdd;
int32_t toolsState = RUX_TOOLSSTATE_NOT_INSTALLED;
/* A host USB record whose entry is free lists no device. */
const uint32_t kLocatorFree = 1u << 1;

void
Answer(RuxServerRequest *request, RuxError error, const std::vector<uint8_t> &body)
{
   RuxServer_SendReply(request->connection, request->message, (uint32_t)body.size(),
                       body.empty() ? nullptr : body.data(), (uint32_t)error, 0, 0, 0);
   RuxServer_FreeRequest(request);
}

/* Serializes the list and answers with it; the error (not answered) otherwise. */
RuxError
AnswerList(RuxServerRequest *request, const RuxPropList *list)
{
   std::vector<uint8_t> body;
   RuxError err = RuxServer_ListBody(list, &body);
   if (err == RUX_OK) {
      Answer(request, RUX_OK, body);
   }
   return err;
}

/* The memory element of the run-time device list ("" when there is none). */
std::string
MemoryElement(VmdbCtx *ctx)
{
   char element[VMDB_PATH_SIZE];
   VmdbError r = Vmdb_GetNextSibling(ctx, RUX_MEMHOTADD_DEVICES, element);
   while (r == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE + 32];
      char cls[32] = "";
      if (Vmdb_GetAbsPath(ctx, element, abs) < 0) {
         break;
      }
      VmVmdb_ElementPath(path, sizeof path, abs, "class");
      if (Vmdb_Get(ctx, path, cls, sizeof cls) >= 0 && strcmp(cls, "memory") == 0) {
         return abs;
      }
      r = Vmdb_GetNextSibling(ctx, element, element);
   }
   return "";
}

/* A property of the state list, in its table's order; the first failure ends the build. */
struct ListBuilder {
   RuxPropList *list;
   RuxError err = RUX_OK;
   void Int(int32_t id, int32_t v)
   {
      err = err == RUX_OK ? RuxPropList_SetInt(list, id, v) : err;
   }
   void Int64(int32_t id, int64_t v)
   {
      err = err == RUX_OK ? RuxPropList_SetInt64(list, id, v) : err;
   }
   void Bool(int32_t id, bool v)
   {
      err = err == RUX_OK ? RuxPropList_SetBool(list, id, v) : err;
   }
   void String(int32_t id, const char *v)
   {
      err = err == RUX_OK ? RuxPropList_SetString(list, id, v != nullptr ? v : "") : err;
   }
   void Blob(int32_t id, const std::string &v)
   {
      err = err == RUX_OK ? RuxPropList_SetBlob(list, id, (int32_t)v.size(),
                                                reinterpret_cast<const uint8_t *>(v.data()))
                          : err;
   }
   /* 244, 246, 250, 251: the memory hot-add values where the state list holds them. */
   void MemoryHotAddState(void)
   {
      Bool(RUX_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE, memoryHotAdd.growStep != 0);
      Bool(RUX_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE, false);
      Int64(RUX_PROPERTY_VM_GUEST_MEMORY_MAX, memoryHotAdd.maximum);
      Int(RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, memoryHotAdd.growStep);
   }
   void GuestMemorySize(void)
   {
      Int64(RUX_PROPERTY_VM_GUEST_MEMORY_SIZE, memoryHotAdd.currentMb);
   }
};

int64_t
UpTime(void)
{
   const char *text = nullptr;
   if (!StatCounter_Query(HOSTIO_STAT_UPTIME, &text)) {
      return 0;
   }
   return strtoll(text, nullptr, 10);
}

}  // namespace

void
RuxServer_RefreshMemoryHotAddInfo(void)
{
   if (memoryHotAdd.readThisRun) {
      return;
   }
   VMMain *vm = Main_GetVMMain();
   if (vm == nullptr || vm->runState != MAIN_RUN_RUNNING) {
      memoryHotAdd = MemoryHotAdd();
      return;
   }
   memoryHotAdd.currentMb = GuestMem_GetSizeMB();
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   if (!memoryHotAdd.stepKnown && ctx != nullptr && RuxServer_EnterVmdbRoot("MemoryHotAdd")) {
      std::string element = MemoryElement(ctx);
      if (!element.empty()) {
         char path[VMDB_PATH_SIZE + 64];
         int32_t value = 0;
         VmVmdb_ElementPath(path, sizeof path, element.c_str(), RUX_MEMHOTADD_STEP);
         if (Vmdb_GetInt(ctx, path, &value) >= 0) {
            memoryHotAdd.growStep = value;
            memoryHotAdd.stepKnown = true;
         }
         VmVmdb_ElementPath(path, sizeof path, element.c_str(), RUX_MEMHOTADD_MAXIMUM);
         memoryHotAdd.maximum = Vmdb_GetInt(ctx, path, &value) >= 0 ? value : 0;
      }
   }
   memoryHotAdd.readThisRun = true;
}

void
RuxServer_SetMemoryHotAddInfo(int32_t step, int32_t maximum)
{
   memoryHotAdd.growStep = step;
   memoryHotAdd.maximum = maximum;
   memoryHotAdd.stepKnown = true;
}

void
RuxServer_ClearMemoryHotAddInfo(void)
{
   memoryHotAdd = MemoryHotAdd();
}

RuxError
RuxServer_AddMemoryHotAddProps(RuxPropList *list)
{
   RuxServer_RefreshMemoryHotAddInfo();
   ListBuilder b{list};
   b.GuestMemorySize();
   b.Bool(RUX_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE, memoryHotAdd.growStep != 0);
   b.Int(RUX_PROPERTY_VM_GUEST_MEMORY_GROW_STEP, memoryHotAdd.growStep);
   b.Int64(RUX_PROPERTY_VM_GUEST_MEMORY_MAX, memoryHotAdd.maximum);
   return b.err;
}

int32_t
RuxServer_GetToolsState(void)
{
   return toolsState;
}

void
RuxServer_SetToolsState(int32_t state)
{
   toolsState = state;
}

RuxError
RuxServer_GetPlenarActive(bool *active)
{
   *active = false;
   VmdbCtx *ctx = RuxServer_GetVmdbCtx();
   if (ctx == nullptr || !RuxServer_EnterVmdbRoot("GetPlenarActive")) {
      return RUX_E_VMDB;
   }
   return Vmdb_GetBool(ctx, RUX_PATH_PLENAR_ACTIVE, active) < 0 ? RUX_E_VMDB : RUX_OK;
}

RuxError
RuxServer_GetVmState(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxServer_RefreshMemoryHotAddInfo();
   uint32_t hotPlug = HotPlug_GetCapabilities();
   int32_t guestOs = GuestOS_GetConfigured();
   bool family = guestOs >= 0 && GuestOS_InGroupU((uint32_t)guestOs);
   char *user = Hostinfo_GetUser();
   std::string userName = user != nullptr ? std::string(user).substr(0, 255) : "";
   free(user);
   std::string config;
   std::string database;
   bool texts = SnapshotRequest_ExportConfig(&config, &database);
   if (!texts) {
      Log_Warning("RuxServer: the state list has no snapshot configuration\n");
   }
   char *patterns = RuxServer_GetUsbPatterns();
   VMMain *vm = Main_GetVMMain();
   uint32_t replayFlags = vm != nullptr ? vm->replayFlags : 0;

   RuxPropList list;
   RuxPropList_Init(&list);
   ListBuilder b{&list};
   b.Int(RUX_PROPERTY_VM_POWER_STATE,
         RuxServer_IsStarting() ? RUX_POWERSTATE_POWERING_ON : RUX_POWERSTATE_POWERED_ON);
   b.Int(RUX_PROPERTY_VM_TOOLS_STATE, toolsState);
   b.String(RUX_PROPERTY_QOR_VERSION, ProductState_GetNameVersion());
   b.String(RUX_PROPERTY_QOR_PRODUCT_NAME, ProductState_GetName());
   b.Int(RUX_PROPERTY_QOR_RUX_FEATURES, 1);
   b.Bool(RUX_PROPERTY_VM_ALLOW_HEADLESS_PROPERTY, true);
   b.Bool(RUX_PROPERTY_VM_IS_HEADLESS, VmVmdb_CountEntries(nullptr) == 0);
   b.String(RUX_PROPERTY_VM_STARTED_BY_USER_PROPERTY, userName.c_str());
   b.Int(RUX_PROPERTY_QOR_API_VERSION, -1);
   b.Int64(RUX_PROPERTY_VM_UPTIME, UpTime());
   b.Int(RUX_PROPERTY_VM_RECORD_REPLAY_STATE, (int32_t)((replayFlags & MAIN_REPLAY_STATE_MASK) >> 1));
   b.Bool(RUX_PROPERTY_VM_PAUSE_STATE, RuxServer_GetPauseCount() != 0);
   b.Bool(RUX_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE, (hotPlug & 0x2) != 0);
   b.MemoryHotAddState();
   b.Bool(RUX_PROPERTY_VM_CPU_HOT_ADD_ACTIVE, (hotPlug & 0x4) != 0);
   b.Bool(RUX_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE, (hotPlug & 0x8) != 0);
   b.GuestMemorySize();
   b.String(RUX_PROPERTY_GUEST_TOOLS_PRODUCT_NAM, "");
   b.String(RUX_PROPERTY_GUEST_TOOLS_VERSION, "");
   b.Int(RUX_PROPERTY_GUEST_TOOLS_API_OPTIONS, 0);
   b.Int(RUX_PROPERTY_GUEST_OS_FAMILY, family ? 2 : 0);
   b.String(RUX_PROPERTY_GUEST_NAME, "");
   for (int32_t id : {RUX_PROPERTY_GUEST_POWER_OFF_SCRIPT, RUX_PROPERTY_GUEST_POWER_ON_SCRIPT,
                      RUX_PROPERTY_GUEST_SUSPEND_SCRIPT, RUX_PROPERTY_GUEST_RESUME_SCRIPT}) {
      b.String(id, "");
   }
   b.String(RUX_PROPERTY_VM_PERSISTENT_USB_PATTERNS, patterns);
   free(patterns);
   /* A blob carries at least one byte: an empty text (no snapshot database yet) stays out. */
   if (texts && !config.empty()) {
      b.Blob(RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT, config);
   }
   if (texts && !database.empty()) {
      b.Blob(RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT, database);
   }
   b.String(RUX_PROPERTY_VM_CURRENT_REPLAY_SESSION_NAME, "");
   b.Bool(RUX_PROPERTY_VM_REPLAY_DEBUGGER_ATTACHED, RuxServer_IsDebuggerAttached());
   bool plenar = false;
   if (b.err == RUX_OK) {
      b.err = RuxServer_GetPlenarActive(&plenar);
   }
   b.Bool(RUX_PROPERTY_VM_PLENAR_IS_ACTIVE, plenar);
   RuxError err = b.err == RUX_OK ? AnswerList(request, &list) : b.err;
   RuxPropList_Free(&list);
   return err;
}

RuxError
RuxServer_GetPerformanceData(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   if (RuxServer_VMNotRunning()) {
      return RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
   }
   const uint32_t maxEntries = 64;
   std::vector<uint8_t> info(PLATDRV_STATS_SIZE + maxEntries * PLATDRV_STATS_MACHINE_SIZE);
   RuxPropList list;
   RuxPropList_Init(&list);
   ListBuilder b{&list};
   if (VmDriver_GetMemoryInfo(info.data(), maxEntries) == 0) {
      uint32_t self = RuxServerMsg_GetU32(info.data(), DRIVER_MEMINFO_SELF);
      if (self < maxEntries) {
         const uint8_t *entry =
            info.data() + PLATDRV_STATS_SIZE + (size_t)self * PLATDRV_STATS_MACHINE_SIZE;
         b.Int64(RUX_PROPERTY_PERFORMANCE_GUEST_LOCKED_MEMORY_BYTES,
                 (int64_t)((uint64_t)RuxServerMsg_GetU32(entry, DRIVER_MEMINFO_LOCKED) * 4096));
         b.Int64(RUX_PROPERTY_PERFORMANCE_GUEST_VIRTUAL_MEMORY_BYTES,
                 (int64_t)((uint64_t)GuestMem_GetPages() * 4096));
         b.Int(RUX_PROPERTY_PERFORMANCE_GUEST_PERCENT_MEMORY_USED,
               entry[DRIVER_MEMINFO_PERCENT]);
      }
   }
   uint64_t disk[HOSTIO_DISK_COUNTERS];
   uint64_t net[HOSTIO_NET_COUNTERS];
   PerfCounters_SnapshotStats(disk);
   PerfCounters_SnapshotTraffic(net);
   for (int i = 0; i < HOSTIO_DISK_COUNTERS; i++) {
      b.Int64(RUX_PROPERTY_PERFORMANCE_DISK_FIRST + i, (int64_t)disk[i]);
   }
   for (int i = 0; i < HOSTIO_NET_COUNTERS; i++) {
      b.Int64(RUX_PROPERTY_PERFORMANCE_NETWORK_FIRST + i, (int64_t)net[i]);
   }
   RuxError err = b.err == RUX_OK ? AnswerList(request, &list) : RUX_LOG_ERROR(b.err);
   RuxPropList_Free(&list);
   return err;
}

RuxError
RuxServer_GetDiskInfo(RuxServerRequest *request, const uint8_t *message)
{
   const char *name = nullptr;
   RuxError err = RuxBody_GetText(RuxBody_Of(message), 8, &name, nullptr);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   Log_Message("RuxServer: request %u reads the information of disk \"%s\"\n", request->id, name);
   DiskDevice *device = Disk_FindDevice(name);
   uint64_t bytes = 0;
   uint64_t size = 0;
   uint32_t type = 0;
   char *text = nullptr;
   if (device == nullptr || !Disk_GetInfo(device, &bytes, &size, &type, &text)) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no information of disk \"%s\"", name);
   }
   uint32_t textLength = text != nullptr ? (uint32_t)strlen(text) : 0;
   std::vector<uint8_t> body(24 + (size_t)textLength + 1, 0);
   RuxServerMsg_PutU32(body.data(), 0, (uint32_t)bytes);
   RuxServerMsg_PutU32(body.data(), 4, (uint32_t)(bytes >> 32));
   RuxServerMsg_PutU32(body.data(), 8, (uint32_t)size);
   RuxServerMsg_PutU32(body.data(), 12, (uint32_t)(size >> 32));
   RuxServerMsg_PutU32(body.data(), 16, type);
   RuxServerMsg_PutU32(body.data(), 20, textLength);
   if (textLength > 0) {
      memcpy(body.data() + 24, text, textLength);
   }
   free(text);
   Answer(request, RUX_OK, body);
   return RUX_OK;
}

RuxError
RuxServer_ListUsbDevices(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   std::string devices = RUX_USBLIST_OPEN;
   std::string patterns;
   uint32_t count = 0;
   if (Config_GetBool(false, "%s", USB_SETTING_ENABLED)) {
      RuxDeviceLocator *records = nullptr;
      int n = UsbDev_ListAll(&records);
      for (int i = 0; i < n; i++) {
         if ((records[i].flags & kLocatorFree) != 0) {
            continue;
         }
         char *text = RuxClient_FormatLocator(&records[i]);
         if (text == nullptr) {
            continue;
         }
         devices += RUX_USBLIST_DEVICE_OPEN;
         devices += text;
         devices += RUX_USBLIST_DEVICE_CLOSE;
         free(text);
         count++;
      }
      free(records);
      char *p = RuxServer_GetUsbPatterns();
      patterns = p != nullptr ? p : "";
      free(p);
   }
   devices += RUX_USBLIST_CLOSE;
   std::vector<uint8_t> body(12);
   RuxServerMsg_PutU32(body.data(), 0, count);
   RuxServerMsg_PutU32(body.data(), 4, (uint32_t)devices.size() + 1);
   RuxServerMsg_PutU32(body.data(), 8, (uint32_t)patterns.size() + 1);
   body.insert(body.end(), devices.begin(), devices.end());
   body.push_back(0);
   body.insert(body.end(), patterns.begin(), patterns.end());
   body.push_back(0);
   Answer(request, RUX_OK, body);
   return RUX_OK;
}

/* The outside providers of opcodes 104-108 are not part of this process: nothing to list. */
RuxError
RuxServer_ListRecords(RuxServerRequest *request, const char *provider)
{
   Log_Message("RuxServer: request %u lists the records of %s: none\n", request->id, provider);
   Answer(request, RUX_OK, std::vector<uint8_t>(4, 0));
   return RUX_OK;
}

RuxError
RuxServer_ListRecordsA(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServer_ListRecords(request, "provider A");
}

RuxError
RuxServer_ListRecordsB(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServer_ListRecords(request, "provider B");
}

RuxError
RuxServer_ListRecordsC(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServer_ListRecords(request, "provider C");
}

void
RuxServer_OnTextQueryDone(uint32_t id, const char *text, uint32_t number)
{
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the text query's request %u is gone\n", id);
      return;
   }
   size_t length = text != nullptr ? strlen(text) : 0;
   std::vector<uint8_t> body(12 + length + 1, 0);
   RuxServerMsg_PutU32(body.data(), 4, text != nullptr ? 1 : 0);
   RuxServerMsg_PutU32(body.data(), 8, number);
   if (length > 0) {
      memcpy(body.data() + 12, text, length);
   }
   Answer(request, RUX_OK, body);
}

void
RuxServer_OnPlainDone(uint32_t id)
{
   RuxServerRequest *request = nullptr;
   if (RuxServer_FindRequest(id, &request)) {
      Answer(request, RUX_OK, {});
   }
}

RuxError
RuxServer_TextQuery(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   /* No provider answers: no text. */
   RuxServer_OnTextQueryDone(request->id, nullptr, 0);
   return RUX_OK;
}

RuxError
RuxServer_PlainRequest(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxServer_OnPlainDone(request->id);
   return RUX_OK;
}

RuxError
RuxServer_GetFixedText(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   if (RuxServer_VMNotRunning()) {
      return RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
   }
   static const char kText[] = RUX_FIXED_TEXT;
   static_assert(sizeof kText - 1 <= 23, "the fixed text has at most 23 characters");
   std::vector<uint8_t> body(8 + sizeof kText);
   RuxServerMsg_PutU32(body.data(), 0, 54);
   RuxServerMsg_PutU32(body.data(), 4, (uint32_t)sizeof kText);
   memcpy(body.data() + 8, kText, sizeof kText);
   Answer(request, RUX_OK, body);
   return RUX_OK;
}

RuxError
RuxServer_CheckVmProperties(RuxServerRequest *request, const uint8_t *message)
{
   if (message == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxBody body = RuxBody_Of(message);
   uint32_t length = 0;
   const uint8_t *bytes = nullptr;
   RuxError err = RuxBody_GetU32(body, 0, &length);
   if (err == RUX_OK) {
      err = RuxBody_GetSlice(body, 4, length, &bytes);
   }
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   if (length > 0) {
      err = RuxPropList_Deserialize(&list, bytes, length, false);
      if (err != RUX_OK) {
         return RUX_LOG_ERROR(err);
      }
   }
   bool allowHeadless = false;
   (void)RuxPropList_GetBool(&list, RUX_PROPERTY_VM_ALLOW_HEADLESS_PROPERTY, 0, &allowHeadless);
   RuxPropList_Free(&list);
   request->state.forwardResult = 0;
   return RUX_OK;
}
