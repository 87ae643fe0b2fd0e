/*
 * viriPackage.cpp --
 *
 *    The binding of the packaging library that carries out the
 *    "createPackage" utility command. The library lies outside this
 *    system; it is "libpqpackage.so" with the entry point
 *    "PqPackage_Create" (VIRIPackageCreateFn), loaded for each command by
 *    its absolute path in the running program's directory, never through
 *    the host's library search, and freed after the call.
 */
#include <cstdlib>
#include <string>

#include "file/file.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "platform/platProcess.h"
#include "vmhostsvcs/viriInt.h"

namespace {

std::string gPackageDir;   /* set by tests; "" is the program's directory */

} // namespace

std::string
VIRIBesideProgram(const std::string &dir, const char *name)
{
   std::string where = dir;
   if (where.empty()) {
      char *exe = PlatProcess_GetExePath();
      char *exeDir = nullptr;
      if (exe != nullptr) {
         File_SplitDirBase(exe, &exeDir, nullptr);
      }
      free(exe);
      where = VIRITake(exeDir);
   }
   return where.empty() ? std::string() : VIRISlash(where) + name;
}

void
VIRISetPackageLibraryDir(const char *dir)
{
   gPackageDir = dir != nullptr ? dir : "";
}

VmdbError
VIRICreatePackage(VmdbCtx *ctx, const char *opPath, char **errorText)
{
   *errorText = nullptr;
   std::string path = VIRIBesideProgram(gPackageDir, VIRI_PACKAGE_LIBRARY);
   PlatModule module = path.empty() ? nullptr : PlatDynLib_Load(path.c_str());
   if (module == nullptr) {
      Log_Message("VIRICreatePackage: could not load %s.\n", path.c_str());
      return VMDB_E_FAIL;
   }
   VIRIPackageCreateFn create =
      reinterpret_cast<VIRIPackageCreateFn>(PlatDynLib_GetProc(module, VIRI_PACKAGE_ENTRY));
   if (create == nullptr) {
      Log_Message("VIRICreatePackage: %s has no %s.\n", path.c_str(), VIRI_PACKAGE_ENTRY);
      PlatDynLib_Free(module);
      return VMDB_E_NOT_FOUND;
   }
   VmdbError result = create(ctx, opPath, errorText);
   PlatDynLib_Free(module);
   return result;
}

void
VIRICbUtilPackageCreatePackage(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   char *errorText = nullptr;
   VmdbError err = VIRICreatePackage(ctx, opPath, &errorText);
   VIRICmdReportResult(err < 0 ? errorText : nullptr, opPath, err, ctx);
   free(errorText);
}
