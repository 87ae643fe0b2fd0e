/*
 * viriUtilDev.cpp --
 *
 *    The small host utilities of the command table: empty floppy images
 *    ("util/floppy"), the two CD-ROM queries ("util/cdrom"), a machine's
 *    private user and the requester's administrator rights
 *    ("util/access"), and the largest memory a machine may be given
 *    ("util/memory").
 *
 *    A private user reserves a machine for one user. A client may record
 *    itself or clear a reservation; replacing or clearing another user's
 *    reservation over a connection needs the policy's owner or an
 *    administrator (-37 for anyone else, and the reservation stays). A
 *    command the program writes itself has no requesting user and keeps
 *    the plain behaviour: it may clear, and cannot reserve.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "err/err.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "user/utilKiosk.h"
#include "vmcfg/vmcfgHwCheck.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The size of a floppy image asked for with -1: a 3.5" high-density disk. */
constexpr int64_t kFloppyDefaultBytes = 1474560;

const char kNoPrivateUser[] = "Failed to set the private user";
const char kNoCanonicalPath[] = "Could not determine the canonical path";

/* The last Windows error's text, logged as "<who> failed = <text> (<code>).". */
const char *
LogLastError(const char *who, uint32_t *code)
{
   *code = PlatError_GetLast();
   const char *text = Err_CodeToText(static_cast<Err_Number>(*code));
   Log_Message("%s failed = %s (%d).\n", who, text, static_cast<int>(*code));
   return text;
}

/* Both CD-ROM queries need a device name and otherwise ignore it. */
bool
HasDevice(VmdbCtx *ctx, const char *opPath)
{
   if (VIRIGetText(ctx, "in/device").empty()) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return false;
   }
   return true;
}

/*
 * Whether the requester (name and token) may change the reservation of
 * canonical: always when there is none or it is the requester's own, else
 * only as the owner or an administrator.
 */
bool
MayChangeReservation(VmdbSecPolicy *policy, const char *canonical, const char *user,
                     PlatToken *token)
{
   char *current = VmdbSec_GetPrivateUser(policy, canonical);
   bool may = current == nullptr || strcasecmp(current, user) == 0 ||
              VmdbSec_IsOwnerOrAdmin(policy, user, token);
   if (!may) {
      Log_Message("VIRICbUtilAccessSetVmAccess: %s may not change the reservation of %s "
                  "held by %s\n", user, canonical, current);
   }
   free(current);
   return may;
}

}  // namespace

void
VIRICbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath)
{
   static const char kWho[] = "VIRICbUtilFloppyCreateFloppy";
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string file = VIRIGetText(ctx, "in/file");
   int64_t size = kFloppyDefaultBytes;
   if (Vmdb_GetInt64(ctx, "in/sizeInBytes", &size) < 0 || size == -1) {
      size = kFloppyDefaultBytes;
   }
   if (file.empty() || size < 0) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult opened = FileIO_Open(&fd, file.c_str(),
                                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_OPEN_CREATE_SAFE);
   if (opened != 0) {
      uint32_t code = 0;
      const char *text = LogLastError(kWho, &code);
      bool exists = opened == 3 || code == 80 || code == 183;
      VIRICmdReportResult(text, opPath, exists ? VMDB_E_EXISTS : VMDB_E_FAIL, ctx);
      return;
   }
   if (!FileIO_Truncate(&fd, static_cast<uint64_t>(size))) {
      uint32_t code = 0;
      const char *text = LogLastError(kWho, &code);
      FileIO_CloseDescriptor(&fd);
      File_DeletePath(file.c_str());   /* no half-made image stays behind */
      VIRICmdReportResult(text, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   FileIO_CloseDescriptor(&fd);
   VIRICmdSetDone(ctx, opPath);
}

void
VIRICbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath) || !HasDevice(ctx, opPath)) {
      return;
   }
   VmdbError err = Vmdb_SetBool(ctx, "out/rawSupport", HostDeviceInfo_RawDeviceSupported());
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilCdromGetHostPath(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath) || !HasDevice(ctx, opPath)) {
      return;
   }
   VIRICmdSetDone(ctx, opPath);
}

void
VIRICbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string cfgPath = VIRIGetText(ctx, "in/cfgPath");
   char *canonical = cfgPath.empty() ? nullptr : VIRICanonicalPath(cfgPath.c_str());
   if (canonical == nullptr) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   VmdbSecPolicy *policy = Vmdb_GetDb(ctx)->policy;
   char *user = policy != nullptr ? VmdbSec_GetPrivateUser(policy, canonical) : nullptr;
   VmdbError err = Vmdb_SetBool(ctx, "out/access/private", user != nullptr);
   free(user);
   free(canonical);
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string cfgPath = VIRIGetText(ctx, "in/cfgPath");
   bool makePrivate = VIRIGetFlag(ctx, "in/access/private");
   char *user = nullptr;
   PlatToken *token = nullptr;
   /* Only a command that came over a connection has a requesting user. */
   bool fromClient = VIRICmdGetUser(ctx, opPath, &user, &token) >= 0 && user != nullptr;
   VmdbError err = VMDB_S_OK;
   if (makePrivate && !fromClient) {
      err = VMDB_E_INVALID_ARG;
   }
   VmdbSecPolicy *policy = Vmdb_GetDb(ctx)->policy;
   if (err >= 0 && fromClient && policy != nullptr) {
      char *canonical = cfgPath.empty() ? nullptr : VIRICanonicalPath(cfgPath.c_str());
      if (canonical != nullptr && !MayChangeReservation(policy, canonical, user, token)) {
         err = VMDB_E_ACCESS_DENIED;
      }
      free(canonical);
   }
   char *message = nullptr;
   if (err >= 0) {
      err = VIRICbSetPrivateUser(ctx, cfgPath.c_str(), makePrivate ? user : nullptr, &message);
   }
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
   free(user);
}

void
VIRICbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   int member = Util_IsUserAdmin();
   VmdbError err = member < 0 ? VMDB_E_FAIL : Vmdb_SetBool(ctx, "out/admin", member == 1);
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   int32_t hostMem = 0;
   int32_t minPct = 0;
   Vmdb_GetInt(ctx, "in/hostMemForVms", &hostMem);
   Vmdb_GetInt(ctx, "in/minVmMemPct", &minPct);
   VmdbError err = Vmdb_SetInt(ctx, "out/vmMaxMb", VIRIUtilVmMaxMb(hostMem, minPct));
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

char *
VIRICanonicalPath(const char *path)
{
   if (path == nullptr || path[0] == '\0') {
      return nullptr;
   }
   /* A UNC name stays as it is written. */
   if ((path[0] == '\\' || path[0] == '/') && path[1] == path[0]) {
      return strdup(path);
   }
   char *full = File_FullPath(path);
   char *canonical = full != nullptr ? Win32U_GetLongPathName(full) : nullptr;
   if (canonical == nullptr) {
      return full;   /* a path that does not exist keeps its full form */
   }
   free(full);
   return canonical;
}

int32_t
VIRIUtilVmMaxMb(int32_t hostMemForVms, int32_t minVmMemPct)
{
   int64_t limit = VmCfgHwCheck_MaxMemoryMB(7, VMCFG_HW_PLATFORM_HOSTED);
   if (minVmMemPct > 0) {
      int64_t byShare = static_cast<int64_t>(hostMemForVms) * 100 / minVmMemPct / 4 * 4;
      limit = byShare < limit ? byShare : limit;
   }
   return static_cast<int32_t>(limit);
}

VmdbError
VIRICbSetPrivateUser(VmdbCtx *ctx, const char *cfgPath, const char *user, char **message)
{
   *message = nullptr;
   VmdbSecPolicy *policy = Vmdb_GetDb(ctx)->policy;
   if (policy == nullptr) {
      *message = strdup(kNoPrivateUser);
      return VMDB_E_FAIL;
   }
   char *canonical = VIRICanonicalPath(cfgPath);
   if (canonical == nullptr) {
      *message = strdup(kNoCanonicalPath);
      return VMDB_E_FAIL;
   }
   bool ok = VmdbSec_SetPrivateUser(policy, canonical, user);
   free(canonical);
   if (!ok) {
      *message = strdup(kNoPrivateUser);
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}
