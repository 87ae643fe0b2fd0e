/*
 * jexaScSession.cpp --
 *
 *    The records of the management-server client: the session record and
 *    its packed text form (16 fields joined as an escaped string list; the
 *    older form has 15), authentication tokens, the check of a pinned
 *    server certificate, and the XML-RPC structures of the protocol with
 *    their builders and readers.
 *
 *    Structures are described once as member tables (wire name, kind,
 *    offset in the record); one builder and one reader serve them all.
 *    64-bit members travel as 8-byte base64 values, little-endian.
 */
#include "policy/jexaScInt.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "user/utilKiosk.h"

namespace {

/* The version tags of packed sessions: compared over their first 10 bytes. */
const char kTagCurrent[] = "JexaSessV2:pq";
const char kTagOlder[] = "JexaSessV1:pq";
enum { TAG_COMPARE = 10, FIELDS_CURRENT = 16, FIELDS_OLDER = 15 };

void
WipeFree(char *text)
{
   if (text != nullptr) {
      volatile char *p = text;
      while (*p != '\0') {
         *p++ = '\0';
      }
      free(text);
   }
}

char *
CopyOrNull(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

/* NULL for an empty field. */
char *
FieldOrNull(const char *text)
{
   return text != nullptr && *text != '\0' ? strdup(text) : nullptr;
}

bool
TagMatches(const char *field, const char *tag)
{
   return strncmp(field, tag, TAG_COMPARE) == 0;
}

int32_t
Decimal(const char *text)
{
   return (int32_t)strtol(text, nullptr, 10);
}

/* ---- Member tables ---- */

enum MemberKind { MEMBER_STRING, MEMBER_INT, MEMBER_INT64 };

struct Member {
   const char *name;
   MemberKind kind;
   size_t offset;
};

#define STR(T, f, n) {n, MEMBER_STRING, offsetof(T, f)}
#define INT(T, f, n) {n, MEMBER_INT, offsetof(T, f)}
#define I64(T, f, n) {n, MEMBER_INT64, offsetof(T, f)}

const Member kIdName[] = {
   STR(JexaScIdName, uuid, "uuid"),
   STR(JexaScIdName, name, "name"),
};

const Member kHostInfo[] = {
   STR(JexaScHostInfo, hostname, "hostname"),
   STR(JexaScHostInfo, address, "address"),
};

const Member kPackage[] = {
   STR(JexaScPackage, uuid, "uuid"),
   STR(JexaScPackage, templateId, "templateId"),
   STR(JexaScPackage, name, "name"),
   INT(JexaScPackage, usePkgValidDates, "usePkgValidDates"),
   I64(JexaScPackage, pkgValidFrom, "pkgValidFrom"),
   I64(JexaScPackage, pkgValidUntil, "pkgValidUntil"),
   STR(JexaScPackage, key, "key"),
   INT(JexaScPackage, disabled, "disabled"),
   INT(JexaScPackage, preview, "preview"),
};

const Member kAccessEntry[] = {
   STR(JexaScAccessEntry, data, "data"),
   STR(JexaScAccessEntry, name, "name"),
   INT(JexaScAccessEntry, type, "type"),
   INT(JexaScAccessEntry, useInstanceLimit, "useInstanceLimit"),
   INT(JexaScAccessEntry, instanceLimit, "instanceLimit"),
};

const Member kUserData[] = {
   STR(JexaScUserData, id, "id"),
   STR(JexaScUserData, name, "name"),
   STR(JexaScUserData, value, "value"),
   INT(JexaScUserData, type, "type"),
};

const Member kAuthPolicy[] = {
   INT(JexaScAuthPolicy, instType, "instType"),
   INT(JexaScAuthPolicy, authType, "authType"),
   INT(JexaScAuthPolicy, useInstanceLimit, "useInstanceLimit"),
   INT(JexaScAuthPolicy, instanceLimit, "instanceLimit"),
   INT(JexaScAuthPolicy, usePerUserInstanceLimit, "usePerUserInstanceLimit"),
   INT(JexaScAuthPolicy, perUserInstanceLimit, "perUserInstanceLimit"),
   INT(JexaScAuthPolicy, mvmtExpirationType, "mvmtExpirationType"),
   I64(JexaScAuthPolicy, mvmtExpirationStart, "mvmtExpirationStart"),
   I64(JexaScAuthPolicy, mvmtExpirationEnd, "mvmtExpirationEnd"),
   I64(JexaScAuthPolicy, reserved, "mvmtExpirationReserved"),
};

const Member kInstanceInfo[] = {
   STR(JexaScInstanceInfo, uuid, "uuid"),
   STR(JexaScInstanceInfo, packageId, "packageId"),
   STR(JexaScInstanceInfo, text1, "text1"),
   STR(JexaScInstanceInfo, templateId, "templateId"),
   STR(JexaScInstanceInfo, text2[0], "text2a"),
   STR(JexaScInstanceInfo, text2[1], "text2b"),
   STR(JexaScInstanceInfo, text2[2], "text2c"),
   INT(JexaScInstanceInfo, number1, "number1"),
   I64(JexaScInstanceInfo, times[0], "time1"),
   I64(JexaScInstanceInfo, times[1], "time2"),
   I64(JexaScInstanceInfo, times[2], "time3"),
   I64(JexaScInstanceInfo, times[3], "time4"),
   INT(JexaScInstanceInfo, number2, "number2"),
   INT(JexaScInstanceInfo, usePkgValidDates, "usePkgValidDates"),
   I64(JexaScInstanceInfo, pkgValidFrom, "pkgValidFrom"),
   I64(JexaScInstanceInfo, pkgValidUntil, "pkgValidUntil"),
   I64(JexaScInstanceInfo, relativeExpiry, "relativeExpiry"),
   INT(JexaScInstanceInfo, flags, "flags"),
   STR(JexaScInstanceInfo, text3[0], "text3a"),
   STR(JexaScInstanceInfo, text3[1], "text3b"),
   STR(JexaScInstanceInfo, text3[2], "text3c"),
   STR(JexaScInstanceInfo, text3[3], "text3d"),
   STR(JexaScInstanceInfo, text3[4], "text3e"),
   STR(JexaScInstanceInfo, text3[5], "text3f"),
   INT(JexaScInstanceInfo, number3, "number3"),
   INT(JexaScInstanceInfo, preview, "preview"),
   STR(JexaScInstanceInfo, text4[0], "text4a"),
   STR(JexaScInstanceInfo, text4[1], "text4b"),
   STR(JexaScInstanceInfo, text4[2], "text4c"),
   STR(JexaScInstanceInfo, text4[3], "text4d"),
   STR(JexaScInstanceInfo, text4[4], "text4e"),
   STR(JexaScInstanceInfo, text4[5], "text4f"),
   STR(JexaScInstanceInfo, text4[6], "text4g"),
   STR(JexaScInstanceInfo, text4[7], "text4h"),
   STR(JexaScInstanceInfo, text4[8], "text4i"),
};

#undef STR
#undef INT
#undef I64

template <size_t N>
constexpr size_t
Count(const Member (&)[N])
{
   return N;
}

char **
StringAt(void *record, const Member &m)
{
   return reinterpret_cast<char **>(static_cast<char *>(record) + m.offset);
}

/* Frees and clears the string members of a record. */
void
FreeMembers(void *record, const Member *members, size_t count)
{
   if (record == nullptr) {
      return;
   }
   for (size_t i = 0; i < count; i++) {
      if (members[i].kind == MEMBER_STRING) {
         char **s = StringAt(record, members[i]);
         free(*s);
         *s = nullptr;
      }
   }
}

void
LogBuilderFault(const char *function, const xmlrpc_env *env)
{
   Log_Warning("%s: XML-RPC fault %d: %s\n", function, env->fault_code,
               env->fault_string != nullptr ? env->fault_string : "");
}

/*
 * Runs op(&env) in an environment of its own and answers whether it
 * faulted; a fault is logged for function unless function is NULL.
 */
template <typename Op>
bool
Faults(Op op, const char *function = nullptr)
{
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   xmlrpc_env env;
   x.envInit(&env);
   op(&env);
   bool failed = env.fault_occurred;
   if (failed && function != nullptr) {
      LogBuilderFault(function, &env);
   }
   x.envClean(&env);
   return failed;
}

/*
 * Sets value under member of the structure, or appends it to the array
 * when member is NULL, and drops the caller's reference; false when there
 * is no value or on a fault (logged).
 */
bool
Attach(xmlrpc_value *container, const char *member, xmlrpc_value *value, const char *function)
{
   if (value == nullptr) {
      return false;
   }
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   bool failed = Faults(
      [&](xmlrpc_env *env) {
         if (member != nullptr) {
            x.structSetValue(env, container, member, value);
         } else {
            x.arrayAppendItem(env, container, value);
         }
      },
      function);
   x.decref(value);
   return !failed;
}

bool
Append(xmlrpc_value *array, xmlrpc_value *value, const char *function)
{
   return Attach(array, nullptr, value, function);
}

/* A new value made by make(&env); NULL on a fault (logged). */
template <typename Make>
xmlrpc_value *
NewValue(const char *function, Make make)
{
   xmlrpc_value *value = nullptr;
   if (Faults([&](xmlrpc_env *env) { value = make(env); }, function)) {
      return nullptr;
   }
   return value;
}

/* A new empty structure; NULL on a fault (logged). */
xmlrpc_value *
NewStruct(const char *function)
{
   return NewValue(function, [](xmlrpc_env *env) { return gJexaScXmlRpc.structNew(env); });
}

/* The members of a record set into a structure; false at the first fault. */
bool
FillStruct(xmlrpc_value *structure, const void *record, const Member *members, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      const Member &m = members[i];
      const char *field = static_cast<const char *>(record) + m.offset;
      bool ok;
      switch (m.kind) {
      case MEMBER_STRING:
         ok = JexaScSetStructString(structure, m.name, *reinterpret_cast<char *const *>(field));
         break;
      case MEMBER_INT:
         ok = JexaScSetStructInt(structure, m.name, *reinterpret_cast<const int32_t *>(field));
         break;
      default:
         ok = JexaScSetStructInt64(structure, m.name, *reinterpret_cast<const int64_t *>(field));
         break;
      }
      if (!ok) {
         return false;
      }
   }
   return true;
}

/* A record appended to the array as a structure; NULL record: none is sent. */
bool
AddRecord(xmlrpc_value *array, const void *record, const Member *members, size_t count,
          const char *function)
{
   if (record == nullptr) {
      Log_Warning("%s: no record to send.\n", function);
      return false;
   }
   xmlrpc_value *structure = NewStruct(function);
   if (structure == nullptr) {
      return false;
   }
   if (!FillStruct(structure, record, members, count)) {
      gJexaScXmlRpc.decref(structure);
      return false;
   }
   return Append(array, structure, function);
}

/* A record read from a structure in table order; 2 at the first failure (record cleared). */
JexaScStatus
ReadRecord(xmlrpc_value *value, void *record, size_t size, const Member *members, size_t count)
{
   memset(record, 0, size);
   if (value == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   for (size_t i = 0; i < count; i++) {
      const Member &m = members[i];
      char *field = static_cast<char *>(record) + m.offset;
      JexaScStatus status;
      switch (m.kind) {
      case MEMBER_STRING:
         status = JexaScReadStructString(value, m.name, reinterpret_cast<char **>(field));
         break;
      case MEMBER_INT:
         status = JexaScReadStructInt(value, m.name, reinterpret_cast<int32_t *>(field));
         break;
      default:
         status = JexaScReadStructInt64(value, m.name, reinterpret_cast<int64_t *>(field));
         break;
      }
      if (status != JEXASC_OK) {
         FreeMembers(record, members, count);
         memset(record, 0, size);
         return status;
      }
   }
   return JEXASC_OK;
}

/* A structure member as a new reference; 2 when it is missing. */
JexaScStatus
ReadMember(xmlrpc_value *structure, const char *member, xmlrpc_value **out)
{
   *out = nullptr;
   if (structure == nullptr || member == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   if (Faults(
          [&](xmlrpc_env *env) { gJexaScXmlRpc.structReadValue(env, structure, member, out); })) {
      *out = nullptr;
      return JEXASC_CLIENT_FAILURE;
   }
   return JEXASC_OK;
}

JexaScStatus
ReadInt(xmlrpc_value *value, int32_t *out)
{
   int number = 0;
   if (Faults([&](xmlrpc_env *env) { gJexaScXmlRpc.readInt(env, value, &number); })) {
      return JEXASC_CLIENT_FAILURE;
   }
   *out = number;
   return JEXASC_OK;
}

JexaScStatus
ReadString(xmlrpc_value *value, char **out)
{
   const char *text = nullptr;
   if (Faults([&](xmlrpc_env *env) { gJexaScXmlRpc.readString(env, value, &text); })) {
      return JEXASC_CLIENT_FAILURE;
   }
   *out = const_cast<char *>(text);
   return JEXASC_OK;
}

/* On status 0 (item fetched), item read with read and released; the status either way. */
template <typename T>
JexaScStatus
ReadAndRelease(JexaScStatus status, xmlrpc_value *item, JexaScStatus (*read)(xmlrpc_value *, T *),
               T *out)
{
   if (status == JEXASC_OK) {
      status = read(item, out);
      gJexaScXmlRpc.decref(item);
   }
   return status;
}

/* Frees a list of count records of a table and the list. */
template <typename Record, size_t N>
void
FreeList(Record *list, int32_t count, const Member (&members)[N])
{
   for (int32_t i = 0; list != nullptr && i < count; i++) {
      FreeMembers(&list[i], members, N);
   }
   free(list);
}

}  // namespace

/* ---- Sessions ---- */

JexaScStatus
JexaSc_SessionNew(const char *caCertPath, const uint8_t *certHash, int32_t certHashLength,
                  const char *clientCertPath, const char *clientKeyPath,
                  const char *clientKeyPassword, const char *url, JexaScSession **outSession)
{
   const char *function = "JexaSc_SessionNew";
   if (outSession == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   *outSession = nullptr;
   if (caCertPath != nullptr && (certHash == nullptr || certHashLength <= 0)) {
      Log_Message("%s: a pinned certificate needs its hash.\n", function);
      return JEXASC_INVALID_ARGS;
   }
   if (clientKeyPassword != nullptr && clientKeyPath == nullptr) {
      Log_Message("%s: a key password needs a key file.\n", function);
      return JEXASC_INVALID_ARGS;
   }
   if (url == nullptr) {
      Log_Message("%s: no server URL.\n", function);
      return JEXASC_INVALID_ARGS;
   }
   JexaScSession *session = static_cast<JexaScSession *>(calloc(1, sizeof *session));
   if (session == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   session->url = strdup(url);
   session->caCertPath = CopyOrNull(caCertPath);
   if (certHash != nullptr && certHashLength > 0) {
      session->certHash = static_cast<uint8_t *>(malloc((size_t)certHashLength));
      if (session->certHash != nullptr) {
         memcpy(session->certHash, certHash, (size_t)certHashLength);
         session->certHashLength = certHashLength;
      }
   }
   session->clientCertPath = CopyOrNull(clientCertPath);
   session->clientKeyPath = CopyOrNull(clientKeyPath);
   session->clientKeyPassword = CopyOrNull(clientKeyPassword);
   *outSession = session;
   return JEXASC_OK;
}

void
JexaSc_FreeSession(JexaScSession *session)
{
   if (session == nullptr) {
      return;
   }
   JexaScSessionDisconnect(session);
   free(session->sessionId);
   free(session->url);
   free(session->caCertPath);
   free(session->certHash);
   free(session->clientCertPath);
   free(session->clientKeyPath);
   WipeFree(session->clientKeyPassword);
   free(session->serverInfo.domain);
   memset(session, 0, sizeof *session);
   free(session);
}

const JexaScServerInfo *
JexaSc_ServerInfo(const JexaScSession *session)
{
   return session != nullptr ? &session->serverInfo : nullptr;
}

char *
JexaSc_SessionSerialize(const JexaScSession *session)
{
   if (session == nullptr) {
      return nullptr;
   }
   char *hash = nullptr;
   if (session->certHash != nullptr && session->certHashLength > 0) {
      if (!Base64_EasyEncode(session->certHash, (size_t)session->certHashLength, &hash)) {
         return nullptr;
      }
   }
   const JexaScServerInfo &info = session->serverInfo;
   std::string numbers[6] = {
      std::to_string(session->certHashLength), std::to_string(info.reserved1),
      std::to_string(info.reserved2),          std::to_string(info.serverVersion),
   };
   auto text = [](const char *s) { return s != nullptr ? s : ""; };
   const char *fields[FIELDS_CURRENT] = {
      kTagCurrent,
      text(session->sessionId),
      text(session->url),
      text(session->caCertPath),
      text(hash),
      numbers[0].c_str(),
      text(session->clientCertPath),
      text(session->clientKeyPath),
      "",   /* the key password is never packed */
      info.usesLDAP != 0 ? "1" : "0",
      info.directoryFlag != 0 ? "1" : "0",
      text(info.domain),
      info.directoryAuth != 0 ? "1" : "0",
      numbers[1].c_str(),
      numbers[2].c_str(),
      numbers[3].c_str(),
   };
   char *packed = Util_EncodeStringList(fields, FIELDS_CURRENT);
   free(hash);
   return packed;
}

namespace {

/* The fields of either layout into a new session; NULL logged on a failure. */
JexaScSession *
JexaScSessionParse(char **fields, size_t count, size_t expected)
{
   const char *function = "JexaSc_SessionDeserialize";
   if (count != expected) {
      Log_Message("%s: %zu fields, expected %zu.\n", function, count, expected);
      return nullptr;
   }
   for (size_t i = 0; i < count; i++) {
      if (fields[i] == nullptr) {
         Log_Message("%s: field %zu is missing.\n", function, i);
         return nullptr;
      }
   }
   uint8_t *hash = nullptr;
   size_t hashLength = (size_t)Decimal(fields[5]);
   if (*fields[4] != '\0' && !Base64_DecodeAlloc(fields[4], &hash, &hashLength)) {
      Log_Message("%s: the certificate hash does not decode.\n", function);
      return nullptr;
   }
   char *caCert = FieldOrNull(fields[3]);
   char *clientCert = FieldOrNull(fields[6]);
   char *clientKey = FieldOrNull(fields[7]);
   char *keyPassword = FieldOrNull(fields[8]);
   JexaScSession *session = nullptr;
   JexaScStatus status = JexaSc_SessionNew(caCert, hash, hash != nullptr ? (int32_t)hashLength : 0,
                                           clientCert, clientKey, keyPassword, fields[2],
                                           &session);
   free(hash);
   free(caCert);
   free(clientCert);
   free(clientKey);
   WipeFree(keyPassword);
   if (status != JEXASC_OK) {
      Log_Message("%s: could not create the session: %d.\n", function, status);
      return nullptr;
   }
   session->sessionId = FieldOrNull(fields[1]);
   JexaScServerInfo &info = session->serverInfo;
   info.usesLDAP = Decimal(fields[9]);
   info.directoryFlag = Decimal(fields[10]);
   info.domain = FieldOrNull(fields[11]);
   info.directoryAuth = Decimal(fields[12]);
   info.reserved1 = Decimal(fields[13]);
   info.reserved2 = Decimal(fields[14]);
   info.serverVersion = expected == FIELDS_CURRENT ? Decimal(fields[15]) : 10;
   return session;
}

}  // namespace

JexaScSession *
JexaScSessionParseV2(char **fields, size_t count)
{
   return JexaScSessionParse(fields, count, FIELDS_CURRENT);
}

JexaScSession *
JexaScSessionParseV1(char **fields, size_t count)
{
   return JexaScSessionParse(fields, count, FIELDS_OLDER);
}

JexaScSession *
JexaSc_SessionDeserialize(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return nullptr;
   }
   size_t count = 0;
   char **fields = Util_DecodeStringList(text, &count);
   if (fields == nullptr) {
      return nullptr;
   }
   JexaScSession *session = nullptr;
   if (count == 0) {
      /* nothing */
   } else if (TagMatches(fields[0], kTagCurrent)) {
      session = JexaScSessionParseV2(fields, count);
   } else if (TagMatches(fields[0], kTagOlder)) {
      session = JexaScSessionParseV1(fields, count);
   } else {
      Log_Message("JexaSc_SessionDeserialize: unknown session tag '%.16s'.\n", fields[0]);
   }
   for (size_t i = 0; i < count; i++) {
      WipeFree(fields[i]);
   }
   free(fields);
   return session;
}

JexaScSession *
JexaSc_SessionClone(const JexaScSession *session)
{
   if (session == nullptr) {
      return nullptr;
   }
   JexaScSession *copy = nullptr;
   if (JexaSc_SessionNew(session->caCertPath, session->certHash, session->certHashLength,
                         session->clientCertPath, session->clientKeyPath,
                         session->clientKeyPassword, session->url, &copy) != JEXASC_OK) {
      return nullptr;
   }
   copy->sessionId = CopyOrNull(session->sessionId);
   copy->serverInfo = session->serverInfo;
   copy->serverInfo.domain = CopyOrNull(session->serverInfo.domain);
   return copy;
}

/* ---- Authentication tokens ---- */

namespace {

JexaScAuthToken *
NewToken(int32_t type, const char *user, const char *password, const char *domain,
         const char *token)
{
   JexaScAuthToken *t = static_cast<JexaScAuthToken *>(calloc(1, sizeof *t));
   if (t != nullptr) {
      t->type = type;
      t->user = CopyOrNull(user);
      t->password = CopyOrNull(password);
      t->domain = CopyOrNull(domain);
      t->token = CopyOrNull(token);
   }
   return t;
}

}  // namespace

JexaScAuthToken *
JexaSc_AuthTokenNewCredentials(const char *user, const char *password, const char *domain)
{
   if (user == nullptr || password == nullptr) {
      return nullptr;
   }
   return NewToken(JEXASC_TOKEN_CREDENTIALS, user, password, domain, nullptr);
}

JexaScAuthToken *
JexaSc_AuthTokenNewPassword(const char *password)
{
   return password != nullptr ? NewToken(JEXASC_TOKEN_PASSWORD, nullptr, password, nullptr, nullptr)
                              : nullptr;
}

JexaScAuthToken *
JexaSc_AuthTokenNewToken(const char *text)
{
   return text != nullptr ? NewToken(JEXASC_TOKEN_TOKEN, nullptr, nullptr, nullptr, text)
                          : nullptr;
}

JexaScStatus
JexaSc_AuthTokenCheck(const JexaScAuthToken *token)
{
   if (token == nullptr) {
      return JEXASC_OK;
   }
   bool complete;
   switch (token->type) {
   case JEXASC_TOKEN_CREDENTIALS:
      complete = token->user != nullptr && token->password != nullptr;
      break;
   case JEXASC_TOKEN_PASSWORD:
      complete = token->password != nullptr;
      break;
   case JEXASC_TOKEN_TOKEN:
      complete = token->token != nullptr;
      break;
   default:
      Log_Warning("JexaSc_AuthTokenCheck: unknown token type %d.\n", token->type);
      return JEXASC_INVALID_ARGS;
   }
   return complete ? JEXASC_OK : JEXASC_INVALID_ARGS;
}

void
JexaSc_FreeAuthToken(JexaScAuthToken *token)
{
   if (token == nullptr) {
      return;
   }
   if (token->type < JEXASC_TOKEN_CREDENTIALS || token->type > JEXASC_TOKEN_TOKEN) {
      Log_Warning("JexaSc_FreeAuthToken: unknown token type %d.\n", token->type);
   }
   free(token->user);
   WipeFree(token->password);
   free(token->domain);
   WipeFree(token->token);
   free(token);
}

/* ---- Freeing of out records ---- */

void
JexaSc_FreeIdName(JexaScIdName *idName)
{
   FreeMembers(idName, kIdName, Count(kIdName));
}

void
JexaSc_FreePackage(JexaScPackage *package)
{
   FreeMembers(package, kPackage, Count(kPackage));
}

void
JexaSc_FreeNameValueArray(JexaScAccessEntry *entries, int32_t count)
{
   FreeList(entries, count, kAccessEntry);
}

void
JexaSc_FreeUserDataArray(JexaScUserData *values, int32_t count)
{
   FreeList(values, count, kUserData);
}

void
JexaSc_FreeInstanceInfo(JexaScInstanceInfo *info)
{
   FreeMembers(info, kInstanceInfo, Count(kInstanceInfo));
}

void
JexaSc_FreeAuthPolicy(JexaScAuthPolicy *)
{
   /* Numbers only. */
}

/* ---- The pinned certificate ---- */

JexaScStatus
JexaScCheckCertFile(const char *path, const uint8_t *hash, int32_t hashLength)
{
   const char *function = "JexaScCheckCertFile";
   const CryptoHash *sha1 = nullptr;
   CryptoError error = CryptoHash_FromString("SHA-1", &sha1);
   if (error != CRYPTO_ERROR_SUCCESS) {
      Log_Message("%s: no SHA-1 digest: %s.\n", function, CryptoError_ToString(error));
      return JEXASC_CERT_MISMATCH;
   }
   size_t size = CryptoHash_GetOutputSize(sha1);
   if (hash == nullptr || hashLength < 0 || size != (size_t)hashLength) {
      Log_Message("%s: the pinned hash has %d bytes, the digest %zu.\n", function, hashLength,
                  size);
      return JEXASC_CERT_MISMATCH;
   }
   FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
   if (file == nullptr) {
      Log_Message("%s: could not open '%s'.\n", function, path != nullptr ? path : "(none)");
      return JEXASC_CERT_MISMATCH;
   }
   CryptoHashState *digest = CryptoHash_Create(sha1);
   if (digest == nullptr) {
      fclose(file);
      return JEXASC_CERT_MISMATCH;
   }
   uint8_t piece[1024];
   size_t got;
   while ((got = fread(piece, 1, sizeof piece, file)) > 0) {
      CryptoHash_Update(digest, piece, got);
   }
   bool readError = ferror(file) != 0;
   fclose(file);
   uint8_t actual[64];
   error = CryptoHash_Final(digest, actual, size);
   if (readError) {
      Log_Message("%s: could not read '%s'.\n", function, path);
      return JEXASC_CERT_MISMATCH;
   }
   if (error != CRYPTO_ERROR_SUCCESS || memcmp(actual, hash, size) != 0) {
      Log_Message("%s: '%s' does not match its pinned hash.\n", function, path);
      return JEXASC_CERT_MISMATCH;
   }
   return JEXASC_OK;
}

/* ---- Builders ---- */

xmlrpc_value *
JexaScNewParamArray(void)
{
   return NewValue("JexaScNewParamArray",
                   [](xmlrpc_env *env) { return gJexaScXmlRpc.arrayNew(env); });
}

xmlrpc_value *
JexaScBeginParams(xmlrpc_env *, const JexaScSession *session)
{
   xmlrpc_value *array = JexaScNewParamArray();
   if (array != nullptr && session != nullptr && session->sessionId != nullptr &&
       !JexaScAddString(array, session->sessionId)) {
      gJexaScXmlRpc.decref(array);
      array = nullptr;
   }
   return array;
}

namespace {

xmlrpc_value *
NewString(const char *text, const char *function)
{
   return NewValue(function, [&](xmlrpc_env *env) {
      return gJexaScXmlRpc.stringNew(env, text != nullptr ? text : "");
   });
}

xmlrpc_value *
NewInt(int32_t number, const char *function)
{
   return NewValue(function, [&](xmlrpc_env *env) { return gJexaScXmlRpc.intNew(env, number); });
}

xmlrpc_value *
NewInt64(int64_t number, const char *function)
{
   unsigned char bytes[8];
   uint64_t u = (uint64_t)number;
   for (int i = 0; i < 8; i++) {
      bytes[i] = (unsigned char)(u >> (8 * i));
   }
   return NewValue(
      function, [&](xmlrpc_env *env) { return gJexaScXmlRpc.base64New(env, sizeof bytes, bytes); });
}

}  // namespace

bool
JexaScAddString(xmlrpc_value *array, const char *text)
{
   return Append(array, NewString(text, "JexaScAddString"), "JexaScAddString");
}

bool
JexaScAddInt(xmlrpc_value *array, int32_t value)
{
   return Append(array, NewInt(value, "JexaScAddInt"), "JexaScAddInt");
}

bool
JexaScSetStructString(xmlrpc_value *structure, const char *member, const char *text)
{
   const char *function = "JexaScSetStructString";
   return Attach(structure, member, NewString(text, function), function);
}

bool
JexaScSetStructInt(xmlrpc_value *structure, const char *member, int32_t value)
{
   const char *function = "JexaScSetStructInt";
   return Attach(structure, member, NewInt(value, function), function);
}

bool
JexaScSetStructInt64(xmlrpc_value *structure, const char *member, int64_t value)
{
   const char *function = "JexaScSetStructInt64";
   return Attach(structure, member, NewInt64(value, function), function);
}

bool
JexaScAddIdName(xmlrpc_value *array, const JexaScIdName *idName)
{
   return AddRecord(array, idName, kIdName, Count(kIdName), "JexaScAddIdName");
}

bool
JexaScAddHostInfo(xmlrpc_value *array, const JexaScHostInfo *hostInfo)
{
   return AddRecord(array, hostInfo, kHostInfo, Count(kHostInfo), "JexaScAddHostInfo");
}

bool
JexaScAddPackage(xmlrpc_value *array, const JexaScPackage *package)
{
   return AddRecord(array, package, kPackage, Count(kPackage), "JexaScAddPackage");
}

bool
JexaScAddAccessEntry(xmlrpc_value *array, const JexaScAccessEntry *entry)
{
   return AddRecord(array, entry, kAccessEntry, Count(kAccessEntry), "JexaScAddAccessEntry");
}

bool
JexaScAddUserData(xmlrpc_value *array, const JexaScUserData *value)
{
   if (value == nullptr) {
      return AddRecord(array, nullptr, kUserData, 0, "JexaScAddUserData");
   }
   JexaScUserData sent = *value;
   sent.id = nullptr;   /* the id is the server's: sent as "" */
   return AddRecord(array, &sent, kUserData, Count(kUserData), "JexaScAddUserData");
}

bool
JexaScAddAuthPolicy(xmlrpc_value *array, const JexaScAuthPolicy *policy)
{
   return AddRecord(array, policy, kAuthPolicy, Count(kAuthPolicy), "JexaScAddAuthPolicy");
}

bool
JexaScAddAuthToken(xmlrpc_value *array, const JexaScAuthToken *token)
{
   const char *function = "JexaScAddAuthToken";
   xmlrpc_value *outer = NewStruct(function);
   if (outer == nullptr) {
      return false;
   }
   int32_t type = token != nullptr ? token->type : JEXASC_TOKEN_NONE;
   bool ok = JexaScSetStructInt(outer, "type", type);
   xmlrpc_value *inner = nullptr;
   const char *innerName = nullptr;
   if (ok && token != nullptr) {
      switch (type) {
      case JEXASC_TOKEN_CREDENTIALS:
         innerName = "ldap";
         ok = (inner = NewStruct(function)) != nullptr &&
              JexaScSetStructString(inner, "name", token->user) &&
              JexaScSetStructString(inner, "password", token->password) &&
              JexaScSetStructString(inner, "domain", token->domain);
         break;
      case JEXASC_TOKEN_PASSWORD:
         innerName = "password";
         ok = (inner = NewStruct(function)) != nullptr &&
              JexaScSetStructString(inner, "password", token->password);
         break;
      case JEXASC_TOKEN_TOKEN:
         innerName = "token";
         ok = (inner = NewStruct(function)) != nullptr &&
              JexaScSetStructString(inner, "token", token->token);
         break;
      default:
         break;
      }
   }
   if (ok && inner != nullptr) {
      ok = Attach(outer, innerName, inner, function);
      inner = nullptr;
   }
   if (inner != nullptr) {
      gJexaScXmlRpc.decref(inner);
   }
   if (!ok) {
      gJexaScXmlRpc.decref(outer);
      return false;
   }
   return Append(array, outer, function);
}

/* ---- Readers ---- */

JexaScStatus
JexaScReadArrayValue(xmlrpc_value *reply, int index, xmlrpc_value **out)
{
   *out = nullptr;
   if (reply == nullptr) {
      return JEXASC_CLIENT_FAILURE;
   }
   if (Faults([&](xmlrpc_env *env) {
          gJexaScXmlRpc.arrayReadItem(env, reply, (unsigned int)index, out);
       })) {
      *out = nullptr;
      return JEXASC_CLIENT_FAILURE;
   }
   return JEXASC_OK;
}

JexaScStatus
JexaScReadArrayString(xmlrpc_value *reply, int index, char **out)
{
   xmlrpc_value *item = nullptr;
   JexaScStatus status = JexaScReadArrayValue(reply, index, &item);
   return ReadAndRelease(status, item, ReadString, out);
}

JexaScStatus
JexaScReadArrayInt(xmlrpc_value *reply, int index, int32_t *out)
{
   xmlrpc_value *item = nullptr;
   JexaScStatus status = JexaScReadArrayValue(reply, index, &item);
   return ReadAndRelease(status, item, ReadInt, out);
}

JexaScStatus
JexaScReadStructString(xmlrpc_value *structure, const char *member, char **out)
{
   xmlrpc_value *value = nullptr;
   JexaScStatus status = ReadMember(structure, member, &value);
   return ReadAndRelease(status, value, ReadString, out);
}

JexaScStatus
JexaScReadStructInt(xmlrpc_value *structure, const char *member, int32_t *out)
{
   xmlrpc_value *value = nullptr;
   JexaScStatus status = ReadMember(structure, member, &value);
   return ReadAndRelease(status, value, ReadInt, out);
}

JexaScStatus
JexaScReadStructInt64(xmlrpc_value *structure, const char *member, int64_t *out)
{
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   xmlrpc_value *value = nullptr;
   JexaScStatus status = ReadMember(structure, member, &value);
   if (status != JEXASC_OK) {
      return status;
   }
   xmlrpc_env env;
   x.envInit(&env);
   size_t size = 0;
   x.readBase64Size(&env, value, &size);
   const unsigned char *bytes = nullptr;
   if (!env.fault_occurred && size == 8) {
      x.readBase64(&env, value, &size, &bytes);
   }
   if (env.fault_occurred || size != 8 || bytes == nullptr) {
      status = JEXASC_CLIENT_FAILURE;
   } else {
      uint64_t u = 0;
      for (int i = 0; i < 8; i++) {
         u |= (uint64_t)bytes[i] << (8 * i);
      }
      *out = (int64_t)u;
   }
   free(const_cast<unsigned char *>(bytes));
   x.envClean(&env);
   x.decref(value);
   return status;
}

JexaScStatus
JexaScReadPackage(xmlrpc_value *value, JexaScPackage *out)
{
   return ReadRecord(value, out, sizeof *out, kPackage, Count(kPackage));
}

JexaScStatus
JexaScReadAccessEntry(xmlrpc_value *value, JexaScAccessEntry *out)
{
   return ReadRecord(value, out, sizeof *out, kAccessEntry, Count(kAccessEntry));
}

JexaScStatus
JexaScReadUserData(xmlrpc_value *value, JexaScUserData *out)
{
   return ReadRecord(value, out, sizeof *out, kUserData, Count(kUserData));
}

JexaScStatus
JexaScReadAuthPolicy(xmlrpc_value *value, JexaScAuthPolicy *out)
{
   return ReadRecord(value, out, sizeof *out, kAuthPolicy, Count(kAuthPolicy));
}

JexaScStatus
JexaScReadInstanceInfo(xmlrpc_value *value, JexaScInstanceInfo *out)
{
   return ReadRecord(value, out, sizeof *out, kInstanceInfo, Count(kInstanceInfo));
}

JexaScStatus
JexaScReadServerInfo(xmlrpc_value *value, JexaScServerInfo *out)
{
   memset(out, 0, sizeof *out);
   xmlrpc_value *ldap = nullptr;
   JexaScStatus status = ReadMember(value, "ldap", &ldap);
   if (status != JEXASC_OK) {
      return status;
   }
   if ((status = JexaScReadStructInt(ldap, "directoryAuth", &out->directoryAuth)) != JEXASC_OK ||
       (status = JexaScReadStructInt(ldap, "usesLDAP", &out->usesLDAP)) != JEXASC_OK ||
       (status = JexaScReadStructInt(ldap, "directoryFlag", &out->directoryFlag)) != JEXASC_OK ||
       (status = JexaScReadStructString(ldap, "domain", &out->domain)) != JEXASC_OK ||
       (status = JexaScReadStructInt(value, "serverVersion", &out->serverVersion)) != JEXASC_OK) {
      free(out->domain);
      memset(out, 0, sizeof *out);
   }
   gJexaScXmlRpc.decref(ldap);
   return status;
}
