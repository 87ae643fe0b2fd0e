/*
 * poolList.cpp --
 *
 *    Pool-backed singly linked lists (see poolList.h).
 */
#include "lib/mks/poolList.h"

#include <cstdlib>
#include <cstring>

#include "misc/panic.h"

// Each node is one allocation holding the link and a copy of the element, so an element's address
// leads back to its node by a fixed offset. Lists take nodes from their pool and return them to
// its free chain, which is tried before malloc. Several lists may share a pool, which must outlive
// them.
struct PoolNode {
   PoolNode *next;
   alignas(std::max_align_t) unsigned char elem[1];
};

struct RecordPool {
   size_t elemSize;
   PoolNode *freeNodes;
   size_t inUse;
};

namespace {

const size_t ELEM_OFFSET = offsetof(PoolNode, elem);

// Valid only for addresses the list functions handed out; a caller's own copy of the element has
// no node around it.
PoolNode *
NodeOf(void *elem)
{
   return (PoolNode *)((unsigned char *)elem - ELEM_OFFSET);
}

PoolNode *
NodeNew(RecordPool *pool, const void *elem)
{
   PoolNode *n = pool->freeNodes;
   if (n != nullptr) {
      pool->freeNodes = n->next;
   } else {
      n = (PoolNode *)malloc(ELEM_OFFSET + pool->elemSize);
      if (n == nullptr) {
         // Returns before anything is counted or linked, so a failed insert leaves list and pool
         // as they were.
         return nullptr;
      }
   }
   memcpy(n->elem, elem, pool->elemSize);
   n->next = nullptr;
   pool->inUse++;
   return n;
}

void
NodeFree(RecordPool *pool, PoolNode *n)
{
   // The fill also overwrites the link, so it must precede setting next, and callers must read
   // n->next beforehand.
   memset(n, 0x42, ELEM_OFFSET + pool->elemSize);
   n->next = pool->freeNodes;
   pool->freeNodes = n;
   pool->inUse--;
}

}  // namespace

RecordPool *
RecordPool_Create(size_t elemSize)
{
   RecordPool *pool = (RecordPool *)calloc(1, sizeof *pool);
   if (pool != nullptr) {
      // A size of 0 becomes 1; calloc has already zeroed the free chain and the count.
      pool->elemSize = elemSize == 0 ? 1 : elemSize;
   }
   return pool;
}

void
RecordPool_Destroy(RecordPool *pool)
{
   if (pool == nullptr) {
      return;
   }
   // Only free nodes are reachable from the pool, so a node still in a list could not be released
   // here.
   ASSERT(pool->inUse == 0);
   while (pool->freeNodes != nullptr) {
      PoolNode *n = pool->freeNodes;
      pool->freeNodes = n->next;
      free(n);
   }
   free(pool);
}

size_t
RecordPool_InUse(const RecordPool *pool)
{
   return pool->inUse;
}

void
PoolList_Init(PoolList *list, RecordPool *pool)
{
   list->pool = pool;
   list->head = nullptr;
   list->tail = nullptr;
}

void *
PoolList_Append(PoolList *list, const void *elem)
{
   PoolNode *n = NodeNew(list->pool, elem);
   if (n == nullptr) {
      return nullptr;
   }
   if (list->tail == nullptr) {
      list->head = n;
   } else {
      list->tail->next = n;
   }
   list->tail = n;
   return n->elem;
}

void *
PoolList_PushFront(PoolList *list, const void *elem)
{
   PoolNode *n = NodeNew(list->pool, elem);
   if (n == nullptr) {
      return nullptr;
   }
   n->next = list->head;
   list->head = n;
   if (list->tail == nullptr) {
      list->tail = n;
   }
   return n->elem;
}

void *
PoolList_InsertAfter(PoolList *list, void *after, const void *elem)
{
   PoolNode *prev = NodeOf(after);
   PoolNode *n = NodeNew(list->pool, elem);
   if (n == nullptr) {
      return nullptr;
   }
   n->next = prev->next;
   prev->next = n;
   // Without this, inserting after the last node would leave tail one short and the next append
   // would cut the new node off.
   if (list->tail == prev) {
      list->tail = n;
   }
   return n->elem;
}

void
PoolList_Clear(PoolList *list)
{
   PoolNode *n = list->head;
   while (n != nullptr) {
      PoolNode *next = n->next;
      NodeFree(list->pool, n);
      n = next;
   }
   list->head = nullptr;
   list->tail = nullptr;
}

bool
PoolList_IsEmpty(const PoolList *list)
{
   ASSERT((list->head == nullptr) == (list->tail == nullptr));
   return list->head == nullptr;
}

void *
PoolList_First(PoolList *list, PoolListIter *it)
{
   it->list = list;
   it->prev = nullptr;
   it->cur = list->head;
   return it->cur != nullptr ? it->cur->elem : nullptr;
}

// With A, B, C and B removed, cur is null and prev is A, so the next call answers C and prev stays
// A. If the head was removed, prev is null and the new head follows. Past the end, further calls
// keep answering NULL unless something is appended.
void *
PoolList_Next(PoolListIter *it)
{
   if (it->cur == nullptr) {
      /* The node at hand was removed: go on from the one before it. */
      it->cur = it->prev != nullptr ? it->prev->next : it->list->head;
   } else {
      it->prev = it->cur;
      it->cur = it->cur->next;
   }
   return it->cur != nullptr ? it->cur->elem : nullptr;
}

void
PoolList_RemoveCurrent(PoolListIter *it)
{
   PoolNode *n = it->cur;
   // A second removal without PoolList_Next in between stops here, as cur is already null.
   ASSERT(n != nullptr);
   PoolList *list = it->list;
   if (it->prev == nullptr) {
      list->head = n->next;
   } else {
      it->prev->next = n->next;
   }
   if (list->tail == n) {
      // Removing the only node sets tail to null along with head, which PoolList_IsEmpty insists
      // on.
      list->tail = it->prev;
   }
   NodeFree(list->pool, n);
   it->cur = nullptr;
}

void *
PoolList_ElementAfter(void *elem)
{
   PoolNode *n = NodeOf(elem)->next;
   return n != nullptr ? n->elem : nullptr;
}
