/*
 * startup.h --
 *
 *    The small pieces the VM process runs while it starts: whether it may
 *    run by itself or must start again through the authorization service,
 *    the start-up question and log lines, the logging set-up, the lock
 *    around a panic, and the device presence by virtual hardware version.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Dictionary;

enum {
   START_ERROR_SIZE = 512,
   START_UPTIME_WAIT_MS = 599999,      /* a host up at most this long may still start the service */
   START_WAIT_TICKS = 180,             /* the waiting dialog's bar: one step a second */
   START_WAIT_PERIOD_US = 1000000,
   START_WAIT_DIALOG = 101,            /* its resource */
   START_WAIT_BAR = 2000,              /* its progress bar control */
   START_WAIT_CANCEL = 2,              /* its cancel command */
   START_WORKING_SET_MIN = 409600,
};

#define START_WORKING_SET_PRIVILEGE "SeIncreaseWorkingSetPrivilege"
#define START_SETTING_WORKING_SET "qor.raiseWorkingSet"
#define START_VMDB_LOG_PATH "qor/logFilename"
#define START_MSG_UNREACHABLE \
   "@&!*@*@(start.serviceUnreachable)The authorization service cannot be reached."
#define START_MSG_BUSY "@&!*@*@(start.serviceBusy)The authorization service is busy."
#define START_MSG_ACCESS_DENIED \
   "@&!*@*@(start.accessDenied)The authorization service denied access to the virtual machine."
#define START_MSG_FAILED \
   "@&!*@*@(start.serviceFailed)%s could not be started through the authorization service: %s"
#define START_MSG_HINT \
   "@&!*@*@(start.hint)%s is about to start the virtual machine."
#define START_MSG_LOG_FAILED "@&!*@*@(start.logFailed)The log file \"%s\" could not be opened."

/* Set by a command-line option: no service check, no message box. */
void Start_SetSkipServiceCheck(void);
/*
 * Whether this process may go on: true when the check is skipped or the
 * process need not go through the authorization service (and the
 * working-set setting is off or the raise succeeded); false after the
 * machine was started again through the service or the start failed and
 * was reported (waiting up to three minutes for a service not reachable
 * yet on a host up for less than ten minutes).
 */
bool Start_CheckService(int argc, char *const *argv);
/* Enables the working-set privilege and sets the working set to 409600 bytes..all memory. */
bool Start_RaiseWorkingSet(void);
/* Unless coreFlag, the start-up hint (answer 1 refuses: false); then the log lines. */
bool Start_AskAndLog(bool coreFlag);
/*
 * The log's settings applied from the configuration, its file opened
 * ("log.fileName", else the default name in the log state's directory, to
 * which the current file moves), and its path published in VMDB.
 */
void Start_InitLogging(void);
/* A process-wide recursive lock taken around a panic's report. */
void PanicLock_Install(void);
void PanicLock_Remove(void);
/* Puts a new empty dictionary in *place and frees the old one. */
void Config_ResetLayerDict(Dictionary **place);

/* The waiting dialog (resource 101) as tests and the poll loop drive it. */
struct StartWaitDialog {
   bool open;
   char title[128];
   int rangeMin, rangeMax, step, position;
   int ticks;
   int result;
   char error[START_ERROR_SIZE];
};
/* Shows the dialog and runs the poll loop until it closes; its result. */
int StartWait_Run(void);
/* The 1000 ms timer: asks the service again; result 1 steps the bar (closing at 180). */
void StartWait_Tick(void);
/* A command of the dialog: 2 (cancel) closes it with result 0. */
void StartWait_Command(int command);
const StartWaitDialog *StartWait_Get(void);

/*
 * Whether the device setting name is on: its boolean value when it is
 * set, else what the virtual hardware's device table says for the
 * configured hardware version.
 */
bool Config_IsDevicePresent(const char *name);
/* Whether the configured virtual hardware version (default 1) is version. */
bool Config_IsHWVersion(int version);
/* Whether "config.version" is 8 or later: state and undo points are kept with the snapshots. */
bool Config_IsVersionAtLeast(void);
