/*
 * platProcess.h --
 *
 *    The running process: its id, its executable's path, and the abrupt
 *    exit that skips every clean-up; and child processes as
 *    CreateProcessW starts them: the command line split into arguments
 *    by the rules of the Windows C run time, a handle that a wait sees
 *    signalled when the child has ended, and its exit code.
 *
 *    Failures return false / NULL and leave the Windows error as the
 *    thread's last error: 2 no such program, 5 not executable, 87 a bad
 *    argument, 193 not a program this host runs, 8 out of resources.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

uint32_t PlatProcess_GetId(void);

/* The full path of the running executable as a new string, or NULL. */
char *PlatProcess_GetExePath(void);

/* Priority classes of a process (GetPriorityClass / SetPriorityClass). */
enum : uint32_t {
   PLAT_IDLE_PRIORITY_CLASS = 64,
   PLAT_NORMAL_PRIORITY_CLASS = 32,
   PLAT_HIGH_PRIORITY_CLASS = 128,
};

/*
 * The running process's priority class: its nice level read back as a
 * class (below 0 HIGH, above 9 IDLE, else NORMAL).
 */
uint32_t PlatProcess_GetPriorityClass(void);

/*
 * Sets the running process's priority class as a nice level: NORMAL 0,
 * HIGH -10, IDLE 19. False with 87 for another class, with 5 when the
 * host refuses the level (raising needs a privilege).
 */
bool PlatProcess_SetPriorityClass(uint32_t priorityClass);

/* Ends the process at once: no exit handlers, no flushing of streams. */
[[noreturn]] void PlatProcess_ExitAbruptly(int code);

/* Creation flags (CreateProcessW) this layer knows. */
enum : uint32_t {
   PLAT_CREATE_SUSPENDED = 0x00000004,
   PLAT_DETACHED_PROCESS = 0x00000008,
   PLAT_CREATE_NEW_CONSOLE = 0x00000010,
   PLAT_CREATE_NEW_PROCESS_GROUP = 0x00000200,
   PLAT_CREATE_UNICODE_ENVIRONMENT = 0x00000400,
   PLAT_CREATE_NO_WINDOW = 0x08000000,
};

/* STARTUPINFO flags. */
enum : uint32_t {
   PLAT_STARTF_USESHOWWINDOW = 0x00000001,
   PLAT_STARTF_USESTDHANDLES = 0x00000100,
};

/* GetExitCodeProcess's answer for a child that still runs. */
enum : uint32_t { PLAT_STILL_ACTIVE = 259 };

/*
 * The STARTUPINFO fields this host has a use for. With
 * PLAT_STARTF_USESTDHANDLES the child's standard input, output and error
 * are these host descriptors (-1: the parent's own); windows are not
 * shown here, so showWindow is accepted and ignored.
 */
struct PlatStartupInfo {
   uint32_t cb;
   uint32_t flags;
   uint16_t showWindow;
   int stdInput;
   int stdOutput;
   int stdError;
};

/* PROCESS_INFORMATION. */
struct PlatProcessInformation {
   PlatHandle process;   /* signalled once the child has ended */
   PlatHandle thread;    /* the child's first thread: a second handle of the same end */
   uint32_t processId;
   uint32_t threadId;    /* the first thread's id is the process id on this host */
};

/*
 * CreateProcessW. The program is application when given (a path in
 * either syntax of platform/platPath.h, not searched), else the first
 * argument of commandLine (a path, or a bare name searched in PATH). The
 * child's arguments are commandLine split by PlatProcess_SplitCommandLine.
 * environment is a block of NUL-terminated "NAME=value" strings ending
 * with an empty one, UTF-16 with PLAT_CREATE_UNICODE_ENVIRONMENT, else
 * UTF-8; NULL passes the parent's. currentDirectory NULL: the parent's.
 * Inheritance: without inheritHandles the child gets no descriptor but
 * its standard three; with it, every descriptor that is not close-on-exec
 * (this layer makes all of its own so). Consoles, windows and process groups
 * have no meaning here and are ignored; PLAT_CREATE_SUSPENDED is refused
 * (87). Close both handles of *info with PlatHandle_Close.
 */
bool PlatProcess_Create(const char *application, const char *commandLine, bool inheritHandles,
                        uint32_t creationFlags, const void *environment,
                        const char *currentDirectory, const PlatStartupInfo *startup,
                        PlatProcessInformation *info);

/*
 * GetExitCodeProcess: PLAT_STILL_ACTIVE while the child runs, then its
 * exit status; a child ended by a signal has 128 plus the signal number.
 * False with 6 for a handle that is no child of PlatProcess_Create.
 */
bool PlatProcess_GetExitCode(PlatHandle process, uint32_t *code);

/*
 * GetProcessId: the calling process's id for PLAT_CURRENT_PROCESS, a
 * child's id for its process handle; 0 with 6 for any other handle.
 */
uint32_t PlatProcess_GetIdOfHandle(PlatHandle process);

/*
 * TerminateProcess: ends the child at once (with the process group it
 * leads when it was created with PLAT_CREATE_NEW_PROCESS_GROUP); its exit
 * code becomes code. The child's handle is signalled once it is reaped.
 * False with 6 for a handle that is no child of PlatProcess_Create.
 */
bool PlatProcess_Terminate(PlatHandle process, uint32_t code);

/*
 * Asks the child to end (SIGTERM, the host's close request): a child
 * that takes it ends in its own time, its handle is signalled once it is
 * reaped. True as well for a child that has already ended; false with 6
 * for a handle that is no child of PlatProcess_Create.
 */
bool PlatProcess_AskToEnd(PlatHandle process);

/*
 * CreatePipe: an anonymous pipe whose two ends are host descriptors
 * (close-on-exec; a child gets one as a standard handle through
 * PlatStartupInfo). size is the buffer asked for (the system's is used).
 */
bool PlatProcess_CreatePipe(int *readEnd, int *writeEnd, uint32_t size);
/* ReadFile on a pipe's read end: *got 0 at the end of the data; false on a failure. */
bool PlatProcess_ReadPipe(int readEnd, void *buffer, uint32_t size, uint32_t *got);
/* CloseHandle of a pipe end; -1 is accepted. */
void PlatProcess_ClosePipe(int end);

/*
 * Splits a command line as the Windows C run time makes argv of it. The
 * first argument (the program) ends at the first blank outside quotes and
 * loses its quotes, backslashes kept. In the others, blanks outside quotes
 * separate; 2n backslashes before a quote give n backslashes and the quote
 * opens or closes a quoted part; 2n+1 give n backslashes and a literal
 * quote; a pair of quotes inside a quoted part is a literal quote;
 * backslashes before anything else stay as they are. Returns a new
 * NULL-terminated list of new strings (free with PlatProcess_FreeArgv);
 * an empty or blank command line gives an empty list.
 */
char **PlatProcess_SplitCommandLine(const char *commandLine);
void PlatProcess_FreeArgv(char **argv);

/*
 * The inverse of PlatProcess_SplitCommandLine: argc arguments joined with
 * blanks, each written plain when it has no blank, tab or quote (and is
 * not empty), else between quotes with its quotes escaped and the
 * backslashes before them (and before the closing quote) doubled. The
 * program (argument 0) is only put between quotes. A new string.
 */
char *PlatProcess_JoinCommandLine(int argc, const char *const *argv);

/* GetCommandLineW: the running process's arguments (/proc/self/cmdline)
 * joined by PlatProcess_JoinCommandLine, UTF-8; a new string, or NULL. */
char *PlatProcess_GetCommandLine(void);
