/*
 * settingsStore.h --
 *
 *    The installer's run-time settings: named texts in the Lua global
 *    table "gSettingsDB" of the context's Lua state, shared by the host,
 *    the scripts and the user interface for one run. Values are written as
 *    wide strings; a field counts as present when it holds a string, a
 *    number or a full userdata. Without a Lua state every operation does
 *    nothing (GetSetting answers the default, HasSetting false). Each one
 *    leaves the Lua stack as it found it; none takes a lock (the state is
 *    used by one thread at a time).
 */
#pragma once

#include "bootstrapper/CString.h"

void SaveSetting(const CString &name, const CString &value);
/* The stored text; an absent setting is first stored as defaultValue. */
CString GetSetting(const CString &name, const CString &defaultValue);
bool HasSetting(const CString &name);
void DeleteSetting(const CString &name);

/* Writes the whole table into the log, "value = key" per entry; fatal
 * error 49 "Invalid Environment" without a Lua state. */
void LogSettingsDB();
