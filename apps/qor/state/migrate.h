/*
 * migrate.h --
 *
 *    The live-migration state of the running machine: the process's
 *    migration record and its state word, the progress published for
 *    clients, the checkpoint stream through the migration transport
 *    (qor/state/migrateTransport.h), the destination's wait for the
 *    transfer with a deadline that moves with progress, the source's
 *    retry timer, and the one place a migration ends (Migrate_Fail).
 *
 *    States (the record's state word): MIGRATE_NONE; 1-4 source and
 *    MIGRATE_SOURCE_FINAL; MIGRATE_DEST_FIRST, MIGRATE_DEST_STATE7,
 *    MIGRATE_DEST_WAITING, MIGRATE_DEST_TRANSFER, MIGRATE_DEST_COMPLETE and
 *    MIGRATE_DEST_FINAL. Every move goes through Migrate_ChangeState, which
 *    warns about a move backwards or across the two sides:
 *
 *       MIGRATE_NONE --Migrate_Begin--> 1..4 (source) or MIGRATE_DEST_FIRST,
 *          MIGRATE_DEST_STATE7 (destination)
 *       MIGRATE_DEST_FIRST, 7 --Migrate_StartDestination:
 *          Migrate_WaitForTransfer--> MIGRATE_DEST_WAITING --the first
 *          progress--> MIGRATE_DEST_TRANSFER --finished--> MIGRATE_DEST_COMPLETE
 *       1..4 --Migrate_Fail, Migrate_AbortEarly (1, 2), Migrate_Teardown--> MIGRATE_SOURCE_FINAL
 *       MIGRATE_DEST_* --Migrate_Fail (a transport error, the time-out, a
 *          refused state, an arrived machine the process does not run),
 *          Migrate_Teardown--> MIGRATE_DEST_FINAL
 *       any unfinished --Migrate_PowerOffCheck, Migrate_CheckpointCheck:
 *          Migrate_Fail--> the side's final state
 *       any --Migrate_Cleanup (at once, or deferred to Migrate_Teardown),
 *          Migrate_Reset--> MIGRATE_NONE
 *
 *    The recorded failure kind survives the clean-up. Everything runs on
 *    the main thread; the destination's wait runs the poll loop itself.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct DumperState;
struct MigrateProgress;

enum {
   MIGRATE_NONE = 0,
   MIGRATE_SOURCE_FINAL = 5,
   MIGRATE_DEST_FIRST = 6,
   MIGRATE_DEST_STATE7 = 7,
   MIGRATE_DEST_WAITING = 8,
   MIGRATE_DEST_TRANSFER = 9,
   MIGRATE_DEST_COMPLETE = 10,
   MIGRATE_DEST_FINAL = 11,
};

/* Failure kinds. */
enum {
   MIGRATE_FAIL_TRANSPORT = 1,
   MIGRATE_FAIL_MEMORY = 2,
   MIGRATE_FAIL_REFUSED = 3,
   MIGRATE_FAIL_TIMEOUT = 4,
   MIGRATE_FAIL_DEST_EARLY = 5,
   MIGRATE_FAIL_SOURCE_EARLY = 6,
   MIGRATE_FAIL_UNFINISHED = 7,
   MIGRATE_FAIL_CODE_BASE = 268435456,
};

enum {
   MIGRATE_STREAM_BUFFER = 32768,
   MIGRATE_STREAM_CHUNK = 16384,
   MIGRATE_TEXT_SIZE = 1024,
};

#define MIGRATE_SETTING_TRANSFER_TIMEOUT "migration.transferTimeout"
#define MIGRATE_SETTING_PROGRESS_TIMEOUT "migration.progressTimeout"
#define MIGRATE_SETTING_RETRIES "migration.sourceRetries"
#define MIGRATE_SETTING_RETRY_WAIT "migration.sourceRetryWait"
#define MIGRATE_SETTING_ARRIVAL_SNAPSHOT "migration.snapshotOnArrival"
#define MIGRATE_SETTING_SAVED "migration.keepDiskCache"
#define MIGRATE_SNAPSHOT_NAME "Arrived by migration"
/*
 * The machine tree's migration status: under "status/to/" or
 * "status/from/" the state word, the machine's identifier word and the
 * percent; a failure goes to "lastStatus/".
 */
#define MIGRATE_VMDB_STATUS "qor/migrateState/status/"
#define MIGRATE_VMDB_LAST "qor/migrateState/lastStatus/"

#define MIGRATE_MSG_FAILED "@&!*@*@(migrate.failed)The migration failed: %s"
#define MIGRATE_MSG_TIMEOUT \
   "@&!*@*@(migrate.timeout)The migration stopped making progress and was given up."
#define MIGRATE_MSG_TIMEOUT_START \
   "@&!*@*@(migrate.timeoutStart)The migration did not start in time."
#define MIGRATE_MSG_NO_CLIENT \
   "@&!*@*@(migrate.noClient)The migration was given up: no client is connected."
#define MIGRATE_MSG_REFUSED \
   "@&!*@*@(migrate.refused)The virtual machine that arrived by migration cannot run here."
#define MIGRATE_STATUS_TO "@&!*@*@(migrate.statusTo)Migrating machine %u away (migration %u): %d%%"
#define MIGRATE_STATUS_FROM "@&!*@*@(migrate.statusFrom)Receiving machine %u (migration %u): %d%%"
#define MIGRATE_MSG_UNFINISHED \
   "@&!*@*@(migrate.unfinished)The virtual machine stopped while its migration was unfinished."

/* The clock and sleep the wait uses (tests install a fake clock). */
typedef uint64_t (*MigrateClockFn)(void);
typedef void (*MigrateSleepFn)(uint64_t microseconds);
void Migrate_SetClock(MigrateClockFn now, MigrateSleepFn sleep);

/* Set-up of a migration: its type, id and the machine's identifier word. */
void Migrate_Begin(int32_t state, uint32_t type, uint64_t id, uint32_t machineId);

bool Migrate_IsActive(void);
bool Migrate_IsSource(void);
bool Migrate_IsDestination(void);
int Migrate_Direction(void);
bool Migrate_DestinationInState7(void);
int Migrate_GetType(void);
bool Migrate_TypeIs3(void);
bool Migrate_HasFailed(void);
int32_t Migrate_GetFailure(void);
void Migrate_DeferCleanup(void);
int32_t Migrate_GetState(void);
uint64_t Migrate_GetId(void);
/* The stream's refills from the transport so far (reads not served by the buffer). */
uint64_t Migrate_StreamRefillCount(void);
/* A running migration's state change: logged; warned about when it goes back or crosses sides. */
void Migrate_ChangeState(int32_t state);
/*
 * Sets the state word, the type and the failure mark at once (the
 * migration's set-up from outside, and tests); nothing is logged.
 */
void Migrate_SetState(int state, int type, bool failed);
/* Forgets everything, the recorded failure too (tests and a new process). */
void Migrate_Reset(void);

/* The transfer phase's percent (0..98) of a progress record. */
int Migrate_ProgressPercent(const MigrateProgress *record);
void Migrate_PublishProgress(int percent);

/* Ends the migration with a failure kind and code; the text formatted from fmt. */
void Migrate_Fail(int kind, int code, const char *fmt, ...);
void Migrate_Cleanup(void);
void Migrate_Teardown(void);
bool Migrate_AbortEarly(void);
bool Migrate_PowerOffCheck(void);
bool Migrate_CheckpointCheck(void);
bool Migrate_CheckpointAllowed(int phase);

/* The destination's wait for the transfer; true when it completed. */
bool Migrate_WaitForTransfer(void);
/*
 * The destination's run (arrival): waits for the transfer, restores the
 * core group, lets the monitor refuse an arrived state of kind 7 and asks
 * the run query twice; true when the arrived machine runs on (then the
 * arrival snapshot is taken and the clean-up is left to the teardown).
 * Either answer of the run query being false fails the migration.
 */
bool Migrate_StartDestination(void);
/* With the recorder active and the arrival-snapshot setting on, a snapshot of the arrived machine. */
void Migrate_SnapshotAfterArrival(void);
/* The word published for a state (0..11): "none", "ready", "init", "waiting", "precopy", "checkpt". */
const char *Migrate_StateText(int32_t state);
/* The migration's status text id, 0 when none. */
int Migrate_GetStatusText(void);
/* The source's retry timer. */
void Migrate_SourceTimer(void *data);

/*
 * The checkpoint dumper's open function for the migration stream:
 * installs the stream functions; NULL without a migration id.
 * userData: non-NULL for the writing side.
 */
void *Migrate_OpenStream(DumperState *dumper, const char *path, bool create, int access,
                         void *userData);
