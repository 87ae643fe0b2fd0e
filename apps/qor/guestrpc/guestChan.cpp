/*
 * guestChan.cpp --
 *
 *    The guest I/O-port channel (contract in guestChan.h). The tables are
 *    changed during set-up and teardown on the device thread, which also
 *    delivers the guest's accesses. The channel handlers are installed
 *    and removed on the main thread.
 */
#include "qor/guestrpc/guestChan.h"

#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/guestCpu.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/guestReq.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "qor/guestrpc/guestCmds.h"
#include "qor/guestrpc/hostFeatureGuest.h"
#include "qor/mainEntry.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"

namespace {

struct GuestChanCmd {
   GuestChanCmdFn handler;
   void *context;
   UserRecMutex *lock;
};

struct GuestChanHbCmd {
   GuestChanHbCmdFn handler;
   void *context;
   UserRecMutex *lock;
};

GuestChanCmd guestChanTable[GUESTCHAN_NUM_COMMANDS];
GuestChanHbCmd guestChanHbTable[GUESTCHAN_NUM_HB_COMMANDS];
GuestChanState *guestChanState = nullptr;
/* The global device lock, taken once (it lives as long as the process). */
UserRecMutex *guestChanGlobalLock = nullptr;

UserRecMutex *
GuestChanGlobalLock(void)
{
   if (guestChanGlobalLock == nullptr) {
      guestChanGlobalLock = Main_GetPollLock();
   }
   return guestChanGlobalLock;
}

struct GuestChanHandler {
   GuestChanHandlerFn handler;  // NULL: none installed
   void *data;
};

GuestChanHandler guestChanHandlers[GUESTCHAN_NUM_HANDLER_CHANNELS];

void
GuestChanRunHandler(void *clientData)
{
   const GuestChanHandler *h = static_cast<const GuestChanHandler *>(clientData);
   if (h->handler != nullptr) {
      h->handler(h->data);
   }
}

/*
 * Hands the global device lock (held by the caller) over to lock for the
 * duration of a handler, and back.
 */
class GuestChanLockSwap {
public:
   explicit GuestChanLockSwap(UserRecMutex *lock) : lock_(lock), global_(GuestChanGlobalLock())
   {
      if (lock_ != global_) {
         UserRecMutex_Unlock(global_);
         if (lock_ != nullptr) {
            UserRecMutex_Lock(lock_);
         }
      }
   }
   ~GuestChanLockSwap()
   {
      if (lock_ != global_) {
         if (lock_ != nullptr) {
            UserRecMutex_Unlock(lock_);
         }
         UserRecMutex_Lock(global_);
      }
   }
   GuestChanLockSwap(const GuestChanLockSwap &) = delete;
   GuestChanLockSwap &operator=(const GuestChanLockSwap &) = delete;

private:
   UserRecMutex *lock_;
   UserRecMutex *global_;
};

/* The port table's entry of port 0x6B2E. */
int
GuestChanPortEntry(void *context, uint16_t port, uint32_t count, uint32_t size,
                   uint32_t direction, void *value)
{
   (void)context;
   (void)port;
   (void)count;
   return GuestChan_PortHandler(size, direction, static_cast<uint32_t *>(value));
}

/*
 * The core's commands 16, 49, 51 and 53 and bulk entry 1: the core that
 * serves them runs the virtual CPUs, which this host does not have, so
 * they answer as an empty entry does; their registrations (and mask bits)
 * stand as the core makes them.
 */
uint32_t
GuestChanCoreCommand(void *)
{
   STATS_MARK(STATS_SET_GUEST_NUMBERED);
   return GUESTCHAN_NO_ANSWER;
}

void
GuestChanCoreBulk(void *, uint32_t, uint32_t, void *)
{
}

void
GuestChanRegisterCore(void)
{
   UserRecMutex *global = Main_GetPollLock();
   if (ProductState_IsProduct(GUESTCHAN_CORE_PRODUCTS, false)) {
      GuestChan_RegisterCmd(53, GUESTCHAN_DISABLE_53, GuestChanCoreCommand, nullptr, global,
                            GUESTCHAN_FLAG_MASK);
   }
   GuestChan_RegisterCmd(16, GUESTCHAN_DISABLE_16, GuestChanCoreCommand, nullptr, global,
                         GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(49, GUESTCHAN_DISABLE_49, GuestChanCoreCommand, nullptr,
                         Main_GetPollLock(), GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterCmd(51, GUESTCHAN_DISABLE_51, GuestChanCoreCommand, nullptr, global,
                         GUESTCHAN_FLAG_MASK);
   GuestChan_RegisterHbCmd(1, GUESTCHAN_DISABLE_51, GuestChanCoreBulk, nullptr, global);
}

}  // namespace

bool
GuestChan_Init(void)
{
   guestChanGlobalLock = Main_GetPollLock();
   guestChanState = static_cast<GuestChanState *>(
      SharedArea_AllocNamed(GUESTCHAN_STATE_NAME, sizeof(GuestChanState)));
   if (guestChanState == nullptr) {
      Panic("GuestChan: no room for the channel's state record.\n");
   }
   memset(guestChanState->requestBytes, 1, sizeof guestChanState->requestBytes);
   memset(guestChanState->replyBytes, 1, sizeof guestChanState->replyBytes);
   guestChanState->altEntry = Main_DefineEntry(GUESTCHAN_ENTRY_NAME, GUESTCHAN_ALT_ANSWER);
   Main_SetEntryHandler(guestChanState->altEntry, GuestChan_AltHandler, nullptr, nullptr);
   IOPort_RegisterString(GUESTCHAN_HB_PORT, GuestChan_HbPortHandler, nullptr, "guestChan.hb", 0,
                         0);
   IOPort_Register(GUESTCHAN_PORT, GuestChanPortEntry, nullptr, "guestChan", 0, nullptr,
                   nullptr);
   GuestChan_RegisterCmd(GUESTCHAN_CMD_GETVERSION, GUESTCHAN_SETTING_VERSION,
                         GuestChan_CmdGetVersion, nullptr, Main_GetPollLock(), 0);
   GuestCmds_Register();
   HostFeatureGuest_Install();
   if (!Poll_IsInitialized() ||
       Poll_AddEventCallback(GuestChan_Tick, guestChanState, true, GUESTCHAN_TICK_US, nullptr) !=
          POLL_STATUS_OK) {
      Log_Warning("GuestChan: the activity tick was not installed.\n");
   }
   guestChanState->featureOff = GuestChan_IsDisabled(GUESTCHAN_SETTING_FEATURE_OFF) ? 1 : 0;
   guestChanState->replayStream = ReplayLog_RegisterStream(GUESTCHAN_STREAM_NAME);
   guestChanState->maskBits = GUESTCHAN_MASK_BITS;
   guestChanState->maskWords = GUESTCHAN_MASK_WORDS;
   for (uint32_t &w : guestChanState->mask) {
      w = 0xFFFFFFFFu;
   }
   GuestChanRegisterCore();
   GuestCmds_RegisterDebug();
   return true;
}

void
GuestChan_Reset(void)
{
   memset(guestChanTable, 0, sizeof guestChanTable);
   memset(guestChanHbTable, 0, sizeof guestChanHbTable);
   if (guestChanState != nullptr) {
      IOPort_Unregister(GUESTCHAN_PORT, 2);   // 0x6B2E and 0x6B2F
      if (Poll_IsInitialized()) {
         (void)Poll_RemoveEventCallback(GuestChan_Tick, guestChanState, true);
      }
      Main_SetEntryHandler(guestChanState->altEntry, nullptr, nullptr, nullptr);
      ReplayLog_CloseStream(guestChanState->replayStream);
   }
   guestChanState = nullptr;
   guestChanGlobalLock = nullptr;
}

GuestChanState *
GuestChan_GetState(void)
{
   return guestChanState;
}

namespace {

/*
 * Writes entry n of a table of count entries: the handler, or none when
 * its disabling setting is on. False for a number outside the table.
 */
template <typename Entry, typename Fn>
bool
GuestChanWriteEntry(Entry *table, int count, int n, const char *what, const char *settingName,
                    Fn handler, void *context, UserRecMutex *lock)
{
   if (n < 0 || n >= count) {
      Log_Warning("GuestChan: %s %d cannot be registered.\n", what, n);
      return false;
   }
   if (handler != nullptr && GuestChan_IsDisabled(settingName)) {
      Log_Message("GuestChan: %s %d disabled by %s.\n", what, n, settingName);
      handler = nullptr;
   }
   table[n] = {handler, context, lock};
   return true;
}

}  // namespace

void
GuestChan_RegisterCmd(int cmd, const char *settingName, GuestChanCmdFn handler, void *context,
                      UserRecMutex *lock, uint32_t flags)
{
   if (GuestChanWriteEntry(guestChanTable, GUESTCHAN_NUM_COMMANDS, cmd, "command", settingName,
                           handler, context, lock) &&
       (flags & GUESTCHAN_FLAG_MASK) != 0 && guestChanState != nullptr) {
      guestChanState->mask[cmd / 32] &= ~(1u << (cmd % 32));
   }
}

void
GuestChan_RegisterHbCmd(int entry, const char *settingName, GuestChanHbCmdFn handler,
                        void *context, UserRecMutex *lock)
{
   (void)GuestChanWriteEntry(guestChanHbTable, GUESTCHAN_NUM_HB_COMMANDS, entry, "bulk entry",
                             settingName, handler, context, lock);
}

void
GuestChan_UnregisterCmd(int cmd)
{
   if (cmd >= 0 && cmd < GUESTCHAN_NUM_COMMANDS) {
      guestChanTable[cmd] = {};
   }
}

bool
GuestChan_IsRegistered(int cmd)
{
   return cmd >= 0 && cmd < GUESTCHAN_NUM_COMMANDS && guestChanTable[cmd].handler != nullptr;
}

namespace {

/* GuestChan_Dispatch, inline in the port handler's path. */
inline uint32_t
GuestChanDispatch(uint32_t cmd)
{
   if (cmd >= GUESTCHAN_NUM_COMMANDS || guestChanTable[cmd].handler == nullptr) {
      return GUESTCHAN_NO_ANSWER;
   }
   GuestChanCmd c = guestChanTable[cmd];
   GuestChanLockSwap swap(c.lock);
   return c.handler(c.context);
}

}  // namespace

uint32_t
GuestChan_Dispatch(uint32_t cmd)
{
   return GuestChanDispatch(cmd);
}

void
GuestChan_HbDispatch(uint32_t entry, uint32_t count, uint32_t direction, void *buffer)
{
   if (entry >= GUESTCHAN_NUM_HB_COMMANDS || guestChanHbTable[entry].handler == nullptr) {
      return;
   }
   GuestChanHbCmd c = guestChanHbTable[entry];
   GuestChanLockSwap swap(c.lock);
   c.handler(c.context, count, direction, buffer);
}

int
GuestChan_PortHandler(uint32_t size, uint32_t direction, uint32_t *value)
{
   STATS_MARK(STATS_SET_GUEST_PORT);
   /* The register file of the access in progress, read once (none: all registers 0). */
   const GuestRegFile *regs = GuestReg_GetFile();
   bool magic = regs != nullptr && regs->r[GUESTREG_EAX] == GUESTCHAN_MAGIC;
   uint32_t cmd = regs != nullptr ? regs->r[GUESTREG_ECX] & 0xFFFF : 0;
   if ((direction & GUESTCHAN_DIR_READ) == 0) {
      if (magic) {
         (void)GuestChanDispatch(cmd);
      }
      return 1;
   }
   if (size != 1 && size != 2 && size != 4) {
      Panic("GuestChan: a %u-byte read of the channel's port.\n", size);
   }
   uint32_t result = magic ? GuestChanDispatch(cmd) : GUESTCHAN_NO_ANSWER;
   if (size == 4) {
      *value = result;
   } else {
      uint32_t keep = size == 1 ? 0xFFu : 0xFFFFu;
      *value = (*value & ~keep) | (result & keep);
   }
   return 1;
}

int
GuestChan_HbPortHandler(void *context, uint16_t port, uint32_t count, uint32_t size,
                        uint32_t direction, void *buffer)
{
   (void)context;
   (void)port;
   STATS_MARK(STATS_SET_GUEST_PORT);
   if (GuestReg_Get(GUESTREG_EAX) == GUESTCHAN_MAGIC) {
      GuestChan_HbDispatch(GuestReg_Get(GUESTREG_EBX) & 0xFFFF, count, direction, buffer);
   } else if ((direction & GUESTCHAN_DIR_READ) != 0 && count > 0) {
      memset(buffer, 0xFF, (size_t)count * size);
   }
   return (int)count;
}

uint32_t
GuestChan_CmdGetVersion(void *context)
{
   (void)context;
   GuestReg_Set(GUESTREG_EBX, GUESTCHAN_MAGIC);
   GuestReg_Set(GUESTREG_ECX, GUESTCHAN_PRODUCT_CODE);
   return GUESTCHAN_VERSION;
}

bool
GuestChan_IsDisabled(const char *settingName)
{
   VmdbCtx *ctx = VmVmdb_GetMainCtx();
   const char *root = VmVmdb_GetVmRoot();
   char saved[VMDB_PATH_SIZE];
   if (settingName == nullptr || ctx == nullptr || root == nullptr ||
       Vmdb_GetCurrentPath(ctx, saved) < 0) {
      return false;
   }
   /*
    * The process's context serves others between set-up steps: it goes
    * back to the path it had, whatever the read gave.
    */
   bool value = false;
   bool read = Vmdb_SetCurrentPath(ctx, root) >= 0 &&
               Vmdb_SetCurrentPath(ctx, GUESTCHAN_ISOLATION_PATH) >= 0 &&
               Vmdb_GetBool(ctx, settingName, &value) >= 0;
   (void)Vmdb_SetCurrentPath(ctx, saved);
   return read && value;
}

bool
GuestChan_RegisterHandler(int channel, GuestChanHandlerFn handler, void *data, int64_t periodUs)
{
   if (channel < 0 || channel >= GUESTCHAN_NUM_HANDLER_CHANNELS || handler == nullptr ||
       periodUs < 1) {
      Log_Warning("GuestChan: no handler can be installed for channel %d.\n", channel);
      return false;
   }
   GuestChan_UnregisterHandler(channel);
   GuestChanHandler *h = &guestChanHandlers[channel];
   *h = {handler, data};
   int rc = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                             GuestChanRunHandler, h, POLL_REALTIME, (intptr_t)periodUs, nullptr);
   if (rc != POLL_STATUS_OK) {
      Log_Warning("GuestChan: the handler of channel %d was not installed (%d).\n", channel, rc);
      *h = {};
      return false;
   }
   return true;
}

void
GuestChan_UnregisterHandler(int channel)
{
   if (channel < 0 || channel >= GUESTCHAN_NUM_HANDLER_CHANNELS ||
       guestChanHandlers[channel].handler == nullptr) {
      return;
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                       GuestChanRunHandler, &guestChanHandlers[channel], POLL_REALTIME);
   guestChanHandlers[channel] = {};
}

bool
GuestChan_CheckCaller(void)
{
   if (GuestCpu_CallerAllowed()) {
      return true;
   }
   Log_Message("GuestChan: the calling guest code may not use this command.\n");
   return false;
}

int
GuestChan_AltHandler(uint32_t word0, uint32_t word1, MainEntryRequest *request)
{
   (void)word0;
   (void)word1;
   uint32_t value;
   memcpy(&value, request->value, sizeof value);
   (void)GuestChan_PortHandler(request->size, request->direction, &value);
   memcpy(request->value, &value, sizeof value);
   return GUESTCHAN_ALT_ANSWER;
}

void
GuestChan_Tick(void *state)
{
   const GuestChanState *s = static_cast<const GuestChanState *>(state);
   if ((__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & GUESTCHAN_FLAG_ACTIVITY) != 0) {
      GuestReq_NoteActivity();
   }
}
