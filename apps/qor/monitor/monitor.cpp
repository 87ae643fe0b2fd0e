/*
 * monitor.cpp --
 *
 *    The monitor table and its default (see monitor.h).
 */
#include "qor/monitor/monitor.h"

#include "log/log.h"

#include <atomic>

// Shared by the default run entry, run exit, stop and isRunning functions. An installed table does
// not touch it, so it keeps its last value while another table is in place.
static std::atomic<bool> monitorRunning{false};

static void
MonitorDefaultRunEntry(void)
{
   monitorRunning.store(true);
}

static void
MonitorDefaultRunExit(void)
{
   monitorRunning.store(false);
}

static void
MonitorDefaultNothing(void)
{
}

static bool
MonitorDefaultIsRunning(void)
{
   return monitorRunning.load();
}

static void
MonitorDefaultStop(void)
{
   monitorRunning.store(false);
}

static bool
MonitorDefaultNo(void)
{
   return false;
}

static void
MonitorDefaultBusy(bool on)
{
   (void)on;
}

static uint32_t
MonitorDefaultModeWord(void)
{
   return 0;
}

// Initialized by position: a field added to or moved in MonitorOps needs the same change here,
// since neighbours with equal signatures would be swapped without a compile error.
static const MonitorOps monitorDefault = {
   MonitorDefaultRunEntry, MonitorDefaultRunExit, MonitorDefaultNothing,
   MonitorDefaultIsRunning, MonitorDefaultStop,   MonitorDefaultNo,
   MonitorDefaultNo,        MonitorDefaultBusy,   MonitorDefaultNothing,
   MonitorDefaultNothing,   MonitorDefaultModeWord,
};

static const MonitorOps *monitorOps = &monitorDefault;

const MonitorOps *
Monitor_Get(void)
{
   return monitorOps;
}

const MonitorOps *
Monitor_Install(const MonitorOps *ops)
{
   const MonitorOps *previous = monitorOps;
   // The fallback keeps monitorOps from ever being null, which Monitor_IsRecording and
   // Monitor_IsReplaying rely on when they call through it unchecked. The other install functions
   // below follow the same rule. Only the pointer is kept, so an installed table must outlive its
   // use.
   monitorOps = ops != nullptr ? ops : &monitorDefault;
   return previous;
}

static bool
MonitorDefaultMemorySizes(uint64_t *a, uint64_t *b)
{
   *a = 0;
   *b = 0;
   return true;
}

static const MonitorDriverOps monitorDriverDefault = {MonitorDefaultNothing,
                                                      MonitorDefaultMemorySizes};
static const MonitorDriverOps *monitorDriverOps = &monitorDriverDefault;

const MonitorDriverOps *
Monitor_InstallDriverOps(const MonitorDriverOps *ops)
{
   const MonitorDriverOps *previous = monitorDriverOps;
   monitorDriverOps = ops != nullptr ? ops : &monitorDriverDefault;
   return previous;
}

void
Monitor_DriverSetup(void)
{
   monitorDriverOps->driverSetup();
}

bool
Monitor_GetMemorySizes(uint64_t *a, uint64_t *b)
{
   return monitorDriverOps->memorySizes(a, b);
}

/*
 *----------------------------------------------------------------------
 * The execution recorder's module side
 *----------------------------------------------------------------------
 */

static bool
RecorderRegisterNothing(const char *, MonitorRecordFn, void *, void **handle, int32_t *number)
{
   *handle = nullptr;
   *number = -1;
   // Registration succeeds with a null handle and number -1, so a module needs no special path
   // when there is no recorder. The default functions below ignore the handle, so passing the null
   // one on is fine with this table.
   return true;
}

static void
RecorderUnregisterNothing(void *)
{
}

static void
RecorderSlotChangedNothing(void *, int32_t, int32_t)
{
}

static bool
RecorderWriteNothing(void *, int32_t, uint8_t *, size_t)
{
   // Reports success although nothing is stored, so true does not prove that an entry can be read
   // back later.
   return true;
}

static const uint8_t *
RecorderReadNothing(void *, int32_t, size_t *size)
{
   *size = 0;
   // Null with size 0 means that there is no entry; a caller must test the pointer before looking
   // at the header.
   return nullptr;
}

// The one default recorder operation with a visible effect: a failure reported by a module still
// reaches the log.
static void
RecorderFailureLogged(const char *module, const char *what)
{
   Log_Warning("Monitor: the recording of %s is broken: %s\n", module, what);
}

static const MonitorRecorderOps monitorRecorderDefault = {
   RecorderRegisterNothing, RecorderUnregisterNothing, RecorderSlotChangedNothing,
   RecorderWriteNothing,    RecorderReadNothing,       RecorderFailureLogged,
};

static const MonitorRecorderOps *monitorRecorderOps = &monitorRecorderDefault;

const MonitorRecorderOps *
Monitor_InstallRecorderOps(const MonitorRecorderOps *ops)
{
   const MonitorRecorderOps *previous = monitorRecorderOps;
   monitorRecorderOps = ops != nullptr ? ops : &monitorRecorderDefault;
   return previous;
}

const MonitorRecorderOps *
Monitor_GetRecorderOps(void)
{
   // Modules call the recorder through this table directly, unlike the migration and replay
   // operations, which have wrapper functions. Fetching it for each use, rather than keeping the
   // pointer, picks up a table installed later.
   return monitorRecorderOps;
}

/*
 *----------------------------------------------------------------------
 * The monitor's side of a live migration
 *----------------------------------------------------------------------
 */

static bool
MigrationAcceptAll(void)
{
   return true;
}

// The second slot borrows the empty function of the main default table, so the end of a migration
// passes unnoticed.
static const MonitorMigrationOps monitorMigrationDefault = {MigrationAcceptAll,
                                                            MonitorDefaultNothing};

static const MonitorMigrationOps *monitorMigrationOps = &monitorMigrationDefault;

const MonitorMigrationOps *
Monitor_InstallMigrationOps(const MonitorMigrationOps *ops)
{
   const MonitorMigrationOps *previous = monitorMigrationOps;
   monitorMigrationOps = ops != nullptr ? ops : &monitorMigrationDefault;
   return previous;
}

bool
Monitor_AcceptsArrivedState(void)
{
   return monitorMigrationOps->acceptArrived();
}

void
Monitor_MigrationEnded(void)
{
   monitorMigrationOps->migrationEnded();
}

static bool
ReplayNoPosition(MonitorReplayPosition *)
{
   // Leaves the caller's structure unwritten, so its fields mean nothing unless
   // Monitor_GetReplayPosition returned true.
   return false;
}

static void
ReplayEndNothing(MonitorRecordingEndedFn done, void *data)
{
   // The answer comes before Monitor_EndRecording returns. A caller must therefore have data ready
   // beforehand and must not hold anything that done itself needs to take.
   done(data, false);
}

static void
ReplayNoEvent(int32_t)
{
}

static void
ReplayNoUid(uint32_t)
{
}

static const MonitorReplayOps monitorReplayDefault = {ReplayNoPosition, ReplayEndNothing,
                                                      ReplayNoEvent, ReplayNoUid};

static const MonitorReplayOps *monitorReplayOps = &monitorReplayDefault;

const MonitorReplayOps *
Monitor_InstallReplayOps(const MonitorReplayOps *ops)
{
   const MonitorReplayOps *previous = monitorReplayOps;
   monitorReplayOps = ops != nullptr ? ops : &monitorReplayDefault;
   return previous;
}

bool
Monitor_IsRecording(void)
{
   // Tests a single bit, so other bits do not disturb the answer: a mode word of 2 means
   // recording, 4 replaying, and 10 is still recording with the repost bit set. The default word 0
   // makes both tests false.
   return (Monitor_Get()->modeWord() & MONITOR_MODE_RECORDING) != 0;
}

bool
Monitor_IsReplaying(void)
{
   return (Monitor_Get()->modeWord() & MONITOR_MODE_REPLAYING) != 0;
}

bool
Monitor_GetReplayPosition(MonitorReplayPosition *pos)
{
   return monitorReplayOps->position(pos);
}

void
Monitor_EndRecording(MonitorRecordingEndedFn done, void *data)
{
   monitorReplayOps->endRecording(done, data);
}

void
Monitor_PostRecorderEvent(int32_t event)
{
   monitorReplayOps->postEvent(event);
}

void
Monitor_NoteCreatingUid(uint32_t uid)
{
   monitorReplayOps->noteCreatingUid(uid);
}

// The empty braces make every operation null. The wrappers below test their own operation before
// the call, so a table may fill in only some of them, and an operation added later needs such a
// test too.
static const MonitorReplayControlOps monitorControlDefault = {};
static const MonitorReplayControlOps *monitorControlOps = &monitorControlDefault;

const MonitorReplayControlOps *
Monitor_InstallReplayControlOps(const MonitorReplayControlOps *ops)
{
   const MonitorReplayControlOps *previous = monitorControlOps;
   monitorControlOps = ops != nullptr ? ops : &monitorControlDefault;
   return previous;
}

void
Monitor_EndReplay(MonitorRecordingEndedFn done, void *data)
{
   if (monitorControlOps->endReplay != nullptr) {
      monitorControlOps->endReplay(done, data);
   } else {
      // Done is called in either case, here at once with false; a caller waiting for the end of
      // the replay is not left hanging.
      done(data, false);
   }
}

void
Monitor_SetReplayValue(uint32_t value)
{
   if (monitorControlOps->setValue != nullptr) {
      // The value goes only to the installed operation and is not stored, so one set while there
      // is none is lost, even if a table is installed afterwards.
      monitorControlOps->setValue(value);
   }
}

void
Monitor_ToggleTrace(void)
{
   if (monitorControlOps->toggleTrace != nullptr) {
      monitorControlOps->toggleTrace();
   }
}

void
Monitor_RegisterMarker(MonitorMarkerFn fn, void *marker, int64_t branchCount, const int64_t *eip)
{
   if (monitorControlOps->registerMarker != nullptr) {
      monitorControlOps->registerMarker(fn, marker, branchCount, eip);
   } else {
      // The callback runs inside this call, before the caller regains control, so the marker must
      // be fully set up and must tolerate being cancelled during its own registration.
      fn(marker, 2);   /* nothing records: the marker can never be reached */
   }
}

int32_t
Monitor_DebuggerAttach(void)
{
   // Status 3 stands for a debugger that is not set up. Detach and the command wrapper give the
   // same answer, so a client sees one consistent state.
   return monitorControlOps->debuggerAttach != nullptr ? monitorControlOps->debuggerAttach() : 3;
}

int32_t
Monitor_DebuggerDetach(void)
{
   return monitorControlOps->debuggerDetach != nullptr ? monitorControlOps->debuggerDetach() : 3;
}

void
Monitor_DebuggerCommand(uint32_t id, const uint8_t *bytes, uint32_t length,
                        MonitorDebuggerDoneFn done)
{
   if (monitorControlOps->debuggerCommand != nullptr) {
      monitorControlOps->debuggerCommand(id, bytes, length, done);
   } else {
      // Answers at once under the caller's own request id, so the reply can still be matched to
      // its request. The bytes are null and the length 0, so done must not read a reply without
      // checking the length.
      done(id, 3, nullptr, 0);
   }
}
