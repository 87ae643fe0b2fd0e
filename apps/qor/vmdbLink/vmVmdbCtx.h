/*
 * vmVmdbCtx.h --
 *
 *    The one way a value operation on the VM process's VMDB tree opens its
 *    per-call context, runs its reads and writes (in one transaction when
 *    asked), logs the failed step and frees the context; used by the VMDB
 *    link's own files (vmVmdb*.cpp) and by the folders that publish or read
 *    machine state through it.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "log/log.h"
#include "misc/textUtil.h"
#include "qor/vmdbLink/vmVmdb.h"

/* Logs one failed step of an operation with the VMDB error text. */
inline void
VmVmdb_LogStep(const char *op, const char *step, VmdbError code)
{
   Log_Message("VMDB: %s: %s failed: %s (%d).\n", op, step, Vmdb_GetErrorText(code), code);
}

/*
 * Runs body(ctx) on a per-call context on the VM root: inside one
 * transaction (committed when body succeeds, discarded otherwise) when
 * transaction is set. A failure is logged with op and step; the result is
 * body's (or the commit's) code.
 */
template <typename Body>
VmdbError
VmVmdb_WithCtx(const char *op, const char *step, bool transaction, Body body)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      VmVmdb_LogStep(op, "the context", rc);
      return rc;
   }
   rc = transaction ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
   if (rc >= 0) {
      rc = body(ctx);
      if (transaction) {
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc < 0) {
      VmVmdb_LogStep(op, step, rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}

/* "<element>/<rel>" for an element path as VMDB hands it out (with or without its '/'). */
inline void
VmVmdb_ElementPath(char *out, size_t size, const char *element, const char *rel)
{
   snprintf(out, size, "%s%s%s", element, TextUtil_EndsWith(element, "/") ? "" : "/", rel);
}
