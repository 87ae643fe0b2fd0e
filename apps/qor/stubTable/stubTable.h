/*
 * stubTable.h --
 *
 *    Function tables bound at run time: a module that calls a library it
 *    loads only when needed describes the library's functions in a table
 *    of entries and calls each through StubTable_Call. Until the library
 *    loads every entry runs the table's default handler; loading binds
 *    each function the library exports by its name, and entries can be
 *    rebound one by name or all at once. With tracing on every call first
 *    reports itself (the entry and the caller's return address) to the
 *    table's trace hook.
 *
 *    The binding is the targets array, one slot per entry; the address of
 *    an entry's slot is its stub address (StubTable_Find,
 *    StubTable_TraceEnter). The list of initialised tables is changed and
 *    searched under one process-wide lock; rebinding is not locked and
 *    must happen while no thread calls through the table.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct StubTable;
struct StubEntry;

/* What the trace hook is told of one call (32 bytes, zeroed first). */
struct StubTraceRecord {
   uintptr_t caller;           /* the caller's return address */
   uintptr_t description;      /* the entry's description word */
   const StubEntry *entry;
   void *data;                 /* the table's tracing data */
};
static_assert(sizeof(StubTraceRecord) == 32, "trace record is 32 bytes");

typedef void (*StubTraceHook)(const StubTable *table, const StubTraceRecord *record);

/*
 * The default handler: runs for an entry that is bound to nothing; its
 * result is what the call returns (converted to the entry's result type).
 */
typedef uintptr_t (*StubDefaultHandler)(const StubTable *table, const StubEntry *entry);

/* One function of a table, described by its owner. */
struct StubEntry {
   const char *name;           /* exported name looked up on load */
   void **stub;                /* set by StubTable_Init: the entry's target slot */
   uintptr_t description;      /* the owner's word, passed in trace records */
   uintptr_t owner;            /* the owner's second word */
};

struct StubTable {
   /* Set by the owner before StubTable_Init. */
   StubEntry *entries;
   uint32_t count;
   StubDefaultHandler defaultHandler;   /* NULL: a handler that returns 0 */

   /* Kept by the table. */
   bool tracing;
   void *tracingData;
   uint8_t initialised;
   uint8_t busy;
   StubTable *prev;
   StubTable *next;
   void **targets;             /* one per entry; the default handler's marker when unbound */
   void *library;              /* PlatModule of the loaded library */
   StubTraceHook traceHook;
};

/* The record StubTable_CallTarget hands the entry's target. */
struct StubCallRecord {
   const StubTable *table;
   const StubEntry *entry;
   void *args;
};

/* Binds every entry to the default handler and lists the table; true. */
bool StubTable_Init(StubTable *table, StubTraceHook hook);

/* Unlists the table, frees its targets, unloads its library. */
void StubTable_Fini(StubTable *table);

/*
 * Loads the named library (UTF-8; any loaded before is unloaded) and
 * binds every entry it exports. False (with the name and the system's
 * error text logged) when it cannot be loaded, or when it exports none.
 */
bool StubTable_Load(StubTable *table, const char *libraryName);

/* Rebinds the entry of that exact name; false when there is none. */
bool StubTable_SetByName(StubTable *table, const char *name, void *target);

/* Rebinds every entry to target; the number of entries. */
uint32_t StubTable_SetAll(StubTable *table, void *target);

/* Turns tracing on or off with the data the trace records carry. */
void StubTable_SetTracing(StubTable *table, bool on, void *data);

/* Finds the table and entry whose stub address this is; false when none. */
bool StubTable_Find(const void *stub, StubTable **table, StubEntry **entry);

/*
 * Reports a call through a traced stub to its table's hook; an unknown
 * stub stops the process naming the address. False when the table has no
 * hook.
 */
bool StubTable_TraceEnter(const void *stub, const void *caller);

/* Runs the entry's current target as uintptr_t (const StubCallRecord *). */
uintptr_t StubTable_CallTarget(const StubCallRecord *record);

/* The marker a target slot holds while its entry runs the default handler. */
void *StubTableDefaultTarget(void);

/*
 * Calls entry index of the table as R (Args...): traced first when
 * tracing is on, the default handler while the entry is unbound.
 */
template <typename R, typename... Args>
[[gnu::noinline]] R
StubTable_Call(StubTable *table, uint32_t index, Args... args)
{
   void **slot = &table->targets[index];
   if (table->tracing) {
      (void)StubTable_TraceEnter(slot, __builtin_return_address(0));
   }
   void *target = *slot;
   if (target == StubTableDefaultTarget()) {
      const StubEntry *entry = &table->entries[index];
      uintptr_t result = table->defaultHandler != nullptr ?
                         table->defaultHandler(table, entry) : 0;
      if constexpr (std::is_void_v<R>) {
         (void)result;
         return;
      } else if constexpr (std::is_pointer_v<R>) {
         return reinterpret_cast<R>(result);
      } else {
         return static_cast<R>(result);
      }
   }
   return reinterpret_cast<R (*)(Args...)>(target)(args...);
}
