/*
 * cabrixSysprepConfig.cpp --
 *
 *    The first half of the bundle generator: a sysprep configuration
 *    generator for the guest operating system of the command's "osType",
 *    fed the machine's customization settings (time zone, administrator
 *    password, EULA, product key, licensing of server guests, registered
 *    user, computer name, workgroup), the domain-join data published for
 *    the guest tool, the guest's setup commands, and the generated files
 *    written into the output directory and listed below "out/".
 *
 *    Passwords (the guest administrator's and the domain administrator's)
 *    pass from VMDB to the generator or back to VMDB only: no log line
 *    carries them, and the copies held here are wiped.
 */
#include "imgcust/cabrix/cabrixInt.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

using Generator = GuestCust::SysprepConfigGenerator;

struct DomainJoinSettings {
   bool joinDomain = false;
   std::string workgroupName;
   std::string domainName;
   std::string ouFullPath;
   std::string domainAdmin;
   std::string domainAdminPassword;
   std::string remoteDomainCmdLine;

   void Reset()
   {
      joinDomain = false;
      workgroupName.clear();
      domainName.clear();
      ouFullPath.clear();
      domainAdmin.clear();
      ICustWipe(domainAdminPassword);
      remoteDomainCmdLine.clear();
   }
   ~DomainJoinSettings() { ICustWipe(domainAdminPassword); }
};

/* Logs a generator exception of a step as "<step> - <kind> exception: <text>\n". */
void
LogGeneratorError(const char *step, const char *kind, const std::exception &e)
{
   Log_Message("%s - %s exception: %s\n", step, kind, ICustToUtf8(e.what()).c_str());
}

bool
ReadDomainString(VmdbCtx *ctx, const char *key, std::string &out, bool required)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, key, &value) < 0) {
      return false;
   }
   out = value != nullptr ? value : "";
   free(value);
   return !required || !out.empty();
}

bool
ICustReadDomainJoinData(VmdbCtx *ctx, const char *vmPath, DomainJoinSettings &dj)
{
   ICustSavedPath saved(ctx);
   char base[VMDB_PATH_SIZE];
   bool ok = Str_FormatTrunc(base, sizeof base, "%s%s%s/", vmPath, kCabrixSettingsNode,
                             "domainJoinData") >= 1 &&
             Vmdb_SetCurrentPath(ctx, base) >= 0 &&
             Vmdb_GetBool(ctx, "joinDomain", &dj.joinDomain) >= 0;
   if (ok && !dj.joinDomain) {
      ok = ReadDomainString(ctx, "workgroupName", dj.workgroupName, true);
   } else if (ok) {
      ok = ReadDomainString(ctx, "remoteDomainCmdLine", dj.remoteDomainCmdLine, false) &&
           ReadDomainString(ctx, "domainName", dj.domainName, true) &&
           ReadDomainString(ctx, "ouFullPath", dj.ouFullPath, false) &&
           ReadDomainString(ctx, "domainAdmin", dj.domainAdmin, true) &&
           ReadDomainString(ctx, "domainAdminPassword", dj.domainAdminPassword, true);
   }
   if (!ok) {
      dj.Reset();
   }
   return ok;
}

bool
ICustSetCmdOutDJData(const DomainJoinSettings &dj, const char *cmdPath, VmdbCtx *ctx,
                     std::string &errorText)
{
   struct Out {
      const char *key;
      const std::string &value;
      const char *line;
      bool secret;
   } outs[] = {
      {"domainJoinData/DJCredential/username/", dj.domainAdmin,
       "ICustSetCmdOutDJData - Failed to set domainAdmin in VMDB\n", false},
      {"domainJoinData/DJCredential/password/", dj.domainAdminPassword,
       "ICustSetCmdOutDJData - Failed to set domainAdminPwd in VMDB\n", true},
      {"domainJoinData/DJCredential/domainName/", dj.domainName,
       "ICustSetCmdOutDJData - Failed to set domainName in VMDB\n", false},
      {"domainJoinData/DJCredential/ouFullPath/", dj.ouFullPath,
       "ICustSetCmdOutDJData - Failed to set organizational unit in VMDB\n", false},
   };
   for (const Out &out : outs) {
      if (&out.value == &dj.ouFullPath && dj.ouFullPath.empty()) {
         continue;
      }
      if (!ICustWriteOutString(ctx, cmdPath, out.key, out.value, out.secret)) {
         Log_Message("%s", out.line);
         errorText = kCabrixSetCmdOutDJDataText;
         return false;
      }
   }
   return true;
}

bool
ICustConfigDomainJoin(const DomainJoinSettings &dj, const char *cmdPath, VmdbCtx *ctx,
                      Generator &generator, std::string &errorText)
{
   const char *step = "ICustConfigDomainJoin";
   try {
      generator.SetWorkgroup("WORKGROUP");
   } catch (const Generator::MissingParam &e) {
      LogGeneratorError(step, "missing parameter", e);
      errorText = kCabrixConfigDomainJoinText;
      return false;
   } catch (const Generator::FileAccessError &e) {
      LogGeneratorError(step, "file access error", e);
      errorText = kCabrixConfigDomainJoinText;
      return false;
   } catch (const Generator::InvalidParam &e) {
      LogGeneratorError(step, "invalid param", e);
      errorText = kCabrixConfigDomainJoinText;
      return false;
   }
   if (!ICustSetCmdOutDJData(dj, cmdPath, ctx, errorText)) {
      return false;
   }
   if (!dj.remoteDomainCmdLine.empty() &&
       !ICustWriteOutString(ctx, cmdPath, "domainJoinData/remoteDJCmdLine/",
                            dj.remoteDomainCmdLine)) {
      Log_Message("ICustConfigDomainJoin - Failed to set rdjCmdLine in vmdb\n");
      errorText = kCabrixConfigDomainJoinText;
      return false;
   }
   return true;
}

bool
ICustSetServerLicense(VmdbCtx *ctx, const char *cmdPath, Generator &generator,
                      std::string &errorText)
{
   std::string master;
   if (!ICustReadRequiredIn(ctx, cmdPath, "masterPath", master,
                            "ICustSetServerLicense - cannot read masterPath from VMDB\n",
                            kCabrixSetServerLicenseText, errorText)) {
      return false;
   }
   std::string file = ICustWithBackslash(master) + "sysprep_license.txt";
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log_Message("ICustSetServerLicense - cannot create dictionary\n");
      errorText = kCabrixSetServerLicenseText;
      return false;
   }
   std::string mode = "PerServer";
   int32_t users = 5;
   bool haveUsers = true;
   if (Dictionary_Load(dict, file.c_str(), 0)) {
      char *text = Dictionary_GetStringFmt(dict, "PerServer", "AutoMode");
      mode = text != nullptr ? text : "";
      free(text);
      haveUsers = strncasecmp(mode.c_str(), "PerServer", mode.size()) == 0;
      if (haveUsers) {
         users = Dictionary_GetLongF(dict, 5, "AutoUsers");
      }
   } else {
      Msg_Reset(false);
   }
   Dictionary_Destroy(dict);

   const char *step = "ICustSetServerLicense";
   try {
      generator.SetSysprepParam(std::string("LicenseFilePrintData") + "." + "AutoMode", mode);
      if (haveUsers) {
         generator.SetSysprepParam(std::string("LicenseFilePrintData") + "." + "AutoUsers",
                                   std::to_string(users));
      }
      return true;
   } catch (const Generator::MissingParam &e) {
      LogGeneratorError(step, "missing parameter", e);
   } catch (const Generator::FileAccessError &e) {
      LogGeneratorError(step, "file access error", e);
   } catch (const Generator::InvalidParam &e) {
      LogGeneratorError(step, "invalid param", e);
   }
   errorText = kCabrixSetServerLicenseText;
   return false;
}

/* False with an empty list when a directory has no local form; Flush's exceptions pass. */
bool
ICustSysprepFlush(Generator &generator, const std::string &outputDir, bool flag,
                  const std::string &resourcesDir, std::vector<std::string> &files)
{
   files.clear();
   std::string out, resources;
   try {
      out = ICustLocalEncode(outputDir);
      resources = ICustLocalEncode(resourcesDir);
   } catch (const ICustLocalEncodeException &e) {
      Log_Message("ICustSysprepFlush -- %s", e.what());
      return false;
   }
   std::vector<std::string> written;
   generator.Flush(out, flag, resources, written, true);
   for (const std::string &name : written) {
      files.push_back(ICustToUtf8(name));
   }
   return !files.empty();
}

bool
ICustWriteFileList(const char *cmdPath, VmdbCtx *ctx, const std::vector<std::string> &files)
{
   ICustSavedPath saved(ctx);
   /* The array's elements go with the array node (unsetting its pattern leaves them). */
   char node[VMDB_PATH_SIZE], array[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   if (Str_FormatTrunc(node, sizeof node, "%sout/%s", cmdPath, "imgCustFiles/") < 1 ||
       Str_FormatTrunc(array, sizeof array, "%sout/%s", cmdPath, "imgCustFiles/#/") < 1 ||
       Vmdb_SetCurrentPath(ctx, array) < 0 || Vmdb_GetCurrentPath(ctx, abs) < 0 ||
       Vmdb_Unset(ctx, node) < 0) {
      return false;
   }
   for (const std::string &file : files) {
      char element[VMDB_PATH_SIZE];
      if (Vmdb_SetCurrentPath(ctx, abs) < 0 || Vmdb_NewArrayIndex(ctx, abs, element) < 0 ||
          Vmdb_SetCurrentPath(ctx, element) < 0 ||
          Vmdb_Set(ctx, "fileName", file.c_str()) < 0) {
         return false;
      }
   }
   return true;
}

/*
 * A registered-user, computer or workgroup text for the generator: as it
 * is for the Vista generation, else in the local code page. False (with
 * the line and the text) when it has no local form.
 */
bool
GuestText(const ICustGuestOS &os, const std::string &utf8, const char *logStep,
          const char *text, std::string &out, std::string &errorText)
{
   if (os.vista) {
      out = utf8;
      return true;
   }
   try {
      out = ICustLocalEncode(utf8);
      return true;
   } catch (const ICustLocalEncodeException &e) {
      Log_Message("%s -- %s", logStep, e.what());
      errorText = text;
      return false;
   }
}

/* Steps 4 to 15 of the configuration, with the generator made; exceptions pass. */
bool
ConfigureAndFlush(VmdbCtx *ctx, const char *cmdPath, const char *vmPath, int32_t osType,
                  const ICustGuestOS &os, Generator &generator,
                  std::vector<std::string> &files, std::string &errorText)
{
   bool useHost = false;
   if (ICustReadSettingBool(ctx, vmPath, "options/useHostTimeZone", &useHost)) {
      const char *key = os.vista ? "oobeSystem.Microsoft-Windows-Shell-Setup.TimeZone"
                                 : "GuiUnattended.TimeZone";
      if (useHost) {
         generator.SetSysprepParam(key, os.vista ? "%vista_timezone%" : "%host_timezone%");
      } else {
         std::string zone;
         if (!ICustReadInString(ctx, cmdPath, "guestTimeZone", zone)) {
            Log_Message("ICustGenerateSysprepConfig - cannot read guestTimeZone from VMDB\n");
            errorText = kCabrixConfigText;
            return false;
         }
         generator.SetSysprepParam(key, zone);
      }
   }

   {
      /* "*" is the answer file's empty password; a set password replaces it. */
      std::string password;
      if (!ICustReadSettingString(ctx, vmPath, "userData/adminPassword", password) ||
          password.empty()) {
         password = "*";
      }
      generator.SetAdminPassword(password);
      ICustWipe(password);
   }

   bool eula = false;
   if (!ICustReadSettingBool(ctx, vmPath, "userData/acceptEula", &eula)) {
      errorText = kCabrixConfigEulaText;
      return false;
   }
   if (os.vista) {
      generator.SetSysprepParam("windowsPE.Microsoft-Windows-Setup.UserData.AcceptEula",
                                eula ? "true" : "false");
      generator.SetSysprepParam("oobeSystem.Microsoft-Windows-Shell-Setup.OOBE.NetworkLocation",
                                "Work");
   } else {
      generator.SetSysprepParam("GuiUnattended.OemSkipEula", eula ? "1" : "0");
   }

   std::string productKey;
   if (!ICustReadSettingString(ctx, vmPath, "userData/productID", productKey) ||
       productKey.empty()) {
      errorText = kCabrixConfigProductKeyText;
      return false;
   }
   generator.SetProductKey(productKey);

   if (os.server) {
      if (!ICustSetServerLicense(ctx, cmdPath, generator, errorText)) {
         return false;
      }
   } else if (!os.vista) {
      generator.SetAutoMode("PerServer");
      generator.SetAutoUsers(5);
   }

   std::string fullName, orgName, fullLocal, orgLocal;
   if (!ICustReadSettingString(ctx, vmPath, "userData/fullName", fullName) || fullName.empty()) {
      errorText = kCabrixConfigFullNameText;
      return false;
   }
   if (!ICustReadSettingString(ctx, vmPath, "userData/orgName", orgName) || orgName.empty()) {
      errorText = kCabrixConfigOrgNameText;
      return false;
   }
   if (!GuestText(os, fullName, "ICustGenerateSysprepConfigFullName",
                  kCabrixConfigFullNameEncodingText, fullLocal, errorText) ||
       !GuestText(os, orgName, "ICustGenerateSysprepConfigOrgName",
                  kCabrixConfigOrgNameEncodingText, orgLocal, errorText)) {
      return false;
   }
   generator.SetRegisteredInfo(fullLocal, orgLocal);

   std::string computer, computerLocal;
   if (!ICustReadSettingString(ctx, vmPath, "userData/computerName", computer) ||
       computer.empty()) {
      errorText = kCabrixConfigComputerNameText;
      return false;
   }
   if (!GuestText(os, computer, "ICustGenerateSysprepConfigCompName",
                  kCabrixConfigCompNameEncodingText, computerLocal, errorText)) {
      return false;
   }
   generator.SetCompName(computerLocal);

   DomainJoinSettings dj;
   if (!ICustReadDomainJoinData(ctx, vmPath, dj)) {
      errorText = kCabrixConfigDomainText;
      return false;
   }
   if (dj.joinDomain) {
      if (!ICustConfigDomainJoin(dj, cmdPath, ctx, generator, errorText)) {
         return false;
      }
   } else {
      std::string workgroup;
      if (!GuestText(os, dj.workgroupName, "ICustGenerateSysprepConfigWorkgroup",
                     kCabrixConfigWorkgroupEncodingText, workgroup, errorText)) {
         return false;
      }
      generator.SetWorkgroup(workgroup);
   }

   if (!ICustAddCmdLine(osType, ctx, cmdPath, vmPath, generator, errorText)) {
      return false;
   }

   std::string outputPath, binPath;
   if (!ICustReadRequiredIn(ctx, cmdPath, "outputPath", outputPath,
                            "ICustGenerateSysprepConfig - cannot read outputPath from VMDB\n",
                            kCabrixConfigText, errorText)) {
      return false;
   }
   if (!ICustReadRequiredIn(ctx, cmdPath, "binPath", binPath,
                            "ICustGenerateSysprepConfig - cannot read binPath from VMDB\n",
                            kCabrixConfigText, errorText)) {
      return false;
   }
   if (!ICustSysprepFlush(generator, ICustWithBackslash(outputPath) + "sysimage\\", true,
                          ICustWithBackslash(binPath) + "Resources\\", files)) {
      errorText = kCabrixConfigGenerateFilesText;
      return false;
   }
   return ICustWriteFileList(cmdPath, ctx, files);
}

}  // namespace

bool
ICustGenerateSysprepConfig(VmdbCtx *ctx, const char *cmdPath, const char *vmPath,
                           int32_t *osType, std::vector<std::string> &written,
                           std::string &errorText)
{
   int32_t number = 0;
   if (!ICustReadInInt(ctx, cmdPath, "osType", &number)) {
      Log_Message("ICustGenerateSysprepConfig - cannot read osType from VMDB\n");
      errorText = kCabrixConfigText;
      return false;
   }
   bool serverFul = false;
   if (!ICustReadInBool(ctx, cmdPath, "serverFul", &serverFul)) {
      Log_Message("ICustGenerateSysprepConfig - cannot read serverFul from VMDB\n");
      errorText = kCabrixConfigText;
      return false;
   }
   *osType = number;
   const ICustGuestOS *os = ICustLookupGuestOS(number);
   if (os == nullptr) {
      errorText = kCabrixConfigGuestOSText;
      return false;
   }
   std::unique_ptr<Generator> generator;
   try {
      generator.reset(new (std::nothrow)
                         Generator(os->generatorType, ICustGeneratorLog, false, false));
   } catch (const Generator::Error &e) {
      LogGeneratorError("ICustGenerateSysprepConfig", "generator", e);
   }
   if (generator == nullptr) {
      errorText = kCabrixConfigAllocText;
      return false;
   }

   const char *step = "ICustGenerateSysprepConfig";
   try {
      return ConfigureAndFlush(ctx, cmdPath, vmPath, number, *os, *generator, written,
                               errorText);
   } catch (const Generator::MissingParam &e) {
      LogGeneratorError(step, "missing parameter", e);
      errorText = kCabrixConfigGenerateText;
   } catch (const Generator::FileAccessError &e) {
      LogGeneratorError(step, "file access error", e);
      errorText = kCabrixConfigWritePermissionText;
   } catch (const Generator::InvalidParam &e) {
      LogGeneratorError(step, "invalid param", e);
      errorText = kCabrixConfigGenerateText;
   }
   return false;
}
