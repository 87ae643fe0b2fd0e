/*
 * panic.h --
 *
 *    The one way to stop the process: Panic and its settings, and the
 *    assertion forms that code hands to it with the source file and line.
 *    A panic never returns; a panic raised while one is running ends the
 *    process at once with exit code 1.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

/*
 * No printf format attribute: the format language has sizes ("I64", "I")
 * and "%S" for UTF-16 strings that the compiler does not know.
 */
[[noreturn]] void Panic(const char *fmt, ...);
[[noreturn]] void PanicV(const char *fmt, va_list args);

/*
 * A program's own panic sequence: once installed (first thing in main),
 * Panic and PanicV hand it the format and the arguments; it must not
 * return. NULL puts the sequence below back.
 */
typedef void (*PanicImplFn)(const char *fmt, va_list args);
void Panic_SetImpl(PanicImplFn impl);

/* Called with true before a panic's report to the user and with false after it. */
typedef void (*PanicHookFn)(bool before);
void Panic_SetHook(PanicHookFn hook);
PanicHookFn Panic_GetHook(void);

/*
 * Posts the report of an unrecoverable error (the formatted message, where
 * the log and core files are, how to ask for support) through the message
 * layer at error severity, when reports are enabled. Returns.
 */
void Panic_Fatal(const char *fmt, ...);

/* Reads the panic settings from preferences (the fullscreen program). */
void Panic_Init(void);

/*
 * The settings the VM process's panic reads. Code that has already told
 * the user about a fatal condition clears the report (and, when no core
 * file is wanted, the core dump) before it panics.
 */
bool Panic_GetMsgEnabled(void);
void Panic_SetUserNotice(bool enabled);
bool Panic_GetCoreDumpOnPanic(void);
void Panic_SetCoreDumpOnPanic(bool coreDump);
uint32_t Panic_GetCoreDumpFlags(void);
void Panic_SetCoreDumpFlags(uint32_t flags);

/* The core file the core-dump writer recorded (borrowed), or NULL. */
const char *Panic_GetCoreDumpFileName(void);
/* Replaces the recorded name with a copy of name; NULL clears it. */
void Panic_SetCoreDumpFileName(const char *name);

/*
 * Whether a crash should be passed on to a debugger: "panic.breakOnPanic"
 * 0 never, 1 when a debugger is attached, anything else always.
 */
bool Panic_GetBreakOnPanic(void);

/* When Panic_GetBreakOnPanic says so, logs a warning and breaks into the debugger. */
void Panic_BreakIfWanted(void);

/*
 * With loop on panic set, prints the process id to stderr and sleeps until
 * a debugger clears the flag; otherwise returns at once.
 */
void Panic_LoopOnPanic(void);

/* Warns the process's GDI and USER object counts when user32 can tell them. */
void Panic_LogGuiResources(void);

/* Assertion forms: each passes the source file and line to Panic. */
#define ASSERT_BUG(bug, cond) \
   do { if (!(cond)) Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug)); } while (0)
#define ASSERT(cond) ASSERT_BUG(0, cond)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__)
#define NOT_IMPLEMENTED_BUG(bug) \
   Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__)
#define NOT_REACHED_BUG(bug) \
   Panic("NOT_REACHED %s:%d bugNr=%d\n", __FILE__, __LINE__, (int)(bug))
#define PANIC() Panic("PANIC %s:%d\n", __FILE__, __LINE__)
#define MEM_ALLOC_PANIC() Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__)
