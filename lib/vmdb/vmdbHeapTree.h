/*
 * vmdbHeapTree.h --
 *
 *    Red-black trees that live in a VMDB heap, keyed by strings (plain
 *    byte order or the path-aware order) or by signed 32-bit integers.
 *    Every link inside the tree is a heap offset; only the handle holds
 *    real pointers, and a handle can be made on the stack over any tree
 *    header in the heap (VmdbHeapTree_Attach). The trees share one nil
 *    sentinel per tree, and deleting a node relinks nodes instead of
 *    copying payloads, so a node keeps its address until it is deleted
 *    itself.
 *
 *    Path-aware order: two keys compare equal when they end together, or
 *    when one ends right after a '/' that both share ("/a/" equals every
 *    key below it); otherwise the first differing characters decide as
 *    signed chars. A tree filled with the ...Path operations is searched
 *    with VmdbHeapTree_FindPath; ordered walks work on any tree.
 *
 *    No locking: the owner of the heap (the database) serialises access.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmdb/vmdbHeap.h"

/* A node in the heap. */
struct VmdbHeapTreeNode {
   VmdbOffset parent;
   VmdbOffset left;
   VmdbOffset right;
   int32_t colour;         /* 1 red, 0 black */
   uint8_t owned;          /* freed with the node's deletion */
   VmdbOffset key;         /* string trees: offset of the key copy; integer trees: the key */
   uintptr_t value;        /* the caller's word */
};

/* The tree header in the heap; the nil sentinel is allocated with it. */
struct VmdbHeapTreeHeader {
   VmdbOffset root;
   VmdbOffset nil;
   uint64_t count;
   VmdbOffset lastInserted;    /* FindOrInsert's last new node while it lives, else 0 */
};

typedef void (*VmdbHeapValueFreeFn)(uintptr_t value);
/* Gets the handle's allocator (a handle begins with its allocator copy). */
typedef void (*VmdbHeapValueFreeFnEx)(const VmdbAllocator *handle, uintptr_t value);

/* The handle. At most one of the two free functions is set. */
struct VmdbHeapTree {
   VmdbAllocator allocator;
   VmdbHeapValueFreeFn freeFn;
   VmdbHeapValueFreeFnEx freeFnEx;
   uint8_t ownsSelf;
   VmdbHeapTreeHeader *header;
};

/* The integer-key tree uses the same handle and nodes. */
typedef VmdbHeapTree VmdbHeapIntTree;

/* Self-owning handles with an empty tree (NULL when an allocation fails). */
VmdbHeapTree *VmdbHeapTree_Alloc(void);
VmdbHeapTree *VmdbHeapTree_AllocOn(const VmdbAllocator *allocator);

/*
 * Fills a caller-owned handle and allocates an empty tree for it; false
 * (nothing allocated) on failure. The caller keeps
 * VmdbHeap_Off(allocator, handle->header) to reach the tree later.
 */
bool VmdbHeapTree_Init(VmdbHeapTree *handle, const VmdbAllocator *allocator);

/*
 * Makes a handle over an existing header; it owns nothing. (This and the
 * other accessors are inline: every lookup makes a handle on the stack.)
 */
static inline void
VmdbHeapTree_Attach(VmdbHeapTree *handle, const VmdbAllocator *allocator,
                    VmdbHeapTreeHeader *header)
{
   handle->allocator = *allocator;
   handle->freeFn = nullptr;
   handle->freeFnEx = nullptr;
   handle->ownsSelf = 0;
   handle->header = header;
}

/* Setting either free function clears the other; each returns the previous one. */
static inline VmdbHeapValueFreeFn
VmdbHeapTree_SetFreeFn(VmdbHeapTree *handle, VmdbHeapValueFreeFn fn)
{
   VmdbHeapValueFreeFn old = handle->freeFn;
   handle->freeFn = fn;
   handle->freeFnEx = nullptr;
   return old;
}

static inline VmdbHeapValueFreeFnEx
VmdbHeapTree_SetFreeFnEx(VmdbHeapTree *handle, VmdbHeapValueFreeFnEx fn)
{
   VmdbHeapValueFreeFnEx old = handle->freeFnEx;
   handle->freeFnEx = fn;
   handle->freeFn = nullptr;
   return old;
}

/* The key string of a node of a string tree. */
static inline const char *
VmdbHeapTree_Key(const VmdbHeapTree *handle, const VmdbHeapTreeNode *node)
{
   return VmdbHeap_Str(&handle->allocator, node->key);
}

VmdbHeapTreeNode *VmdbHeapTree_Find(VmdbHeapTree *handle, const char *key);
VmdbHeapTreeNode *VmdbHeapTree_FindPath(VmdbHeapTree *handle, const char *key);
/* Duplicates go after the equal keys. NULL when an allocation fails. */
VmdbHeapTreeNode *VmdbHeapTree_Insert(VmdbHeapTree *handle, const char *key, uintptr_t value);
VmdbHeapTreeNode *VmdbHeapTree_InsertPath(VmdbHeapTree *handle, const char *key, uintptr_t value);
/*
 * The node of key in a plain-order tree, *found true; else a new node of
 * key and value, *found false, or NULL (nothing changed) when an
 * allocation fails. One walk down the tree serves both; a key that falls
 * right after the last node this made (keys coming in order) is placed
 * next to it without the walk.
 */
VmdbHeapTreeNode *VmdbHeapTree_FindOrInsert(VmdbHeapTree *handle, const char *key,
                                            uintptr_t value, bool *found);
/*
 * The same, where a new node's block holds extraSize bytes more for the
 * caller, at *extra (8-aligned); they go with the node.
 */
VmdbHeapTreeNode *VmdbHeapTree_FindOrInsertWith(VmdbHeapTree *handle, const char *key,
                                                uintptr_t value, size_t extraSize, void **extra,
                                                bool *found);
/* First node not less than key / first node greater than key (plain order), or NULL. */
VmdbHeapTreeNode *VmdbHeapTree_LowerBound(VmdbHeapTree *handle, const char *key);
VmdbHeapTreeNode *VmdbHeapTree_UpperBound(VmdbHeapTree *handle, const char *key);
VmdbHeapTreeNode *VmdbHeapTree_First(VmdbHeapTree *handle);
VmdbHeapTreeNode *VmdbHeapTree_Next(VmdbHeapTree *handle, VmdbHeapTreeNode *node);
/* The previous node; for NULL the last node. */
VmdbHeapTreeNode *VmdbHeapTree_Prev(VmdbHeapTree *handle, VmdbHeapTreeNode *node);
static inline uint64_t
VmdbHeapTree_Count(const VmdbHeapTree *handle)
{
   return handle->header->count;
}
/* Frees the value (free function), the key copy and the node when owned. */
void VmdbHeapTree_Delete(VmdbHeapTree *handle, VmdbHeapTreeNode *node);
/* Deletes first up to, not including, stop (NULL: to the end). */
void VmdbHeapTree_EraseRange(VmdbHeapTree *handle, VmdbHeapTreeNode *first,
                             VmdbHeapTreeNode *stop);
void VmdbHeapTree_Clear(VmdbHeapTree *handle);
/* Deletes every node, frees the header and the handle when it owns itself. */
void VmdbHeapTree_Destroy(VmdbHeapTree *handle);

/* Plain and path-aware string orders (<0, 0, >0). */
int VmdbHeapTree_Compare(const char *a, const char *b);
int VmdbHeapTree_ComparePath(const char *a, const char *b);

VmdbHeapIntTree *VmdbHeapIntTree_Alloc(void);
VmdbHeapIntTree *VmdbHeapIntTree_AllocOn(const VmdbAllocator *allocator);
VmdbHeapTreeNode *VmdbHeapIntTree_Find(VmdbHeapIntTree *handle, int32_t key);
VmdbHeapTreeNode *VmdbHeapIntTree_Insert(VmdbHeapIntTree *handle, int32_t key, uintptr_t value);
void VmdbHeapIntTree_Delete(VmdbHeapIntTree *handle, VmdbHeapTreeNode *node);
void VmdbHeapIntTree_EraseRange(VmdbHeapIntTree *handle, VmdbHeapTreeNode *first,
                                VmdbHeapTreeNode *stop);
void VmdbHeapIntTree_Destroy(VmdbHeapIntTree *handle);

/* The key of a node of an integer tree. */
static inline int32_t
VmdbHeapIntTree_Key(const VmdbHeapTreeNode *node)
{
   return (int32_t)(intptr_t)node->key;
}
