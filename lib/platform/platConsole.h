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
 */
#pragma once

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
