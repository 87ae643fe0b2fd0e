/*
 * viriSetup.cpp --
 *
 *    Host set-up at start: the host's identifier and tree path, the
 *    "setup/" values (the VM-process executables, the security policy
 *    file, the product and its help links), the settings read on the way,
 *    and the security policy that guards the database when one is named.
 *
 *    Settings come from the host-wide "config.ini" dictionary in
 *    configuration-file mode, else from the user preferences; the three
 *    typed getters take the optional dictionary and fall back to the
 *    preferences when there is none.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "platform/platEnv.h"
#include "productState/productState.h"
#include "user/helpLink.h"
#include "user/w32util.h"
#include "uuid/uuid.h"
#include "vmcfg/vmcfgId.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kSingleUserHostPath[] = "/host2/#_client/";
const char kAccessTree[] = "/access/";

/* The VM-process executables of the three builds, and their settings. */
struct QorBuild {
   const char *node;       /* below "setup/qorFilePath/" */
   const char *fileName;
   const char *envName;
   const char *setting;
   const char *missingLine;
};
const QorBuild kPlainBuild = {"release", "pelqar-qor", "PELQAR_QOR_FULLPATH", "qor.fullpath",
                              nullptr};
const QorBuild kVariants[] = {
   {"debug", "pelqar-qor-debug", "PELQAR_QOR_DEBUG_FULLPATH", "qor.debug.fullpath",
    "Debug QOR was requested, but not present.  Using standard QOR.\n"},
   {"stats", "pelqar-qor-stats", "PELQAR_QOR_STATS_FULLPATH", "qor.stats.fullpath",
    "Stats QOR was requested, but not present.  Using standard QOR.\n"},
};

/* The program's installed copy: the name in the product's install directory. */
std::string
InstalledDefault(const char *fileName)
{
   std::string dir = VIRITake(W32Util_GetInstallPath());
   return dir.empty() ? fileName : VIRITake(File_PathJoinSep(dir.c_str(), fileName));
}

/* The environment variable's value (logged), or "". */
std::string
FromEnvironment(const char *name)
{
   std::string value = VIRITake(PlatEnv_Get(name));
   if (!value.empty()) {
      Log_Message("Using %s=%s\n", name, value.c_str());
   }
   return value;
}

/* The first fileName found walking up from the directory of the running program. */
std::string
FindAboveProgram(const char *fileName)
{
   std::string dir;
   char *module = Hostinfo_GetModulePath(0);
   if (module != nullptr) {
      char *d = nullptr;
      File_SplitDirBase(module, &d, nullptr);
      dir = VIRITake(d);
      free(module);
   }
   while (!dir.empty()) {
      std::string candidate = VIRITake(File_PathJoinSep(dir.c_str(), fileName));
      if (File_PathExists(candidate.c_str())) {
         return candidate;
      }
      char *parent = nullptr;
      File_SplitDirBase(dir.c_str(), &parent, nullptr);
      std::string up = VIRITake(parent);
      if (up == dir) {
         break;
      }
      dir = up;
   }
   return "";
}

VmdbError
SetSetupValue(VmdbCtx *ctx, const char *node, const std::string &value)
{
   return Vmdb_Set(ctx, (std::string("setup/qorFilePath/") + node).c_str(), value.c_str());
}

} // namespace

int32_t
VIRIDictGetInt(Dictionary *dict, int32_t defaultValue, const char *name)
{
   if (dict != nullptr) {
      return *static_cast<int32_t *>(Dictionary_GetEntryValue(dict, &defaultValue, DICT_LONG, name));
   }
   return Preference_GetIntValue(name, defaultValue);
}

bool
VIRIDictGetBool(Dictionary *dict, bool defaultValue, const char *name)
{
   if (dict != nullptr) {
      return *static_cast<bool *>(Dictionary_GetEntryValue(dict, &defaultValue, DICT_BOOL, name));
   }
   return Preference_GetBoolValue(name, defaultValue);
}

char *
VIRIDictGetString(Dictionary *dict, const char *defaultValue, const char *name)
{
   if (dict != nullptr) {
      char *value = *static_cast<char **>(
         Dictionary_GetEntryValue(dict, &defaultValue, DICT_STRING, name));
      return value != nullptr ? strdup(value) : nullptr;
   }
   return Preference_GetStringValue(name, defaultValue);
}

VmdbError
VIRIHostSetupQorPaths(VmdbCtx *ctx, Dictionary *dict)
{
   char *develValue = PlatEnv_Get("PQDEVEL");   /* developer mode: the variable exists */
   bool devel = develValue != nullptr;
   free(develValue);
   bool follow = false;

   std::string plain = FromEnvironment(kPlainBuild.envName);
   std::string installed = InstalledDefault(kPlainBuild.fileName);
   if (plain.empty() && devel) {
      plain = VIRITake(VIRIDictGetString(dict, nullptr, kPlainBuild.setting));
      if (plain.empty()) {
         plain = FindAboveProgram(kPlainBuild.fileName);
         follow = !plain.empty() && plain != installed;
      }
   }
   if (plain.empty()) {
      plain = installed;
   }
   VmdbError err = SetSetupValue(ctx, kPlainBuild.node, plain);

   for (const QorBuild &b : kVariants) {
      if (err < 0) {
         break;
      }
      std::string path = FromEnvironment(b.envName);
      if (path.empty() && devel) {
         path = VIRITake(VIRIDictGetString(dict, nullptr, b.setting));
      }
      if (path.empty()) {
         path = follow ? plain : InstalledDefault(b.fileName);
      }
      if (!File_PathExists(path.c_str())) {
         Log_Message("%s", b.missingLine);
         path = plain;
      }
      err = SetSetupValue(ctx, b.node, path);
   }
   return err;
}

VmdbError
VIRIHostSetupProduct(VmdbCtx *ctx)
{
   uint32_t product = ProductState_GetProduct();
   const char *type = product == 2 ? "morv-server" : product == 4 ? "keln-server" : "benchra";
   VmdbError err = Vmdb_Set(ctx, "setup/product/type", type);
   if (err >= 0) {
      err = Vmdb_Set(ctx, "setup/product/name", ProductState_GetName());
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "setup/product/versionString", ProductState_GetFullVersion());
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "setup/product/versionDotted", ProductState_GetVersion());
   }
   if (err >= 0) {
      err = Vmdb_SetUint(ctx, "setup/product/buildNum", ProductState_GetBuildNumber());
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, "setup/product/uiVersion", 6);
   }
   return err;
}

VmdbError
VIRIHostSetupHelpLinks(VmdbCtx *ctx)
{
   bool own = Vmdb_NotInTransaction(ctx);
   VmdbError err = own ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
   for (const VIRIHelpLink &link : viriHelpLinks) {
      if (err < 0) {
         break;
      }
      char element[VMDB_PATH_SIZE];
      err = Vmdb_NewArrayIndex(ctx, "setup/help/url/#", element);
      if (err >= 0) {
         err = Vmdb_SetCurrentPath(ctx, element);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, "name", link.name);
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, "id", link.id);
      }
      if (err >= 0) {
         char *address = HelpLink_Build(link.id, false);
         err = Vmdb_Set(ctx, "address", address != nullptr ? address : "");
         free(address);
      }
      VmdbError back = Vmdb_SetCurrentPath(ctx, "../../../..");
      if (err >= 0) {
         err = back;
      }
   }
   if (own) {
      err = err >= 0 ? Vmdb_EndTransaction(ctx, true) : (Vmdb_EndTransaction(ctx, false), err);
   }
   return err;
}

VmdbError
VIRIHostSetupInit(VIRIContext *ctx)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx->hostCtx, 0, &clone);
   if (err < 0) {
      return err;
   }
   Dictionary *dict = nullptr;
   if (VIRIIsConfigFileMode(ctx)) {
      dict = Dictionary_Create();
      char *file = W32Util_GetProductAppDataDir("config.ini");
      if (dict != nullptr && file != nullptr) {
         Dictionary_Load(dict, file, 0);
      }
      free(file);
   }

   free(ctx->hostId);
   ctx->hostId = VIRIDictGetString(dict, nullptr, "hostId");
   if (ctx->hostId == nullptr || ctx->hostId[0] == '\0') {
      free(ctx->hostId);
      ctx->hostId = strdup(Hostinfo_GetMachineGuid());
   }
   char path[VMDB_PATH_SIZE];
   if (VIRIIsSingleUser(ctx)) {
      snprintf(path, sizeof path, "%s", kSingleUserHostPath);
   } else {
      err = VmCfg_MakeHostPath(ctx->hostId, path);
   }
   if (err >= 0) {
      free(ctx->hostPath);
      ctx->hostPath = strdup(path);
      err = Vmdb_SetCurrentPath(clone, path);
   }
   if (err >= 0) {
      err = Vmdb_Set(clone, "uuid", ctx->hostId);
   }
   if (err >= 0) {
      err = VIRIHostSetupQorPaths(clone, dict);
   }
   if (err >= 0) {
      char *policyFile = VIRIDictGetString(dict, nullptr, "secpolicy.fileName");
      if (policyFile != nullptr) {
         err = Vmdb_Set(clone, "setup/secpolicyPath", policyFile);
      }
      free(policyFile);
   }
   if (err >= 0 && VIRIDictGetBool(dict, false, "useSELinux")) {
      Log_Message("VIRI: useSELinux is set, but this host does not support that security "
                  "model; going on without it.\n");
   }
   if (err >= 0) {
      ctx->forceAuthd = VIRIDictGetBool(dict, false, "authd.forceUse");
   }
   if (err >= 0 && !VIRIIsConfigFileMode(ctx)) {
      err = VIRIHostSetupProduct(clone);
      if (err >= 0) {
         err = VIRIHostSetupHelpLinks(clone);
      }
   }
   if (err >= 0) {
      VIRIHostSetupDiskLib(dict);
   }
   if (dict != nullptr) {
      Dictionary_Destroy(dict);
   }
   Vmdb_FreeCtx(clone);
   return err;
}

VmdbError
VIRIInitSecPolicy(VIRIContext *ctx)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx->hostCtx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      return err;
   }
   std::string file;
   err = Vmdb_SetCurrentPath(clone, ctx->hostPath);
   if (err >= 0) {
      char *value = nullptr;
      err = Vmdb_GetAlloc(clone, nullptr, "setup/secpolicyPath", &value);
      file = VIRITake(value);
   }
   if (err >= 0 && file.empty()) {
      Vmdb_FreeCtx(clone);
      return VMDB_S_FALSE;
   }

   /*
    * The file is opened before anything is installed, so that a policy
    * that cannot be read leaves the database as it was.
    */
   FILE *stream = nullptr;
   if (err >= 0) {
      Log_Message("VIRIInitSecPolicy: open and parse security policy '%s'\n", file.c_str());
      stream = fopen(file.c_str(), "r");
      if (stream == nullptr) {
         Log_Message("VIRIInitSecPolicy: could not open security policy file: %s\n",
                     file.c_str());
         err = VMDB_E_FAIL;
      }
   }
   VmdbDb *db = Vmdb_GetDb(ctx->hostCtx);
   VmdbSecPolicy *policy = err >= 0 ? VmdbSecPolicy_Create(db, kAccessTree) : nullptr;
   if (err >= 0 && policy == nullptr) {
      err = VMDB_E_NO_MEMORY;
   }
   if (policy != nullptr) {
      policy->attach(policy);   /* the local reference, released below */
      err = VmdbSecPolicy_AddSubPolicy(policy, kAccessTree);
      if (err >= 0) {
         /* Every path is judged by the rules below the access tree. */
         err = VmdbSecPolicy_AddMapping(policy, kAccessTree, "/", "/");
      }
      if (err >= 0) {
         err = Vmdb_SetSecPolicy(db, policy);
      }
      if (err >= 0) {
         err = VmdbSecPolicy_PollRegister(policy, ctx->poll);
      }
   }
   if (err >= 0) {
      err = Vmdb_BeginTransaction(clone);
      if (err >= 0) {
         err = VmdbSecPolicy_LoadFile(clone, stream, kAccessTree);
         err = err >= 0 ? Vmdb_EndTransaction(clone, true)
                        : (Vmdb_EndTransaction(clone, false), err);
      }
   }
   if (stream != nullptr) {
      fclose(stream);
   }
   if (err < 0) {
      Log_Message("VIRIInitSecPolicy failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   if (policy != nullptr) {
      policy->release(policy);
   }
   Vmdb_FreeCtx(clone);
   return err;
}
