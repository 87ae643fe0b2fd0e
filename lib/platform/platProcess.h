/*
 * platProcess.h --
 *
 *    The running process: its id, its executable's path, and the abrupt
 *    exit that skips every clean-up.
 */
#pragma once

#include <cstdint>

uint32_t PlatProcess_GetId(void);

/* The full path of the running executable as a new string, or NULL. */
char *PlatProcess_GetExePath(void);

/* Ends the process at once: no exit handlers, no flushing of streams. */
[[noreturn]] void PlatProcess_ExitAbruptly(int code);
