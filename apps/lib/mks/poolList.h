/*
 * poolList.h --
 *
 *    A singly linked list with head and tail whose nodes come from a
 *    record pool of fixed-size elements. The display model keeps its
 *    listener entries and route records, the back-end chooser its
 *    candidates, in such lists.
 *
 *    An element is copied into its node; the functions hand out the
 *    address of the node's copy, which stays put until the node is
 *    removed. Freed nodes are filled with 0x42 and kept by the pool for
 *    reuse; RecordPool_Destroy gives them back. No locking.
 */
#pragma once

#include <cstddef>

struct RecordPool;
struct PoolNode;

struct PoolList {
   RecordPool *pool;
   PoolNode *head;
   PoolNode *tail;
};

/* An iterator: cur is the node at hand, prev the one before it (NULL at the head). */
struct PoolListIter {
   PoolList *list;
   PoolNode *prev;
   PoolNode *cur;
};

/* A pool of elements of elemSize bytes; NULL when it cannot be allocated. */
RecordPool *RecordPool_Create(size_t elemSize);
/* Frees the pool and every node it keeps; lists over it must be cleared first. */
void RecordPool_Destroy(RecordPool *pool);
/* Nodes handed out and not yet given back. */
size_t RecordPool_InUse(const RecordPool *pool);

void PoolList_Init(PoolList *list, RecordPool *pool);
/* Each answers the node's copy of elem (NULL when no node could be allocated). */
void *PoolList_Append(PoolList *list, const void *elem);
void *PoolList_PushFront(PoolList *list, const void *elem);
/* Inserts after the node whose element is after (an element of this list). */
void *PoolList_InsertAfter(PoolList *list, void *after, const void *elem);
/* Removes every node. */
void PoolList_Clear(PoolList *list);
/* Head and tail both unset; a list with only one of them set stops the process. */
bool PoolList_IsEmpty(const PoolList *list);

/* The first element (NULL for an empty list); iterate with PoolList_Next. */
void *PoolList_First(PoolList *list, PoolListIter *it);
void *PoolList_Next(PoolListIter *it);
/* Removes the iterator's node; the next PoolList_Next answers the one after it. */
void PoolList_RemoveCurrent(PoolListIter *it);
/* The element that follows elem in its list, NULL at the tail. */
void *PoolList_ElementAfter(void *elem);
