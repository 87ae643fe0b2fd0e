/*
 * replayLog.cpp --
 *
 *    The devices' record/replay log and replay events (contract in
 *    replayLog.h), written through the recorder table of qor/monitor/monitor.h.
 *    Entries are sequential on the device thread: one entry is open at a
 *    time, in one buffer. Posted events wait in a queue guarded by a
 *    mutex; an event object wakes the main poll class, whose callback
 *    (ReplayEvent_Pump) runs them.
 */
#include "qor/deviceCore/replayLog.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platEvent.h"
#include "pollDefault/poll.h"
#include "qor/monitor/monitor.h"

struct ReplayEvent {
   std::string name;
   uint32_t number;             // the lowest free one at creation: the same in both runs
   ReplayEventHandler handler;
   void *context;
};

namespace {

struct Stream {
   bool open;
   std::string name;
   void *handle;
};
Stream streams[REPLAYLOG_MAX_STREAMS];

std::vector<uint8_t> currentEntry;
uint16_t currentStream = REPLAYLOG_NO_STREAM;
bool currentWrites = false;
uint32_t mismatches = 0;

std::vector<ReplayEvent *> events;   // by number; NULL once destroyed
void *eventHandle = nullptr;
bool eventModuleOpen = false;

struct Posted {
   uint32_t number;
   uint32_t argLow;
   uint32_t argHigh;
};
std::mutex postedLock;
std::deque<Posted> posted;
PlatHandle pumpEvent = 0;
bool droppedLogged = false;

struct Token {
   ReplayEvent *event;
   bool replayed;
};

uint32_t
ModeWord(void)
{
   return Monitor_Get()->modeWord();
}

void
NoRecord(void *, int32_t)
{
}

void *
Register(const char *name, bool *ok)
{
   void *handle = nullptr;
   int32_t number = 0;
   *ok = Monitor_GetRecorderOps()->registerModule(name, NoRecord, nullptr, &handle, &number);
   return handle;
}

void
PumpCallback(void *)
{
   ReplayEvent_Pump();
}

void
EnsureEventModule(void)
{
   if (!eventModuleOpen) {
      bool ok = false;
      eventHandle = Register("deviceEvents", &ok);
      eventModuleOpen = ok;
   }
   if (pumpEvent == 0 && Poll_IsInitialized()) {
      pumpEvent = PlatEvent_Create(false, false, nullptr);
      if (pumpEvent != 0 &&
          Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC, PumpCallback,
                           nullptr, POLL_DEVICE, (intptr_t)pumpEvent, nullptr) != POLL_STATUS_OK) {
         Log_Warning("ReplayLog: no poll callback for posted events.\n");
         PlatHandle_Close(pumpEvent);
         pumpEvent = 0;
      }
   }
}

void
RunHandler(ReplayEvent *event, uint32_t low, uint32_t high, bool replayed)
{
   if (event == nullptr || event->handler == nullptr) {
      return;
   }
   Token token{event, replayed};
   ReplayEventRecord record{low, high};
   event->handler(&token, &record, event->context);
}

/* While replaying: runs every recorded event the recorder says is due now. */
void
RunDueEvents(void)
{
   if (!ReplayLog_IsReplaying() || !eventModuleOpen) {
      return;
   }
   for (;;) {
      size_t size = 0;
      const uint8_t *e =
         Monitor_GetRecorderOps()->readEntry(eventHandle, REPLAYLOG_KIND_EVENT, &size);
      if (e == nullptr) {
         return;
      }
      if (size != REPLAYLOG_HEADER + 12) {
         ReplayLog_Mismatch();
         continue;
      }
      uint32_t number = MonitorRecord_GetWord(e + REPLAYLOG_HEADER);
      uint32_t low = MonitorRecord_GetWord(e + REPLAYLOG_HEADER + 4);
      uint32_t high = MonitorRecord_GetWord(e + REPLAYLOG_HEADER + 8);
      RunHandler(number < events.size() ? events[number] : nullptr, low, high, true);
   }
}

}  // namespace

bool
ReplayLog_IsRecording(void)
{
   return (ModeWord() & MONITOR_MODE_RECORDING) != 0;
}

bool
ReplayLog_IsReplaying(void)
{
   uint32_t mode = ModeWord();
   return (mode & MONITOR_MODE_REPLAYING) != 0 && (mode & REPLAYLOG_MODE_STOP_READING) == 0;
}

uint16_t
ReplayLog_OpenStream(const char *name)
{
   return ReplayLog_RegisterStream(name);
}

uint16_t
ReplayLog_RegisterStream(const char *name)
{
   for (uint16_t id = 0; id < REPLAYLOG_MAX_STREAMS; id++) {
      if (!streams[id].open) {
         bool ok = false;
         void *handle = Register(name, &ok);
         if (!ok) {
            Log_Warning("ReplayLog: the recorder refused stream %s.\n", name);
            return REPLAYLOG_NO_STREAM;
         }
         streams[id] = {true, name, handle};
         return id;
      }
   }
   Log_Warning("ReplayLog: no stream left for %s.\n", name);
   return REPLAYLOG_NO_STREAM;
}

void
ReplayLog_CloseStream(uint16_t stream)
{
   if (stream < REPLAYLOG_MAX_STREAMS && streams[stream].open) {
      Monitor_GetRecorderOps()->unregisterModule(streams[stream].handle);
      streams[stream] = Stream{};
   }
}

void
ReplayLog_Begin(void)
{
   RunDueEvents();
}

uint8_t *
ReplayLog_Entry(uint16_t stream, uint32_t size, uint32_t)
{
   if (stream >= REPLAYLOG_MAX_STREAMS || !streams[stream].open || size < REPLAYLOG_HEADER) {
      return nullptr;
   }
   currentStream = REPLAYLOG_NO_STREAM;
   if (ReplayLog_IsRecording()) {
      currentEntry.assign(size, 0);
      MonitorRecord_PutWord(currentEntry.data(), size);
      currentStream = stream;
      currentWrites = true;
      return currentEntry.data();
   }
   if (!ReplayLog_IsReplaying()) {
      return nullptr;
   }
   RunDueEvents();
   size_t got = 0;
   const uint8_t *e =
      Monitor_GetRecorderOps()->readEntry(streams[stream].handle, REPLAYLOG_KIND_ENTRY, &got);
   if (e == nullptr) {
      Log_Message("ReplayLog: stream %s has no entry left.\n", streams[stream].name.c_str());
      return nullptr;
   }
   if (got != size) {
      Log_Warning("ReplayLog: stream %s replays an entry of %zu bytes where %u are expected.\n",
                  streams[stream].name.c_str(), got, size);
      ReplayLog_Mismatch();
      return nullptr;
   }
   currentEntry.assign(e, e + got);
   currentStream = stream;
   currentWrites = false;
   return currentEntry.data();
}

const uint8_t *
ReplayLog_NextEntry(uint16_t stream, size_t *size)
{
   *size = 0;
   if (stream >= REPLAYLOG_MAX_STREAMS || !streams[stream].open || !ReplayLog_IsReplaying()) {
      return nullptr;
   }
   RunDueEvents();
   return Monitor_GetRecorderOps()->readEntry(streams[stream].handle, REPLAYLOG_KIND_ENTRY, size);
}

void
ReplayLog_EndEntry(uint8_t *entry, uint32_t)
{
   if (entry == nullptr || entry != currentEntry.data() || currentStream == REPLAYLOG_NO_STREAM) {
      return;
   }
   if (currentWrites) {
      Monitor_GetRecorderOps()->writeEntry(streams[currentStream].handle, REPLAYLOG_KIND_ENTRY,
                                           currentEntry.data(), currentEntry.size());
   }
   currentStream = REPLAYLOG_NO_STREAM;
}

bool
ReplayLog_Value(uint16_t stream, void *value, uint32_t length)
{
   ReplayLog_Begin();
   uint8_t *entry = ReplayLog_Entry(stream, REPLAYLOG_HEADER + length, 0);
   if (entry == nullptr) {
      return false;
   }
   if (currentWrites) {
      memcpy(entry + REPLAYLOG_HEADER, value, length);
   } else {
      memcpy(value, entry + REPLAYLOG_HEADER, length);
   }
   ReplayLog_EndEntry(entry, 0);
   return true;
}

void
ReplayLog_Mismatch(void)
{
   mismatches++;
   Log_Warning("ReplayLog: the replayed run has diverged from the recording (%u).\n",
               mismatches);
}

uint32_t
ReplayLog_MismatchCount(void)
{
   return mismatches;
}

ReplayEvent *
ReplayEvent_Create(const char *name)
{
   EnsureEventModule();
   /* The lowest free number: a device made again after teardown gets its old numbers. */
   uint32_t number = 0;
   while (number < events.size() && events[number] != nullptr) {
      number++;
   }
   ReplayEvent *event = new ReplayEvent{name, number, nullptr, nullptr};
   if (number == events.size()) {
      events.push_back(event);
   } else {
      events[number] = event;
   }
   return event;
}

void
ReplayEvent_SetHandler(ReplayEvent *event, ReplayEventHandler handler, void *context)
{
   event->handler = handler;
   event->context = context;
}

void
ReplayEvent_Post(ReplayEvent *event, uint32_t argLow, uint32_t argHigh)
{
   if (ReplayLog_IsReplaying()) {
      /* The recorded occurrence is delivered at its place instead. */
      if (!droppedLogged) {
         droppedLogged = true;
         Log_Message("ReplayLog: events posted while replaying are left to the log.\n");
      }
      return;
   }
   {
      std::lock_guard<std::mutex> g(postedLock);
      posted.push_back({event->number, argLow, argHigh});
   }
   if (pumpEvent != 0) {
      PlatEvent_Set(pumpEvent);
   }
}

void
ReplayEvent_Log(ReplayToken token, uint32_t argLow, uint32_t argHigh, uint32_t)
{
   const Token *t = static_cast<const Token *>(token);
   if (t == nullptr || t->replayed || !ReplayLog_IsRecording() || !eventModuleOpen) {
      return;
   }
   uint8_t entry[REPLAYLOG_HEADER + 12] = {};
   MonitorRecord_PutWord(entry, sizeof entry);
   MonitorRecord_PutWord(entry + REPLAYLOG_HEADER, t->event->number);
   MonitorRecord_PutWord(entry + REPLAYLOG_HEADER + 4, argLow);
   MonitorRecord_PutWord(entry + REPLAYLOG_HEADER + 8, argHigh);
   Monitor_GetRecorderOps()->writeEntry(eventHandle, REPLAYLOG_KIND_EVENT, entry, sizeof entry);
}

void
ReplayEvent_Destroy(ReplayEvent *event)
{
   if (event == nullptr) {
      return;
   }
   {
      std::lock_guard<std::mutex> g(postedLock);
      for (auto it = posted.begin(); it != posted.end();) {
         it = it->number == event->number ? posted.erase(it) : it + 1;
      }
   }
   events[event->number] = nullptr;
   delete event;
}

void
ReplayEvent_Pump(void)
{
   for (;;) {
      Posted p;
      {
         std::lock_guard<std::mutex> g(postedLock);
         if (posted.empty()) {
            break;
         }
         p = posted.front();
         posted.pop_front();
      }
      RunHandler(p.number < events.size() ? events[p.number] : nullptr, p.argLow, p.argHigh,
                 false);
   }
   RunDueEvents();
}

void
ReplayLog_ResetAll(void)
{
   for (uint16_t id = 0; id < REPLAYLOG_MAX_STREAMS; id++) {
      ReplayLog_CloseStream(id);
   }
   for (ReplayEvent *e : events) {
      delete e;
   }
   events.clear();
   if (eventModuleOpen) {
      Monitor_GetRecorderOps()->unregisterModule(eventHandle);
   }
   eventModuleOpen = false;
   eventHandle = nullptr;
   if (pumpEvent != 0) {
      if (Poll_IsInitialized()) {
         Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), POLL_FLAG_PERIODIC,
                             PumpCallback, nullptr, POLL_DEVICE);
      }
      PlatHandle_Close(pumpEvent);
      pumpEvent = 0;
   }
   std::lock_guard<std::mutex> g(postedLock);
   posted.clear();
   mismatches = 0;
   droppedLogged = false;
   currentStream = REPLAYLOG_NO_STREAM;
}
