/*
 * jexaScInt.h --
 *
 *    Inside the management-server client: the table of the XML-RPC client
 *    library's entry points (filled by JexaSc_Init; the library's headers
 *    give their types only, nothing links it), the library search, and the
 *    parameter builders and reply readers the calls share.
 */
#pragma once

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include "policy/jexaSc.h"

/*
 * The 25 entry points, in the order they are resolved.
 *
 * Filled by resolving the client library's entry points (JexaScLoadXmlRpc,
 * jexaScBind.cpp).
 */
struct JexaScXmlRpcOps {
   decltype(&::xmlrpc_env_init) envInit;
   decltype(&::xmlrpc_env_set_fault) envSetFault;          /* resolved, never called */
   decltype(&::xmlrpc_DECREF) decref;
   decltype(&::xmlrpc_env_clean) envClean;
   decltype(&::xmlrpc_client_create) clientCreate;
   decltype(&::xmlrpc_client_destroy) clientDestroy;
   decltype(&::xmlrpc_client_setup_global_const) setupGlobal;
   decltype(&::xmlrpc_client_teardown_global_const) teardownGlobal;
   decltype(&::xmlrpc_server_info_new) serverInfoNew;
   decltype(&::xmlrpc_server_info_free) serverInfoFree;
   decltype(&::xmlrpc_client_call2) call2;
   decltype(&::xmlrpc_client_event_loop_finish) eventLoopFinish;  /* resolved, never called */
   decltype(&::xmlrpc_array_read_item) arrayReadItem;
   decltype(&::xmlrpc_read_int) readInt;
   decltype(&::xmlrpc_read_string) readString;
   decltype(&::xmlrpc_struct_read_value) structReadValue;
   decltype(&::xmlrpc_struct_set_value) structSetValue;
   decltype(&::xmlrpc_array_new) arrayNew;
   decltype(&::xmlrpc_string_new) stringNew;
   decltype(&::xmlrpc_array_append_item) arrayAppendItem;
   decltype(&::xmlrpc_int_new) intNew;
   decltype(&::xmlrpc_struct_new) structNew;
   decltype(&::xmlrpc_base64_new) base64New;
   decltype(&::xmlrpc_read_base64) readBase64;
   decltype(&::xmlrpc_read_base64_size) readBase64Size;
};

/* The table; valid once JexaSc_Init has succeeded. */
extern JexaScXmlRpcOps gJexaScXmlRpc;

/* The names of the entry points, in the table's order. */
extern const char *const kJexaScEntryNames[25];

/* The libraries loaded, in order: three support libraries, then the client. */
extern const char *const kJexaScLibraryNames[4];

/*
 * One library: the directory (when given) in its three layouts, the
 * program's directory, then the bare name through the host's loader.
 * NULL when none loads (every attempt logged).
 */
void *JexaScLoadLibraryFromDirs(const char *name, const char *directory);

/* Loads the libraries and resolves the table (not the process-wide flag): false logged. */
bool JexaScLoadXmlRpc(const char *directory);

/* Sets up a session's XML-RPC client: 0, 2 or 5. */
JexaScStatus JexaScSessionConnect(JexaScSession *session);

/* 0 when the file's SHA-1 digest equals hash, else 39. */
JexaScStatus JexaScCheckCertFile(const char *path, const uint8_t *hash, int32_t hashLength);

/* ---- Builders: a fault is logged and the parameter stays out (false). ---- */

xmlrpc_value *JexaScNewParamArray(void);
/* A new array holding the session id when the session has one; NULL on a fault. */
xmlrpc_value *JexaScBeginParams(xmlrpc_env *env, const JexaScSession *session);
bool JexaScAddString(xmlrpc_value *array, const char *text);
bool JexaScAddInt(xmlrpc_value *array, int32_t value);
bool JexaScSetStructString(xmlrpc_value *structure, const char *member, const char *text);
bool JexaScSetStructInt(xmlrpc_value *structure, const char *member, int32_t value);
bool JexaScSetStructInt64(xmlrpc_value *structure, const char *member, int64_t value);
bool JexaScAddIdName(xmlrpc_value *array, const JexaScIdName *idName);
bool JexaScAddHostInfo(xmlrpc_value *array, const JexaScHostInfo *hostInfo);
bool JexaScAddPackage(xmlrpc_value *array, const JexaScPackage *package);
bool JexaScAddAccessEntry(xmlrpc_value *array, const JexaScAccessEntry *entry);
bool JexaScAddUserData(xmlrpc_value *array, const JexaScUserData *value);
bool JexaScAddAuthPolicy(xmlrpc_value *array, const JexaScAuthPolicy *policy);
bool JexaScAddAuthToken(xmlrpc_value *array, const JexaScAuthToken *token);

/* ---- Readers: 0, or 2 when the item or member is missing or of another type. ---- */

JexaScStatus JexaScReadArrayString(xmlrpc_value *reply, int index, char **out);
JexaScStatus JexaScReadArrayInt(xmlrpc_value *reply, int index, int32_t *out);
/* The array's item (a new reference to release); 2 when there is none. */
JexaScStatus JexaScReadArrayValue(xmlrpc_value *reply, int index, xmlrpc_value **out);
JexaScStatus JexaScReadStructString(xmlrpc_value *structure, const char *member, char **out);
JexaScStatus JexaScReadStructInt(xmlrpc_value *structure, const char *member, int32_t *out);
JexaScStatus JexaScReadStructInt64(xmlrpc_value *structure, const char *member, int64_t *out);
JexaScStatus JexaScReadPackage(xmlrpc_value *value, JexaScPackage *out);
JexaScStatus JexaScReadAccessEntry(xmlrpc_value *value, JexaScAccessEntry *out);
JexaScStatus JexaScReadUserData(xmlrpc_value *value, JexaScUserData *out);
JexaScStatus JexaScReadAuthPolicy(xmlrpc_value *value, JexaScAuthPolicy *out);
JexaScStatus JexaScReadInstanceInfo(xmlrpc_value *value, JexaScInstanceInfo *out);
JexaScStatus JexaScReadServerInfo(xmlrpc_value *value, JexaScServerInfo *out);

/* Destroys a session's client (with the process-wide tear-down) and server handle. */
void JexaScSessionDisconnect(JexaScSession *session);

/* A status row's text without its message identifier (the row itself without one). */
const char *JexaScRowText(const char *row);

/* The two packed layouts (fields as split); NULL logged when they do not make a session. */
JexaScSession *JexaScSessionParseV2(char **fields, size_t count);
JexaScSession *JexaScSessionParseV1(char **fields, size_t count);
