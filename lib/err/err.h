/*
 * err.h --
 *
 *    Readable texts of Win32 error numbers, for the "%s" of log lines and
 *    user messages that report a failure. A number's text is made once and
 *    kept for the life of the process: callers may hold the pointer,
 *    compare it by address and call from any thread, also where the last
 *    error must not change.
 */
#pragma once

#include <cstdint>

typedef int32_t Err_Number;

/*
 * The text of an error number (owned by the module, never freed), in
 * English, without a final line end or full stop; "Unknown error %d
 * (0x%x)" for a number the system has no text for. The thread's last
 * error is left as it was.
 */
const char *Err_CodeToText(Err_Number code);

/* Err_CodeToText of the thread's last Windows error. */
const char *Err_LastErrorText(void);

/*
 * The number whose text this is, or -1. Only a pointer Err_CodeToText
 * returned is recognised: the lookup is by address, not by contents.
 */
Err_Number Err_TextToCode(const char *text);

/* The system's text of a number in the user's default language as a new string, or NULL. */
char *Err_Win32ErrorText(Err_Number code);
