/*
 * hostPower.cpp --
 *
 *    Host battery and power-event pass-through (contract in hostPower.h).
 */
#include "qor/devices/platform/hostPower.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platPower.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/chipset.h"
#include "qor/devices/platform/guestAction.h"
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"

namespace {

struct HostPowerState {
   bool batteryEnabled;
   bool blockEnabled;
   bool eventsEnabled;
   uint8_t guestEnables;       // bit 0 change polling, bit 1 event polling
   uint32_t pendingChange;
   uint32_t answer[HOSTPOWER_ANSWER_WORDS];
   uint32_t readIndex;
   uint16_t stream;
   ReplayEvent *event;
   bool polling;
   bool monitoring;
   DeviceDesc desc;
};

HostPowerState *hp = nullptr;

/* The host power layer: the last snapshot, the change level and events not yet taken. */
struct {
   PlatPowerSnapshot last;
   bool haveLast;
   uint32_t level;
   std::deque<uint32_t> events;
} hostLayer;

void
HostRefresh(void)
{
   PlatPowerSnapshot now;
   PlatPower_Snapshot(&now);
   if (hostLayer.haveLast) {
      uint32_t events[PLATPOWER_MAX_EVENTS];
      uint32_t count = 0;
      uint32_t level = PlatPower_Compare(&hostLayer.last, &now, events, &count);
      hostLayer.level = level > hostLayer.level ? level : hostLayer.level;
      for (uint32_t i = 0; i < count && hostLayer.events.size() < HOSTPOWER_MAX_HOST_EVENTS; i++) {
         hostLayer.events.push_back(events[i]);
      }
   }
   hostLayer.last = now;
   hostLayer.haveLast = true;
}

void
Put(uint32_t *n, uint32_t word)
{
   hp->answer[(*n)++] = word;
}

bool
Present(uint32_t a, PlatPowerBattery *b)
{
   if (!hp->batteryEnabled || a == 0) {
      return false;
   }
   PlatPowerSnapshot now;
   PlatPower_Snapshot(&now);
   return PlatPower_GetBattery(&now, a, b);
}

uint32_t
AdapterWord(void)
{
   PlatPowerSnapshot now;
   PlatPower_Snapshot(&now);
   switch (now.adapterStatus) {
   case PLATPOWER_ADAPTER_ONLINE:
   case PLATPOWER_ADAPTER_UNKNOWN:
      return 1;
   case PLATPOWER_ADAPTER_OFFLINE:
      return 0;
   default:
      Panic("Host power: adapter status %u.\n", now.adapterStatus);
   }
}

/* Clears the pending change: through the replay event while recording. */
void
ClearPending(void)
{
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Post(hp->event, 0, 0);
   } else {
      hp->pendingChange = 0;
   }
}

void
StatusBlock(uint32_t a, uint8_t *block)
{
   memset(block, 0, 24);
   HostBatteryStatus st;
   if (!hp->blockEnabled || !HostBattery_QueryStatus(a, &st)) {
      block[0] = 0xFF;
      block[1] = 1;
      block[4] = 0xFF;
      block[5] = 0x80;
      block[8] = block[9] = 0xFF;
      block[20] = a == 0 ? 1 : 0;
      return;
   }
   static const uint8_t kFlag[5] = {1, 2, 4, 0x10, 0xFF};
   block[0] = st.status <= 2 ? (uint8_t)st.status : 0xFF;
   block[1] = st.adapterStatus == 0 ? 1 : st.adapterStatus == 1 ? 0 : 0xFF;
   block[4] = st.percent >= 0 && st.percent <= 100 ? (uint8_t)st.percent : 0xFF;
   block[5] = (uint8_t)((st.status <= 4 ? kFlag[st.status] : 0xFF) |
                        (st.chargeState == PLATPOWER_CHARGING ? 0x10 : 0));
   int64_t t = st.remainingSeconds;
   uint16_t time = t < 0 ? 0xFFFF
                   : t <= 32766 ? (uint16_t)t
                   : t <= 1965959 ? (uint16_t)(t / 60 | 0x8000)
                                  : 0xFFFE;
   memcpy(block + 8, &time, 2);
   memcpy(block + 12, &st.timeWord, 2);
   block[20] = 1;
}

/* Runs query s with argument a into the answer buffer; the answer's size in bytes. */
uint32_t
RunQuery(uint32_t s, uint32_t a)
{
   uint32_t n = 0;
   PlatPowerBattery b{};
   switch (s) {
   case HOSTPOWER_QUERY_STATUS:
      if (a == 0) {
         Put(&n, 0x0F);
      } else if (Present(a, &b)) {
         Put(&n, b.kind == PLATPOWER_KIND_ABSENT ? 0x0F : 0x1F);
      } else {
         Put(&n, 0);
      }
      break;
   case HOSTPOWER_QUERY_INFO:
      if (Present(a, &b)) {
         const uint32_t words[10] = {b.unitIsPower ? 1u : 0u, (uint32_t)b.designCapacity,
                                     (uint32_t)b.lastFullCapacity, b.technology == 1 ? 0u : 1u,
                                     (uint32_t)b.designVoltage, (uint32_t)b.warningCapacity,
                                     (uint32_t)b.lowCapacity, (uint32_t)b.granularity1,
                                     (uint32_t)b.granularity2, 1};
         for (uint32_t w : words) {
            Put(&n, w);
         }
      } else {
         const uint32_t words[10] = {0, ~0u, ~0u, 1, ~0u, ~0u, ~0u, ~0u, ~0u, 1};
         for (uint32_t w : words) {
            Put(&n, w);
         }
      }
      break;
   case HOSTPOWER_QUERY_STATE:
      if (Present(a, &b)) {
         uint32_t state = b.chargeState == PLATPOWER_CHARGING      ? 2u
                          : b.chargeState == PLATPOWER_DISCHARGING ? 1u
                                                                   : 0u;
         state |= b.kind == PLATPOWER_KIND_CRITICAL ? 4u : 0u;
         int32_t voltage = b.presentVoltage == -1 && b.technology != 1 ? 10000 : b.presentVoltage;
         Put(&n, state);
         Put(&n, (uint32_t)b.presentRate);
         Put(&n, (uint32_t)b.remainingCapacity);
         Put(&n, (uint32_t)voltage);
         Put(&n, 1);
      } else {
         for (uint32_t w : {0u, 0u, 0u, 0u, 1u}) {
            Put(&n, w);
         }
      }
      break;
   case HOSTPOWER_QUERY_SOURCE:
      Put(&n, hp->batteryEnabled ? AdapterWord() : 1);
      Put(&n, 1);
      break;
   case HOSTPOWER_QUERY_BLOCK: {
      uint8_t block[24];
      StatusBlock(a, block);
      memcpy(hp->answer, block, sizeof block);
      return sizeof block;
   }
   case HOSTPOWER_QUERY_TAKE_CHANGE:
      Put(&n, hp->pendingChange == 1 ? 0x80 : hp->pendingChange == 2 ? 0x81 : 0);
      ClearPending();
      break;
   case HOSTPOWER_QUERY_ENABLE_CHANGES:
      hp->guestEnables |= 1;
      Put(&n, hp->pendingChange != 0 ? 1 : 0);
      ClearPending();
      break;
   case HOSTPOWER_QUERY_ENABLE_EVENTS:
      hp->guestEnables |= 2;
      Put(&n, 0);
      break;
   case HOSTPOWER_QUERY_FEATURES:
      Put(&n, GuestAction_FeatureMask() >> 1);
      break;
   default:
      break;
   }
   return n * 4;
}

void
Write(uint32_t v)
{
   if (v >> 16 != HOSTPOWER_MAGIC) {
      return;
   }
   memset(hp->answer, 0, sizeof hp->answer);
   hp->readIndex = 0;
   uint32_t s = (v >> 8) & 0xFF;
   if (s < HOSTPOWER_QUERY_STATUS || s > HOSTPOWER_QUERY_FEATURES) {
      return;
   }
   uint32_t a = v & 0xFF;
   if (ReplayLog_IsReplaying() && Main_GetRunPhase() != 4) {
      ReplayLog_Begin();
      size_t size = 0;
      const uint8_t *entry = ReplayLog_NextEntry(hp->stream, &size);
      uint32_t one = 0;
      uint32_t answerSize = 0;
      if (entry == nullptr || size < HOSTPOWER_ENTRY_HEADER) {
         ReplayLog_Mismatch();
         return;
      }
      memcpy(&one, entry + REPLAYLOG_HEADER, 4);
      memcpy(&answerSize, entry + REPLAYLOG_HEADER + 4, 4);
      if (answerSize > sizeof hp->answer || size != HOSTPOWER_ENTRY_HEADER + answerSize) {
         ReplayLog_Mismatch();
         return;
      }
      hp->guestEnables = entry[REPLAYLOG_HEADER + 8];
      memcpy(hp->answer, entry + HOSTPOWER_ENTRY_HEADER, answerSize);
      return;
   }
   uint32_t size = RunQuery(s, a);
   if (ReplayLog_IsRecording()) {
      ReplayLog_Begin();
      uint8_t *entry = ReplayLog_Entry(hp->stream, HOSTPOWER_ENTRY_HEADER + size, 0);
      if (entry != nullptr) {
         uint32_t one = 1;
         memcpy(entry + REPLAYLOG_HEADER, &one, 4);
         memcpy(entry + REPLAYLOG_HEADER + 4, &size, 4);
         entry[REPLAYLOG_HEADER + 8] = hp->guestEnables;
         memcpy(entry + HOSTPOWER_ENTRY_HEADER, hp->answer, size);
         ReplayLog_EndEntry(entry, 0);
      }
   }
}

/* The replay event's action (also what the live poll does). */
void
Act(uint32_t value)
{
   switch (value & 0xFF) {
   case 1:
      Chipset_PowerEvent(Main_GetVMDevices(), value >> 8);
      break;
   case 0:
      hp->pendingChange = (value >> 16) & 0xFF;
      Chipset_BatteryChanged(Main_GetVMDevices());
      break;
   default:
      Panic("Host power: replay event 0x%x.\n", value);
   }
}

void
EventHandler(ReplayToken token, const ReplayEventRecord *record, void *)
{
   if (hp == nullptr) {
      return;
   }
   if (ReplayLog_IsRecording()) {
      ReplayEvent_Log(token, record->argLow, record->argHigh, 1);
   }
   Act(record->argLow);
}

void
Poll(void *)
{
   if (hp == nullptr || ReplayLog_IsReplaying()) {
      return;
   }
   HostRefresh();
   if ((hp->batteryEnabled || hp->blockEnabled) && (hp->guestEnables & 1) != 0) {
      uint32_t level = hostLayer.level;
      hostLayer.level = 0;
      if (level > hp->pendingChange) {
         if (ReplayLog_IsRecording()) {
            ReplayEvent_Post(hp->event, level << 16, 0);
         } else {
            hp->pendingChange = level;
            Chipset_BatteryChanged(Main_GetVMDevices());
         }
      }
   }
   if (hp->eventsEnabled && (hp->guestEnables & 2) != 0) {
      while (!hostLayer.events.empty()) {
         uint32_t e = hostLayer.events.front();
         hostLayer.events.pop_front();
         if (ReplayLog_IsRecording()) {
            ReplayEvent_Post(hp->event, e << 8 | 1, 0);
         } else {
            Chipset_PowerEvent(Main_GetVMDevices(), e);
         }
      }
   }
}

int
PortHandler(void *, uint16_t, uint32_t, uint32_t size, uint32_t direction, void *value)
{
   uint32_t *v = static_cast<uint32_t *>(value);
   if (direction == IOPORT_DIR_READ) {
      uint32_t word = HostPower_Query(direction, 0);
      memcpy(value, &word, size <= 4 ? size : 4);
   } else if (size == 4) {
      (void)HostPower_Query(direction, *v);
   }
   return 1;
}

void
Remove(DeviceDesc *desc)
{
   HostPowerState *s = static_cast<HostPowerState *>(desc->moduleData);
   if (s->polling) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, Poll, nullptr,
                          POLL_REALTIME);
   }
   IOPort_Unregister(HOSTPOWER_PORT, 1);
   if (s->event != nullptr) {
      ReplayEvent_Destroy(s->event);
   }
   if (hp == s) {
      hp = nullptr;
   }
   hostLayer.haveLast = false;
   hostLayer.level = 0;
   hostLayer.events.clear();
   Device_Cleanup(desc);
   delete s;
}

}  // namespace

bool
HostBattery_QueryStatus(uint32_t index, HostBatteryStatus *out)
{
   PlatPowerSnapshot now;
   PlatPower_Snapshot(&now);
   PlatPowerBattery b;
   if (!PlatPower_GetBattery(&now, index == 0 ? 1 : index, &b)) {
      return false;
   }
   out->status = b.status;
   out->chargeState = b.chargeState;
   out->percent = b.percent;
   out->remainingSeconds = b.remainingSeconds;
   out->adapterStatus = now.adapterStatus;
   out->timeWord = PlatPower_TimeWord(b.remainingSeconds);
   return true;
}

bool
HostPower_EventPending(void)
{
   return !hostLayer.events.empty();
}

uint32_t
HostPower_PendingChange(void)
{
   return hp != nullptr ? hp->pendingChange : 0;
}

uint32_t
HostPower_Query(uint32_t direction, uint32_t value)
{
   if (hp == nullptr) {
      return 0;
   }
   if (direction != IOPORT_DIR_READ) {
      Write(value);
      return 0;
   }
   if (hp->readIndex >= HOSTPOWER_ANSWER_WORDS) {
      return 0;
   }
   return hp->answer[hp->readIndex++];
}

int
HostPower_Checkpoint(CheckpointCtx *ctx, void *)
{
   if (hp == nullptr) {
      return CHECKPOINT_FAILED;
   }
   Checkpoint_Item8(ctx, "guestEnables", -1, -1, &hp->guestEnables);
   if (ReplayLog_IsRecording() || ReplayLog_IsReplaying()) {
      for (int i = 0; i < HOSTPOWER_ANSWER_WORDS; i++) {
         Checkpoint_Item32(ctx, "answer", i, -1, &hp->answer[i]);
      }
      Checkpoint_Item32(ctx, "readIndex", -1, -1, &hp->readIndex);
      if (hp->readIndex > HOSTPOWER_ANSWER_WORDS) {
         hp->readIndex = HOSTPOWER_ANSWER_WORDS;
      }
      Checkpoint_Item32(ctx, "pendingChange", -1, -1, &hp->pendingChange);
   }
   return CHECKPOINT_DONE;
}

bool
HostPower_Create(void)
{
   HostPowerState *s = new HostPowerState{};
   s->batteryEnabled = Config_GetBool(false, "%s", HOSTPOWER_SETTING_BATTERY);
   s->blockEnabled = Config_GetBool(false, "%s", HOSTPOWER_SETTING_STATUS_BLOCK);
   s->eventsEnabled = Config_GetBool(false, "%s", GUESTACTION_SETTING_ENABLED);
   hp = s;
   hostLayer.haveLast = false;
   hostLayer.level = 0;
   hostLayer.events.clear();
   if (s->batteryEnabled || s->blockEnabled || s->eventsEnabled) {
      s->monitoring = true;
      HostRefresh();
      s->polling = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, Poll,
                                    nullptr, POLL_REALTIME, (intptr_t)HOSTPOWER_POLL_US,
                                    Main_GetPollLock()) == POLL_STATUS_OK;
   }
   s->stream = ReplayLog_OpenStream(HOSTPOWER_STREAM_NAME);
   s->event = ReplayEvent_Create(HOSTPOWER_EVENT_NAME);
   if (s->event != nullptr) {
      ReplayEvent_SetHandler(s->event, EventHandler, nullptr);
   }
   IOPort_Register(HOSTPOWER_PORT, PortHandler, s, HOSTPOWER_DEVICE_NAME, 0, nullptr,
                   Main_GetPollLock());
   s->desc.name = HOSTPOWER_DEVICE_NAME;
   s->desc.lock = Main_GetPollLock();
   s->desc.remove = Remove;
   s->desc.checkpoint.checkpoint = HostPower_Checkpoint;
   s->desc.moduleData = s;
   Device_Register(&s->desc);
   return true;
}
