/*
 * toviWin.h --
 *
 *    The Win32 view of the debuggee: the core's raw events turned into
 *    RDebugCommEvents for the debugger's wait, and the per-process state
 *    cache that records, for every event the debugger sees, the thread
 *    contexts, memory ranges, thread data and module data of the guest at
 *    that event, so that questions about an earlier event are answered
 *    from what was recorded when it was met (the guest is elsewhere while
 *    running backwards). Also the debugger's memory read with its
 *    fallbacks (cache, recording, host module images, go-live) and the
 *    list of host module images.
 *
 *    Locks: the state-cache lock (recursive) guards the event list, the
 *    current snapshot and the watched ranges, and is released around the
 *    module-name callback; the module-list lock (recursive) guards the
 *    module list and the process image. Never the module-list lock first.
 */

#pragma once

#include <cstdint>

#include "lib/tovi/tovi.h"
#include "rdebugComm/rdebugComm.h"

/* A DLL name pointer that could not be read: its 4-byte item holds this value itself. */
constexpr uint64_t TOVI_WIN_FAKE_NAME_PTR = 0x7FF0ABC8u;
/* Where the name text given by the module-name callback is held. */
constexpr uint64_t TOVI_WIN_NAME_TEXT = 0x7FF0ABCDu;
/* The name buffer: 261 characters, bytes or UTF-16 units. */
constexpr uint32_t TOVI_WIN_NAME_CHARS = 261;
constexpr uint32_t TOVI_WIN_NAME_BYTES = 2 * TOVI_WIN_NAME_CHARS;

/* The core's register numbers the view uses. */
constexpr int TOVI_REG_EAX = 0;
constexpr int TOVI_REG_ECX = 1;
constexpr int TOVI_REG_EDX = 2;
constexpr int TOVI_REG_EBX = 3;
constexpr int TOVI_REG_ESP = 4;
constexpr int TOVI_REG_EBP = 5;
constexpr int TOVI_REG_ESI = 6;
constexpr int TOVI_REG_EDI = 7;
constexpr int TOVI_REG_EIP = 8;
constexpr int TOVI_REG_EFLAGS = 9;
constexpr int TOVI_REG_SEGCS = 10;
constexpr int TOVI_REG_SEGSS = 11;
constexpr int TOVI_REG_SEGDS = 12;
constexpr int TOVI_REG_SEGES = 13;
constexpr int TOVI_REG_SEGFS = 14;
constexpr int TOVI_REG_SEGGS = 15;

/*
 * The module-name callback: name (TOVI_WIN_NAME_BYTES bytes, in/out),
 * whether it holds UTF-16 (in/out), the DLL's exported name or NULL,
 * its base (low 32 bits). TRUE keeps the (possibly rewritten) name.
 */
typedef bool (*TOVIWinModuleNameFn)(uint8_t *name, bool *unicode, const char *exportedName,
                                    uint32_t base);

/* ---- Exports ---- */

TOVI_EXPORT int TOVIWin_PrepareToDebug(int reserved, uint32_t vm, uint32_t snapshot,
                                       const char *configPath, const char *recordingName,
                                       const char *attachTo, int64_t *ruxError);
/*
 * The next event (*event: a new event, freed with RDebugComm_FreeEvent),
 * its direction (1 forward, 0 reverse); in the reverse direction the
 * start address and thread-local base of an exit-thread event's thread
 * and the name pointer and Unicode flag of an unload-DLL event's module.
 * 0, a core result, or 6 (nothing now; an event was skipped).
 */
TOVI_EXPORT int TOVIWin_GetNextEvent(RDebugCommEvent **event, int *direction, int timeoutMs,
                                     uint64_t *startAddress, uint64_t *threadLocalBase,
                                     uint64_t *imageName, uint8_t *unicode);
/* Frees every event object, the snapshot, the watched ranges, the images. 0. */
TOVI_EXPORT int TOVIWin_Cancel(void);

/* ---- The interposition layer's calls ---- */

int TOVIWinInit(const TOVICallbacks *callbacks);
int TOVIWinTerminate(void);
int TOVIWinStartDebugging(uint64_t pid, const char *imageName);
int TOVIWinAttachToProcess(uint64_t pid);

/* flags 1 (recording) or 3 (may go live); see the fallback chain in toviWin.cpp. */
int TOVIWinReadMemory(int flags, uint64_t address, uint32_t length, void *buffer,
                      uint32_t *lengthRead);
/* Reads a NUL-terminated name of at most 261 characters into buffer (522 bytes). */
void TOVIWinReadString(uint64_t address, bool unicode, uint8_t *buffer);

/* TRUE with a cached (or, forwards, fetched) context; FALSE without a snapshot. */
bool TOVIWinGetThreadContext(uint32_t tid, uint64_t *registers, FLOATING_SAVE_AREA *fp);
/* The cached context, else the core's (0 or its failure). */
int TOVIWinGetThreadContextLive(uint32_t tid, uint64_t *registers, FLOATING_SAVE_AREA *fp);

/* Records an event the debugger meets (or a discovery found). */
void TOVIWinRecordEvent(RDebugCommEvent *event, bool discovered, uint64_t *imageName,
                        uint8_t *unicode);
void TOVIWinDropSnapshot(void);
/* The reverse processing of an event after it was recorded. */
bool TOVIWinStateCache_ProcessEvent(RDebugCommEvent *event, uint64_t *startAddress,
                                    uint64_t *threadLocalBase, uint64_t *imageName,
                                    uint8_t *unicode);

void TOVIWinAddModule(uint64_t imageNameAddress, bool unicode, uint64_t base);
void TOVIWinRemoveModule(uint64_t base);
void TOVIWinFreeModules(void);
bool TOVIWinReadModuleImage(uint64_t address, uint32_t length, void *buffer);
/* The host path of the program's executable (UTF-8; NULL forgets it). */
void TOVIWinSetHostExecutablePath(const char *path);
/* NULL restores the default (TRUE unless the name's first two bytes are zero). */
void TOVIWinSetModuleNameCallback(TOVIWinModuleNameFn callback);
int TOVIWinWatchpointSet(uint64_t address, uint32_t length);
int TOVIWinWatchpointsClear(void);

/* The number of event objects in the list (tests). */
uint32_t TOVIWinStateCacheCount(void);
