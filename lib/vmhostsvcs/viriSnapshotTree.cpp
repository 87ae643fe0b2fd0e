/*
 * viriSnapshotTree.cpp --
 *
 *    The snapshot tree of a managed machine as clients see it under the
 *    machine's "snapshot/".
 */
#include "vmhostsvcs/viriInt.h"

VmdbError
VIRISnapshotPublishTree(VmdbCtx *, const char *, KeyLocatorState *)
{
   return VMDB_S_OK;
}
