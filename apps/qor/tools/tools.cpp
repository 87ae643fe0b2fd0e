/*
 * tools.cpp --
 *
 *    Set-up and teardown of the guest tools service: the service record,
 *    its device descriptors and checkpoint participant, the table of the
 *    guest request commands it registers, its VMDB context with the three
 *    change callbacks, its timers, and the argument rules every request
 *    handler shares.
 */
#include "qor/tools/tools.h"

#include "qor/deviceRegistry/device.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/counters/statCounter.h"
#include "qor/listenerList/listenerList.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsUpdate.h"
#include "qor/sharedState.h"
#include "qor/tools/toolsServices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "vmdb/vmdbCallback.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/random.h"
#include "misc/textUtil.h"
#include "pollDefault/poll.h"

#include <cstdlib>
#include <cstring>

namespace {

ToolsState gTools;
ToolsRandomFn gRandom;
DeviceCmdBuffer gPassthroughBuffer;

const char *const kDefaultCallbackPaths[3] = {
   TOOLS_PATH_COMMAND,
   TOOLS_PATH_PROCEDURE_REQUEST,
   TOOLS_PATH_ENCODED_SETTINGS,
};
const char *gCallbackPaths[3] = {kDefaultCallbackPaths[0], kDefaultCallbackPaths[1],
                                 kDefaultCallbackPaths[2]};

enum DataKind { DATA_NONE, DATA_STORED_LISTENER, DATA_PASSTHROUGH };

struct ToolsCommand {
   int slot;
   const char *setting;
   const char *word;
   NamedCmdFn handler;
   DataKind data = DATA_NONE;
};

/* Registered by Tools_Init in this order (the passthrough pair and 90-94 come later). */
const ToolsCommand kCommands[] = {
   {10, TOOLS_DISABLE(TOOLS_CMD_BASIC_CAP), TOOLS_CMD_BASIC_CAP, ToolsCmd_SetBasicCap},
   {11, TOOLS_DISABLE(TOOLS_CMD_READY), TOOLS_CMD_READY, ToolsCmd_SetReady},
   {18, TOOLS_DISABLE(TOOLS_CMD_FULL_CAP), TOOLS_CMD_FULL_CAP, ToolsCmd_SetFullCap},
   {17, TOOLS_DISABLE(TOOLS_CMD_POWER_DONE), TOOLS_CMD_POWER_DONE, ToolsCmd_PowerOpDone},
   {12, TOOLS_DISABLE(TOOLS_CMD_VERSION), TOOLS_CMD_VERSION, ToolsCmd_SetVersion},
   {15, TOOLS_DISABLE(TOOLS_CMD_ANNOUNCE), TOOLS_CMD_ANNOUNCE, ToolsCmd_AnnounceListener},
   {16, TOOLS_DISABLE(TOOLS_CMD_SET_OPTION), TOOLS_CMD_SET_OPTION, ToolsCmd_SetOption},
   {26, TOOLS_DISABLE(TOOLS_CMD_QUERY_TRUE), TOOLS_CMD_QUERY_TRUE, ToolsCmd_QueryTrue},
   {38, TOOLS_DISABLE(TOOLS_CMD_QUERY_UNMANAGED), TOOLS_CMD_QUERY_UNMANAGED,
    ToolsCmd_QueryUnmanaged},
   {27, TOOLS_DISABLE(TOOLS_CMD_DISPLAY_SIZES), TOOLS_CMD_DISPLAY_SIZES, ToolsCmd_PublishBool},
   {28, TOOLS_DISABLE(TOOLS_CMD_DISPLAY_SIZES), TOOLS_CMD_LISTENER_DISPLAY,
    ToolsCmd_PublishListenerBool},
   {60, TOOLS_DISABLE(TOOLS_CMD_OPEN_URL), TOOLS_CMD_OPEN_URL, ToolsCmd_PublishBool},
   {29, TOOLS_DISABLE(TOOLS_CMD_MIN_DISPLAY), TOOLS_CMD_MIN_DISPLAY, ToolsCmd_PublishPair},
   {50, TOOLS_DISABLE(TOOLS_CMD_WINDOW_LEVEL), TOOLS_CMD_WINDOW_LEVEL, ToolsCmd_PublishCapLevel},
   {70, TOOLS_DISABLE(TOOLS_CMD_AUTO_UPGRADE), TOOLS_CMD_AUTO_UPGRADE, ToolsCmd_PublishBool},
   {54, TOOLS_DISABLE(TOOLS_CMD_SHARED_FOLDERS), TOOLS_CMD_SHARED_FOLDERS,
    ToolsCmd_PublishBoolAndConfig},
   {61, TOOLS_DISABLE(TOOLS_CMD_SHUTDOWN_UPGRADE), TOOLS_CMD_SHUTDOWN_UPGRADE,
    ToolsCmd_PublishBool},
   {65, TOOLS_DISABLE(TOOLS_CMD_CAPS), TOOLS_CMD_CAPS, ToolsCmd_SetCapabilities},
   {30, TOOLS_DISABLE(TOOLS_CMD_COLOR_DEPTH), TOOLS_CMD_COLOR_DEPTH, ToolsCmd_PublishBool},
   {33, TOOLS_DISABLE(TOOLS_CMD_STORE_LISTENER), TOOLS_CMD_STORE_LISTENER,
    ToolsCmd_StoreListener, DATA_STORED_LISTENER},
   {36, TOOLS_DISABLE(TOOLS_CMD_LISTENER_FLAG), TOOLS_CMD_LISTENER_FLAG, ToolsCmd_SetListenerFlag},
   {31, TOOLS_DISABLE(TOOLS_CMD_PRINTERS), TOOLS_CMD_PRINTERS, ToolsCmd_PublishBool},
   {32, TOOLS_DISABLE(TOOLS_CMD_DISPLAY_OFF), TOOLS_CMD_DISPLAY_OFF, ToolsCmd_StoreInt},
   {53, TOOLS_DISABLE(TOOLS_CMD_SETUP_ERROR), TOOLS_CMD_SETUP_ERROR, ToolsCmd_StoreInt},
   {67, TOOLS_DISABLE(TOOLS_CMD_TEMP_DIR), TOOLS_CMD_TEMP_DIR, ToolsCmd_StoreText},
   {58, TOOLS_DISABLE(TOOLS_CMD_LOG), TOOLS_CMD_LOG, ToolsCmd_LogToVmdb},
   {78, TOOLS_DISABLE(TOOLS_CMD_STAGE), TOOLS_CMD_STAGE, ToolsCmd_ReportStage},
   {41, TOOLS_DISABLE(TOOLS_CMD_TEMP_DIR_VERSION), TOOLS_CMD_TEMP_DIR_VERSION, ToolsCmd_StoreInt},
   {42, TOOLS_DISABLE(TOOLS_CMD_QUERY_FIXED), TOOLS_CMD_QUERY_FIXED, ToolsCmd_QueryFixed},
   {43, TOOLS_DISABLE(TOOLS_CMD_SETUP_STATE), TOOLS_CMD_SETUP_STATE, ToolsCmd_StoreInt},
   {52, TOOLS_DISABLE(TOOLS_CMD_INSTALL_NOTICE), TOOLS_CMD_INSTALL_NOTICE, ToolsCmd_Notify},
   {44, TOOLS_DISABLE(TOOLS_CMD_QUERY_FIXED2), TOOLS_CMD_QUERY_FIXED2, ToolsCmd_QueryFixed},
   {51, TOOLS_DISABLE(TOOLS_CMD_HOST_VERSION), TOOLS_CMD_HOST_VERSION,
    ToolsCmd_QueryOfferedVersion},
   {66, TOOLS_DISABLE(TOOLS_CMD_UPGRADE_OFFERED), TOOLS_CMD_UPGRADE_OFFERED,
    ToolsCmd_QueryUpgradeOffered},
   {63, TOOLS_DISABLE(TOOLS_CMD_REPORT_ALL), TOOLS_CMD_REPORT_ALL, ToolsCmd_SetReportAll},
   {34, TOOLS_DISABLE(TOOLS_CMD_GUEST_INFO), TOOLS_CMD_GUEST_INFO, ToolsCmd_GuestInfo},
   {59, TOOLS_DISABLE(TOOLS_CMD_UPDATE), TOOLS_CMD_UPDATE, ToolsCmd_PushUpdate},
   {62, TOOLS_DISABLE(TOOLS_CMD_SHUTDOWN_UPGRADE), TOOLS_CMD_QUERY_WINDOW, ToolsCmd_QueryBool},
   {64, TOOLS_DISABLE(TOOLS_CMD_TEXT_LIST), TOOLS_CMD_TEXT_LIST, ToolsCmd_PublishTextList},
   {81, TOOLS_DISABLE(TOOLS_CMD_ENCODED_BOOL), TOOLS_CMD_ENCODED_BOOL, ToolsCmd_PublishEncodedBool},
   {82, TOOLS_DISABLE(TOOLS_CMD_ENCODED_RECORD), TOOLS_CMD_ENCODED_RECORD,
    ToolsCmd_PublishEncodedRecord},
   {77, TOOLS_DISABLE(TOOLS_CMD_ENCODED_NODE), TOOLS_CMD_ENCODED_NODE, ToolsCmd_SetEncodedFlag},
   {71, TOOLS_DISABLE(TOOLS_CMD_COUNT_EVENT), TOOLS_CMD_COUNT_EVENT, ToolsCmd_CountEvent},
   {73, TOOLS_DISABLE(TOOLS_CMD_ENCODED_ARRAY), TOOLS_CMD_ENCODED_ARRAY, ToolsCmd_MergeEntries},
   {74, TOOLS_DISABLE(TOOLS_CMD_ENCODED_ENTRY), TOOLS_CMD_ENCODED_ENTRY, ToolsCmd_AddNamedList},
   {79, TOOLS_DISABLE(TOOLS_CMD_DISABLED), TOOLS_CMD_DISABLED, ToolsCmd_Disabled},
};

const ToolsCommand kPassthroughCommands[] = {
   {83, TOOLS_DISABLE(TOOLS_CMD_PASSTHROUGH), TOOLS_CMD_PASSTHROUGH, ToolsCmd_Passthrough,
    DATA_PASSTHROUGH},
   {89, TOOLS_DISABLE(TOOLS_CMD_PASSTHROUGH), TOOLS_CMD_PASSTHROUGH_DONE, ToolsCmd_SetFixedFlag,
    DATA_PASSTHROUGH},
};

const ToolsCommand kTransferCommands[] = {
   {90, TOOLS_DISABLE(TOOLS_CMD_TRIPLE), TOOLS_CMD_TRIPLE, ToolsCmd_AppendTriple},
   {91, TOOLS_DISABLE(TOOLS_CMD_TRIPLE), TOOLS_CMD_TRIPLE_ACK, ToolsCmd_Ack},
   {92, TOOLS_DISABLE(TOOLS_CMD_TRANSFER_BEGIN), TOOLS_CMD_TRANSFER_BEGIN, ToolsCmd_TransferBegin},
   {93, TOOLS_DISABLE(TOOLS_CMD_TRANSFER_BEGIN), TOOLS_CMD_TRANSFER_CHUNK, ToolsCmd_TransferChunk},
   {94, TOOLS_DISABLE(TOOLS_CMD_TRANSFER_BEGIN), TOOLS_CMD_TRANSFER_END, ToolsCmd_TransferEnd},
};

/* Released by Tools_Exit; the others stay registered until the process ends. */
const int kReleasedSlots[] = {12, 11, 10, 17, 18, 15, 16, 26, 38, 27, 28, 29,
                              33, 31, 41, 42, 43, 44, 32, 53, 67, 52, 51, 66,
                              61, 62, 54, 65, 59, 71, 82, 92, 93, 94};

template <size_t N>
void
RegisterCommands(const ToolsCommand (&table)[N])
{
   for (const ToolsCommand &c : table) {
      /* The family handlers tell their members apart by the slot. */
      void *data = c.data == DATA_STORED_LISTENER ? static_cast<void *>(&gTools.storedListener)
                   : c.data == DATA_PASSTHROUGH
                      ? static_cast<void *>(&gTools.passthroughDevice)
                      : reinterpret_cast<void *>(static_cast<intptr_t>(c.slot));
      NamedCmd_Register(c.slot, c.setting, c.word, c.handler, data);
   }
}

/* A zeroed descriptor (freed by Device_Free). */
DeviceDesc *
NewDescriptor(const char *name)
{
   auto *desc = static_cast<DeviceDesc *>(calloc(1, sizeof(DeviceDesc)));
   if (desc != nullptr) {
      desc->name = name;
   }
   return desc;
}

/*
 * The passthrough device's remove operation: the standard free, and its
 * slots (which stay registered) learn that it is gone.
 */
void
RemovePassthrough(DeviceDesc *desc)
{
   if (gTools.passthroughDevice == desc) {
      gTools.passthroughDevice = nullptr;
   }
   Device_Free(desc);
}

template <size_t N>
void
UnregisterCommands(const ToolsCommand (&table)[N])
{
   for (const ToolsCommand &c : table) {
      NamedCmd_Unregister(c.slot);
   }
}

/* What a second Tools_Init in one process (tests) must not find again. */
void
ForgetEarlierInit(void)
{
   if (gTools.heartbeatListeners != nullptr) {
      UnregisterCommands(kCommands);
      UnregisterCommands(kPassthroughCommands);
      UnregisterCommands(kTransferCommands);
      (void)StatCounter_Remove(TOOLS_STATS_NAME);
      ListenerList_Destroy(gTools.heartbeatListeners);
      gTools.heartbeatListeners = nullptr;
   }
   (void)Poll_RemoveEventCallback(Tools_OnStartTimeout, nullptr, false);
   (void)Poll_RemoveEventCallback(Tools_OnTick, nullptr, true);
   (void)Poll_RemoveEventCallback(Tools_SendPeriodicOption, nullptr, true);
   if (gTools.ctx != nullptr) {
      Vmdb_FreeCtx(gTools.ctx);
   }
   free(gTools.storedListener);
   PowerReq_Free(gTools.heldPower);
   gTools = ToolsState();
}

}  // namespace

ToolsState *
Tools_GetState(void)
{
   return &gTools;
}

void
Tools_SetRandomSource(ToolsRandomFn fn)
{
   gRandom = fn;
}

void
ToolsSetCallbackPath(int which, const char *path)
{
   gCallbackPaths[which] = path != nullptr ? path : kDefaultCallbackPaths[which];
}

DeviceCmdBuffer *
ToolsGetPassthroughBuffer(void)
{
   return &gPassthroughBuffer;
}

bool
Tools_InitVmdb(void)
{
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &gTools.ctx);
   if (rc < 0) {
      Log_Message("TOOLS: no VMDB context: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      gTools.ctx = nullptr;
      return false;
   }
   struct Callback {
      const char *role;
      VmVmdbPathFn fn;
      bool required;
   };
   const Callback callbacks[3] = {
      {"the guest command", Tools_OnCommandNode, true},
      {"the procedure request", Tools_OnProcedureRequest, true},
      {"the encoded settings", Tools_OnEncodedSettings, false},
   };
   for (int i = 0; i < 3; i++) {
      rc = Vmdb_AddPathCallback(gTools.ctx, gCallbackPaths[i], VMDB_CB_COLLECT,
                                reinterpret_cast<void *>(callbacks[i].fn));
      if (rc < 0) {
         Log_Message("TOOLS: no callback on %s (%s): %s (%d).\n", callbacks[i].role,
                     gCallbackPaths[i], Vmdb_GetErrorText(rc), rc);
         if (callbacks[i].required) {
            Vmdb_FreeCtx(gTools.ctx);
            gTools.ctx = nullptr;
            return false;
         }
      }
   }
   rc = Vmdb_SetInt64(gTools.ctx, TOOLS_PATH_COUNTER, 1);
   if (rc < 0) {
      Log_Message("TOOLS: the counter node: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
   }
   return rc >= 0;
}

bool
Tools_Init(void)
{
   /* Before anything here may fail: the power-on restore after this step sends the notice. */
   Tools_InstallResumeNotice();
   ForgetEarlierInit();
   static const GuestCmdListenerOps listenerOps = {Tools_OnListenerUp, Tools_SetListenerState,
                                                   Tools_OnHeartbeat};
   GuestCmd_SetListenerOps(&listenerOps);
   gTools.active = true;
   gTools.lastHeartbeat = 0;
   gTools.heartbeatListeners = ListenerList_Create();

   int32_t period = Config_GetLong(5, "%s", TOOLS_SETTING_STATS_PERIOD);
   if (period <= 0) {
      period = 5;
   }
   ASSERT(StatCounter_RegisterSource(STATCOUNTER_ACCUMULATE, TOOLS_STATS_DESCRIPTION, 0, 0,
                                     3600 / period, nullptr, period, gTools.heartbeatListeners,
                                     "%s", TOOLS_STATS_NAME));

   gTools.storedListener = nullptr;
   gTools.noticeSent = false;
   gTools.shareListCmd = nullptr;

   if (!Tools_InitVmdb()) {
      return false;
   }

   DeviceDesc *desc = NewDescriptor(TOOLS_DEVICE_NAME);
   if (desc == nullptr) {
      Log_Message("TOOLS: no memory for the device.\n");
      return false;
   }
   desc->checkpoint.checkpoint = Tools_CheckpointCb;
   desc->checkpoint.phase = Tools_CheckpointPhaseCb;
   desc->remove = Tools_Exit;
   gTools.device = desc;
   Device_Register(desc);

   Tools_SetFlags(0);
   gTools.listeners.clear();
   Tools_FreeUpdates();

   gTools.shared = static_cast<ToolsSharedRecord *>(
      SharedState_Get(TOOLS_SHARED_RECORD, sizeof(ToolsSharedRecord)));
   gTools.checkDue = true;

   ToolsRandomFn random = gRandom != nullptr ? gRandom : Random_Crypto;
   if (!random(sizeof gTools.cookie, gTools.cookie)) {
      Log_Message("TOOLS: the random source failed.\n");
      return false;
   }
   Log_Message("TOOLS: cookie %08x %08x.\n", gTools.cookie[0], gTools.cookie[1]);

   gTools.versionStream = Replay_OpenStream(TOOLS_STREAM_VERSION);
   Replay_SetHandler(gTools.versionStream, Tools_OnVersionEvent, nullptr);
   gTools.counterStream = Replay_OpenStream(TOOLS_STREAM_COUNTER);
   Replay_SetHandler(gTools.counterStream, Tools_OnCounterEvent, nullptr);

   RegisterCommands(kCommands);

   DeviceDesc *passthrough = NewDescriptor(TOOLS_PASSTHROUGH_DEVICE_NAME);
   ASSERT(passthrough != nullptr);
   passthrough->remove = RemovePassthrough;
   passthrough->moduleData = &gPassthroughBuffer;
   gTools.passthroughDevice = passthrough;
   Device_Register(passthrough);
   RegisterCommands(kPassthroughCommands);
   RegisterCommands(kTransferCommands);

   Poll_AddEventCallback(Tools_OnStartTimeout, nullptr, false, TOOLS_START_TIMEOUT_US, nullptr);
   Poll_AddEventCallback(Tools_OnTick, nullptr, true, TOOLS_TICK_US, nullptr);

   Tools_PublishVersionStatus(Tools_GetVersion());

   const VmVmdbGuestBool initial[] = {VMVMDB_GUEST_RESOLUTION_SET, VMVMDB_GUEST_PLENAR,
                                      VMVMDB_GUEST_TOPOLOGY_SET, VMVMDB_GUEST_TOPOLOGY_MODES,
                                      VMVMDB_GUEST_COLOR_DEPTH_SET};
   bool published = Tools_PublishRunStatus(0) && Tools_PublishFullCap(false);
   for (size_t i = 0; published && i < sizeof initial / sizeof initial[0]; i++) {
      published = VmVmdb_SetGuestBool(initial[i], false);
   }
   if (!published) {
      Log_Message("TOOLS: the initial guest values could not all be published.\n");
   }

   GuestCmd_InitDeferred();
   return true;
}

void
Tools_Exit(DeviceDesc *device)
{
   gTools.listeners.clear();
   Tools_FreeUpdates();
   Tools_ForgetUpload();
   Tools_SetFlags(0);
   if (gTools.readyState != TOOLS_READY_NONE) {
      gTools.readyState = TOOLS_READY_NONE;
   }
   Tools_SetVersionStatus(2);
   for (int slot : kReleasedSlots) {
      NamedCmd_Unregister(slot);
   }
   if (device != nullptr) {
      Device_Free(device);
   }
   if (device == gTools.device) {
      gTools.device = nullptr;
   }
   if (gTools.ctx != nullptr) {
      Vmdb_FreeCtx(gTools.ctx);
      gTools.ctx = nullptr;
   }
   GuestCmd_CancelDeferred();
   gTools.active = false;
}

int
Tools_CheckpointPhaseCb(CheckpointCtx *ctx, void *)
{
   if (ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      GuestCmd_ResendDeferred();
   }
   return 1;
}

/* --- the shared rules of the request handlers --- */

bool
ToolsRefuseArgs(size_t argLength, const char **reply, size_t *replyLength)
{
   if (argLength == 0) {
      return false;
   }
   Tools_SetReply(reply, replyLength, TOOLS_TEXT_UNEXPECTED_ARGUMENT, false);
   return true;
}

bool
ToolsNeedArgs(size_t argLength, const char **reply, size_t *replyLength)
{
   if (argLength != 0) {
      return false;
   }
   Tools_SetReply(reply, replyLength, TOOLS_TEXT_MISSING_ARGUMENT, false);
   return true;
}

bool
ToolsReadInt(const char *command, const char *arg, size_t *position, bool isUnsigned,
             int64_t *value)
{
   bool ok;
   if (isUnsigned) {
      uint32_t u = 0;
      ok = TextUtil_GetIntToken(&u, position, arg, " ");
      *value = u;
   } else {
      int32_t s = 0;
      ok = TextUtil_GetSignedIntToken(&s, position, arg, " ");
      *value = s;
   }
   if (!ok) {
      Log_Message("TOOLS: %s: invalid argument \"%s\".\n", command, arg);
   }
   return ok;
}

bool
ToolsFail(const char *command, const char **reply, size_t *replyLength)
{
   Log_Message("TOOLS: %s failed.\n", command);
   return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FAILED, false);
}
