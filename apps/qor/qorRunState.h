/*
 * qorRunState.h --
 *
 *    The run states of the VM process's one machine, their requests and the
 *    run of the powered-on machine. The run-state loop that powers it on
 *    and off until the process is told to quit is qor/startup/qorRunLoop.h.
 *
 *    Run states of the VMMain record (MainRunState), driven by
 *    Main_RunStateLoop:
 *
 *       (no record) --Main_PowerOn--> MAIN_RUN_POWERING_ON
 *       MAIN_RUN_POWERING_ON --a failed power-on (MainPowerOnFailed)-->
 *          MAIN_RUN_POWERED_OFF, record deleted: (no record)
 *       MAIN_RUN_POWERING_ON --Main_RunMachine--> MAIN_RUN_RUNNING
 *          (MAIN_RUN_QUIT stays: Main_RunMachine returns at once)
 *       MAIN_RUN_RUNNING --Main_RequestStop / Main_RequestStopEx-->
 *          MAIN_RUN_POWER_OFF;  --Main_RequestReset--> MAIN_RUN_RESET;
 *          --Main_RequestRevert--> MAIN_RUN_REVERT
 *       MAIN_RUN_RUNNING, MAIN_RUN_RESET, MAIN_RUN_POWER_OFF, MAIN_RUN_REVERT
 *          --Main_RequestQuit--> MAIN_RUN_QUIT (from MAIN_RUN_POWERING_ON or
 *          with no record it calls Main_Exit at once)
 *       any --Main_RunVM ends when the monitor stops running:
 *          Main_PowerOffAndAct--> MAIN_RUN_POWERED_OFF, record deleted, then
 *          by the state it found: MAIN_RUN_RESET Main_PowerOn(true) again,
 *          MAIN_RUN_POWER_OFF wait for the next power-on, MAIN_RUN_QUIT
 *          Main_Exit, MAIN_RUN_REVERT Main_RevertToSnapshot (qor/vmSnapshot)
 *
 *    The requests only record the new state; the loop (through Main_RunVM)
 *    notices it, has the monitor stop the virtual CPUs and acts on it.
 *    Without a monitor layer the machine has no virtual CPUs and counts as
 *    running until a request stops it.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum MainRunState {
   MAIN_RUN_POWERING_ON = 0,
   MAIN_RUN_RUNNING = 1,
   MAIN_RUN_POWERED_OFF = 2,
   MAIN_RUN_RESET = 3,
   MAIN_RUN_POWER_OFF = 4,
   MAIN_RUN_QUIT = 5,
   MAIN_RUN_REVERT = 6,
};

/*
 * The record of a powered-on machine. Its lock is the machine lock
 * (Main_GetMachineLock), live while the record exists.
 */
struct VMMain {
   int runState;
   bool powerCycle;       /* set at power-off when a reset or revert follows */
   bool inputGrabbed;
   int numVCpus;
   int busyCount;
   uint32_t vcpuMask;                      /* (2 << (n - 1)) - 1 for n virtual CPUs */
   uint32_t firstClasses[4];               /* every virtual CPU's first poll class */
   uint32_t secondClasses[4];              /* and its second */
   std::atomic<bool> wakeUpPending{false}; /* the monitor asks to be told on the main thread */
   struct CheckpointCtx *checkpoint = nullptr;  /* the checkpoint handle (state/checkpoint.h) */
   bool lazyRestore = false;                    /* memory restored on demand (kind 6) */
   bool noRestore = false;                      /* this power-on restores no saved state */
   int32_t mainMode = 0;            /* the core's mode word (1: the guest clock is paced) */
   uint32_t timerValue = 0;         /* the guest timer's period, read by the time synchronisation */
   bool sendStartCommand = false;   /* the configuration asks for the tools' start-up command */
   int32_t stopReason = 0;          /* why the machine last stopped running (0-5) */
   uint32_t replayFlags = 0;        /* record/replay flags (MAIN_REPLAY_*) */
   int32_t execUnits = 1;           /* units of the execution record */
   struct NvramStore *nvram = nullptr;  /* the NVRAM store (devices/nvram.h) */
   int32_t guestOS = -1;            /* the guest OS id (0x5000 + n), set by GuestOS_Init */
};

/* Bits of VMMain::replayFlags. */
enum : uint32_t {
   MAIN_REPLAY_STATE_MASK = 0x6,       /* the record/replay state reported to clients */
   MAIN_REPLAY_TRACE = 0x10,           /* tracing of the recording is on */
   MAIN_REPLAY_RESUME = 0x20,          /* a replay to resume after an automation pause */
};

/*
 * The core's pauses of the running machine: a direct pause, and one with
 * a completion (id, paused) and a reason. Without virtual CPUs there is
 * nothing to stop: the direct pause only logs and the other completes at
 * once. Tests install doubles.
 */
typedef void (*MainPauseDoneFn)(uint32_t id, bool paused);
/*
 * Filled by the pause module's default table (qorPause.cpp); Main_SetPauseOps
 * puts another in only for tests.
 */
struct MainPauseOps {
   void (*pause)(void);
   void (*pauseWithDone)(MainPauseDoneFn done, const char *reason);
};
const MainPauseOps *Main_SetPauseOps(const MainPauseOps *ops);
void Main_Pause(void);
void Main_PauseWithDone(MainPauseDoneFn done, const char *reason);

/* The thread-table id of virtual CPU 0. */
enum { VCPU_FIRST_THREAD = 4 };

/*
 * The thread-activity hooks, each a no-op while activity accounting is
 * off: the main thread busy or idle, waiting (up or down), the contention
 * counter (up or down, unless frozen), and a virtual CPU's activity (cpu,
 * -1 for every one; withMain also counts the main thread).
 */
enum MainActivity {
   MAIN_ACTIVITY_BUSY,
   MAIN_ACTIVITY_IDLE,
   MAIN_ACTIVITY_WAITING,
   MAIN_ACTIVITY_CONTENTION,
   MAIN_ACTIVITY_VCPU,
};
void Main_ThreadActivity(MainActivity kind, bool up, int cpu, bool withMain, bool boostFlag);

/* The record of the machine, NULL while none is powered on. */
VMMain *Main_GetVMMain(void);
/* Puts vm in place of the record (tests of the modules that read it); returns the old one. */
VMMain *Main_ReplaceVMMain(VMMain *vm);

/* Whether a machine is powered on. */
bool Main_IsPoweredOn(void);

/*
 * The process's run query: true while it goes on running the machine
 * (a record exists that is powering on or running, no stop, reset,
 * revert or quit asked).
 */
bool Main_GoesOnRunning(void);

/* Requests of the run state; each refuses (logged) in the wrong state. */
void Main_RequestStop(void);
void Main_RequestReset(void);
void Main_RequestRevert(int32_t snapshotId, bool mustBeFalse);
int32_t Main_GetRevertSnapshotId(void);
/* The revert asked for is carried out (Main_GetRevertSnapshotId answers -2 again). */
void Main_ClearRevertSnapshotId(void);

/*
 * A stop that the user interface carries out, unless the monitor says the
 * machine must stop at once (then a plain stop, true); when no user
 * interface takes it, the core's own stop (Main_RequestStop), true while
 * the machine runs or is stopping already. False when a step is pending (a
 * message at severity 2 when quiet, else 3), the machine is off or not
 * running. Main thread only.
 */
bool Main_RequestStopEx(int mode, bool quiet, int argument);

/*
 * Whether a step pending in slot 3 refuses request (a verb: "suspend");
 * the refusal is posted at severity. The requests of the run state and of
 * the layers over it ask this first.
 */
bool Main_StepPending(const char *request, int severity);

/* The product name, version, build string ("build-%05u") and the number 2. */
void Main_GetProductInfo(const char **name, const char **version, char *build, size_t buildSize,
                         int *number);

/* The interface version the VMDB publication and the guest channel report. */
enum { MAIN_INTERFACE_VERSION = 4 };

/* Enters or leaves a busy section; the current poll pass of Main_RunVM ends. */
void Main_SetBusy(bool enter);

/* The poll class Main_RunVM waits in: 3 in a checkpoint phase, 1 while busy, else 0. */
int Main_RunVMPollClass(void);

/* Polls until the virtual CPUs have stopped, stopping them once a request asks for it. */
void Main_RunVM(VMMain *vm);

/* True when a user interface is attached to the process. */
bool Main_HasAttachedUI(void);

/* The idle time in seconds that the loop arms: the setting, capped at 2147. */
int32_t Main_IdleSeconds(void);

/*
 * A host connection has gone: the handler the run-state loop installs
 * (qor/startup/qorRunLoop.h) runs. Unless a host is attached again within the
 * idle time (Main_IdleSeconds), the machine powers off and the process
 * ends, as on SIGINT or SIGTERM, which the run-state loop also takes.
 */
void Main_HostConnectionLost(void);
typedef void (*MainHostLostFn)(void);
/* Installs the handler of Main_HostConnectionLost (NULL: none); returns the one it replaced. */
MainHostLostFn Main_SetHostLostHandler(MainHostLostFn fn);

/* Reads the activity accounting's settings ("qor.activity.*") for the machine powering on. */
void Main_ReadActivitySettings(void);

/* The process priority for the machine's state (poweredOff forces normal). */
void Main_ApplyPriority(bool poweredOff);
/* Stores whether the input is grabbed and re-applies the priority when it changed. */
void Main_SetInputGrabbed(bool grabbed);

/* The longest a pass of the main poll loop waits (Main_RunVM, the run-state loop). */
constexpr int64_t MAIN_POLL_WAIT_US = 1000000;

/* The setting that holds the idle time in seconds. */
#define MAIN_IDLE_SETTING "qor.idleTimeout"
