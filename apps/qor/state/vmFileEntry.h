/*
 * vmFileEntry.h --
 *
 *    Questions about an entry of the machine's file list by name: whether
 *    its file is locked, and whether it is in use. No entry of the list
 *    carries a lock or a use count on this host: both answer false.
 */
#pragma once

bool VmFile_IsEntryLocked(const char *name);
bool VmFile_IsEntryInUse(const char *name);
