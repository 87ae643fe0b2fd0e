/*
 * jexaSc.h --
 *
 *    The management-server client: XML-RPC calls of the managed-desktop
 *    protocol over the XML-RPC client library, which is loaded at run time
 *    (JexaSc_Init) and never linked; the session record with its packed
 *    text form, authentication tokens, the protocol records, and the
 *    client's status codes 0-46 with their texts.
 *
 *    Every call returns a JexaScStatus: 0 success, the server's status, or
 *    the client's own (2 client-side failure, 5 invalid arguments or an
 *    unparsable reply, 6 no session, 7 already open, 38 server unreachable,
 *    39 pinned certificate mismatch, 41 connection dropped by the server,
 *    42 reply over the size limit). Out strings and arrays are new
 *    allocations owned by the caller; out records are filled in place and
 *    freed with their JexaSc_Free* function.
 */
#pragma once

#include <cstddef>
#include <cstdint>

typedef int JexaScStatus;

enum {
   JEXASC_OK = 0,
   JEXASC_NOT_CONFIGURED = 1,
   JEXASC_CLIENT_FAILURE = 2,
   JEXASC_BAD_VERSION = 4,
   JEXASC_INVALID_ARGS = 5,
   JEXASC_NO_SESSION = 6,
   JEXASC_ALREADY_OPEN = 7,
   JEXASC_TEMPLATE_REGISTERED = 25,
   JEXASC_UNREACHABLE = 38,
   JEXASC_CERT_MISMATCH = 39,
   JEXASC_CONNECTION_DROPPED = 41,
   JEXASC_REPLY_TOO_LARGE = 42,
   JEXASC_STATUS_COUNT = 47,
};

/* The protocol version the client speaks. */
enum { JEXASC_PROTOCOL_VERSION = 10 };

struct JexaScServerInfo {
   int32_t directoryAuth;     /* nonzero: users are authenticated against a directory */
   int32_t usesLDAP;
   int32_t directoryFlag;
   char *domain;              /* owned, may be NULL */
   int32_t serverVersion;     /* 10 for a session read from the older packed form */
   int32_t reserved1;
   int32_t reserved2;
};

/* A session, owned by its creator and freed with JexaSc_FreeSession. */
struct JexaScSession {
   char *sessionId;           /* NULL until opened */
   char *url;
   char *caCertPath;          /* the pinned server certificate file, may be NULL */
   uint8_t *certHash;         /* SHA-1 of that file */
   int32_t certHashLength;
   char *clientCertPath;
   char *clientKeyPath;
   char *clientKeyPassword;   /* a secret: wiped on free, never packed */
   bool connected;            /* the XML-RPC client has been set up */
   void *client;              /* the library's client */
   void *serverHandle;        /* the library's server information of url */
   JexaScServerInfo serverInfo;
};

enum {
   JEXASC_TOKEN_NONE = 0,
   JEXASC_TOKEN_CREDENTIALS = 1,   /* user, password, domain */
   JEXASC_TOKEN_PASSWORD = 2,      /* password */
   JEXASC_TOKEN_TOKEN = 3,         /* token */
};

struct JexaScAuthToken {
   int32_t type;
   char *user;
   char *password;
   char *domain;
   char *token;
};

struct JexaScIdName {
   char *uuid;
   char *name;
};

struct JexaScHostInfo {
   char *hostname;
   char *address;             /* dotted IPv4 */
};

struct JexaScPackage {
   char *uuid;
   char *templateId;
   char *name;
   int32_t usePkgValidDates;
   int64_t pkgValidFrom;
   int64_t pkgValidUntil;
   char *key;
   int32_t disabled;
   int32_t preview;
};

struct JexaScAccessEntry {
   char *data;
   char *name;
   int32_t type;              /* 0 user, 1 group, 2 token */
   int32_t useInstanceLimit;
   int32_t instanceLimit;
};

struct JexaScUserData {
   char *id;                  /* sent as "" */
   char *name;
   char *value;
   int32_t type;              /* 0 plain, 1 obfuscated */
};

struct JexaScAuthPolicy {
   int32_t instType;          /* 0 none, 1 ad, 2 token */
   int32_t authType;          /* 0 none, 1 ad, 2 password, 3 script */
   int32_t useInstanceLimit;
   int32_t instanceLimit;
   int32_t usePerUserInstanceLimit;
   int32_t perUserInstanceLimit;
   int32_t mvmtExpirationType; /* 0 none, 1 days, 2 dateRange */
   int64_t mvmtExpirationStart;
   int64_t mvmtExpirationEnd;
   int64_t reserved;
};

enum {
   JEXASC_INSTANCE_REVOKED = 1 << 0,
   JEXASC_INSTANCE_EXPIRED = 1 << 1,
   JEXASC_INSTANCE_REPLACED = 1 << 2,
   JEXASC_INSTANCE_PASSWORD_RESET = 1 << 16,
};

struct JexaScInstanceInfo {
   char *uuid;                /* instance id */
   char *packageId;
   char *text1;
   char *templateId;
   char *text2[3];
   int32_t number1;
   int64_t times[4];
   int32_t number2;
   int32_t usePkgValidDates;
   int64_t pkgValidFrom;
   int64_t pkgValidUntil;
   int64_t relativeExpiry;    /* negative: none */
   int32_t flags;             /* JEXASC_INSTANCE_* */
   char *text3[6];
   int32_t number3;
   int32_t preview;
   char *text4[9];
};

/* ---- Binding and status texts ---- */

/*
 * Loads the client library once per process (the first successful call;
 * later calls answer true at once). directory, when given, is searched
 * first. A failed load is tried again by the next call.
 */
bool JexaSc_Init(const char *directory);
/* The row's message with its identifier; NULL above 46. */
const char *JexaSc_ErrorMsg(JexaScStatus code);
/* The row's text without the identifier; NULL above 46. */
const char *JexaSc_ErrorText(JexaScStatus code);

/* ---- Sessions ---- */

/* A session with its client set up; the URL is formed from host, port and scheme. */
JexaScStatus JexaSc_SessionCreate(const char *caCertPath, const uint8_t *certHash,
                                  int32_t certHashLength, const char *clientCertPath,
                                  const char *clientKeyPath, const char *clientKeyPassword,
                                  const char *host, int32_t port, bool secure,
                                  JexaScSession **outSession);
/* A new, unconnected session record with copies of the arguments. */
JexaScStatus JexaSc_SessionNew(const char *caCertPath, const uint8_t *certHash,
                               int32_t certHashLength, const char *clientCertPath,
                               const char *clientKeyPath, const char *clientKeyPassword,
                               const char *url, JexaScSession **outSession);
void JexaSc_FreeSession(JexaScSession *session);
/* The packed text (16 fields); NULL for no session. The key password is never packed. */
char *JexaSc_SessionSerialize(const JexaScSession *session);
/* A new unconnected session from a packed text; NULL when it is not one. */
JexaScSession *JexaSc_SessionDeserialize(const char *text);
/* An unconnected copy of every field (key password included); NULL for NULL. */
JexaScSession *JexaSc_SessionClone(const JexaScSession *session);
/* The server information of the last successful open; NULL for no session. */
const JexaScServerInfo *JexaSc_ServerInfo(const JexaScSession *session);

/* ---- Authentication tokens ---- */

JexaScAuthToken *JexaSc_AuthTokenNewCredentials(const char *user, const char *password,
                                                const char *domain);
JexaScAuthToken *JexaSc_AuthTokenNewPassword(const char *password);
JexaScAuthToken *JexaSc_AuthTokenNewToken(const char *text);
/* 0 for no token or a complete one; 5 otherwise. */
JexaScStatus JexaSc_AuthTokenCheck(const JexaScAuthToken *token);
void JexaSc_FreeAuthToken(JexaScAuthToken *token);

/* ---- Freeing of out records ---- */

void JexaSc_FreeIdName(JexaScIdName *idName);
void JexaSc_FreePackage(JexaScPackage *package);
void JexaSc_FreeNameValueArray(JexaScAccessEntry *entries, int32_t count);
void JexaSc_FreeUserDataArray(JexaScUserData *values, int32_t count);
void JexaSc_FreeInstanceInfo(JexaScInstanceInfo *info);
void JexaSc_FreeAuthPolicy(JexaScAuthPolicy *policy);

/* ---- The calls ---- */

JexaScStatus JexaSc_OpenSession(JexaScSession *session, int32_t *inOutVersion);
JexaScStatus JexaSc_CloseSession(JexaScSession *session);
JexaScStatus JexaSc_SslCertsRetrieve(JexaScSession *session, char **outText);
JexaScStatus JexaSc_RegisterTemplate(JexaScSession *session, const JexaScIdName *idName);
JexaScStatus JexaSc_JexaDestroy(JexaScSession *session, const char *templateId);
JexaScStatus JexaSc_JexaDestroyPreview(JexaScSession *session, const char *templateId);
JexaScStatus JexaSc_PackageCreate(JexaScSession *session, const JexaScPackage *package);
JexaScStatus JexaSc_PackageUpdate(JexaScSession *session, const JexaScPackage *package);
JexaScStatus JexaSc_PackageInfo(JexaScSession *session, const char *packageId,
                                JexaScPackage *outPackage);
JexaScStatus JexaSc_AccessAdd(JexaScSession *session, const char *templateId,
                              const JexaScAccessEntry *entry);
JexaScStatus JexaSc_AccessRemove(JexaScSession *session, const char *templateId,
                                 const char *entryData);
JexaScStatus JexaSc_AccessQuery(JexaScSession *session, const char *templateId, int32_t flag,
                                JexaScAccessEntry **outEntries, int32_t *outCount);
JexaScStatus JexaSc_PolicySetStore(JexaScSession *session, const char *templateId,
                                   const char *vmPolicySet, const char *hostPolicySet,
                                   const JexaScAuthPolicy *authPolicy);
JexaScStatus JexaSc_PolicySetPublish(JexaScSession *session, const char *templateId);
JexaScStatus JexaSc_PolicySetRetrieveByJexa(JexaScSession *session, const char *templateId,
                                            int32_t flag, char **outVm, char **outHost,
                                            JexaScAuthPolicy *outAuthPolicy);
JexaScStatus JexaSc_PolicySetRetrieve(JexaScSession *session, const char *packageId,
                                      const char *instanceId, char **outVm, char **outHost,
                                      JexaScAuthPolicy *outAuthPolicy);
JexaScStatus JexaSc_UserDataAddByJexa(JexaScSession *session, const char *templateId,
                                      const JexaScUserData *value);
JexaScStatus JexaSc_UserDataAdd(JexaScSession *session, const char *packageId,
                                const JexaScUserData *value);
JexaScStatus JexaSc_UserDataListByJexa(JexaScSession *session, const char *templateId,
                                       JexaScUserData **outValues, int32_t *outCount);
JexaScStatus JexaSc_UserDataList(JexaScSession *session, const char *packageId,
                                 JexaScUserData **outValues, int32_t *outCount);
JexaScStatus JexaSc_AuthenticateManager(JexaScSession *session, const JexaScAuthToken *token);
JexaScStatus JexaSc_InstanceCreate(JexaScSession *session, const JexaScAuthToken *token,
                                   const char *packageId, const char *keyText,
                                   char **outInstanceId, char **outKeyText);
JexaScStatus JexaSc_InstanceInfo(JexaScSession *session, const char *instanceId,
                                 JexaScInstanceInfo *outInfo);
JexaScStatus JexaSc_InstanceGetStatus(JexaScSession *session, const char *instanceId,
                                      int32_t *outFlags);
JexaScStatus JexaSc_InstanceGetKey(JexaScSession *session, const JexaScAuthToken *token,
                                   const char *instanceId, char **outKeyText);
JexaScStatus JexaSc_InstanceVerify(JexaScSession *session, const char *instanceId);
JexaScStatus JexaSc_InstanceChangePassword(JexaScSession *session, const char *instanceId,
                                           const char *oldPassword, const char *newPassword);
JexaScStatus JexaSc_InstanceChangeCredentials(JexaScSession *session, const char *instanceId,
                                              const JexaScAuthToken *oldToken,
                                              const char *newPassword);
JexaScStatus JexaSc_InstanceSetHostInfo(JexaScSession *session, const char *instanceId,
                                        const JexaScHostInfo *hostInfo);
JexaScStatus JexaSc_InstanceGetMACAddress(JexaScSession *session, const char *instanceId,
                                          char **outAddress);
