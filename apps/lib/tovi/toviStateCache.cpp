/*
 * toviStateCache.cpp --
 *
 *    The per-process state cache of the Win32 view (see toviWin.h): one
 *    event object for every event the debugger meets (or a reverse
 *    discovery finds), ordered by position, each holding items: memory
 *    ranges (present or not), thread contexts and thread data that belong
 *    to the guest at that event. The current snapshot is the object whose
 *    items answer the debugger's questions now; going backwards it is a
 *    temporary object built from what the earlier events recorded.
 *
 *    Everything here runs under the state-cache lock, which is released
 *    only around the module-name callback (the gathering flag and the
 *    temporary current snapshot let the callback's reads see the module's
 *    data).
 */

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviWin.h"
#include "lib/tovi/toviWinInt.h"
#include "misc/byteOrder.h"
#include "platform/platDebugTypes.h"
#include "sync/userlock.h"

namespace {

// The kind decides which fields of an Item count: address, length, data and watched for memory,
// tid and context for a context, threadLocalBase and startAddress for thread information.
enum ItemKind : uint32_t { kItemMemory = 0, kItemContext = 1, kItemThreadInfo = 2 };

// A context item filed under this id answers for a thread that has no context item of its own; see
// the second lookup in TOVIWinCacheGetContext.
constexpr uint32_t kAnyThread = 0xFFFFFFFFu;

// One fact about the guest at an event. An item without data or context is still an answer ("known
// to be absent"), which differs from having no item at all.
struct Item {
   uint32_t kind = kItemMemory;
   /* A memory range; no data: the range is not present. */
   uint64_t address = 0;
   // Lookups while gathering compare address and length exactly, so overlapping ranges can sit
   // side by side in one object.
   uint64_t length = 0;
   std::optional<std::vector<uint8_t>> data;
   // Set for ranges from Cache::watched. CopyWatched uses it to carry the values of the event at
   // hand into a snapshot built from another event's items.
   bool watched = false;
   /* A thread context; none: caching it failed. */
   uint32_t tid = 0;
   std::optional<TOVIWinContext> context;
   /* Thread information. */
   uint64_t startAddress = 0;
   uint64_t threadLocalBase = 0;
};

// A recorded object is owned by the list that starts at Cache::head. A temporary snapshot has the
// same type but is not in the list and is owned through Cache::current.
struct EventObject {
   EventObject *next = nullptr;
   EventObject *prev = nullptr;
   // For a fake creation or load, the exit or unload object it was made for. It does not own its
   // target, and FreeObject clears links to an object that goes away.
   EventObject *link = nullptr;
   bool fakeLink = false;           /* the link is the value 1: a fake object */
   RDebugCommEvent event{};         /* its nested exception records are not kept */
   /* The event as delivered, to find it again (its code and body may change). */
   uint32_t matchCode = 0;
   // 32 bytes is the largest count MatchBytes returns, so a comparison stays inside this array.
   uint8_t matchBody[32]{};
   bool converted = false;
   // Set when a discovery pass gathered the object. TOVIWinRecordEvent gathers such an object
   // again when the debugger meets the event itself.
   bool incomplete = false;
   // Later items win over earlier ones for contexts and for memory reads. Adding an item may move
   // the others, so an Item pointer must not be used after a push_back.
   std::vector<Item> items;
};

// The state shared by the whole view. Apart from the lock itself, its fields are to be touched
// with the lock held.
struct Cache {
   UserRecMutex lock{};
   EventObject *head = nullptr;
   // Borrowed from the list when currentTemporary is false, owned here when it is true.
   // DropSnapshotLocked relies on that to decide whether to delete.
   EventObject *current = nullptr;
   bool currentTemporary = false;
   // Set from the discovered argument on each call of TOVIWinRecordEvent. It selects how
   // CacheRange reads and what it leaves behind on failure.
   bool recording = true;
   bool gathering = false;
   std::vector<std::pair<uint64_t, uint32_t>> watched;   /* at most 3 */
   TOVIWinModuleNameFn moduleName = nullptr;
};

Cache &
TheCache()
{
   // The mutex is set up inside this accessor, so whichever thread comes first finds it
   // initialized before Locked takes it.
   static Cache cache;
   static std::once_flag once;
   std::call_once(once, [] { UserRecMutex_Init(&cache.lock, 0); });
   return cache;
}

// Holds the cache lock for a scope. The lock has to be recursive: TOVIWinStateCache_ProcessEvent
// holds it while calling TOVIWinRecordEvent, which takes it again.
struct Locked {
   Locked() { UserRecMutex_Lock(&TheCache().lock); }
   ~Locked() { UserRecMutex_Unlock(&TheCache().lock); }
};

#define CACHE_LOG(level, ...) ILibLog(__FILE__, __LINE__, "TOVIWinStateCache", (level), __VA_ARGS__)

// Fake objects count as position 0:0 whatever their event says, which puts them at the front of
// the ordered list.
TOVIPosition
PositionOf(const EventObject *o)
{
   if (o->event.fake) {
      return TOVIPosition{0, 0};
   }
   return TOVIPosition{o->event.branchCount, o->event.xip};
}

/* How many leading bytes of the body tell two events of a code apart. */
size_t
MatchBytes(uint32_t code)
{
   // A result of 0 makes the memcmp in FindObject succeed at once, so such events are told apart
   // by position, code, process and thread alone.
   switch (code) {
   case CREATE_THREAD_DEBUG_EVENT:
      return 24;
   case EXIT_THREAD_DEBUG_EVENT:
      return 4;
   case LOAD_DLL_DEBUG_EVENT:
      return 32;
   case UNLOAD_DLL_DEBUG_EVENT:
      return 8;
   case OUTPUT_DEBUG_STRING_EVENT:
      return 12;
   default:
      return 0;
   }
}

// Of the fake events only DLL loads are kept. For an event refused here, TOVIWinRecordEvent leaves
// the list and the current snapshot as they were.
bool
IsRecorded(const RDebugCommEvent *e)
{
   if (e->fake) {
      return e->debugEventCode == LOAD_DLL_DEBUG_EVENT;
   }
   return e->debugEventCode != EXCEPTION_DEBUG_EVENT &&
          e->debugEventCode != EXIT_PROCESS_DEBUG_EVENT && e->debugEventCode != RIP_EVENT;
}

// Applies the 0:0 rule of PositionOf to the incoming event too, so that a fake event can match a
// fake object.
bool
SamePosition(const EventObject *o, const RDebugCommEvent *e)
{
   TOVIPosition a = PositionOf(o);
   TOVIPosition b = e->fake ? TOVIPosition{0, 0} : TOVIPosition{e->branchCount, e->xip};
   return TOVIPositionCompare(a, b) == 0;
}

// Compares with matchCode and matchBody because Gather rewrites the stored event. A create-process
// event, for example, is kept as a create-thread event but is still found under its delivered
// code.
EventObject *
FindObject(const RDebugCommEvent *e)
{
   size_t n = MatchBytes(e->debugEventCode);
   for (EventObject *o = TheCache().head; o != nullptr; o = o->next) {
      if (SamePosition(o, e) && o->matchCode == e->debugEventCode &&
          o->event.processId == e->processId && o->event.threadId == e->threadId &&
          memcmp(o->matchBody, &e->u, n) == 0) {
         return o;
      }
   }
   return nullptr;
}

// Takes the object out of the list without freeing it; the caller then frees it or inserts it
// again. Clearing both pointers leaves it ready for Insert.
void
Unlink(EventObject *o)
{
   Cache &c = TheCache();
   if (o->prev != nullptr) {
      o->prev->next = o->next;
   } else if (c.head == o) {
      c.head = o->next;
   }
   if (o->next != nullptr) {
      o->next->prev = o->prev;
   }
   o->next = o->prev = nullptr;
}

/* After every object whose position is not greater. */
void
Insert(EventObject *o)
{
   Cache &c = TheCache();
   TOVIPosition pos = PositionOf(o);
   EventObject *after = nullptr;
   // Objects at equal positions keep their order of arrival: with 5, 8 and 9 in the list, a new 8
   // lands between the old 8 and the 9. The Latest lookups depend on this order.
   for (EventObject *p = c.head; p != nullptr; p = p->next) {
      if (TOVIPositionCompare(PositionOf(p), pos) > 0) {
         break;
      }
      after = p;
   }
   o->prev = after;
   // With no object at or before the position, the new one goes in front of the old head and
   // becomes the head itself.
   o->next = after != nullptr ? after->next : c.head;
   if (o->next != nullptr) {
      o->next->prev = o;
   }
   if (after != nullptr) {
      after->next = o;
   } else {
      c.head = o;
   }
}

// The object must be out of the list already, as this does not repair its neighbours. Links to it
// and a current snapshot that points at it are cleared first, so neither is left dangling.
void
FreeObject(EventObject *o)
{
   Cache &c = TheCache();
   for (EventObject *p = c.head; p != nullptr; p = p->next) {
      if (p->link == o) {
         p->link = nullptr;
      }
   }
   if (c.current == o) {
      c.current = nullptr;
      c.currentTemporary = false;
   }
   for (Item &item : o->items) {
      if (item.data) {
         std::fill(item.data->begin(), item.data->end(), 0);
      }
   }
   delete o;
}

// Deletes the snapshot only when it is temporary; a recorded object merely stops being current and
// stays in the list. The caller holds the lock.
void
DropSnapshotLocked()
{
   Cache &c = TheCache();
   if (c.current != nullptr && c.currentTemporary) {
      delete c.current;
   }
   c.current = nullptr;
   c.currentTemporary = false;
}

// The old snapshot is dropped before the new one is set, since overwriting the pointer would lose
// a temporary object. The argument must therefore not be the temporary snapshot that is current
// now.
void
MakeCurrent(EventObject *o, bool temporary)
{
   DropSnapshotLocked();
   TheCache().current = o;
   TheCache().currentTemporary = temporary;
}

// A range inside or across an item does not match: an item of 64 bytes at an address is not found
// when 4 bytes there are asked for.
Item *
ExactMemoryItem(EventObject *o, uint64_t address, uint64_t length)
{
   for (Item &item : o->items) {
      if (item.kind == kItemMemory && item.address == address && item.length == length) {
         return &item;
      }
   }
   return nullptr;
}

/*
 * Caches [address, address + length) into o. TRUE when its data is there.
 * A failed read leaves a not-present item while recording and marks the
 * object incomplete while discovering.
 */
bool
CacheRange(EventObject *o, uint64_t address, uint32_t length, bool watched)
{
   // A range already listed is not read again, even one listed as not present. The watched mark
   // can be gained here but not lost.
   Item *item = ExactMemoryItem(o, address, length);
   if (item != nullptr) {
      item->watched = item->watched || watched;
      return item->data.has_value();
   }
   bool recording = TheCache().recording;
   std::vector<uint8_t> data(length);
   uint32_t got = 0;
   int result = TOVI_ReadMemory(recording ? 3 : 1, address, length, data.data(), &got);
   // A short read counts as a failure: 60 bytes got of 64 store no data.
   if (result == TOVI_SUCCESS && got == length) {
      Item fresh;
      fresh.address = address;
      fresh.length = length;
      fresh.data = std::move(data);
      fresh.watched = watched;
      o->items.push_back(std::move(fresh));
      return true;
   }
   if (recording) {
      Item absent;
      absent.address = address;
      absent.length = length;
      absent.watched = watched;
      o->items.push_back(std::move(absent));
   } else {
      // No item is left behind in this case, so gathering the object again later repeats the read.
      o->incomplete = true;
   }
   return false;
}

// Run for a known object as well as a new one, which lets a range watched since the last visit be
// added. Ranges the object already has keep their old bytes.
void
CacheWatched(EventObject *o)
{
   for (const auto &w : TheCache().watched) {
      CacheRange(o, w.first, w.second, true);
   }
}

// Call this after the snapshot's other items are in place. Memory reads go from the newest item
// back, so the copies appended here hide older bytes of the same addresses.
void
CopyWatched(const EventObject *from, EventObject *to)
{
   for (const Item &item : from->items) {
      if (item.kind == kItemMemory && item.watched) {
         to->items.push_back(item);
      }
   }
}

// The search runs to the end and returns the last match. The id may also be kAnyThread, which
// matches just the items filed under that value.
Item *
ContextItem(EventObject *o, uint32_t tid)
{
   Item *found = nullptr;
   for (Item &item : o->items) {
      if (item.kind == kItemContext && item.tid == tid) {
         found = &item;
      }
   }
   return found;
}

/* The event thread's context: an existing item, or one read from the core. */
Item *
CacheContext(EventObject *o, uint32_t tid)
{
   Item *item = ContextItem(o, tid);
   if (item != nullptr) {
      return item;
   }
   Item fresh;
   fresh.kind = kItemContext;
   fresh.tid = tid;
   TOVIWinContext context{};
   // The thread has to be selected before its registers are read. If either call fails, the item
   // is stored without a context, and later lookups find it instead of asking the core again.
   if (TOVI_SetTid(tid) == TOVI_SUCCESS &&
       TOVI_ReadAllRegisters(context.registers, &context.fp) == TOVI_SUCCESS) {
      fresh.context = context;
   } else {
      CACHE_LOG(ILIB_LOG_INFO, "Failed to cache context for tid %d\n", tid);
   }
   o->items.push_back(std::move(fresh));
   // This pointer holds only until the next item is added; Gather copies the context out of it for
   // that reason.
   return &o->items.back();
}

// Returns null both for a range with no item and for one known to be not present. Callers that
// dereference the result at once have just had true from CacheRange for the same range.
const Item *
PresentItem(EventObject *o, uint64_t address, uint64_t length)
{
   Item *item = ExactMemoryItem(o, address, length);
   return item != nullptr && item->data ? item : nullptr;
}

/* Writes a 4-byte item at address holding value (replacing an exact one). */
void
SetDword(EventObject *o, uint64_t address, uint32_t value)
{
   // Also turns a not-present item into a present one, since the data is replaced whatever the
   // item held before.
   Item *item = ExactMemoryItem(o, address, 4);
   if (item == nullptr) {
      Item fresh;
      fresh.address = address;
      fresh.length = 4;
      o->items.push_back(std::move(fresh));
      item = &o->items.back();
   }
   item->data = std::vector<uint8_t>(4);
   memcpy(item->data->data(), &value, 4);
}

/* The module headers, debug records and exported name of a DLL. */
void
GatherPeHeaders(EventObject *o, uint64_t base, char *exportedName, bool *haveExportedName)
{
   // Each stage needs addresses from the one before, so an unreadable first or second header ends
   // the work. The name then stays unset, and the module-name callback gets a null exported name.
   if (!CacheRange(o, base, 64, false)) {
      CACHE_LOG(ILIB_LOG_INFO, "Failed to cache NE header(0x%" PRIx64 ") for load dll\n", base);
      return;
   }
   // The dword at 0x3C is an offset from the module base: base 0x10000000 with the value 0xE0 puts
   // the PE header at 0x100000E0.
   uint64_t pe = base + ByteOrder_GetLE32(PresentItem(o, base, 64)->data->data() + 0x3C);
   if (!CacheRange(o, pe, 248, false)) {
      CACHE_LOG(ILIB_LOG_INFO, "Failed to cache PE header(0x%" PRIx64 ") for load dll\n", pe);
      return;
   }
   const uint8_t *headers = PresentItem(o, pe, 248)->data->data();
   uint16_t sections;
   memcpy(&sections, headers + 6, 2);
   // The directory entries start at 24 + 96 and take 8 bytes each, address then size. Entry 0 is
   // the export entry, and entry 6, the debug entry, has its address at offset 168 and its size at
   // 172.
   uint32_t rvaCount = ByteOrder_GetLE32(headers + 24 + 92);
   uint32_t exportRva = ByteOrder_GetLE32(headers + 24 + 96);
   uint32_t debugRva = ByteOrder_GetLE32(headers + 24 + 96 + 6 * 8);
   uint32_t debugSize = ByteOrder_GetLE32(headers + 24 + 96 + 6 * 8 + 4);
   // The section table follows the 248 header bytes, 40 bytes to a section, so 5 sections take 200
   // bytes. Failing here does not stop the debug and export steps.
   if (sections != 0 && !CacheRange(o, pe + 248, sections * 40u, false)) {
      CACHE_LOG(ILIB_LOG_INFO, "Failed to cache PE sections(0x%" PRIx64 ") for load dll\n",
                pe + 248);
   }
   // Entry 6 exists only when the header counts at least 7 entries; with fewer, the bytes read
   // above are not a debug entry.
   if (rvaCount > 6 && debugRva != 0 && debugSize != 0) {
      if (!CacheRange(o, base + debugRva, debugSize, false)) {
         CACHE_LOG(ILIB_LOG_INFO, "Failed to cache debug table(0x%x) for load dll\n", debugRva);
      } else {
         // A copy, because the loop adds items to the object while it walks the table.
         std::vector<uint8_t> table = *PresentItem(o, base + debugRva, debugSize)->data;
         // Records are 28 bytes and a partial one at the end is left out: a size of 60 gives two
         // records.
         for (uint32_t i = 0; (i + 1) * 28 <= debugSize; i++) {
            uint64_t raw = base + ByteOrder_GetLE32(table.data() + i * 28 + 20);
            if (!CacheRange(o, raw, 4, false)) {
               CACHE_LOG(ILIB_LOG_INFO, "Failed to cache Dbg header %d @0x%x\n", (int)i,
                         (unsigned)raw);
               // One unreadable record ends the walk; what the earlier records led to stays
               // cached.
               break;
            }
            const uint8_t *sig = PresentItem(o, raw, 4)->data->data();
            // The signature decides which further bytes are wanted. They become separate items,
            // which TOVIWinCacheReadMemory joins: after "RSDS", the 4-byte and the 20-byte item
            // together answer a read of 24 bytes at raw.
            if (memcmp(sig, "NB10", 4) == 0 && !CacheRange(o, raw + 8, 8, false)) {
               CACHE_LOG(ILIB_LOG_INFO, "Failed to cache Dbg data (type 2.0) %d\n", (int)i);
            } else if (memcmp(sig, "RSDS", 4) == 0 && !CacheRange(o, raw + 4, 20, false)) {
               CACHE_LOG(ILIB_LOG_INFO, "Failed to cache Dbg data (type 7.0) %d\n", (int)i);
            }
         }
      }
   } else {
      CACHE_LOG(ILIB_LOG_INFO, "No dbgNfo(0x%x) for load dll\n", debugRva);
   }
   if (rvaCount > 0 && exportRva != 0) {
      if (!CacheRange(o, base + exportRva, 40, false)) {
         CACHE_LOG(ILIB_LOG_INFO, "Failed to cache first PE export(0x%x) for load dll\n",
                   exportRva);
      } else {
         uint32_t nameRva = ByteOrder_GetLE32(PresentItem(o, base + exportRva, 40)->data->data() + 12);
         if (!CacheRange(o, base + nameRva, TOVI_WIN_NAME_CHARS, false)) {
            CACHE_LOG(ILIB_LOG_INFO, "Failed to cache PE exported name(%d) for load dll\n",
                      (int)nameRva);
         } else {
            memcpy(exportedName, PresentItem(o, base + nameRva, TOVI_WIN_NAME_CHARS)->data->data(),
                   TOVI_WIN_NAME_CHARS);
            // The guest's bytes may have no terminator within the limit. The caller's buffer has
            // one extra byte for this one.
            exportedName[TOVI_WIN_NAME_CHARS] = '\0';
            *haveExportedName = true;
         }
      }
   }
}

// Wide text ends at a zero pair on an even offset. In 41 00 00 00 the pair at 0 is a character and
// the pair at 2 is the end; the zeros at 1 and 2 do not count. An empty buffer has no terminator.
bool
HasTerminator(const uint8_t *text, uint32_t length, bool unicode)
{
   for (uint32_t i = 0; i + (unicode ? 1 : 0) < length; i += unicode ? 2 : 1) {
      if (text[i] == 0 && (!unicode || text[i + 1] == 0)) {
         return true;
      }
   }
   return false;
}

// Follows the event's pointer to the name in guest memory, lets the callback judge or change the
// name, then stores the result as items at fixed addresses. The debugger's later reads through
// imageName get those items instead of the guest's bytes.
void
GatherPeLoadData(EventObject *o)
{
   Cache &c = TheCache();
   // A reference into the object: changes to imageName and unicode made below are what
   // WriteBackName later hands to the caller.
   RDebugCommLoadDllInfo &dll = o->event.u.loadDll;
   char exportedName[TOVI_WIN_NAME_CHARS + 1] = "";
   bool haveExportedName = false;
   GatherPeHeaders(o, dll.baseOfDll, exportedName, &haveExportedName);

   bool unicode = dll.unicode != 0;
   uint32_t nameBytes = unicode ? TOVI_WIN_NAME_BYTES : TOVI_WIN_NAME_CHARS;
   uint64_t pointerAddress = dll.imageName;
   bool pseudo = false;
   // With no pointer, or one that cannot be read, the event gets a made-up pointer cell that holds
   // its own address. From here on, PresentItem finds a cell in both cases.
   if (pointerAddress == 0 || !CacheRange(o, pointerAddress, 4, false)) {
      if (pointerAddress != 0) {
         CACHE_LOG(ILIB_LOG_INFO, "Failed to cache DLL name ptr(0x%" PRIx64 ") for load DLL\n",
                   pointerAddress);
      }
      pointerAddress = TOVI_WIN_FAKE_NAME_PTR;
      dll.imageName = pointerAddress;
      SetDword(o, pointerAddress, (uint32_t)TOVI_WIN_FAKE_NAME_PTR);
      pseudo = true;
      CACHE_LOG(ILIB_LOG_INFO, "Not caching DLL name for fake (or paged out) DLL load event\n");
   }
   uint32_t pointer = ByteOrder_GetLE32(PresentItem(o, pointerAddress, 4)->data->data());
   // A discovery pass just saves the raw name bytes, if it can, and does not run the callback.
   // Marking the object incomplete gets that done when the event is met while recording.
   if (!c.recording) {
      if (!pseudo && pointer != 0) {
         CacheRange(o, pointer, nameBytes, false);
      }
      o->incomplete = true;
      return;
   }

   uint8_t name[TOVI_WIN_NAME_BYTES];
   memset(name, 0, sizeof name);
   if (!pseudo && pointer != 0) {
      // Raw bytes saved by a discovery pass are used first and their item is removed, since the
      // name goes to another address below. Erasing shifts the items, so cached is not to be used
      // afterwards.
      Item *cached = ExactMemoryItem(o, pointer, nameBytes);
      if (cached != nullptr && cached->data) {
         memcpy(name, cached->data->data(), nameBytes);
         o->items.erase(o->items.begin() + (cached - o->items.data()));
      } else {
         uint32_t got = 0;
         int result = TOVI_ReadMemory(1, pointer, nameBytes, name, &got);
         // A short or failed read is good enough if the bytes it did get contain the terminator.
         // Otherwise the buffer is cleared and the second kind of read is tried, and after that
         // the name is left empty.
         if ((result != TOVI_SUCCESS || got < nameBytes) && !HasTerminator(name, got, unicode)) {
            memset(name, 0, sizeof name);
            got = 0;
            result = TOVI_ReadMemory(2, pointer, nameBytes, name, &got);
            if ((result != TOVI_SUCCESS || got < nameBytes) &&
                !HasTerminator(name, got, unicode)) {
               memset(name, 0, sizeof name);
            }
         }
      }
   }

   /* The callback sees this object's data; the lock is not held meanwhile. */
   EventObject *previous = c.current;
   // The old snapshot is set aside rather than dropped, so it is still alive, with its ownership
   // flag, when it is put back after the callback.
   bool previousTemporary = c.currentTemporary;
   c.current = o;
   c.currentTemporary = false;
   c.gathering = true;
   // Picked while the lock is still held, because TOVIWinSetModuleNameCallback may change the
   // field once it is released.
   TOVIWinModuleNameFn callback = c.moduleName != nullptr ? c.moduleName : TOVIWinDefaultModuleName;
   UserRecMutex_Unlock(&c.lock);
   // The callback may rewrite the name and switch its character width through the pointers. That
   // is why unicode is stored back and the byte count worked out again below.
   bool keep = callback(name, &unicode, haveExportedName ? exportedName : nullptr,
                        (uint32_t)dll.baseOfDll);
   UserRecMutex_Lock(&c.lock);
   c.gathering = false;
   c.current = previous;
   c.currentTemporary = previousTemporary;
   dll.unicode = unicode ? 1 : 0;
   if (keep) {
      // The pointer cell now leads to TOVI_WIN_NAME_TEXT, where the name is stored, so a debugger
      // that follows imageName meets two cached items in a row.
      SetDword(o, pointerAddress, (uint32_t)TOVI_WIN_NAME_TEXT);
      uint32_t keptBytes = unicode ? TOVI_WIN_NAME_BYTES : TOVI_WIN_NAME_CHARS;
      Item *text = ExactMemoryItem(o, TOVI_WIN_NAME_TEXT, keptBytes);
      if (text == nullptr) {
         Item fresh;
         fresh.address = TOVI_WIN_NAME_TEXT;
         fresh.length = keptBytes;
         o->items.push_back(std::move(fresh));
         text = &o->items.back();
      }
      text->data = std::vector<uint8_t>(name, name + keptBytes);
   } else if (!pseudo) {
      /* The pseudo pointer keeps its own value, so that it still reads as itself. */
      SetDword(o, pointerAddress, 0);
   }
}

// Fills a new object, or an incomplete one again, with what its kind of event needs. Ranges cached
// by an earlier pass are found by CacheRange and not read twice.
void
Gather(EventObject *o)
{
   RDebugCommEvent &e = o->event;
   Item *context = CacheContext(o, e.threadId);
   // Copied because the cases below add items, which can leave the context pointer dangling.
   std::optional<TOVIWinContext> threadContext = context->context;
   switch (e.debugEventCode) {
   case CREATE_PROCESS_DEBUG_EVENT: {
      // The process and thread data share a union, so the process part is saved before the union
      // is cleared and refilled.
      RDebugCommCreateProcessInfo process = e.u.createProcess;
      memset(&e.u, 0, sizeof e.u);
      e.debugEventCode = CREATE_THREAD_DEBUG_EVENT;
      e.u.createThread.thread = process.thread;
      e.u.createThread.threadLocalBase = process.threadLocalBase;
      e.u.createThread.startAddress = process.startAddress;
      o->converted = true;
   }
      // A converted process creation needs the same item as a thread creation.
      [[fallthrough]];
   case CREATE_THREAD_DEBUG_EVENT: {
      // Records 8 bytes at EBX + 72 as not present, so a read there fails from the cache instead
      // of being reported as unheld. With EBX at 0x7FFD0000 the address is 0x7FFD0048.
      Item absent;
      absent.address = (threadContext ? threadContext->registers[TOVI_REG_EBX] : 0) + 72;
      absent.length = 8;
      o->items.push_back(std::move(absent));
      break;
   }
   case EXIT_THREAD_DEBUG_EVENT: {
      // Saved for going backwards: FakeThreadCreation needs it when the thread's creation was not
      // recorded. If the call fails, no item is stored and no fake creation can be built from this
      // object.
      Item info;
      info.kind = kItemThreadInfo;
      if (TOVI_GetThreadInfo(e.threadId, &info.threadLocalBase, &info.startAddress) !=
          TOVI_SUCCESS) {
         CACHE_LOG(ILIB_LOG_ERROR,
                   "Error caching thread information for fake thread event creation.\n");
      } else {
         o->items.push_back(std::move(info));
      }
      break;
   }
   case LOAD_DLL_DEBUG_EVENT: {
      GatherPeLoadData(o);
      // The event thread's registers are filed a second time under kAnyThread, so that the load
      // object can answer for other threads too. If reading them failed, this item is empty as
      // well.
      Item any;
      any.kind = kItemContext;
      any.tid = kAnyThread;
      any.context = threadContext;
      o->items.push_back(std::move(any));
      break;
   }
   case OUTPUT_DEBUG_STRING_EVENT: {
      uint32_t length = e.u.debugString.debugStringLength;
      // The event gives the length in characters: 10 wide characters are 20 bytes to cache.
      if (e.u.debugString.unicode) {
         length *= 2;
      }
      if (length != 0 && !CacheRange(o, e.u.debugString.debugStringData, length, false)) {
         CACHE_LOG(ILIB_LOG_INFO, "Failed to cache %d bytes at 0x%" PRIx64 " for debug string\n",
                   (int)length, e.u.debugString.debugStringData);
      }
      break;
   }
   default:
      break;
   }
}

// Of the events Gather handles, a DLL load is the one whose changed fields must reach the caller.
// The two extra outputs are optional and may be null.
void
WriteBackName(const EventObject *o, RDebugCommEvent *event, uint64_t *imageName,
              uint8_t *unicode)
{
   if (o->event.debugEventCode != LOAD_DLL_DEBUG_EVENT) {
      return;
   }
   event->u.loadDll.imageName = o->event.u.loadDll.imageName;
   event->u.loadDll.unicode = o->event.u.loadDll.unicode;
   if (imageName != nullptr) {
      *imageName = o->event.u.loadDll.imageName;
   }
   if (unicode != nullptr) {
      *unicode = (uint8_t)o->event.u.loadDll.unicode;
   }
}

bool
AtOrBefore(const EventObject *o, const TOVIPosition &pos)
{
   return TOVIPositionCompare(PositionOf(o), pos) <= 0;
}

// Thread ids can be used again, so the last creation up to the position counts: with creations at
// 10 and 50, an exit at 30 belongs to the one at 10. Stopping at the first later object relies on
// the list order.
EventObject *
LatestCreation(uint32_t tid, const TOVIPosition &pos)
{
   EventObject *found = nullptr;
   for (EventObject *o = TheCache().head; o != nullptr && AtOrBefore(o, pos); o = o->next) {
      if (o->event.debugEventCode == CREATE_THREAD_DEBUG_EVENT && o->event.threadId == tid) {
         found = o;
      }
   }
   return found;
}

// The same search for modules, since a base address can be used again after an unload. The process
// must match as well as the base.
EventObject *
LatestLoad(uint32_t pid, uint64_t base, const TOVIPosition &pos)
{
   EventObject *found = nullptr;
   for (EventObject *o = TheCache().head; o != nullptr && AtOrBefore(o, pos); o = o->next) {
      if (o->event.debugEventCode == LOAD_DLL_DEBUG_EVENT && o->event.processId == pid &&
          o->event.u.loadDll.baseOfDll == base) {
         found = o;
      }
   }
   return found;
}

/* A fake create-thread object from what the exit object recorded of its thread. */
bool
FakeThreadCreation(EventObject *exit)
{
   const Item *info = nullptr;
   for (const Item &item : exit->items) {
      if (item.kind == kItemThreadInfo) {
         info = &item;
      }
   }
   if (info == nullptr) {
      CACHE_LOG(ILIB_LOG_ERROR, "Error getting thread information for fake thread event creation.\n");
      return false;
   }
   const Item *context = ContextItem(exit, exit->event.threadId);
   if (context == nullptr) {
      CACHE_LOG(ILIB_LOG_ERROR, "No regs found in thread exit event for tid %" PRIx64 "\n",
                (uint64_t)exit->event.threadId);
      return false;
   }
   // The fake creation sits at 0:0, so LatestCreation finds it for the exit that needed it. It
   // takes the thread's addresses and registers from the exit, as nothing older was recorded.
   EventObject *fake = new EventObject;
   fake->event = exit->event;
   memset(&fake->event.u, 0, sizeof fake->event.u);
   fake->event.debugEventCode = CREATE_THREAD_DEBUG_EVENT;
   fake->event.fake = 1;
   fake->event.branchCount = 0;
   fake->event.xip = 0;
   fake->event.u.createThread.threadLocalBase = info->threadLocalBase;
   fake->event.u.createThread.startAddress = info->startAddress;
   fake->matchCode = CREATE_THREAD_DEBUG_EVENT;
   memcpy(fake->matchBody, &fake->event.u, sizeof fake->matchBody);
   fake->link = exit;
   Item any = *context;
   any.tid = kAnyThread;
   fake->items.push_back(any);
   /* First in the list. */
   Cache &c = TheCache();
   // Placing it at the head directly agrees with the list order because its position is 0:0.
   fake->next = c.head;
   if (c.head != nullptr) {
      c.head->prev = fake;
   }
   c.head = fake;
   return true;
}

}  // namespace

// Two bytes are tested so that one check serves both widths: the wide text 41 00 is kept for its
// first byte, and a name starting with 00 00 is refused.
bool
TOVIWinDefaultModuleName(uint8_t *name, bool *, const char *, uint32_t)
{
   return name[0] != 0 || name[1] != 0;
}

// Passing null brings back TOVIWinDefaultModuleName, which GatherPeLoadData falls back to.
void
TOVIWinSetModuleNameCallback(TOVIWinModuleNameFn callback)
{
   Locked lock;
   TheCache().moduleName = callback;
}

void
TOVIWinDropSnapshot(void)
{
   Locked lock;
   DropSnapshotLocked();
}

// Finds or makes the object for an event, gathers its data and makes it current. The event is
// changed in place for a DLL load, so the caller must go on with the values written back.
void
TOVIWinRecordEvent(RDebugCommEvent *event, bool discovered, uint64_t *imageName,
                   uint8_t *unicode)
{
   Locked lock;
   Cache &c = TheCache();
   c.recording = !discovered;
   if (!IsRecorded(event)) {
      return;
   }
   EventObject *o = FindObject(event);
   if (o != nullptr) {
      CacheWatched(o);
      // A finished object is reused as it is, and so is an unfinished one during another discovery
      // pass. The rest goes on to be gathered again in recording mode.
      if (!o->incomplete || !c.recording) {
         MakeCurrent(o, false);
         WriteBackName(o, event, imageName, unicode);
         return;
      }
      // Taken out while it is gathered again and put back by Insert below. Its items and match
      // fields are kept.
      Unlink(o);
      o->incomplete = false;
   } else {
      // A real load replaces a fake one for the same base, unless the fake belongs to an unload
      // before this position. With the fake linked to an unload at 100, a load at 50 removes it
      // and a load at 200 leaves it alone.
      if (event->debugEventCode == LOAD_DLL_DEBUG_EVENT && !event->fake) {
         TOVIPosition pos{event->branchCount, event->xip};
         for (EventObject *p = c.head; p != nullptr; p = p->next) {
            if (p->event.fake && p->event.debugEventCode == LOAD_DLL_DEBUG_EVENT &&
                p->event.u.loadDll.baseOfDll == event->u.loadDll.baseOfDll &&
                !(p->link != nullptr && TOVIPositionCompare(PositionOf(p->link), pos) < 0)) {
               Unlink(p);
               FreeObject(p);
               // The object just freed holds the next pointer, so the walk must end here.
               break;
            }
         }
      }
      o = new EventObject;
      o->event = *event;
      if (o->event.debugEventCode == EXCEPTION_DEBUG_EVENT) {
         o->event.u.exception.record.nested = nullptr;
      }
      o->matchCode = event->debugEventCode;
      // Taken before Gather can rewrite the body; FindObject needs the bytes as they were
      // delivered.
      memcpy(o->matchBody, &event->u, sizeof o->matchBody);
   }
   if (o->event.fake) {
      o->event.branchCount = 0;
      o->event.xip = 0;
      // Marks a fake load not yet tied to an unload. TOVIWinStateCache_ProcessEvent clears it when
      // it sets the link.
      o->fakeLink = true;
   }
   Gather(o);
   WriteBackName(o, event, imageName, unicode);
   CacheWatched(o);
   MakeCurrent(o, false);
   // The object joins the list after gathering is done, so a search made while the callback runs
   // does not come upon it half filled.
   Insert(o);
}

// Builds the temporary snapshot used when an event is passed going backwards: an exit is answered
// with the thread's creation, an unload with the module's load. False means no snapshot was built
// and the caller gets no data from here.
bool
TOVIWinStateCache_ProcessEvent(RDebugCommEvent *event, uint64_t *startAddress,
                               uint64_t *threadLocalBase, uint64_t *imageName, uint8_t *unicode)
{
   Locked lock;
   Cache &c = TheCache();
   *startAddress = *threadLocalBase = *imageName = 0;
   *unicode = 0;
   if (!IsRecorded(event) || event->debugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      return false;
   }
   // A temporary snapshot is a built object, not a recorded event, so the event is then searched
   // for in the list. A recorded current object is taken as the event's own without a comparison.
   EventObject *current = c.currentTemporary ? nullptr : c.current;
   if (current == nullptr) {
      current = FindObject(event);
   }
   if (current == nullptr) {
      return false;
   }
   // The local pointer stays usable after this call because it refers to an object the list owns.
   DropSnapshotLocked();
   EventObject *snapshot = new EventObject;
   snapshot->event = current->event;
   TOVIPosition pos = PositionOf(current);
   bool ok = true;
   switch (event->debugEventCode) {
   case CREATE_THREAD_DEBUG_EVENT: {
      Item *context = ContextItem(current, event->threadId);
      if (context != nullptr) {
         snapshot->items.push_back(*context);
      }
      // Four zero bytes at threadLocalBase + 16 are made up rather than read: with the base at
      // 0x7FFDE000, a read at 0x7FFDE010 gives zero.
      Item tebLink;
      tebLink.address = current->event.u.createThread.threadLocalBase + 16;
      tebLink.length = 4;
      tebLink.data = std::vector<uint8_t>(4, 0);
      snapshot->items.push_back(std::move(tebLink));
      CopyWatched(current, snapshot);
      break;
   }
   case LOAD_DLL_DEBUG_EVENT: {
      Item *context = ContextItem(current, event->threadId);
      if (context != nullptr) {
         // Filed under kAnyThread so that the snapshot answers with these registers whichever
         // thread is asked about.
         Item any = *context;
         any.tid = kAnyThread;
         snapshot->items.push_back(std::move(any));
      }
      CopyWatched(current, snapshot);
      break;
   }
   case OUTPUT_DEBUG_STRING_EVENT:
      // Copying the whole list brings the watched ranges along, so no CopyWatched is needed here.
      snapshot->items = current->items;
      break;
   case EXIT_THREAD_DEBUG_EVENT: {
      EventObject *creation = LatestCreation(event->threadId, pos);
      // The search is repeated after a fake creation is made, since the helper reports success but
      // not the object.
      if (creation == nullptr && FakeThreadCreation(current)) {
         creation = LatestCreation(event->threadId, pos);
      }
      if (creation == nullptr) {
         CACHE_LOG(ILIB_LOG_ERROR, "Failed to find thread creation for tid %" PRIu64 "\n",
                   (uint64_t)event->threadId);
         ok = false;
         break;
      }
      *startAddress = creation->event.u.createThread.startAddress;
      *threadLocalBase = creation->event.u.createThread.threadLocalBase;
      snapshot->items = creation->items;
      // The creation's items describe an earlier moment. The watched ranges must show the exit's
      // values, so they are added last and win.
      CopyWatched(current, snapshot);
      break;
   }
   case UNLOAD_DLL_DEBUG_EVENT: {
      uint64_t base = event->u.unloadDll.baseOfDll;
      EventObject *load = LatestLoad(event->processId, base, pos);
      if (load == nullptr) {
         // With no load on record, a fake one is recorded at the same base, which reads the
         // module's headers from the guest now. Passing false for discovered makes this a full
         // gathering with the callback.
         RDebugCommEvent fake{};
         fake.debugEventCode = LOAD_DLL_DEBUG_EVENT;
         fake.processId = event->processId;
         fake.threadId = event->threadId;
         fake.fake = 1;
         fake.u.loadDll.baseOfDll = base;
         TOVIWinRecordEvent(&fake, false, imageName, unicode);
         load = LatestLoad(event->processId, base, pos);
         if (load != nullptr) {
            // Ties the fake load to this unload, which lets a later real load at the base tell
            // whether the fake is for an earlier stay of the module.
            load->link = current;
            load->fakeLink = false;
         }
         // TOVIWinRecordEvent made the load object current. The list owns it, so the pointer is
         // simply cleared, not deleted.
         c.current = nullptr;
      } else {
         if (load->incomplete) {
            // A load gathered by discovery has not been through the module-name callback, so it is
            // recorded once more as an event being met. The load is looked up again because that
            // call may change the list.
            RDebugCommEvent again = load->event;
            TOVIWinRecordEvent(&again, false, imageName, unicode);
            c.current = nullptr;
            load = LatestLoad(event->processId, base, pos);
         }
         // A fake load that was recorded on its own gets its link from the first real unload that
         // reaches it.
         if (load != nullptr && !current->event.fake && load->event.fake && load->fakeLink) {
            load->link = current;
            load->fakeLink = false;
         }
      }
      if (load == nullptr) {
         CACHE_LOG(ILIB_LOG_ERROR, "Failed to find DLL loading for DLL @ 0x%" PRIx64 "x\n", base);
         ok = false;
         break;
      }
      *imageName = load->event.u.loadDll.imageName;
      *unicode = (uint8_t)load->event.u.loadDll.unicode;
      snapshot->items = load->items;
      CopyWatched(current, snapshot);
      break;
   }
   default:
      break;
   }
   if (!ok) {
      delete snapshot;
      // Without a current snapshot, the read functions below return -1 instead of giving data of
      // some other event.
      c.current = nullptr;
      c.currentTemporary = false;
      return false;
   }
   // Plain assignment loses nothing: the old snapshot was dropped above, and the paths that set a
   // new one cleared it again.
   c.current = snapshot;
   c.currentTemporary = true;
   return true;
}

/* ---- Answers from the current snapshot ---- */

int
TOVIWinCacheReadMemory(uint64_t address, uint32_t length, void *buffer, uint32_t *lengthRead)
{
   // Has three outcomes: TOVI_SUCCESS with the bytes, TOVI_FAILURE when part of the range is known
   // to be not present, and -1 when the cache cannot tell. On -1 lengthRead is not set and the
   // buffer may already be partly written.
   Locked lock;
   EventObject *o = TheCache().current;
   if (o == nullptr || length == 0) {
      return -1;
   }
   /* Each byte from the newest item that holds it; served only when every byte is held. */
   std::vector<int8_t> state(length, 0);   /* 0 unheld, 1 present, 2 not present */
   uint8_t *out = (uint8_t *)buffer;
   // Going backwards through the items gives the newest one the first claim on a byte. Two items
   // of 4 bytes at 0x1000 and 0x1004 together serve a read of 8 bytes at 0x1000.
   for (auto it = o->items.rbegin(); it != o->items.rend(); ++it) {
      const Item &item = *it;
      if (item.kind != kItemMemory) {
         continue;
      }
      uint64_t from = std::max(item.address, address);
      // An item that does not overlap the request ends at or before the start computed above, so
      // the loop below does not run for it.
      uint64_t to = std::min(item.address + item.length, address + length);
      for (uint64_t a = from; a < to; a++) {
         uint32_t i = (uint32_t)(a - address);
         if (state[i] == 0) {
            state[i] = item.data ? 1 : 2;
            out[i] = item.data ? (*item.data)[a - item.address] : 0;
         }
      }
   }
   bool absent = false;
   for (int8_t s : state) {
      if (s == 0) {
         // A single unheld byte outweighs known absence: the answer is -1 even if other bytes are
         // marked not present.
         return -1;
      }
      absent = absent || s == 2;
   }
   if (absent) {
      memset(buffer, 0, length);
      *lengthRead = 0;
      return TOVI_FAILURE;
   }
   *lengthRead = length;
   return TOVI_SUCCESS;
}

// Looks for the thread's own context, then one filed for any thread, then, if allowed, asks the
// core. Returns -1 when none of these applies and the context is left untouched.
int
TOVIWinCacheGetContext(uint32_t tid, bool fetch, TOVIWinContext *context)
{
   Locked lock;
   EventObject *o = TheCache().current;
   if (o == nullptr) {
      return -1;
   }
   Item *item = ContextItem(o, tid);
   if (item == nullptr) {
      item = ContextItem(o, kAnyThread);
   }
   if (item == nullptr) {
      // The core is asked only during forward execution. The result is stored in the current
      // object, so a second request gets the same registers.
      if (!fetch || TOVI_GetExecutionDirection() != TOVI_DIRECTION_FORWARD) {
         return -1;
      }
      item = CacheContext(o, tid);
   }
   if (item->context) {
      *context = *item->context;
   } else {
      // A context that could not be read is still an answer: the caller gets zeros and the return
      // value 0.
      memset(context, 0, sizeof *context);
   }
   return 0;
}

// Ranges past the third are dropped without notice. A new range is read from the next recorded
// event on; the current snapshot does not gain it here.
void
TOVIWinWatchRange(uint64_t address, uint32_t length)
{
   Locked lock;
   if (TheCache().watched.size() < 3) {
      TheCache().watched.emplace_back(address, length);
   }
}

// Affects later events only. Items already marked as watched in recorded objects stay, and
// CopyWatched goes on carrying them into snapshots.
void
TOVIWinForgetWatched(void)
{
   Locked lock;
   TheCache().watched.clear();
}

// Empties the cache but keeps the module-name callback. Objects are unlinked before they are
// freed, as FreeObject walks the list to clear links.
void
TOVIWinStateCacheCancel(void)
{
   Locked lock;
   Cache &c = TheCache();
   DropSnapshotLocked();
   while (c.head != nullptr) {
      EventObject *o = c.head;
      Unlink(o);
      FreeObject(o);
   }
   c.watched.clear();
}

// Counts recorded objects, fake ones included; a temporary snapshot is not in the list and does
// not count.
uint32_t
TOVIWinStateCacheCount(void)
{
   Locked lock;
   uint32_t n = 0;
   for (EventObject *o = TheCache().head; o != nullptr; o = o->next) {
      n++;
   }
   return n;
}
