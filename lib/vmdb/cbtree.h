/*
 * cbtree.h --
 *
 *    The callback tree: an index of registered paths by path component, so
 *    that a changed path finds every registration that watches it with one
 *    walk down from the root and one walk back up. Registered paths may
 *    hold the wildcard components "#" (any array element) and "##" (any
 *    element of a local array).
 *
 *    The tree lives in a VMDB heap and links everything by heap offset.
 *    Each node keeps its children in a sorted array (name -> child, plain
 *    byte order), a value chosen by the tree's user and a count: the
 *    number of items in the node and every node below it.
 *
 *    Wildcards are folded in at insertion time: a concrete element node
 *    ("#1a", "##5") starts as a copy of its wildcard sibling's whole
 *    subtree, and an item inserted below a wildcard is also inserted below
 *    every existing element sibling of that kind. A lookup therefore only
 *    falls back on a wildcard child when no concrete child exists.
 *
 *    The generic tree is driven by CbtreeOps (allocator and value
 *    operations). The database keeps one tree, whose values are lists of
 *    (registration, context state) items; the VmdbDbCbtree* functions are
 *    that use. The tree has no lock: the database calls it under its lock.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbCtxState;
struct VmdbCallbackReg;

struct CbtreeHeader {
   VmdbOffset root;            /* CbtreeNode */
   uint32_t nodeCount;         /* the root included */
   char separator;
   uintptr_t emptyValue;       /* value of new nodes */
   int32_t arrayCapacity;      /* first capacity of a child array */
   int32_t arrayStep;          /* growth step of child arrays */
};

struct CbtreeNode {
   VmdbOffset parent;
   VmdbOffset children;        /* VmdbSortedArrayHeader: name -> child offset; 0 until the first */
   VmdbOffset name;            /* heap string; "" for the root */
   uintptr_t value;
   uint32_t count;             /* items here and below */
};

/*
 * The allocator and the four value operations. item is whatever the
 * tree's user hands to CbtreeInsert and CbtreeRemove (the tree never
 * looks at it). addItem adds an item to a value; removeItem takes the
 * item's entry out of a value and frees it, answering whether there was
 * one; copyValue makes an independent copy (false without memory).
 *
 * Filled by the database for its trees (DbOps, cbtree.cpp).
 */
struct CbtreeOps {
   VmdbAllocator allocator;
   bool (*copyValue)(const CbtreeOps *ops, uintptr_t value, uintptr_t *copy);
   bool (*addItem)(const CbtreeOps *ops, uintptr_t *value, uintptr_t item);
   bool (*removeItem)(const CbtreeOps *ops, uintptr_t *value, uintptr_t item);
   void (*freeValue)(const CbtreeOps *ops, uintptr_t value);
};

/* A new tree with its root (name "", the empty value); NULL without memory. */
CbtreeHeader *CbtreeCreate(const CbtreeOps *ops, char separator, uintptr_t emptyValue,
                           int32_t arrayCapacity, int32_t arrayStep);
/* Frees every node and value (through freeValue), then the header. */
void CbtreeDestroy(const CbtreeOps *ops, CbtreeHeader *tree);

/*
 * Adds item at path (beginning with the separator) and below every
 * concrete element that a wildcard of the path stands for. The node of
 * the path itself, or NULL when memory ran out; the tree is then as it
 * was before the call.
 */
CbtreeNode *CbtreeInsert(const CbtreeOps *ops, CbtreeHeader *tree, const char *path,
                         uintptr_t item);
/*
 * Removes item from path and from the element nodes the insertion put it
 * in, freeing nodes that carry nothing any more. True (removal needs no
 * memory); an item that is not there changes nothing.
 */
bool CbtreeRemove(const CbtreeOps *ops, CbtreeHeader *tree, const char *path, uintptr_t item);
/*
 * The deepest node on path: each component goes to its exact child, a
 * concrete element without one to its wildcard child. *exact tells
 * whether the whole path was consumed.
 */
CbtreeNode *CbtreeLookup(const CbtreeOps *ops, CbtreeHeader *tree, const char *path,
                         bool *exact);

/* The tree's nodes as the user reaches them. */
CbtreeNode *Cbtree_Root(const CbtreeOps *ops, CbtreeHeader *tree);
CbtreeNode *Cbtree_Parent(const CbtreeOps *ops, const CbtreeNode *node);
const char *Cbtree_Name(const CbtreeOps *ops, const CbtreeNode *node);
/* The child of node with exactly this name, or NULL. */
CbtreeNode *Cbtree_Child(const CbtreeOps *ops, const CbtreeNode *node, const char *name);
int32_t Cbtree_ChildCount(const CbtreeOps *ops, const CbtreeNode *node);
CbtreeNode *Cbtree_ChildAt(const CbtreeOps *ops, const CbtreeNode *node, int32_t index);

/*
 * The database's index (callbackIndex of its header). Its values are
 * lists of VmdbCbtreeItem, newest first. Every function is called under
 * the database lock.
 */
struct VmdbCbtreeItem {
   VmdbOffset reg;             /* VmdbCallbackReg */
   VmdbOffset state;           /* VmdbCtxState */
   VmdbOffset next;
};

/* Creates the index (separator '/', child arrays 10 + 10); false without memory. */
bool VmdbDbCbtreeCreate(VmdbDb *db);
void VmdbDbCbtreeDestroy(VmdbDb *db);
/* Enters a registration of a context state at path; false without memory. */
bool VmdbDbCbtreeAdd(VmdbDb *db, const char *path, VmdbCallbackReg *reg, VmdbCtxState *state);
/* Takes a registration out of the index at path; true on success. */
bool VmdbDbCbtreeRemove(VmdbDb *db, const char *path, VmdbCallbackReg *reg);
/* Takes every registration of a context state out of the index. */
void VmdbDbCbtreeRemoveCtx(VmdbDb *db, VmdbCtxState *state);
/*
 * Queues the change (a heap change) for every registration that watches
 * its path: the registrations of the node found (when the path was found
 * whole) and the subtree registrations of it and its ancestors, passing
 * over those of origin when origin ignores its own changes. 0, or the
 * first negative status of VmdbDbQueueChange.
 */
VmdbError VmdbDbCbtreeMatch(VmdbDb *db, VmdbChange *change, VmdbCtxState *origin);

/*
 * Whether path (made absolute against the context's current path; "" is
 * the current path itself) is an instance of the schema path: both must
 * end with '/', and the path's schema form must equal it.
 */
bool Vmdb_PathIsInstance(VmdbCtx *ctx, const char *path, const char *schemaPath);
