/*
 * ruxImplDouble.cpp --
 *
 *    A second implementation library of the automation API for the
 *    wrapper's tests: it exports a chosen subset of the library names,
 *    makes its handles under the identifier the wrapper gives it, and lets
 *    a test see which of its functions were reached (RuxImplDouble_*).
 *
 *    Handles: jobs finish at once; a host handle comes from
 *    RuxHost_Connect, a VM handle from RuxVM_Open. Rux_GetHandleType
 *    answers RUX_IMPL_DOUBLE_HANDLE_TYPE for every handle it made, so a
 *    test can tell which library a call reached.
 */
#include "ruxImplDouble/ruxImplDouble.h"
#include "ruxImplDouble/ruxGdbBackend.h"
#include "tamblor/ruxSnapshot.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

struct DoubleJob {
   RuxError error = RUX_OK;
   RuxHandle result = RUX_INVALID_HANDLE;
   bool finished = false;
   RuxEventProc callback = nullptr;
   void *clientData = nullptr;
   bool hasOutput = false;
   std::string output;           /* a debugger command's reply */
};

/* A snapshot of the scripted recording, and its children in order. */
struct DoubleSnapshot {
   std::string displayName;
   std::string session;
   int64_t branchCount = 0;
   int64_t eip = 0;
   bool replayable = true;
   int32_t type = 0;
   std::vector<RuxHandle> children;
};

struct ReplayPosition {
   uint64_t branchCount = 0;
   uint64_t xip = 0;
};

bool
Before(const ReplayPosition &a, const ReplayPosition &b)
{
   if (a.branchCount != b.branchCount) {
      return static_cast<int64_t>(a.branchCount) < static_cast<int64_t>(b.branchCount);
   }
   return a.xip < b.xip;
}

/* A debug event of the recording: where it happens and its packet body. */
struct RecordedEvent {
   ReplayPosition at;
   std::string body;
};

struct DoubleState {
   std::mutex lock;
   uint32_t tag = 0;
   uint32_t nextIndex = 1;
   std::map<RuxHandle, DoubleJob> jobs;
   std::map<std::string, int> calls;
   /* The scripted debug stub: replies by command, and every command received. */
   std::map<std::string, std::string> stubReplies;
   std::string stubCommands;
   /* Subscriptions to the stub's events, the blobs of pushed events by
      their info handle, and the threads that push them. */
   std::vector<std::pair<RuxEventProc, void *>> stubSubscribers;
   std::map<RuxHandle, std::string> stubBlobs;
   std::vector<std::thread> stubPushers;
   int32_t powerState = 0;       /* every VM's power-state property */
   /* The automation calls of a session, one a line, for golden transcripts. */
   std::string trace;
   /* Replies while the guest is live (between the stub's go-live commands). */
   std::map<std::string, std::string> liveReplies;
   bool live = false;
   /* The power-on command line of each property list. */
   std::map<RuxHandle, std::string> commandLines;
   /* The scripted guest: VM texts by property (absent: the default; failing ids), its
      processes, the ids asked to end, the snapshot chain and the handles of each. */
   std::map<int32_t, std::string> vmTexts;
   std::map<int32_t, bool> vmTextFails;
   std::vector<std::pair<std::string, uint64_t>> guestProcesses;
   std::map<RuxHandle, std::vector<std::pair<std::string, uint64_t>>> processLists;
   std::string killed;
   std::vector<bool> snapshotChain;
   std::map<RuxHandle, size_t> snapshots;   /* handle -> index in the chain */
   int outstandingHandles = 0;
   int outstandingBuffers = 0;
   /* The scripted snapshot tree, and the handles of its snapshots. */
   struct TreeNode {
      std::string name, description;
      int replayable = 0;
      int32_t clientFlags = 0;
      int64_t elapsed = 0;
      bool notFound = false;
      std::vector<size_t> children;
   };
   std::vector<TreeNode> tree;
   std::vector<size_t> treeRoots;
   std::map<RuxHandle, size_t> treeSnapshots;
   bool cacheFails = false;
   /* A recording with checkpoints: its snapshot tree and the events of its replay. */
   std::map<RuxHandle, DoubleSnapshot> recordingSnapshots;
   RuxHandle recordingRoot = RUX_INVALID_HANDLE;
   std::vector<RecordedEvent> recorded;
   bool replayModel = false;
   ReplayPosition replayAt{};
   ReplayPosition stopAt{};
   bool stopSet = false;
   int beginReplayFailures = 0;
   bool holdBeginReplay = false;
   int beginReplayWaiting = 0;
   std::condition_variable beginReplayReleased;
   /* The recording of a script file, made once the handles' tag is known. */
   std::vector<std::pair<std::string, std::string>> pendingRecording;
   /* The machine's shared folders (a name that cannot be read is marked), the
      guest calls of shares and program starts ("add a b 4", one a line),
      scripted errors by call name, and the result of each such job. */
   struct SharedFolder {
      std::string name, hostPath;
      int32_t flags = 0;
      bool unreadable = false;
   };
   std::vector<SharedFolder> sharedFolders;
   std::string guestCalls;
   std::map<std::string, RuxError> guestFailures;
   struct GuestJob {
      int32_t exists = -1;     /* a guest object's existence, when not -1 */
      bool hasText = false;    /* a runtime variable's value */
      std::string text;
      int32_t count = -1;      /* a share count, when not -1 */
      bool hasName = false;
      std::string name;
      bool hasPid = false;
      uint64_t pid = 0;
   };
   std::map<RuxHandle, GuestJob> guestJobs;
   std::map<RuxHandle, bool> openedVMs;
   uint64_t nextGuestPid = 5000;
   /* The scripted guest of a session start: its directories, record/replay state, variable. */
   std::vector<std::string> guestDirs;
   int32_t recordReplayState = 0;
   std::string guestVariable;
   /* The machines running on the host: what a search finds, their guests' processes,
      the handles opened on each and their power-event subscribers. */
   struct GuestProcess {
      std::string name, owner, command;
      uint64_t pid = 0;
      bool beingDebugged = false;
   };
   struct RunningVM {
      std::string location, name, path;
      int32_t powerState = 0x8;
      std::vector<GuestProcess> processes;
   };
   std::vector<RunningVM> runningVMs;
   std::map<RuxHandle, size_t> foundItems;           /* a search's item -> machine */
   std::map<RuxHandle, int> foundRefs;               /* references a receiver took of an item */
   std::map<RuxHandle, size_t> runningHandles;       /* an opened machine -> machine */
   std::map<RuxHandle, std::vector<std::pair<RuxEventProc, void *>>> powerSubscribers;
   std::map<RuxHandle, int> eventRefs;               /* handles a power event handed out */
   std::map<RuxHandle, std::vector<GuestProcess>> processDetails;   /* a listing job's results */
   /* The recording model: the subscribers of the recording's end, the
      client flags of each property list, the recording's snapshot (a tree
      node; -1 none), and a snapshot job that is still saving lazily. */
   std::vector<std::pair<RuxEventProc, void *>> stopRecordingSubscribers;
   std::map<RuxHandle, int32_t> listClientFlags;
   long recordingNode = -1;
   bool lazySave = false;
   RuxHandle lazyJob = RUX_INVALID_HANDLE;
};

/*
 * A process that a test cannot script through the exports (a program the
 * test starts) takes its stub's replies from the file named by
 * RUX_IMPL_DOUBLE_SCRIPT, one "command<TAB>reply" a line, and appends its
 * trace to the file named by RUX_IMPL_DOUBLE_TRACE.
 */
DoubleState *
NewState(void)
{
   auto *state = new DoubleState;
   const char *script = getenv("RUX_IMPL_DOUBLE_SCRIPT");
   FILE *f = script != nullptr ? fopen(script, "r") : nullptr;
   if (f != nullptr) {
      char line[16384];
      while (fgets(line, sizeof line, f) != nullptr) {
         std::string text(line);
         if (!text.empty() && text.back() == '\n') {
            text.pop_back();
         }
         size_t tab = text.find('\t');
         if (tab != std::string::npos && (text.rfind("!snapshot\t", 0) == 0 ||
                                          text.rfind("!event\t", 0) == 0)) {
            state->pendingRecording.emplace_back(text.substr(0, tab), text.substr(tab + 1));
         } else if (tab != std::string::npos) {
            state->stubReplies[text.substr(0, tab)] = text.substr(tab + 1);
         }
      }
      fclose(f);
   }
   return state;
}

DoubleState &
State(void)
{
   static DoubleState *state = NewState();
   return *state;
}

/* The text a field has gathered since the last call (malloc'd), the field emptied; takes the lock. */
char *
TakeText(std::string DoubleState::*field)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   char *out = strdup((s.*field).c_str());
   (s.*field).clear();
   return out;
}

RuxHandle
NewHandleLocked(DoubleState &s)
{
   return s.tag | (s.nextIndex++ & 0xFFFFFFu);
}

void
Count(const char *name)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.calls[name]++;
}

void
TraceLocked(DoubleState &s, const char *format, ...) __attribute__((format(printf, 2, 3)));

void
TraceLocked(DoubleState &s, const char *format, ...)
{
   char line[512];
   va_list args;
   va_start(args, format);
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   s.trace += line;
   s.trace += "\n";
   const char *traceFile = getenv("RUX_IMPL_DOUBLE_TRACE");
   FILE *f = traceFile != nullptr ? fopen(traceFile, "a") : nullptr;
   if (f != nullptr) {
      fprintf(f, "%s\n", line);
      fclose(f);
   }
}

/* The hex of a monitor command as the channel sends it. */
std::string
MonitorPacket(const char *command)
{
   std::string out = "qRcmd,";
   char pair[3];
   for (const char *c = command; *c != '\0'; c++) {
      snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*c));
      out += pair;
   }
   return out;
}

/* Pushes a stub packet to every subscriber from a thread of the double's own. */
void
PushBlobLocked(DoubleState &s, const std::string &blob)
{
   RuxHandle info = NewHandleLocked(s);
   s.stubBlobs[info] = blob;
   auto subscribers = s.stubSubscribers;
   s.stubPushers.emplace_back([info, subscribers] {
      for (const auto &sub : subscribers) {
         sub.first(RUX_INVALID_HANDLE, RUX_IMPL_DOUBLE_EVENTTYPE_STUB, info, sub.second);
      }
   });
}

/* An event packet as the stub's blob: the event signal, the text, its NUL. */
void
PushPacketLocked(DoubleState &s, const std::string &packet)
{
   std::string blob(1, '\2');
   blob += packet;
   blob += '\0';
   PushBlobLocked(s, blob);
}

std::string
HexText(const std::string &text)
{
   std::string out;
   char pair[3];
   for (unsigned char c : text) {
      snprintf(pair, sizeof pair, "%02x", c);
      out += pair;
   }
   return out;
}

/* The text of a monitor packet ("qRcmd,<hex>"), or "" for any other packet. */
std::string
MonitorText(const std::string &packet)
{
   if (packet.rfind("qRcmd,", 0) != 0) {
      return "";
   }
   std::string out;
   for (size_t i = 6; i + 1 < packet.size(); i += 2) {
      out += static_cast<char>(std::stoi(packet.substr(i, 2), nullptr, 16));
   }
   return out;
}

/*
 * The replay of a scripted recording: "position" answers where the replay
 * is, "stopat" arms the stop, and each "c" runs to the next recorded event
 * before the stop (pushing its "VEvent;" packet) or to the stop ("VSAEvent;").
 * Returns whether the packet was the model's; *reply is its answer.
 */
bool
ReplayModelLocked(DoubleState &s, const std::string &packet, std::string *reply)
{
   std::string monitor = MonitorText(packet);
   if (monitor == "position") {
      char text[64];
      snprintf(text, sizeof text, "%" PRIu64 ":%" PRIx64, s.replayAt.branchCount, s.replayAt.xip);
      *reply = HexText(text) + "OK";
      return true;
   }
   if (monitor.rfind("stopat ", 0) == 0) {
      unsigned long long bc = 0, xip = 0;
      if (sscanf(monitor.c_str() + 7, "%llu:%llx", &bc, &xip) == 2) {
         s.stopAt = {bc, xip};
         s.stopSet = true;
      }
      *reply = "OK";
      return true;
   }
   if (!monitor.empty()) {
      auto it = s.stubReplies.find(packet);
      *reply = it == s.stubReplies.end() ? "OK" : it->second;
      return true;
   }
   if (packet != "c") {
      return false;
   }
   auto it = s.stubReplies.find(packet);
   *reply = it == s.stubReplies.end() ? "VNonEvent;" : it->second;
   for (const RecordedEvent &e : s.recorded) {
      if (Before(s.replayAt, e.at) && (!s.stopSet || Before(e.at, s.stopAt))) {
         s.replayAt = e.at;
         char header[96];
         snprintf(header, sizeof header, "VEvent;%" PRIu64 ";%" PRIx64 ":", e.at.branchCount,
                  e.at.xip);
         PushPacketLocked(s, header + e.body);
         return true;
      }
   }
   if (s.stopSet) {
      s.replayAt = s.stopAt;
      s.stopSet = false;
      PushPacketLocked(s, "VSAEvent;");
   }
   return true;
}

RuxHandle
AddSnapshotLocked(DoubleState &s, RuxHandle parent, const char *displayName, const char *session,
                  int64_t branchCount, int64_t eip, bool replayable, int32_t type)
{
   RuxHandle h = NewHandleLocked(s);
   DoubleSnapshot &d = s.recordingSnapshots[h];
   d.displayName = displayName;
   d.session = session;
   d.branchCount = branchCount;
   d.eip = eip;
   d.replayable = replayable;
   d.type = type;
   if (parent == RUX_INVALID_HANDLE) {
      s.recordingRoot = h;
   } else {
      s.recordingSnapshots[parent].children.push_back(h);
   }
   s.replayModel = true;
   return h;
}

void
RecordEventLocked(DoubleState &s, uint64_t branchCount, uint64_t xip, const std::string &body)
{
   RecordedEvent e{{branchCount, xip}, body};
   auto at = std::upper_bound(s.recorded.begin(), s.recorded.end(), e,
                              [](const RecordedEvent &a, const RecordedEvent &b) {
                                 return Before(a.at, b.at);
                              });
   s.recorded.insert(at, e);
   s.replayModel = true;
}

/*
 * A script file's recording: "!snapshot<TAB>parent name session branchcount
 * eip-hex" (parent: the index of an earlier snapshot line, -1 for the
 * recording's own) and "!event<TAB>branchcount xip-hex body".
 */
void
ApplyPendingRecordingLocked(DoubleState &s)
{
   std::vector<RuxHandle> made;
   for (const auto &line : s.pendingRecording) {
      char name[256], session[256], body[4096];
      long long parent = -1;
      unsigned long long bc = 0, xip = 0;
      if (line.first == "!snapshot" &&
          sscanf(line.second.c_str(), "%lld %255s %255s %llu %llx", &parent, name, session, &bc,
                 &xip) == 5) {
         RuxHandle p = parent >= 0 && static_cast<size_t>(parent) < made.size()
                          ? made[static_cast<size_t>(parent)]
                          : RUX_INVALID_HANDLE;
         made.push_back(AddSnapshotLocked(s, p, name, session, static_cast<int64_t>(bc),
                                          static_cast<int64_t>(xip), true, 0));
      } else if (line.first == "!event" &&
                 sscanf(line.second.c_str(), "%llu %llx %4095s", &bc, &xip, body) == 3) {
         RecordEventLocked(s, bc, xip, body);
      }
   }
   s.pendingRecording.clear();
}

RuxHandle
FinishedJobLocked(DoubleState &s, RuxError error, RuxHandle result)
{
   RuxHandle job = NewHandleLocked(s);
   DoubleJob &j = s.jobs[job];
   j.error = error;
   j.result = result;
   j.finished = true;
   return job;
}

RuxHandle
FinishedJob(RuxError error, RuxHandle result)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   RuxHandle job = NewHandleLocked(s);
   DoubleJob &j = s.jobs[job];
   j.error = error;
   j.result = result;
   j.finished = true;
   return job;
}

}  // namespace

namespace RuxImplDoubleExports {
extern "C" {

/* The completion delivery of the guest thread (below). */
static RuxHandle DeliverLocked(RuxHandle job, RuxEventProc callback, void *clientData);
/* The recording model (below, with the scripted guest). */
static RuxHandle RecordingSnapshot(const char *name, const char *description, int32_t options, RuxHandle list,
                                   RuxEventProc callback, void *clientData);
static RuxError RecordingSubscribe(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData);

RUX_IMPL_DOUBLE_EXPORT RuxError
TamblorInitializeHandleDllID(uint32_t id)
{
   Count("TamblorInitializeHandleDllID");
   if ((id >> 24) <= 1) {
      return RUX_E_INVALID_ARG;
   }
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.tag = id & 0xFF000000u;
   ApplyPendingRecordingLocked(s);
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT const char *
Rux_GetErrorText(RuxError, const char *)
{
   Count("Rux_GetErrorText");
   return RUX_IMPL_DOUBLE_ERROR_TEXT;
}

RUX_IMPL_DOUBLE_EXPORT void
Rux_FreeBuffer(void *buffer)
{
   Count("Rux_FreeBuffer");
   if (buffer != nullptr) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      s.outstandingBuffers--;
   }
   free(buffer);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData)
{
   Count("RuxJob_CreateJobWithCallback");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   RuxHandle job = NewHandleLocked(s);
   s.jobs[job].callback = callback;
   s.jobs[job].clientData = clientData;
   return job;
}

RUX_IMPL_DOUBLE_EXPORT void
RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle, RuxError error, int32_t id,
                                  RuxHandle handle)
{
   Count("RuxJob_OnFinishAsynchOpWithHandle");
   RuxEventProc callback = nullptr;
   void *clientData = nullptr;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.jobs.find(job);
      if (it == s.jobs.end()) {
         return;
      }
      it->second.error = error;
      it->second.result = id == RUX_PROPERTY_JOB_RESULT_HANDLE ? handle : RUX_INVALID_HANDLE;
      it->second.finished = true;
      callback = it->second.callback;
      clientData = it->second.clientData;
   }
   if (callback != nullptr) {
      callback(job, RUX_EVENTTYPE_JOB_COMPLETED, RUX_INVALID_HANDLE, clientData);
   }
}

RUX_IMPL_DOUBLE_EXPORT void
Rux_ReleaseHandle(RuxHandle handle)
{
   Count("Rux_ReleaseHandle");
   /* A debugger command's job goes with its release: sessions send many. */
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.jobs.find(handle);
   if (it != s.jobs.end() && it->second.hasOutput) {
      s.jobs.erase(it);
   }
   auto foundRef = s.foundRefs.find(handle);
   if (foundRef != s.foundRefs.end()) {
      if (--foundRef->second == 0) {
         s.foundRefs.erase(foundRef);
      }
      s.outstandingHandles--;
      return;
   }
   auto event = s.eventRefs.find(handle);
   if (event != s.eventRefs.end()) {   /* a power event's reference */
      if (--event->second == 0) {
         s.eventRefs.erase(event);
      }
      s.outstandingHandles--;
      return;
   }
   if (s.openedVMs.count(handle) != 0) {
      s.runningHandles.erase(handle);
      s.powerSubscribers.erase(handle);
   }
   s.processDetails.erase(handle);
   if (s.processLists.erase(handle) + s.snapshots.erase(handle) + s.treeSnapshots.erase(handle) +
          s.guestJobs.erase(handle) + s.openedVMs.erase(handle) >
       0) {
      s.outstandingHandles--;
   }
}

/* The release with the caller's source place, as the API's release macro makes it. */
RUX_IMPL_DOUBLE_EXPORT void
Rux_ReleaseHandleImpl(RuxHandle handle, void *, int)
{
   Rux_ReleaseHandle(handle);
}

RUX_IMPL_DOUBLE_EXPORT int
Rux_GetHandleType(RuxHandle handle)
{
   Count("Rux_GetHandleType");
   return (handle & 0xFF000000u) == State().tag ? RUX_IMPL_DOUBLE_HANDLE_TYPE : 0;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
Rux_GetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   Count("Rux_GetPropertiesVargs");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      auto snap = s.recordingSnapshots.find(handle);
      if (snap != s.recordingSnapshots.end()) {
         const DoubleSnapshot &d = snap->second;
         for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
            switch (id) {
            case RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE: *va_arg(args, bool *) = d.replayable; break;
            case RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE: *va_arg(args, int32_t *) = d.type; break;
            case RUX_PROPERTY_SNAPSHOT_SESSION_NAME:
               *va_arg(args, char **) = strdup(d.session.c_str());
               s.outstandingBuffers++;
               break;
            case RUX_PROPERTY_SNAPSHOT_DISPLAYNAME:
               *va_arg(args, char **) = strdup(d.displayName.c_str());
               s.outstandingBuffers++;
               break;
            case RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT: *va_arg(args, int64_t *) = d.branchCount; break;
            case RUX_PROPERTY_TIMEMARKER_EIP: *va_arg(args, int64_t *) = d.eip; break;
            default: return RUX_E_INVALID_ARG;
            }
         }
         return RUX_OK;
      }
   }
   for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
      {
         /* A found item's location; a running machine's name, path and power state
            ("!" scripts a read that fails). */
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto found = s.foundItems.find(handle);
         auto running = s.runningHandles.find(handle);
         const std::string *text = nullptr;
         if (found != s.foundItems.end() && id == RUX_IMPL_DOUBLE_PROPERTY_FOUND_ITEM_LOCATION) {
            text = &s.runningVMs[found->second].location;
         } else if (running != s.runningHandles.end() && id == RUX_IMPL_DOUBLE_PROPERTY_NAME) {
            text = &s.runningVMs[running->second].name;
         } else if (running != s.runningHandles.end() && id == RUX_IMPL_DOUBLE_PROPERTY_QOR_PATHNAME) {
            text = &s.runningVMs[running->second].path;
         } else if (running != s.runningHandles.end() && id == RUX_IMPL_DOUBLE_PROPERTY_POWER_STATE) {
            *va_arg(args, int32_t *) = s.runningVMs[running->second].powerState;
            continue;
         }
         if (text != nullptr) {
            if (*text == "!") {
               return RUX_E_FAIL;
            }
            *va_arg(args, char **) = strdup(text->c_str());
            s.outstandingBuffers++;
            continue;
         }
      }
      if (id == RUX_PROPERTY_JOB_RESULT_PROCESS_ID) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto it = s.guestJobs.find(handle);
         if (it == s.guestJobs.end() || !it->second.hasPid) {
            return RUX_E_INVALID_ARG;
         }
         *va_arg(args, uint64_t *) = it->second.pid;
         continue;
      }
      if (id == RUX_PROPERTY_JOB_RESULT_COMMAND_OUTPUT) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto it = s.jobs.find(handle);
         if (it == s.jobs.end() || !it->second.hasOutput) {
            return RUX_E_INVALID_ARG;
         }
         *va_arg(args, char **) = strdup(it->second.output.c_str());
         s.outstandingBuffers++;
         continue;
      }
      if (id == RUX_IMPL_DOUBLE_PROPERTY_RECORD_REPLAY_STATE) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         *va_arg(args, int32_t *) = s.recordReplayState;
         continue;
      }
      if (id == RUX_IMPL_DOUBLE_PROPERTY_POWER_STATE) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         *va_arg(args, int32_t *) = s.powerState;
         continue;
      }
      if (id == RUX_IMPL_DOUBLE_PROPERTY_STUB_BLOB) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto it = s.stubBlobs.find(handle);
         if (it == s.stubBlobs.end()) {
            return RUX_E_INVALID_ARG;
         }
         *va_arg(args, int32_t *) = static_cast<int32_t>(it->second.size());
         /* Exactly the blob's bytes, so that a read past them is seen. */
         size_t n = it->second.size();
         auto *copy = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
         memcpy(copy, it->second.data(), n);
         *va_arg(args, uint8_t **) = copy;
         s.outstandingBuffers++;
         continue;
      }
      {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto node = s.treeSnapshots.find(handle);
         if (node != s.treeSnapshots.end()) {
            const DoubleState::TreeNode &n = s.tree[node->second];
            if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_DISPLAYNAME ||
                id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_DESCRIPTION) {
               *va_arg(args, char **) = strdup(
                  (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_DISPLAYNAME ? n.name : n.description).c_str());
               s.outstandingBuffers++;
            } else if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_REPLAYABLE) {
               *va_arg(args, int *) = n.replayable;
            } else if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_CLIENT_FLAGS) {
               *va_arg(args, int32_t *) = n.clientFlags;
            } else if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_ELAPSED_TIME) {
               *va_arg(args, int64_t *) = n.elapsed;
            } else if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_UID) {
               *va_arg(args, int32_t *) = static_cast<int32_t>(node->second + 1);
            } else {
               return RUX_E_INVALID_ARG;
            }
            continue;
         }
      }
      if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_REPLAYABLE) {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         auto it = s.snapshots.find(handle);
         if (it == s.snapshots.end()) {
            return RUX_E_INVALID_ARG;
         }
         *va_arg(args, int *) = s.snapshotChain[it->second] ? 1 : 0;
         continue;
      }
      {
         DoubleState &s = State();
         std::lock_guard<std::mutex> guard(s.lock);
         if (s.vmTextFails.count(id) != 0) {
            return RUX_E_FAIL;
         }
         auto scripted = s.vmTexts.find(id);
         if (scripted != s.vmTexts.end()) {
            *va_arg(args, char **) = strdup(scripted->second.c_str());
            s.outstandingBuffers++;
            continue;
         }
      }
      if (id != RUX_IMPL_DOUBLE_PROPERTY_NAME) {
         return RUX_E_INVALID_ARG;
      }
      char **out = va_arg(args, char **);
      *out = strdup(RUX_IMPL_DOUBLE_NAME);
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      s.outstandingBuffers++;
   }
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxHost_Connect(int32_t, int32_t, const char *, int32_t, const char *, const char *, int32_t,
                RuxHandle, RuxEventProc, void *)
{
   Count("RuxHost_Connect");
   RuxHandle host;
   RuxError error = RUX_OK;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxHost_Connect");
      auto failure = s.guestFailures.find("RuxHost_Connect");
      if (failure != s.guestFailures.end()) {
         error = failure->second;
         host = RUX_INVALID_HANDLE;
      } else {
         host = NewHandleLocked(s);
      }
   }
   return FinishedJob(error, host);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_Open(RuxHandle, const char *, RuxEventProc, void *)
{
   Count("RuxVM_Open");
   RuxHandle vm;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      vm = NewHandleLocked(s);
   }
   return FinishedJob(RUX_OK, vm);
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args)
{
   Count("RuxJob_WaitVargs");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.jobs.find(job);
   if (it == s.jobs.end()) {
      return RUX_E_INVALID_HANDLE;
   }
   auto guest = s.guestJobs.find(job);
   for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
      if (id == RUX_PROPERTY_JOB_RESULT_HANDLE) {
         *va_arg(args, RuxHandle *) = it->second.result;
      } else if (guest != s.guestJobs.end() && id == RUX_IMPL_DOUBLE_PROPERTY_GUEST_OBJECT_EXISTS &&
                 guest->second.exists >= 0) {
         *va_arg(args, int32_t *) = guest->second.exists;
      } else if (guest != s.guestJobs.end() && id == RUX_IMPL_DOUBLE_PROPERTY_VARIABLE_STRING &&
                 guest->second.hasText) {
         *va_arg(args, char **) = strdup(guest->second.text.c_str());
         s.outstandingBuffers++;
      } else if (guest != s.guestJobs.end() && id == RUX_IMPL_DOUBLE_PROPERTY_SHARED_FOLDER_COUNT &&
                 guest->second.count >= 0) {
         *va_arg(args, int32_t *) = guest->second.count;
      } else if (guest != s.guestJobs.end() && id == RUX_PROPERTY_JOB_RESULT_ITEM_NAME &&
                 guest->second.hasName) {
         *va_arg(args, char **) = strdup(guest->second.name.c_str());
         s.outstandingBuffers++;
      } else {
         (void)va_arg(args, void *);
      }
   }
   return it->second.error;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxJob_GetError(RuxHandle job)
{
   Count("RuxJob_GetError");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.jobs.find(job);
   return it == s.jobs.end() ? RUX_E_INVALID_HANDLE : it->second.error;
}

/*
 * The scripted debug stub: attaching and detaching succeed, each command
 * is recorded (one line each) and answered with its scripted reply, or an
 * empty one.
 */
RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_AttachDebugger(RuxHandle, int32_t, RuxHandle, RuxEventProc, void *)
{
   Count("RuxVM_AttachDebugger");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxVM_AttachDebugger");
   }
   return FinishedJob(RUX_OK, RUX_INVALID_HANDLE);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_DetachDebugger(RuxHandle, int32_t, RuxHandle, RuxEventProc, void *)
{
   Count("RuxVM_DetachDebugger");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxVM_DetachDebugger");
   }
   return FinishedJob(RUX_OK, RUX_INVALID_HANDLE);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_SendDebuggerCommand(RuxHandle, int32_t, RuxHandle, const char *command, int32_t length,
                          RuxEventProc, void *)
{
   Count("RuxVM_SendDebuggerCommand");
   std::string text(command, strnlen(command, length > 0 ? static_cast<size_t>(length) : 0));
   bool gdb = RuxGdbBackend_Active();
   std::string gdbReply = gdb ? RuxGdbBackend_Answer(text) : "";
   RuxHandle job = FinishedJob(RUX_OK, RUX_INVALID_HANDLE);
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.stubCommands += text + "\n";
   TraceLocked(s, "RuxVM_SendDebuggerCommand %s", text.c_str());
   if (text == MonitorPacket("int-temp-go-live")) {
      s.live = true;
   } else if (text == MonitorPacket("int-temp-go-live-done")) {
      s.live = false;
   }
   auto live = s.liveReplies.find(text);
   auto it = s.stubReplies.find(text);
   s.jobs[job].hasOutput = true;
   std::string modelReply;
   bool modelOn = s.replayModel || s.stopSet || MonitorText(text).rfind("stopat ", 0) == 0;
   if (!gdb && !s.live && modelOn && ReplayModelLocked(s, text, &modelReply)) {
      s.jobs[job].output = modelReply;
   } else if (gdb) {
      s.jobs[job].output = gdbReply;
   } else if (s.live && live != s.liveReplies.end()) {
      s.jobs[job].output = live->second;
   } else {
      s.jobs[job].output = it == s.stubReplies.end() ? "" : it->second;
   }
   return job;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
Rux_SubscribeToEvents(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData)
{
   Count("Rux_SubscribeToEvents");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "Rux_SubscribeToEvents %d", eventType);
   }
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_STUB) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      s.stubSubscribers.emplace_back(callback, clientData);
   }
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_POWER_STATE) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.guestFailures.count("Rux_SubscribeToEvents") != 0) {
         return s.guestFailures["Rux_SubscribeToEvents"];
      }
      if (s.runningHandles.count(handle) != 0) {
         s.powerSubscribers[handle].emplace_back(callback, clientData);
      }
   }
   return RecordingSubscribe(handle, eventType, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxError
Rux_CancelEventSubscription(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData)
{
   Count("Rux_CancelEventSubscription");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "Rux_CancelEventSubscription %d", eventType);
   }
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_STUB) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      std::erase(s.stubSubscribers, std::make_pair(callback, clientData));
   }
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_POWER_STATE) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.powerSubscribers.find(handle);
      if (it != s.powerSubscribers.end()) {
         std::erase(it->second, std::make_pair(callback, clientData));
      }
   }
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_STOP_RECORDING) {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      std::erase(s.stopRecordingSubscribers, std::make_pair(callback, clientData));
   }
   return RUX_OK;
}

/*
 * The replay session's calls: a VM opened by path, its snapshot cache,
 * the recording by name ("missing" is not found), the power-on property
 * list, the replay, power-off and snapshots. Each is traced.
 */
RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_OpenEx(RuxHandle, const char *path, int32_t options, RuxHandle, RuxEventProc callback,
             void *clientData)
{
   Count("RuxVM_OpenEx");
   RuxHandle job;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxVM_OpenEx %s %d", path, options);
      auto failure = s.guestFailures.find("RuxVM_OpenEx");
      if (failure != s.guestFailures.end()) {
         job = FinishedJobLocked(s, failure->second, RUX_INVALID_HANDLE);
      } else {
         RuxHandle vm = NewHandleLocked(s);
         s.openedVMs[vm] = true;
         s.outstandingHandles++;
         for (size_t i = 0; i < s.runningVMs.size(); i++) {
            if (s.runningVMs[i].location == path) {
               s.runningHandles[vm] = i;
            }
         }
         job = FinishedJobLocked(s, RUX_OK, vm);
      }
   }
   return callback != nullptr ? DeliverLocked(job, callback, clientData) : job;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
Rux_SetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   Count("Rux_SetPropertiesVargs");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
      if (id == RUX_IMPL_DOUBLE_PROPERTY_COMMAND_LINE) {
         const char *text = va_arg(args, const char *);
         s.commandLines[handle] = text;
         TraceLocked(s, "Rux_SetProperties %d '%s'", id, text);
      } else if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_CACHE) {
         TraceLocked(s, "Rux_SetProperties %d %d", id, va_arg(args, int32_t));
         if (s.cacheFails) {
            return RUX_E_FAIL;
         }
      } else {
         return RUX_E_INVALID_ARG;
      }
   }
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxVM_GetNamedSnapshot(RuxHandle, const char *name, RuxHandle *snapshot)
{
   Count("RuxVM_GetNamedSnapshot");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   TraceLocked(s, "RuxVM_GetNamedSnapshot %s", name);
   if (strcmp(name, "missing") == 0) {
      return RUX_IMPL_DOUBLE_E_SNAPSHOT_NOTFOUND;
   }
   if (s.recordingRoot != RUX_INVALID_HANDLE) {
      *snapshot = s.recordingRoot;
      return RUX_OK;
   }
   /* Unscripted, a recording's snapshot is its one checkpoint, at its start. */
   *snapshot = NewHandleLocked(s);
   DoubleSnapshot &d = s.recordingSnapshots[*snapshot];
   d.displayName = name;
   d.session = name;
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
Rux_CreateTemporaryObject(int32_t type, RuxHandle *out)
{
   Count("Rux_CreateTemporaryObject");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   TraceLocked(s, "Rux_CreateTemporaryObject %d", type);
   *out = NewHandleLocked(s);
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxPropertyList_AllocPropertyListVargs(RuxHandle, RuxHandle *result, int32_t firstId,
                                       va_list args)
{
   Count("RuxPropertyList_AllocPropertyListVargs");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   std::string line = "RuxPropertyList_AllocPropertyList";
   int32_t clientFlags = -1;
   for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
      int32_t value = va_arg(args, int32_t);
      line += " " + std::to_string(id) + "=" + std::to_string(value);
      if (id == RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_CLIENT_FLAGS) {
         clientFlags = value;
      }
   }
   TraceLocked(s, "%s", line.c_str());
   *result = NewHandleLocked(s);
   if (clientFlags >= 0) {
      s.listClientFlags[*result] = clientFlags;
   }
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_BeginReplay(RuxHandle, RuxHandle snapshot, int32_t options, RuxHandle list, RuxEventProc,
                  void *)
{
   Count("RuxVM_BeginReplay");
   RuxError error = RUX_OK;
   {
      DoubleState &s = State();
      std::unique_lock<std::mutex> guard(s.lock);
      auto it = s.commandLines.find(list);
      std::string line = "RuxVM_BeginReplay 0x";
      char number[16];
      snprintf(number, sizeof number, "%x", static_cast<unsigned>(options));
      line += number;
      line += " '" + (it == s.commandLines.end() ? std::string() : it->second) + "'";
      /* A replay from a checkpoint of the scripted recording restarts it there. */
      auto snap = s.recordingSnapshots.find(snapshot);
      if (snap != s.recordingSnapshots.end() && s.replayModel) {
         line += " at '" + snap->second.displayName + "'";
         s.beginReplayWaiting++;
         s.beginReplayReleased.wait(guard, [&s] { return !s.holdBeginReplay; });
         /*
          * A program's test holds its replays with a file: while the file
          * named by RUX_IMPL_DOUBLE_HOLD_REPLAY exists (two minutes at
          * most), the replay waits, and "<file>.waiting" says so.
          */
         const char *holdFile = getenv("RUX_IMPL_DOUBLE_HOLD_REPLAY");
         if (holdFile != nullptr && access(holdFile, F_OK) == 0) {
            std::string waiting = std::string(holdFile) + ".waiting";
            FILE *mark = fopen(waiting.c_str(), "w");
            if (mark != nullptr) {
               fclose(mark);
            }
            auto holdEnd = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (access(holdFile, F_OK) == 0 && std::chrono::steady_clock::now() < holdEnd) {
               guard.unlock();
               std::this_thread::sleep_for(std::chrono::milliseconds(5));
               guard.lock();
            }
            unlink(waiting.c_str());
         }
         s.beginReplayWaiting--;
         if (s.beginReplayFailures > 0) {
            s.beginReplayFailures--;
            error = RUX_E_FAIL;
            line += " failed";
         } else {
            s.replayAt = {static_cast<uint64_t>(snap->second.branchCount),
                          static_cast<uint64_t>(snap->second.eip)};
            s.stopSet = false;
         }
      }
      TraceLocked(s, "%s", line.c_str());
   }
   return FinishedJob(error, RUX_INVALID_HANDLE);
}

RUX_IMPL_DOUBLE_EXPORT void
Rux_AddRefHandle(RuxHandle handle)
{
   Count("Rux_AddRefHandle");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (s.foundItems.count(handle) != 0) {   /* a found item lives while referenced */
      s.foundRefs[handle]++;
      s.outstandingHandles++;
   }
}

/*
 * Scripts the recording: a snapshot under parent (RUX_INVALID_HANDLE: the
 * recording's own snapshot, which RuxVM_GetNamedSnapshot then gives) and
 * the recording's events; from then on the stub runs the replay model.
 */
RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxImplDouble_AddSnapshot(RuxHandle parent, const char *displayName, const char *session,
                          int64_t branchCount, int64_t eip, int32_t replayable, int32_t type)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   return AddSnapshotLocked(s, parent, displayName, session, branchCount, eip, replayable != 0,
                            type);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_RecordEvent(uint64_t branchCount, uint64_t xip, const char *body)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   RecordEventLocked(s, branchCount, xip, body);
}

/* Where the replay is now (the guest's position). */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetReplayPosition(uint64_t branchCount, uint64_t xip)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.replayAt = {branchCount, xip};
}

/* The next count replays from a checkpoint fail. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_FailBeginReplay(int32_t count)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.beginReplayFailures = count;
}

/*
 * While held, a replay from a checkpoint waits inside RuxVM_BeginReplay;
 * RuxImplDouble_BeginReplayWaiting tells how many do.
 */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_HoldBeginReplay(int32_t hold)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.holdBeginReplay = hold != 0;
   s.beginReplayReleased.notify_all();
}

RUX_IMPL_DOUBLE_EXPORT int32_t
RuxImplDouble_BeginReplayWaiting(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.beginReplayWaiting;
}

/* Forgets the scripted recording and its replay. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_ResetReplay(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.recordingSnapshots.clear();
   s.recordingRoot = RUX_INVALID_HANDLE;
   s.recorded.clear();
   s.replayModel = false;
   s.replayAt = {};
   s.stopSet = false;
   s.beginReplayFailures = 0;
   s.holdBeginReplay = false;
   s.beginReplayReleased.notify_all();
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_PowerOff(RuxHandle, int32_t options, RuxEventProc, void *)
{
   Count("RuxVM_PowerOff");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxVM_PowerOff %d", options);
   }
   return FinishedJob(RUX_OK, RUX_INVALID_HANDLE);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_CreateSnapshot(RuxHandle, const char *name, const char *description, int32_t options,
                     RuxHandle list, RuxEventProc callback, void *clientData)
{
   Count("RuxVM_CreateSnapshot");
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      TraceLocked(s, "RuxVM_CreateSnapshot '%s' '%s' %d", name, description, options);
   }
   return RecordingSnapshot(name, description, options, list, callback, clientData);
}

/*
 * Serves the stub from the gdbserver listening on the loopback port
 * (false when it cannot be reached); RuxImplDouble_StopGdbServer drops it.
 */
RUX_IMPL_DOUBLE_EXPORT bool
RuxImplDouble_UseGdbServer(int port)
{
   return RuxGdbBackend_Connect(port);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_StopGdbServer(void)
{
   RuxGdbBackend_Disconnect();
}

/* Scripts the stub's reply to a command while the guest is live. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_ScriptStubLiveReply(const char *command, const char *reply)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.liveReplies[command] = reply;
}

/* The traced automation calls since the last call, one a line (malloc'd). */
RUX_IMPL_DOUBLE_EXPORT char *
RuxImplDouble_TakeTrace(void)
{
   return TakeText(&DoubleState::trace);
}

/* Forgets every scripted reply and the live mode. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_ResetStub(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.stubReplies.clear();
   s.liveReplies.clear();
   s.live = false;
}

/*
 * Pushes a debug-stub event (blob: the signal, then its text) to every
 * subscriber from a thread of the double's own; RuxImplDouble_JoinStubPushers
 * waits for those threads.
 */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_PushStubEvent(const uint8_t *blob, int32_t size)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   PushBlobLocked(s, std::string(reinterpret_cast<const char *>(blob), static_cast<size_t>(size)));
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_JoinStubPushers(void)
{
   std::vector<std::thread> pushers;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      pushers.swap(s.stubPushers);
   }
   for (auto &t : pushers) {
      t.join();
   }
}

/* Sets the power state every VM handle reports. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetPowerState(int32_t state)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.powerState = state;
}

/* Scripts the stub's reply to a command. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_ScriptStubReply(const char *command, const char *reply)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.stubReplies[command] = reply;
}

/* The commands received since the last call, one a line (malloc'd). */
RUX_IMPL_DOUBLE_EXPORT char *
RuxImplDouble_TakeStubCommands(void)
{
   return TakeText(&DoubleState::stubCommands);
}

/*
 * The scripted guest: its process list (a job whose results are the
 * processes), ending a process (recorded; an unknown id fails), the
 * machine's user interface, and the chain of the current snapshot and
 * its ancestors. Every handle and text of these calls is counted until
 * it is released or freed.
 */
RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_ListProcessesInGuest(RuxHandle vm, int32_t, RuxEventProc callback, void *clientData)
{
   Count("RuxVM_ListProcessesInGuest");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto failure = s.guestFailures.find("RuxVM_ListProcessesInGuest");
   RuxHandle job = FinishedJobLocked(s, failure != s.guestFailures.end() ? failure->second : RUX_OK,
                                     RUX_INVALID_HANDLE);
   auto running = s.runningHandles.find(vm);
   if (failure != s.guestFailures.end()) {
      s.processLists[job] = {};
   } else if (running != s.runningHandles.end()) {
      /* A running machine's guest: its own processes with every field. */
      const auto &processes = s.runningVMs[running->second].processes;
      auto &list = s.processLists[job];
      for (const auto &p : processes) {
         list.emplace_back(p.name, p.pid);
      }
      s.processDetails[job] = processes;
   } else {
      s.processLists[job] = s.guestProcesses;
   }
   s.outstandingHandles++;
   return DeliverLocked(job, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT int
RuxJob_GetNumProperties(RuxHandle job, int32_t)
{
   Count("RuxJob_GetNumProperties");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.processLists.find(job);
   return it == s.processLists.end() ? 0 : static_cast<int>(it->second.size());
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxJob_GetNthPropertiesVargs(RuxHandle job, int index, int32_t firstId, va_list args)
{
   Count("RuxJob_GetNthPropertiesVargs");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.processLists.find(job);
   if (it == s.processLists.end() || index < 0 || static_cast<size_t>(index) >= it->second.size()) {
      return RUX_E_INVALID_ARG;
   }
   const auto &process = it->second[index];
   for (int32_t id = firstId; id != RUX_PROPERTY_NONE; id = va_arg(args, int32_t)) {
      if (id == RUX_PROPERTY_JOB_RESULT_ITEM_NAME) {
         *va_arg(args, char **) = strdup(process.first.c_str());
         s.outstandingBuffers++;
      } else if (id == RUX_PROPERTY_JOB_RESULT_PROCESS_ID) {
         *va_arg(args, uint64_t *) = process.second;
      } else if (id == RUX_IMPL_DOUBLE_PROPERTY_PROCESS_OWNER ||
                 id == RUX_IMPL_DOUBLE_PROPERTY_PROCESS_COMMAND) {
         auto details = s.processDetails.find(job);
         std::string text;
         if (details != s.processDetails.end()) {
            const auto &d = details->second[static_cast<size_t>(index)];
            text = id == RUX_IMPL_DOUBLE_PROPERTY_PROCESS_OWNER ? d.owner : d.command;
         }
         *va_arg(args, char **) = strdup(text.c_str());
         s.outstandingBuffers++;
      } else if (id == RUX_IMPL_DOUBLE_PROPERTY_PROCESS_BEING_DEBUGGED) {
         auto details = s.processDetails.find(job);
         *va_arg(args, bool *) = details != s.processDetails.end() &&
                                 details->second[static_cast<size_t>(index)].beingDebugged;
      } else {
         return RUX_E_INVALID_ARG;
      }
   }
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_KillProcessInGuest(RuxHandle, uint64_t pid, int32_t, RuxEventProc, void *)
{
   Count("RuxVM_KillProcessInGuest");
   bool known = false;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      for (const auto &process : s.guestProcesses) {
         known = known || process.second == pid;
      }
      s.killed += std::to_string(pid) + ";";
   }
   RuxHandle job = FinishedJob(known ? RUX_OK : RUX_E_FAIL, RUX_INVALID_HANDLE);
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.processLists[job] = {};
   s.outstandingHandles++;
   return job;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxVM_AttachUI(RuxHandle, int32_t)
{
   Count("RuxVM_AttachUI");
   return RUX_OK;
}

static RuxError TreeHandle(DoubleState &s, size_t index, RuxHandle *snapshot);

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxVM_GetCurrentSnapshot(RuxHandle, RuxHandle *snapshot)
{
   Count("RuxVM_GetCurrentSnapshot");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (s.recordingNode >= 0) {
      return TreeHandle(s, static_cast<size_t>(s.recordingNode), snapshot);
   }
   if (s.snapshotChain.empty()) {
      return RUX_E_FAIL;
   }
   *snapshot = NewHandleLocked(s);
   s.snapshots[*snapshot] = 0;
   s.outstandingHandles++;
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxSnapshot_GetParent(RuxHandle snapshot, RuxHandle *parent)
{
   Count("RuxSnapshot_GetParent");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.snapshots.find(snapshot);
   if (it == s.snapshots.end() || it->second + 1 >= s.snapshotChain.size()) {
      return RUX_E_FAIL;   /* a root has no parent */
   }
   size_t index = it->second + 1;
   *parent = NewHandleLocked(s);
   s.snapshots[*parent] = index;
   s.outstandingHandles++;
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxVM_GetNumRootSnapshots(RuxHandle, int *result)
{
   Count("RuxVM_GetNumRootSnapshots");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   *result = static_cast<int>(s.treeRoots.size());
   return RUX_OK;
}

/* A new handle of tree node index, or the not-found answer of a child scripted so. */
static RuxError
TreeHandle(DoubleState &s, size_t index, RuxHandle *snapshot)
{
   if (s.tree[index].notFound) {
      return RUX_IMPL_DOUBLE_E_SNAPSHOT_NOTFOUND;
   }
   *snapshot = NewHandleLocked(s);
   s.treeSnapshots[*snapshot] = index;
   s.outstandingHandles++;
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxVM_GetRootSnapshot(RuxHandle, int index, RuxHandle *snapshot)
{
   Count("RuxVM_GetRootSnapshot");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (index < 0 || static_cast<size_t>(index) >= s.treeRoots.size()) {
      return RUX_E_INVALID_ARG;
   }
   return TreeHandle(s, s.treeRoots[index], snapshot);
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxSnapshot_GetNumChildren(RuxHandle parent, int *count)
{
   Count("RuxSnapshot_GetNumChildren");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.treeSnapshots.find(parent);
   if (it == s.treeSnapshots.end()) {
      /* A checkpoint of the scripted recording. */
      auto snap = s.recordingSnapshots.find(parent);
      if (snap == s.recordingSnapshots.end()) {
         return RUX_E_INVALID_ARG;
      }
      *count = static_cast<int>(snap->second.children.size());
      return RUX_OK;
   }
   *count = static_cast<int>(s.tree[it->second].children.size());
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxError
RuxSnapshot_GetChild(RuxHandle parent, int index, RuxHandle *child)
{
   Count("RuxSnapshot_GetChild");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto snap = s.recordingSnapshots.find(parent);
   if (snap != s.recordingSnapshots.end()) {
      if (index < 0 || static_cast<size_t>(index) >= snap->second.children.size()) {
         return RUX_E_INVALID_ARG;
      }
      *child = snap->second.children[static_cast<size_t>(index)];
      return RUX_OK;
   }
   auto it = s.treeSnapshots.find(parent);
   if (it == s.treeSnapshots.end() || index < 0 ||
       static_cast<size_t>(index) >= s.tree[it->second].children.size()) {
      return RUX_E_INVALID_ARG;
   }
   return TreeHandle(s, s.tree[it->second].children[index], child);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetSnapshotTree(const char *spec)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.tree.clear();
   s.treeRoots.clear();
   s.cacheFails = false;
   std::vector<size_t> path;   /* the open node at each depth */
   std::string text = spec != nullptr ? spec : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (line == "!cache") {
         s.cacheFails = true;
         continue;
      }
      std::vector<std::string> fields;
      for (size_t f = 0;;) {
         size_t tab = line.find('\t', f);
         fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
         if (tab == std::string::npos) {
            break;
         }
         f = tab + 1;
      }
      if (fields.size() < 6) {
         continue;
      }
      size_t depth = strtoul(fields[0].c_str(), nullptr, 10);
      DoubleState::TreeNode node;
      node.name = fields[1];
      node.description = fields[2];
      node.replayable = atoi(fields[3].c_str());
      node.clientFlags = atoi(fields[4].c_str());
      node.elapsed = strtoll(fields[5].c_str(), nullptr, 10);
      node.notFound = node.name == "!notfound";
      size_t index = s.tree.size();
      s.tree.push_back(node);
      path.resize(depth);
      if (depth == 0) {
         s.treeRoots.push_back(index);
      } else {
         s.tree[path[depth - 1]].children.push_back(index);
      }
      path.push_back(index);
   }
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetVMText(int32_t propertyId, const char *text)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.vmTexts.erase(propertyId);
   s.vmTextFails.erase(propertyId);
   if (text != nullptr) {
      s.vmTexts[propertyId] = text;
   } else {
      s.vmTextFails[propertyId] = true;
   }
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetGuestProcesses(const char *list)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.guestProcesses.clear();
   std::string text = list != nullptr ? list : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t colon = entry.rfind(':');
      if (colon != std::string::npos) {
         s.guestProcesses.push_back({entry.substr(0, colon), strtoull(entry.c_str() + colon + 1, nullptr, 10)});
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
}

RUX_IMPL_DOUBLE_EXPORT char *
RuxImplDouble_TakeKilled(void)
{
   return TakeText(&DoubleState::killed);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetSnapshotChain(const char *flags)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.snapshotChain.clear();
   for (const char *c = flags != nullptr ? flags : ""; *c != '\0'; c++) {
      if (*c == '0' || *c == '1') {
         s.snapshotChain.push_back(*c == '1');
      }
   }
}

/*
 * The guest's shared folders and program starts: each call is written to
 * the guest-call lines and answers with its scripted error, if any; a
 * share's state job carries its name, the count job the number of shares,
 * a program start a new process id (the program's file name joins the
 * guest's processes). Their jobs are counted until released.
 */
static RuxHandle
GuestJobLocked(DoubleState &s, const char *call, const DoubleState::GuestJob &result, RuxError error)
{
   auto failure = s.guestFailures.find(call);
   if (error == RUX_OK && failure != s.guestFailures.end()) {
      error = failure->second;
   }
   RuxHandle job = FinishedJobLocked(s, error, RUX_INVALID_HANDLE);
   s.guestJobs[job] = error == RUX_OK ? result : DoubleState::GuestJob();
   s.outstandingHandles++;
   return job;
}

/*
 * The job's completion delivered to callback on the double's guest
 * thread, in the order the calls were made (no callback: nothing).
 */
static RuxHandle DeliverLocked(RuxHandle job, RuxEventProc callback, void *clientData);

static bool
GuestFailsLocked(DoubleState &s, const char *call)
{
   return s.guestFailures.count(call) != 0;
}

static void
GuestCallLocked(DoubleState &s, const std::string &line)
{
   s.guestCalls += line + "\n";
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_EnableSharedFolders(RuxHandle, bool enabled, int32_t, RuxEventProc callback, void *clientData)
{
   Count("RuxVM_EnableSharedFolders");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, std::string("enable ") + (enabled ? "1" : "0"));
   return DeliverLocked(GuestJobLocked(s, "RuxVM_EnableSharedFolders", {}, RUX_OK), callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_GetNumSharedFolders(RuxHandle, RuxEventProc, void *)
{
   Count("RuxVM_GetNumSharedFolders");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, "count");
   DoubleState::GuestJob result;
   result.count = static_cast<int32_t>(s.sharedFolders.size());
   return GuestJobLocked(s, "RuxVM_GetNumSharedFolders", result, RUX_OK);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_GetSharedFolderState(RuxHandle, int index, RuxEventProc, void *)
{
   Count("RuxVM_GetSharedFolderState");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, "state " + std::to_string(index));
   DoubleState::GuestJob result;
   RuxError error = RUX_OK;
   if (index < 0 || static_cast<size_t>(index) >= s.sharedFolders.size() ||
       s.sharedFolders[index].unreadable) {
      error = RUX_E_INVALID_ARG;
   } else {
      result.hasName = true;
      result.name = s.sharedFolders[index].name;
   }
   return GuestJobLocked(s, "RuxVM_GetSharedFolderState", result, error);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_AddSharedFolder(RuxHandle, const char *shareName, const char *hostPath, int32_t flags,
                      RuxEventProc, void *)
{
   Count("RuxVM_AddSharedFolder");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, std::string("add ") + shareName + " " + hostPath + " " + std::to_string(flags));
   if (!GuestFailsLocked(s, "RuxVM_AddSharedFolder")) {
      s.sharedFolders.push_back({shareName, hostPath, flags, false});
   }
   return GuestJobLocked(s, "RuxVM_AddSharedFolder", {}, RUX_OK);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_RemoveSharedFolder(RuxHandle, const char *shareName, int32_t flags, RuxEventProc, void *)
{
   Count("RuxVM_RemoveSharedFolder");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, std::string("remove ") + shareName + " " + std::to_string(flags));
   RuxError error = RUX_OK;
   if (!GuestFailsLocked(s, "RuxVM_RemoveSharedFolder")) {
      error = RUX_E_FILE_NOT_FOUND;
      for (auto it = s.sharedFolders.begin(); it != s.sharedFolders.end(); ++it) {
         if (it->name == shareName) {
            s.sharedFolders.erase(it);
            error = RUX_OK;
            break;
         }
      }
   }
   return GuestJobLocked(s, "RuxVM_RemoveSharedFolder", {}, error);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_RunProgramInGuest(RuxHandle, const char *program, const char *commandLine, int32_t options,
                        RuxHandle, RuxEventProc callback, void *clientData)
{
   Count("RuxVM_RunProgramInGuest");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, std::string("run ") + program + " " + commandLine + " " + std::to_string(options));
   DoubleState::GuestJob result;
   if (!GuestFailsLocked(s, "RuxVM_RunProgramInGuest")) {
      result.hasPid = !GuestFailsLocked(s, "RuxVM_RunProgramInGuest.pid");
      result.pid = s.nextGuestPid++;
      std::string name = program;
      size_t slash = name.find_last_of('\\');
      s.guestProcesses.push_back({slash == std::string::npos ? name : name.substr(slash + 1), result.pid});
   }
   return DeliverLocked(GuestJobLocked(s, "RuxVM_RunProgramInGuest", result, RUX_OK), callback,
                        clientData);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetSharedFolders(const char *list)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.sharedFolders.clear();
   std::string text = list != nullptr ? list : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      std::string entry = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      DoubleState::SharedFolder share;
      share.unreadable = !entry.empty() && entry[0] == '!';
      size_t equals = entry.find('=');
      share.name = entry.substr(share.unreadable ? 1 : 0,
                                equals == std::string::npos ? std::string::npos : equals - (share.unreadable ? 1 : 0));
      share.hostPath = equals == std::string::npos ? "" : entry.substr(equals + 1);
      s.sharedFolders.push_back(share);
   }
}

RUX_IMPL_DOUBLE_EXPORT char *
RuxImplDouble_GetSharedFolders(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   std::string out;
   for (const auto &share : s.sharedFolders) {
      out += share.name + "=" + share.hostPath + ":" + std::to_string(share.flags) + ";";
   }
   return strdup(out.c_str());
}

RUX_IMPL_DOUBLE_EXPORT char *
RuxImplDouble_TakeGuestCalls(void)
{
   return TakeText(&DoubleState::guestCalls);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetGuestFailure(const char *call, RuxError error)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (error == RUX_OK) {
      s.guestFailures.erase(call);
   } else {
      s.guestFailures[call] = error;
   }
}

RUX_IMPL_DOUBLE_EXPORT int
RuxImplDouble_Outstanding(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.outstandingHandles + s.outstandingBuffers;
}

RUX_IMPL_DOUBLE_EXPORT int
RuxImplDouble_CallCount(const char *name)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.calls.find(name);
   return it == s.calls.end() ? 0 : it->second;
}

RUX_IMPL_DOUBLE_EXPORT uint32_t
RuxImplDouble_Tag(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.tag;
}

}  // extern "C"

/* ---- The scripted guest of a session start ---- */

namespace {

/* The guest thread: completions run there one after the other, never on the caller's thread. */
struct GuestDelivery {
   std::mutex lock;
   std::condition_variable changed;
   /* A completion (callback, job, client data), or a task of several events when task is set. */
   std::vector<std::tuple<RuxEventProc, RuxHandle, void *, std::function<void()>>> queue;
   bool busy = false;
   bool started = false;
   bool held = false;   /* completions wait while a test holds them */
};

GuestDelivery &
Delivery()
{
   static GuestDelivery *delivery = new GuestDelivery;   /* lives to the end of the process */
   return *delivery;
}

void
DeliveryLoop()
{
   GuestDelivery &d = Delivery();
   std::unique_lock<std::mutex> guard(d.lock);
   for (;;) {
      d.changed.wait(guard, [&] { return !d.queue.empty() && !d.held; });
      auto [callback, job, clientData, task] = d.queue.front();
      d.queue.erase(d.queue.begin());
      d.busy = true;
      guard.unlock();
      if (task) {
         task();
      } else {
         callback(job, RUX_EVENTTYPE_JOB_COMPLETED, RUX_INVALID_HANDLE, clientData);
      }
      guard.lock();
      d.busy = false;
      d.changed.notify_all();
   }
}

/* A guest call: recorded, failing as scripted, its job finished with result. */
RuxHandle
GuestCall(const char *call, const std::string &line, DoubleState::GuestJob result, RuxEventProc callback,
          void *clientData, RuxError error = RUX_OK)
{
   Count(call);
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, line);
   return DeliverLocked(GuestJobLocked(s, call, result, error), callback, clientData);
}

}  // namespace

extern "C" {

static RuxHandle
DeliverEventLocked(RuxHandle handle, int type, RuxEventProc callback, void *clientData)
{
   if (callback == nullptr) {
      return handle;
   }
   GuestDelivery &d = Delivery();
   std::lock_guard<std::mutex> guard(d.lock);
   if (!d.started) {
      std::thread(DeliveryLoop).detach();
      d.started = true;
   }
   if (type == RUX_EVENTTYPE_JOB_COMPLETED) {
      d.queue.emplace_back(callback, handle, clientData, std::function<void()>());
   } else {
      d.queue.emplace_back(nullptr, handle, clientData,
                           [callback, handle, type, clientData] { callback(handle, type, RUX_INVALID_HANDLE, clientData); });
   }
   d.changed.notify_all();
   return handle;
}

static RuxHandle
DeliverLocked(RuxHandle job, RuxEventProc callback, void *clientData)
{
   return DeliverEventLocked(job, RUX_EVENTTYPE_JOB_COMPLETED, callback, clientData);
}

/*
 * The recording model. A snapshot joins the tree as a root with its
 * property list's client flags; with the options of a recording (4) the
 * machine records from it. Scripted so, its job stays unfinished
 * (RUX_E_UNFINISHED_JOB) and the job's lazy-save event goes to whoever
 * subscribes to it instead of the completion.
 */
static RuxHandle
RecordingSnapshot(const char *name, const char *description, int32_t options, RuxHandle list,
                  RuxEventProc callback, void *clientData)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   GuestCallLocked(s, std::string("snapshot ") + name + " " + std::to_string(options));
   auto failure = s.guestFailures.find("RuxVM_CreateSnapshot");
   if (failure != s.guestFailures.end()) {
      return DeliverLocked(FinishedJobLocked(s, failure->second, RUX_INVALID_HANDLE), callback, clientData);
   }
   DoubleState::TreeNode node;
   node.name = name;
   node.description = description != nullptr ? description : "";
   node.replayable = 1;
   auto flags = s.listClientFlags.find(list);
   node.clientFlags = flags != s.listClientFlags.end() ? flags->second : 0;
   s.tree.push_back(node);
   s.treeRoots.push_back(s.tree.size() - 1);
   if ((options & 4) != 0) {
      s.recordReplayState = 1;
      s.recordingNode = static_cast<long>(s.tree.size() - 1);
   }
   if (s.lazySave) {
      s.lazyJob = FinishedJobLocked(s, RUX_E_UNFINISHED_JOB, RUX_INVALID_HANDLE);
      return s.lazyJob;
   }
   return DeliverLocked(FinishedJobLocked(s, RUX_OK, RUX_INVALID_HANDLE), callback, clientData);
}

static RuxError
RecordingSubscribe(RuxHandle handle, int eventType, RuxEventProc callback, void *clientData)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_STOP_RECORDING) {
      s.stopRecordingSubscribers.emplace_back(callback, clientData);
   } else if (eventType == RUX_IMPL_DOUBLE_EVENTTYPE_LAZY_SAVE && handle == s.lazyJob &&
              handle != RUX_INVALID_HANDLE) {
      s.lazyJob = RUX_INVALID_HANDLE;
      DeliverEventLocked(handle, eventType, callback, clientData);
   }
   return RUX_OK;
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_RemoveSnapshot(RuxHandle, RuxHandle snapshot, int32_t, RuxEventProc callback, void *clientData)
{
   Count("RuxVM_RemoveSnapshot");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = s.treeSnapshots.find(snapshot);
   if (it == s.treeSnapshots.end()) {
      GuestCallLocked(s, "removesnapshot ?");
      return DeliverLocked(FinishedJobLocked(s, RUX_E_INVALID_ARG, RUX_INVALID_HANDLE), callback, clientData);
   }
   size_t index = it->second;
   GuestCallLocked(s, "removesnapshot " + s.tree[index].name);
   auto failure = s.guestFailures.find("RuxVM_RemoveSnapshot");
   if (failure != s.guestFailures.end()) {
      return DeliverLocked(FinishedJobLocked(s, failure->second, RUX_INVALID_HANDLE), callback, clientData);
   }
   std::erase(s.treeRoots, index);
   for (DoubleState::TreeNode &n : s.tree) {
      std::erase(n.children, index);
   }
   if (s.recordingNode == static_cast<long>(index)) {
      s.recordingNode = -1;
   }
   return DeliverLocked(FinishedJobLocked(s, RUX_OK, RUX_INVALID_HANDLE), callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetSnapshotLazySave(int32_t lazy)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.lazySave = lazy != 0;
   s.lazyJob = RUX_INVALID_HANDLE;
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_ResetRecording(void)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.stopRecordingSubscribers.clear();
   s.listClientFlags.clear();
   s.recordingNode = -1;
   s.lazySave = false;
   s.lazyJob = RUX_INVALID_HANDLE;
}

/* A task of several events run on the guest thread in turn with the completions. */
static void
DeliverTask(std::function<void()> task)
{
   GuestDelivery &d = Delivery();
   std::lock_guard<std::mutex> guard(d.lock);
   if (!d.started) {
      std::thread(DeliveryLoop).detach();
      d.started = true;
   }
   d.queue.emplace_back(nullptr, RUX_INVALID_HANDLE, nullptr, std::move(task));
   d.changed.notify_all();
}

/*
 * The machines running on the host, one a line: "location<TAB>name<TAB>
 * path" (a field "!" is a read that fails). Each is powered on; its
 * guest's processes come from RuxImplDouble_SetRunningVMProcesses.
 */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetRunningVMs(const char *spec)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.runningVMs.clear();
   s.foundItems.clear();
   s.runningHandles.clear();
   s.powerSubscribers.clear();
   std::string text = spec != nullptr ? spec : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      DoubleState::RunningVM vm;
      size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
      if (t2 == std::string::npos) {
         continue;
      }
      vm.location = line.substr(0, t1);
      vm.name = line.substr(t1 + 1, t2 - t1 - 1);
      vm.path = line.substr(t2 + 1);
      s.runningVMs.push_back(vm);
   }
}

/* The guest processes of running machine index: "name|pid|owner|command|debugged;..." (debugged 0 or 1). */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetRunningVMProcesses(int32_t index, const char *list)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (index < 0 || static_cast<size_t>(index) >= s.runningVMs.size()) {
      return;
   }
   auto &processes = s.runningVMs[static_cast<size_t>(index)].processes;
   processes.clear();
   std::string text = list != nullptr ? list : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      std::vector<std::string> fields;
      for (size_t f = 0; f <= item.size();) {
         size_t bar = item.find('|', f);
         fields.push_back(item.substr(f, bar == std::string::npos ? std::string::npos : bar - f));
         f = bar == std::string::npos ? item.size() + 1 : bar + 1;
      }
      if (fields.size() != 5) {
         continue;
      }
      processes.push_back({fields[0], fields[2], fields[3], std::stoull(fields[1]), fields[4] == "1"});
   }
}

/*
 * Running machine index powers off: it is no longer found, and every
 * subscriber of a handle opened on it gets the power event on a thread
 * of the double's own (RuxImplDouble_JoinStubPushers waits for it), with
 * a reference of that handle that the receiver releases.
 */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_PowerOffRunningVM(int32_t index)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (index < 0 || static_cast<size_t>(index) >= s.runningVMs.size()) {
      return;
   }
   s.runningVMs[static_cast<size_t>(index)].powerState = 0x2;
   std::vector<std::tuple<RuxEventProc, RuxHandle, void *>> events;
   for (const auto &[handle, machine] : s.runningHandles) {
      if (machine != static_cast<size_t>(index)) {
         continue;
      }
      for (const auto &[callback, clientData] : s.powerSubscribers[handle]) {
         s.eventRefs[handle]++;
         s.outstandingHandles++;
         events.emplace_back(callback, handle, clientData);
      }
   }
   s.stubPushers.emplace_back([events] {
      for (const auto &[callback, handle, clientData] : events) {
         callback(handle, RUX_IMPL_DOUBLE_EVENTTYPE_POWER_STATE, RUX_INVALID_HANDLE, clientData);
      }
   });
}

/*
 * The search for running machines: one event with a found item for each
 * powered-on machine, then the completion, on the guest thread; the items
 * are the double's and go after the completion.
 */
RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxHost_FindItems(RuxHandle, int32_t searchType, RuxHandle, int32_t, RuxEventProc callback,
                  void *clientData)
{
   Count("RuxHost_FindItems");
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   TraceLocked(s, "RuxHost_FindItems %d", searchType);
   auto failure = s.guestFailures.find("RuxHost_FindItems");
   RuxError error = failure != s.guestFailures.end() ? failure->second : RUX_OK;
   RuxHandle job = FinishedJobLocked(s, error, RUX_INVALID_HANDLE);
   std::vector<RuxHandle> items;
   for (size_t i = 0; error == RUX_OK && i < s.runningVMs.size(); i++) {
      if ((s.runningVMs[i].powerState & 0x8) != 0) {
         RuxHandle item = NewHandleLocked(s);
         s.foundItems[item] = i;
         items.push_back(item);
      }
   }
   if (callback != nullptr) {
      DeliverTask([callback, clientData, job, items, error] {
         if (error != RUX_OK) {
            callback(job, RUX_IMPL_DOUBLE_EVENTTYPE_FIND_ITEM, RUX_INVALID_HANDLE, clientData);
         }
         for (RuxHandle item : items) {
            callback(job, RUX_IMPL_DOUBLE_EVENTTYPE_FIND_ITEM, item, clientData);
         }
         callback(job, RUX_EVENTTYPE_JOB_COMPLETED, RUX_INVALID_HANDLE, clientData);
         DoubleState &state = State();
         std::lock_guard<std::mutex> lock(state.lock);
         for (RuxHandle item : items) {
            if (state.foundRefs.count(item) == 0) {   /* a referenced item stays readable */
               state.foundItems.erase(item);
            }
         }
      });
   }
   return job;
}

/* While held, the guest thread delivers nothing; a release lets the queue run on. */
RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_HoldGuest(int32_t hold)
{
   GuestDelivery &d = Delivery();
   std::lock_guard<std::mutex> guard(d.lock);
   d.held = hold != 0;
   d.changed.notify_all();
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_DrainGuest(void)
{
   GuestDelivery &d = Delivery();
   std::unique_lock<std::mutex> guard(d.lock);
   d.changed.wait(guard, [&] { return d.queue.empty() && !d.busy; });
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetGuestDirs(const char *list)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.guestDirs.clear();
   std::string text = list != nullptr ? list : "";
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      s.guestDirs.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? text.size() : end + 1;
   }
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetRecordReplayState(int32_t state)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.recordReplayState = state;
}

RUX_IMPL_DOUBLE_EXPORT void
RuxImplDouble_SetGuestVariable(const char *value)
{
   DoubleState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.guestVariable = value != nullptr ? value : "";
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_PowerOn(RuxHandle, int32_t options, RuxHandle, RuxEventProc callback, void *clientData)
{
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (!GuestFailsLocked(s, "RuxVM_PowerOn")) {
         s.powerState = 0x8;   /* powered on */
      }
   }
   return GuestCall("RuxVM_PowerOn", "poweron " + std::to_string(options), {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_Unpause(RuxHandle, int32_t, RuxHandle, RuxEventProc callback, void *clientData)
{
   return GuestCall("RuxVM_Unpause", "unpause", {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_EndReplay(RuxHandle, int32_t, RuxHandle, RuxEventProc callback, void *clientData)
{
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.recordReplayState == 2) {
         s.recordReplayState = 0;
      }
   }
   return GuestCall("RuxVM_EndReplay", "endreplay", {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_EndRecording(RuxHandle, int32_t, RuxHandle, RuxEventProc callback, void *clientData)
{
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.recordReplayState == 1) {
         s.recordReplayState = 0;
         for (const auto &[subscriber, data] : s.stopRecordingSubscribers) {
            DeliverEventLocked(RUX_INVALID_HANDLE, RUX_IMPL_DOUBLE_EVENTTYPE_STOP_RECORDING, subscriber, data);
         }
      }
   }
   return GuestCall("RuxVM_EndRecording", "endrecording", {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_RevertToSnapshot(RuxHandle, RuxHandle, int32_t options, RuxHandle, RuxEventProc callback,
                       void *clientData)
{
   return GuestCall("RuxVM_RevertToSnapshot", "revert " + std::to_string(options), {}, callback,
                    clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_WaitForToolsInGuest(RuxHandle, int32_t timeoutSeconds, RuxEventProc callback, void *clientData)
{
   return GuestCall("RuxVM_WaitForToolsInGuest", "tools " + std::to_string(timeoutSeconds), {},
                    callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_LoginInGuest(RuxHandle, const char *userName, const char *, int32_t options,
                   RuxEventProc callback, void *clientData)
{
   /* The password is never recorded. */
   return GuestCall("RuxVM_LoginInGuest", std::string("login ") + userName + " " + std::to_string(options),
                    {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_WaitForUserActionInGuest(RuxHandle, int32_t action, int32_t timeoutSeconds, RuxHandle,
                               RuxEventProc callback, void *clientData)
{
   return GuestCall("RuxVM_WaitForUserActionInGuest",
                    "useraction " + std::to_string(action) + " " + std::to_string(timeoutSeconds), {},
                    callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_DirectoryExistsInGuest(RuxHandle, const char *path, RuxEventProc callback, void *clientData)
{
   DoubleState::GuestJob result;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      result.exists = std::find(s.guestDirs.begin(), s.guestDirs.end(), path) != s.guestDirs.end();
   }
   return GuestCall("RuxVM_DirectoryExistsInGuest", std::string("direxists ") + path, result, callback,
                    clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_FileExistsInGuest(RuxHandle, const char *path, RuxEventProc callback, void *clientData)
{
   DoubleState::GuestJob result;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      result.exists = std::find(s.guestDirs.begin(), s.guestDirs.end(), path) != s.guestDirs.end();
   }
   return GuestCall("RuxVM_FileExistsInGuest", std::string("fileexists ") + path, result, callback,
                    clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_CreateDirectoryInGuest(RuxHandle, const char *path, RuxHandle, RuxEventProc callback,
                             void *clientData)
{
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (!GuestFailsLocked(s, "RuxVM_CreateDirectoryInGuest")) {
         s.guestDirs.push_back(path);
      }
   }
   return GuestCall("RuxVM_CreateDirectoryInGuest", std::string("mkdir ") + path, {}, callback,
                    clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_CopyFileFromHostToGuest(RuxHandle, const char *hostPath, const char *guestPath, int32_t,
                              RuxHandle, RuxEventProc callback, void *clientData)
{
   return GuestCall("RuxVM_CopyFileFromHostToGuest", std::string("copy ") + hostPath + " " + guestPath,
                    {}, callback, clientData);
}

RUX_IMPL_DOUBLE_EXPORT RuxHandle
RuxVM_ReadVariable(RuxHandle, int32_t kind, const char *name, int32_t, RuxEventProc callback,
                   void *clientData)
{
   DoubleState::GuestJob result;
   result.hasText = true;
   {
      DoubleState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      result.text = s.guestVariable;
   }
   return GuestCall("RuxVM_ReadVariable", "variable " + std::to_string(kind) + " " + name, result,
                    callback, clientData);
}

}  // extern "C"
}  // namespace RuxImplDoubleExports
