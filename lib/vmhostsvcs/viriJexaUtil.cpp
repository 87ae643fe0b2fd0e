/*
 * viriJexaUtil.cpp --
 *
 *    The host utility commands of administrators' tools for managed VMs
 *    ("util/JEXA/cmd/##/op/..."): building a hotfix file, turning a master
 *    copy into a plain machine, opening and authenticating a
 *    management-server session, fetching an instance's policies and
 *    deleting a managed machine. A session travels between commands as
 *    its packed text; each command rebuilds it and frees it at its end.
 *    Passwords and packed sessions are wiped once used and never logged.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "hotfix/hotfix.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "policy/jexaSc.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kServer[] = "JEXA Management Server";

std::string
Format(const char *fmt, const char *a, const char *b = "")
{
   return VIRITake(Str_FormatAllocOrDie(nullptr, fmt, a, b));
}

void
End(VmdbCtx *ctx, const char *opPath, VmdbError err, const std::string &text)
{
   VIRICmdReportResult(err < 0 && !text.empty() ? text.c_str() : nullptr, opPath, err, ctx);
}

}  // namespace

bool
VIRIUtilSaveCertificate(const char *path, const char *pem)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult result = FileIO_Open(&fd, path, FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
   if (result != FILEIO_SUCCESS) {
      Log_Warning("%s: %s: FileIO_Open failed: %s\n", "VIRIUtilSaveCertificate", path,
                  FileIO_MsgError(result));
      return false;
   }
   result = FileIO_Write(&fd, pem, strlen(pem) + 1, nullptr);
   FileIO_CloseDescriptor(&fd);
   if (result != FILEIO_SUCCESS) {
      Log_Warning("%s: %s: FileIO_Write failed: %s\n", "VIRIUtilSaveCertificate", path,
                  FileIO_MsgError(result));
      return false;
   }
   return true;
}

void
VIRICbUtilJEXAOpenSession(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VIRICbUtilJEXAOpenSession";
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string host = VIRIGetText(ctx, "in/hostname/");
   std::string certFile = VIRIGetText(ctx, "in/certFilename/");
   int32_t port = 0;
   bool secure = false;
   Vmdb_GetInt(ctx, "in/port/", &port);
   Vmdb_GetBool(ctx, "in/secure/", &secure);
   int32_t version = JEXASC_PROTOCOL_VERSION;
   JexaScSession *session = nullptr;
   VmdbError err = VMDB_S_OK;
   std::string text;
   int status = ops->sessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, host.c_str(),
                                   port, secure, &session);
   if (status != JEXASC_OK) {
      Log_Warning("%s: Failed to create JEXA SC session.\n", fn);
      err = VMDB_E_MESSAGE;
      text = Format("@&!*@*@(msg.viri.sessionCreateFailed)The %s you are trying to connect to "
                    "could not be contacted. Verify the server address and port number.",
                    kServer);
   }
   if (err >= 0 && (status = ops->openSession(session, &version)) != JEXASC_OK) {
      err = VMDB_E_MESSAGE;
      if (status == JEXASC_BAD_VERSION) {
         Log_Message("%s: Unsupported protocol. %s\n", fn, JexaSc_ErrorText(status));
         text = Format("@&!*@*@(msg.viri.UnsupportedProtocol)The %s you are trying to connect to "
                       "does not support this version of %s.  Contact your system administrator "
                       "for the proper version to use.",
                       kServer, "Benchra");
      } else {
         Log_Message("%s: JexaSc_OpenSession failed: %s\n", fn, JexaSc_ErrorText(status));
         text = Format(status == JEXASC_NOT_CONFIGURED
                          ? "@&!*@*@(msg.viri.notConfigured)The %s you are trying to connect to "
                            "has not been configured. Contact your system administrator for the "
                            "proper server to connect to."
                          : "@&!*@*@(msg.viri.OpenFailed)The %s you are trying to connect to could "
                            "not be contacted. Verify the server address and port number.",
                       kServer);
      }
   }
   if (err >= 0 && secure) {
      char *pem = nullptr;
      status = ops->sslCertsRetrieve(session, &pem);
      if (status != JEXASC_OK) {
         Log_Message("%s: JexaSc_SslCertsRetrieve failed: %s\n", fn, JexaSc_ErrorText(status));
         err = VMDB_E_MESSAGE;
         text = Format("@&!*@*@(msg.viri.certsRetrieveFailed)The %s you are trying to connect to "
                       "could not be contacted because the SSL certificate could not be "
                       "retrieved. Consult the documentation for more information.",
                       kServer);
      } else {
         VIRIUtilSaveCertificate(certFile.c_str(), pem != nullptr ? pem : "");
      }
      free(pem);
   }
   if (err >= 0) {
      std::string packed = VIRITake(JexaSc_SessionSerialize(session));
      err = Vmdb_Set(ctx, "out/session/", packed.c_str());
      VIRIWipeText(packed);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "out/protocolVersion/", version);
   }
   if (err >= 0) {
      const JexaScServerInfo *info = ops->serverInfo(session);
      if (info == nullptr) {
         Log_Warning("%s: JexaSc_ServerInfo failed: %s.\n", fn, "no server information");
      } else {
         err = Vmdb_SetBool(ctx, "out/usesLDAP/", info->usesLDAP != 0);
         if (err >= 0) {
            err = Vmdb_Set(ctx, "out/domain/", info->domain != nullptr ? info->domain : "");
         }
      }
   }
   JexaSc_FreeSession(session);
   End(ctx, opPath, err, text);
}

void
VIRICbUtilJEXAAuthenticateSession(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VIRICbUtilJEXAAuthenticateSession";
   JexaScSession *session = nullptr;
   VmdbError err = VIRIGetJexaScSession(ctx, "in/jexaSession/", &session);
   std::string text;
   if (err >= 0) {
      std::string domain = VIRIGetText(ctx, "in/domain/");
      std::string user = VIRIGetText(ctx, "in/username/");
      std::string password = VIRIGetText(ctx, "in/password/");
      JexaScAuthToken *token =
         !user.empty()
            ? JexaSc_AuthTokenNewCredentials(user.c_str(), password.c_str(), domain.c_str())
            : JexaSc_AuthTokenNewPassword(password.c_str());
      VIRIWipeText(password);
      int status = token != nullptr ? VIRIPolicy()->authenticateManager(session, token)
                                    : JEXASC_CLIENT_FAILURE;
      JexaSc_FreeAuthToken(token);
      if (status != JEXASC_OK) {
         Log_Warning("%s: JexaSc_AuthenticateManager failed: %s\n", fn, JexaSc_ErrorText(status));
         if (status == 10) {
            err = VMDB_E_MESSAGE;
            text = "@&!*@*@(msg.viri.roleAuth.failed)Failed to authenticate these credentials. "
                   "Enter the credentials for the JEXA Management Server administrators.";
         } else {
            err = VMDB_E_FAIL;
            const char *msg = JexaSc_ErrorMsg(status);
            text = msg != nullptr ? msg : "";
         }
      }
   }
   JexaSc_FreeSession(session);
   End(ctx, opPath, err, text);
}

void
VIRICbUtilJEXAGetInstancePolicies(VmdbCtx *ctx, const char *opPath)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string uuid = VIRIGetText(ctx, "in/instanceUUID");
   JexaScSession *session = nullptr;
   VmdbError err = VIRIGetJexaScSession(ctx, "in/jexaSession", &session);
   std::string text;
   JexaScInstanceInfo info = {};
   bool haveInfo = false;
   char *client = nullptr, *host = nullptr;
   JexaScAuthPolicy record = {};
   if (err >= 0) {
      int status = ops->instanceInfo(session, uuid.c_str(), &info);
      haveInfo = status == JEXASC_OK;
      if (!haveInfo) {
         err = VMDB_E_FAIL;
         text = Format("@&!*@*@(msg.viriJEXAUtil.getInfoFail)Failed to get instance information: "
                       "%s.\n",
                       JexaSc_ErrorMsg(status));
      }
   }
   if (err >= 0) {
      int status = ops->policySetRetrieve(session, info.packageId, uuid.c_str(), &client, &host,
                                          &record);
      err = VMDB_E_FAIL;
      if (status != JEXASC_OK) {
         text = Format("@&!*@*@(msg.viriJEXAUtil.getPolicyFail)Failed to retrieve the policy "
                       "set: %s.\n",
                       JexaSc_ErrorMsg(status));
      } else if (client == nullptr || client[0] == '\0') {
         text = "@&!*@*@(msg.viriJEXAUtil.invalidClientPolicySet)The client policy set retrieved "
                "is invalid.";
      } else if (host == nullptr || host[0] == '\0') {
         text = "@&!*@*@(msg.viriJEXAUtil.invalidHostPolicySet)The host policy set retrieved is "
                "invalid.";
      } else {
         err = VMDB_S_OK;
      }
   }
   std::string out = VIRISlash(opPath) + "out/policy/";
   std::string clientPath = out + "policyState/val/policySet/";
   if (err >= 0) {
      err = VIRILoadDictText(ctx, clientPath.c_str(), client);
   }
   if (err >= 0) {
      err = VIRILoadDictText(ctx, (out + "hostPolicyState/policySet/").c_str(), host);
   }
   if (err >= 0) {
      err = VIRIWriteServerPolicySet(ctx, clientPath.c_str(), (out + "serverPolicyState/").c_str(),
                                     &record);
   }
   if (err >= 0) {
      char *message = nullptr;
      err = VMHSMVMTCbLoadPolicy(ctx, (out + "serverPolicyState/").c_str(),
                                 info.templateId != nullptr ? info.templateId : "", session,
                                 &message);
      text = VIRITake(message);
      err = err < 0 ? VMDB_E_FAIL : err;
   }
   free(client);
   free(host);
   if (haveInfo) {
      JexaSc_FreeInstanceInfo(&info);
   }
   JexaSc_FreeSession(session);
   End(ctx, opPath, err, text);
}

void
VIRICbUtilJEXADeleteJEXA(VmdbCtx *ctx, const char *opPath)
{
   std::string cfgPath = VIRIGetText(ctx, "in/cfgPath/");
   std::string mvmtid = VIRIGetText(ctx, "in/mvmtid/");
   JexaScSession *session = nullptr;
   if (VIRIGetJexaScSession(ctx, "in/jexaSession", &session) < 0) {
      Log_Message("%s: No session, treating it as standalone.\n", "VIRICbUtilJEXADeleteJEXA");
   }
   char *message = nullptr;
   VmdbError err = cfgPath.empty() ? VMDB_E_FAIL
                                   : VIRICleanupMVMT(cfgPath.c_str(), mvmtid.c_str(), session,
                                                     &message);
   std::string text;
   if (err < 0) {
      text = message != nullptr
                ? Format("@&!*@*@(msg.viriProjCb.failedToDeleteVMMsg)Could not delete virtual "
                         "machine: %s",
                         message)
                : "@&!*@*@(msg.viriProjCb.failedToDeleteVM)Could not delete virtual machine.";
   }
   free(message);
   JexaSc_FreeSession(session);
   End(ctx, opPath, err, text);
}

void
VIRICbUtilJEXACreateHotFix(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VIRICbUtilJEXACreateHotFix";
   std::string file = VIRIGetText(ctx, "in/file");
   std::string keyFile = VIRIGetText(ctx, "in/keyFile");
   std::string configPath = VIRIGetText(ctx, "in/configPath");
   std::string mdPath = VIRIGetText(ctx, "in/hotfixMDPath");
   char *dir = nullptr;
   File_SplitDirBase(file.c_str(), &dir, nullptr);
   std::string metaData = VIRISlash(VIRITake(dir)) + "metaData";
   std::string metadataTree = VIRISlash(opPath) + "in/metadata/";
   VmdbError err = file.empty() ? VMDB_E_INVALID_ARG : VMDB_S_OK;
   if (err >= 0) {
      err = VmdbVmCfgUtil_WriteFile(ctx, metadataTree.c_str(), metaData.c_str(), false, nullptr,
                                    nullptr, false, nullptr);
   }
   if (err >= 0 && !mdPath.empty()) {
      err = VmdbVmCfgUtil_ReadFile(ctx, mdPath.c_str(), metaData.c_str(), nullptr, nullptr, true);
   }
   CryptoKey *key = nullptr;
   if (err >= 0 && !ObfuscationKeyFile_Load(keyFile.c_str(), &key)) {
      const char *pending = Msg_GetMessages();
      Log_Message("%s: Error loading obfuscation key for %s: %s\n", fn, keyFile.c_str(),
                  pending != nullptr ? pending : "");
      key = nullptr;
      err = VMDB_E_FAIL;
   }
   if (err >= 0 && Hotfix_PackHotfixFile(file.c_str(), metaData.c_str(), configPath.c_str(), key) != 0) {
      err = VMDB_E_FAIL;
   }
   if (key != nullptr) {
      CryptoKey_Release(key);
   }
   std::string text;
   if (err < 0 && Msg_HasPending()) {
      const char *pending = Msg_GetMessagesAndReset();
      text = pending != nullptr ? pending : "";
   }
   File_DeletePath(metaData.c_str());
   End(ctx, opPath, err, text);
}

void
VIRICbUtilJEXAConvertJEXAMasterToVM(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VIRICbUtilJEXAConvertJEXAMasterToVM";
   char *value = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, "in/jexamFile", &value);
   std::string path = VIRITake(value);
   const char *failure = nullptr;
   Dictionary *dict = nullptr;
   std::string target;
   if (err >= 0 && !File_IsFullPath(path.c_str())) {
      failure = "%s: JEXA master file path is not absolute: %s\n";
   } else if (err >= 0 && !File_PathExists(path.c_str())) {
      failure = "%s: JEXA master file does not exist: %s\n";
   } else if (err >= 0 && (dict = Dictionary_Create()) == nullptr) {
      failure = "%s: Failed to create dictionary: %s\n";
   } else if (err >= 0 && !Dictionary_Load(dict, path.c_str(), 0)) {
      failure = "%s: Failed to load dictionary: %s\n";
   }
   if (err >= 0 && failure == nullptr) {
      const char *no = "FALSE", *empty = "";
      Dictionary_SetEntry(dict, &no, DICT_STRING, "policy.vm.managedVM");
      Dictionary_SetEntry(dict, &empty, DICT_STRING, "uuid.bios");
      Dictionary_SetEntry(dict, &empty, DICT_STRING, "uuid.location");
      if (!Dictionary_Write(dict, path.c_str())) {
         failure = "%s: Failed to write dictionary: %s\n";
      }
   }
   if (err >= 0 && failure == nullptr) {
      target = VIRITake(File_ReplaceExtension(path.c_str(), ".qor", 1, ".qora"));
      if (target.empty() || target == path) {
         failure = "%s: Failed to replace extension: %s\n";
      } else if (File_PathExists(target.c_str()) || !File_Move(path.c_str(), target.c_str())) {
         /* A machine already at the new name is never replaced. */
         failure = "%s: Failed to rename JEXA master file: %s\n";
      }
   }
   if (dict != nullptr) {
      Dictionary_Destroy(dict);
   }
   if (err >= 0 && failure == nullptr) {
      err = Vmdb_Set(ctx, "out/configFile/", target.c_str());
   }
   if (failure != nullptr) {
      Log_Message(failure, fn, path.c_str());
      err = VMDB_E_FAIL;
   }
   End(ctx, opPath, err,
       err < 0 ? Format("@&!*@*@(msg.viri.failedToConvertJEXAMaster)Could not convert JEXA master "
                        "to JEXA virtual machine: %s\n",
                        path.c_str())
               : "");
}

VmdbError
VIRIUtilJexaRegisterCallbacks(VIRIContext *, VIRICmdRegistry *registry)
{
   const bool impersonate = false;   /* they run as the service */
   const struct {
      const char *op;
      VIRICmdPlainFn fn;
      bool async;
   } rows[] = {
      {"createHotFix", VIRICbUtilJEXACreateHotFix, false},
      {"convertJexaMasterToVM", VIRICbUtilJEXAConvertJEXAMasterToVM, false},
      {"getInstancePolicies", VIRICbUtilJEXAGetInstancePolicies, true},
      {"openSession", VIRICbUtilJEXAOpenSession, true},
      {"authenticateSession", VIRICbUtilJEXAAuthenticateSession, true},
      {"deleteJexa", VIRICbUtilJEXADeleteJEXA, true},
   };
   VmdbError err = VMDB_S_OK;
   for (const auto &row : rows) {
      std::string op = std::string("util/JEXA/cmd/##/op/") + row.op;
      if (err >= 0) {
         err = VIRICmd_RegisterSimple(registry, op.c_str(), row.fn, impersonate, row.async);
      }
   }
   if (err < 0) {
      Log_Warning("%s failed: ret = %s\n", "VIRIUtilJexaRegisterCallbacks", Vmdb_GetErrorText(err));
   }
   return err;
}
