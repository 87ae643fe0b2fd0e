/*
 * cabrixGenerate.cpp --
 *
 *    Cabrix_Generate: the answer configuration, then the bundle, run on
 *    the caller's thread in a per-thread locale of the ANSI code page,
 *    with the failing step's catalogue text handed back. No exception
 *    leaves it. A run that fails leaves none of the files it generated
 *    (the answer file holds the administrator's password); a run that
 *    succeeds leaves the answer file beside the bundle.
 */
#include "imgcust/cabrix/cabrix.h"
#include "imgcust/cabrix/cabrixInt.h"

#include "log/log.h"
#include "misc/mem.h"
#include "platform/crt.h"
#include "platform/platCodePage.h"
#include "string/str.h"

int32_t
Cabrix_Generate(VmdbCtx *ctx, const char *cmdPath, const char *vmPath, char **errorText)
{
   std::string cmd = cmdPath != nullptr ? cmdPath : "";
   std::string vm = vmPath != nullptr ? vmPath : "";
   std::string error;

   int previousMode = PlatCrt_ConfigThreadLocale(CRT_ENABLE_PER_THREAD_LOCALE);
   if (previousMode == -1) {
      Log_Message("Failed to set per thread locale.\n");
   }
   char locale[16];
   Str_FormatTrunc(locale, sizeof locale, ".%u", PlatCodePage_GetAnsi());
   PlatCrt_SetLocale(CRT_LC_ALL, locale);

   int32_t status = -1;
   std::vector<std::string> written;
   try {
      int32_t osType = 0;
      if (ctx != nullptr && !cmd.empty() && !vm.empty() &&
          ICustGenerateSysprepConfig(ctx, cmd.c_str(), vm.c_str(), &osType, written, error) &&
          ICustGenerateSysprepBundle(ctx, cmd.c_str(), vm.c_str(), osType, error)) {
         status = 0;
      }
   } catch (const std::exception &e) {
      Log_Message("Cabrix_Generate - %s\n", e.what());
      status = -1;
   }
   if (status != 0) {
      for (const std::string &file : written) {
         ICustRemoveFile(file);
      }
   }

   PlatCrt_SetLocale(CRT_LC_ALL, "");
   if (previousMode != -1) {
      PlatCrt_ConfigThreadLocale(previousMode);
   }

   if (errorText != nullptr) {
      if (status != 0 && error.empty()) {
         error = kCabrixGenerateText;
      }
      *errorText = Mem_StrdupOrDie(-1, status != 0 ? error.c_str() : "", __FILE__, __LINE__);
   }
   return status;
}
