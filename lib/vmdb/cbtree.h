/*
 * cbtree.h --
 *
 *    The callback index of a database: a tree of path components that maps
 *    registered paths (with "#" and "##" wildcards) to their registrations,
 *    kept in the database heap.
 *
 *    So far the tree is only created and destroyed with the database, and
 *    matching finds nothing: registrations are made by the path-callback
 *    code, which fills the tree when it is built.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"

struct VmdbCtxState;
struct VmdbCallbackReg;

struct CbtreeHeader {
   VmdbOffset root;            /* CbtreeNode */
   uint32_t nodeCount;
   char separator;
   uintptr_t emptyValue;
   int32_t arrayCapacity;
   int32_t arrayStep;
};

struct CbtreeNode {
   VmdbOffset parent;
   VmdbOffset children;        /* VmdbSortedArrayHeader: name -> child */
   VmdbOffset name;            /* heap string; 0 for the root */
   uintptr_t value;
   uint32_t count;             /* registrations here and below */
};

/* Creates the database's index (separator '/', child arrays 10 + 10); false without memory. */
bool VmdbDbCbtreeCreate(VmdbDb *db);
void VmdbDbCbtreeDestroy(VmdbDb *db);
/* Removes the registration's item at path; true on success. */
bool VmdbDbCbtreeRemove(VmdbDb *db, const char *path, VmdbCallbackReg *reg);
/* Removes every registration of a context state. */
void VmdbDbCbtreeRemoveCtx(VmdbDb *db, VmdbCtxState *state);
/* Queues the change for every registration it matches; 0 or the first negative status. */
VmdbError VmdbDbCbtreeMatch(VmdbDb *db, VmdbChange *change, VmdbCtxState *origin);
