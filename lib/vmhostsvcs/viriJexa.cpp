/*
 * viriJexa.cpp --
 *
 *    What the host commands of managed-VM templates share with the
 *    management-server client: a command's session and template inputs,
 *    the server's policy record checked against the policy set and
 *    published, a template's access list, its master file, and the
 *    removal of a template's files (after the server forgot it).
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "log/log.h"
#include "policy/jexaSc.h"
#include "string/str.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char *const kInstNames[] = {"none", "ad", "token"};
const char *const kAuthNames[] = {"none", "ad", "password", "script"};
const char *const kIdentityNames[] = {"user", "group", "token"};
const char *const kExpirationNames[] = {"none", "days", "dateRange"};

bool
StartsWith(const std::string &text, const char *prefix)
{
   return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

VmdbError
VIRIGetJexaScSession(VmdbCtx *ctx, const char *path, JexaScSession **session)
{
   *session = nullptr;
   char *text = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, path, &text) < 0 || text == nullptr || text[0] == '\0') {
      free(text);
      return VMDB_E_FAIL;
   }
   *session = JexaSc_SessionDeserialize(text);
   memset(text, 0, strlen(text));
   free(text);
   return *session != nullptr ? VMDB_S_OK : VMDB_E_FAIL;
}

VmdbError
VIRIGetJexaScParams(VmdbCtx *ctx, char **templateId, JexaScSession **session)
{
   if (templateId == nullptr && session == nullptr) {
      return VMDB_E_FAIL;
   }
   if (templateId != nullptr) {
      *templateId = nullptr;
      if (Vmdb_GetAlloc(ctx, nullptr, "in/mvmtid/", templateId) < 0) {
         free(*templateId);
         *templateId = nullptr;
         return VMDB_E_FAIL;
      }
   }
   if (session != nullptr && VIRIGetJexaScSession(ctx, "in/jexaSession/", session) < 0) {
      Log_Message("VIRIGetJexaScParams: Failed to retrieve JEXA SC session.\n");
      if (templateId != nullptr) {
         free(*templateId);
         *templateId = nullptr;
      }
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

VmdbError
VIRIWriteServerPolicySet(VmdbCtx *ctx, const char *policyPath, const char *targetPath,
                         const JexaScAuthPolicy *set)
{
   char saved[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, saved);
   if (err < 0) {
      return err;
   }
   err = Vmdb_SetCurrentPath(ctx, policyPath);
   if (err >= 0) {
      std::string activation = VIRIGetText(ctx, VIRISlash(policyPath) + "activation/auth/");
      if (set->instType < 0 || set->instType > 2) {
         /* Nothing to match a type of no name against: refused. */
         Log_Message("Unknown JexaScInstantiation type: %d", set->instType);
         err = VMDB_E_FAIL;
      } else if (!StartsWith(activation, kInstNames[set->instType]) &&
                 !(set->instType == 2 && StartsWith(activation, "tokenList"))) {
         Log_Message("JexaSc claims activation type is: %d\tVMDB thinks activation type is: %s",
                     set->instType, activation.c_str());
         err = VMDB_E_FAIL;
      }
   }
   if (err >= 0) {
      std::string auth = VIRIGetText(ctx, VIRISlash(policyPath) + "authentication/auth/");
      if (set->authType < 0 || set->authType > 3) {
         Log_Message("Unknown JexaScAuthenticationType: %d", set->authType);
         err = VMDB_E_FAIL;
      } else if (!StartsWith(auth, kAuthNames[set->authType])) {
         Log_Message("JexaSc claims authentication type is: %d\tVMDB thinks authentication type "
                     "is: %s",
                     set->authType, auth.c_str());
         err = VMDB_E_FAIL;
      }
   }
   if (err >= 0 && (set->mvmtExpirationType < 0 || set->mvmtExpirationType > 2)) {
      Log_Message("VIRIWriteServerPolicySet: Unknown expiration type: %d\n",
                  set->mvmtExpirationType);
      err = VMDB_E_FAIL;
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, targetPath);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "instType/", kInstNames[set->instType]);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "authType/", kAuthNames[set->authType]);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "useInstanceLimit/", set->useInstanceLimit != 0);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "instanceLimit/", set->instanceLimit);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "usePerUserInstanceLimit/", set->usePerUserInstanceLimit != 0);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "perUserInstanceLimit/", set->perUserInstanceLimit);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "mvmtExpirationType/", kExpirationNames[set->mvmtExpirationType]);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "mvmtExpirationStart/", static_cast<int32_t>(set->mvmtExpirationStart));
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "mvmtExpirationEnd/", static_cast<int32_t>(set->mvmtExpirationEnd));
   }
   VmdbError restored = Vmdb_SetCurrentPath(ctx, saved);
   return restored < 0 ? restored : err;
}

VmdbError
VIRIWriteAccessList(const char *targetPath, VmdbCtx *ctx, const JexaScAccessEntry *entries,
                    int32_t count)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      return err;
   }
   err = Vmdb_SetCurrentPath(clone, targetPath);
   if (err >= 0) {
      err = Vmdb_Unset(clone, "accessList/");
   }
   for (int32_t i = 0; err >= 0 && i < count; i++) {
      char index[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE] = "";
      err = Vmdb_NewArrayIndex(clone, (VIRISlash(targetPath) + "accessList/#").c_str(), index);
      if (err >= 0) {
         err = Vmdb_GetAbsPath(clone, index, abs);
      }
      std::string element = VIRISlash(abs);
      const char *type = "";
      if (entries[i].type >= 0 && entries[i].type <= 2) {
         type = kIdentityNames[entries[i].type];
      } else {
         Log_Message("Unknown JexaSc Identity type: %d", entries[i].type);
      }
      if (err >= 0) {
         err = Vmdb_Set(clone, (element + "type/").c_str(), type[0] != '\0' ? type : "user");
      }
      if (err >= 0) {
         err = Vmdb_Set(clone, (element + "name/").c_str(), entries[i].name != nullptr ? entries[i].name : "");
      }
      if (err >= 0) {
         err = Vmdb_Set(clone, (element + "data/").c_str(), entries[i].data != nullptr ? entries[i].data : "");
      }
   }
   Vmdb_FreeCtx(clone);
   return err;
}

VmdbError
VIRIFetchAccessList(VmdbCtx *ctx, const char *targetPath, const char *templateId,
                    JexaScSession *session, char **message, const char *fn)
{
   *message = nullptr;
   JexaScAccessEntry *entries = nullptr;
   int32_t count = 0;
   JexaScStatus status = VIRIPolicy()->accessQuery(session, templateId, 1, &entries, &count);
   if (status != JEXASC_OK) {
      Log_Message("%s: JexaSc_AccessQuery failed: %s", fn, JexaSc_ErrorText(status));
      *message = strdup(JexaSc_ErrorMsg(status));
      return VMDB_E_FAIL;
   }
   VmdbError err = VIRIWriteAccessList(targetPath, ctx, entries, count);
   JexaSc_FreeNameValueArray(entries, count);
   return err;
}

VmdbError
VMHSMVMTCbLoadPolicy(VmdbCtx *ctx, const char *targetPath, const char *templateId,
                     JexaScSession *session, char **message)
{
   return VIRIFetchAccessList(ctx, targetPath, templateId, session, message,
                              "VMHSMVMTCbLoadPolicy");
}

VmdbError
VIRISaveJexaMaster(VmdbCtx *ctx, const char *cfgPath, const char *vmdbPath)
{
   std::string file = VIRIVMDir(cfgPath) + "jexaMaster.dat";
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, vmdbPath, abs);
   if (err < 0) {
      return err;
   }
   static const char *const kLeftOut[] = {"pkgSettings/instanceCust/remoteJoinPassword/", nullptr};
   return VmdbVmCfgUtil_WriteFile(ctx, abs, file.c_str(), false, nullptr, nullptr, false, kLeftOut);
}

VmdbError
VIRICleanupMVMT(const char *cfgPath, const char *templateId, JexaScSession *session,
                char **message)
{
   *message = nullptr;
   if (session != nullptr) {
      JexaScStatus status = VIRIPolicy()->jexaDestroy(session, templateId);
      if (status == 35) {
         *message = strdup("@&!*@*@(msg.vmhsproj.jexaHasInstances)This JEXA-enabled virtual "
                           "machine cannot be deleted because it has active instances. You need "
                           "to deactivate all its instances before deleting this JEXA-enabled "
                           "virtual machine");
         return VMDB_E_MESSAGE;
      }
      if (status != JEXASC_OK) {
         Log_Message("VIRICleanupMVMT: JexaSc_JexaDestroy failed: %s\n", JexaSc_ErrorText(status));
         *message = strdup(JexaSc_ErrorMsg(status));
         return VMDB_E_FAIL;
      }
   }
   std::string dir = VIRIVMDir(cfgPath);
   File_DeletePath((dir + "jexa.dat").c_str());
   char *policy = VIRIChangeExtension(".pqpl", cfgPath);
   std::string files[] = {policy != nullptr ? policy : "", VIRIHostPolicyFile(cfgPath),
                          dir + "jexaMaster.dat"};
   free(policy);
   for (const std::string &file : files) {
      if (!file.empty() && File_DeletePath(file.c_str()) != 0) {
         Log_Message("VIRICleanupMVMT: Failed to delete file: %s\n", file.c_str());
         *message = Str_FormatAllocOrDie(
            nullptr, "@&!*@*@(msg.viri.delMVMT.delFileFailed)Could not delete file '%s'",
            file.c_str());
         return VMDB_E_FAIL;
      }
   }
   for (const char *folder : {"Jexa Resources", "Preview Deployment"}) {
      std::string path = dir + folder;
      if (File_IsDir(path.c_str()) && !File_DeleteDirectoryTree(path.c_str())) {
         Log_Message("VIRICleanupMVMT: Failed to delete directory: %s\n", path.c_str());
         *message = Str_FormatAllocOrDie(
            nullptr, "@&!*@*@(msg.viri.delMVMT.delDirFailed)Could not delete directory '%s'",
            path.c_str());
         return VMDB_E_FAIL;
      }
   }
   std::string packages = dir + "Packages";
   if (File_IsDir(packages.c_str()) && !File_DeleteDirectoryTree(packages.c_str())) {
      Log_Message("VIRICleanupMVMT: Failed to delete directory: %s\n", packages.c_str());
   }
   return VMDB_S_OK;
}
