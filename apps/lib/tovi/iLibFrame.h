/*
 * iLibFrame.h --
 *
 *    What every replacement of a trapped debugging function shares: the
 *    library's start-up and shut-down (run from the shared library's
 *    constructor and destructor), the per-thread re-entrancy guard and
 *    the pass-through rule, the active flag, and the library's own log.
 *    The trap table and its patching are trapAPI.h's.
 */

#pragma once

#include <cstdint>

#include "lib/tovi/trapAPI.h"

/* Log levels: errors and unexpected calls, information, every intercepted call. */
constexpr uint32_t ILIB_LOG_ERROR = 1;
constexpr uint32_t ILIB_LOG_INFO = 2;
constexpr uint32_t ILIB_LOG_CALLS = 3;

/*
 * The library's log: drops a message above the current level, else
 * sends the line "%-25.25s %4u [%4u]%c%c%s" (function, line, thread id,
 * '*' while active, '!' at level 1, message; cut at 4096 bytes, a newline
 * added when missing and there is room) to the debugger output and the
 * process log.
 */
void ILibLog(const char *file, int line, const char *function, uint32_t level,
             const char *format, ...) __attribute__((format(printf, 5, 6)));

#define ILIB_LOG(level, ...) ILibLog(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

bool ILibIsActive(void);
/* Set and cleared by the control API only. */
void ILibSetActive(bool active);

uint32_t ILibGetLogLevel(void);
void ILibSetLogLevel(uint32_t level);
/*
 * Takes "PELQAR_ILIB_DEBUG_LEVEL": a value of 1 to 3 characters becomes
 * the level through atoi, anything above 3 (unsigned) becomes 3; other
 * values leave the level as it is.
 */
void ILibReadLogLevel(void);

/*
 * Whether a call on this thread goes straight to the real function: the
 * guard is set, or the thread's name begins with "tovi" (case-sensitive).
 */
bool ILibFramePassThrough(void);
/* Sets / clears the calling thread's guard (the process panics when it cannot). */
void ILibFrameEnter(void);
void ILibFrameLeave(void);

/* The trap table of the 36 functions (modules as the table spells them). */
extern TrapAPIModule iLibTrapTable[];
/* Fills the table's entries (once; process attach does it first). */
void ILibTrapTable_Init(void);

/*
 * Process attach: the guard's TLS slot, the log level, the loading thread
 * registered as "TOVI", the table trapped. False when the library cannot
 * be used (no TLS slot, the trap failed); ILibFrame_IsReady tells later.
 */
bool ILibFrame_ProcessAttach(void);
/* The guard's TLS slot and the thread-exit hook (once; the first step of process attach). */
bool ILibFrame_InitGuard(void);
/* Process detach: the table untrapped, the slot freed, the live threads counted. */
void ILibFrame_ProcessDetach(void);
/* Thread detach: the guard set; a "vthread-" entry of the thread released. */
void ILibFrame_ThreadDetach(void);
bool ILibFrame_IsReady(void);
