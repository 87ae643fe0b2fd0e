/*
 * scsiDeviceInt.h --
 *
 *    Declarations shared by the SCSI device layer's files only: the list
 *    codes, the list steps, the settings it reads and the revision text.
 */
#pragma once

#include "qor/devices/storage/scsiDevice.h"
#include "qor/stats/statsModules.h"

enum : uint8_t {
   SCSI_LIST_NONE = 0,
   SCSI_LIST_EXECUTING = 1,
   SCSI_LIST_PENDING = 2,
   SCSI_LIST_DEFERRED = 3,
   SCSI_LIST_CPU = 4,
};

/* Per-target settings (formatted with the target's name) and the layer's own. */
#define SCSI_SETTING_NO_DISCONNECT "scsiDevice.%s.noDisconnect"
#define SCSI_SETTING_REPLAY_IMMEDIATE "scsiDevice.%s.replayImmediate"
#define SCSI_SETTING_MODE "scsiDevice.%s.tagged"
#define SCSI_SETTING_STRICT_CDB "scsiDevice.%s.strictCdb"
#define SCSI_SETTING_UNIT_ATTENTION "scsiDevice.%s.unitAttention"
#define SCSI_SETTING_RESERVE "scsiDevice.%s.reserve"
#define SCSI_SETTING_VALUE "scsiDevice.%s.value"
#define SCSI_SETTING_FAULT_EVERY "scsiDevice.holdBackEvery"

/* The product revision of INQUIRY data (bytes 32-35). */
#define SCSI_REVISION "1.0 "

void ScsiDevList_Add(ScsiDevList *list, ScsiRequest *request, uint8_t which);
void ScsiDevList_Remove(ScsiDevList *list, ScsiRequest *request);
/* Puts the request on the pending list and hands it to the back end. */
void ScsiDevDispatch(ScsiDevTarget *target, ScsiRequest *request);
/* REQUEST SENSE answered from the target's pending sense, which is then dropped. */
void ScsiDevAnswerPendingSense(ScsiDevTarget *target, ScsiRequest *request);
/* Copies up to n reply bytes into the request's data; its remaining length drops by them. */
void ScsiDevReply(ScsiRequest *request, const uint8_t *bytes, uint64_t n);
/* Forgets the cached fault-injection setting (tests change it). */
void ScsiDev_ResetFaultSetting(void);

/*
 * Counts one event of a target: its own counter, and its statistics
 * group's when it has one (the statistics build). Counting runs under the
 * adapter's lock; a sample reads the group on its own thread.
 */
static inline void
ScsiDev_Count(ScsiDevTarget *target, int which)
{
   target->counters[which]++;
   if (target->statsGroup != nullptr) {
      __atomic_fetch_add(&target->statsGroup->counters[which], 1u, __ATOMIC_RELAXED);
   }
}
