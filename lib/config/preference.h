/*
 * preference.h --
 *
 *    Preferences: one process-wide view of the user's and the host's
 *    settings, read through typed getters with defaults. Until the
 *    preference files are loaded every getter answers its default.
 */
#pragma once

#include <cstdint>

bool Preference_Init(void);
void Preference_Exit(void);

bool Preference_GetBoolValue(const char *name, bool defaultValue);
int32_t Preference_GetIntValue(const char *name, int32_t defaultValue);
/* 1 TRUE, 0 FALSE, -1 default. */
int32_t Preference_GetTriState(const char *name, int32_t defaultValue);
/* New strings, freed by the caller; a NULL default gives NULL. */
char *Preference_GetStringValue(const char *name, const char *defaultValue);
char *Preference_GetStringDup(const char *name, const char *defaultValue);

/* The same with the name formatted from (format, arguments...). */
bool Preference_GetBoolFmt(bool defaultValue, const char *fmt, ...);
int32_t Preference_GetIntFmt(int32_t defaultValue, const char *fmt, ...);
int32_t Preference_GetTriStateFmt(int32_t defaultValue, const char *fmt, ...);
char *Preference_GetStringDupFmt(const char *defaultValue, const char *fmt, ...);
