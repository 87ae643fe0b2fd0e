/*
 * ruxReplayReq.cpp --
 *
 *    Record/replay requests of the automation server: pausing and
 *    unpausing, ending a recording or a replay, a value for the engine,
 *    the recording properties, time markers (placed, reached, cancelled,
 *    listed) and snapshots at a marker, and the replay debugger. The
 *    engine is the monitor's record/replay side (qor/monitor/monitor.h); all of
 *    this runs on the main thread and finds requests again by id.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "log/log.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "tamblor/ruxError.h"

namespace {

/* Marker flags of opcode 131. */
enum : uint32_t {
   MARKER_ANSWER_WHEN_REACHED = 0x1,
   MARKER_IGNORE_WITHOUT_REQUEST = 0x2,
   MARKER_SNAPSHOT_ALLOWED = 0x4,
};
/* Marker kinds: 1 pauses the machine when reached, 2 is a snapshot at the marker. */
const uint32_t kMarkerKindPause = 1;
const uint32_t kMarkerKindSnapshot = 2;
/* What a snapshot at a marker adds to the client's flags. */
const int32_t kMarkerSnapshotFlag = 16;

struct RuxTimeMarker {
   RuxTimeMarker *prev;
   RuxTimeMarker *next;
   uint32_t flags;
   uint32_t kind;
   uint32_t requestId;
   RuxPropList list;   /* owned */
};

struct Markers {
   RuxTimeMarker *head = nullptr;
   RuxTimeMarker *tail = nullptr;
   int32_t count = 0;
};
Markers markers;
bool debuggerAttached = false;

const std::vector<uint8_t> kZeroBody = {0, 0, 0, 0};

uint32_t
Opcode(const RuxServerRequest *request)
{
   return request->message != nullptr ? RuxServerMsg_GetU32(request->message, 23) : 0;
}

RuxError
FromSnapshot(SnapshotError err)
{
   return RuxError_FromSnapshot(SnapshotErrorKind(err), (uint32_t)(err >> 32));
}

/* Replies with the body (may be empty) and the error, then frees the request. */
void
Answer(RuxServerRequest *request, RuxError error, const std::vector<uint8_t> &body = {})
{
   RuxServer_SendReply(request->connection, request->message, (uint32_t)body.size(),
                       body.empty() ? nullptr : body.data(), (uint32_t)error, 0, 0, 0);
   RuxServer_FreeRequest(request);
}

/* Answers with {M, the serialized list} (or its error). */
void
AnswerList(RuxServerRequest *request, const RuxPropList *list)
{
   std::vector<uint8_t> body;
   RuxError err = RuxServer_ListBody(list, &body);
   Answer(request, err, err == RUX_OK ? body : std::vector<uint8_t>());
}

/*
 * The property list of a request: its length word at lengthAt and the
 * list behind it; 10000 for a body shorter than the fixed part, 10001
 * for a list past the body.
 */
RuxError
ReadList(const uint8_t *message, uint64_t lengthAt, RuxPropList *list)
{
   RuxPropList_Init(list);
   RuxBody body = RuxBody_Of(message);
   uint64_t fixed = lengthAt + 4;
   if (body.length < fixed) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   uint32_t length = 0;
   const uint8_t *bytes = nullptr;
   (void)RuxBody_GetU32(body, lengthAt, &length);
   if (RuxBody_GetSlice(body, fixed, length, &bytes) != RUX_OK) {
      return RUX_E_INVALID_MESSAGE_BODY;
   }
   return length > 0 ? RuxPropList_Deserialize(list, bytes, length, false) : RUX_OK;
}

/* An optional 64-bit property: *present false when absent; another error is returned. */
RuxError
GetOptionalInt64(RuxPropList *list, int32_t id, bool *present, int64_t *value)
{
   RuxError err = RuxPropList_GetInt64(list, id, 0, value);
   *present = err == RUX_OK;
   return err == RUX_E_UNRECOGNIZED_PROPERTY ? RUX_OK : err;
}

void
RuxServer_CopyInt64Property(int32_t id, RuxPropList *from, RuxPropList *to)
{
   int64_t value = 0;
   if (RuxPropList_GetInt64(from, id, 0, &value) == RUX_OK) {
      (void)RuxPropList_SetInt64(to, id, value);
   }
}

RuxError
RuxServer_AddMarkerPosition(RuxPropList *list)
{
   MonitorReplayPosition pos = {};
   if (!Monitor_GetReplayPosition(&pos)) {
      return RUX_E_VM_NOT_RECORDING;
   }
   const struct {
      int32_t id;
      int64_t value;
   } values[] = {{RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, pos.elapsedTime},
                 {RUX_PROPERTY_TIMEMARKER_EIP, pos.eip},
                 {RUX_PROPERTY_TIMEMARKER_ECX, pos.ecx},
                 {RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, pos.branchCount}};
   for (const auto &v : values) {
      RuxError err = RuxPropList_SetInt64(list, v.id, v.value);
      if (err != RUX_OK) {
         return err;
      }
   }
   return RUX_OK;
}

RuxError
RuxServer_AddRecordingInfo(RuxPropList *list)
{
   int64_t next = 0;
   MonitorReplayPosition pos = {};
   if (Monitor_GetReplayPosition(&pos)) {
      RollingTierTimes times = {};
      RollingTier_NextTimes(&times);
      int64_t earliest = times.live;
      if (times.recording < earliest) {
         earliest = times.recording;
      }
      if (times.replaying < earliest) {
         earliest = times.replaying;
      }
      next = earliest == INT64_MAX ? 0 : earliest - times.now + pos.elapsedTime;
   }
   int64_t current = 0;
   int64_t limit = 0;
   SessionSize_Limit(&current, &limit);
   RuxError err = RuxPropList_SetInt64(list, RUX_PROPERTY_SNAPSHOT_RECORDING_NEXT_SNAPSHOT, next);
   if (err == RUX_OK) {
      err = RuxPropList_SetInt64(list, RUX_PROPERTY_SNAPSHOT_RECORDING_CURRENT_FILE_SIZE, current);
   }
   if (err == RUX_OK) {
      err = RuxPropList_SetInt64(list, RUX_PROPERTY_SNAPSHOT_RECORDING_QUOTA_MAX_FILE_SIZE,
                                 limit);
   }
   return err == RUX_OK ? RuxServer_AddMarkerPosition(list) : err;
}

RuxError
RuxServer_GetMarkerInfo(uint32_t index, RuxPropList *list)
{
   RuxTimeMarker *m = markers.head;
   for (uint32_t i = 0; m != nullptr && i < index; i++) {
      m = m->next;
   }
   if (m == nullptr) {
      return RUX_E_SNAPSHOT_NOTFOUND;
   }
   for (int32_t id : std::initializer_list<int32_t>{
           RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, RUX_PROPERTY_TIMEMARKER_EIP,
           RUX_PROPERTY_TIMEMARKER_ECX, RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT,
           RUX_PROPERTY_TIMEMARKER_ACTION_TYPE, RUX_PROPERTY_TIMEMARKER_OWNER,
           RUX_PROPERTY_TIMEMARKER_COOKIE}) {
      RuxServer_CopyInt64Property(id, &m->list, list);
   }
   return RUX_OK;
}

bool
IsMarker(const RuxTimeMarker *marker)
{
   for (RuxTimeMarker *m = markers.head; m != nullptr; m = m->next) {
      if (m == marker) {
         return true;
      }
   }
   return false;
}

void
RuxServer_AddMarker(RuxTimeMarker *marker)
{
   marker->prev = markers.tail;
   marker->next = nullptr;
   if (markers.tail != nullptr) {
      markers.tail->next = marker;
   } else {
      markers.head = marker;
   }
   markers.tail = marker;
   markers.count++;
}

/* Unlinks and frees the marker; its request, when still pending, is freed without a reply. */
void
RuxServer_RemoveMarker(RuxTimeMarker *marker)
{
   if (marker->prev != nullptr) {
      marker->prev->next = marker->next;
   } else {
      markers.head = marker->next;
   }
   if (marker->next != nullptr) {
      marker->next->prev = marker->prev;
   } else {
      markers.tail = marker->prev;
   }
   RuxPropList_Free(&marker->list);
   RuxServerRequest *request = nullptr;
   if (RuxServer_FindRequest(marker->requestId, &request)) {
      RuxServer_FreeRequest(request);
   }
   delete marker;
   markers.count--;
}

/* The engine's report on a marker. */
void
RuxServer_OnMarkerEvent(void *data, int32_t event)
{
   RuxTimeMarker *marker = static_cast<RuxTimeMarker *>(data);
   if (!IsMarker(marker)) {
      Log_Message("RuxServer: event %d of a marker that is gone\n", event);
      return;
   }
   RuxServerRequest *request = nullptr;
   bool hasRequest = RuxServer_FindRequest(marker->requestId, &request);
   if ((marker->flags & MARKER_IGNORE_WITHOUT_REQUEST) == 0 || hasRequest) {
      RuxError err;
      switch (event) {
      case 0:
         if (marker->kind == kMarkerKindPause) {
            RuxServer_SetReplayBusy(true);
            err = RUX_OK;
         } else {
            err = RUX_E_NOT_SUPPORTED;
         }
         break;
      case 1:
         err = RUX_E_TIMEMARKER_IN_PAST;
         break;
      case 2:
         err = RUX_E_TIMEMARKER_CANCELED;
         break;
      case 3:
         return;   /* not final: the marker stays */
      default:
         err = RUX_E_FAIL;
         break;
      }
      if (hasRequest && (marker->flags & MARKER_ANSWER_WHEN_REACHED) != 0 &&
          RuxServer_FindRequest(marker->requestId, &request)) {
         Answer(request, err, kZeroBody);
      }
   }
   RuxServer_SendMarkerEvent(nullptr, &marker->list);
   RuxServer_RemoveMarker(marker);
}

/*
 * Cancels the markers whose list matches every criterion given (4213,
 * 4214, 4215, 4211; a marker without the property matches it). A marker
 * whose client waits for its answer gets 3037 first.
 */
RuxError
RuxServer_CancelMarkers(RuxPropList *criteria)
{
   const int32_t ids[] = {RUX_PROPERTY_TIMEMARKER_EIP, RUX_PROPERTY_TIMEMARKER_ECX,
                          RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT,
                          RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME};
   bool given[4] = {};
   int64_t values[4] = {};
   bool any = false;
   for (int i = 0; i < 4; i++) {
      RuxError err = GetOptionalInt64(criteria, ids[i], &given[i], &values[i]);
      if (err != RUX_OK) {
         return err;
      }
      any = any || given[i];
   }
   if (!any) {
      return RUX_OK;
   }
   for (RuxTimeMarker *m = markers.head; m != nullptr;) {
      RuxTimeMarker *next = m->next;
      bool match = true;
      for (int i = 0; i < 4 && match; i++) {
         int64_t value = 0;
         if (given[i] && RuxPropList_GetInt64(&m->list, ids[i], 0, &value) == RUX_OK) {
            match = value == values[i];
         }
      }
      if (match) {
         RuxServerRequest *request = nullptr;
         if ((m->flags & MARKER_ANSWER_WHEN_REACHED) != 0 &&
             RuxServer_FindRequest(m->requestId, &request)) {
            Answer(request, RUX_E_TIMEMARKER_CANCELED, kZeroBody);
         }
         RuxServer_RemoveMarker(m);
      }
      m = next;
   }
   return RUX_OK;
}

void
RuxServer_OnMarkerSnapshotDone(void *data, SnapshotError err, uint32_t uid)
{
   uint32_t id = (uint32_t)(uintptr_t)data;
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the marker snapshot's request %u is gone\n", id);
      return;
   }
   if (SnapshotErrorKind(err) != SNAPSHOT_SUCCESS) {
      Answer(request, FromSnapshot(err));
      return;
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   RuxError e = RuxPropList_SetInt(&list, RUX_PROPERTY_SNAPSHOT_UID, (int32_t)uid);
   if (e != RUX_OK) {
      Answer(request, e);
   } else {
      AnswerList(request, &list);
   }
   RuxPropList_Free(&list);
}

/* An optional property: absent (6000) is no error. */
RuxError
Optional(RuxError err)
{
   return err == RUX_E_UNRECOGNIZED_PROPERTY ? RUX_OK : err;
}

RuxError
RuxServer_TakeMarkerSnapshot(RuxPropList *list, RuxServerRequest *request)
{
   char *name = nullptr;
   char *description = nullptr;
   int32_t clientFlags = 0;
   RuxError err = Optional(RuxPropList_GetString(list, RUX_PROPERTY_SNAPSHOT_DISPLAYNAME, 0, &name));
   if (err == RUX_OK) {
      err = Optional(
         RuxPropList_GetString(list, RUX_PROPERTY_SNAPSHOT_DESCRIPTION, 0, &description));
   }
   if (err == RUX_OK) {
      err = Optional(RuxPropList_GetInt(list, RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS, 0, &clientFlags));
   }
   if (err == RUX_OK) {
      Log_Message("RuxServer: snapshot at a marker (client flags 0x%x)\n",
                  (uint32_t)(clientFlags | kMarkerSnapshotFlag));
      SnapshotError serr = SessionSnapshot_Take(
         name != nullptr ? name : "", description != nullptr ? description : "",
         RuxServer_OnMarkerSnapshotDone, reinterpret_cast<void *>((uintptr_t)request->id));
      if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
         err = FromSnapshot(serr);
      }
   }
   free(name);
   free(description);
   return err;
}

void
RuxServer_OnRecordStateDone(void *data, bool ok)
{
   uint32_t id = (uint32_t)(uintptr_t)data;
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the record/replay end of request %u has no request\n", id);
      return;
   }
   RuxError err = RUX_OK;
   if (!ok) {
      err = Opcode(request) == 113 ? RUX_E_VM_NOT_RECORDING : RUX_E_VM_NOT_REPLAYING;
   }
   Answer(request, err);
}

RuxError
RuxServer_DebuggerError(int32_t status)
{
   switch (status) {
   case 0:
      return RUX_OK;
   case 2:
      return RUX_E_DEBUGGER_REPLAYDEBUGGING_NOT_ALLOWED;
   case 3:
      return RUX_E_DEBUGGER_UNINITIALIZED;
   case 4:
      return RUX_E_DEBUGGER_COMMAND_TOO_LONG;
   default:
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "debugger status %d", status);
   }
}

void
RuxServer_OnDebuggerCommandDone(uint32_t id, int32_t status, const uint8_t *bytes, uint32_t length)
{
   RuxError err = RuxServer_DebuggerError(status);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: the debugger's answer to request %u has no request\n", id);
      return;
   }
   if (err != RUX_OK) {
      Answer(request, err);
      return;
   }
   std::vector<uint8_t> body(8 + (size_t)length);
   RuxServerMsg_PutU32(body.data(), 0, 0);
   RuxServerMsg_PutU32(body.data(), 4, length);
   if (length > 0 && bytes != nullptr) {
      memcpy(body.data() + 8, bytes, length);
   }
   Answer(request, RUX_OK, body);
}

/* The debugger's attach (true) or detach. */
void
AttachOrDetach(RuxServerRequest *request, bool attach)
{
   if (RuxServer_VMNotRunning()) {
      Answer(request, RUX_E_VM_NOT_RUNNING);
      return;
   }
   RuxError err = RuxServer_DebuggerError(attach ? Monitor_DebuggerAttach() : Monitor_DebuggerDetach());
   if (err != RUX_OK) {
      Log_Message("RuxServer: the debugger %s failed (%d)\n", attach ? "attach" : "detach",
                  (int)err);
      Answer(request, err);
      return;
   }
   debuggerAttached = attach;
   Answer(request, RUX_OK, kZeroBody);
   RuxServer_SendEvent(nullptr, nullptr,
                       attach ? RUX_EVENTTYPE_DEBUGGER_ATTACHED : RUX_EVENTTYPE_DEBUGGER_DETACHED);
}

/*
 * The common form of the list requests: refused while the machine does
 * not run, the request's list read (its length word at lengthAt), fn
 * fills the result from it, and the result or the error is answered.
 */
void
ListRequest(RuxServerRequest *request, const uint8_t *message, uint64_t lengthAt,
            const std::function<RuxError(RuxPropList *list, RuxPropList *result)> &fn)
{
   if (RuxServer_VMNotRunning()) {
      Answer(request, RUX_E_VM_NOT_RUNNING);
      return;
   }
   uint32_t id = request->id;
   RuxPropList list;
   RuxPropList result;
   RuxPropList_Init(&result);
   RuxError err = ReadList(message, lengthAt, &list);
   if (err == RUX_OK) {
      err = fn(&list, &result);
   }
   /* Cancelling markers may have answered other requests; this one is found again. */
   if (RuxServer_FindRequest(id, &request)) {
      if (err != RUX_OK) {
         Answer(request, err);
      } else {
         AnswerList(request, &result);
      }
   }
   RuxPropList_Free(&list);
   RuxPropList_Free(&result);
}

}  // namespace

bool
RuxServer_IsDebuggerAttached(void)
{
   return debuggerAttached;
}

int32_t
RuxServer_CountMarkers(void)
{
   return markers.count;
}

void
RuxServer_ResetReplayState(void)
{
   while (markers.head != nullptr) {
      RuxServer_RemoveMarker(markers.head);
   }
   debuggerAttached = false;
}

RuxError
RuxServer_EndRecording(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   Log_Message("RuxServer: request %u ends the recording\n", request->id);
   Monitor_EndRecording(RuxServer_OnRecordStateDone, reinterpret_cast<void *>((uintptr_t)request->id));
   return RUX_OK;
}

RuxError
RuxServer_EndReplay(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   Log_Message("RuxServer: request %u ends the replay\n", request->id);
   Monitor_EndReplay(RuxServer_OnRecordStateDone, reinterpret_cast<void *>((uintptr_t)request->id));
   return RUX_OK;
}

RuxError
RuxServer_PauseOp(RuxServerRequest *request, const uint8_t *message, bool pause)
{
   (void)message;
   Log_Message("RuxServer: request %u %s the machine\n", request->id,
               pause ? "pauses" : "unpauses");
   uint32_t id = request->id;
   RuxServer_SetReplayBusy(pause);
   if (RuxServer_FindRequest(id, &request)) {
      Answer(request, RUX_OK);
   }
   return RUX_OK;
}

RuxError
RuxServer_SetReplayValue(RuxServerRequest *request, const uint8_t *message)
{
   (void)request;
   RuxBody body = RuxBody_Of(message);
   uint32_t kind = 0;
   uint32_t value = 0;
   RuxError err = RuxBody_GetU32(body, 4, &kind);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 8, &value);
   }
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   if (kind != 1) {
      return RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "replay value kind %u", kind);
   }
   Monitor_SetReplayValue(value);
   return RUX_OK;
}

RuxError
RuxServer_SetTimeMarker(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t id = request->id;
   RuxPropList list;
   RuxPropList_Init(&list);
   RuxError err = RUX_OK;
   bool pending = false;
   uint32_t flags = 0;
   uint32_t kind = 0;
   if (RuxServer_VMNotRunning()) {
      err = RUX_E_VM_NOT_RUNNING;
   } else {
      RuxBody body = RuxBody_Of(message);
      (void)RuxBody_GetU32(body, 0, &flags);
      (void)RuxBody_GetU32(body, 4, &kind);
      err = ReadList(message, 8, &list);
   }
   if (err == RUX_OK && kind == kMarkerKindSnapshot) {
      if ((flags & MARKER_SNAPSHOT_ALLOWED) == 0) {
         err = RUX_E_INVALID_ARG;
      } else {
         err = RuxServer_TakeMarkerSnapshot(&list, request);
         pending = err == RUX_OK;
      }
      RuxPropList_Free(&list);
   } else if (err == RUX_OK) {
      bool hasEip = false;
      bool hasEcx = false;
      bool hasBranch = false;
      int64_t eip = 0;
      int64_t ecx = 0;
      int64_t branch = 0;
      err = GetOptionalInt64(&list, RUX_PROPERTY_TIMEMARKER_EIP, &hasEip, &eip);
      if (err == RUX_OK) {
         err = GetOptionalInt64(&list, RUX_PROPERTY_TIMEMARKER_ECX, &hasEcx, &ecx);
      }
      if (err == RUX_OK) {
         err = GetOptionalInt64(&list, RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, &hasBranch, &branch);
      }
      if (err == RUX_OK && !hasBranch) {
         err = RUX_E_INVALID_ARG;
      }
      if (err == RUX_OK && hasEcx) {
         err = RUX_E_NOT_SUPPORTED;
      }
      if (err != RUX_OK) {
         RuxPropList_Free(&list);
      } else {
         RuxTimeMarker *marker = new RuxTimeMarker{nullptr, nullptr, flags, kind, id, list};
         RuxServer_AddMarker(marker);
         /*
          * A marker answered at once is answered before the engine hears
          * of it: the engine may report it (and its request go) at once.
          */
         pending = true;
         if ((flags & MARKER_ANSWER_WHEN_REACHED) == 0) {
            RuxServer_SendReply(request->connection, request->message, 4, kZeroBody.data(), 0, 0,
                                0, 0);
         }
         Monitor_RegisterMarker(RuxServer_OnMarkerEvent, marker, branch, hasEip ? &eip : nullptr);
      }
   } else {
      RuxPropList_Free(&list);
   }
   /* The request may have been answered meanwhile (a snapshot refused at once). */
   if (!pending && RuxServer_FindRequest(id, &request)) {
      Answer(request, err, kZeroBody);
   }
   return RUX_OK;
}

RuxError
RuxServer_AttachDebugger(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   AttachOrDetach(request, true);
   return RUX_OK;
}

RuxError
RuxServer_DetachDebugger(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   AttachOrDetach(request, false);
   return RUX_OK;
}

RuxError
RuxServer_DebuggerCommand(RuxServerRequest *request, const uint8_t *message)
{
   if (RuxServer_VMNotRunning()) {
      Answer(request, RUX_E_VM_NOT_RUNNING);
      return RUX_OK;
   }
   RuxBody body = RuxBody_Of(message);
   uint32_t skip = 0;
   uint32_t length = 0;
   const uint8_t *command = nullptr;
   RuxError err = RuxBody_GetU32(body, 4, &skip);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 8, &length);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetSlice(body, 12 + (uint64_t)skip, length, &command);
   }
   if (err != RUX_OK) {
      Answer(request, RUX_LOG_ERROR(err));
      return RUX_OK;
   }
   Monitor_DebuggerCommand(request->id, command, length, RuxServer_OnDebuggerCommandDone);
   return RUX_OK;
}

RuxError
RuxServer_RecordingProperties(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t opcode = Opcode(request);
   ListRequest(request, message, 4, [opcode](RuxPropList *list, RuxPropList *result) -> RuxError {
      VMMain *vm = Main_GetVMMain();
      bool tracing = vm != nullptr && (vm->replayFlags & MAIN_REPLAY_TRACE) != 0;
      bool trace = false;
      int32_t behavior = 0;
      switch (opcode) {
      case 143:
         return RuxServer_AddRecordingInfo(result);
      case 146:
         return RuxPropList_SetBool(result, RUX_PROPERTY_VM_RECORD_TRACE_ENABLED, tracing);
      case 147:
         if (RuxPropList_GetBool(list, RUX_PROPERTY_VM_RECORD_TRACE_ENABLED, 0, &trace) ==
                RUX_OK &&
             trace != tracing) {
            Monitor_ToggleTrace();
         }
         if (RuxPropList_GetInt(list, RUX_PROPERTY_REPLAY_END_BEHAVIOR, 0, &behavior) ==
             RUX_OK) {
            RuxServer_SetReplayEndBehavior(behavior);
         }
         return RUX_OK;
      default:
         return RUX_OK;
      }
   });
   return RUX_OK;
}

RuxError
RuxServer_MarkerCount(RuxServerRequest *request, const uint8_t *message)
{
   uint32_t opcode = Opcode(request);
   ListRequest(request, message, 4, [opcode](RuxPropList *list, RuxPropList *result) -> RuxError {
      return opcode == 152 ? RuxPropList_SetInt(result, RUX_PROPERTY_TIMEMARKER_COUNT,
                                                markers.count)
                           : RuxServer_CancelMarkers(list);
   });
   return RUX_OK;
}

RuxError
RuxServer_GetMarkers(RuxServerRequest *request, const uint8_t *message)
{
   RuxBody body = RuxBody_Of(message);
   uint32_t kind = 0;
   uint32_t index = 0;
   (void)RuxBody_GetU32(body, 4, &kind);
   (void)RuxBody_GetU32(body, 8, &index);
   ListRequest(request, message, 12, [kind, index](RuxPropList *, RuxPropList *result) -> RuxError {
      if (kind == 1) {
         return RuxServer_AddMarkerPosition(result);
      }
      return kind == 2 ? RuxServer_GetMarkerInfo(index, result) : RUX_E_NOT_SUPPORTED;
   });
   return RUX_OK;
}
