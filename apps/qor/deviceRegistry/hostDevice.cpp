/*
 * hostDevice.cpp --
 *
 *    The host device of the VM process: registered at power-on when the
 *    host's system version allows it, it carries the host's clock rate
 *    and gives the poll loop's wait-timer hook (the power-on step installs
 *    it once the device is registered), which keeps one waitable timer per
 *    thread (by thread-table id), created on first use
 *    and re-armed on every call. A wait without a time limit (or none at
 *    all) gets no timer: a due time made from it would already have passed
 *    and turn the wait into a spin.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "err/err.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platHostCpu.h"
#include "qor/deviceRegistry/device.h"
#include "qor/hostCheck.h"
#include "qor/hostConsts.h"
#include "thread/vthread.h"
#include "user/msg.h"

namespace {

constexpr int MAX_THREAD_IDS = 64;

/* The host device: the descriptor first, so Device_Free frees the whole record. */
struct HostDeviceRecord {
   DeviceDesc desc;
   uint32_t clockRate;
};

HostDeviceRecord *hostDevice = nullptr;

struct WaitTimer {
   PlatHandle timer = 0;
   int64_t lastTimeout = -1;
   int64_t dueTime = 0;
};

std::mutex timerLock;
WaitTimer timers[MAX_THREAD_IDS];

}  // namespace

uint32_t
HostDevice_ClockRate(bool haveIncrement, uint32_t increment)
{
   if (!haveIncrement || increment == 0) {
      return 100;
   }
   return (uint32_t)(HOST_CLOCK_NUMERATOR / (uint64_t)increment + HOST_CLOCK_ADDEND);
}

PlatHandle
HostDevice_WaitTimer(int64_t timeoutUs)
{
   VThreadID id = VThread_GetCurrentId();
   if (timeoutUs <= 0 || id < 0 || id >= MAX_THREAD_IDS) {
      return 0;
   }
   std::lock_guard<std::mutex> guard(timerLock);
   WaitTimer &t = timers[id];
   if (timeoutUs != t.lastTimeout) {
      t.lastTimeout = timeoutUs;
      t.dueTime = timeoutUs * -10;
   }
   if (t.timer == 0) {
      t.timer = PlatTimer_Create(true);
      if (t.timer == 0) {
         Log_Warning("Host: cannot create a wait timer: %s\n", Err_LastErrorText());
         return 0;
      }
   }
   if (!PlatTimer_Set(t.timer, t.dueTime, 0)) {
      Log_Warning("Host: cannot arm the wait timer: %s\n", Err_LastErrorText());
   }
   return t.timer;
}

int64_t
HostDevice_LastDueTime(void)
{
   VThreadID id = VThread_GetCurrentId();
   if (id < 0 || id >= MAX_THREAD_IDS) {
      return 0;
   }
   std::lock_guard<std::mutex> guard(timerLock);
   return timers[id].dueTime;
}

/* The host device's remove operation: the slot is cleared before the record goes. */
static void
HostDeviceRemove(DeviceDesc *desc)
{
   if (hostDevice != nullptr && &hostDevice->desc == desc) {
      hostDevice = nullptr;
   }
   Device_Free(desc);
}

bool
HostDevice_IsRegistered(void)
{
   return hostDevice != nullptr;
}

bool
HostDevice_Register(void)
{
   HostDeviceRecord *record = static_cast<HostDeviceRecord *>(calloc(1, sizeof *record));
   if (record == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   Host_CheckMemory();
   uint32_t major = Hostinfo_OSVersion(0);
   if (major < 5) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.host.oldSystem)This host's system version %u is not "
                  "supported.", major);
      free(record);
      hostDevice = nullptr;
      return false;
   }
   if (major > 6 && Msg_Hint(1, MSG_HINT_OKCANCEL, "@&!*@*@(qor.host.newSystem)This host's "
                             "system version %u has not been tested.", major) == 1) {
      free(record);
      hostDevice = nullptr;
      return false;
   }
   uint32_t adjustment = 0;
   uint32_t increment = 0;
   bool disabled = false;
   bool have = PlatClock_GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
   if (!have) {
      Log_Warning("Host: cannot read the clock increment: %s\n", Err_LastErrorText());
   }
   record->clockRate = HostDevice_ClockRate(have, increment);
   hostDevice = record;
   record->desc.name = HOST_DEVICE_NAME;
   record->desc.remove = HostDeviceRemove;
   Device_Register(&record->desc);
   return true;
}
