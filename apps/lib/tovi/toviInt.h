/*
 * toviInt.h --
 *
 *    Declarations shared inside the debugger control library: the event
 *    caches of reverse execution, the event packet header, the body
 *    conversion, the hex helpers and the reverse-execution queries the
 *    rest of the library asks.
 */

#pragma once

#include "rdebugComm/rdebugComm.h"
#include "lib/tovi/tovi.h"

/* ---- Positions ---- */

constexpr TOVIPosition kTOVIPositionUnset = {~0ull, 0};

/* <0 when a is before b, 0 when equal, >0 after (signed count, then xip). */
int TOVIPositionCompare(const TOVIPosition &a, const TOVIPosition &b);

/* ---- Event records and caches ---- */

constexpr uint32_t TOVI_EVENT_KIND_STOP = 0;      /* "VSAEvent;" */
constexpr uint32_t TOVI_EVENT_KIND_EVENT = 1;     /* "VEvent;" */
constexpr uint32_t TOVI_EVENT_KIND_START = 2;     /* start-of-recording marker */

struct TOVIEventCacheEntry {
   uint32_t kind;
   TOVIPosition position;
   TOVIRawEvent event;
};

constexpr uint32_t TOVI_EVENT_CACHE_SIZE = 1024;

/*
 * A bounded stack of parsed events; it owns the texts of its entries.
 * No lock of its own: the reverse-execution monitor serialises its users.
 */
struct TOVIEventCache {
   uint32_t head;
   uint32_t tail;
   bool full;
   TOVIEventCacheEntry entries[TOVI_EVENT_CACHE_SIZE];
};

void TOVIEventCache_Reset(TOVIEventCache *cache);
uint32_t TOVIEventCache_Count(const TOVIEventCache *cache);
bool TOVIEventCache_IsEmpty(const TOVIEventCache *cache);
/* Takes entry's text; drops (wipes and frees) the oldest when full. 0. */
int TOVIEventCache_Push(TOVIEventCache *cache, const TOVIEventCacheEntry *entry);
/* TOVI_NO_EVENT when empty; else the newest entry, its text the caller's. */
int TOVIEventCache_Pop(TOVIEventCache *cache, TOVIEventCacheEntry *entry);
/* TOVI_NO_EVENT when empty; else a copy of the newest (text still owned). */
int TOVIEventCache_Peek(const TOVIEventCache *cache, TOVIEventCacheEntry *entry);
/* Drops every newest entry whose position is not before pos. */
void TOVIEventCache_TrimFrom(TOVIEventCache *cache, const TOVIPosition &pos);
void TOVIEventCache_Flush(TOVIEventCache *cache);
void TOVIEventCache_Destroy(TOVIEventCache *cache);

/* Zeroes and frees an event text of length bytes; NULL is fine. */
void TOVIFreeEventText(char *text, uint32_t length);

/* ---- Event packets ---- */

/*
 * entry->event holds a whole packet (length counting its NUL). Fills kind
 * and position and replaces the text by the body (the old text freed).
 * 0, or 1 with the entry's text left as it was.
 */
int TOVIRemoteParseEventHeader(TOVIEventCacheEntry *entry);

/*
 * Converts a body of length hex digits (without the NUL) into a new
 * event, freed with RDebugComm_FreeEvent. 0, or 1 with *event untouched.
 */
int TOVIWinConvertRawEvent(const char *body, uint32_t length, RDebugCommEvent **event);

/* ---- Hex helpers ---- */

/*
 * Reads up to n pairs of hex digits at digits; big-endian shifts each pair
 * in as the next less significant byte, otherwise the first pair is the
 * least significant. A pair with one digit contributes it alone and ends
 * the parse. *end (when non-NULL) is after the last digit used.
 */
uint64_t TOVIUtilHexToInt(const char *digits, const char **end, uint32_t n, bool bigEndian);

/*
 * TOVIUtil_HexArrayToString for digits known to hold 2 * n characters
 * before any NUL (a reply whose length was measured): the same bytes,
 * decoded 32 or 8 digits at a time.
 */
void TOVIUtilHexToBytes(const char *digits, uint32_t n, uint8_t *out);

/* ---- Reverse execution (queries) ---- */

bool TOVIReverseIsRunning();
bool TOVIReverseIsReverseThread();

/* ---- Replies of the debug stub (toviReply.cpp) ---- */

constexpr uint32_t TOVI_REGISTER_WIDTH = 4;
constexpr uint32_t TOVI_REGISTER_COUNT = 16;
constexpr size_t TOVI_MONITOR_OUTPUT_SIZE = 8192;

void TOVIUtilStringToHex(const char *text, char *digits);
void TOVIUtilIntToHexLE(uint64_t value, uint32_t n, char *out, char **end);
/*
 * value in lowercase hex digits without leading zeros ("0" for 0), as
 * printf's "%x" gives it, terminated; returns the end (the NUL).
 */
char *TOVIUtilFormatHex(uint64_t value, char *out);

/*
 * An "m" reply to a read of count bytes (count at most 510). 0 with
 * *nRead bytes in out, and *ended set when the read must stop there (an
 * error reply other than 00 and 01, or an empty reply); 1 for "E00"
 * (unreadable), 12 for error 01 (not in the recording). A reply with
 * more bytes than count is 1 and stores nothing.
 */
int TOVICommParseMemoryReply(const char *reply, uint32_t count, uint8_t *out,
                             uint32_t *nRead, bool *ended);
/* A "p" reply: one register, least significant byte first. 0 or 1. */
int TOVICommParseRegisterReply(const char *reply, uint64_t *value);
/*
 * A "g" reply: 16 registers, then (into fp, when non-NULL) the
 * floating-point state; a reply with fewer digits than its 16 registers
 * is 1. fp's upper halves and Cr0NpxState keep the caller's values.
 */
int TOVICommParseAllRegistersReply(const char *reply, uint64_t *regs, FLOATING_SAVE_AREA *fp);
/*
 * The reply to a monitor command: console markers 'O' dropped, hex digits
 * decoded into out (TOVI_MONITOR_OUTPUT_SIZE bytes, NUL-terminated; NULL
 * discards). 1 without the final "OK" or with a foreign character, 4 when
 * the output does not fit out.
 */
int TOVICommParseMonitorOutput(const char *reply, char *out);
/* A process-list entry: 13 at the end of the list, 1 without ','. */
int TOVICommParseProcessEntry(const char *output, uint64_t *pid, char *name, size_t nameSize);
/* "position": 3 for "E00", 1 for anything but "<count>:<xip hex>". */
int TOVICommParsePosition(const char *output, TOVIPosition *pos);
/* "thread-info": "<thread-local base>:<start address hex>", else 1. */
int TOVICommParseThreadInfo(const char *output, uint64_t *threadLocalBase, uint64_t *start);
/* A number in hex ("int-ldrbrkaddr", "int-highuseraddr") or decimal ("int-pid"). */
int TOVICommParseHexNumber(const char *output, uint64_t *value);
int TOVICommParseDecimalNumber(const char *output, uint64_t *value);

/* ---- The command channel (toviComm.cpp) ---- */

#include <atomic>
#include <vector>

#include "lib/ruxWrapper/ruxWrapper.h"   /* the API (tamblor/ruxApi.h), served by the wrapper */

constexpr int TOVI_DIRECTION_FORWARD = 1;
constexpr int TOVI_DIRECTION_REVERSE = 0;

/*
 * The library instance's part that the channel reads and writes. The
 * flags are written by the automation API's callback thread and read by
 * the caller's threads, unlocked: hence atomics.
 */
struct TOVIChannel {
   RuxHandle vm = RUX_INVALID_HANDLE;
   std::atomic<bool> open{false};
   std::atomic<bool> eventReady{false};
   std::atomic<bool> goingLive{false};
   std::atomic<bool> attachReported{false};
   std::atomic<bool> cancelRequest{false};
   std::atomic<int> direction{TOVI_DIRECTION_FORWARD};
   std::atomic<bool> initialized{false};
   TOVICallbacks callbacks{};
   TOVIEventQueue queue;
   TOVIPosition positionCache = kTOVIPositionUnset;
};

TOVIChannel &TOVIChannelGet();

int TOVICommMapRuxError(RuxError error);
void TOVICommMessageDropped();
int TOVICommInit(RuxError *error);
int TOVICommDestroy(bool detach);
int TOVICommSendCommand(size_t length, const char *command, char **reply, size_t *replyLen);
int TOVICommSyncSendCommand(const char *command, size_t length, char **reply, size_t *replyLen,
                            int timeoutMs);
/* Reads an execution packet's acknowledgement (shared with the send). */
int TOVICommHandleExecReply(const char *reply);
int TOVICommSendExecCommand(const char *command, size_t length);
int TOVICommQrcmdCommand(const char *command, char *output);
void TOVICommUpdateEventQueue();
int TOVICommWaitForEvent(int timeoutMs, TOVIRawEvent *event);
/* What the stub's event blob says (size bytes, the signal first). */
void TOVICommHandleStubBlob(const uint8_t *blob, size_t size);
void TOVICommTamblorCallback(RuxHandle handle, int eventType, RuxHandle moreInfo,
                             void *clientData);
/* A power-off of the VM outside a reverse execution is a lost connection. */
void TOVIPowerStateCallback(RuxHandle handle, int eventType, RuxHandle moreInfo,
                            void *clientData);

/* Counts the wait's passes, yields and sleeps (tests only; NULL off). */
struct TOVICommWaitStats {
   int passes;
   int yields;
   int sleeps;
   int sleepsBeforePass200;
};
void TOVICommSetWaitStats(TOVICommWaitStats *stats);

/* ---- Position query and event fetch (toviRemote.cpp) ---- */

/* Clears entry, waits for one packet and parses its header. */
int TOVIRemoteGetEvent(int timeoutMs, TOVIEventCacheEntry *entry);
/* The guest's position; a valid cache answers when the query fails. */
int TOVIRemoteGetPosition(TOVIPosition *pos);
/* Queries until an answer other than "not paused" (3), or 6 after budgetMs. */
int TOVIRemoteWaitForPosition(int budgetMs, TOVIPosition *pos);
void TOVIRemoteResetPosition();
/* Sends "c"; the position cache is invalid after it. */
int TOVIRemoteContinue();
/* Thin monitor-command wrappers: "int-pid", "int-guestinfo", "int-state". */
int TOVIRemoteGetTargetPid(uint64_t *pid);
int TOVIRemoteSetTargetPid(uint64_t pid);
int TOVIRemoteGetGuestInfo(char *buffer, size_t size);
int TOVIRemoteSetGuestInfo(const char *text);
int TOVIRemoteSetPhase(int phase, int stepping);

/* ---- Reverse execution (the calls the core makes) ---- */

/* True while an eventDiscovered callback of a discovery run is running. */
bool TOVIReverseInDiscoveryCallback();
/* Empties both event caches. */
void TOVIReverseFlushCaches();
bool TOVIReverseInitModule();
void TOVIReverseExitModule();
constexpr int TOVI_REVERSE_PHASE_DISCOVERY = 1;
constexpr int TOVI_REVERSE_PHASE_FINAL = 2;
/* Runs a reverse execution towards target; synchronous waits for its end. */
int TOVIReverseExec(bool synchronous, int phase, bool stepping, const TOVIPosition &target);
/*
 * The one event a reverse execution produced, popped under the monitor;
 * 6 when the monitor is not had within timeoutMs (negative: no limit),
 * and when nothing is pending: 1 with a negative time-out, else 6 after
 * timeoutMs.
 */
int TOVIReverseGetNextEvent(int timeoutMs, TOVIEventCacheEntry *entry);
/* The checkpoint named name among the recording's: 23 for two, 24 for none. */
int TOVIRemoteFindCheckpointByName(RuxHandle recording, const char *name, RuxHandle *snapshot);
/* Tests: makes the creation of the reverse-execution thread fail. */
void TOVIReverseSetThreadCreationFails(bool fail);

/* ---- The core (toviCore.cpp, toviExec.cpp) ---- */

enum TOVIState : int {
   TOVI_STATE_UNINITIALIZED = 1,
   TOVI_STATE_INITIALIZED = 2,
   TOVI_STATE_PREPARED = 4,
   TOVI_STATE_RUNNING = 8,
   TOVI_STATE_STOPPED = 16,
   TOVI_STATE_GOING_LIVE = 32,
   TOVI_STATE_LIVE = 64,
};

/* A breakpoint (length 0) or watchpoint, in insertion order. */
struct TOVIBWPEntry {
   TOVIBWPEntry *next;
   uint64_t address;
   uint32_t length;
};

struct TOVIBWPList {
   TOVIBWPEntry *head = nullptr;
};

void TOVIBWPList_Append(TOVIBWPList *list, uint64_t address, uint32_t length);
/* Removes the first entry at address (and of length, when matchLength). */
bool TOVIBWPList_Remove(TOVIBWPList *list, uint64_t address, uint32_t length, bool matchLength);
void TOVIBWPList_Free(TOVIBWPList *list);
size_t TOVIBWPList_Count(const TOVIBWPList *list);
const TOVIBWPEntry *TOVIBWPList_Find(const TOVIBWPList *list, uint64_t address, uint32_t length,
                                     bool matchLength);

/*
 * The library instance's core: the state machine and its lock, the
 * session's handles and positions, the lists of breakpoints and
 * watchpoints. The channel part (callbacks, direction, flags the
 * automation threads read) is TOVIChannel.
 */
struct TOVICore {
   std::atomic<int> state{TOVI_STATE_UNINITIALIZED};
   UserRecMutex lock{};
   UserCondVar cond{};
   RuxHandle host = RUX_INVALID_HANDLE;
   RuxHandle recording = RUX_INVALID_HANDLE;
   TOVIPosition clientPosition = kTOVIPositionUnset;
   std::atomic<bool> loaderExceptionHandled{false};
   std::atomic<bool> unsafeMemory{false};
   std::atomic<bool> remoteMode{false};
   TOVIBWPList breakpoints;
   TOVIBWPList watchpoints;
   uint64_t failingPage = 0;
};

TOVICore &TOVICoreGet();

/* Logs "<name>() succeeded." or "<name>() failed: <result>.". */
void TOVILogResult(const char *name, int result);

/* Whether TOVIStateSet moves from one state to another. */
bool TOVIStateTransitionAllowed(int from, int to);
/* 0, or 1 with the state unchanged when the move is not allowed. */
int TOVIStateSet(int newState);
/*
 * 2 without the lock when uninitialised; else the lock is held on return
 * (0), also when the state is outside mask (26, the state in *stateOut)
 * or go-live mode could not be left (its code).
 */
int TOVIStateCheckAndLock(uint32_t mask, bool wait, int *stateOut);
/* The common epilogue: unlocks (unless uninitialised) and wakes all waiters. */
void TOVIStateUnlock();

int TOVIEnterGoLiveMode();
int TOVILeaveGoLiveMode();
int TOVIBringGuestToClientPosition();
void TOVIUtilInstallBWPs();
int TOVI_ClearSetBreakpointWatchpoint(uint64_t address, uint32_t length, bool set,
                                      bool breakpoint, bool update);
int TOVIReadMemoryWork(uint32_t length, bool goLive, uint64_t address, uint8_t *buffer,
                       uint32_t *lengthRead);

/* The power-on property list of a replay; 0 or 1. */
int TOVIUtilGetCmdLnArgsPropList(RuxHandle *list);

/* ---- Checkpoints of a recording (toviReverse.cpp) ---- */

/* A checkpoint: its display name (the automation API's buffer) and a referenced handle. */
struct TOVICheckpoint {
   char *name;
   TOVIPosition position;
   RuxHandle snapshot;
};

/*
 * The recording's snapshot and, breadth first, every descendant that is a
 * replayable, non-screenshot snapshot of the same session (a child that
 * is not is left out with its subtree), sorted by position. 0 or 1.
 */
int TOVIRemoteListCheckpoints(RuxHandle recording, std::vector<TOVICheckpoint> *out);
/* Releases every name and handle of the list and empties it. */
void TOVIRemoteFreeCheckpoints(std::vector<TOVICheckpoint> *list);
/*
 * The index of the last checkpoint at or before position (strictly
 * before with strict); -1 when there is none.
 */
int TOVIFindCheckpointIndex(const TOVICheckpoint *list, size_t count, const TOVIPosition &position,
                            bool strict);

/* ---- Remote mode: the client's forwarders (toviStub.cpp) ---- */

/*
 * Each TOVI_* call checks its arguments, then, while TOVIStub_IsConnected,
 * returns its forwarder's result: the call made in the proxy.
 */
int TOVIStubInit();
int TOVIStubTerminate();
/*
 * The library's unload: closes the connection and ends the module's loop
 * thread, which runs this library's code and so must not outlive it.
 * Nothing when the module never started.
 */
void TOVIStubUnload();
int TOVIStubPrepareToDebug(const char *configPath, const char *recordingName,
                           const char *attachTo, int64_t *ruxError);
int TOVIStubStartDebugging(uint64_t pid, const char *imageName, int stop);
int TOVIStubAttachToProcess(uint64_t pid, int stop);
int TOVIStubGetNextRawEvent(char **text, size_t *length, int *direction, int timeoutMs);
int TOVIStubAddress(const char *method, uint64_t address);
int TOVIStubAddressAndLength(const char *method, uint64_t address, uint32_t length);
int TOVIStubNoArgs(const char *method);
int TOVIStubInterrupt(int flag);
int TOVIStubAfterLoaderException(int handled);
int TOVIStubSetExecutionDirection(int direction);
int TOVIStubGetExecutionDirection();
int TOVIStubSnapshotTake(const char *name, const char *description);
int TOVIStubReadRegister(int reg, uint64_t *value);
int TOVIStubReadAllRegisters(uint64_t *registers);
int TOVIStubReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                       uint32_t *lengthRead);
int TOVIStubGetProcInfo(int first, uint32_t *pid, char *name, size_t nameSize);
int TOVIStubGetThreadInfo(uint64_t tid, uint64_t *threadLocalBase, uint64_t *startAddress);
/* GetLoaderBreakpointXIP and GetHighestUserAddress: one 64-bit result. */
int TOVIStubGet64(const char *method, uint64_t *value);
