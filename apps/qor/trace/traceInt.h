/*
 * traceInt.h --
 *
 *    What the trace recorder's files share: its state, its record and
 *    entry types, and the interception of the traced operations.
 */
#pragma once

#include <atomic>
#include <cstdint>

struct HashTable;

enum { TRACE_MAX_FRAMES = 40 };

/* One recorded call; its name is the key of the list it is on. */
struct TraceRecord {
   TraceRecord *next;          /* the previous record of the name (lists are newest first) */
   uint32_t sequence;
   uint64_t start;
   uint64_t duration;
   int32_t thread;
   const char *operation;
   bool success;
   int32_t result;
   uint32_t object;
   uint64_t frames[TRACE_MAX_FRAMES];
   uint32_t frameCount;
};

/* An open object: the name it was opened under and the opening call. */
struct TraceObjectEntry {
   char *name;
   uint32_t sequence;
};

struct TraceState {
   std::atomic<bool> running{false};
   bool backtrace = false;
   bool unregisteredObjects = false;
   bool nested = false;
   bool failedCalls = false;
   char *fileName = nullptr;
   HashTable *records = nullptr;      /* name -> newest TraceRecord */
   HashTable *openObjects = nullptr;  /* object -> TraceObjectEntry, NULL once closed */
};

extern TraceState traceState;

/* The next sequence number (an atomic add). */
uint32_t TraceNextSequence(void);

/*
 * The close-type lookup: the name object was registered under, which the
 * caller frees; its entry is emptied. NULL when it has none.
 */
char *TraceTakeOpenObject(const void *object);

/*
 * The name object is registered under (a copy the caller frees) and the
 * sequence number of its opening call, the entry left as it is; NULL when
 * it has none.
 */
char *TracePeekOpenObject(const void *object, uint32_t *sequence);

/* Routes the traced operations to the wrappers; false when that cannot be done. */
bool TraceInstall(void);

/* The calling thread's trace switch (on in every new thread). */
bool TraceGetSwitch(void);
void TraceSetSwitch(bool on);
