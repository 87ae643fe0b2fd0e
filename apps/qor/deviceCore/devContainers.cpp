/*
 * devContainers.cpp --
 *
 *    Pools, pool lists and sparse arrays of the device layer (contract in
 *    devContainers.h).
 */
#include "qor/deviceCore/devContainers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// Carves fixed-size blocks out of malloc'd chunks and recycles them through a free list, so chunks
// go back to the heap only when the pool is destroyed. Lists draw their nodes from such a pool and
// reuse the link in front of each payload as the next pointer, so a block is either on the free
// list or in use. The sparse arrays stand apart: a realloc'd element buffer with a bitmap of
// present entries. Nothing here locks.
struct Pool {
   uint32_t payloadSize;
   uint32_t blocksPerChunk;
   uint32_t blockSize;          // the 4-byte link (rounded for alignment) and the payload
   std::vector<uint8_t *> chunks;
   uint8_t *freeList;
   uint32_t inUse;
};

namespace {

// PoolList_Payload and NodeOf convert between node and payload by this same distance, so block
// layout and list code must change together.
constexpr uint32_t kLinkSize = 8;   // the link before the payload, kept 8-aligned

uint8_t *&
LinkOf(uint8_t *block)
{
   return *reinterpret_cast<uint8_t **>(block);
}

}  // namespace

Pool *
Pool_Create(uint32_t payloadSize, uint32_t blocksPerChunk)
{
   Pool *pool = new Pool{};
   pool->payloadSize = payloadSize;
   pool->blocksPerChunk = blocksPerChunk != 0 ? blocksPerChunk : 16;
   // The payload is rounded up to a multiple of 8 so the next block's link stays aligned: a
   // payload of 20 becomes 24, and the block 32 bytes.
   pool->blockSize = kLinkSize + ((payloadSize + 7) & ~7u);
   return pool;
}

namespace {

/* A block of the pool, its payload as the last user left it; NULL when memory runs out. */
void *
TakeBlock(Pool *pool)
{
   if (pool->freeList == nullptr) {
      uint8_t *chunk =
         static_cast<uint8_t *>(malloc((size_t)pool->blockSize * pool->blocksPerChunk));
      if (chunk == nullptr) {
         return nullptr;
      }
      pool->chunks.push_back(chunk);
      // Threading from the last block to the first leaves the chunk's lowest block at the head, so
      // a fresh chunk is handed out in address order.
      for (uint32_t i = pool->blocksPerChunk; i-- > 0;) {
         uint8_t *block = chunk + (size_t)i * pool->blockSize;
         LinkOf(block) = pool->freeList;
         pool->freeList = block;
      }
   }
   uint8_t *block = pool->freeList;
   pool->freeList = LinkOf(block);
   LinkOf(block) = nullptr;
   pool->inUse++;
   return block + kLinkSize;
}

}  // namespace

void *
Pool_Alloc(Pool *pool)
{
   void *payload = TakeBlock(pool);
   if (payload != nullptr) {
      memset(payload, 0, pool->payloadSize);
   }
   return payload;
}

// The payload must come from this same pool. Its block becomes the free list's head and is the
// next one handed out.
void
Pool_Free(void *payload, Pool *pool)
{
   if (payload == nullptr) {
      return;
   }
   uint8_t *block = static_cast<uint8_t *>(payload) - kLinkSize;
   LinkOf(block) = pool->freeList;
   pool->freeList = block;
   pool->inUse--;
}

// Frees whole chunks without looking at blocks in use, so every payload becomes invalid. Lists on
// this pool must be cleared or destroyed first, since clearing them writes into its blocks.
void
Pool_Destroy(Pool *pool)
{
   if (pool == nullptr) {
      return;
   }
   for (uint8_t *c : pool->chunks) {
      free(c);
   }
   delete pool;
}

uint32_t
Pool_InUse(const Pool *pool)
{
   return pool->inUse;
}

/*
 * A list node is a pool block: its link (used for the free list while the
 * block is free) chains the list, and the payload follows it.
 */
namespace {

PoolNode *
NodeOf(void *payload)
{
   return reinterpret_cast<PoolNode *>(static_cast<uint8_t *>(payload) - kLinkSize);
}

/* Links a taken block's node at the list's tail. */
void *
LinkAtTail(PoolList *list, void *payload)
{
   if (payload == nullptr) {
      return nullptr;
   }
   PoolNode *node = NodeOf(payload);
   node->next = nullptr;
   if (list->tail != nullptr) {
      list->tail->next = node;
   } else {
      list->head = node;
   }
   list->tail = node;
   return payload;
}

}  // namespace

PoolList *
PoolList_Create(Pool *pool)
{
   PoolList *list = new PoolList{};
   PoolList_Init(list, pool);
   return list;
}

void
PoolList_Init(PoolList *list, Pool *pool)
{
   list->head = nullptr;
   list->tail = nullptr;
   list->pool = pool;
}

void *
PoolList_Append(PoolList *list)
{
   return LinkAtTail(list, Pool_Alloc(list->pool));
}

// Skips the zero fill of PoolList_Append; the caller must write the payload before reading it, as
// it may hold a former user's bytes.
void *
PoolList_AppendUnfilled(PoolList *list)
{
   return LinkAtTail(list, TakeBlock(list->pool));
}

void *
PoolList_Prepend(PoolList *list)
{
   void *payload = Pool_Alloc(list->pool);
   if (payload == nullptr) {
      return nullptr;
   }
   PoolNode *node = NodeOf(payload);
   node->next = list->head;
   list->head = node;
   // The first node of an empty list is also its tail; without this a later append would overwrite
   // head and lose the node.
   if (list->tail == nullptr) {
      list->tail = node;
   }
   return payload;
}

void *
PoolList_Payload(PoolNode *node)
{
   return reinterpret_cast<uint8_t *>(node) + kLinkSize;
}

void
PoolList_Clear(PoolList *list)
{
   PoolNode *node = list->head;
   while (node != nullptr) {
      // Read before the free, because Pool_Free reuses the link for the free list.
      PoolNode *next = node->next;
      Pool_Free(PoolList_Payload(node), list->pool);
      node = next;
   }
   list->head = nullptr;
   list->tail = nullptr;
}

// A null prev removes the head. Nothing happens when no node follows prev.
void
PoolList_RemoveNext(PoolList *list, PoolNode *prev)
{
   PoolNode *node = prev != nullptr ? prev->next : list->head;
   if (node == nullptr) {
      return;
   }
   if (prev != nullptr) {
      prev->next = node->next;
   } else {
      list->head = node->next;
   }
   // Removing the only node sets tail to null, as prev is null then.
   if (list->tail == node) {
      list->tail = prev;
   }
   Pool_Free(PoolList_Payload(node), list->pool);
}

bool
PoolList_CopyFrom(PoolList *destination, const PoolList *source, Pool *pool)
{
   // Cleared before the pool is switched, so the old nodes return to the pool they came from.
   PoolList_Clear(destination);
   destination->pool = pool;
   // Pools may differ in payload size: from 24 to 16 bytes the last 8 are dropped, from 16 to 24
   // the last 8 stay zero from the append.
   uint32_t payload = std::min(pool->payloadSize, source->pool->payloadSize);
   for (PoolNode *n = source->head; n != nullptr; n = n->next) {
      void *copy = PoolList_Append(destination);
      if (copy == nullptr) {
         // The nodes copied so far stay in destination.
         return false;
      }
      memcpy(copy, PoolList_Payload(n), payload);
   }
   return true;
}

void
PoolList_Destroy(PoolList *list)
{
   if (list != nullptr) {
      PoolList_Clear(list);
      delete list;
   }
}

uint32_t
PoolList_Count(const PoolList *list)
{
   uint32_t n = 0;
   for (PoolNode *node = list->head; node != nullptr; node = node->next) {
      n++;
   }
   return n;
}

// Overwrites the struct without freeing, so the table must not own buffers yet.
void
SparseArray_Init(SparseArray *table, uint32_t initialCount, uint32_t elementSize)
{
   *table = SparseArray{};
   table->elementSize = elementSize;
   SparseArray_SetCount(table, initialCount);
}

// Growth may move the buffer, so pointers from SparseArray_At don't outlive a change of count.
bool
SparseArray_SetCount(SparseArray *table, uint32_t count)
{
   if (count == table->count) {
      return true;
   }
   size_t bytes = (size_t)count * table->elementSize;
   size_t bits = (count + 7) / 8;
   // At least one byte is requested, since realloc with size 0 may return null and look like a
   // failure.
   uint8_t *elements = static_cast<uint8_t *>(realloc(table->elements, bytes != 0 ? bytes : 1));
   if (elements == nullptr) {
      return false;
   }
   table->elements = elements;
   uint8_t *present = static_cast<uint8_t *>(realloc(table->present, bits != 0 ? bits : 1));
   if (present == nullptr) {
      return false;
   }
   table->present = present;
   if (count > table->count) {
      size_t oldBytes = (size_t)table->count * table->elementSize;
      memset(table->elements + oldBytes, 0, bytes - oldBytes);
      // Cleared bit by bit because the old last byte may be shared with live entries, and
      // shrinking leaves stale bits: going from 10 to 6 and back clears bits 6 to 9 and keeps 0 to
      // 5.
      for (uint32_t i = table->count; i < count; i++) {
         table->present[i / 8] &= (uint8_t)~(1u << (i % 8));
      }
   }
   table->count = count;
   return true;
}

// Drops absent entries from the end only; gaps below the last present entry stay, so indexes don't
// shift.
void
SparseArray_Trim(SparseArray *table)
{
   uint32_t n = table->count;
   while (n > 0 && !SparseArray_IsPresent(table, n - 1)) {
      n--;
   }
   SparseArray_SetCount(table, n);
}

// Changes only the mark; the element's bytes stay as they are.
void
SparseArray_SetPresent(SparseArray *table, uint32_t index, int present)
{
   if (index >= table->count) {
      return;
   }
   if (present != 0) {
      table->present[index / 8] |= (uint8_t)(1u << (index % 8));
   } else {
      table->present[index / 8] &= (uint8_t)~(1u << (index % 8));
   }
}

bool
SparseArray_IsPresent(const SparseArray *table, uint32_t index)
{
   return index < table->count && (table->present[index / 8] & (1u << (index % 8))) != 0;
}

// Ignores the present mark: an absent entry in range still yields its address.
void *
SparseArray_At(SparseArray *table, uint32_t index)
{
   return index < table->count ? table->elements + (size_t)index * table->elementSize : nullptr;
}

void
SparseArray_Destroy(SparseArray *table)
{
   free(table->elements);
   free(table->present);
   *table = SparseArray{};
}

// Takes malloc-family blocks, not pool payloads, which lie inside a chunk.
void
Mem_Free(void *block)
{
   free(block);
}
