/*
 * hostFeature.cpp --
 *
 *    The host feature the guest may request (see displayCaps.h): command
 *    62 of the guest I/O-port channel takes it (the channel's side
 *    registers the command through the feature's command operations), a
 *    checkpoint carries whether it was held, and its state is published
 *    in VMDB. The execution recorder keeps each request's outcome so that
 *    a replay decides as the recorded run did.
 */
#include "qor/state/displayCaps.h"

#include "qor/deviceRegistry/device.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/state/stateInt.h"
#include "qor/stateSlots.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "platform/platEvent.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

#include <cstdlib>
#include <cstring>

namespace {

// Takes a named host event on the guest's behalf and keeps its handle for as long as the feature
// is held. HostFeature_Init creates the one object and hands it to the command operations, the
// recorder and the device registry. A guest request weighs the VMDB request, the support setting
// and, in a replay, the recorded word before it tries the event. The checkpoint function saves the
// published state and takes the event again on restore, and HostFeatureFree gives everything back
// when the device is removed.
struct HostFeature {
   DeviceDesc desc;
   PlatHandle event;            /* 0 while the feature is not held */
   // The state last sent to VMDB, which is also what a checkpoint saves; it starts at 0 like the
   // zeroed object.
   uint8_t published;
   uint16_t channel;            /* the recorder's number */
   void *recorder;              /* the recorder's handle, NULL when none */
};

HostFeature *theFeature;
// May be null. HostFeature_Init calls attach just once, so the operations have to be set before it
// to receive the feature.
const HostFeatureCmdOps *cmdOps;

// Returns true at once when the event is already held, so a second request neither opens nor waits
// again. With quiet the refusal is appended for a caller that itself reports failure, as the
// restore does; otherwise it is posted to the user.
bool
HostFeatureTake(HostFeature *f, bool quiet)
{
   if (f->event == 0) {
      PlatHandle event = PlatEvent_Create(true, true, HOSTFEATURE_EVENT);
      // The timeout of 0 makes this a poll: if someone else holds the event, the monitor does not
      // block but closes its handle and leaves event at 0.
      if (event != 0 && PlatWait_One(event, 0) == 0) {
         f->event = event;
      } else if (event != 0) {
         PlatHandle_Close(event);
      }
   }
   if (f->event == 0) {
      if (quiet) {
         Msg_Append(HOSTFEATURE_MSG_BUSY, HOSTFEATURE_NAME);
      } else {
         Msg_PostFmt(MSG_ERROR, HOSTFEATURE_MSG_BUSY, HOSTFEATURE_NAME);
      }
      return false;
   }
   return true;
}

void
HostFeaturePublish(HostFeature *f, bool held)
{
   // VMDB is written only on a change, so removing a feature that was never held sends nothing.
   if (f->published != (held ? 1 : 0)) {
      f->published = held ? 1 : 0;
      (void)StateVmdbSet("The host feature's state", HOSTFEATURE_VMDB_STATE, nullptr, held);
   }
}

bool
HostFeatureRequested(void)
{
   VmdbCtx *ctx = nullptr;
   bool wanted = false;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
      (void)Vmdb_GetBool(ctx, HOSTFEATURE_VMDB_REQUEST, &wanted);
      Vmdb_FreeCtx(ctx);
   }
   return wanted;
}

/* The recorder's slot callback: the feature keeps no slots. */
void
HostFeatureRecordSlot(void *data, int32_t slot)
{
   (void)data;
   (void)slot;
}

void
HostFeatureRecord(HostFeature *f, uint32_t word)
{
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   // The bytes up to MONITOR_RECORD_HEADER_SIZE stay zero and the word follows them.
   // HostFeatureReplayed reads from the same offset, so the two must change together.
   uint8_t entry[HOSTFEATURE_RECORD_SIZE] = {};
   memcpy(entry + MONITOR_RECORD_HEADER_SIZE, &word, sizeof word);
   if (!rec->writeEntry(f->recorder, HOSTFEATURE_RECORD_KIND, entry, sizeof entry)) {
      rec->failure(HOSTFEATURE_NAME, "a request could not be recorded");
   }
}

/* The recorded word of the next request; false (after telling the recorder) when none. */
bool
HostFeatureReplayed(HostFeature *f, uint32_t *word)
{
   const MonitorRecorderOps *rec = Monitor_GetRecorderOps();
   size_t size = 0;
   const uint8_t *entry = rec->readEntry(f->recorder, HOSTFEATURE_RECORD_KIND, &size);
   // The size is checked before the copy, since a short entry would be read past its end.
   if (entry == nullptr || size < HOSTFEATURE_RECORD_SIZE) {
      rec->failure(HOSTFEATURE_NAME, "a request's entry is missing or short");
      return false;
   }
   memcpy(word, entry + MONITOR_RECORD_HEADER_SIZE, sizeof *word);
   return true;
}

// Closes the event and unregisters from the recorder before publishing the feature as not held,
// and detaches the command operations before the object goes away. theFeature is cleared here, so
// HostFeature_IsHeld answers false from then on.
void
HostFeatureFree(DeviceDesc *desc)
{
   HostFeature *f = theFeature;
   if (f != nullptr) {
      if (f->event != 0) {
         PlatHandle_Close(f->event);
         f->event = 0;
      }
      if (f->recorder != nullptr) {
         Monitor_GetRecorderOps()->unregisterModule(f->recorder);
         f->recorder = nullptr;
      }
      HostFeaturePublish(f, false);
      if (cmdOps != nullptr) {
         cmdOps->detach();
      }
      theFeature = nullptr;
   }
   // The descriptor is a member of the feature, so it must be cleaned up before the memory is
   // freed.
   Device_Cleanup(desc);
   free(f);
}

}  // namespace

bool
HostFeature_HostSupported(void)
{
   return Config_GetBool(false, "%s", HOSTFEATURE_SETTING_SUPPORT);
}

void
HostFeature_SetCmdOps(const HostFeatureCmdOps *ops)
{
   cmdOps = ops;
}

bool
HostFeature_Init(void)
{
   auto *f = static_cast<HostFeature *>(MEM_CALLOC_OR_DIE(1, sizeof(HostFeature)));
   if (cmdOps != nullptr) {
      cmdOps->attach(f);
   }
   int32_t number = 0;
   // A recorder that refuses the feature does not fail the power-on. The handle stays null, and
   // that tells HostFeatureFree to skip unregistering.
   if (Monitor_GetRecorderOps()->registerModule(HOSTFEATURE_NAME, HostFeatureRecordSlot, f,
                                                &f->recorder, &number)) {
      f->channel = (uint16_t)number;
   } else {
      Log_Warning("HOSTFEATURE: the execution recorder does not take the feature.\n");
      f->recorder = nullptr;
   }
   f->desc.name = HOSTFEATURE_NAME;
   f->desc.remove = HostFeatureFree;
   f->desc.checkpoint.checkpoint = HostFeature_Checkpoint;
   // The checkpoint function is given the descriptor and finds the feature through this pointer.
   f->desc.moduleData = f;
   theFeature = f;
   Device_Register(&f->desc);
   return true;
}

bool
HostFeature_IsHeld(void)
{
   return theFeature != nullptr && theFeature->event != 0;
}

uint16_t
HostFeature_GetChannel(void)
{
   return theFeature != nullptr ? theFeature->channel : 0;
}

void
HostFeature_GuestRequest(void *feature)
{
   auto *f = static_cast<HostFeature *>(feature);
   uint32_t mode = Monitor_Get()->modeWord();
   bool replaying = (mode & MONITOR_MODE_REPLAYING) != 0;
   bool recording = (mode & MONITOR_MODE_RECORDING) != 0;
   bool requested = HostFeatureRequested();
   uint32_t recorded = 0;
   // Without a recorded word there is nothing to decide by. The recorder has been told of it
   // already, so the request is dropped without stopping the machine.
   if (replaying && !HostFeatureReplayed(f, &recorded)) {
      return;
   }
   // Live, wanted equals requested; in a replay the recorded run decides. The message for a
   // feature that was not requested can therefore come up only in a replay whose VMDB lacks the
   // request.
   bool wanted = replaying ? (recorded & HOSTFEATURE_RECORD_WANTED) != 0 : requested;
   // In a replay support needs both today's request and the recorded bit. A word with only the
   // wanted bit gives possible = false, so the support setting is not even read and the replay
   // message is posted.
   bool possible = requested && (!replaying || (recorded & HOSTFEATURE_RECORD_SUPPORTED) != 0);
   bool support = possible && HostFeature_HostSupported();
   bool taken = false;
   if (wanted) {
      if (!requested) {
         Msg_PostFmt(MSG_ERROR, HOSTFEATURE_MSG_NOT_REQUESTED, HOSTFEATURE_NAME);
      } else if (support) {
         if (HostFeatureTake(f, false)) {
            HostFeaturePublish(f, true);
            taken = true;
         }
      } else {
         Msg_PostFmt(MSG_ERROR,
                     replaying ? HOSTFEATURE_MSG_NO_SUPPORT_REPLAY : HOSTFEATURE_MSG_NO_SUPPORT_LIVE,
                     HOSTFEATURE_NAME);
      }
   }
   // Written before the return for a taken feature, so successful requests are recorded as well.
   if (recording) {
      uint32_t word = (support ? (uint32_t)HOSTFEATURE_RECORD_SUPPORTED : 0u) |
                      (wanted ? (uint32_t)HOSTFEATURE_RECORD_WANTED : 0u);
      HostFeatureRecord(f, word);
   }
   if (taken) {
      /* The core works through the guest's request with the feature held. */
      Log_Message("HOSTFEATURE: taken for the guest.\n");
      return;
   }
   // When the recorded bit is clear, support is false too, so this is reached by a recorded
   // support that the present host or request does not give.
   if (replaying && ((recorded & HOSTFEATURE_RECORD_SUPPORTED) != 0) != support) {
      Panic(HOSTFEATURE_MSG_DIVERGED,
            (recorded & HOSTFEATURE_RECORD_SUPPORTED) != 0 ? "support" : "no support",
            support ? "support" : "no support");
   }
   // The guest wanted the feature and did not get it, so the machine is stopped. A request that
   // was not wanted ends without any effect.
   if (wanted) {
      Main_RequestStop();
   }
}

int
HostFeature_Checkpoint(CheckpointCtx *ctx, void *data)
{
   auto *f = static_cast<HostFeature *>(static_cast<DeviceDesc *>(data)->moduleData);
   uint8_t state = Checkpoint_IsSaving(ctx) ? f->published : 0;
   (void)Checkpoint_Item8(ctx, "held", -1, -1, &state);
   if (Checkpoint_IsSaving(ctx) || state == 0) {
      return 1;
   }
   if (!HostFeature_HostSupported()) {
      Msg_Append(HOSTFEATURE_MSG_NO_SUPPORT, HOSTFEATURE_NAME);
      return 0;
   }
   // If the event is busy, published stays 0 and differs from the saved 1, so the comparison below
   // makes the restore fail.
   if (HostFeatureTake(f, true)) {
      HostFeaturePublish(f, true);
   }
   return f->published == state ? 1 : 0;
}
