/*
 * vmVmdb.cpp --
 *
 *    The VMDB link of the VM process (see vmVmdb.h), in its least form: the
 *    operations keep their arguments, log what they were asked and succeed.
 */
#include "qor/vmVmdb.h"

#include "log/log.h"
#include "qor/qorState.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Answers the link's calls from three process-wide variables, the state slots and the log alone;
// no database is opened, so no call here depends on an earlier VmVmdb_Init.
static char *vmVmdbConfigPath;

void
VmVmdb_SetConfigPath(const char *path)
{
   // Keeps its own copy, so the caller may free path afterwards; null just clears the old one.
   free(vmVmdbConfigPath);
   vmVmdbConfigPath = path != nullptr ? strdup(path) : nullptr;
}

bool
VmVmdb_Init(const char *connectionString, const char *fullPath)
{
   Log_Message("VMDB: link for \"%s\" over \"%s\".\n", fullPath,
               connectionString != nullptr ? connectionString : "");
   return true;
}

bool
VmVmdb_Start(void)
{
   return true;
}

int
VmVmdb_CountEntries(const char *path)
{
   (void)path;
   return 0;
}

void
VmVmdb_PublishRunState(void)
{
   // Slot 0 decides the word, and every code but the two tested falls through to the last: 1871
   // logs "poweringOn", while 1874 (suspended) logs "poweredOff".
   int code = Main_GetStateSlot(0);
   const char *text = code == MAIN_STATE_POWERED_ON    ? "poweredOn"
                      : code == MAIN_STATE_POWERING_ON ? "poweringOn"
                                                       : "poweredOff";
   Log_Message("VMDB: execution state \"%s\".\n", text);
}

// Starts true, so the machine counts as idle until VmVmdb_SetIdle says otherwise.
static bool vmVmdbIdle = true;

bool
VmVmdb_IsIdle(void)
{
   return vmVmdbIdle;
}

void
VmVmdb_SetIdle(bool idle)
{
   vmVmdbIdle = idle;
   Log_Message("VMDB: idle %s.\n", idle ? "on" : "off");
}

void
VmVmdb_PublishConfig(void)
{
   Log_Message("VMDB: configuration published.\n");
}

bool
Main_PowerOnRefused(int check)
{
   (void)check;
   // False lets the power-on proceed, whichever check is asked about.
   return false;
}

bool
Main_PowerOnNeedsHint(void)
{
   return false;
}

static uint8_t guestRequestState;

void
Main_ClearGuestRequestState(void)
{
   guestRequestState = 0;
}

bool
VmVmdb_RegisterRequestCallbacks(void)
{
   return true;
}

void
VmVmdb_UnregisterRequestCallbacks(void)
{
}
