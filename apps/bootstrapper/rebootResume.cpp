/*
 * rebootResume.cpp --
 *
 *    The reboot marker, the resume entries and the end of a run for a
 *    restart (rebootResume.h). This host never restarts: the run-once
 *    value is written, but only a user (or a test) starting the installer
 *    with "/resume" resumes the run.
 */
#include "bootstrapper/rebootResume.h"

#include <lua.hpp>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBootstrapCmd.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/CRegistryHive.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "platform/platShutdown.h"

namespace {

/* The reason of the restart request: a planned, clean application
 * installation. */
const uint32_t kRestartReason = 0x80000000u | 0x04000000u | 0x00040000u | 0x00000002u;

const char16_t kMarkerKey[] = u"Software\\Pelqar, Inc.\\NeedReboot";
const char16_t kInstallerKey[] = u"Software\\Pelqar, Inc.\\Installer";
const char16_t kRunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

/* Asks for a restart with the shutdown privilege enabled; failures are
 * not reported (the run ends the same way). */
void
RequestRestart()
{
   PlatToken *token = nullptr;
   if (PlatAccess_OpenProcessToken(0x28, &token)) {
      uint64_t luid = 0;
      if (PlatAccess_LookupPrivilegeValue("SeShutdownPrivilege", &luid)) {
         PlatAccess_EnablePrivilege(token, luid);
      }
      PlatAccess_CloseToken(token);
   }
   PlatShutdown_ExitWindowsEx(PLAT_EWX_REBOOT, kRestartReason);
}

}  // namespace

void
SetRebootFlag()
{
   /* SetString creates the key after its missing parents. */
   CRegistryHive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS).SetString(kMarkerKey, u"Brant", u"1");
}

int
LuaRebootCheck(lua_State *state)
{
   CLog *log = GetLog();
   CString path = CPath::AppendFileName(CPath::GetKnownPath(CPath::KNOWN_TEMP), u"pqreboot.tmp");
   /* Anyone may put a file into the temporary directory: only one of the
    * user's own is a marker. */
   bool pending = CPath::IsOwnFile(path);
   log->LogInfo(u"CBootstrapCmd::LuaRebootCheck: Reboot file[%s]=%d", path.c_str(),
                pending ? 1 : 0);
   if (!pending) {
      pending = CRegistryHive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS).ValueExists(kMarkerKey, u"Brant");
      log->LogInfo(u"CBootstrapCmd::LuaRebootCheck: Registry [HKLM %s][%s]=%d", kMarkerKey,
                   u"Brant", pending ? 1 : 0);
   }
   lua_pushboolean(state, pending ? 1 : 0);
   return 1;
}

int
LuaSetRebootFlag(lua_State *)
{
   SetRebootFlag();
   return 0;
}

int
LuaStartReboot(lua_State *state)
{
   CLuaEnvironment env(state);
   bool resume = env.GetArgument(1).GetBoolean(true);
   bool reboot = env.GetArgument(2).GetBoolean(false);
   CString extra = env.GetArgument(3).GetString(CString());
   /* The arguments without the blank that parted them from the program. */
   CString arguments = CStr::TrimLeft(GetAppContext()->commandLine->GetArguments(), u" \t");
   if (!extra.empty()) {
      if (!arguments.empty()) {
         arguments += u' ';
      }
      arguments += extra;
   }
   CBootstrapCmd::FromState(state)->HandleReboot(resume, reboot, arguments);
}

void
CBootstrapCmd::HandleReboot(bool writeResume, bool rebootNow, const CString &arguments)
{
   CLog *log = GetLog();
   if (writeResume) {
      CRegistryHive hive(HKEY_CURRENT_USER, KEY_ALL_ACCESS);
      CString program = CPath::GetKnownPath(CPath::KNOWN_PROGRAM);
      CString line = CStr::Format(u"\"%s\" %s", program.c_str(), arguments.c_str());
      hive.SetString(kInstallerKey, u"BrantResume", line);
      log->LogInfo(u"CBootstrapCmd::HandleReboot: setting resume command line [%s]", line.c_str());
      CString run = CStr::Format(u"\"%s\" /%s", program.c_str(), u"resume");
      hive.SetString(kRunOnceKey, u"Pelqar Run Installer After Reboot", run);
      log->LogInfo(u"CBootstrapCmd::HandleReboot: setting resume command to [%s]", run.c_str());
   }
   log->Log(0, u"CBootstrapCmd::HandleReboot: Aborting the installer due to required reboot");
   factory_.UnloadAll();
   DestroyUI();
   LogSettingsDB();
   GetAppContext()->packageManager->Cleanup();
   if (rebootNow) {
      log->Log(0, u"CBootstrapCmd::HandleReboot: Initiating system shutdown");
      RequestRestart();
   }
   throw CFatalException(0, CString(u" "), CString(u" "), PlatError_GetLast());
}
