/*
 * sysFacts.cpp --
 *
 *    What the tool asks of the system: the Windows version, whether the
 *    system is 64-bit and the process runs under WOW64 (the calls looked
 *    up at run time in the system library, as they may be missing), the
 *    file-system redirection, and COM. The facts are cached for the
 *    process on first use; the tool runs one command on one thread.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <cstdio>
#include <string>

#include "platform/platCom.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platWinVersion.h"

namespace {

int32_t cachedMajor = -1;
int32_t cachedMinor = -1;
int32_t cached64Bit = 0;
bool have64Bit = false;
int32_t cachedWow64 = 0;
bool haveWow64 = false;

void *
SysKernelProc(const char *name)
{
   PlatModule kernel = PlatDynLib_GetBuiltinHandle("kernel32");
   return kernel != nullptr ? PlatDynLib_GetProc(kernel, name) : nullptr;
}

const char *
Word(int32_t on)
{
   return on ? CLI_WORD_YES : CLI_WORD_NO;
}

}  // namespace

void
Sys_ResetCache(void)
{
   cachedMajor = cachedMinor = -1;
   have64Bit = haveWow64 = false;
   cached64Bit = cachedWow64 = 0;
}

int32_t
Sys_GetOsMajorVersion(void)
{
   if (cachedMajor >= 0) {
      return cachedMajor;
   }
   PlatWinVersion version;
   PlatWinVersion_Get(&version);
   if (!version.available) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      CliLog_Print(CLILOG_ERROR, "cannot query the Windows version (%u)", PlatError_GetLast());
      return -1;
   }
   CliLog_Print(CLILOG_INFO, "Windows version queried");
   if (version.platformId != PLAT_VER_PLATFORM_WIN32_NT) {
      CliLog_Print(CLILOG_ERROR, "platform %u is not of the NT family", version.platformId);
      return -1;
   }
   cachedMajor = (int32_t)version.major;
   cachedMinor = (int32_t)version.minor;
   CliLog_Print(CLILOG_DETAIL, "Windows %u.%u build %u", version.major, version.minor,
                version.build & 0xFFFF);
   return cachedMajor;
}

int32_t
Sys_IsXpOrLater(void)
{
   CliScope scope("Sys_IsXpOrLater");
   CliLog_Print(CLILOG_TRACE, "Sys_IsXpOrLater");
   int32_t major = Sys_GetOsMajorVersion();
   if (major == 5) {
      if (cachedMinor < 0) {
         cachedMajor = -1;
         Sys_GetOsMajorVersion();
      }
      return cachedMinor >= 1 ? 1 : 0;
   }
   return major > 5 || major == -1 ? 1 : 0;
}

int32_t
Sys_IsVistaOrLater(void)
{
   CliScope scope("Sys_IsVistaOrLater");
   CliLog_Print(CLILOG_TRACE, "Sys_IsVistaOrLater");
   int32_t major = Sys_GetOsMajorVersion();
   return major >= 6 || major == -1 ? 1 : 0;
}

int32_t
Sys_IsWow64(void)
{
   if (!haveWow64) {
      auto isWow64 = (int (*)(void *, int *))SysKernelProc("IsWow64Process");
      int answer = 0;
      if (isWow64 == nullptr || !isWow64((void *)(intptr_t)-1, &answer)) {
         answer = 0;
      }
      cachedWow64 = answer != 0 ? 1 : 0;
      haveWow64 = true;
      CliLog_Print(CLILOG_INFO, "under WOW64: %s", Word(cachedWow64));
   }
   return cachedWow64;
}

int32_t
Sys_Is64BitOs(void)
{
   if (have64Bit) {
      return cached64Bit;
   }
   CliScope scope("Sys_Is64BitOs");
   CliLog_Print(CLILOG_TRACE, "Sys_Is64BitOs");
   int32_t answer = 0;
   auto native = (void (*)(PlatSystemInfo *))SysKernelProc("GetNativeSystemInfo");
   if (native == nullptr) {
      CliLog_Print(CLILOG_WARNING, "the system has no native system information");
   } else {
      PlatSystemInfo info = {};
      native(&info);
      switch (info.processorArchitecture) {
      case 0: CliLog_Print(CLILOG_INFO, "x86 processors"); break;
      case 1:
      case 2:
      case 3: CliLog_Print(CLILOG_ERROR, "processor architecture %u", info.processorArchitecture);
         break;
      case 6:
      case 9:
      case 10:
         CliLog_Print(CLILOG_OUTPUT, "64-bit processors (%u)", info.processorArchitecture);
         answer = 1;
         break;
      default:
         CliLog_Print(CLILOG_ERROR, "unknown processor architecture %u",
                      info.processorArchitecture);
         break;
      }
   }
   if (!answer) {
      auto isWow64 = (int (*)(void *, int *))SysKernelProc("IsWow64Process");
      int wow64 = 0;
      if (isWow64 != nullptr && isWow64((void *)(intptr_t)-1, &wow64) && wow64) {
         CliLog_Print(CLILOG_OUTPUT, "a 32-bit process on a 64-bit system");
         answer = 1;
      }
   }
   cached64Bit = answer;
   have64Bit = true;
   CliLog_Print(CLILOG_INFO, "64-bit system: %s", Word(answer));
   return answer;
}

int32_t
Sys_Is64BitBuild(void)
{
   CliLog_Print(CLILOG_TRACE, "Sys_Is64BitBuild");
   CliLog_Print(CLILOG_INFO, "a 64-bit program");
   return 1;
}

int32_t
Sys_SetFsRedirection(bool on)
{
   if (!Sys_IsWow64()) {
      CliLog_Print(CLILOG_INFO, "no redirection to switch");
      return 1;
   }
   if (on) {
      auto revert = (int (*)(void *))SysKernelProc("Wow64RevertWow64FsRedirection");
      if (revert == nullptr) {
         CliLog_Print(CLILOG_ERROR, "the system cannot switch the redirection");
         return 0;
      }
      return revert(nullptr);
   }
   auto disable = (int (*)(void **))SysKernelProc("Wow64DisableWow64FsRedirection");
   if (disable == nullptr) {
      CliLog_Print(CLILOG_ERROR, "the system cannot switch the redirection");
      return 0;
   }
   void *old = nullptr;
   return disable(&old);
}

int32_t
Sys_GetWow64Path(const char16_t *name, bool secondPattern, char16_t *buffer, uint32_t capacity)
{
   if (name == nullptr || buffer == nullptr || capacity == 0) {
      CliLog_Print(CLILOG_ERROR, "Sys_GetWow64Path: missing arguments");
      return 0;
   }
   auto query = (uint32_t(*)(char16_t *, uint32_t))SysKernelProc("GetSystemWow64DirectoryW");
   char16_t directory[CLI_PATH_CHARS] = {};
   uint32_t n = query != nullptr ? query(directory, CLI_PATH_CHARS) : 0;
   if (n == 0 || n >= CLI_PATH_CHARS || n > capacity) {
      CliLog_Print(CLILOG_ERROR, "no 32-bit system directory (%u)", PlatError_GetLast());
      return 0;
   }
   char *dir = Cli_Narrow(directory), *file = Cli_Narrow(name);
   CliLog_Print(CLILOG_INFO, "32-bit system directory %s", dir);
   char path[CLI_PATH_CHARS * 3];
   int written = snprintf(path, sizeof path, secondPattern ? CLI_WOW64_PATTERN2 : CLI_WOW64_PATTERN1,
                          dir, file);
   free(dir);
   free(file);
   if (written < 0 || !Cli_Widen(path, buffer, capacity)) {
      CliLog_Print(CLILOG_ERROR, "the path does not fit %u characters", capacity);
      return 0;
   }
   return 1;
}

int32_t
Sys_InitCom(void)
{
   int32_t hr = PlatCom_InitializeEx(PLATCOM_APARTMENTTHREADED);
   if (hr == PLATCOM_RPC_E_CHANGED_MODE) {
      CliLog_Print(CLILOG_DETAIL, "COM is in another mode: the multithreaded one");
      hr = PlatCom_InitializeEx(PLATCOM_MULTITHREADED);
   }
   if (hr < 0) {
      CliLog_Print(CLILOG_ERROR, "cannot initialise COM (0x%08x)", (unsigned)hr);
      return 0;
   }
   CliLog_Print(CLILOG_INFO, "COM initialised");
   hr = PlatCom_InitializeSecurity(-1, 3, 3, 0);
   if (hr == PLATCOM_RPC_E_TOO_LATE) {
      CliLog_Print(CLILOG_WARNING, "COM security was set already");
      return 1;
   }
   if (hr < 0) {
      CliLog_Print(CLILOG_ERROR, "cannot set COM security (0x%08x)", (unsigned)hr);
      PlatCom_Uninitialize();
      return 0;
   }
   CliLog_Print(CLILOG_INFO, "COM security set");
   return 1;
}

int32_t
Sys_UninitCom(void)
{
   PlatCom_Uninitialize();
   return 1;
}
