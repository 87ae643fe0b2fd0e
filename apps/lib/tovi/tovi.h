/*
 * tovi.h --
 *
 *    The exported interface of the debugger control library "tovi.dll":
 *    the types it hands to its clients, its result codes, the event
 *    queue's exports and the hex helper export. Every export returns one
 *    of the result codes below, 0 for success.
 */

#pragma once

#include <cstddef>
#include <cstdint>

#include "sync/userlock.h"

#define TOVI_EXPORT extern "C" __attribute__((visibility("default")))

/* Result codes of the TOVI_*, TOVIWin_* and TOVIEventQueue_* calls. */
enum TOVIResult : int {
   TOVI_SUCCESS = 0,
   TOVI_FAILURE = 1,
   TOVI_NOT_INITIALIZED = 2,
   TOVI_NOT_PAUSED = 3,
   TOVI_COMMAND_TOO_LONG = 4,
   TOVI_QUEUE_EMPTY = 5,
   TOVI_TIMEOUT = 6,
   TOVI_EMPTY_INTERRUPT_REPLY = 7,
   TOVI_NO_EVENT = 8,
   TOVI_REVERSE_RUNNING = 9,
   TOVI_NOT_SET = 10,
   TOVI_REVERSE_CANCELED = 11,
   TOVI_MEMORY_NOT_PRESENT = 12,
   TOVI_END_OF_PROCESS_LIST = 13,
   TOVI_REPLAY_NOT_ALLOWED = 14,
   TOVI_DEBUGGER_NOT_INITIALIZED = 15,
   TOVI_DEBUGGER_COMMAND_TOO_LONG = 16,
   TOVI_LOST_CONNECTION = 17,
   TOVI_GO_LIVE_TOO_EARLY = 18,
   TOVI_INVALID_ARGUMENT = 19,
   TOVI_REMOTE_CALL_FAILED = 20,
   TOVI_REMOTE_AUTH_FAILED = 21,
   TOVI_WRONG_STATE = 22,
   TOVI_DUPLICATE_CHECKPOINT = 23,
   TOVI_NO_SUCH_CHECKPOINT = 24,
   TOVI_START_OF_RECORDING = 25,
   TOVI_UNEXPECTED_STATE = 26,
   TOVI_CHANNEL_NOT_OPEN = 27,
};

/*
 * A replay position: ordered by branch count as a signed number, then by
 * xip as an unsigned one. Unset is branch count -1 (all bits) and xip 0.
 */
struct TOVIPosition {
   uint64_t branchCount;
   uint64_t xip;
};

/* An event text and its length counting the terminating NUL. */
struct TOVIRawEvent {
   char *text;
   uint32_t length;
};

/* One entry of the event queue; the queue owns buffer while it holds it. */
struct TOVIEventQueueEntry {
   TOVIEventQueueEntry *next;
   void *buffer;
   uint32_t length;
};

/* The locked FIFO of event texts, oldest first. */
struct TOVIEventQueue {
   UserMutex mutex;
   TOVIEventQueueEntry *head;
};

/* The client's callback table handed to TOVI_Init: 14 pointer-sized words. */
struct TOVICallbacks {
   void (*attach)(int error, TOVIRawEvent *event, void *clientData);
   void *attachClientData;
   bool (*preattach)(void *clientData);
   void *preattachClientData;
   void (*status)(int, int, int);
   void (*lostQorConnection)(void);
   void (*guestGoingLive)(void);
   void (*driverIncompatible)(void);
   void (*connectBegin)(void);
   void (*connectIssued)(void);
   void *unused;
   bool (*likelyToBreak)(TOVIRawEvent *event);
   void (*eventAvailable)(void);
   void (*eventDiscovered)(TOVIRawEvent *event);
};
static_assert(sizeof(TOVICallbacks) == 14 * sizeof(void *));

typedef void (*TOVIEventQueueMapFn)(void *buffer, uint32_t length, void *userData);

TOVI_EXPORT int TOVIEventQueue_InitQueue(TOVIEventQueue *queue);
/* Forgets the entries without freeing them, and destroys the mutex. */
TOVI_EXPORT int TOVIEventQueue_DestroyQueue(TOVIEventQueue *queue);
/* Appends buffer (length bytes) at the tail; the queue takes the buffer. */
TOVI_EXPORT int TOVIEventQueue_Enqueue(TOVIEventQueue *queue, void *buffer, uint32_t length);
/*
 * Removes the oldest entry; its buffer (malloc'd) now belongs to the
 * caller. TOVI_QUEUE_EMPTY, outputs untouched, when there is none, and
 * also while a reverse execution runs and the caller is not its thread.
 */
TOVI_EXPORT int TOVIEventQueue_Dequeue(TOVIEventQueue *queue, void **buffer, uint32_t *length);
/* Removes every entry; with wipe each buffer is zeroed and freed. */
TOVI_EXPORT int TOVIEventQueue_DequeueAll(TOVIEventQueue *queue, int wipe);
TOVI_EXPORT int TOVIEventQueue_QueueLength(TOVIEventQueue *queue, uint32_t *count);
/* Calls fn for each entry, oldest first, with the queue's mutex held. */
TOVI_EXPORT void TOVIEventQueue_MapQueue(TOVIEventQueue *queue, TOVIEventQueueMapFn fn,
                                         void *userData);

/* Decodes n pairs of hex digits into n bytes; adds no NUL. */
TOVI_EXPORT int TOVIUtil_HexArrayToString(const char *digits, uint32_t n, uint8_t *out);

/* ---- The core: session, state machine, debuggee control ---- */

struct FLOATING_SAVE_AREA;

/* flags must be 0; callbacks may be NULL (all zero, likelyToBreak TRUE). */
TOVI_EXPORT int TOVI_Init(int flags, const TOVICallbacks *callbacks);
TOVI_EXPORT int TOVI_Terminate(void);
/*
 * Opens the VM (vm 0: by configPath), finds the recording, begins its
 * replay paused from snapshot (0: the recording, or the checkpoint
 * attachTo) and attaches the debug stub; *ruxError gets the last
 * automation error.
 */
TOVI_EXPORT int TOVI_PrepareToDebug(int reserved, uint32_t vm, uint32_t snapshot,
                                    const char *configPath, const char *recordingName,
                                    const char *attachTo, int64_t *ruxError);
TOVI_EXPORT int TOVI_StartDebugging(uint64_t pid, const char *imageName, int stop);
TOVI_EXPORT int TOVI_AttachToProcess(uint64_t pid, int stop);
TOVI_EXPORT int TOVI_IgnoreProcess(void);
/* The next event text (freed with TOVI_FreeRawEvent) and its length without the NUL. */
TOVI_EXPORT int TOVI_GetNextRawEvent(char **text, size_t *length, int *direction,
                                     int timeoutMs);
TOVI_EXPORT int TOVI_FreeRawEvent(char *text, size_t length);
TOVI_EXPORT int TOVI_AfterLoaderException(int handled);
TOVI_EXPORT int TOVI_Cancel(void);
TOVI_EXPORT int TOVI_Kill(void);
TOVI_EXPORT int TOVI_Detach(void);
TOVI_EXPORT int TOVI_SnapshotTake(const char *name, const char *description);
/* nameSize at most 260. */
TOVI_EXPORT int TOVI_GetProcInfo(int first, uint32_t *pid, char *name, size_t nameSize);
/* Not supported: 1. */
TOVI_EXPORT int TOVI_WriteMemory(uint64_t address, uint32_t length, const void *buffer);
TOVI_EXPORT int TOVI_SetTargetProc(uint64_t pid);

/* Direction: 1 forward, 0 reverse. */
TOVI_EXPORT int TOVI_SetExecutionDirection(int direction);
TOVI_EXPORT int TOVI_GetExecutionDirection(void);
TOVI_EXPORT int TOVI_ExecContinue(uint64_t address);
TOVI_EXPORT int TOVI_ExecStep(uint64_t address);
TOVI_EXPORT int TOVI_Interrupt(int flag);
TOVI_EXPORT int TOVI_SetBreakpoint(uint64_t address);
TOVI_EXPORT int TOVI_ClearBreakpoint(uint64_t address);
TOVI_EXPORT int TOVI_SetWatchpoint(uint64_t address, uint32_t length);
TOVI_EXPORT int TOVI_ClearWatchpoint(uint64_t address, uint32_t length);
TOVI_EXPORT int TOVI_ClearAllBreakpoints(void);
TOVI_EXPORT int TOVI_ClearAllWatchpoints(void);
TOVI_EXPORT int TOVI_SetTid(uint64_t tid);
/* Registers 0-15 (eax ... gs, 8 the eip) or 72. */
TOVI_EXPORT int TOVI_ReadRegister(int reg, uint64_t *value);
TOVI_EXPORT int TOVI_ReadAllRegisters(uint64_t *registers, FLOATING_SAVE_AREA *fp);
/* flags: bit 0 from the recording, bit 1 through a go-live; length 1-0x20000. */
TOVI_EXPORT int TOVI_ReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                                uint32_t *lengthRead);
TOVI_EXPORT int TOVI_GetLoaderBreakpointXIP(uint64_t *address);

/* Not exported. */
int TOVI_GetHighestUserAddress(uint64_t *address);
int TOVI_GetThreadInfo(uint64_t tid, uint64_t *threadLocalBase, uint64_t *startAddress);

/* ---- Remote mode ---- */

/*
 * Connects the library to a proxy at host (NULL: "localhost") and port
 * (its low 16 bits; 0: 9932) and authenticates with passcode; from then
 * on the TOVI_* calls run in the proxy. 0, 19 without a passcode or with
 * an empty one, 21 for a wrong passcode, else the failed step's code (20
 * for D-Bus failures).
 */
TOVI_EXPORT int TOVIStub_Connect(const char *host, uint32_t port, const char *passcode);
/* Closes the connection; the calls run locally again. 0. */
TOVI_EXPORT int TOVIStub_Disconnect(void);
TOVI_EXPORT bool TOVIStub_IsConnected(void);

/*
 * Whether the library can start here (TOVI_Init, then TOVI_Terminate), so
 * that a proxy that cannot serve says so before it asks for a passcode:
 * 0, or 1 after a console line that names the log with the reason.
 */
TOVI_EXPORT int TOVIProxy_CheckLibrary(void);
/*
 * Reads a passcode twice without echo into *passcode (caller frees),
 * asking again after an empty one; 0, or 1.
 */
TOVI_EXPORT int TOVIProxy_PromptForPasscode(char **passcode);
/*
 * Serves the library to remote clients at host and port until
 * TOVIProxy_Stop; overwrites passcode with zeros. 0 after the stop, 19
 * without a passcode or with an empty one, 1 when the service could not
 * start.
 */
TOVI_EXPORT int TOVIProxy_Start(const char *host, uint32_t port, char *passcode);
/* Asks a running (or starting) proxy to end. 0. */
TOVI_EXPORT int TOVIProxy_Stop(void);
