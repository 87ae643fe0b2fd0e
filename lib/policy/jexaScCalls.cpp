/*
 * jexaScCalls.cpp --
 *
 *    The calls of the managed-desktop protocol: each one XML-RPC method
 *    call "jexa.<name>" whose parameters are the session id (when the
 *    session has one) and the call's own, and whose reply is an array of
 *    the server's status followed by the call's results.
 *
 *    Every call checks its arguments (5), needs an open session (6, except
 *    the open itself), sets up the session's client on first use (6), and
 *    builds all its parameters before anything is sent: a parameter that
 *    cannot be built ends the call with 5 (a call with a parameter left out
 *    would put every later one in the wrong place). Results are read only
 *    on status 0; one that cannot be read gives 2 and hands out nothing.
 */
#include "policy/jexaScInt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace {

/* The wire name of a method. */
const char kMethodFormat[] = "jexa.%s";

/* A network fault whose text holds this is the server dropping the connection: 41. */
const char kDroppedMarker[] = "Empty reply from server";

/* A builder of a call's parameters after the session id: false when one failed. */
typedef bool (*BuildFn)(xmlrpc_value *params, const void *args);

void
LogEnvFault(const char *function, const xmlrpc_env *env)
{
   Log_Message("%s: XML-RPC fault %d: %s\n", function, env->fault_code,
               env->fault_string != nullptr ? env->fault_string : "");
}

void
FreeString(char **text)
{
   if (text != nullptr) {
      free(*text);
      *text = nullptr;
   }
}

/* The session must be open and its client set up: 0 or 6. */
JexaScStatus
Ready(const char *function, JexaScSession *session, bool needsId)
{
   if (needsId && (session->sessionId == nullptr || *session->sessionId == '\0')) {
      Log_Message("%s: no session.\n", function);
      return JEXASC_NO_SESSION;
   }
   if (!session->connected && JexaScSessionConnect(session) != JEXASC_OK) {
      Log_Message("%s: could not set up the client.\n", function);
      return JEXASC_NO_SESSION;
   }
   return JEXASC_OK;
}

}  // namespace

JexaScStatus
JexaScCall(xmlrpc_env *env, JexaScSession *session, const char *methodName,
           xmlrpc_value *params, xmlrpc_value **outReply)
{
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   *outReply = nullptr;
   if (session == nullptr || session->client == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   char method[1024];
   snprintf(method, sizeof method, kMethodFormat, methodName);
   if (session->caCertPath != nullptr) {
      JexaScStatus status =
         JexaScCheckCertFile(session->caCertPath, session->certHash, session->certHashLength);
      if (status != JEXASC_OK) {
         Log_Message("JexaScCall: %s: the server certificate fails its pin.\n", method);
         return status;
      }
   }
   x.call2(env, static_cast<xmlrpc_client *>(session->client),
           static_cast<xmlrpc_server_info *>(session->serverHandle), method, params, outReply);
   if (env->fault_occurred) {
      *outReply = nullptr;
      const char *text = env->fault_string != nullptr ? env->fault_string : "";
      switch (env->fault_code) {
      case XMLRPC_LIMIT_EXCEEDED_ERROR:
         Log_Message("JexaScCall: %s: the reply is over the size limit.\n", method);
         return JEXASC_REPLY_TOO_LARGE;
      case XMLRPC_PARSE_ERROR:
         Log_Message("JexaScCall: %s: the reply could not be parsed.\n", method);
         return JEXASC_INVALID_ARGS;
      case XMLRPC_NETWORK_ERROR:
         if (strstr(text, kDroppedMarker) != nullptr) {
            Log_Message("JexaScCall: %s: %s\n", method, text);
            return JEXASC_CONNECTION_DROPPED;
         }
         [[fallthrough]];
      default:
         Log_Message("JexaScCall: %s: %s\n", method, text);
         return JEXASC_UNREACHABLE;
      }
   }
   int32_t status = 0;
   if (JexaScReadArrayInt(*outReply, 0, &status) != JEXASC_OK) {
      return JEXASC_CLIENT_FAILURE;
   }
   return status;
}

namespace {

/*
 * Steps shared by every call after its argument check: the session, the
 * parameters (session id, then build's), the call. On 0 *reply holds the
 * reply (the caller releases it).
 */
JexaScStatus
Run(const char *function, JexaScSession *session, const char *method, BuildFn build,
    const void *args, xmlrpc_value **reply)
{
   *reply = nullptr;
   JexaScStatus status = Ready(function, session, true);
   if (status != JEXASC_OK) {
      return status;
   }
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   xmlrpc_env env;
   x.envInit(&env);
   xmlrpc_value *params = JexaScBeginParams(&env, session);
   if (params == nullptr || (build != nullptr && !build(params, args))) {
      Log_Message("%s: could not build the parameters.\n", function);
      status = JEXASC_INVALID_ARGS;
   } else {
      status = JexaScCall(&env, session, method, params, reply);
      if (env.fault_occurred) {
         LogEnvFault(function, &env);
      }
   }
   if (params != nullptr) {
      x.decref(params);
   }
   if (status != JEXASC_OK && *reply != nullptr) {
      x.decref(*reply);
      *reply = nullptr;
   }
   x.envClean(&env);
   return status;
}

void
Release(xmlrpc_value *reply)
{
   if (reply != nullptr) {
      gJexaScXmlRpc.decref(reply);
   }
}

/*
 * Run, then on 0 the call's results taken from the reply by read(reply),
 * whose status the call answers. The reply is released either way.
 */
template <typename ReadFn>
JexaScStatus
RunAndRead(const char *function, JexaScSession *session, const char *method, BuildFn build,
           const void *args, ReadFn read)
{
   xmlrpc_value *reply = nullptr;
   JexaScStatus status = Run(function, session, method, build, args, &reply);
   if (status == JEXASC_OK) {
      status = read(reply);
   }
   Release(reply);
   return status;
}

/* Run for a call whose reply carries nothing but its status. */
JexaScStatus
RunNoResult(const char *function, JexaScSession *session, const char *method, BuildFn build,
            const void *args)
{
   return RunAndRead(function, session, method, build, args,
                     [](xmlrpc_value *) { return JEXASC_OK; });
}

/* Builders of the parameter lists several calls share. */
bool
AddOneString(xmlrpc_value *p, const void *a)
{
   return JexaScAddString(p, static_cast<const char *>(a));
}

/* args: an array of N strings. */
template <size_t N>
bool
AddStrings(xmlrpc_value *p, const void *a)
{
   const char *const *texts = static_cast<const char *const *>(a);
   for (size_t i = 0; i < N; i++) {
      if (!JexaScAddString(p, texts[i])) {
         return false;
      }
   }
   return true;
}

struct StringAndRecord {
   const char *text;
   const void *record;
};

/* args: a StringAndRecord whose record is a Record that add builds. */
template <typename Record, bool (*add)(xmlrpc_value *, const Record *)>
bool
AddStringAndRecord(xmlrpc_value *p, const void *a)
{
   const StringAndRecord *s = static_cast<const StringAndRecord *>(a);
   return JexaScAddString(p, s->text) && add(p, static_cast<const Record *>(s->record));
}

/* A call whose only parameter is one string and that returns nothing. */
JexaScStatus
StringCall(const char *function, JexaScSession *session, const char *method, const char *text)
{
   if (session == nullptr || text == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   return RunNoResult(function, session, method, AddOneString, text);
}

/* A call with one string parameter whose result is item 1, a string. */
JexaScStatus
StringToString(const char *function, JexaScSession *session, const char *method,
               const char *text, char **out)
{
   if (session == nullptr || text == nullptr || out == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *out = nullptr;
   return RunAndRead(function, session, method, AddOneString, text,
                     [&](xmlrpc_value *reply) { return JexaScReadArrayString(reply, 1, out); });
}

/*
 * A list reply: item 1 the count, items 2.. the records. A count below 1
 * hands out no array; a count beyond the items the reply holds gives 2
 * before anything is allocated.
 */
template <typename Record>
JexaScStatus
ReadList(xmlrpc_value *reply, JexaScStatus (*read)(xmlrpc_value *, Record *),
         void (*freeList)(Record *, int32_t), Record **outList, int32_t *outCount)
{
   int32_t count = 0;
   JexaScStatus status = JexaScReadArrayInt(reply, 1, &count);
   if (status != JEXASC_OK) {
      return status;
   }
   if (count < 1) {
      *outCount = count;
      return JEXASC_OK;
   }
   xmlrpc_value *last = nullptr;
   if (count > INT32_MAX - 2 || JexaScReadArrayValue(reply, 1 + count, &last) != JEXASC_OK) {
      Log_Message("ReadList: the reply holds fewer than %d items.\n", count);
      return JEXASC_CLIENT_FAILURE;
   }
   Release(last);
   Record *list = static_cast<Record *>(calloc((size_t)count, sizeof(Record)));
   if (list == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   for (int32_t i = 0; i < count; i++) {
      xmlrpc_value *item = nullptr;
      status = JexaScReadArrayValue(reply, 2 + i, &item);
      if (status == JEXASC_OK) {
         status = read(item, &list[i]);
         Release(item);
      }
      if (status != JEXASC_OK) {
         freeList(list, i);
         return status;
      }
   }
   *outList = list;
   *outCount = count;
   return JEXASC_OK;
}

/* The three results of a policy-set retrieval. */
JexaScStatus
ReadPolicySet(xmlrpc_value *reply, char **outVm, char **outHost, JexaScAuthPolicy *outAuth)
{
   xmlrpc_value *item = nullptr;
   JexaScStatus status;
   if ((status = JexaScReadArrayString(reply, 1, outVm)) != JEXASC_OK ||
       (status = JexaScReadArrayString(reply, 2, outHost)) != JEXASC_OK ||
       (status = JexaScReadArrayValue(reply, 3, &item)) != JEXASC_OK ||
       (status = JexaScReadAuthPolicy(item, outAuth)) != JEXASC_OK) {
      FreeString(outVm);
      FreeString(outHost);
   }
   Release(item);
   return status;
}

/* The record item 1 of a reply. */
template <typename Record>
JexaScStatus
ReadItemRecord(xmlrpc_value *reply, JexaScStatus (*read)(xmlrpc_value *, Record *), Record *out)
{
   xmlrpc_value *item = nullptr;
   JexaScStatus status = JexaScReadArrayValue(reply, 1, &item);
   if (status == JEXASC_OK) {
      status = read(item, out);
   } else {
      memset(out, 0, sizeof *out);
   }
   Release(item);
   return status;
}

}  // namespace

JexaScStatus
JexaSc_OpenSession(JexaScSession *session, int32_t *inOutVersion)
{
   const char *function = "JexaSc_OpenSession";
   if (session == nullptr || inOutVersion == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   JexaScStatus status = Ready(function, session, false);
   if (status != JEXASC_OK) {
      return status;
   }
   xmlrpc_env env;
   x.envInit(&env);
   xmlrpc_value *params = JexaScBeginParams(&env, session);
   xmlrpc_value *reply = nullptr;
   bool built = params != nullptr && JexaScAddInt(params, *inOutVersion);
   if (session->sessionId != nullptr && *session->sessionId != '\0') {
      Log_Message("%s: the session is already open.\n", function);
      status = JEXASC_ALREADY_OPEN;
   } else {
      free(session->sessionId);
      session->sessionId = nullptr;
      if (!built) {
         Log_Message("%s: could not build the parameters.\n", function);
         status = JEXASC_INVALID_ARGS;
      } else {
         status = JexaScCall(&env, session, "openSession", params, &reply);
      }
   }
   if (status == JEXASC_OK) {
      char *id = nullptr;
      xmlrpc_value *item = nullptr;
      JexaScServerInfo info;
      memset(&info, 0, sizeof info);
      if ((status = JexaScReadArrayString(reply, 1, &id)) == JEXASC_OK &&
          (status = JexaScReadArrayValue(reply, 2, &item)) == JEXASC_OK &&
          (status = JexaScReadServerInfo(item, &info)) == JEXASC_OK) {
         session->sessionId = id;
         id = nullptr;
         free(session->serverInfo.domain);
         session->serverInfo = info;
      }
      free(id);
      Release(item);
   } else if (status == JEXASC_BAD_VERSION) {
      int32_t version = 0;
      if (JexaScReadArrayInt(reply, 1, &version) == JEXASC_OK) {
         *inOutVersion = version;
      }
   }
   if (status != JEXASC_OK && status != JEXASC_ALREADY_OPEN) {
      free(session->sessionId);
      session->sessionId = nullptr;
   }
   if (env.fault_occurred) {
      LogEnvFault(function, &env);
   }
   Release(reply);
   if (params != nullptr) {
      x.decref(params);
   }
   x.envClean(&env);
   return status;
}

JexaScStatus
JexaSc_CloseSession(JexaScSession *session)
{
   if (session == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   JexaScStatus status =
      RunNoResult("JexaSc_CloseSession", session, "closeSession", nullptr, nullptr);
   if (status == JEXASC_OK) {
      free(session->sessionId);
      session->sessionId = nullptr;
   }
   return status;
}

JexaScStatus
JexaSc_SslCertsRetrieve(JexaScSession *session, char **outText)
{
   if (session == nullptr || outText == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outText = nullptr;
   return RunAndRead("JexaSc_SslCertsRetrieve", session, "sslCertsRetrieve", nullptr, nullptr,
                     [&](xmlrpc_value *reply) { return JexaScReadArrayString(reply, 1, outText); });
}

JexaScStatus
JexaSc_RegisterTemplate(JexaScSession *session, const JexaScIdName *idName)
{
   if (session == nullptr || idName == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   return RunNoResult(
      "JexaSc_RegisterTemplate", session, "registerTemplate",
      [](xmlrpc_value *p, const void *a) {
         return JexaScAddIdName(p, static_cast<const JexaScIdName *>(a));
      },
      idName);
}

JexaScStatus
JexaSc_JexaDestroy(JexaScSession *session, const char *templateId)
{
   return StringCall("JexaSc_JexaDestroy", session, "jexaDestroy", templateId);
}

JexaScStatus
JexaSc_JexaDestroyPreview(JexaScSession *session, const char *templateId)
{
   return StringCall("JexaSc_JexaDestroyPreview", session, "jexaDestroyPreview", templateId);
}

namespace {

JexaScStatus
PackageCall(const char *function, JexaScSession *session, const char *method,
            const JexaScPackage *package)
{
   if (session == nullptr || package == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   return RunNoResult(
      function, session, method,
      [](xmlrpc_value *p, const void *a) {
         return JexaScAddPackage(p, static_cast<const JexaScPackage *>(a));
      },
      package);
}

}  // namespace

JexaScStatus
JexaSc_PackageCreate(JexaScSession *session, const JexaScPackage *package)
{
   return PackageCall("JexaSc_PackageCreate", session, "packageCreate", package);
}

JexaScStatus
JexaSc_PackageUpdate(JexaScSession *session, const JexaScPackage *package)
{
   return PackageCall("JexaSc_PackageUpdate", session, "packageUpdate", package);
}

JexaScStatus
JexaSc_PackageInfo(JexaScSession *session, const char *packageId, JexaScPackage *outPackage)
{
   if (session == nullptr || packageId == nullptr || outPackage == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   memset(outPackage, 0, sizeof *outPackage);
   return RunAndRead(
      "JexaSc_PackageInfo", session, "packageInfo", AddOneString, packageId,
      [&](xmlrpc_value *reply) { return ReadItemRecord(reply, JexaScReadPackage, outPackage); });
}

JexaScStatus
JexaSc_AccessAdd(JexaScSession *session, const char *templateId, const JexaScAccessEntry *entry)
{
   if (session == nullptr || templateId == nullptr || entry == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   StringAndRecord args = {templateId, entry};
   return RunNoResult("JexaSc_AccessAdd", session, "accessAdd",
                      AddStringAndRecord<JexaScAccessEntry, JexaScAddAccessEntry>, &args);
}

JexaScStatus
JexaSc_AccessRemove(JexaScSession *session, const char *templateId, const char *entryData)
{
   if (session == nullptr || templateId == nullptr || entryData == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   const char *args[2] = {templateId, entryData};
   return RunNoResult("JexaSc_AccessRemove", session, "accessRemove", AddStrings<2>, args);
}

namespace {

struct StringAndInt {
   const char *text;
   int32_t number;
};

bool
AddStringAndInt(xmlrpc_value *p, const void *a)
{
   const StringAndInt *s = static_cast<const StringAndInt *>(a);
   return JexaScAddString(p, s->text) && JexaScAddInt(p, s->number);
}

}  // namespace

JexaScStatus
JexaSc_AccessQuery(JexaScSession *session, const char *templateId, int32_t flag,
                   JexaScAccessEntry **outEntries, int32_t *outCount)
{
   if (session == nullptr || templateId == nullptr || outEntries == nullptr ||
       outCount == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outEntries = nullptr;
   *outCount = 0;
   StringAndInt args = {templateId, flag};
   return RunAndRead("JexaSc_AccessQuery", session, "accessQuery", AddStringAndInt, &args,
                     [&](xmlrpc_value *reply) {
                        return ReadList(reply, JexaScReadAccessEntry, JexaSc_FreeNameValueArray,
                                        outEntries, outCount);
                     });
}

JexaScStatus
JexaSc_PolicySetStore(JexaScSession *session, const char *templateId, const char *vmPolicySet,
                      const char *hostPolicySet, const JexaScAuthPolicy *authPolicy)
{
   if (session == nullptr || templateId == nullptr || authPolicy == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   struct Args {
      const char *texts[3];
      const JexaScAuthPolicy *policy;
   } args = {{templateId, vmPolicySet, hostPolicySet}, authPolicy};
   return RunNoResult(
      "JexaSc_PolicySetStore", session, "policySetStore",
      [](xmlrpc_value *p, const void *a) {
         const Args *s = static_cast<const Args *>(a);
         return JexaScAddString(p, s->texts[0]) && JexaScAddString(p, s->texts[1]) &&
                JexaScAddString(p, s->texts[2]) && JexaScAddAuthPolicy(p, s->policy);
      },
      &args);
}

JexaScStatus
JexaSc_PolicySetPublish(JexaScSession *session, const char *templateId)
{
   return StringCall("JexaSc_PolicySetPublish", session, "policySetPublish", templateId);
}

JexaScStatus
JexaSc_PolicySetRetrieveByJexa(JexaScSession *session, const char *templateId, int32_t flag,
                               char **outVm, char **outHost, JexaScAuthPolicy *outAuthPolicy)
{
   if (session == nullptr || templateId == nullptr || outVm == nullptr || outHost == nullptr ||
       outAuthPolicy == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outVm = *outHost = nullptr;
   StringAndInt args = {templateId, flag};
   return RunAndRead(
      "JexaSc_PolicySetRetrieveByJexa", session, "policySetRetrieveByJexa", AddStringAndInt, &args,
      [&](xmlrpc_value *reply) { return ReadPolicySet(reply, outVm, outHost, outAuthPolicy); });
}

JexaScStatus
JexaSc_PolicySetRetrieve(JexaScSession *session, const char *packageId, const char *instanceId,
                         char **outVm, char **outHost, JexaScAuthPolicy *outAuthPolicy)
{
   if (session == nullptr || packageId == nullptr || instanceId == nullptr ||
       outVm == nullptr || outHost == nullptr || outAuthPolicy == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outVm = *outHost = nullptr;
   const char *args[2] = {packageId, instanceId};
   return RunAndRead(
      "JexaSc_PolicySetRetrieve", session, "policySetRetrieve",
      [](xmlrpc_value *p, const void *a) {
         const char *const *s = static_cast<const char *const *>(a);
         return JexaScAddString(p, s[0]) && JexaScAddString(p, s[1]) && JexaScAddInt(p, 0);
      },
      args,
      [&](xmlrpc_value *reply) { return ReadPolicySet(reply, outVm, outHost, outAuthPolicy); });
}

namespace {

JexaScStatus
UserDataAddCall(const char *function, JexaScSession *session, const char *method,
                const char *id, const JexaScUserData *value)
{
   if (session == nullptr || id == nullptr || value == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   StringAndRecord args = {id, value};
   return RunNoResult(function, session, method,
                      AddStringAndRecord<JexaScUserData, JexaScAddUserData>, &args);
}

JexaScStatus
UserDataListCall(const char *function, JexaScSession *session, const char *method,
                 const char *id, JexaScUserData **outValues, int32_t *outCount)
{
   if (session == nullptr || id == nullptr || outValues == nullptr || outCount == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outValues = nullptr;
   *outCount = 0;
   return RunAndRead(function, session, method, AddOneString, id, [&](xmlrpc_value *reply) {
      return ReadList(reply, JexaScReadUserData, JexaSc_FreeUserDataArray, outValues, outCount);
   });
}

}  // namespace

JexaScStatus
JexaSc_UserDataAddByJexa(JexaScSession *session, const char *templateId,
                         const JexaScUserData *value)
{
   return UserDataAddCall("JexaSc_UserDataAddByJexa", session, "userDataAddByJexa", templateId,
                          value);
}

JexaScStatus
JexaSc_UserDataAdd(JexaScSession *session, const char *packageId, const JexaScUserData *value)
{
   return UserDataAddCall("JexaSc_UserDataAdd", session, "userDataAdd", packageId, value);
}

JexaScStatus
JexaSc_UserDataListByJexa(JexaScSession *session, const char *templateId,
                          JexaScUserData **outValues, int32_t *outCount)
{
   return UserDataListCall("JexaSc_UserDataListByJexa", session, "userDataListByJexa",
                           templateId, outValues, outCount);
}

JexaScStatus
JexaSc_UserDataList(JexaScSession *session, const char *packageId, JexaScUserData **outValues,
                    int32_t *outCount)
{
   return UserDataListCall("JexaSc_UserDataList", session, "userDataList", packageId, outValues,
                           outCount);
}

JexaScStatus
JexaSc_AuthenticateManager(JexaScSession *session, const JexaScAuthToken *token)
{
   if (session == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   JexaScStatus status = JexaSc_AuthTokenCheck(token);
   if (status != JEXASC_OK) {
      return status;
   }
   return RunNoResult(
      "JexaSc_AuthenticateManager", session, "authenticateManager",
      [](xmlrpc_value *p, const void *a) {
         return JexaScAddAuthToken(p, static_cast<const JexaScAuthToken *>(a));
      },
      token);
}

JexaScStatus
JexaSc_InstanceCreate(JexaScSession *session, const JexaScAuthToken *token,
                      const char *packageId, const char *keyText, char **outInstanceId,
                      char **outKeyText)
{
   if (session == nullptr || packageId == nullptr || outInstanceId == nullptr ||
       outKeyText == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outInstanceId = *outKeyText = nullptr;
   struct Args {
      const JexaScAuthToken *token;
      const char *texts[2];
   } args = {token, {packageId, keyText}};
   return RunAndRead(
      "JexaSc_InstanceCreate", session, "instanceCreate",
      [](xmlrpc_value *p, const void *a) {
         const Args *s = static_cast<const Args *>(a);
         return JexaScAddAuthToken(p, s->token) && JexaScAddString(p, s->texts[0]) &&
                JexaScAddString(p, s->texts[1]);
      },
      &args, [&](xmlrpc_value *reply) {
         JexaScStatus status;
         if ((status = JexaScReadArrayString(reply, 1, outInstanceId)) != JEXASC_OK ||
             (status = JexaScReadArrayString(reply, 2, outKeyText)) != JEXASC_OK) {
            FreeString(outInstanceId);
            FreeString(outKeyText);
         }
         return status;
      });
}

JexaScStatus
JexaSc_InstanceInfo(JexaScSession *session, const char *instanceId, JexaScInstanceInfo *outInfo)
{
   if (session == nullptr || instanceId == nullptr || outInfo == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   memset(outInfo, 0, sizeof *outInfo);
   return RunAndRead(
      "JexaSc_InstanceInfo", session, "instanceInfo", AddOneString, instanceId,
      [&](xmlrpc_value *reply) { return ReadItemRecord(reply, JexaScReadInstanceInfo, outInfo); });
}

JexaScStatus
JexaSc_InstanceGetStatus(JexaScSession *session, const char *instanceId, int32_t *outFlags)
{
   if (session == nullptr || instanceId == nullptr || outFlags == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outFlags = -1;
   return RunAndRead("JexaSc_InstanceGetStatus", session, "instanceGetStatus", AddOneString,
                     instanceId,
                     [&](xmlrpc_value *reply) { return JexaScReadArrayInt(reply, 1, outFlags); });
}

JexaScStatus
JexaSc_InstanceGetKey(JexaScSession *session, const JexaScAuthToken *token,
                      const char *instanceId, char **outKeyText)
{
   if (session == nullptr || instanceId == nullptr || outKeyText == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outKeyText = nullptr;
   struct Args {
      const JexaScAuthToken *token;
      const char *id;
   } args = {token, instanceId};
   return RunAndRead(
      "JexaSc_InstanceGetKey", session, "instanceGetKey",
      [](xmlrpc_value *p, const void *a) {
         const Args *s = static_cast<const Args *>(a);
         return JexaScAddAuthToken(p, s->token) && JexaScAddString(p, s->id);
      },
      &args, [&](xmlrpc_value *reply) { return JexaScReadArrayString(reply, 1, outKeyText); });
}

JexaScStatus
JexaSc_InstanceVerify(JexaScSession *session, const char *instanceId)
{
   return StringCall("JexaSc_InstanceVerify", session, "instanceVerify", instanceId);
}

JexaScStatus
JexaSc_InstanceChangePassword(JexaScSession *session, const char *instanceId,
                              const char *oldPassword, const char *newPassword)
{
   if (session == nullptr || instanceId == nullptr || oldPassword == nullptr ||
       newPassword == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   const char *args[3] = {instanceId, oldPassword, newPassword};
   return RunNoResult("JexaSc_InstanceChangePassword", session, "instanceChangePassword",
                      AddStrings<3>, args);
}

JexaScStatus
JexaSc_InstanceChangeCredentials(JexaScSession *session, const char *instanceId,
                                 const JexaScAuthToken *oldToken, const char *newPassword)
{
   if (session == nullptr || instanceId == nullptr || newPassword == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   JexaScStatus status = JexaSc_AuthTokenCheck(oldToken);
   if (status != JEXASC_OK) {
      return status;
   }
   struct Args {
      const char *id;
      const JexaScAuthToken *token;
      const char *password;
   } args = {instanceId, oldToken, newPassword};
   return RunNoResult(
      "JexaSc_InstanceChangeCredentials", session, "instanceChangeCredentials",
      [](xmlrpc_value *p, const void *a) {
         const Args *s = static_cast<const Args *>(a);
         return JexaScAddString(p, s->id) && JexaScAddAuthToken(p, s->token) &&
                JexaScAddString(p, s->password);
      },
      &args);
}

JexaScStatus
JexaSc_InstanceSetHostInfo(JexaScSession *session, const char *instanceId,
                           const JexaScHostInfo *hostInfo)
{
   if (session == nullptr || instanceId == nullptr || hostInfo == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   StringAndRecord args = {instanceId, hostInfo};
   return RunNoResult("JexaSc_InstanceSetHostInfo", session, "instanceSetHostInfo",
                      AddStringAndRecord<JexaScHostInfo, JexaScAddHostInfo>, &args);
}

JexaScStatus
JexaSc_InstanceGetMACAddress(JexaScSession *session, const char *instanceId, char **outAddress)
{
   return StringToString("JexaSc_InstanceGetMACAddress", session, "instanceGetMACAddress",
                         instanceId, outAddress);
}
