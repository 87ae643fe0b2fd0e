/*
 * devContainers.h --
 *
 *    Containers of the input, display and sound code: pools of fixed-size
 *    blocks (a 4-byte link before each payload, chunks that stay until the
 *    pool is destroyed), singly linked lists whose nodes come from a pool,
 *    and indexed tables of fixed-size elements with a presence bit each.
 *    Not locked: each container belongs to its owner's lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct Pool;

/* A pool of payloadSize-byte blocks, blocksPerChunk at a time (no limit on chunks). */
Pool *Pool_Create(uint32_t payloadSize, uint32_t blocksPerChunk);
/* A zero-filled payload, NULL when memory runs out. */
void *Pool_Alloc(Pool *pool);
void Pool_Free(void *block, Pool *pool);
void Pool_Destroy(Pool *pool);
uint32_t Pool_InUse(const Pool *pool);

/* The link of a pool block; a list chains its nodes through it. */
struct PoolNode {
   PoolNode *next;
};
struct PoolList {
   PoolNode *head;
   PoolNode *tail;
   Pool *pool;
};
/* A list's nodes are blocks of its pool, chained through their links. */
PoolList *PoolList_Create(Pool *pool);
void PoolList_Init(PoolList *list, Pool *pool);
/* A new node at the tail, its payload zero-filled; NULL when the pool fails. */
void *PoolList_Append(PoolList *list);
/* The same without the zero fill, for a caller that writes the whole payload at once. */
void *PoolList_AppendUnfilled(PoolList *list);
/* The same at the head. */
void *PoolList_Prepend(PoolList *list);
void PoolList_Clear(PoolList *list);
/* Unlinks the node after prev (the head when prev is NULL) and returns it to the pool. */
void PoolList_RemoveNext(PoolList *list, PoolNode *prev);
/* Replaces destination's nodes by copies of source's payloads; false when the pool fails. */
bool PoolList_CopyFrom(PoolList *destination, const PoolList *source, Pool *pool);
void PoolList_Destroy(PoolList *list);
uint32_t PoolList_Count(const PoolList *list);
/* The payload of a node. */
void *PoolList_Payload(PoolNode *node);

struct SparseArray {
   uint8_t *elements;
   uint8_t *present;            // one bit per slot
   uint32_t count;
   uint32_t elementSize;
};
void SparseArray_Init(SparseArray *table, uint32_t initialCount, uint32_t elementSize);
/* Grows (new slots zero-filled, absent) or shrinks the table; false when growing fails. */
bool SparseArray_SetCount(SparseArray *table, uint32_t count);
/* Drops absent slots at the end. */
void SparseArray_Trim(SparseArray *table);
void SparseArray_SetPresent(SparseArray *table, uint32_t index, int present);
bool SparseArray_IsPresent(const SparseArray *table, uint32_t index);
void *SparseArray_At(SparseArray *table, uint32_t index);
void SparseArray_Destroy(SparseArray *table);

/* Frees a heap block of the layer's allocator (the plain free). */
void Mem_Free(void *block);
