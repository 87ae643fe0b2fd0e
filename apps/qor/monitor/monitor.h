/*
 * monitor.h --
 *
 *    The operations the VM process core asks of the monitor layer, the part
 *    that runs the virtual CPUs, in one table. The default table stands in
 *    for a machine without virtual CPUs: it counts as running from the
 *    run-entry step until it is asked to stop, records nothing, and its
 *    mode word is 0. Tests install doubles.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

/*
 * Filled by this module's default table (monitor.cpp); Monitor_Install puts
 * another in only for tests.
 */
struct MonitorOps {
   void (*runEntry)(void);          /* the machine starts to run */
   void (*runExit)(void);           /* the run is over */
   void (*signalRunExit)(void);     /* leave the run soon (a stop was requested) */
   bool (*isRunning)(void);         /* whether the virtual CPUs still run */
   void (*stopVCpus)(void);         /* stop them */
   bool (*mustStopNow)(void);       /* the machine cannot wait for its user interface */
   bool (*acceptsActivity)(void);   /* activity changes of the virtual CPUs are taken */
   void (*busy)(bool on);           /* a busy section starts or ends */
   void (*notifyWakeUp)(void);      /* a pending wake-up was seen */
   void (*panicStep)(void);         /* the monitor's part of a panic */
   uint32_t (*modeWord)(void);      /* the record/replay mode word */
};

/* The installed table. */
const MonitorOps *Monitor_Get(void);

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorOps *Monitor_Install(const MonitorOps *ops);

/*
 * The monitor's steps around the host kernel driver, in a table of their
 * own. The default sets nothing up and reports both memory sizes as 0.
 *
 * Filled by this module's default table (monitor.cpp); nothing installs
 * another.
 */
struct MonitorDriverOps {
   void (*driverSetup)(void);                      /* once the main driver is open */
   bool (*memorySizes)(uint64_t *a, uint64_t *b);  /* two memory sizes for the driver */
};

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorDriverOps *Monitor_InstallDriverOps(const MonitorDriverOps *ops);
void Monitor_DriverSetup(void);
bool Monitor_GetMemorySizes(uint64_t *a, uint64_t *b);

/*
 * The execution recorder's side that modules use, in a table of its own:
 * a module registers by name with its record function, notes when one of
 * its slots changed, and writes (recording) or reads back (replaying) log
 * entries of a kind. Each entry begins with the recorder's own header of
 * MONITOR_RECORD_HEADER_SIZE bytes, which the recorder fills. The default
 * records nothing: registering succeeds without a handle, nothing is
 * written and no entry is read.
 */
enum {
   MONITOR_RECORD_HEADER_SIZE = 32,
   MONITOR_RECORD_KIND_SLOT = 5,     /* a module's slot contents */
   MONITOR_MODE_RECORDING = 1u << 1, /* bits of the mode word */
   MONITOR_MODE_REPLAYING = 1u << 2,
   MONITOR_MODE_REPOST_AT_FINISH = 1u << 3,
};

/* The recorder asks the module for slot's contents (recording) or to rebuild them (replaying). */
typedef void (*MonitorRecordFn)(void *data, int32_t slot);

/*
 * Filled by this module's default table (monitor.cpp);
 * Monitor_InstallRecorderOps puts another in only for tests.
 */
struct MonitorRecorderOps {
   bool (*registerModule)(const char *name, MonitorRecordFn fn, void *data, void **handle,
                          int32_t *number);
   void (*unregisterModule)(void *handle);
   void (*slotChanged)(void *handle, int32_t slot, int32_t zero);
   /* entry: size bytes, the first MONITOR_RECORD_HEADER_SIZE the recorder's. */
   bool (*writeEntry)(void *handle, int32_t kind, uint8_t *entry, size_t size);
   /* The next entry of kind with its header, valid until the next read; NULL when none. */
   const uint8_t *(*readEntry)(void *handle, int32_t kind, size_t *size);
   /* The module found an entry it cannot use: the recording is broken. */
   void (*failure)(const char *module, const char *what);
};

/* A 32-bit word of an entry's body, in the host's byte order (entries never leave the host). */
inline void
MonitorRecord_PutWord(uint8_t *at, uint32_t value)
{
   memcpy(at, &value, sizeof value);
}

inline uint32_t
MonitorRecord_GetWord(const uint8_t *at)
{
   uint32_t value;
   memcpy(&value, at, sizeof value);
   return value;
}

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorRecorderOps *Monitor_InstallRecorderOps(const MonitorRecorderOps *ops);
const MonitorRecorderOps *Monitor_GetRecorderOps(void);

/*
 * The monitor's side of a live migration, in a table of its own: whether
 * it takes the state that arrived (a checkpoint of kind 7), and the note
 * that the migration ended. The default takes every state and notes
 * nothing.
 *
 * Filled by this module's default table (monitor.cpp);
 * Monitor_InstallMigrationOps puts another in only for tests.
 */
struct MonitorMigrationOps {
   bool (*acceptArrived)(void);
   void (*migrationEnded)(void);
};

/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorMigrationOps *Monitor_InstallMigrationOps(const MonitorMigrationOps *ops);
bool Monitor_AcceptsArrivedState(void);
void Monitor_MigrationEnded(void);

/*
 * The record/replay engine's side that the snapshot code asks, in a table
 * of its own (whether it records or replays is the mode word's; whether
 * it is busy is Main_CoreValueTest's): the recorder's position, the
 * request that ends a recording, its events and the uid of a snapshot
 * being created. The default has no position, ends no recording (done
 * is called at once with false) and notes nothing.
 */
struct MonitorReplayPosition {
   int64_t elapsedTime;
   int64_t branchCount;
   int64_t eip;
   int64_t ecx;
};
typedef void (*MonitorRecordingEndedFn)(void *data, bool ok);
/*
 * Filled by this module's default table (monitor.cpp);
 * Monitor_InstallReplayOps puts another in only for tests.
 */
struct MonitorReplayOps {
   bool (*position)(MonitorReplayPosition *pos);
   void (*endRecording)(MonitorRecordingEndedFn done, void *data);
   void (*postEvent)(int32_t event);
   void (*noteCreatingUid)(uint32_t uid);
};
/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorReplayOps *Monitor_InstallReplayOps(const MonitorReplayOps *ops);
bool Monitor_IsRecording(void);
bool Monitor_IsReplaying(void);
bool Monitor_GetReplayPosition(MonitorReplayPosition *pos);
void Monitor_EndRecording(MonitorRecordingEndedFn done, void *data);
void Monitor_PostRecorderEvent(int32_t event);
void Monitor_NoteCreatingUid(uint32_t uid);

/*
 * The engine's operations the automation server asks, in a table of
 * their own; a NULL operation (and the default table) behaves as an
 * engine that neither records nor replays: a replay ends with failure
 * at once, values and the trace toggle change nothing, a marker is
 * cancelled (event 2) at once, and the replay debugger answers status 3
 * (not set up) to everything.
 */
/* A time marker's event: 0 reached, 1 in the past, 2 cancelled, 3 not final. */
typedef void (*MonitorMarkerFn)(void *marker, int32_t event);
/* A debugger command's answer: (request id, status, reply bytes, length). */
typedef void (*MonitorDebuggerDoneFn)(uint32_t id, int32_t status, const uint8_t *bytes,
                                      uint32_t length);
/*
 * Filled by nobody in the running process (the empty table of monitor.cpp);
 * Monitor_InstallReplayControlOps puts one in only for tests.
 */
struct MonitorReplayControlOps {
   void (*endReplay)(MonitorRecordingEndedFn done, void *data);
   void (*setValue)(uint32_t value);
   void (*toggleTrace)(void);
   void (*registerMarker)(MonitorMarkerFn fn, void *marker, int64_t branchCount,
                          const int64_t *eip);
   int32_t (*debuggerAttach)(void);
   int32_t (*debuggerDetach)(void);
   void (*debuggerCommand)(uint32_t id, const uint8_t *bytes, uint32_t length,
                           MonitorDebuggerDoneFn done);
};
/* Installs ops (NULL: the default) and returns the table it replaced. */
const MonitorReplayControlOps *Monitor_InstallReplayControlOps(const MonitorReplayControlOps *ops);
void Monitor_EndReplay(MonitorRecordingEndedFn done, void *data);
void Monitor_SetReplayValue(uint32_t value);
void Monitor_ToggleTrace(void);
void Monitor_RegisterMarker(MonitorMarkerFn fn, void *marker, int64_t branchCount,
                            const int64_t *eip);
int32_t Monitor_DebuggerAttach(void);
int32_t Monitor_DebuggerDetach(void);
void Monitor_DebuggerCommand(uint32_t id, const uint8_t *bytes, uint32_t length,
                             MonitorDebuggerDoneFn done);
