/*
 * viriPolicySet.cpp --
 *
 *    A managed VM's policies as its administrator edits them: the policy
 *    sets, the server-side settings, the access list and the per-instance
 *    customization data, moved between VMDB, the policy files and the
 *    management server by "loadPolicySet", "savePolicySet",
 *    "publishPolicies", "savePkgSettings" and "registerWithJexaServer".
 *
 *    A policy root R is a path below which "policyState/val/policySet/",
 *    "hostPolicyState/policySet/" and "serverPolicyState/" lie: the VM's
 *    "mvmt/policy/", or the command's "in/" or "in/policy/". Server
 *    answers that mean the change is already in place (25 for adds and
 *    registrations, 20 for removals) are no failure; nothing is undone
 *    after a later failure. The customization passwords never reach a
 *    file or a log line.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "policy/jexaSc.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kDomainAdminPassword[] = "pkgSettings/imgCustSettings/domainJoinData/domainAdminPassword/";
const char kGosPassword[] = "pkgSettings/imgCustSettings/gosLoginData/gosPassword/";
const char kRemoteDomainCmdLine[] = "pkgSettings/imgCustSettings/domainJoinData/remoteDomainCmdLine/";

bool
StartsWith(const std::string &text, const char *prefix)
{
   return text.compare(0, strlen(prefix), prefix) == 0;
}

/* The index of the first word text begins with, or -1. */
int
MatchWord(const std::string &text, std::initializer_list<const char *> words)
{
   int i = 0;
   for (const char *w : words) {
      if (StartsWith(text, w)) {
         return i;
      }
      i++;
   }
   return -1;
}

void
SetMessage(char **message, const char *text)
{
   if (message != nullptr && *message == nullptr && text != nullptr) {
      *message = strdup(text);
   }
}

int32_t
GetInt(VmdbCtx *ctx, const std::string &path)
{
   int32_t v = 0;
   Vmdb_GetInt(ctx, path.c_str(), &v);
   return v;
}

int64_t
GetInt64(VmdbCtx *ctx, const std::string &path)
{
   int64_t v = 0;
   Vmdb_GetInt64(ctx, path.c_str(), &v);
   return v;
}

/* A command's end: done, or error with the server's message, else the command's own text. */
void
EndCmd(VmdbCtx *ctx, const char *opPath, VmdbError err, char *message, const char *fallback)
{
   VIRICmdReportResult(message != nullptr ? message : (err < 0 ? fallback : nullptr), opPath, err,
                       ctx);
   free(message);
}

/* The "in/mvmtid/" and session of a command; logs line (cfgPath, fn) when either is missing. */
VmdbError
GetParams(VmdbCtx *ctx, VIRIManagedVM *vm, const char *fn, const char *line, std::string *mvmtid,
          JexaScSession **session)
{
   char *id = nullptr;
   VmdbError err = VIRIGetJexaScParams(ctx, &id, session);
   *mvmtid = VIRITake(id);
   if (err < 0) {
      Log_Message(line, vm->cfgPath, fn);
   }
   return err;
}

}  // namespace

VmdbError
VMHSVMUsesPolicyServer(VmdbCtx *ctx, const char *path)
{
   std::string base = VIRISlash(path) + "policyState/val/header/policyServer/";
   bool useServer = false;
   VmdbError err = Vmdb_GetBool(ctx, (base + "useServer/").c_str(), &useServer);
   if (err < 0) {
      return err;
   }
   if (!useServer) {
      return 1;
   }
   return VIRIGetText(ctx, base + "hostname/").empty() ? -1 : 0;
}

VmdbError
VMHSVMStoreServerPolicySet(VmdbCtx *ctx, const char *vmdbPath, char **buffer)
{
   *buffer = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log_Message("%s: Failed to create dictionary\n.", "VMHSVMWritePolicySetToBuffer");
      return VMDB_E_FAIL;
   }
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, vmdbPath, abs);
   if (err >= 0) {
      err = VmCfg_TreeToDict(ctx, dict, abs, nullptr);
   }
   size_t length = 0;
   if (err >= 0 && !Dictionary_WriteToBuffer(dict, false, buffer, &length)) {
      Log_Message("VMHSVMStoreServerPolicySet: Writing dictionary to buffer failed.\n");
      *buffer = nullptr;
      err = VMDB_E_FAIL;
   }
   Dictionary_Destroy(dict);
   return err;
}

VmdbError
VMHSVMWriteServerPolicySet(VmdbCtx *ctx, const char *root, JexaScAuthPolicy *record)
{
   std::string r = VIRISlash(root);
   std::string set = r + "policyState/val/policySet/";
   std::string server = r + "serverPolicyState/";
   *record = JexaScAuthPolicy{};
   record->instType =
      MatchWord(VIRIGetText(ctx, set + "activation/auth/"), {"none", "ad", "token"});
   record->authType = MatchWord(VIRIGetText(ctx, set + "authentication/auth/"),
                                {"none", "ad", "password", "script"});
   record->useInstanceLimit = GetInt(ctx, server + "useInstanceLimit/");
   record->instanceLimit = GetInt(ctx, server + "instanceLimit/");
   record->usePerUserInstanceLimit = GetInt(ctx, server + "usePerUserInstanceLimit/");
   record->perUserInstanceLimit = GetInt(ctx, server + "perUserInstanceLimit/");
   record->mvmtExpirationType =
      MatchWord(VIRIGetText(ctx, server + "mvmtExpirationType/"), {"none", "days", "dateRange"});
   record->mvmtExpirationStart = GetInt64(ctx, server + "mvmtExpirationStart/");
   record->mvmtExpirationEnd = GetInt64(ctx, server + "mvmtExpirationEnd/");
   int64_t lifetime = GetInt64(ctx, server + "sessionLifetime/");
   record->reserved = lifetime < 0 ? -1 : lifetime;
   if (record->instType < 0 || record->authType < 0) {
      Log_Message("VMHSVMWriteServerPolicySet: Unknown activation or authentication type.\n");
      return VMDB_E_FAIL;
   }
   if (record->mvmtExpirationType < 0) {
      Log_Message("VMHSVMWriteServerPolicySet: Unknown expiration type: %d",
                  record->mvmtExpirationType);
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

VmdbError
VIRIWritePolicySetsToServer(VmdbCtx *ctx, const char *root, JexaScSession *session,
                            const char *mvmtid, char **message)
{
   std::string r = VIRISlash(root);
   char *client = nullptr, *host = nullptr;
   JexaScAuthPolicy record = {};
   VmdbError err = VMHSVMStoreServerPolicySet(ctx, (r + "policyState/val/policySet/").c_str(), &client);
   if (err >= 0) {
      err = VMHSVMStoreServerPolicySet(ctx, (r + "hostPolicyState/policySet/").c_str(), &host);
   }
   if (err >= 0) {
      err = VMHSVMWriteServerPolicySet(ctx, r.c_str(), &record);
   }
   if (err >= 0) {
      int status = VIRIPolicy()->policySetStore(session, mvmtid, client, host, &record);
      if (status != JEXASC_OK) {
         Log_Message("%s: Jexa SC policy set store failed.\n", "VIRIWritePolicySetsToServer");
         SetMessage(message, JexaSc_ErrorMsg(status));
         err = VMDB_E_FAIL;
      }
   }
   free(client);
   free(host);
   return err;
}

VmdbError
VIRIReadPolicySetsFromServer(VmdbCtx *ctx, const char *vmPath, JexaScSession *session,
                             const char *mvmtid, char **message)
{
   char *client = nullptr, *host = nullptr;
   JexaScAuthPolicy record = {};
   int status = VIRIPolicy()->policySetRetrieveByJexa(session, mvmtid, 1, &client, &host, &record);
   if (status != JEXASC_OK) {
      Log_Message("%s: Jexa SC policy set retrieve failed.\n", "VIRIReadPolicySetsFromServer");
      SetMessage(message, JexaSc_ErrorMsg(status));
      free(client);
      free(host);
      return VMDB_E_FAIL;
   }
   std::string vm = VIRISlash(vmPath);
   std::string clientPath = vm + "mvmt/policy/policyState/val/policySet/";
   VmdbError err = VIRILoadDictText(ctx, clientPath.c_str(), client != nullptr ? client : "");
   if (err < 0) {
      Log_Message("VMHSVMCbLoadPolicySet: Failed to write client policy buffer to VMDB.\n");
   }
   if (err >= 0) {
      err = VIRILoadDictText(ctx, (vm + "mvmt/policy/hostPolicyState/policySet/").c_str(),
                             host != nullptr ? host : "");
      if (err < 0) {
         Log_Message("VMHSVMCbLoadPolicySet: Failed to write host policy buffer to VMDB.\n");
      }
   }
   if (err >= 0) {
      err = VIRIWriteServerPolicySet(ctx, clientPath.c_str(),
                                     (vm + "mvmt/policy/serverPolicyState/").c_str(), &record);
      if (err < 0) {
         Log_Message("VMHSVMCbLoadPolicySet: Failed to write server policy to VMDB\n");
      }
   }
   free(client);
   free(host);
   return err;
}

VmdbError
VMHSVMLoadAccessListFromServer(const char *vmPath, VmdbCtx *ctx, const char *mvmtid,
                               JexaScSession *session, char **message)
{
   std::string target = VIRISlash(vmPath) + "mvmt/policy/serverPolicyState/";
   return VIRIFetchAccessList(ctx, target.c_str(), mvmtid, session, message,
                              "VMHSVMLoadAccessListFromServer");
}

VmdbError
VMHSVMSaveAccessListDelta(VmdbCtx *ctx, const char *opPath, const char *mvmtid,
                          JexaScSession *session)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string pattern = VIRISlash(opPath) + "in/serverPolicyState/accessListDelta/#";
   for (const std::string &e : VIRIArrayElements(ctx, pattern)) {
      std::string data = VIRIGetText(ctx, e + "data/");
      std::string name = VIRIGetText(ctx, e + "name/");
      bool add = false;
      Vmdb_GetBool(ctx, (e + "add/").c_str(), &add);
      if (add) {
         JexaScAccessEntry entry = {};
         entry.data = &data[0];
         entry.name = &name[0];
         entry.type = MatchWord(VIRIGetText(ctx, e + "type/"), {"user", "group", "token"});
         int status = ops->accessAdd(session, mvmtid, &entry);
         if (status != JEXASC_OK && status != 25) {
            Log_Message("JexaSc_AccessAdd failed to add \"%s\": %s\n", data.c_str(),
                        JexaSc_ErrorText(status));
            return VMDB_E_FAIL;
         }
      } else {
         int status = ops->accessRemove(session, mvmtid, data.c_str());
         if (status != JEXASC_OK && status != 20) {
            Log_Message("JexaSc_AccessRemove failed to remove \"%s\": %s\n", data.c_str(),
                        JexaSc_ErrorText(status));
            return VMDB_E_FAIL;
         }
      }
   }
   return VMDB_S_OK;
}

VmdbError
VMHSVMLoadInstCustData(VmdbCtx *ctx, const char *vmPath, const char *mvmtid,
                       JexaScSession *session, char **message)
{
   JexaScUserData *values = nullptr;
   int32_t count = 0;
   int status = VIRIPolicy()->userDataListByJexa(session, mvmtid, &values, &count);
   if (status != JEXASC_OK) {
      Log_Message("VMHSVMLoadInstCustData: JexaSc_UserDataListByJexa failed: %s\n",
                  JexaSc_ErrorText(status));
      SetMessage(message, JexaSc_ErrorMsg(status));
      return VMDB_E_FAIL;
   }
   std::string vm = VIRISlash(vmPath);
   const struct {
      const char *prefix;
      std::string path;
   } targets[] = {
      {"dj_password", vm + "mvmt/policy/policyState/val/" + kDomainAdminPassword},
      {"rdj_password",
       vm + "mvmt/mvmtConfig/mvmtConfigState/val/pkgSettings/instanceCust/remoteJoinPassword/"},
      {"gos_password", vm + "mvmt/policy/policyState/val/" + kGosPassword},
   };
   VmdbError err = VMDB_S_OK;
   for (int32_t i = 0; i < count; i++) {
      std::string name = values[i].name != nullptr ? values[i].name : "";
      for (const auto &t : targets) {
         if (err >= 0 && StartsWith(name, t.prefix)) {
            err = Vmdb_Set(ctx, t.path.c_str(), values[i].value != nullptr ? values[i].value : "");
         }
      }
      if (values[i].value != nullptr) {
         memset(values[i].value, 0, strlen(values[i].value));
      }
   }
   JexaSc_FreeUserDataArray(values, count);
   return err;
}

VmdbError
VMHSVMSaveInstCustDataToServer(VmdbCtx *ctx, const char *listPath, const char *mvmtid,
                               const char *packageId, JexaScSession *session, char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string pattern = VIRISlash(listPath);
   if (pattern.size() > 1 && pattern[pattern.size() - 2] == '#') {
      pattern.pop_back();   /* "in/instCustData/#/" */
   }
   for (const std::string &e : VIRIArrayElements(ctx, pattern)) {
      std::string name = VIRIGetText(ctx, e + "name/");
      std::string value = VIRIGetText(ctx, e + "val/");
      JexaScUserData item = {};
      item.id = const_cast<char *>("");
      item.name = &name[0];
      item.value = &value[0];
      item.type = 0;
      Vmdb_GetInt(ctx, (e + "type/").c_str(), &item.type);
      int status = mvmtid != nullptr && mvmtid[0] != '\0'
                      ? ops->userDataAddByJexa(session, mvmtid, &item)
                      : ops->userDataAdd(session, packageId, &item);
      VIRIWipeText(value);
      if (status != JEXASC_OK) {
         /* The values are domain-join and guest-login passwords: the item is named, not shown. */
         Log_Message("VMHSVMSaveInstCustDataToServer: JexaSc_UserDataAdd failed for:%s\t%d\n",
                     name.c_str(), item.type);
         SetMessage(message, JexaSc_ErrorMsg(status));
         return VMDB_E_FAIL;
      }
   }
   return VMDB_S_OK;
}

VmdbError
VIRICopyCertFile(VmdbCtx *ctx, const char *cfgPath)
{
   std::string source = VIRIGetText(ctx, "in/certificate/");
   if (source.empty()) {
      return VMDB_S_OK;
   }
   std::string folder = VIRIVMDir(cfgPath) + "Jexa Resources";
   std::string target = folder + "/jexa.crt";
   if ((!File_IsDir(folder.c_str()) && VIRIUtilFileMakeDir(folder.c_str()) < 0) ||
       !File_Copy(source.c_str(), target.c_str(), true)) {
      Log_Message("%s: Failed to copy certificate file from: %s to %s.\n", "VIRICopyCertFile",
                  source.c_str(), target.c_str());
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

/* ---- The commands (worker threads; ctx at the op path; data the machine) ---- */

void
VMHSVMCbLoadPolicySet(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbLoadPolicySet";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string mvmtid;
   JexaScSession *session = nullptr;
   char *message = nullptr;
   VmdbError err =
      GetParams(ctx, vm, fn, "%s: %s: Failed to get Jexa session.\n", &mvmtid, &session);
   if (err >= 0) {
      err = VIRIReadPolicySetsFromServer(ctx, vm->path, session, mvmtid.c_str(), &message);
      if (err < 0) {
         Log_Message("%s: %s: Failed to read policy sets from server.\n", vm->cfgPath, fn);
      }
   }
   if (err >= 0) {
      err = VMHSVMLoadAccessListFromServer(vm->path, ctx, mvmtid.c_str(), session, &message);
      if (err < 0) {
         Log_Message("%s: %s: Failed to read access list from server and write to VMDB\n",
                     vm->cfgPath, fn);
      }
   }
   if (err >= 0) {
      err = VMHSVMLoadInstCustData(ctx, vm->path, mvmtid.c_str(), session, &message);
      if (err < 0) {
         Log_Message("%s: %s: Failed to read instance customization data from server and write "
                     "to VMDB\n",
                     vm->cfgPath, fn);
      }
   }
   JexaSc_FreeSession(session);
   EndCmd(ctx, opPath, err, message,
          "@&!*@*@(msg.viriVM.failedToLoadPolicies)An error occurred while loading policies.");
}

namespace {

/*
 * savePolicySet's and savePkgSettings' first steps: "in/policyState/val/"
 * written to the policy file without the customization secrets, read back
 * into the VM's tree, the two policy passwords put back in VMDB.
 */
VmdbError
SavePolicyFile(VmdbCtx *ctx, VIRIManagedVM *vm, const char *fn)
{
   std::string in = "in/policyState/val/";
   std::string saved[2] = {VIRIGetText(ctx, in + kDomainAdminPassword),
                           VIRIGetText(ctx, in + kGosPassword)};
   std::string policyFile = VIRITake(VIRIChangeExtension(".pqpl", vm->cfgPath));
   static const char *const kLeftOut[] = {kDomainAdminPassword, kRemoteDomainCmdLine, kGosPassword,
                                          nullptr};
   VmdbError err = VMHSVMWriteJexaState(ctx, policyFile.c_str(), in.c_str(), kLeftOut);
   if (err < 0) {
      Log_Message("%s: Failed to write policy file %s\n", fn, policyFile.c_str());
   } else {
      std::string published = std::string(vm->path) + "mvmt/policy/policyState/val/";
      VIRIOwnTxn txn(ctx);
      err = txn.status();
      if (err >= 0) {
         err = VMHSVMReadJexaState(ctx, policyFile.c_str(), published.c_str());
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (published + kDomainAdminPassword).c_str(), saved[0].c_str());
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (published + kGosPassword).c_str(), saved[1].c_str());
      }
      err = txn.End(err);
      if (err < 0) {
         Log_Message("%s: Failed to refresh policy set %s\n", fn, policyFile.c_str());
      }
   }
   VIRIWipeText(saved[0]);
   VIRIWipeText(saved[1]);
   return err;
}

}  // namespace

void
VMHSVMCbSavePolicySet(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbSavePolicySet";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char *message = nullptr;
   JexaScSession *session = nullptr;
   VmdbError err = SavePolicyFile(ctx, vm, fn);
   std::string hostFile = VIRIHostPolicyFile(vm->cfgPath);
   if (err >= 0) {
      err = VMHSVMWriteJexaState(ctx, hostFile.c_str(), "in/hostPolicyState/", nullptr);
      if (err < 0) {
         Log_Message("VMHSVMCbSavePolicySet: Failed to write host policy file %s\n",
                     hostFile.c_str());
      } else {
         err = VMHSVMLoadHostPolicy(ctx, vm);
         if (err < 0) {
            Log_Message("VMHSVMCbSavePolicySet: Failed to refresh host policy set %s\n",
                        hostFile.c_str());
         }
      }
   }
   VmdbError uses = err >= 0 ? VMHSVMUsesPolicyServer(ctx, "in/") : 1;
   if (err >= 0 && uses != 1) {
      std::string mvmtid;
      err = uses < 0 ? VMDB_E_FAIL
                     : GetParams(ctx, vm, fn, "%s: %s: Failed to get Jexa session.\n", &mvmtid,
                                 &session);
      std::string in = VIRISlash(opPath) + "in/";
      if (err >= 0 &&
          (err = VIRIWritePolicySetsToServer(ctx, in.c_str(), session, mvmtid.c_str(), &message)) < 0) {
         Log_Message("VMHSVMCbSavePolicySet: Failed to write policy sets to server.\n");
      }
      if (err >= 0 && (err = VIRIReadPolicySetsFromServer(ctx, vm->path, session, mvmtid.c_str(),
                                                          &message)) < 0) {
         Log_Message("VMHSVMCbSavePolicySet: Failed to refresh local policy sets.\n");
      }
      if (err >= 0 && (err = VMHSVMSaveAccessListDelta(ctx, opPath, mvmtid.c_str(), session)) < 0) {
         Log_Message("VMHSVMCbSavePolicySet: Failed to write acccess list delta to server.\n");
      }
      if (err >= 0 && (err = VMHSVMLoadAccessListFromServer(vm->path, ctx, mvmtid.c_str(), session,
                                                            &message)) < 0) {
         Log_Message("VMHSVMCbSavePolicySet: Failed to refresh local access list.\n");
      }
   }
   JexaSc_FreeSession(session);
   EndCmd(ctx, opPath, err, message,
          "@&!*@*@(msg.viriVM.failedToSavePolicies)An error occurred while saving policies.");
}

void
VMHSVMCbSavePkgSettings(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbSavePkgSettings";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char *message = nullptr;
   JexaScSession *session = nullptr;
   VmdbError err = SavePolicyFile(ctx, vm, fn);
   if (err >= 0 && VMHSVMUsesPolicyServer(ctx, "in/") == 0) {
      std::string mvmtid;
      err = GetParams(ctx, vm, fn, "%s: %s: Failed to get Jexa session.\n", &mvmtid, &session);
      if (err >= 0) {
         err = VMHSVMSaveInstCustDataToServer(ctx, "in/instCustData/#/", mvmtid.c_str(), nullptr,
                                              session, &message);
         if (err < 0) {
            Log_Message("VMHSVMCbSavePkgSettings: Failed to save inst cust data to server.\n");
         }
      }
   }
   JexaSc_FreeSession(session);
   EndCmd(ctx, opPath, err, message,
          "@&!*@*@(msg.viriVM.failedToSaveDeploySettings)An error occurred while saving "
          "deployment settings.");
}

void
VMHSVMCbPublishPolicies(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char *message = nullptr;
   JexaScSession *session = nullptr;
   std::string mvmtid;
   VmdbError err = GetParams(ctx, vm, "VMHSVMCbPublishPolicies",
                             "%s: %s: Failed to get Jexa session.\n", &mvmtid, &session);
   if (err >= 0) {
      int status = VIRIPolicy()->policySetPublish(session, mvmtid.c_str());
      if (status != JEXASC_OK) {
         Log_Message("VMHSVMCbPublishPolicies: JEXASC failed to publish policies.\n");
         SetMessage(&message,
                    status == 46
                       ? "@&!*@*@(msg.viriProjCb.publishFailedHasInstances)The Active Directory "
                         "option in the access control policy cannot be published while instances "
                         "exist.\n\nDeactivate and delete all instances before publishing."
                       : JexaSc_ErrorMsg(status));
         err = VMDB_E_FAIL;
      }
   }
   JexaSc_FreeSession(session);
   EndCmd(ctx, opPath, err, message,
          "@&!*@*@(msg.viriProjCb.failedToPublish)An error occurred while publishing policies.");
}

VmdbError
VMHSVMRegisterTemplate(VmdbCtx *ctx, const char *mvmtid, const char *vmPath,
                       JexaScSession *session)
{
   std::string name = VIRIGetText(ctx, VIRISlash(vmPath) + "qor/cfgState/val/name/");
   JexaScIdName idName = {const_cast<char *>(mvmtid), &name[0]};
   int status = VIRIPolicy()->registerTemplate(session, &idName);
   if (status != JEXASC_OK && status != JEXASC_TEMPLATE_REGISTERED) {
      Log_Message("VMHSVMRegisterTemplate: Jexa-enabled virtual machine creation failed.");
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

void
VMHSVMCbRegisterWithJexaServer(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbRegisterWithJexaServer";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   const VIRIPolicyOps *ops = VIRIPolicy();
   char *message = nullptr;
   JexaScSession *session = nullptr;
   std::string base = vm->path;
   std::string mvmtid = VIRIGetText(ctx, base + "qor/cfgState/val/policy/vm/mvmtid/");
   VmdbError err = VIRIGetJexaScSession(ctx, "in/jexaSession/", &session);
   if (err < 0) {
      Log_Message("%s: %s: Failed to get Jexa session.\n", vm->cfgPath, fn);
   }
   if (err >= 0 && (err = VMHSVMRegisterTemplate(ctx, mvmtid.c_str(), vm->path, session)) < 0) {
      Log_Message("%s: %s: Jexa-enabled virtual machine creation failed.", vm->cfgPath, fn);
   }
   if (err >= 0 && (err = VIRIWritePolicySetsToServer(ctx, (base + "mvmt/policy/").c_str(), session,
                                                      mvmtid.c_str(), &message)) < 0) {
      Log_Message("%s: %s: Failed to write policy set to server.\n", vm->cfgPath, fn);
   }
   JexaScAccessEntry *entries = nullptr;
   int32_t count = 0;
   if (err >= 0 && ops->accessQuery(session, mvmtid.c_str(), 1, &entries, &count) != JEXASC_OK) {
      Log_Message("%s: %s: Failed to fetch access list from server.\n", vm->cfgPath, fn);
      err = VMDB_E_FAIL;
      entries = nullptr;
      count = 0;
   }
   for (int32_t i = count - 1; err >= 0 && i >= 0; i--) {
      if (ops->accessRemove(session, mvmtid.c_str(), entries[i].data) != JEXASC_OK) {
         Log_Message("%s: %s: Failed while removing access list item.\n", vm->cfgPath, fn);
         err = VMDB_E_FAIL;
      }
   }
   if (entries != nullptr) {
      JexaSc_FreeNameValueArray(entries, count);
   }
   for (const std::string &e :
        err >= 0 ? VIRIArrayElements(ctx, base + "mvmt/policy/serverPolicyState/accessList/#")
                 : std::vector<std::string>()) {
      std::string dataText = VIRIGetText(ctx, e + "data/");
      std::string name = VIRIGetText(ctx, e + "name/");
      JexaScAccessEntry entry = {};
      entry.data = &dataText[0];
      entry.name = &name[0];
      entry.type = MatchWord(VIRIGetText(ctx, e + "type/"), {"user", "group", "token"});
      if (ops->accessAdd(session, mvmtid.c_str(), &entry) != JEXASC_OK) {
         Log_Message("%s: %s: Failed while adding access list item.\n", vm->cfgPath, fn);
         err = VMDB_E_FAIL;
         break;
      }
   }
   if (err >= 0) {
      err = VIRICopyCertFile(ctx, vm->cfgPath);
   }
   JexaSc_FreeSession(session);
   EndCmd(ctx, opPath, err, message,
          "@&!*@*@(msg.vmhsvm.registerWithJexaServerFailed)Failed to register this virtual "
          "machine with Jexa Management Server.");
}
