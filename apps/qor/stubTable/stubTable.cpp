/*
 * stubTable.cpp --
 *
 *    Run-time bound function tables: binding, rebinding, tracing and the
 *    process-wide list of initialised tables that stub addresses are
 *    looked up in.
 */
#include "qor/stubTable/stubTable.h"

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "sync/syncMutex.h"

#include <cstdlib>
#include <cstring>

static SyncMutex *stubTableLock;
static StubTable *stubTableHead;

/* The default handler's marker: a byte of our own that no library exports. */
static char stubTableDefaultMarker;

void *
StubTableDefaultTarget(void)
{
   return &stubTableDefaultMarker;
}

static SyncMutex *
StubTableLock(void)
{
   return SyncMutex_GetSingleton(&stubTableLock);
}

/* Writes entry i's binding; with tracing the call path reports it first. */
static void
StubTableWrite(StubTable *table, uint32_t i, void *target)
{
   table->targets[i] = target;
   table->entries[i].stub = &table->targets[i];
}

bool
StubTable_Init(StubTable *table, StubTraceHook hook)
{
   table->targets = (void **)calloc(table->count == 0 ? 1 : table->count, sizeof(void *));
   if (table->targets == nullptr) {
      MEM_ALLOC_PANIC();
   }
   for (uint32_t i = 0; i < table->count; i++) {
      StubTableWrite(table, i, StubTableDefaultTarget());
   }
   table->traceHook = hook;
   table->library = nullptr;
   table->initialised = 1;
   table->busy = 0;
   table->prev = nullptr;

   SyncMutex_Lock(StubTableLock());
   table->next = stubTableHead;
   if (stubTableHead != nullptr) {
      stubTableHead->prev = table;
   }
   stubTableHead = table;
   SyncMutex_Unlock(StubTableLock());
   return true;
}

void
StubTable_Fini(StubTable *table)
{
   if (!table->initialised) {
      return;
   }
   SyncMutex_Lock(StubTableLock());
   if (table->prev != nullptr) {
      table->prev->next = table->next;
   } else if (stubTableHead == table) {
      stubTableHead = table->next;
   }
   if (table->next != nullptr) {
      table->next->prev = table->prev;
   }
   table->prev = table->next = nullptr;
   SyncMutex_Unlock(StubTableLock());

   for (uint32_t i = 0; i < table->count; i++) {
      table->entries[i].stub = nullptr;
   }
   free(table->targets);
   table->targets = nullptr;
   if (table->library != nullptr) {
      PlatDynLib_Free(table->library);
      table->library = nullptr;
   }
   table->initialised = 0;
}

bool
StubTable_Load(StubTable *table, const char *libraryName)
{
   if (table->library != nullptr) {
      PlatDynLib_Free(table->library);
      table->library = nullptr;
   }
   PlatModule module = PlatDynLib_Load(libraryName);
   if (module == nullptr) {
      Log_Message("StubTable: cannot load library \"%s\": %s\n", libraryName,
                  Err_CodeToText((Err_Number)PlatError_GetLast()));
      return false;
   }
   table->library = module;
   bool bound = false;
   for (uint32_t i = 0; i < table->count; i++) {
      void *proc = PlatDynLib_GetProc(module, table->entries[i].name);
      if (proc != nullptr) {
         StubTableWrite(table, i, proc);
         bound = true;
      }
   }
   return bound;
}

bool
StubTable_SetByName(StubTable *table, const char *name, void *target)
{
   for (uint32_t i = 0; i < table->count; i++) {
      if (strcmp(table->entries[i].name, name) == 0) {
         StubTableWrite(table, i, target);
         return true;
      }
   }
   return false;
}

uint32_t
StubTable_SetAll(StubTable *table, void *target)
{
   for (uint32_t i = 0; i < table->count; i++) {
      StubTableWrite(table, i, target);
   }
   return table->count;
}

void
StubTable_SetTracing(StubTable *table, bool on, void *data)
{
   table->tracing = on;
   table->tracingData = data;
}

bool
StubTable_Find(const void *stub, StubTable **tableOut, StubEntry **entryOut)
{
   bool found = false;
   SyncMutex_Lock(StubTableLock());
   for (StubTable *t = stubTableHead; t != nullptr && !found; t = t->next) {
      for (uint32_t i = 0; i < t->count; i++) {
         if (stub == &t->targets[i]) {
            if (tableOut != nullptr) {
               *tableOut = t;
            }
            if (entryOut != nullptr) {
               *entryOut = &t->entries[i];
            }
            found = true;
            break;
         }
      }
   }
   SyncMutex_Unlock(StubTableLock());
   return found;
}

bool
StubTable_TraceEnter(const void *stub, const void *caller)
{
   StubTable *table = nullptr;
   StubEntry *entry = nullptr;
   if (!StubTable_Find(stub, &table, &entry)) {
      Panic("StubTable: call through unknown stub %p\n", stub);
   }
   if (table->traceHook == nullptr) {
      return false;
   }
   StubTraceRecord record;
   memset(&record, 0, sizeof record);
   record.caller = (uintptr_t)caller;
   record.description = entry->description;
   record.entry = entry;
   record.data = table->tracingData;
   table->traceHook(table, &record);
   return true;
}

uintptr_t
StubTable_CallTarget(const StubCallRecord *record)
{
   const StubTable *table = record->table;
   size_t index = (size_t)(record->entry - table->entries);
   void *target = table->targets[index];
   if (target == StubTableDefaultTarget()) {
      return table->defaultHandler != nullptr ? table->defaultHandler(table, record->entry) : 0;
   }
   return reinterpret_cast<uintptr_t (*)(const StubCallRecord *)>(target)(record);
}
