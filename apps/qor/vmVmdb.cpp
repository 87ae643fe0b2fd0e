/*
 * vmVmdb.cpp --
 *
 *    The VMDB link of the VM process (see vmVmdb.h), in its least form: the
 *    operations keep their arguments, log what they were asked and succeed.
 */
#include "qor/vmVmdb.h"

#include "log/log.h"
#include "qor/qorState.h"

#include <cstdlib>
#include <cstring>

static char *vmVmdbConfigPath;

void
VmVmdb_SetConfigPath(const char *path)
{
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
   int code = Main_GetStateSlot(0);
   const char *text = code == MAIN_STATE_POWERED_ON    ? "poweredOn"
                      : code == MAIN_STATE_POWERING_ON ? "poweringOn"
                                                       : "poweredOff";
   Log_Message("VMDB: execution state \"%s\".\n", text);
}

void
VmVmdb_SetIdle(bool idle)
{
   Log_Message("VMDB: idle %s.\n", idle ? "on" : "off");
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
