/*
 * regBackup.cpp --
 *
 *    Backup, restore, import and export of the service key, and the tree
 *    copy they use: directly on Vista and later (the source read through
 *    first, so that a copy that would fail on its source leaves the
 *    destination as it was), through a temporary hive file before. The
 *    live key is refilled from its saved copy before the service key is
 *    exported or backed up. Hive files are below the machine-wide data
 *    folder, which is made for administrators only. A command's argument
 *    that does not convert into a path is refused, never taken as the
 *    empty path (the default file, or the root of HKEY_LOCAL_MACHINE), and
 *    a copy between two keys of which one is or holds the other is
 *    refused before the destination is emptied.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platAccessControl.h"
#include "platform/platCodePage.h"
#include "platform/platDynLib.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"

namespace {

std::u16string
Wide(const char *text)
{
   char16_t buffer[CLI_PATH_CHARS];
   return Cli_Widen(text, buffer, CLI_PATH_CHARS) ? std::u16string(buffer) : std::u16string();
}

}  // namespace

void
Cli_EnsureDataDir(void)
{
   char16_t expanded[CLI_PATH_CHARS];
   if (Cli_ExpandPath(CLI_DATA_DIR, expanded, CLI_PATH_CHARS) == 0) {
      return;
   }
   char *host = PlatPath_ToHost(Cli_NarrowText(expanded).c_str());
   if (host == nullptr) {
      return;
   }
   std::string path = host;
   free(host);
   for (size_t at = 1; at != std::string::npos;) {
      at = path.find('/', at + 1);
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), at == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
         return;
      }
   }
}

namespace {

void
RegDeleteFile(const char16_t *file)
{
   char *host = PlatPath_ToHost(Cli_NarrowText(file).c_str());
   if (host != nullptr) {
      unlink(host);
      free(host);
   }
}

/*
 * Enables privileges on the process token for a save or restore,
 * putting back the previous state when it goes.
 */
class RegPrivileges {
public:
   RegPrivileges(const char *first, const char *second)
   {
      uint64_t luids[2] = {0, 0};
      int count = second != nullptr ? 2 : 1;
      if (!PlatAccess_LookupPrivilegeValue(first, &luids[0]) ||
          (second != nullptr && !PlatAccess_LookupPrivilegeValue(second, &luids[1]))) {
         CliLog_Print(CLILOG_ERROR, "cannot look up the privilege (%u)", PlatError_GetLast());
         return;
      }
      if (!PlatAccess_OpenProcessToken(PLAT_TOKEN_ADJUST_PRIVILEGES | PLAT_TOKEN_QUERY,
                                       &token_)) {
         CliLog_Print(CLILOG_ERROR, "cannot open the process token (%u)", PlatError_GetLast());
         token_ = nullptr;
         return;
      }
      /* One entry is 16 bytes, two are 28. */
      alignas(8) uint8_t list[28] = {};
      PlatTokenPrivileges *privileges = (PlatTokenPrivileges *)list;
      privileges->count = (uint32_t)count;
      for (int i = 0; i < count; i++) {
         privileges->privileges[i] = {(uint32_t)luids[i], (int32_t)(luids[i] >> 32),
                                      PLAT_SE_PRIVILEGE_ENABLED};
      }
      uint32_t length = 0;
      if (!PlatAccess_AdjustTokenPrivileges(token_, false, privileges, sizeof previous_,
                                            (PlatTokenPrivileges *)previous_, &length)) {
         CliLog_Print(CLILOG_ERROR, "cannot enable the privilege (%u)", PlatError_GetLast());
         return;
      }
      ok_ = true;
   }
   ~RegPrivileges()
   {
      if (ok_) {
         PlatAccess_AdjustTokenPrivileges(token_, false, (PlatTokenPrivileges *)previous_, 0,
                                          nullptr, nullptr);
      }
      if (token_ != nullptr) {
         PlatAccess_CloseToken(token_);
      }
   }
   RegPrivileges(const RegPrivileges &) = delete;
   RegPrivileges &operator=(const RegPrivileges &) = delete;
   bool ok() const { return ok_; }

private:
   PlatToken *token_ = nullptr;
   alignas(8) uint8_t previous_[28] = {};
   bool ok_ = false;
};

/* Opens every key of a tree with KEY_READ and reads its values; false at the first that fails. */
bool
RegReadsThrough(HKEY key, const std::string &path)
{
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      uint32_t type = 0, size = 0;
      int32_t status = PlatReg_EnumValue(key, i, &name, &type, nullptr, &size);
      free(name);
      if (status == ERROR_NO_MORE_ITEMS) {
         break;
      }
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot read the values of \"%s\" (%d)", path.c_str(),
                      status);
         return false;
      }
   }
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      int32_t status = PlatReg_EnumKey(key, i, &name, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) {
         return true;
      }
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot list the keys of \"%s\" (%d)", path.c_str(), status);
         return false;
      }
      std::string childPath = path + "\\" + name;
      CliKey child;
      status = PlatReg_OpenKey(key, name, 0, KEY_READ, &child.h);
      free(name);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot read \"%s\" (%d)", childPath.c_str(), status);
         return false;
      }
      if (!RegReadsThrough(child.h, childPath)) {
         return false;
      }
   }
}

/* The two security-object names of a key below HKEY_LOCAL_MACHINE. */
void
RegSecurityNames(const std::string &keyPath, std::u16string *parent, std::u16string *name)
{
   char buffer[CLI_PATH_CHARS];
   snprintf(buffer, sizeof buffer, CLI_SECURITY_OBJECT_PATTERN, keyPath.c_str());
   *name = Wide(buffer);
   size_t cut = name->rfind(u'\\');
   *parent = cut == std::u16string::npos ? std::u16string() : name->substr(0, cut);
}

int32_t
RegRepair(const std::string &keyPath)
{
   std::u16string parent, name;
   RegSecurityNames(keyPath, &parent, &name);
   return ObjSvc_Get()->repairKeySecurity(parent.c_str(), HKEY_LOCAL_MACHINE,
                                          Wide(keyPath.c_str()).c_str(), name.c_str(), 1);
}

/* The live key, repaired when the tool may not read it. */
void
RegCheckLiveKey(void)
{
   CliKey live;
   int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_LIVE_KEY, 0, KEY_READ, &live.h);
   if (status == ERROR_ACCESS_DENIED) {
      CliLog_Print(CLILOG_NOTICE, "\"%s\" may not be read: repairing its security", CLI_LIVE_KEY);
      RegRepair(CLI_LIVE_KEY);
   }
}

void
RegRefreshLiveKey(void)
{
   if (Reg_CopyTree(HKEY_LOCAL_MACHINE, Wide(CLI_SAVED_KEY).c_str(), HKEY_LOCAL_MACHINE,
                    Wide(CLI_LIVE_KEY).c_str(), nullptr)) {
      CliLog_Print(CLILOG_INFO, "refilled \"%s\"", CLI_LIVE_KEY);
      RegRepair(CLI_LIVE_KEY);
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot refill \"%s\" from \"%s\"", CLI_LIVE_KEY, CLI_SAVED_KEY);
   }
}

/* The file to use: the argument, or the default hive file expanded. */
bool
RegHiveFile(const char16_t *file, std::u16string *out)
{
   if (file != nullptr && *file != 0) {
      *out = file;
      return true;
   }
   char16_t expanded[CLI_PATH_CHARS];
   if (Cli_ExpandPath(CLI_DEFAULT_HIVE, expanded, CLI_PATH_CHARS) == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot expand \"%s\" (%u)", CLI_DEFAULT_HIVE,
                   PlatError_GetLast());
      return false;
   }
   *out = expanded;
   CliLog_Print(CLILOG_OUTPUT, "hive file %s", Cli_NarrowText(expanded).c_str());
   Cli_EnsureDataDir();
   return true;
}

std::atomic<unsigned> tempCounter{0};

/* The components of a key path, ASCII lower-cased as the registry compares them. */
std::vector<std::string>
RegPathParts(const std::string &path)
{
   std::vector<std::string> parts;
   std::string part;
   for (size_t i = 0; i <= path.size(); i++) {
      if (i == path.size() || path[i] == '\\') {
         if (!part.empty()) {
            parts.push_back(part);
         }
         part.clear();
      } else {
         part += (char)tolower((unsigned char)path[i]);
      }
   }
   return parts;
}

/*
 * Whether two key paths below one root are the same key or one lies
 * inside the other: a copy between them would empty its own source first.
 */
bool
RegPathsNest(const std::string &a, const std::string &b)
{
   std::vector<std::string> x = RegPathParts(a), y = RegPathParts(b);
   size_t n = std::min(x.size(), y.size());
   return std::equal(x.begin(), x.begin() + (ptrdiff_t)n, y.begin());
}

}  // namespace

uint32_t
Cli_ExpandPath(const char *path, char16_t *out, uint32_t capacity)
{
   char16_t wide[CLI_PATH_CHARS];
   if (!Cli_Widen(path, wide, CLI_PATH_CHARS)) {
      return 0;
   }
   uint32_t n = PlatEnv_ExpandStrings(wide, out, capacity);
   return n >= 1 && n <= capacity ? n : 0;
}

int32_t
Reg_SaveKeyToFile(HKEY key, const char16_t *file)
{
   RegPrivileges privileges("SeBackupPrivilege", nullptr);
   if (!privileges.ok()) {
      return 0;
   }
   RegDeleteFile(file);
   int32_t status = PlatReg_SaveKey(key, Cli_NarrowText(file).c_str(), nullptr);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot save the key to \"%s\" (%d)", Cli_NarrowText(file).c_str(),
                   status);
   }
   return status == ERROR_SUCCESS ? 1 : 0;
}

int32_t
Reg_RestoreKeyFromFile(HKEY key, const char16_t *file, uint32_t flags)
{
   RegPrivileges privileges("SeBackupPrivilege", "SeRestorePrivilege");
   if (!privileges.ok()) {
      return 0;
   }
   std::string path = Cli_NarrowText(file);
   /* Why the file is no hive, where that can be said plainly (the restore refuses it too). */
   const char *kind = PlatFile_PathNotRegularKind(path.c_str(), false);
   PlatFileAttributeData attributes;
   if (kind != nullptr) {
      CliLog_Print(CLILOG_ERROR, "cannot restore the key from \"%s\": it is %s, not a regular file",
                   path.c_str(), kind);
      return 0;
   }
   if (PlatFile_GetAttributesEx(path.c_str(), &attributes) &&
       attributes.fileSize > PLATREG_MAX_HIVE_SIZE) {
      CliLog_Print(CLILOG_ERROR, "cannot restore the key from \"%s\": it has %llu bytes, more "
                   "than the largest hive (%llu)", path.c_str(),
                   (unsigned long long)attributes.fileSize,
                   (unsigned long long)PLATREG_MAX_HIVE_SIZE);
      return 0;
   }
   int32_t status = PlatReg_RestoreKey(key, path.c_str(), flags);
   if (status == ERROR_NO_SYSTEM_RESOURCES) {
      CliLog_Print(CLILOG_ERROR, "cannot restore the key from \"%s\": it holds more than the "
                   "largest hive (%u keys, %u values)", path.c_str(),
                   (unsigned)PLATREG_MAX_HIVE_KEYS, (unsigned)PLATREG_MAX_HIVE_VALUES);
   } else if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot restore the key from \"%s\" (%d)",
                   Cli_NarrowText(file).c_str(),
                   status);
   }
   return status == ERROR_SUCCESS ? 1 : 0;
}

int32_t
Reg_CopyTree(HKEY sourceRoot, const char16_t *sourcePath, HKEY destinationRoot,
             const char16_t *destinationPath, const PlatSecurityDescriptor *security)
{
   char name[64];
   snprintf(name, sizeof name, CLI_TEMP_HIVE_NAME, (unsigned)getpid(), tempCounter.fetch_add(1));
   std::string pattern = std::string(CLI_DATA_DIR "\\") + name;
   char16_t temp[CLI_PATH_CHARS];
   if (Cli_ExpandPath(pattern.c_str(), temp, CLI_PATH_CHARS) == 0) {
      CliLog_Print(CLILOG_ERROR, "cannot expand \"%s\"", pattern.c_str());
      return 0;
   }
   std::string source = Cli_NarrowText(sourcePath), destination = Cli_NarrowText(destinationPath);
   if (sourceRoot == destinationRoot && RegPathsNest(source, destination)) {
      CliLog_Print(CLILOG_ERROR, "cannot copy \"%s\" to \"%s\": one is or holds the other",
                   source.c_str(), destination.c_str());
      return 0;
   }
   CliKey from, to;
   int32_t status = PlatReg_OpenKey(sourceRoot, source.c_str(), 0, KEY_ALL_ACCESS, &from.h);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot open \"%s\" (%d)", source.c_str(), status);
      return 0;
   }
   bool vista = Sys_IsVistaOrLater() != 0;
   PlatModule advapi = nullptr;
   int32_t (*deleteTree)(HKEY, const char16_t *) = nullptr;
   int32_t (*copyTree)(HKEY, const char16_t *, HKEY) = nullptr;
   if (vista) {
      advapi = PlatDynLib_Load("advapi32.dll");
      if (advapi != nullptr) {
         deleteTree = (int32_t(*)(HKEY, const char16_t *))PlatDynLib_GetProc(advapi,
                                                                            "RegDeleteTreeW");
         copyTree = (int32_t(*)(HKEY, const char16_t *, HKEY))PlatDynLib_GetProc(advapi,
                                                                               "RegCopyTreeW");
      }
      if (advapi == nullptr || deleteTree == nullptr || copyTree == nullptr) {
         CliLog_Print(CLILOG_ERROR, "the system's registry library lacks the tree calls (%u)",
                      PlatError_GetLast());
         if (advapi != nullptr) {
            PlatDynLib_Free(advapi);
         }
         return 0;
      }
      /* The destination is emptied only for a source that can be copied whole. */
      if (!RegReadsThrough(from.h, source)) {
         CliLog_Print(CLILOG_ERROR, "cannot copy \"%s\": part of it may not be read; \"%s\" is "
                      "left as it was", source.c_str(), destination.c_str());
         PlatDynLib_Free(advapi);
         return 0;
      }
   }
   status = PlatReg_CreateKeyWithSecurity(destinationRoot, destination.c_str(), nullptr, 0,
                                          KEY_ALL_ACCESS, security, &to.h, nullptr);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot create \"%s\" (%d)", destination.c_str(), status);
      if (advapi != nullptr) {
         PlatDynLib_Free(advapi);
      }
      return 0;
   }
   int32_t result = 0;
   if (vista) {
      status = deleteTree(to.h, nullptr);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_WARNING, "cannot empty \"%s\" (%d)", destination.c_str(), status);
      }
      status = copyTree(from.h, nullptr, to.h);
      if (status != ERROR_SUCCESS) {
         CliLog_Print(CLILOG_ERROR, "cannot copy \"%s\" to \"%s\" (%d)", source.c_str(),
                      destination.c_str(), status);
      } else {
         result = 1;
      }
      PlatDynLib_Free(advapi);
   } else {
      Cli_EnsureDataDir();
      if (!Reg_SaveKeyToFile(from.h, temp)) {
         CliLog_Print(CLILOG_ERROR, "cannot save \"%s\" to \"%s\"", source.c_str(),
                      Cli_NarrowText(temp).c_str());
      } else if (!Reg_RestoreKeyFromFile(to.h, temp, REG_FORCE_RESTORE | REG_NO_LAZY_FLUSH)) {
         CliLog_Print(CLILOG_ERROR, "cannot restore \"%s\" into \"%s\"", Cli_NarrowText(temp).c_str(),
                      destination.c_str());
      } else {
         result = 1;
      }
   }
   RegDeleteFile(temp);
   return result;
}

int32_t
Reg_BackupServiceKey(const char16_t *file)
{
   CliScope scope("Reg_BackupServiceKey");
   CliLog_Print(CLILOG_TRACE, "file \"%s\"", Cli_NarrowText(file).c_str());
   std::u16string path;
   if (!RegHiveFile(file, &path)) {
      return 0;
   }
   CliKey service;
   int32_t status = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_SERVICE_KEY, 0, KEY_ALL_ACCESS,
                                    &service.h);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot open \"%s\" (%d)", CLI_SERVICE_KEY, status);
      return 0;
   }
   RegCheckLiveKey();
   RegRefreshLiveKey();
   int32_t saved = Reg_SaveKeyToFile(service.h, path.c_str());
   if (saved) {
      CliLog_Print(CLILOG_INFO, "backed up \"%s\" to %s", CLI_SERVICE_KEY,
                   Cli_NarrowText(path.c_str()).c_str());
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot back up \"%s\"", CLI_SERVICE_KEY);
   }
   return saved;
}

int32_t
Reg_RestoreServiceKey(const char16_t *file)
{
   CliScope scope("Reg_RestoreServiceKey");
   CliLog_Print(CLILOG_TRACE, "file \"%s\"", Cli_NarrowText(file).c_str());
   std::u16string path;
   if (!RegHiveFile(file, &path)) {
      return 0;
   }
   CliKey service;
   int32_t status = Cfg_CreateKey(HKEY_LOCAL_MACHINE, Wide(CLI_SERVICE_KEY).c_str(),
                                  KEY_ALL_ACCESS, &service.h, nullptr);
   if (status != ERROR_SUCCESS) {
      CliLog_Print(CLILOG_ERROR, "cannot create \"%s\" (%d)", CLI_SERVICE_KEY, status);
      return 0;
   }
   int32_t restored = Reg_RestoreKeyFromFile(service.h, path.c_str(),
                                             REG_FORCE_RESTORE | REG_NO_LAZY_FLUSH);
   if (restored) {
      CliLog_Print(CLILOG_INFO, "restored \"%s\" from %s", CLI_SERVICE_KEY,
                   Cli_NarrowText(path.c_str()).c_str());
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot restore \"%s\"", CLI_SERVICE_KEY);
   }
   return restored;
}

int32_t
Reg_ImportServiceKey(const char16_t *sourcePath)
{
   CliScope scope("Reg_ImportServiceKey");
   CliLog_Print(CLILOG_TRACE, "source \"%s\"", Cli_NarrowText(sourcePath).c_str());
   const ObjSvc *svc = ObjSvc_Get();
   svc->release(Wide(CLI_SERVICE_KEY).c_str(), 1, 1);
   std::string source = sourcePath != nullptr ? Cli_NarrowText(sourcePath) : CLI_EXPORT_KEY;
   std::string check = source + "\\" CLI_IMPORT_CHECK_SUBKEY;
   CliKey sub;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, check.c_str(), 0, KEY_READ, &sub.h) ==
       ERROR_ACCESS_DENIED) {
      CliLog_Print(CLILOG_OUTPUT, "\"%s\" may not be read: repairing its security",
                   check.c_str());
      if (!RegRepair(check)) {
         CliLog_Print(CLILOG_ERROR, "cannot repair \"%s\"", check.c_str());
      }
   }
   int32_t copied = Reg_CopyTree(HKEY_LOCAL_MACHINE, Wide(source.c_str()).c_str(),
                                 HKEY_LOCAL_MACHINE, Wide(CLI_SERVICE_KEY).c_str(), nullptr);
   if (copied) {
      CliLog_Print(CLILOG_OUTPUT, "imported \"%s\"", source.c_str());
      svc->release(Wide(source.c_str()).c_str(), 0, 1);
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot import \"%s\"", source.c_str());
   }
   return copied;
}

int32_t
Reg_ExportServiceKey(const char16_t *destinationPath)
{
   CliScope scope("Reg_ExportServiceKey");
   CliLog_Print(CLILOG_TRACE, "destination \"%s\"", Cli_NarrowText(destinationPath).c_str());
   std::string destination =
      destinationPath != nullptr ? Cli_NarrowText(destinationPath) : CLI_EXPORT_KEY;
   ObjSvc_Get()->release(Wide(destination.c_str()).c_str(), 1, 1);
   RegCheckLiveKey();
   RegRefreshLiveKey();
   int32_t copied = Reg_CopyTree(HKEY_LOCAL_MACHINE, Wide(CLI_SERVICE_KEY).c_str(),
                                 HKEY_LOCAL_MACHINE, Wide(destination.c_str()).c_str(), nullptr);
   if (copied) {
      CliLog_Print(CLILOG_OUTPUT, "exported to \"%s\"", destination.c_str());
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot export to \"%s\"", destination.c_str());
   }
   return copied;
}

int32_t
Reg_SyncLiveKey(bool toSavedCopy)
{
   RegCheckLiveKey();
   const char *from = toSavedCopy ? CLI_LIVE_KEY : CLI_SAVED_KEY;
   const char *to = toSavedCopy ? CLI_SAVED_KEY : CLI_LIVE_KEY;
   if (!Reg_CopyTree(HKEY_LOCAL_MACHINE, Wide(from).c_str(), HKEY_LOCAL_MACHINE,
                     Wide(to).c_str(), nullptr)) {
      CliLog_Print(CLILOG_ERROR, "cannot copy \"%s\" to \"%s\"", from, to);
      return 0;
   }
   CliLog_Print(CLILOG_INFO, "copied \"%s\" to \"%s\"", from, to);
   int32_t repaired = RegRepair(to);
   if (toSavedCopy && repaired) {
      ObjSvc_Get()->release(Wide(CLI_LIVE_KEY).c_str(), 1, 1);
   }
   return repaired;
}

int32_t
Reg_SaveServiceKeyDefault(void)
{
   return Sys_IsVistaOrLater() ? Reg_ExportServiceKey(nullptr) : Reg_BackupServiceKey(nullptr);
}

/* ---- Commands ---- */

namespace {

/*
 * The command's argument (a file or a key path; none is an empty text)
 * widened into *out; false, said, when it does not fit the 260
 * characters of a path. The empty text that a failed widening leaves
 * would stand for the default file or, as a key path, for the root of
 * HKEY_LOCAL_MACHINE, so such an argument is refused, never passed on.
 */
bool
CmdWideArgument(const char *args, std::u16string *out)
{
   const char *text = args != nullptr ? args : "";
   char16_t buffer[CLI_PATH_CHARS];
   if (Cli_Widen(text, buffer, CLI_PATH_CHARS)) {
      *out = buffer;
      return true;
   }
   int units = PlatCodePage_MultiByteToWideChar(PLAT_CP_UTF8, 0, text, -1, nullptr, 0);
   if (units > (int)CLI_PATH_CHARS) {
      CliLog_Print(CLILOG_ERROR, "the argument \"%.40s...\" has %d characters; a path has at "
                   "most %d: nothing done", text, units - 1, (int)CLI_PATH_CHARS - 1);
   } else {
      CliLog_Print(CLILOG_ERROR, "the argument \"%.40s\" cannot be converted: nothing done",
                   text);
   }
   return false;
}

}  // namespace

int32_t
Cmd_BackupServiceKey(const CmdNode *, char *args)
{
   CliLog_Print(CLILOG_INFO, "backup %s", args != nullptr ? args : "");
   std::u16string file;
   if (CmdWideArgument(args, &file)) {
      Reg_BackupServiceKey(file.c_str());
   }
   return 1;
}

int32_t
Cmd_RestoreServiceKey(const CmdNode *, char *args)
{
   CliLog_Print(CLILOG_INFO, "restore %s", args != nullptr ? args : "");
   std::u16string file;
   if (CmdWideArgument(args, &file)) {
      Reg_RestoreServiceKey(file.c_str());
   }
   return 1;
}

int32_t
Cmd_ExportServiceKey(const CmdNode *, char *args)
{
   CliScope scope("Cmd_ExportServiceKey");
   std::u16string path;
   if (CmdWideArgument(args, &path)) {
      Reg_ExportServiceKey(args != nullptr ? path.c_str() : nullptr);
   }
   return 1;
}

int32_t
Cmd_ImportServiceKey(const CmdNode *, char *args)
{
   CliScope scope("Cmd_ImportServiceKey");
   std::u16string path;
   if (CmdWideArgument(args, &path)) {
      Reg_ImportServiceKey(args != nullptr ? path.c_str() : nullptr);
   }
   return 1;
}

int32_t
Cmd_RepairKeySecurity(const CmdNode *, char *args)
{
   CliScope scope("Cmd_RepairKeySecurity");
   std::u16string wide;
   if (!CmdWideArgument(args, &wide)) {
      return 0;
   }
   std::string path = Cli_NarrowText(wide.c_str());
   std::u16string parent, name;
   RegSecurityNames(path, &parent, &name);
   CliLog_Print(CLILOG_INFO, "parent %s", Cli_NarrowText(parent.c_str()).c_str());
   int32_t repaired = ObjSvc_Get()->repairKeySecurity(parent.c_str(), HKEY_LOCAL_MACHINE,
                                                      Wide(path.c_str()).c_str(), name.c_str(), 1);
   if (repaired) {
      CliLog_Print(CLILOG_ERROR, "repaired the security of \"%s\"", path.c_str());
   } else {
      CliLog_Print(CLILOG_ERROR, "cannot repair the security of \"%s\"", path.c_str());
   }
   return repaired ? 1 : 0;
}
