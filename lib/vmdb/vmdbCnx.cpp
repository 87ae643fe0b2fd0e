/*
 * vmdbCnx.cpp --
 *
 *    Stand-ins for the connection operations that the commit path calls
 *    (see vmdbCnx.h). A connection carries traffic while it has a stream;
 *    references are only counted; forwarding a change list answers
 *    VMDB_E_NOT_IMPLEMENTED, so a commit under a mount changes nothing
 *    until the connection code carries change lists to the peer.
 */
#include "vmdb/vmdbCnx.h"

#include <atomic>

bool
VmdbCnxCarriesTraffic(const VmdbCnx *cnx)
{
   return cnx->stream != nullptr;
}

void
VmdbCnxAddRef(VmdbCnx *cnx)
{
   std::atomic_ref<int32_t>(cnx->refCount).fetch_add(1);
}

void
VmdbCnxRelease(VmdbCnx *cnx)
{
   std::atomic_ref<int32_t>(cnx->refCount).fetch_sub(1);
}

VmdbError
VmdbCnxCommit(VmdbCnx *, VmdbCtx *, char *, VmdbChange *, VmdbCtxState *, bool)
{
   return VMDB_E_NOT_IMPLEMENTED;
}
