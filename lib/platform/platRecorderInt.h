/*
 * platRecorderInt.h --
 *
 *    Between the platform's recorders (shutdown, domain join, NetBIOS):
 *    calls that must never act on this host are written, one line each,
 *    to "$PELQAR_ROOT/recorders/<name>.log", and their answers come from
 *    "$PELQAR_ROOT/recorders/<name>.script" when a test wrote one, so a
 *    test reads what a child process asked and scripts what it is told.
 */
#pragma once

#include <string>

/* Appends line and a newline to the recorder's log (whole, with O_APPEND). */
void PlatRecorder_Append(const char *name, const std::string &line);

/* A UTF-16 text as UTF-8 for a record ("-" for NULL; a lone surrogate as U+FFFD). */
std::string PlatRecorder_Utf8(const char16_t *text);

/* The recorder's script; false when there is none. */
bool PlatRecorder_ReadScript(const char *name, std::string *contents);
