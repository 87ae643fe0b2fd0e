/*
 * replayEngineDouble.h --
 *
 *    A scripted record/replay engine for the automation server's tests:
 *    installed as the monitor's mode word, position and control tables,
 *    it records or replays as the test says, keeps every marker it was
 *    given so the test can report events on them, counts values and trace
 *    toggles, and answers the replay debugger with scripted statuses.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qor/monitor/monitor.h"

namespace ruxtest {

struct ReplayEngineDouble {
   struct Marker {
      MonitorMarkerFn fn;
      void *marker;
      int64_t branchCount;
      bool hasEip;
      int64_t eip;
   };
   struct Command {
      uint32_t id;
      std::string bytes;
      MonitorDebuggerDoneFn done;
   };

   /* What the test scripts. */
   bool recording = false;
   bool replaying = false;
   MonitorReplayPosition position = {};
   bool endSucceeds = true;
   int32_t attachStatus = 0;
   int32_t detachStatus = 0;

   /* What the engine saw. */
   std::vector<Marker> markers;
   std::vector<uint32_t> values;
   int traceToggles = 0;
   int replayEnds = 0;
   std::vector<Command> commands;

   static ReplayEngineDouble *&Current()
   {
      static ReplayEngineDouble *current = nullptr;
      return current;
   }

   ReplayEngineDouble()
   {
      Current() = this;
      monitor_ = *Monitor_Get();
      monitor_.modeWord = [] {
         ReplayEngineDouble *e = Current();
         return (e->recording ? (uint32_t)MONITOR_MODE_RECORDING : 0u) |
                (e->replaying ? (uint32_t)MONITOR_MODE_REPLAYING : 0u);
      };
      oldMonitor_ = Monitor_Install(&monitor_);
      replay_ = {
         [](MonitorReplayPosition *pos) {
            ReplayEngineDouble *e = Current();
            *pos = e->position;
            return e->recording || e->replaying;
         },
         [](MonitorRecordingEndedFn done, void *data) { done(data, Current()->endSucceeds); },
         [](int32_t) {},
         [](uint32_t) {},
      };
      oldReplay_ = Monitor_InstallReplayOps(&replay_);
      control_ = {
         [](MonitorRecordingEndedFn done, void *data) {
            Current()->replayEnds++;
            done(data, Current()->endSucceeds);
         },
         [](uint32_t value) { Current()->values.push_back(value); },
         [] { Current()->traceToggles++; },
         [](MonitorMarkerFn fn, void *marker, int64_t branchCount, const int64_t *eip) {
            Current()->markers.push_back(
               {fn, marker, branchCount, eip != nullptr, eip != nullptr ? *eip : 0});
         },
         [] { return Current()->attachStatus; },
         [] { return Current()->detachStatus; },
         [](uint32_t id, const uint8_t *bytes, uint32_t length, MonitorDebuggerDoneFn done) {
            Current()->commands.push_back(
               {id, std::string(reinterpret_cast<const char *>(bytes), length), done});
         },
      };
      oldControl_ = Monitor_InstallReplayControlOps(&control_);
   }
   ~ReplayEngineDouble()
   {
      Monitor_InstallReplayControlOps(oldControl_);
      Monitor_InstallReplayOps(oldReplay_);
      Monitor_Install(oldMonitor_);
      Current() = nullptr;
   }
   /* Reports event on the i-th marker the engine was given. */
   void Report(size_t i, int32_t event) { markers.at(i).fn(markers.at(i).marker, event); }

private:
   MonitorOps monitor_{};
   const MonitorOps *oldMonitor_ = nullptr;
   MonitorReplayOps replay_{};
   const MonitorReplayOps *oldReplay_ = nullptr;
   MonitorReplayControlOps control_{};
   const MonitorReplayControlOps *oldControl_ = nullptr;
};

}  // namespace ruxtest
