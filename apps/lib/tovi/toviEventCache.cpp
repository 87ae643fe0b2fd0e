/*
 * toviEventCache.cpp --
 *
 *    The event caches of reverse execution: bounded stacks of 1024 parsed
 *    events. A discovery run pushes events in execution order, trims those
 *    at or after the client's position, and pops them newest first; past
 *    1024 the earliest are lost. The cache owns its entries' texts.
 */

#include <cstring>

#include "crypto/crypto.h"
#include "lib/tovi/toviInt.h"

namespace {

// Keeps each cache as a ring: head is the slot the next push fills, tail the oldest entry, and the
// full flag tells a full ring from an empty one, since head equals tail in both. Indices wrap by
// mask, which needs a power-of-two size. Push gives the text to the cache and Pop gives it to the
// caller; trimming, flushing and pushing onto a full ring free it.
constexpr uint32_t kMask = TOVI_EVENT_CACHE_SIZE - 1;

} // namespace

void
TOVIFreeEventText(char *text, uint32_t length)
{
   Mem_WipeFree(text, length);
}

int
TOVIPositionCompare(const TOVIPosition &a, const TOVIPosition &b)
{
   // Counts compare as signed, so one with all bits set is -1 and sorts before 0; xip only breaks
   // ties.
   auto ab = static_cast<int64_t>(a.branchCount);
   auto bb = static_cast<int64_t>(b.branchCount);
   if (ab != bb) {
      return ab < bb ? -1 : 1;
   }
   if (a.xip != b.xip) {
      return a.xip < b.xip ? -1 : 1;
   }
   return 0;
}

void
TOVIEventCache_Reset(TOVIEventCache *cache)
{
   // Frees no texts, which is why Flush pops everything first.
   cache->head = 0;
   cache->tail = 0;
   cache->full = false;
}

uint32_t
TOVIEventCache_Count(const TOVIEventCache *cache)
{
   return cache->full ? TOVI_EVENT_CACHE_SIZE : (cache->head - cache->tail) & kMask;
}

bool
TOVIEventCache_IsEmpty(const TOVIEventCache *cache)
{
   return !cache->full && cache->head == cache->tail;
}

int
TOVIEventCache_Push(TOVIEventCache *cache, const TOVIEventCacheEntry *entry)
{
   if (cache->full) {
      TOVIEventCacheEntry *oldest = &cache->entries[cache->tail];
      TOVIFreeEventText(oldest->event.text, oldest->event.length);
      oldest->event.text = nullptr;
      cache->tail = (cache->tail + 1) & kMask;
   }
   cache->entries[cache->head] = *entry;
   cache->head = (cache->head + 1) & kMask;
   // Equal indices after a push mean full: the 1024th push from empty wraps head back onto tail.
   if (cache->head == cache->tail) {
      cache->full = true;
   }
   return TOVI_SUCCESS;
}

int
TOVIEventCache_Pop(TOVIEventCache *cache, TOVIEventCacheEntry *entry)
{
   if (TOVIEventCache_IsEmpty(cache)) {
      return TOVI_NO_EVENT;
   }
   // From 0 this wraps to 1023.
   cache->head = (cache->head - 1) & kMask;
   cache->full = false;
   *entry = cache->entries[cache->head];
   cache->entries[cache->head].event.text = nullptr;
   return TOVI_SUCCESS;
}

int
TOVIEventCache_Peek(const TOVIEventCache *cache, TOVIEventCacheEntry *entry)
{
   if (TOVIEventCache_IsEmpty(cache)) {
      return TOVI_NO_EVENT;
   }
   *entry = cache->entries[(cache->head - 1) & kMask];
   return TOVI_SUCCESS;
}

void
TOVIEventCache_TrimFrom(TOVIEventCache *cache, const TOVIPosition &pos)
{
   TOVIEventCacheEntry newest;
   // Peek only copies the entry; its text may be freed once Pop has taken it out.
   while (TOVIEventCache_Peek(cache, &newest) == TOVI_SUCCESS &&
          TOVIPositionCompare(newest.position, pos) >= 0) {
      TOVIEventCache_Pop(cache, &newest);
      TOVIFreeEventText(newest.event.text, newest.event.length);
   }
}

void
TOVIEventCache_Flush(TOVIEventCache *cache)
{
   TOVIEventCacheEntry entry;
   while (TOVIEventCache_Pop(cache, &entry) == TOVI_SUCCESS) {
      TOVIFreeEventText(entry.event.text, entry.event.length);
   }
   TOVIEventCache_Reset(cache);
}

void
TOVIEventCache_Destroy(TOVIEventCache *cache)
{
   TOVIEventCache_Flush(cache);
}
