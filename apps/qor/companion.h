/*
 * companion.h --
 *
 *    A configuration's companion file (the configuration's path with the
 *    companion extension, a configuration-format file): one main entry
 *    and four numbered members, each a configuration path. The slot a
 *    configuration holds there, the promotion of a member to main, and
 *    the copy of the machine's configuration into each member, which
 *    keeps the member's own identity entries, rewrites its file paths for
 *    the member and drops what a member must not inherit.
 *
 *    Paths are split at their last separator ('/' or '\') and their file
 *    names at the last dot after it.
 */
#pragma once

struct Dictionary;

/* 0 none (no companion, unreadable, or in no slot), 1 the main entry, 2-5 member 0-3. */
int Companion_FindSlot(const char *configPath, Dictionary **companion, char **companionPath);
int Companion_HasSlot(const char *configPath);
/* Member n becomes main and the old main member n; true when the companion was written. */
bool Companion_Promote(const char *configPath);
/* The machine's configuration (path, or its name in directory) into every member: 0 or -1. */
int Companion_CopyToMembers(const char *directory, const char *configPath);
int Companion_CopyConfig(Dictionary *vm, const char *vmPath, const char *vmName,
                         const char *memberPath, const char *memberName);
/* False for the keys a copy keeps, rewrites or drops. */
bool Companion_IsHandledKey(const char *key);
