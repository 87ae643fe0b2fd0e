/*
 * policyRecheck.cpp --
 *
 *    The running machine's policy re-checks (a minute timer counting down
 *    the policy's interval, then the library's asynchronous re-check and
 *    its completion), the device policy walk over the device and USB
 *    lists, and the free-space watch of a roaming machine's cache
 *    (contract in policyEnforce.h). Everything runs on the poll loop's
 *    thread; the timers are poll callbacks.
 *
 *    Re-check states:
 *
 *       idle --minute timer at the end of the count-down--> running
 *       running --PolicyRecheck_Done (ended, quarantine answered)--> idle
 *       running --PolicyRecheck_Done (quarantine pending)--> running
 *                 (Quarantine_QueryDone or Quarantine_Poll ends it)
 *       running --a failure--> violation flag set, the machine stopped
 */
#include "qor/policyEnforce/policyEnforce.h"

#include "qor/policyEnforce/policyEnforceConsts.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "policy/policy.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/qorRunState.h"
#include "qor/usb/usb.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "snapshot/snapshotRoaming.h"
#include "snapshot/snapshotRoamingSpace.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each bool mirrors something outstanding on the poll loop or in the library. The removal code
// trusts the timer and space flags to know which callbacks to take off, so they must change
// together with the registration.
struct RecheckState {
   int32_t interval = 0;     /* minutes; 0 no re-checks */
   // Minute ticks left before the next re-check; MinuteTimer lowers it and refills it from
   // interval.
   int32_t countdown = 0;
   bool timer = false;
   bool running = false;
   // Once set it stays set until PolicyRecheck_Reset; a later good re-check does not clear it.
   bool violation = false;
   bool spaceFirst = false;  /* RoamingSpaceWatch_First registered */
   bool spaceCheck = false;  /* RoamingSpaceWatch_Check registered */
};

RecheckState rs;

const PolicyEnforceLib *
Lib(void)
{
   return PolicyEnforceGetLib();
}

void
MinuteTimer(void *)
{
   // Compares the value before the decrement. With an interval of 2 the first tick sees 2 and
   // returns, the second sees 1 and starts the re-check.
   int32_t was = rs.countdown--;
   if (was >= 2) {
      return;
   }
   if (rs.running) {
      Log_Message("POLICY: a re-check still runs; the next is tried in a minute.\n");
      // One minute, not a full interval: the next tick sees 1 again, so the attempt repeats each
      // minute until the running re-check ends.
      rs.countdown = 1;
      return;
   }
   // Refilled before the start, so a countdown that PolicyRecheck_Schedule sets from the
   // completion is not overwritten, and a start that fails is tried again after a full interval.
   rs.countdown = rs.interval;
   (void)PolicyRecheck_Start();
}

/* Stops the violating machine: at once for 17, else a hard stop while the sessions are valid. */
void
EndMachine(int result, bool sessionsValid)
{
   // Set on every path. When the sessions are not valid and the result is not POLICY_FILE_ERROR,
   // no stop is requested below and this flag is the only effect.
   rs.violation = true;
   if (result == POLICY_FILE_ERROR) {
      Main_RequestStop();
   } else if (sessionsValid && !Main_RequestStopEx(1, false, 0)) {
      Main_RequestStop();
   }
}

// fmt must take exactly one string argument, the product name, which is owned and freed here.
void
PostWithProduct(const char *fmt)
{
   char *product = Policy_GetProductMsgName();
   Msg_PostFmt(MSG_ERROR, fmt, product);
   free(product);
}

/* Walks the elements of pattern below ctx's current path (kept), fn (absolute path) at each. */
template <typename Fn>
VmdbError
ForEachElement(VmdbCtx *ctx, const char *pattern, Fn fn)
{
   char element[VMDB_PATH_SIZE];
   // The first call finds the first element matching the pattern; later calls continue from the
   // element last found, using the same buffer as input and output. A code other than VMDB_S_OK
   // ends the loop.
   VmdbError rc = Vmdb_GetNextSibling(ctx, pattern, element);
   while (rc == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      rc = Vmdb_GetAbsPath(ctx, element, abs);
      if (rc >= 0) {
         rc = fn(std::string(abs));
      }
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   // A positive code is the normal end of the list and becomes VMDB_S_OK; only negative codes,
   // from the database or from fn, reach the caller.
   return rc < 0 ? rc : VMDB_S_OK;
}

// A node that cannot be read counts as not connected.
bool
IsConnected(VmdbCtx *ctx, const std::string &element, const char *node)
{
   char value[32] = "";
   return Vmdb_Get(ctx, (element + node).c_str(), value, sizeof value) >= 0 &&
          strcmp(value, POLICYENF_DEVICE_CONNECTED) == 0;
}

/* One entry of the device list; a negative result ends the walk. */
VmdbError
UpdateDevice(VmdbCtx *ctx, PolicyState *state, const std::string &element)
{
   char *name = nullptr;
   VmdbError rc = Vmdb_GetAlloc(ctx, nullptr, (element + POLICYENF_NODE_DEVICE_NAME).c_str(),
                                &name);
   if (rc < 0) {
      return rc;
   }
   // An entry without a name is skipped and the walk goes on.
   if (name == nullptr || name[0] == '\0') {
      free(name);
      return VMDB_S_OK;
   }
   bool connected = IsConnected(ctx, element, POLICYENF_NODE_DEVICE_STATE);
   bool allowed = false;
   // Unlike a USB device whose policy cannot be read, a failure here ends the whole walk, which
   // PolicyRecheck_Done answers by ending the machine.
   int err = Lib()->deviceAllowed(state, name, &allowed);
   if (err != 0) {
      Log_Message("POLICY: the device policy of \"%s\" cannot be read (%d).\n", name, err);
      free(name);
      return VMDB_E_FAIL;
   }
   // Only a mismatch between policy and connection is acted on. A refused device that is already
   // disconnected keeps its record, so a disconnect made by the policy is still known when the
   // device is allowed again.
   if (!allowed && connected) {
      (void)Device_ConnectByName(name, false);
      if (Lib()->setDeviceRecord(state, name, true, false) != 0) {
         Log_Message("POLICY: \"%s\" cannot be recorded as disconnected.\n", name);
      }
   } else if (allowed && !connected) {
      bool byPolicy = false, second = false;
      if (Lib()->getDeviceRecord(state, name, &byPolicy, &second) != 0) {
         Log_Message("POLICY: the record of \"%s\" cannot be read.\n", name);
      }
      // Reconnects only what the policy itself disconnected; a device disconnected for another
      // reason stays so. The record is then rewritten with the policy mark cleared in both cases,
      // so the reconnect happens once.
      if (byPolicy && !second) {
         (void)Device_ConnectByName(name, true);
      }
      if (Lib()->setDeviceRecord(state, name, false, allowed) != 0) {
         Log_Message("POLICY: \"%s\" cannot be recorded.\n", name);
      }
   }
   free(name);
   return VMDB_S_OK;
}

/* One entry of the USB device list. */
VmdbError
UpdateUsbDevice(VmdbCtx *ctx, PolicyState *state, const std::string &element)
{
   bool connected = IsConnected(ctx, element, POLICYENF_NODE_USB_STATE);
   int64_t id = 0;
   int32_t family = 0;
   VmdbError rc = Vmdb_GetInt64(ctx, (element + POLICYENF_NODE_USB_ID).c_str(), &id);
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, (element + POLICYENF_NODE_USB_FAMILY).c_str(), &family);
   }
   if (rc < 0) {
      return rc;
   }
   // The 64-bit id is split into its low and high halves: 0x0000000200000001 gives key1 1 and key2
   // 2.
   uint32_t key1 = (uint32_t)id;
   uint32_t key2 = (uint32_t)((uint64_t)id >> 32);
   bool allowed = false;
   if (Lib()->usbAllowed(state, key1, key2, (uint32_t)family, &allowed) != 0) {
      // A failed query counts as a refusal, so a connected device is disconnected and the walk
      // continues. Allowed USB devices are never reconnected here.
      allowed = false;
   }
   if (!allowed && connected) {
      (void)Usb_ConnectByKeys(false, key1, key2);
   }
   return VMDB_S_OK;
}

void SpaceCheck(void *data);

void
SpaceFirst(void *)
{
   rs.spaceFirst = false;
   (void)Poll_RemoveEventCallback(SpaceFirst, nullptr, false);
   RoamingVMSpaceGuard_Reset();
   // SpaceCheck is registered as a one-shot callback and registers itself again after each check
   // that finds enough space.
   if (Poll_AddEventCallback(SpaceCheck, nullptr, false, POLICYENF_SPACE_CHECK_US, nullptr) < 0) {
      Log_Message("POLICY: the free-space check cannot be registered; the watch ends.\n");
      RoamingVMSpaceGuard_Free();
      return;
   }
   rs.spaceCheck = true;
}

void
SpaceCheck(void *)
{
   rs.spaceCheck = false;
   (void)Poll_RemoveEventCallback(SpaceCheck, nullptr, false);
   bool powerOff = false;
   // True means the machine has to stop. The check is then not registered again, so the watch ends
   // with the stop request.
   if (!RoamingVMSpaceGuard_Check(&powerOff)) {
      if (Poll_AddEventCallback(SpaceCheck, nullptr, false, POLICYENF_SPACE_CHECK_US, nullptr) <
          0) {
         Log_Message("POLICY: the free-space check cannot be registered; the watch ends.\n");
         RoamingVMSpaceGuard_Free();
         return;
      }
      rs.spaceCheck = true;
      return;
   }
   if (powerOff) {
      Main_RequestStop();
   } else if (!Main_RequestStopEx(1, false, 0)) {
      Main_RequestStop();
   }
}

}  // namespace

// Reads the interval and replaces the timer only if it changed. An unchanged interval leaves the
// countdown alone, so calling this after each re-check does not postpone the next one.
bool
PolicyRecheck_Schedule(void)
{
   int32_t minutes = 0;
   int err = Lib()->recheckInterval(PolicyEnforce_GetState(), &minutes);
   if (err != 0) {
      Log_Message("POLICY: the re-check interval cannot be read (%d).\n", err);
      return false;
   }
   if (minutes != rs.interval) {
      PolicyRecheck_Unschedule();
      if (minutes > 0) {
         rs.countdown = minutes;
         if (Poll_AddEventCallback(MinuteTimer, nullptr, true, POLICYENF_MINUTE_US, nullptr) < 0) {
            Log_Message("POLICY: the re-check timer cannot be registered.\n");
            return false;
         }
         rs.timer = true;
      }
      // Stored only after the registration succeeded. On failure interval stays 0 from
      // PolicyRecheck_Unschedule, so the next call sees a difference and tries again.
      rs.interval = minutes;
   }
   return true;
}

void
PolicyRecheck_Unschedule(void)
{
   if (rs.timer) {
      (void)Poll_RemoveEventCallback(MinuteTimer, nullptr, true);
      rs.timer = false;
   }
   rs.interval = 0;
}

int
PolicyRecheck_Start(void)
{
   // Set before the call, so a completion arriving during recheckAsync is not overwritten
   // afterwards. A failed start clears it and is no violation.
   rs.running = true;
   int err = Lib()->recheckAsync(PolicyEnforce_GetState(), PolicyRecheck_Done, nullptr);
   if (err != 0) {
      Log_Message("POLICY: the re-check cannot start (%d).\n", err);
      rs.running = false;
   }
   return err;
}

bool
PolicyRecheck_IsRunning(void)
{
   return rs.running;
}

void
PolicyRecheck_SetRunning(bool running)
{
   rs.running = running;
}

bool
PolicyRecheck_ViolationSet(void)
{
   return rs.violation;
}

void
PolicyRecheck_Done(void *, int type)
{
   // Asked once, so the message and the kind of stop rest on the same answer.
   bool valid = RoamingSession_Validate();
   PolicyState *state = PolicyEnforce_GetState();
   int result = 0;
   switch (type) {
   case 0:
   case 19:
   case 20:
   case 21:
   case 22:
   case 27: {
      result = Lib()->savePolicyFile(state);
      if (result != 0) {
         Log_Message("POLICY: after re-check %d the policy file cannot be saved (%d).\n", type,
                     result);
         break;
      }
      int32_t minutes = 0;
      // Leaving here keeps result at 0, so EndMachine takes the hard-stop path and not the one for
      // POLICY_FILE_ERROR.
      if (!PolicyEnforce_Checks(&minutes)) {
         break;
      }
      (void)PolicyRecheck_Schedule();
      if (!PolicyDevices_Update()) {
         PolicyEnforce_MarkFailed();
         if (valid) {
            PostWithProduct(POLICYENF_MSG_DEVICES_FAILED);
         }
         break;
      }
      result = Quarantine_Update(false);
      if (result == 0) {
         rs.running = false;
         return;
      }
      // While the quarantine answer is pending the re-check counts as running, which keeps
      // MinuteTimer from starting another one over it.
      rs.running = true;
      if (result == POLICYENF_PENDING) {
         return;
      }
      Log_Message("POLICY: the quarantine update after the re-check failed (%d).\n", result);
      break;
   }
   // Types outside the list, such as 18, 26 or 30, end the machine without saving the policy file
   // or walking the devices.
   default:
      Log_Message("POLICY: the re-check failed (%d).\n", type);
      PolicyEnforce_MarkFailed();
      if (valid) {
         PostWithProduct(POLICYENF_MSG_RECHECK_FAILED);
      }
      result = 0;
      break;
   }
   EndMachine(result, valid);
}

// Walks the device list, then the USB list; the first error ends both. Changes made before the
// error stay, but the policy file is then not saved and false is returned.
bool
PolicyDevices_Update(void)
{
   PolicyState *state = PolicyEnforce_GetState();
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = ForEachElement(ctx, POLICYENF_NODE_DEVICES, [&](const std::string &element) {
         return UpdateDevice(ctx, state, element);
      });
   }
   if (rc >= 0) {
      UsbBackend *pending = Usb_FirstBackend();
      if (pending != nullptr) {
         Usb_ClearPending(nullptr);
      }
      rc = ForEachElement(ctx, POLICYENF_NODE_USB_DEVICES, [&](const std::string &element) {
         return UpdateUsbDevice(ctx, state, element);
      });
   }
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      Log_Message("POLICY: the device walk ended early: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
      return false;
   }
   // A failed save is only logged: the devices already follow the policy, so the walk still counts
   // as done.
   if (Lib()->savePolicyFile(state) != 0) {
      Log_Message("POLICY: the policy file cannot be saved after the device walk.\n");
   }
   return true;
}

void
RoamingSpaceWatch_Start(void)
{
   char *config = Config_GetFileNameCopy();
   bool roaming = config != nullptr && Snapshot_IsRoamingVM(config);
   free(config);
   // Either flag means the watch is already under way; a second start must not register another
   // callback or restart the first delay.
   if (!roaming || rs.spaceFirst || rs.spaceCheck) {
      return;
   }
   if (Poll_AddEventCallback(SpaceFirst, nullptr, false, POLICYENF_SPACE_FIRST_US, nullptr) < 0) {
      Log_Message("POLICY: the free-space watch cannot be registered; it ends.\n");
      RoamingVMSpaceGuard_Free();
      return;
   }
   rs.spaceFirst = true;
}

void
RoamingSpaceWatch_Stop(void)
{
   if (rs.spaceFirst) {
      (void)Poll_RemoveEventCallback(SpaceFirst, nullptr, false);
      rs.spaceFirst = false;
   }
   if (rs.spaceCheck) {
      (void)Poll_RemoveEventCallback(SpaceCheck, nullptr, false);
      rs.spaceCheck = false;
   }
}

void
PolicyRecheck_Reset(void)
{
   // Both removals read the flags in rs, so they must come before the assignment below; clearing
   // rs first would leave callbacks registered.
   PolicyRecheck_Unschedule();
   RoamingSpaceWatch_Stop();
   rs = RecheckState();
}

// Raises the flag without requesting a stop, unlike EndMachine.
void
PolicyRecheck_SetViolation(void)
{
   rs.violation = true;
}
