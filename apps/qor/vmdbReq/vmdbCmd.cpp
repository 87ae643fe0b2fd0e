/*
 * vmdbCmd.cpp --
 *
 *    The answer of a VMDB command element (see vmdbCmd.h).
 */
#include "qor/vmdbReq/vmdbCmd.h"

#include "qor/vmVmdb.h"

#include "log/log.h"

#include <cstdio>
#include <cstring>

namespace {

const char kStatus[] = "status";
const char kStatusDone[] = "done";
const char kStatusError[] = "error";
const char kStatusInProgress[] = "inProgress";
const char kErrorCode[] = "status/error/errCode";
const char kErrorText[] = "status/error/errMsg";

}  // namespace

VmdbError
VmdbCmd_Answer(VmdbCtx *ctx, VmdbError code, const char *text)
{
   char status[32] = "";
   VmdbError rc = Vmdb_Get(ctx, kStatus, status, sizeof status);
   if (rc < 0) {
      return rc;
   }
   if (status[0] != '\0' && strcmp(status, kStatusInProgress) != 0) {
      return VMDB_S_FALSE;
   }
   rc = Vmdb_BeginTransaction(ctx);
   if (rc < 0) {
      return rc;
   }
   if (code >= 0) {
      rc = Vmdb_Set(ctx, kStatus, kStatusDone);
   } else {
      rc = Vmdb_Set(ctx, kStatus, kStatusError);
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, kErrorCode, code);
      }
      if (rc >= 0 && text != nullptr) {
         rc = Vmdb_Set(ctx, kErrorText, text);
      }
   }
   VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
   return rc >= 0 ? end : rc;
}

void
VmdbReq_AnswerCommandAt(const char *commandPath, VmdbError code, const char *text)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, commandPath, &ctx);
   if (rc >= 0) {
      rc = VmdbCmd_Answer(ctx, code, text);
   }
   if (rc < 0) {
      Log_Message("VMDBREQ: the command %s cannot be answered: %s (%d).\n", commandPath,
                  Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
}
