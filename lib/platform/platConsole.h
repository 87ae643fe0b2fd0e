/*
 * platConsole.h --
 *
 *    The console input mode as GetStdHandle, GetConsoleMode and
 *    SetConsoleMode give it, over the terminal of the standard streams.
 *    A handle is the stream's descriptor; a stream that is not a terminal
 *    (a file or a pipe) has no console mode, as a redirected handle has
 *    none on Windows: GetConsoleMode fails with 6 (invalid handle).
 *
 *    The three input mode flags map onto the terminal's local modes:
 *    echo input onto ECHO, line input onto ICANON, processed input onto
 *    ISIG. Other bits are accepted and ignored.
 *
 *    AttachConsole(pid) and FreeConsole: a program without a console of
 *    its own (a window program) writes into the console of the process
 *    that asked it for something. Here the console of a process is its
 *    standard output and error: attaching opens them again through
 *    "/proc/<pid>/fd/1" and "/fd/2" (a process of this user only), for
 *    appending. A stream that cannot be opened so (a socket) is left out.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef intptr_t PlatConsoleHandle;

#define PLAT_INVALID_CONSOLE_HANDLE ((PlatConsoleHandle)-1)

/* GetStdHandle's stream numbers. */
enum : uint32_t {
   PLAT_STD_INPUT_HANDLE = (uint32_t)-10,
   PLAT_STD_OUTPUT_HANDLE = (uint32_t)-11,
   PLAT_STD_ERROR_HANDLE = (uint32_t)-12,
};

/* Console input modes. */
enum : uint32_t {
   PLAT_ENABLE_PROCESSED_INPUT = 0x0001,
   PLAT_ENABLE_LINE_INPUT = 0x0002,
   PLAT_ENABLE_ECHO_INPUT = 0x0004,
};

/* GetStdHandle: PLAT_INVALID_CONSOLE_HANDLE with 6 for another number. */
PlatConsoleHandle PlatConsole_GetStdHandle(uint32_t which);

/* GetConsoleMode: false with 6 when the handle is not a terminal. */
bool PlatConsole_GetMode(PlatConsoleHandle handle, uint32_t *mode);

/* SetConsoleMode: takes effect at once (typed-ahead input is kept). */
bool PlatConsole_SetMode(PlatConsoleHandle handle, uint32_t mode);

/*
 * AttachConsole: the standard output and error of process pid (of this
 * user) become the streams of PlatConsole_Write until PlatConsole_Free.
 * False with 5 for a process of another user or one already attached,
 * with 87 for a process that does not exist or has neither stream that
 * can be opened. One attachment per process; the caller serialises.
 */
bool PlatConsole_Attach(uint32_t pid);

/* FreeConsole: closes what PlatConsole_Attach opened. */
void PlatConsole_Free(void);

/*
 * WriteConsole to PLAT_STD_OUTPUT_HANDLE or PLAT_STD_ERROR_HANDLE: the
 * attached process's stream, else this process's own. False (with the
 * error) when it cannot be written whole.
 */
bool PlatConsole_Write(uint32_t which, const char *text, size_t len);

/*
 * For the process whose console another one wrote into: its standard
 * output and error that are regular files move to their end, so that
 * what it writes next follows what was appended meanwhile (a console on
 * Windows has one position for all its writers).
 */
void PlatConsole_CatchUp(void);
