/*
 * hotPlug.cpp --
 *
 *    The hot-plug queue: the routing of adds and removes by name, the
 *    request list with its state machine, retries and batches, the
 *    queue's device descriptor (teardown, power-on, checkpoint byte) and
 *    the guest-side request seam (contract and states in hotPlug.h).
 */
#include "qor/deviceCore/hotPlug.h"

#include "config/config.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/startup.h"
#include "qor/roaming/roamingMode.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// One queued add or remove. The name is a strdup copy owned by the request and released in
// FreeRequest; data is passed untouched to done, and done may be NULL here because CompleteAll
// tests it before the call.
struct HotPlugRequest {
   char *name;
   bool add;
   HotPlugDoneFn done;
   void *data;
   HotPlugRequest *next;
};

// The single queue of the process. The fields depend on each other: state 0 goes with no scheduled
// poll, and batchDone is set only between a running HotPlug_EndBatch and the CompleteAll or
// HotPlug_Reset that clears it.
struct HotPlugState {
   HotPlugRequest *head = nullptr;
   // 0 is idle, 1 waits for a poll, 2 has asked for a stop, 3 has a request accepted by the guest
   // side, 4 is 3 with news since then (another request or a device event). 5 and 6 are 3 and 4
   // after a roaming save.
   int state = 0;
   int batchKind = HOTPLUG_BATCH_NONE;
   // Retries left before the requests are failed; a new request outside a batch, a device event or
   // a batch run sets it back to the full count.
   int budget = HOTPLUG_RETRY_BUDGET;
   HotPlugDoneFn batchDone = nullptr;
   void *batchData = nullptr;
   bool pollScheduled = false;
   bool stopAsked = false;        /* the stop is asked once per process */
   DeviceDesc *desc = nullptr;
};
HotPlugState hp;

/* The devices added while running, in order (tests). */
std::vector<std::string> added;

bool
RecordingOrReplaying(void)
{
   return Monitor_IsRecording() || Monitor_IsReplaying();
}

/* A decimal number that fills [*p, stop char): at least one digit, no overflow. */
bool
ParseNumber(const char **p, int *out)
{
   const char *s = *p;
   // strtol would also take leading blanks and a sign, so the first character has to be a digit;
   // this also rules out negative results.
   if (*s < '0' || *s > '9') {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   long v = strtol(s, &end, 10);
   // Both tests are needed: where long is 64 bits wide, 2147483648 parses without ERANGE and only
   // the INT_MAX comparison refuses it; where long is 32 bits, ERANGE catches it. On failure
   // neither *p nor *out is changed.
   if (errno == ERANGE || v > INT_MAX) {
      return false;
   }
   *out = (int)v;
   *p = end;
   return true;
}

/* ---- the machine's routing ---- */

void HotPlugPoll(void *);

/*
 * The class and index of a device to add or remove while the machine
 * runs (the log says "adding" and "add", or "removing" and "remove");
 * HOTPLUG_OK, or why not.
 */
int
ResolveByName(const char *name, const char *doing, const char *verb, const DevClass **cls,
              int *index)
{
   Log_Message("HOTPLUG: %s \"%s\".\n", doing, name);
   // The capability is tested before the name, so a machine without device hot plug answers
   // HOTPLUG_WRONG_STATE even for a name that does not exist.
   if ((HotPlug_GetCapabilities() & HOTPLUG_CAP_DEVICES) == 0) {
      Log_Message("HOTPLUG: this machine cannot %s devices while it runs.\n", verb);
      return HOTPLUG_WRONG_STATE;
   }
   if (!DevClass_ParseName(name, cls, index)) {
      Log_Message("HOTPLUG: \"%s\" is not a device of this machine.\n", name);
      return HOTPLUG_NOT_PRESENT;
   }
   return HOTPLUG_OK;
}

// Does not destroy settings; MachineAdd does so after the call, whatever the status. Valid indexes
// run from 0 to instanceCount - 1, so with 10 instances index 9 is accepted and 10 gives
// HOTPLUG_BAD_NAME.
int
HotPlug_AddByName(const char *name, Dictionary *settings)
{
   const DevClass *cls = nullptr;
   int index = 0;
   int status = ResolveByName(name, "adding", "add", &cls, &index);
   if (status != HOTPLUG_OK) {
      return status;
   }
   if (index >= cls->instanceCount) {
      Log_Message("HOTPLUG: \"%s\" lies beyond its class's %d instances.\n", name,
                  cls->instanceCount);
      return HOTPLUG_BAD_NAME;
   }
   char instance[DEVCLASS_NAME_SIZE];
   // The instance name is rebuilt from class and index, so the class code gets its own spelling of
   // the name and not the caller's.
   DevClass_InstanceName(cls, sizeof instance, instance, index);
   return DevClass_AddInstance(cls, cls->instanceCount, settings, instance) ? HOTPLUG_OK
                                                                           : HOTPLUG_FAILED;
}

int
HotPlug_RemoveByName(const char *name)
{
   const DevClass *cls = nullptr;
   int index = 0;
   int status = ResolveByName(name, "removing", "remove", &cls, &index);
   if (status != HOTPLUG_OK) {
      return status;
   }
   if (index >= cls->instanceCount) {
      return HOTPLUG_NOT_PRESENT;
   }
   // The first fixedCount instances cannot be removed: with a fixedCount of 1, index 0 is refused
   // here and index 1 goes on to the removal.
   if (index < cls->fixedCount) {
      Log_Message("HOTPLUG: \"%s\" is always present.\n", name);
      return HOTPLUG_BAD_NAME;
   }
   char instance[DEVCLASS_NAME_SIZE];
   DevClass_InstanceName(cls, sizeof instance, instance, index);
   return DevClass_RemoveInstance(cls, instance) ? HOTPLUG_OK : HOTPLUG_FAILED;
}

/* Disk addresses go to the disk layer. */
HotPlugDiskOps diskOps{};

// Consumes settings on each path: without a disk handler, or for a device of the class table, they
// are destroyed here before done is called. With a disk handler, both settings and the duty to
// call done pass to it, since its result is ignored.
void
MachineAdd(const char *name, Dictionary *settings, HotPlugDoneFn done, void *data)
{
   int busKind = 0, controller = 0, unit = 0;
   if (DevName_ParseDiskAddress(name, &busKind, &controller, &unit)) {
      if (diskOps.add != nullptr) {
         (void)diskOps.add(busKind == HOTPLUG_BUS_IDE, controller, unit, settings, done, data);
         return;
      }
      Log_Message("HOTPLUG: disk hot plug of \"%s\" is not supported.\n", name);
      if (settings != nullptr) {
         Dictionary_Destroy(settings);
      }
      done(HOTPLUG_NOT_SUPPORTED, data);
      return;
   }
   int status = HotPlug_AddByName(name, settings);
   if (settings != nullptr) {
      Dictionary_Destroy(settings);
   }
   done(status, data);
}

// Follows the same routing as MachineAdd: a disk address never reaches the class table, even when
// no disk handler is set.
void
MachineRemove(const char *name, HotPlugDoneFn done, void *data)
{
   int busKind = 0, controller = 0, unit = 0;
   if (DevName_ParseDiskAddress(name, &busKind, &controller, &unit)) {
      if (diskOps.remove != nullptr) {
         (void)diskOps.remove(busKind == HOTPLUG_BUS_IDE, controller, unit, done, data);
         return;
      }
      Log_Message("HOTPLUG: disk hot plug of \"%s\" is not supported.\n", name);
      done(HOTPLUG_NOT_SUPPORTED, data);
      return;
   }
   done(HotPlug_RemoveByName(name), data);
}

/* Processors and memory go to the platform's devices, which answer without them. */
HotPlugPlatformOps platformOps{};

// A platform handler that returns true has taken over done. One that returns false must not have
// called it, because done is then called here and would run twice.
void
MachineCpu(int32_t count, HotPlugDoneFn done, void *data)
{
   if (platformOps.cpu == nullptr || !platformOps.cpu(count, done, data)) {
      Log_Message("HOTPLUG: processor hot plug to %d is not supported.\n", count);
      done(HOTPLUG_NOT_SUPPORTED, data);
   }
}

void
MachineMemory(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   if (platformOps.memory == nullptr || !platformOps.memory(sizeMb, done, data)) {
      Log_Message("HOTPLUG: memory hot plug to %d MB is not supported.\n", sizeMb);
      done(HOTPLUG_NOT_SUPPORTED, data);
   }
}

const HotPlugOps kMachineOps = {MachineAdd, MachineRemove, MachineCpu, MachineMemory};
// The routing in use; HotPlug_SetOps replaces it. It is held as a pointer, so a replacement table
// has to stay alive while it is set.
const HotPlugOps *ops = &kMachineOps;

/* ---- the guest side ---- */

bool
MachineGuestRequest(HotPlugGuestReplyFn, void *)
{
   Log_Message("HOTPLUG: the guest has no hot-plug channel.\n");
   return false;
}

// The default handler returns false, which makes HotPlugPoll go on to the stop request.
HotPlugGuestRequestFn guestRequest = MachineGuestRequest;

/* ---- the queue ---- */

void
FreeRequest(HotPlugRequest *r)
{
   // The name came from strdup and the request from new, so they need free and delete
   // respectively.
   free(r->name);
   delete r;
}

// The done callback of HotPlug_QueueAdd; data is the strdup copy of the name made there and is
// freed here. Negative statuses count as failure, and the device is then marked not present and
// the configuration saved, so that the next power-on does not find a device whose add failed.
void
HotPlug_AddDone(int status, void *data)
{
   char *name = static_cast<char *>(data);
   if (status < 0) {
      Log_Message("HOTPLUG: the add of \"%s\" failed (%d).\n", name, status);
      Config_SetBool(false, DEVCLASS_PRESENT_FMT, name);
      (void)Config_Save();
      VmVmdb_PublishConfig();
   }
   free(name);
}

void
CancelPoll(void)
{
   // Removal has to name the same function and data as the registration in SchedulePoll. When the
   // poll loop is not initialized only the flag is cleared.
   if (hp.pollScheduled && Poll_IsInitialized()) {
      (void)Poll_RemoveEventCallback(HotPlugPoll, nullptr, false);
   }
   hp.pollScheduled = false;
}

bool
SchedulePoll(int64_t delayUs)
{
   // At most one poll is outstanding, so a new one replaces the old and its delay starts afresh: a
   // removal queued after an add brings the poll forward, and an add queued after a removal puts
   // it back.
   CancelPoll();
   hp.pollScheduled = false;
   if (!Poll_IsInitialized() ||
       Poll_AddEventCallback(HotPlugPoll, nullptr, false, delayUs, nullptr) != 0) {
      return false;
   }
   hp.pollScheduled = true;
   return true;
}

/* Appends name to the add or the remove list. */
void
AppendName(std::string *list, const char *name)
{
   if (!list->empty()) {
      *list += HOTPLUG_LIST_SEPARATOR;
   }
   *list += name;
}

// The one place where queued requests end. It makes the queue idle, answers and frees each request
// with the same status, posts one message for a failure and lastly answers the batch. The batch
// callback comes last so that it finds its requests already answered.
void
CompleteAll(int status, const char *reason, const HotPlugGuestMessage *messages, size_t count)
{
   hp.state = 0;
   CancelPoll();
   std::string adds, removes;
   while (hp.head != nullptr) {
      HotPlugRequest *r = hp.head;
      // Unlinked before its callback runs, so HotPlug_HasPending and HotPlug_PendingCount no
      // longer count it if the callback asks. The name is collected above because FreeRequest
      // releases it afterwards.
      hp.head = r->next;
      if (status < 0) {
         AppendName(r->add ? &adds : &removes, r->name);
      }
      if (r->done != nullptr) {
         r->done(status, r->data);
      }
      FreeRequest(r);
   }
   if (status < 0) {
      Log_Message("HOTPLUG: the requests failed (%d): %s.\n", status,
                  reason != nullptr ? reason : "");
      if (!adds.empty()) {
         Msg_Append(HOTPLUG_MSG_ADDS, adds.c_str());
      }
      if (!removes.empty()) {
         Msg_Append(HOTPLUG_MSG_REMOVES, removes.c_str());
      }
      // Texts from the guest replace the general reason: reason is appended only if no message had
      // a known key prefix and a non-empty text. The appended parts have to precede Msg_PostFmt,
      // which posts the whole.
      bool fromGuest = false;
      for (size_t i = 0; i < count; i++) {
         const HotPlugGuestMessage &m = messages[i];
         if (m.key == nullptr || m.text == nullptr || m.text[0] == '\0') {
            continue;
         }
         if (strncmp(m.key, HOTPLUG_GUEST_KEY_PREFIX1, strlen(HOTPLUG_GUEST_KEY_PREFIX1)) == 0 ||
             strncmp(m.key, HOTPLUG_GUEST_KEY_PREFIX2, strlen(HOTPLUG_GUEST_KEY_PREFIX2)) == 0) {
            Msg_Append(HOTPLUG_MSG_GUEST, m.text);
            fromGuest = true;
         }
      }
      if (!fromGuest && reason != nullptr && reason[0] != '\0') {
         Msg_Append(HOTPLUG_MSG_REASON, reason);
      }
      Msg_PostFmt(MSG_ERROR, HOTPLUG_MSG_FAILED);
   }
   if (hp.batchDone != nullptr) {
      // Copied and cleared before the call, so the callback runs once and may itself start and end
      // another batch without its new callback being wiped.
      HotPlugDoneFn done = hp.batchDone;
      void *data = hp.batchData;
      hp.batchDone = nullptr;
      hp.batchData = nullptr;
      done(status, data);
   }
}

// Schedules another poll or, when the budget is spent or the machine is powered off, fails every
// request. With a budget of 2, the first two calls schedule a poll (2 to 1, 1 to 0) and the third
// completes the requests with HOTPLUG_FAILED.
void
Retry(int64_t delayUs, const char *reason, const HotPlugGuestMessage *messages, size_t count)
{
   VMMain *vm = Main_GetVMMain();
   bool off = vm != nullptr && vm->runState == MAIN_RUN_POWERED_OFF;
   if (hp.budget > 0 && !off) {
      hp.budget--;
      hp.state = 1;
      if (!SchedulePoll(delayUs)) {
         // Without a poll nothing would move the queue out of state 1 and the callbacks would stay
         // unanswered, so the process stops here.
         Panic("HOTPLUG: the retry of the hot-plug requests cannot be scheduled.\n");
      }
      return;
   }
   Log_Message("HOTPLUG: no more retries: %s.\n", reason != nullptr ? reason : "");
   CompleteAll(HOTPLUG_FAILED, reason, messages, count);
}

void
GuestReply(int status, const char *reason, const HotPlugGuestMessage *messages, size_t count)
{
   // Status 0 changes nothing: the requests stay queued in their present state and are answered
   // later, for instance by HotPlug_OnPowerOn or HotPlug_Teardown.
   if (status == 0) {
      return;
   }
   // A refusal is final and skips the remaining retries; other non-zero statuses go through Retry.
   if (status == HOTPLUG_GUEST_REFUSED) {
      Log_Message("HOTPLUG: the guest refused the requests: %s.\n",
                  reason != nullptr ? reason : "");
      CompleteAll(HOTPLUG_FAILED, reason, messages, count);
      return;
   }
   int64_t delay = HOTPLUG_ADD_DELAY_US;
   // Something changed while the guest was busy, so this retry is free: the increment offsets the
   // decrement in Retry. With a budget of 0 it goes to 1 and back to 0, and the poll is still
   // scheduled. A powered-off machine ends the requests all the same.
   if (hp.state == 4 || hp.state == 6) {
      hp.budget++;
      hp.state = 1;
      delay = HOTPLUG_NEWS_DELAY_US;
   }
   Retry(delay, reason, messages, count);
}

// Decides how the queued requests are carried out: by the guest side if its setting is on and it
// accepts, otherwise by asking the machine to stop, otherwise by a later retry. It runs from the
// poll loop, and directly from HotPlug_EndBatch.
void
HotPlugPoll(void *)
{
   // This poll has been used up, so the flag is cleared before Retry can schedule the next one.
   hp.pollScheduled = false;
   // While this slot shows a pending step neither way is tried, and the pass costs one retry. The
   // same happens when both settings are off, until the budget runs out.
   if (Main_GetStateSlot(3) != MAIN_STATE_STEP_PENDING) {
      if (Config_GetBool(false, "%s", HOTPLUG_GUEST_REQUEST_SETTING) &&
          guestRequest(GuestReply, nullptr)) {
         hp.state = 3;
         return;
      }
      if (Config_GetBool(true, "%s", HOTPLUG_STOP_REQUEST_SETTING)) {
         if (!hp.stopAsked) {
            hp.stopAsked = true;
            if (!Main_RequestStopEx(1, false, 0)) {
               /* No stop comes to carry the requests out: ask again at the next poll. */
               hp.stopAsked = false;
               Log_Message("HOTPLUG: the stop for the requests was refused.\n");
               Retry(HOTPLUG_RETRY_DELAY_US, HOTPLUG_REASON_PENDING, nullptr, 0);
               return;
            }
         }
         // State 2 is what HotPlug_Teardown looks at to complete the requests with HOTPLUG_OK. No
         // poll is scheduled here; the teardown or the power-on ends the wait.
         hp.state = 2;
         return;
      }
   }
   Log_Message("HOTPLUG: the requests cannot be carried out now.\n");
   Retry(HOTPLUG_RETRY_DELAY_US, HOTPLUG_REASON_PENDING, nullptr, 0);
}

/* ---- the descriptor ---- */

void
HotPlug_Teardown(DeviceDesc *desc)
{
   if (hp.head != nullptr) {
      // A batch still open has not been run, so its requests fail even where a stop would have
      // completed them. The kind is cleared first so that the callbacks see no batch. A batch
      // already run has no kind any more and takes the branches below.
      if (hp.batchKind != HOTPLUG_BATCH_NONE) {
         hp.batchKind = HOTPLUG_BATCH_NONE;
         CompleteAll(HOTPLUG_FAILED, HOTPLUG_REASON_TEARDOWN, nullptr, 0);
      } else if (Main_GetStateSlot(1) == 1972 || hp.state == 2) {
         /*
          * Handed over to a new process, or stopped because the queue asked
          * for it: the saved configuration carries the changes into the next
          * power-on, which makes its devices through the class table.
          */
         Log_Message("HOTPLUG: the machine stops with its changes saved; its next power-on "
                     "carries them out.\n");
         CompleteAll(HOTPLUG_OK, nullptr, nullptr, 0);
      } else {
         /* Nothing will carry the requests out any more: each still gets its answer. */
         CompleteAll(HOTPLUG_FAILED, HOTPLUG_REASON_TEARDOWN, nullptr, 0);
      }
   }
   // CompleteAll cancels the poll too, but it is not called when the list is empty.
   CancelPoll();
   if (hp.desc == desc) {
      hp.desc = nullptr;
   }
   Device_Free(desc);
}

void
HotPlug_OnPowerOn(DeviceDesc *)
{
   // Requests still waiting when the machine powers on are answered with HOTPLUG_OK, which also
   // returns the queue to state 0.
   if (hp.head != nullptr) {
      CompleteAll(HOTPLUG_OK, nullptr, nullptr, 0);
   }
}

// Moves one byte, and only while roaming: the source writes it and the destination reads it. Other
// checkpoints return 1 without an item, so both sides must agree on the roaming mode. Returns 0
// for failure.
int
CheckpointItem(CheckpointCtx *ctx, void *)
{
   if (Checkpoint_IsSaving(ctx)) {
      if (!RoamingVM_IsSource()) {
         return 1;
      }
      uint8_t pending = 1;
      // The byte is 0 for states 0, 3 and 5 and 1 for 1, 2, 4 and 6. A pass the guest has accepted
      // may thus travel, but one with news since then, or a request not yet handed over, makes the
      // destination refuse.
      switch (hp.state) {
      case 0:
      case 5:
         pending = 0;
         break;
      case 3:
         pending = 0;
         // State 5 is no longer turned into 4 by later requests or device events, so a failing
         // reply is charged to the budget as usual. State 6 is still treated like 4 by GuestReply.
         hp.state = 5;
         break;
      case 4:
         hp.state = 6;
         break;
      default:
         break;
      }
      return Checkpoint_Item8(ctx, HOTPLUG_CHECKPOINT_ITEM, -1, -1, &pending) ? 1 : 0;
   }
   if (!RoamingVM_IsDestination()) {
      return 1;
   }
   uint8_t pending = 0;
   if (!Checkpoint_Item8(ctx, HOTPLUG_CHECKPOINT_ITEM, -1, -1, &pending)) {
      return 0;
   }
   // Returning 0 fails the restore: the waiting requests and their callbacks live in the source
   // process and are not part of the checkpoint.
   if (pending == 1) {
      Log_Message("HOTPLUG: the sent machine had hot-plug requests under way.\n");
      Msg_PostFmt(MSG_ERROR, HOTPLUG_MSG_RESTORE);
      return 0;
   }
   return 1;
}

}  // namespace

uint32_t
HotPlug_GetCapabilities(void)
{
   uint32_t caps = (uint32_t)Config_GetLong(0, "%s", HOTPLUG_SETTING_CAPABILITIES);
   // A non-zero setting is used as the whole mask, and neither the platform device nor the
   // settings below are looked at. 0 means the same as no setting.
   if (caps != 0) {
      return caps;
   }
   caps = Config_IsDevicePresent(HOTPLUG_DEVICE_PLATFORM) ? (uint32_t)HOTPLUG_CAP_ALL : 0u;
   // Clears the removal bit as well, so the removal setting has an effect only when processor hot
   // plug itself is on. Both default to off, while device hot plug below defaults to on.
   if (!Config_GetBool(false, "%s", HOTPLUG_SETTING_CPU)) {
      caps &= ~(HOTPLUG_CAP_CPU_ADD | HOTPLUG_CAP_CPU_REMOVE);
   }
   if (!Config_GetBool(false, "%s", HOTPLUG_SETTING_CPU_REMOVE)) {
      caps &= ~HOTPLUG_CAP_CPU_REMOVE;
   }
   if (!Config_GetBool(true, "%s", HOTPLUG_SETTING_DEVICES)) {
      caps &= ~HOTPLUG_CAP_DEVICES;
   }
   // More than one core per the setting, with the multicore device present, takes away processor
   // add and remove even if the settings above allowed them.
   if (Config_IsDevicePresent(HOTPLUG_DEVICE_MULTICORE) &&
       Config_GetLong(1, "%s", HOTPLUG_SETTING_CORES) > 1) {
      caps &= ~(HOTPLUG_CAP_CPU_ADD | HOTPLUG_CAP_CPU_REMOVE);
   }
   return caps;
}

// The caller receives the dictionary and usually hands it to HotPlug_AddDevice, which consumes it.
// Dictionary_SetEntry takes the address of the value, hence the local pointer.
Dictionary *
HotPlug_MakeSettings(const HotPlugSettings &entries)
{
   Dictionary *dict = Dictionary_Create();
   for (const auto &e : entries) {
      const char *value = e.second.c_str();
      Dictionary_SetEntry(dict, &value, DICT_STRING, e.first.c_str());
   }
   return dict;
}

// The reverse of HotPlug_MakeSettings. NULL gives an empty list, and an entry without a value
// becomes an empty string. The callback captures nothing, so it reaches the result through its
// data argument.
HotPlugSettings
HotPlug_SettingsOf(Dictionary *settings)
{
   HotPlugSettings out;
   if (settings != nullptr) {
      Dictionary_Iterate(
         settings,
         [](const char *name, const char *value, int, void *data) {
            static_cast<HotPlugSettings *>(data)->emplace_back(name, value != nullptr ? value : "");
         },
         &out, false);
   }
   return out;
}

// NULL brings back the machine's own routing. The previous table is returned so that a caller can
// restore it.
const HotPlugOps *
HotPlug_SetOps(const HotPlugOps *newOps)
{
   const HotPlugOps *old = ops;
   ops = newOps != nullptr ? newOps : &kMachineOps;
   return old;
}

HotPlugGuestRequestFn
HotPlug_SetGuestRequest(HotPlugGuestRequestFn fn)
{
   HotPlugGuestRequestFn old = guestRequest;
   guestRequest = fn != nullptr ? fn : MachineGuestRequest;
   return old;
}

bool
HotPlug_StartGuestRequest(HotPlugGuestReplyFn reply, void *value)
{
   return guestRequest(reply, value);
}

// Accepts "ide" or "scsi", a number, a colon and a number, and nothing after that: "scsi0:1" gives
// controller 0 and unit 1, while "scsi0" and "scsi0:1x" are refused. Outputs may be partly written
// on failure, so they count only when the result is true.
bool
DevName_ParseDiskAddress(const char *name, int *busKind, int *controller, int *unit)
{
   if (name == nullptr) {
      return false;
   }
   const char *p = name;
   if (strncmp(name, "ide", 3) == 0) {
      *busKind = HOTPLUG_BUS_IDE;
      p += 3;
   } else if (strncmp(name, "scsi", 4) == 0) {
      *busKind = HOTPLUG_BUS_SCSI;
      p += 4;
   } else {
      return false;
   }
   if (!ParseNumber(&p, controller) || *p != ':') {
      return false;
   }
   p++;
   return ParseNumber(&p, unit) && *p == '\0';
}

// Takes over settings: the early refusals destroy them before calling done, and otherwise the
// routing table's add function is responsible for them. Unlike in HotPlug_QueueRequest, done must
// not be NULL.
void
HotPlug_AddDevice(const char *name, Dictionary *settings, HotPlugDoneFn done, void *data)
{
   if (name == nullptr || name[0] == '\0') {
      if (settings != nullptr) {
         Dictionary_Destroy(settings);
      }
      done(HOTPLUG_NO_NAME, data);
      return;
   }
   if (RecordingOrReplaying()) {
      Log_Message("HOTPLUG: no add of \"%s\" while recording or replaying.\n", name);
      if (settings != nullptr) {
         Dictionary_Destroy(settings);
      }
      done(HOTPLUG_WRONG_STATE, data);
      return;
   }
   ops->addDevice(name, settings, done, data);
}

void
HotPlug_RemoveDevice(const char *name, HotPlugDoneFn done, void *data)
{
   if (name == nullptr || name[0] == '\0') {
      done(HOTPLUG_NO_NAME, data);
      return;
   }
   if (RecordingOrReplaying()) {
      Log_Message("HOTPLUG: no removal of \"%s\" while recording or replaying.\n", name);
      done(HOTPLUG_WRONG_STATE, data);
      return;
   }
   ops->removeDevice(name, done, data);
}

// Copies the table, so the caller's need not outlive the call; NULL clears both handlers and
// requests are then answered as not supported.
void
HotPlug_SetPlatformOps(const HotPlugPlatformOps *newOps)
{
   platformOps = newOps != nullptr ? *newOps : HotPlugPlatformOps{};
}

void
HotPlug_SetDiskOps(const HotPlugDiskOps *newOps)
{
   diskOps = newOps != nullptr ? *newOps : HotPlugDiskOps{};
}

void
CpuHotPlug_Request(int32_t count, HotPlugDoneFn done, void *data)
{
   ops->cpu(count, done, data);
}

void
MemHotPlug_Request(int32_t sizeMb, HotPlugDoneFn done, void *data)
{
   ops->memory(sizeMb, done, data);
}

// Queues a request and, outside a batch, makes sure that a pass will deal with it. When
// HOTPLUG_FAILED is returned, done has already been called with that status, so a caller must not
// release data a second time.
int
HotPlug_QueueRequest(const char *name, bool add, HotPlugDoneFn done, void *data)
{
   if (RecordingOrReplaying()) {
      Log_Message("HOTPLUG: the request for \"%s\" is refused while recording or replaying.\n",
                  name);
      if (done != nullptr) {
         done(HOTPLUG_FAILED, data);
      }
      return HOTPLUG_FAILED;
   }
   // New requests go to the front, so A, B, C are answered as C, B, A, and the names in a failure
   // message follow that order too.
   HotPlugRequest *r = new HotPlugRequest{strdup(name), add, done, data, hp.head};
   hp.head = r;
   // Returns before the state is touched: a batch collects its requests in state 0 and no poll is
   // scheduled until HotPlug_EndBatch.
   if (hp.batchKind != HOTPLUG_BATCH_NONE) {
      Log_Message("HOTPLUG: the %s of \"%s\" waits for the end of the batch.\n",
                  add ? "add" : "removal", name);
      return HOTPLUG_OK;
   }
   hp.budget = HOTPLUG_RETRY_BUDGET;
   switch (hp.state) {
   case 0:
   case 1:
      if (!SchedulePoll(add ? (int64_t)HOTPLUG_ADD_DELAY_US : 0)) {
         // The request is still the head, so taking it off is one assignment. It is freed before
         // done runs, which is why done and data are used from the parameters.
         hp.head = r->next;
         FreeRequest(r);
         Log_Warning("HOTPLUG: the request for \"%s\" cannot be scheduled.\n", name);
         if (done != nullptr) {
            done(HOTPLUG_FAILED, data);
         }
         return HOTPLUG_FAILED;
      }
      hp.state = 1;
      Log_Message("HOTPLUG: the %s of \"%s\" is queued.\n", add ? "add" : "removal", name);
      return HOTPLUG_OK;
   case 3:
      // Records that the guest's current pass began without this request; if that pass fails,
      // GuestReply retries without charging the budget.
      hp.state = 4;
      Log_Message("HOTPLUG: \"%s\" joins the pass under way.\n", name);
      return HOTPLUG_OK;
   default:
      /* 2, 4, and 5 or 6 as 4: the request waits for the pass under way. */
      Log_Message("HOTPLUG: \"%s\" waits for the pass under way.\n", name);
      return HOTPLUG_OK;
   }
}

int
HotPlug_QueueAdd(const char *name)
{
   Log_Message("HOTPLUG: queueing the add of \"%s\".\n", name);
   const DevClass *cls = nullptr;
   int index = 0;
   if (!DevClass_ParseName(name, &cls, &index)) {
      Log_Message("HOTPLUG: \"%s\" is not a device of this machine.\n", name);
      return HOTPLUG_NOT_PRESENT;
   }
   // The second copy of the name belongs to HotPlug_AddDone, which frees it. It is made only after
   // the name has parsed, because the early return above calls no callback.
   return HotPlug_QueueRequest(name, true, HotPlug_AddDone, strdup(name));
}

// Looks at adds only, ignoring case; a queued removal of the same name does not count.
bool
HotPlug_HasPending(const char *name)
{
   for (HotPlugRequest *r = hp.head; r != nullptr; r = r->next) {
      if (r->add && strcasecmp(r->name, name) == 0) {
         return true;
      }
   }
   return false;
}

// A device event shows progress, so the retries start over, and a pass under way moves to state 4.
// On a removal the name also leaves the added list, by exact comparison.
void
HotPlug_NoteDeviceEvent(const char *name, bool add)
{
   if (!add) {
      added.erase(std::remove(added.begin(), added.end(), std::string(name)), added.end());
   }
   hp.budget = HOTPLUG_RETRY_BUDGET;
   if (hp.state == 3) {
      Log_Message("HOTPLUG: the device \"%s\" was %s.\n", name, add ? "added" : "removed");
      hp.state = 4;
   }
}

int
HotPlug_BeginBatch(int kind)
{
   if (kind < HOTPLUG_BATCH_NONE || kind > HOTPLUG_BATCH_OTHER) {
      return HOTPLUG_BAD_NAME;
   }
   // A batch starts only on an idle queue, so its requests are not mixed with ones that already
   // wait for a poll or a pass.
   if (hp.batchKind != HOTPLUG_BATCH_NONE || hp.state != 0) {
      return HOTPLUG_BUSY;
   }
   hp.batchKind = kind;
   return HOTPLUG_OK;
}

bool
HotPlug_InBatch(void)
{
   return hp.batchKind != HOTPLUG_BATCH_NONE;
}

// Ends the batch and either runs or cancels what it collected. done must not be NULL, as several
// paths call it directly; when the batch runs, CompleteAll calls it, which can happen before this
// returns if the machine is powered off.
void
HotPlug_EndBatch(bool run, HotPlugDoneFn done, void *data)
{
   int kind = hp.batchKind;
   hp.batchKind = HOTPLUG_BATCH_NONE;
   if (kind == HOTPLUG_BATCH_OTHER) {
      done(HOTPLUG_NOT_SUPPORTED, data);
      return;
   }
   if (kind == HOTPLUG_BATCH_NONE) {
      done(HOTPLUG_NO_BATCH, data);
      return;
   }
   if (hp.head == nullptr) {
      done(HOTPLUG_OK, data);
      return;
   }
   if (!run) {
      // The requests get HOTPLUG_CANCELED while the batch itself gets HOTPLUG_OK, since cancelling
      // succeeded. batchDone is not set yet, so CompleteAll does not answer the batch as well.
      CompleteAll(HOTPLUG_CANCELED, HOTPLUG_REASON_CANCELED, nullptr, 0);
      done(HOTPLUG_OK, data);
      return;
   }
   hp.batchDone = done;
   hp.batchData = data;
   hp.budget = HOTPLUG_RETRY_BUDGET;
   hp.state = 1;
   // Called directly, so a batch starts without the delay a single add gets. No poll is
   // outstanding here because the queue stayed in state 0 during the batch.
   HotPlugPoll(nullptr);
}

// May be called again: the state, batch kind and budget are reset each time, but the descriptor is
// registered only if none exists. HotPlug_Teardown clears hp.desc, so a later call registers a new
// one.
void
HotPlug_Init(void)
{
   hp.state = 0;
   hp.batchKind = HOTPLUG_BATCH_NONE;
   hp.budget = HOTPLUG_RETRY_BUDGET;
   if (hp.desc != nullptr) {
      return;
   }
   // Zeroed memory leaves the hooks not set below at NULL. HotPlug_Teardown gives the descriptor
   // back through Device_Free.
   DeviceDesc *desc = static_cast<DeviceDesc *>(calloc(1, sizeof *desc));
   desc->name = HOTPLUG_DEVICE_NAME;
   desc->remove = HotPlug_Teardown;
   desc->powerOn = HotPlug_OnPowerOn;
   desc->checkpoint.checkpoint = CheckpointItem;
   hp.desc = desc;
   (void)Device_Register(desc);
}

int
HotPlug_State(void)
{
   return hp.state;
}

size_t
HotPlug_PendingCount(void)
{
   size_t n = 0;
   for (HotPlugRequest *r = hp.head; r != nullptr; r = r->next) {
      n++;
   }
   return n;
}

// Waiting requests still get their answer, with a failure, before the fields are cleared. Clearing
// stopAsked lets the next pass ask for a stop again.
void
HotPlug_Reset(void)
{
   hp.batchKind = HOTPLUG_BATCH_NONE;
   if (hp.head != nullptr) {
      CompleteAll(HOTPLUG_FAILED, HOTPLUG_REASON_TEARDOWN, nullptr, 0);
   }
   hp.batchDone = nullptr;
   hp.batchData = nullptr;
   CancelPoll();
   hp.state = 0;
   hp.budget = HOTPLUG_RETRY_BUDGET;
   hp.stopAsked = false;
   added.clear();
}

/* ---- the disks added while running ---- */

void
HotPlug_NoteAdded(const char *name)
{
   // A name is kept once, at its first position, but the event is reported even for a name already
   // listed.
   if (std::find(added.begin(), added.end(), std::string(name)) == added.end()) {
      added.push_back(name);
   }
   HotPlug_NoteDeviceEvent(name, true);
}

// Returns the live list and not a copy, so later additions and removals show through the reference
// and can invalidate iterators into it.
const std::vector<std::string> &
HotPlug_AddedDevices(void)
{
   return added;
}
