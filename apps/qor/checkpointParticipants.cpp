/*
 * checkpointParticipants.cpp --
 *
 *    The table of checkpoint participants (qor/checkpointItems.h) and the
 *    process's checkpoint handle. The table is a fixed array of 192
 *    entries; removal moves the last entry into the freed slot.
 */
#include "qor/checkpointItems.h"

#include "qor/qorRunState.h"
#include "qor/stateNames.h"

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps the participants packed in slots 0 to numEntries - 1, with running totals beside them so
// that the count queries need no scan. Adding, removing and renaming look the name up first and
// keep the totals in step through CheckpointCount. Lookups hand out pointers into the array, so
// after a removal a held pointer may refer to another participant. The process's handle is stored
// separately, and setting it frees nothing.
DeviceNameEntry entries[CHECKPOINT_MAX_PARTICIPANTS];
int numEntries;
int numWithCheckpoint;
int numFlagged;
int numCore;
CheckpointCtx *theCtx;

bool
CheckpointIsCoreName(const char *name)
{
   return strcmp(name, CHECKPOINT_GROUP_CPU) == 0 || strcmp(name, CHECKPOINT_GROUP_MEMORY) == 0;
}

// The entry must look the same when it is subtracted as when it was added, or the totals drift.
// Callers therefore subtract before they change an entry and add afterwards.
void
CheckpointCount(const DeviceNameEntry *e, int delta)
{
   numWithCheckpoint += e->funcs.checkpoint != nullptr ? delta : 0;
   numFlagged += (e->funcs.flags & 0xFF) != 0 ? delta : 0;
   numCore += e->core ? delta : 0;
}

}  // namespace

void
DeviceName_Add(const char *name, const CheckpointFuncs *funcs, void *data, DeviceDesc *lock)
{
   if (DeviceName_Find(name) != nullptr) {
      Log_Message("Checkpoint: \"%s\" is registered twice.\n", name);
      NOT_REACHED();
   }
   if (numEntries >= CHECKPOINT_MAX_PARTICIPANTS) {
      ASSERT_BUG(442, numEntries < CHECKPOINT_MAX_PARTICIPANTS);
   }
   DeviceNameEntry *e = &entries[numEntries++];
   memset(e, 0, sizeof *e);
   e->name = MEM_STRDUP_OR_DIE(name);
   // The functions are copied, so the caller's struct may go away, whereas data and lock are kept
   // as pointers.
   e->funcs = *funcs;
   e->data = data;
   e->lock = lock;
   e->core = CheckpointIsCoreName(name);
   CheckpointCount(e, 1);
}

void
DeviceName_Remove(const char *name)
{
   DeviceNameEntry *e = DeviceName_Find(name);
   if (e == nullptr) {
      return;
   }
   CheckpointCount(e, -1);
   free(e->name);
   numEntries--;
   // Removing A from A, B, C leaves C, B. The copy takes over the name's ownership, so the old
   // slot is cleared without freeing it.
   if (e != &entries[numEntries]) {
      *e = entries[numEntries];
   }
   memset(&entries[numEntries], 0, sizeof entries[numEntries]);
}

DeviceNameEntry *
DeviceName_Find(const char *name)
{
   for (int i = 0; i < numEntries; i++) {
      if (strcmp(entries[i].name, name) == 0) {
         return &entries[i];
      }
   }
   return nullptr;
}

int
DeviceName_Count(void)
{
   return numEntries;
}

DeviceNameEntry *
DeviceName_At(int index)
{
   return index >= 0 && index < numEntries ? &entries[index] : nullptr;
}

int
DeviceName_CountWithCheckpoint(void)
{
   return numWithCheckpoint;
}

int
DeviceName_CountFlagged(void)
{
   return numFlagged;
}

int
DeviceName_CountCore(void)
{
   return numCore;
}

bool
DeviceName_Rename(const char *name, const char *newName)
{
   DeviceNameEntry *e = DeviceName_Find(name);
   if (e == nullptr) {
      return false;
   }
   CheckpointCount(e, -1);
   free(e->name);
   e->name = MEM_STRDUP_OR_DIE(newName);
   e->core = CheckpointIsCoreName(newName);
   CheckpointCount(e, 1);
   return true;
}

void
Checkpoint_ClearModules(void)
{
   for (int i = 0; i < numEntries; i++) {
      free(entries[i].name);
      memset(&entries[i], 0, sizeof entries[i]);
   }
   numEntries = numWithCheckpoint = numFlagged = numCore = 0;
}

CheckpointCtx *
Checkpoint_GetCtx(void)
{
   return theCtx;
}

void
Checkpoint_SetCtx(CheckpointCtx *ctx)
{
   theCtx = ctx;
}

int
Checkpoint_GetPhase(VMMain *vm)
{
   // Reads the handle from vm, not from theCtx, which is set separately.
   return vm != nullptr && vm->checkpoint != nullptr ? vm->checkpoint->phase : 0;
}
