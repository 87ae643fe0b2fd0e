/*
 * viriPolicyDouble.h --
 *
 *    Test support of the managed-VM commands: a scripted policy library
 *    installed through the host services' one table of policy and
 *    management-server operations. A test sets the results, types,
 *    action and messages it wants; the double records the calls (their
 *    credentials, the policy file, progress) and answers from the script.
 *    Header only; one double at a time (it is a process-wide table).
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "policy/policy.h"
#include "vmhostsvcs/viriInt.h"

/* What the double answers and what it saw. */
struct ViriPolicyScript {
   /* Answers. */
   int createResult = 0;
   int initResult = 0;
   int stepResult = 0;          /* set-up, update, reactivation, authentication */
   int legacyResult = 0;
   int changeResult = 0;        /* changePassword */
   bool rekey = true;           /* what changePassword answers in its re-key flag */
   std::string stepMessage;     /* given with a failing step ("" none) */
   VIRIMVMAction action = {};
   bool actionReadable = true;
   int runType = 0, setupType = 0, currentType = 0;
   int progressPercent = -1;    /* a step reports this progress first when >= 0 */
   std::string progressText;
   std::function<void()> duringSetup;   /* run inside set-up, on its worker (empty: none) */
   /* The checks at manage time. */
   bool tarpo = false;
   bool clientVersionOk = true;
   int creatorResult = 0;
   bool creatorAllowed = true;
   int hostPolicyResult = 0;
   bool hostPolicySatisfied = true;
   int finalizedResult = 0;
   bool finalized = true;
   bool expirationRan = true;
   std::string expirationMessage;   /* non-empty: expired */
   bool hotfixAllowed = false;
   int lifetimeResult = 0;
   bool packageExpired = false;
   bool notRevoked = true;
   int lockoutResult = 0;
   bool locked = false;
   bool keyboardFilterOk = true;
   int eulaResult = 0;
   bool customEula = false;
   int reactivationMode = 1;

   /* The management server. */
   struct Access {
      std::string data, name;
      int type;
   };
   struct UserData {
      std::string name, value;
      int type;
   };
   std::map<std::string, int> status;          /* call name -> status it answers (absent: 0) */
   std::vector<std::string> templates;         /* "mvmtid|name" registered */
   std::vector<Access> access;
   std::string storedClient, storedHost;       /* the last policy sets stored */
   JexaScAuthPolicy storedRecord = {};
   std::string retrieveClient, retrieveHost;   /* what a retrieval answers */
   JexaScAuthPolicy retrieveRecord = {};
   std::vector<UserData> userData;             /* added and listed */
   std::map<std::string, JexaScPackage> packages;
   std::string certificates = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
   JexaScServerInfo info = {0, 1, 0, const_cast<char *>("CORP"), 10, 0, 0};
   bool infoAvailable = true;
   int32_t protocolVersion = 10;
   int packageResult = 0;                      /* packageResources */
   std::string packageDirs;                    /* "template -> package" of the last call */
   std::string packageId = "pkg-9";            /* what a machine packaging answers ("" none) */
   std::string protKeyExp;
   uint64_t reserve = 4096;
   PolicyPackageOptions packageOptions = {};   /* of the last machine packaging */
   std::string packagePassword;

   /* What it saw. */
   std::mutex lock;
   std::vector<std::string> calls;             /* "setupMVM", ... in order */
   std::vector<std::string> credentials;       /* per call: "type:s1,s2,s3" of each record */
   std::string policyFile;                     /* of the last initPolicies */
   bool progressContinued = true;              /* what the last progress call answered */
   int destroyed = 0;
};

inline ViriPolicyScript *viriPolicyScript;

namespace viriPolicyDouble {

inline PolicyState *
FakeState()
{
   static char state;
   return reinterpret_cast<PolicyState *>(&state);
}

inline std::string
Describe(const PolicyAuthInfo *info)
{
   if (info == nullptr) {
      return "null";
   }
   std::string s = std::to_string(info->type) + ":";
   for (int i = 0; i < 3; i++) {
      s += (i > 0 ? "," : "") + std::string(info->strings[i] != nullptr ? info->strings[i] : "");
   }
   return s;
}

inline void
Record(const char *call, std::initializer_list<const PolicyAuthInfo *> auths)
{
   std::lock_guard<std::mutex> hold(viriPolicyScript->lock);
   viriPolicyScript->calls.push_back(call);
   std::string all;
   for (const PolicyAuthInfo *a : auths) {
      all += (all.empty() ? "" : " ") + Describe(a);
   }
   viriPolicyScript->credentials.push_back(all);
}

inline int
Step(bool (*progress)(void *, const char *, int), void *data, char **message, int result)
{
   if (progress != nullptr && viriPolicyScript->progressPercent >= 0) {
      const char *text = viriPolicyScript->progressText.empty()
                            ? nullptr
                            : viriPolicyScript->progressText.c_str();
      viriPolicyScript->progressContinued = progress(data, text, viriPolicyScript->progressPercent);
   }
   if (result != 0 && !viriPolicyScript->stepMessage.empty() && message != nullptr &&
       *message == nullptr) {
      *message = strdup(viriPolicyScript->stepMessage.c_str());
   }
   return result;
}

/* The scripted status of a server call (recorded). */
inline int
Server(const char *call)
{
   std::lock_guard<std::mutex> hold(viriPolicyScript->lock);
   viriPolicyScript->calls.push_back(call);
   viriPolicyScript->credentials.push_back("");
   auto it = viriPolicyScript->status.find(call);
   return it != viriPolicyScript->status.end() ? it->second : 0;
}

inline JexaScSession *
FakeSession()
{
   JexaScSession *session = nullptr;
   JexaSc_SessionNew(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "http://server.test:8080/",
                     &session);
   return session;
}

inline char *
Dup(const std::string &s)
{
   return s.empty() ? nullptr : strdup(s.c_str());
}

inline VIRIPolicyOps
Table()
{
   VIRIPolicyOps ops = *VIRIPolicyDefaultOps();
   ops.createState = [](VmdbCtx *, const char *, const char *, PolicyState **out) {
      *out = viriPolicyScript->createResult == 0 ? FakeState() : nullptr;
      return viriPolicyScript->createResult;
   };
   ops.destroyState = [](PolicyState *) {
      viriPolicyScript->destroyed++;
      return 0;
   };
   ops.initPolicies = [](PolicyState *, const char *, const char *policyPath, KeyLocatorState *,
                         KeySafeUserRing *, char **) {
      viriPolicyScript->policyFile = policyPath != nullptr ? policyPath : "";
      return viriPolicyScript->initResult;
   };
   ops.getMVMAction = [](PolicyState *, VIRIMVMAction *action) {
      *action = viriPolicyScript->action;
      return viriPolicyScript->actionReadable;
   };
   ops.getRunAuthType = [](PolicyState *) { return viriPolicyScript->runType; };
   ops.getSetupAuthType = [](PolicyState *) { return viriPolicyScript->setupType; };
   ops.getCurrentAuthType = [](PolicyState *) { return viriPolicyScript->currentType; };
   ops.setupMVM = [](PolicyState *, const char *, KeyLocatorState *, const PolicyAuthInfo *package,
                     const PolicyAuthInfo *runtime, bool (*progress)(void *, const char *, int),
                     void *data, char **message) {
      Record("setupMVM", {package, runtime});
      if (viriPolicyScript->duringSetup) {
         viriPolicyScript->duringSetup();
      }
      return Step(progress, data, message, viriPolicyScript->stepResult);
   };
   ops.updateMVM = [](PolicyState *, const char *, KeyLocatorState *, const PolicyAuthInfo *oldAuth,
                      const PolicyAuthInfo *newAuth, bool (*progress)(void *, const char *, int),
                      void *data, char **message) {
      Record("updateMVM", {oldAuth, newAuth});
      return Step(progress, data, message, viriPolicyScript->stepResult);
   };
   ops.reactivateMVM = [](PolicyState *, const char *, KeyLocatorState *,
                          const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                          const PolicyAuthInfo *package, bool move,
                          bool (*progress)(void *, const char *, int), void *data, char **message) {
      Record(move ? "reactivateMVM(move)" : "reactivateMVM", {oldAuth, newAuth, package});
      return Step(progress, data, message, viriPolicyScript->stepResult);
   };
   ops.authenticateMVM = [](PolicyState *, const char *, KeyLocatorState *,
                            const PolicyAuthInfo *info, bool (*progress)(void *, const char *, int),
                            void *data, char **message) {
      Record("authenticateMVM", {info});
      return Step(progress, data, message, viriPolicyScript->stepResult);
   };
   ops.unlockLegacyMVM = [](PolicyState *, const char *, KeyLocatorState *,
                            const PolicyAuthInfo *info, const PolicyAuthInfo *firstInfo,
                            bool (*)(void *, int, bool), void *, char **message) {
      Record("unlockLegacyMVM", {info, firstInfo});
      return Step(nullptr, nullptr, message, viriPolicyScript->legacyResult);
   };
   ops.changePassword = [](PolicyState *, const PolicyAuthInfo *oldAuth,
                           const PolicyAuthInfo *newAuth, bool *rekey, char **message) {
      Record("changePassword", {oldAuth, newAuth});
      *rekey = viriPolicyScript->rekey;
      return Step(nullptr, nullptr, message, viriPolicyScript->changeResult);
   };
   ops.isTarpoJexa = [](PolicyState *) { return viriPolicyScript->tarpo; };
   ops.checkClientVersion = [](PolicyState *, char **required) {
      *required = strdup("9.9");
      return viriPolicyScript->clientVersionOk;
   };
   ops.checkCreatorID = [](PolicyState *, bool *allowed) {
      *allowed = viriPolicyScript->creatorAllowed;
      return viriPolicyScript->creatorResult;
   };
   ops.checkHostPolicyRequirement = [](PolicyState *, bool *satisfied) {
      *satisfied = viriPolicyScript->hostPolicySatisfied;
      return viriPolicyScript->hostPolicyResult;
   };
   ops.checkFinalization = [](PolicyState *, bool *finalized) {
      *finalized = viriPolicyScript->finalized;
      return viriPolicyScript->finalizedResult;
   };
   ops.checkExpiration = [](PolicyState *, int32_t *days, char **warning, char **message,
                            bool *hotfix) {
      *days = -1;
      *warning = nullptr;
      *message = Dup(viriPolicyScript->expirationMessage);
      if (hotfix != nullptr) {
         *hotfix = viriPolicyScript->hotfixAllowed;
      }
      return viriPolicyScript->expirationRan;
   };
   ops.checkPackageLifetime = [](PolicyState *, Dictionary *, bool *expired, char **) {
      *expired = viriPolicyScript->packageExpired;
      return viriPolicyScript->lifetimeResult;
   };
   ops.checkNotRevoked = [](PolicyState *) { return viriPolicyScript->notRevoked; };
   ops.checkAuthenticationLockout = [](PolicyState *, int32_t *threshold, char **remaining,
                                       bool *locked) {
      *threshold = 5;
      *remaining = strdup("10 minutes");
      *locked = viriPolicyScript->locked;
      return viriPolicyScript->lockoutResult;
   };
   ops.checkKeyboardFilter = [](PolicyState *) { return viriPolicyScript->keyboardFilterOk; };
   ops.checkCustomEULA = [](PolicyState *, char **path) {
      *path = viriPolicyScript->customEula ? strdup("eula.txt") : nullptr;
      return viriPolicyScript->eulaResult;
   };
   ops.getReactivationMode = [](PolicyState *, int *mode) {
      *mode = viriPolicyScript->reactivationMode;
      return 0;
   };
   ops.sessionCreate = [](const char *, const uint8_t *, int32_t, const char *, const char *,
                          const char *, const char *, int32_t, bool, JexaScSession **out) {
      int status = Server("sessionCreate");
      *out = status == 0 ? FakeSession() : nullptr;
      return status;
   };
   ops.openSession = [](JexaScSession *, int32_t *version) {
      *version = viriPolicyScript->protocolVersion;
      return Server("openSession");
   };
   ops.sslCertsRetrieve = [](JexaScSession *, char **pem) {
      int status = Server("sslCertsRetrieve");
      *pem = status == 0 ? strdup(viriPolicyScript->certificates.c_str()) : nullptr;
      return status;
   };
   ops.serverInfo = [](const JexaScSession *) -> const JexaScServerInfo * {
      return viriPolicyScript->infoAvailable ? &viriPolicyScript->info : nullptr;
   };
   ops.authenticateManager = [](JexaScSession *, const JexaScAuthToken *token) {
      int status = Server("authenticateManager");
      std::string t = std::to_string(token->type) + ":" + (token->user ? token->user : "") + "," +
                      (token->password ? token->password : "") + "," +
                      (token->domain ? token->domain : "");
      viriPolicyScript->credentials.back() = t;
      return status;
   };
   ops.registerTemplate = [](JexaScSession *, const JexaScIdName *idName) {
      int status = Server("registerTemplate");
      if (status == 0) {
         viriPolicyScript->templates.push_back(std::string(idName->uuid) + "|" + idName->name);
      }
      return status;
   };
   ops.jexaDestroy = [](JexaScSession *, const char *) { return Server("jexaDestroy"); };
   ops.jexaDestroyPreview = [](JexaScSession *, const char *) {
      return Server("jexaDestroyPreview");
   };
   ops.packageCreate = [](JexaScSession *, const JexaScPackage *p) {
      int status = Server("packageCreate");
      if (status == 0) {
         JexaScPackage copy = *p;
         copy.uuid = copy.templateId = copy.name = copy.key = nullptr;
         viriPolicyScript->packages[p->uuid] = copy;
      }
      return status;
   };
   ops.packageUpdate = [](JexaScSession *, const JexaScPackage *p) {
      int status = Server("packageUpdate");
      if (status == 0) {
         JexaScPackage copy = *p;
         copy.uuid = copy.templateId = copy.name = copy.key = nullptr;
         viriPolicyScript->packages[p->uuid] = copy;
      }
      return status;
   };
   ops.packageInfo = [](JexaScSession *, const char *id, JexaScPackage *out) {
      int status = Server("packageInfo");
      auto it = viriPolicyScript->packages.find(id);
      if (status == 0 && it == viriPolicyScript->packages.end()) {
         return 19;
      }
      if (status == 0) {
         *out = it->second;
         out->uuid = strdup(id);
      }
      return status;
   };
   ops.accessAdd = [](JexaScSession *, const char *, const JexaScAccessEntry *e) {
      int status = Server("accessAdd");
      for (const auto &a : viriPolicyScript->access) {
         if (a.data == e->data) {
            return status != 0 ? status : 25;
         }
      }
      if (status == 0) {
         viriPolicyScript->access.push_back({e->data, e->name, e->type});
      }
      return status;
   };
   ops.accessRemove = [](JexaScSession *, const char *, const char *data) {
      int status = Server("accessRemove");
      auto &list = viriPolicyScript->access;
      for (auto it = list.begin(); it != list.end(); ++it) {
         if (it->data == data) {
            if (status == 0) {
               list.erase(it);
            }
            return status;
         }
      }
      return status != 0 ? status : 20;
   };
   ops.accessQuery = [](JexaScSession *, const char *, int32_t, JexaScAccessEntry **entries,
                        int32_t *count) {
      int status = Server("accessQuery");
      const auto &list = viriPolicyScript->access;
      *count = status == 0 ? static_cast<int32_t>(list.size()) : 0;
      *entries = *count > 0 ? static_cast<JexaScAccessEntry *>(
                                 calloc(list.size(), sizeof(JexaScAccessEntry)))
                            : nullptr;
      for (int32_t i = 0; i < *count; i++) {
         (*entries)[i].data = strdup(list[i].data.c_str());
         (*entries)[i].name = strdup(list[i].name.c_str());
         (*entries)[i].type = list[i].type;
      }
      return status;
   };
   ops.policySetStore = [](JexaScSession *, const char *, const char *client, const char *host,
                           const JexaScAuthPolicy *record) {
      int status = Server("policySetStore");
      if (status == 0) {
         viriPolicyScript->storedClient = client != nullptr ? client : "";
         viriPolicyScript->storedHost = host != nullptr ? host : "";
         viriPolicyScript->storedRecord = *record;
      }
      return status;
   };
   ops.policySetPublish = [](JexaScSession *, const char *) { return Server("policySetPublish"); };
   ops.policySetRetrieveByJexa = [](JexaScSession *, const char *, int32_t, char **client,
                                    char **host, JexaScAuthPolicy *record) {
      int status = Server("policySetRetrieveByJexa");
      *client = Dup(viriPolicyScript->retrieveClient);
      *host = Dup(viriPolicyScript->retrieveHost);
      *record = viriPolicyScript->retrieveRecord;
      return status;
   };
   ops.policySetRetrieve = [](JexaScSession *, const char *, const char *, char **client,
                              char **host, JexaScAuthPolicy *record) {
      int status = Server("policySetRetrieve");
      *client = Dup(viriPolicyScript->retrieveClient);
      *host = Dup(viriPolicyScript->retrieveHost);
      *record = viriPolicyScript->retrieveRecord;
      return status;
   };
   ops.userDataAddByJexa = [](JexaScSession *, const char *, const JexaScUserData *v) {
      int status = Server("userDataAddByJexa");
      if (status == 0) {
         viriPolicyScript->userData.push_back({v->name, v->value, v->type});
      }
      return status;
   };
   ops.userDataAdd = [](JexaScSession *, const char *, const JexaScUserData *v) {
      int status = Server("userDataAdd");
      if (status == 0) {
         viriPolicyScript->userData.push_back({v->name, v->value, v->type});
      }
      return status;
   };
   ops.userDataListByJexa = [](JexaScSession *, const char *, JexaScUserData **values,
                               int32_t *count) {
      int status = Server("userDataListByJexa");
      const auto &list = viriPolicyScript->userData;
      *count = status == 0 ? static_cast<int32_t>(list.size()) : 0;
      *values = *count > 0 ? static_cast<JexaScUserData *>(calloc(list.size(), sizeof(JexaScUserData)))
                           : nullptr;
      for (int32_t i = 0; i < *count; i++) {
         (*values)[i].id = strdup("");
         (*values)[i].name = strdup(list[i].name.c_str());
         (*values)[i].value = strdup(list[i].value.c_str());
         (*values)[i].type = list[i].type;
      }
      return status;
   };
   ops.instanceInfo = [](JexaScSession *, const char *id, JexaScInstanceInfo *out) {
      int status = Server("instanceInfo");
      if (status == 0) {
         *out = JexaScInstanceInfo{};
         out->uuid = strdup(id);
         out->packageId = strdup("pkg-1");
         out->templateId = strdup("tmpl-1");
      }
      return status;
   };
   ops.packageResources = [](PolicyState *, const char *templateDir, const char *packageDir,
                             char **message) {
      Record("packageResources", {});
      viriPolicyScript->packageDirs = std::string(templateDir) + " -> " + packageDir;
      return Step(nullptr, nullptr, message, viriPolicyScript->packageResult);
   };
   ops.packageResourcesAndMVM = [](PolicyState *, const char *, const char *packageDir,
                                   const PolicyPackageOptions *options,
                                   bool (*progress)(void *, const char *, int), void *data,
                                   char **packageId, char **protKeyExp, uint64_t *reserve,
                                   char **message) {
      Record("packageResourcesAndMVM", {});
      viriPolicyScript->packageDirs = packageDir;
      viriPolicyScript->packageOptions = *options;
      viriPolicyScript->packagePassword =
         options->pocketPassword != nullptr ? options->pocketPassword : "";
      viriPolicyScript->packageOptions.pocketPassword = nullptr;
      *packageId = Dup(viriPolicyScript->packageId);
      *protKeyExp = Dup(viriPolicyScript->protKeyExp);
      *reserve = viriPolicyScript->reserve;
      return Step(progress, data, message, viriPolicyScript->packageResult);
   };
   return ops;
}

/* A packed session text the commands read from "in/jexaSession". */
inline std::string
SessionText()
{
   JexaScSession *session = FakeSession();
   char *text = JexaSc_SessionSerialize(session);
   std::string out = text != nullptr ? text : "";
   free(text);
   JexaSc_FreeSession(session);
   return out;
}

}  // namespace viriPolicyDouble

/* Installs the double for a scope (the real libraries again when it ends). */
class ViriPolicyDouble {
public:
   ViriPolicyDouble() : ops_(viriPolicyDouble::Table())
   {
      viriPolicyScript = &script;
      VIRISetPolicyOps(&ops_);
   }
   ~ViriPolicyDouble()
   {
      VIRISetPolicyOps(nullptr);
      viriPolicyScript = nullptr;
   }
   ViriPolicyDouble(const ViriPolicyDouble &) = delete;
   ViriPolicyDouble &operator=(const ViriPolicyDouble &) = delete;

   ViriPolicyScript script;

private:
   VIRIPolicyOps ops_;
};
