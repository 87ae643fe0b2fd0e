/*
 * trace.cpp --
 *
 *    The call-timing trace recorder (see trace.h): its settings, its two
 *    tables, the filing of records and the trace file. The wrappers are in
 *    traceWrappers.cpp.
 */
#include "qor/trace/trace.h"
#include "qor/trace/traceInt.h"

#include "config/config.h"
#include "coreDump/coreDump.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/hostinfo.h"
#include "misc/mem.h"
#include "misc/win32uPosix.h"
#include "thread/vthread.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char TRACE_DEFAULT_FILE[] = "qor-trace.txt";
static const uint32_t TRACE_BUCKETS = 1024;

/* A fixed text recognised by its address, never by its contents. */
static const char traceUnregisteredText[] = "(unregistered)";
const char *const Trace_UnregisteredName = traceUnregisteredText;

TraceState traceState;

static std::atomic<uint32_t> traceSequence{1};

uint32_t
TraceNextSequence(void)
{
   return traceSequence.fetch_add(1, std::memory_order_relaxed);
}

/* ---- Options ---- */

static bool
TraceSetFlag(bool *flag, bool on)
{
   if (traceState.running.load()) {
      return false;
   }
   *flag = on;
   return true;
}

bool
Trace_SetBacktrace(bool on)
{
   return TraceSetFlag(&traceState.backtrace, on);
}

bool
Trace_SetUnregisteredObjects(bool on)
{
   return TraceSetFlag(&traceState.unregisteredObjects, on);
}

bool
Trace_SetNested(bool on)
{
   return TraceSetFlag(&traceState.nested, on);
}

bool
Trace_SetFailedCalls(bool on)
{
   return TraceSetFlag(&traceState.failedCalls, on);
}

bool
Trace_SetFileName(const char *path)
{
   if (traceState.running.load()) {
      return false;
   }
   free(traceState.fileName);
   traceState.fileName = path != nullptr ? Mem_StrdupOrDie(-1, path, __FILE__, __LINE__) : nullptr;
   return true;
}

/* ---- Start and stop ---- */

bool
Trace_Start(void)
{
   if (!Config_GetBool(false, TRACE_SETTING_ENABLE)) {
      return true;
   }
   Trace_SetBacktrace(Config_GetBool(false, TRACE_SETTING_BACKTRACE));
   Trace_SetUnregisteredObjects(Config_GetBool(false, TRACE_SETTING_UNREGISTERED));
   Trace_SetNested(Config_GetBool(false, TRACE_SETTING_NESTED));
   Trace_SetFailedCalls(Config_GetBool(false, TRACE_SETTING_FAILED));
   char *file = Config_GetString(TRACE_DEFAULT_FILE, TRACE_SETTING_FILE);
   Trace_SetFileName(file);
   free(file);
   if (traceState.fileName == nullptr) {
      Log_Message("Trace_Start: no trace file is configured.\n");
      Log_Message("Trace_Start: tracing was not started.\n");
      return false;
   }
   /* A start after a stop keeps the tables: the stop emptied the records, and the
    * objects still open stay known. */
   if (traceState.records == nullptr) {
      traceState.records = HashTable_Alloc(TRACE_BUCKETS,
                                           HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY,
                                           nullptr);
      traceState.openObjects = HashTable_Alloc(TRACE_BUCKETS, HASH_POINTER_KEY | HASH_FLAG_ATOMIC,
                                               nullptr);
   }
   if (!TraceInstall()) {
      Log_Message("Trace_Start: the traced operations could not be intercepted.\n");
      HashTable_Free(traceState.records);
      HashTable_Free(traceState.openObjects);
      traceState.records = nullptr;
      traceState.openObjects = nullptr;
      Log_Message("Trace_Start: tracing was not started.\n");
      return false;
   }
   (void)Hostinfo_TimerUs();  /* the clock's set-up happens here, not in a traced call */
   traceState.running.store(true);
   Log_Message("Trace_Start: tracing to \"%s\".\n", traceState.fileName);
   return true;
}

void
Trace_Stop(void)
{
   bool wasRunning = traceState.running.exchange(false);
   if (wasRunning) {
      Trace_DumpAll();
   }
   Log_Message("Trace_Stop: tracing has stopped.\n");
}

/* ---- Records ---- */

void
Trace_AddRecord(const char *name, bool success, const char *operation, uint64_t start,
                uint64_t duration, uint32_t object, int32_t result, uint32_t sequence)
{
   if (!success && !traceState.failedCalls) {
      return;
   }
   if (name == nullptr) {
      name = "(null)";
   }
   if (name == Trace_UnregisteredName && !traceState.unregisteredObjects) {
      return;
   }
   TraceRecord *record =
      static_cast<TraceRecord *>(Mem_AllocOrDie(-1, sizeof(TraceRecord), __FILE__, __LINE__));
   record->sequence = sequence;
   record->start = start;
   record->duration = duration;
   record->thread = VThread_GetCurrentId();
   record->operation = operation;
   record->success = success;
   record->result = result;
   record->object = object;
   record->frameCount = 0;
   if (traceState.backtrace) {
      Backtrace_Capture(record->frames, TRACE_MAX_FRAMES, &record->frameCount);
   }
   for (;;) {
      void *head = HashTable_LookupOrInsert(traceState.records, name, nullptr);
      record->next = static_cast<TraceRecord *>(head);
      if (HashTable_ReplaceIfEqual(traceState.records, name, head, record)) {
         return;
      }
   }
}

static void
TraceFreeEntry(TraceObjectEntry *entry)
{
   if (entry != nullptr) {
      free(entry->name);
      free(entry);
   }
}

void
Trace_RegisterObject(const char *name, const void *object, uint32_t sequence)
{
   TraceObjectEntry *entry = static_cast<TraceObjectEntry *>(
      Mem_AllocOrDie(-1, sizeof(TraceObjectEntry), __FILE__, __LINE__));
   entry->name = Mem_StrdupOrDie(-1, name != nullptr ? name : "(null)", __FILE__, __LINE__);
   entry->sequence = sequence;
   void *old = HashTable_LookupOrInsert(traceState.openObjects, object, entry);
   while (old != entry) {
      if (HashTable_ReplaceIfEqual(traceState.openObjects, object, old, entry)) {
         TraceFreeEntry(static_cast<TraceObjectEntry *>(old));
         return;
      }
      HashTable_Find(traceState.openObjects, object, &old);
   }
}

char *
TraceTakeOpenObject(const void *object)
{
   void *value = nullptr;
   if (!HashTable_Find(traceState.openObjects, object, &value) || value == nullptr) {
      return nullptr;
   }
   if (!HashTable_ReplaceIfEqual(traceState.openObjects, object, value, nullptr)) {
      return nullptr;
   }
   TraceObjectEntry *entry = static_cast<TraceObjectEntry *>(value);
   char *name = entry->name;
   free(entry);
   return name;
}

char *
TracePeekOpenObject(const void *object, uint32_t *sequence)
{
   void *value = nullptr;
   if (!HashTable_Find(traceState.openObjects, object, &value) || value == nullptr) {
      return nullptr;
   }
   /*
    * The entry may be replaced (and freed) by a close on another thread;
    * a duplication races its source's close only in a program that has
    * lost track of its descriptors already.
    */
   const TraceObjectEntry *entry = static_cast<const TraceObjectEntry *>(value);
   *sequence = entry->sequence;
   return Mem_StrdupOrDie(-1, entry->name, __FILE__, __LINE__);
}

/* ---- The trace file ---- */

static void
Trace_DumpBacktrace(FILE *out, const TraceRecord *record)
{
   for (uint32_t i = 0; i < record->frameCount; i++) {
      char *symbol = CoreDump_AddressToText(record->frames[i], false);
      fprintf(out, "\t#%u 0x%016" PRIx64 "%s%s\n", i, record->frames[i],
              symbol != nullptr ? " " : "", symbol != nullptr ? symbol : "");
      free(symbol);
   }
   fputc('\n', out);
}

/* Writes one name's records oldest first and releases them. */
static int
Trace_DumpChain(const void *key, void *value, void *clientData)
{
   FILE *out = static_cast<FILE *>(clientData);
   const char *name = static_cast<const char *>(key);
   TraceRecord *oldestFirst = nullptr;
   for (TraceRecord *r = static_cast<TraceRecord *>(value); r != nullptr;) {
      TraceRecord *next = r->next;
      r->next = oldestFirst;
      oldestFirst = r;
      r = next;
   }
   for (TraceRecord *r = oldestFirst; r != nullptr;) {
      fprintf(out, "%u\t%d\t%" PRIu64 "\t%" PRIu64 "\t%s\t%d\t%s\t%u\t%s\n", r->sequence,
              r->thread, r->start, r->duration, r->operation, r->result,
              r->success ? "" : "FAILED", r->object, name);
      if (r->frameCount > 0) {
         Trace_DumpBacktrace(out, r);
      }
      TraceRecord *next = r->next;
      free(r);
      r = next;
   }
   return 0;
}

static int
TraceClearChain(const void *key, void *value, void *clientData)
{
   (void)value;
   HashTable_ReplaceOrInsert(static_cast<HashTable *>(clientData), key, nullptr);
   return 0;
}

static int
TraceReportOpenObject(const void *key, void *value, void *clientData)
{
   (void)key;
   (void)clientData;
   const TraceObjectEntry *entry = static_cast<const TraceObjectEntry *>(value);
   if (entry != nullptr) {
      Log_Message("Trace_ReportOpenObject: \"%s\" opened by call %u is still open.\n",
                  entry->name, entry->sequence);
   }
   return 0;
}

void
Trace_DumpAll(void)
{
   if (traceState.records == nullptr) {
      return;
   }
   FILE *out = Win32Posix_Fopen(traceState.fileName, "w");
   if (out == nullptr) {
      Log_Warning("Trace_DumpAll: cannot open the trace file \"%s\".\n", traceState.fileName);
   } else {
      HashTable_ForEach(traceState.records, Trace_DumpChain, out);
      HashTable_ForEach(traceState.records, TraceClearChain, traceState.records);
   }
   HashTable_ForEach(traceState.openObjects, TraceReportOpenObject, nullptr);
   if (out != nullptr) {
      Win32Posix_Fclose(out);
   }
}
