/*
 * vmFileEntry.cpp --
 *
 *    The file list's lock and use questions (contract in vmFileEntry.h).
 */
#include "qor/state/vmFileEntry.h"

bool
VmFile_IsEntryLocked(const char *)
{
   return false;
}

bool
VmFile_IsEntryInUse(const char *)
{
   return false;
}
