/*
 * jexaScBind.cpp --
 *
 *    The binding of the management-server client to the XML-RPC client
 *    library: the library search and the once-per-process load with its
 *    table of 25 entry points, the set-up of a session's client (server
 *    address, TLS options, certificate pin), session creation from a host
 *    and port, and the 47 status texts.
 *
 *    The libraries are Debian's xmlrpc-c build with its curl transport. A
 *    session with a pinned certificate verifies the peer against that file
 *    (its host name is not checked: the pin stands for it); a session
 *    without one does not verify the peer.
 */
#include "policy/jexaScInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"

// JexaScLoadXmlRpc fills this table in one assignment once all 25 names are resolved, and the
// session functions call the library through it. Before that its slots hold no functions, so
// JexaScSessionConnect tests gLoaded first.
JexaScXmlRpcOps gJexaScXmlRpc;

// The order is a contract with the members of JexaScXmlRpcOps: name i is resolved into the i-th
// pointer-sized slot of that structure. Swapping two names still compiles and loads, but calls
// then reach the wrong function with the wrong arguments, so change both lists together.
const char *const kJexaScEntryNames[25] = {
   "xmlrpc_env_init",
   "xmlrpc_env_set_fault",
   "xmlrpc_DECREF",
   "xmlrpc_env_clean",
   "xmlrpc_client_create",
   "xmlrpc_client_destroy",
   "xmlrpc_client_setup_global_const",
   "xmlrpc_client_teardown_global_const",
   "xmlrpc_server_info_new",
   "xmlrpc_server_info_free",
   "xmlrpc_client_call2",
   "xmlrpc_client_event_loop_finish",
   "xmlrpc_array_read_item",
   "xmlrpc_read_int",
   "xmlrpc_read_string",
   "xmlrpc_struct_read_value",
   "xmlrpc_struct_set_value",
   "xmlrpc_array_new",
   "xmlrpc_string_new",
   "xmlrpc_array_append_item",
   "xmlrpc_int_new",
   "xmlrpc_struct_new",
   "xmlrpc_base64_new",
   "xmlrpc_read_base64",
   "xmlrpc_read_base64_size",
};

// Support libraries come first and the client last, so they are already loaded when the client is.
// The loader indexes this array by position and takes entry 3 as the module to resolve names from.
const char *const kJexaScLibraryNames[4] = {
   "libxmlrpc_util.so.3",
   "libxmlrpc_xmlparse.so.3",
   "libxmlrpc.so.3",
   "libxmlrpc_client.so.3",
};

namespace {

/* What the client tells the server about itself. */
const char kAppName[] = "pelqar-jexasc";
const char kAppVersion[] = "1.0";

/* The URL of a server: scheme, host, port. */
const char kUrlFormatSecure[] = "https://%s:%d/jexa/xmlrpc";
// Both formats take a string and then an int, because JexaSc_SessionCreate picks one of them at
// run time and passes the same host and port to either.
const char kUrlFormatPlain[] = "http://%s:%d/jexa/xmlrpc";

/* The process-wide load: set once every entry point is resolved; not locked. */
bool gLoaded = false;

// The number is stringised and joined to its neighbours as one literal: row 7 becomes
// "@&!*@*@(msg.jexasc.status.7)The session is already open." JexaScRowText depends on this exact
// shape, a seven-character marker followed by an identifier in parentheses.
#define JEXASC_MSG(n, text) "@&!*@*@(msg.jexasc.status." #n ")" text

// A status selects its row by position; the number inside the macro only goes into the identifier.
// Rows must therefore stay in numeric order without gaps, and a new status needs both a row at the
// end and a larger JEXASC_STATUS_COUNT.
const char *const kStatusRows[JEXASC_STATUS_COUNT] = {
   JEXASC_MSG(0, "Success."),
   JEXASC_MSG(1, "The management server has not been configured."),
   JEXASC_MSG(2, "The management-server client failed."),
   JEXASC_MSG(3, "The management server reported an internal error."),
   JEXASC_MSG(4, "The management server does not support this protocol version."),
   JEXASC_MSG(5, "Invalid arguments."),
   JEXASC_MSG(6, "There is no session with the management server."),
   JEXASC_MSG(7, "The session is already open."),
   JEXASC_MSG(8, "The session has expired."),
   JEXASC_MSG(9, "Access denied."),
   JEXASC_MSG(10, "The user name or password is incorrect."),
   JEXASC_MSG(11, "The user account is disabled."),
   JEXASC_MSG(12, "The user account is locked out."),
   JEXASC_MSG(13, "The user account has expired."),
   JEXASC_MSG(14, "The password must be changed."),
   JEXASC_MSG(15, "The password has expired."),
   JEXASC_MSG(16, "The user is not allowed to use this virtual machine."),
   JEXASC_MSG(17, "The instance limit has been reached."),
   JEXASC_MSG(18, "The template does not exist."),
   JEXASC_MSG(19, "The package does not exist."),
   JEXASC_MSG(20, "The activation credentials are incorrect."),
   JEXASC_MSG(21, "The instance does not exist."),
   JEXASC_MSG(22, "The instance already exists."),
   JEXASC_MSG(23, "The user data value does not exist."),
   JEXASC_MSG(24, "There is no MAC address in the pool."),
   JEXASC_MSG(25, "The template is already registered."),
   JEXASC_MSG(26, "The package is disabled."),
   JEXASC_MSG(27, "The template is outside its valid dates."),
   JEXASC_MSG(28, "The package is outside its valid dates."),
   JEXASC_MSG(29, "The access entry does not exist."),
   JEXASC_MSG(30, "The instance has been revoked, has expired or has been replaced."),
   JEXASC_MSG(31, "The instance key does not exist."),
   JEXASC_MSG(32, "The activation token is incorrect."),
   JEXASC_MSG(33, "The policy set does not exist."),
   JEXASC_MSG(34, "The policy set could not be stored."),
   JEXASC_MSG(35, "The template still has instances and cannot be removed."),
   JEXASC_MSG(36, "The directory server could not be reached."),
   JEXASC_MSG(37, "The MAC address pool is exhausted."),
   JEXASC_MSG(38, "The management server cannot be reached."),
   JEXASC_MSG(39, "The management server's certificate does not match the pinned certificate."),
   JEXASC_MSG(40, "The management server's certificate could not be retrieved."),
   JEXASC_MSG(41, "The management server closed the connection."),
   JEXASC_MSG(42, "The management server's reply is too large."),
   JEXASC_MSG(43, "The management server is busy."),
   JEXASC_MSG(44, "The per-user instance limit has been reached."),
   JEXASC_MSG(45, "The host information could not be stored."),
   JEXASC_MSG(46, "The directory option of the access policy cannot be published while "
                  "instances exist."),
};

#undef JEXASC_MSG

/* One load attempt, logged with the loader's error on failure. */
void *
JexaScLoadLibrary(const char *path)
{
   void *module = PlatDynLib_Load(path);
   if (module == nullptr) {
      // The error is read before anything is logged, since a later call could replace the loader's
      // last error.
      uint32_t error = PlatError_GetLast();
      Log_Message("JexaScLoadLibrary: could not load '%s': %s (%u).\n", path,
                  Err_CodeToText((Err_Number)error), error);
   }
   return module;
}

// Releases the first count handles and skips NULL ones. The array itself belongs to the caller and
// is left unchanged.
void
FreeLibraries(void *const *modules, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (modules[i] != nullptr) {
         PlatDynLib_Free(modules[i]);
      }
   }
}

}  // namespace

// All or nothing: on any failure the handles taken so far are released, gJexaScXmlRpc is untouched
// and false is returned. On success the six handles are deliberately not released, because the
// table's pointers lead into the loaded client library.
bool
JexaScLoadXmlRpc(const char *directory)
{
   /* Three support libraries, then the client three times (one module, three loads). */
   void *modules[6] = {};
   for (size_t i = 0; i < 6; i++) {
      // Indexes 0 to 5 map to names 0, 1, 2, 3, 3, 3, so modules[3] is the first handle of the
      // client library.
      const char *name = kJexaScLibraryNames[i < 3 ? i : 3];
      modules[i] = JexaScLoadLibraryFromDirs(name, directory);
      if (modules[i] == nullptr) {
         printf("JexaSc: could not load the XML-RPC library %s.\n", name);
         fflush(stdout);
         // Only entries below i hold handles. If the load at i = 4 fails, for example, modules 0
         // to 3 are released.
         FreeLibraries(modules, i);
         return false;
      }
   }
   /* Resolved aside: a table already in use stays whole when this load fails. */
   void *client = modules[3];
   JexaScXmlRpcOps table;
   // The structure is treated as an array of 25 pointers so that one loop can fill it. The
   // assertion below checks the total size only, not that the order of members agrees with the
   // names.
   void **slots = reinterpret_cast<void **>(&table);
   static_assert(sizeof table == 25 * sizeof(void *), "one slot per entry point");
   for (size_t i = 0; i < 25; i++) {
      slots[i] = PlatDynLib_GetProc(client, kJexaScEntryNames[i]);
      if (slots[i] == nullptr) {
         uint32_t error = PlatError_GetLast();
         printf("JexaSc: entry point %s not found in the XML-RPC client library (%u).\n",
                kJexaScEntryNames[i], error);
         fflush(stdout);
         Log_Warning("JexaSc_Init: entry point %s not found (%u).\n", kJexaScEntryNames[i],
                     error);
         FreeLibraries(modules, 6);
         return false;
      }
   }
   gJexaScXmlRpc = table;
   return true;
}

namespace {

/* The session's path in the host's form; NULL logged when it cannot be given. */
char *
JexaScLocalPath(const char *path)
{
   /* Paths are UTF-8 on this host: every path is representable. */
   char *local = strdup(path);
   if (local == nullptr) {
      Log_Message("JexaScLocalPath: could not convert path '%s'.\n", path);
   }
   return local;
}

void
LogFault(const char *function, const xmlrpc_env *env)
{
   Log_Message("%s: XML-RPC fault %d: %s\n", function, env->fault_code,
               env->fault_string != nullptr ? env->fault_string : "");
}

}  // namespace

// Tries the places in order and returns the first module that loads: the given directory, the
// directory of the executable, then the bare name, which leaves the search to the system loader.
// Each failed attempt is logged, so such lines can also appear before a successful load. The
// caller owns the returned handle.
void *
JexaScLoadLibraryFromDirs(const char *name, const char *directory)
{
   if (directory != nullptr && *directory != '\0') {
      const std::string dir = directory;
      // With directory "/opt/x" and name "libxmlrpc.so.3" this gives
      // "/opt/x/lib/libxmlrpc.so.3/libxmlrpc.so.3", then "/opt/x/libxmlrpc.so.3/libxmlrpc.so.3",
      // then "/opt/x/libxmlrpc.so.3".
      const std::string candidates[3] = {
         dir + "/lib/" + name + "/" + name,
         dir + "/" + name + "/" + name,
         dir + "/" + name,
      };
      for (const std::string &path : candidates) {
         if (void *module = JexaScLoadLibrary(path.c_str())) {
            return module;
         }
      }
   }
   char *exe = Win32U_GetModuleFileName(nullptr);
   if (exe == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   char *slash = strrchr(exe, '/');
   // The length includes the slash: "/usr/bin/app" has its last slash at index 8, so nine
   // characters, "/usr/bin/", are kept and the library name can be appended directly. A path
   // without a slash falls back to the current directory.
   std::string beside = slash != nullptr ? std::string(exe, slash + 1 - exe) : std::string("./");
   free(exe);
   beside += name;
   Log_Message("JexaScLoadLibraryFromDirs: trying '%s'.\n", beside.c_str());
   if (void *module = JexaScLoadLibrary(beside.c_str())) {
      return module;
   }
   return JexaScLoadLibrary(name);
}

bool
JexaSc_Init(const char *directory)
{
   // Once loaded, the directory argument has no effect, so the first successful call decides which
   // libraries the process uses.
   if (gLoaded) {
      return true;
   }
   Log_Message("JexaSc_Init: loading the XML-RPC client library%s%s.\n",
               directory != nullptr ? " from " : "", directory != nullptr ? directory : "");
   gLoaded = JexaScLoadXmlRpc(directory);
   return gLoaded;
}

// Negative codes also give NULL. The range test matters because a status can come from the server
// and need not have a row. The returned text is static and must not be freed.
const char *
JexaSc_ErrorMsg(JexaScStatus code)
{
   return code >= 0 && code < JEXASC_STATUS_COUNT ? kStatusRows[code] : nullptr;
}

// Returns a pointer into the row just past the first closing parenthesis, so
// "@&!*@*@(msg.jexasc.status.5)Invalid arguments." yields "Invalid arguments." Text without the
// marker, or with no closing parenthesis, comes back whole. Nothing is allocated.
const char *
JexaScRowText(const char *row)
{
   static const char kMarker[] = "@&!*@*@";
   // Reading row[7] stays within the string: when the first seven characters match, index 7 is at
   // worst the terminator.
   if (strncmp(row, kMarker, 7) == 0 && row[7] == '(') {
      const char *close = strchr(row, ')');
      if (close != nullptr) {
         return close + 1;
      }
   }
   return row;
}

const char *
JexaSc_ErrorText(JexaScStatus code)
{
   const char *row = JexaSc_ErrorMsg(code);
   return row != nullptr ? JexaScRowText(row) : nullptr;
}

// Builds the server information and then the library client, and stores both in the session.
// JexaSc_Init must have succeeded first. After envInit every path runs to the single exit at the
// end, with status deciding which steps are skipped, so the environment and the local paths are
// released on failure too.
JexaScStatus
JexaScSessionConnect(JexaScSession *session)
{
   const char *function = "JexaScSessionConnect";
   if (session == nullptr) {
      return JEXASC_INVALID_ARGS;
   }
   if (!gLoaded) {
      Log_Message("%s: the XML-RPC client library is not loaded.\n", function);
      return JEXASC_CLIENT_FAILURE;
   }
   const JexaScXmlRpcOps &x = gJexaScXmlRpc;
   xmlrpc_env env;
   x.envInit(&env);
   JexaScStatus status = JEXASC_OK;
   char *caPath = nullptr;
   char *certPath = nullptr;
   char *keyPath = nullptr;
   xmlrpc_client *client = nullptr;
   // A handle left by an earlier attempt is reused. If a later step fails, the handle stays in the
   // session until JexaScSessionDisconnect releases it.
   if (session->serverHandle == nullptr) {
      session->serverHandle = x.serverInfoNew(&env, session->url);
      if (env.fault_occurred) {
         LogFault(function, &env);
         session->serverHandle = nullptr;
         status = JEXASC_CLIENT_FAILURE;
      }
   }
   const struct {
      const char *path;
      char **local;
   } paths[] = {
      {session->caCertPath, &caPath},
      {session->clientCertPath, &certPath},
      {session->clientKeyPath, &keyPath},
   };
   for (const auto &p : paths) {
      // A NULL path is not an error: its local copy stays NULL and the matching option is left
      // unset. After the first failure no further path is copied.
      if (status == JEXASC_OK && p.path != nullptr &&
          (*p.local = JexaScLocalPath(p.path)) == nullptr) {
         status = JEXASC_CLIENT_FAILURE;
      }
   }
   if (status == JEXASC_OK) {
      struct xmlrpc_curl_xportparms curl;
      memset(&curl, 0, sizeof curl);
      curl.network_interface = nullptr;
      curl.no_ssl_verifypeer = session->caCertPath == nullptr;
      curl.no_ssl_verifyhost = true;
      curl.user_agent = nullptr;
      curl.ssl_cert = certPath;
      curl.sslcerttype = nullptr;
      curl.sslcertpasswd = nullptr;
      curl.sslkey = keyPath;
      curl.sslkeytype = nullptr;
      curl.sslkeypasswd = session->clientKeyPassword;
      curl.sslengine = nullptr;
      curl.sslengine_default = false;
      // In libcurl's terms this asks for TLS 1.x, not for version 1.0 alone.
      curl.sslversion = XMLRPC_SSLVERSION_TLSv1;
      curl.cainfo = caPath;
      struct xmlrpc_clientparms params;
      memset(&params, 0, sizeof params);
      params.transport = "curl";
      params.transportparmsP = &curl;
      // The size tells the library which members the caller has filled in: everything up to and
      // including cainfo. An option set in a member after cainfo would be ignored unless this size
      // is extended to cover it.
      params.transportparm_size = XMLRPC_CXPSIZE(cainfo);
      // The global set-up has to precede client creation. Each successful one is balanced by one
      // teardown, either below when creation fails or in JexaScSessionDisconnect.
      x.setupGlobal(&env);
      if (env.fault_occurred) {
         LogFault(function, &env);
         status = JEXASC_CLIENT_FAILURE;
      } else {
         x.clientCreate(&env, 0, kAppName, kAppVersion, &params,
                        XMLRPC_CPSIZE(transportparm_size), &client);
         if (env.fault_occurred) {
            LogFault(function, &env);
            x.teardownGlobal();
            status = JEXASC_CLIENT_FAILURE;
         } else {
            // The client is stored only after creation succeeded, because a non-NULL client is
            // what makes JexaScSessionDisconnect destroy it and undo the global set-up.
            session->client = client;
            session->connected = true;
         }
      }
   }
   free(caPath);
   free(certPath);
   free(keyPath);
   // This comes after all fault logging, because the fault text belongs to the environment and is
   // released here.
   x.envClean(&env);
   return status;
}

// Undoes JexaScSessionConnect and also handles a partly connected session, testing each handle
// separately. Cleared handles make a second call harmless, and a session that was never connected
// does not touch the library table. The session must not be NULL.
void
JexaScSessionDisconnect(JexaScSession *session)
{
   if (session->client != nullptr) {
      // The client goes before the global teardown, the reverse of the order in which they were
      // set up.
      gJexaScXmlRpc.clientDestroy(static_cast<xmlrpc_client *>(session->client));
      gJexaScXmlRpc.teardownGlobal();
      session->client = nullptr;
   }
   if (session->serverHandle != nullptr) {
      gJexaScXmlRpc.serverInfoFree(static_cast<xmlrpc_server_info *>(session->serverHandle));
      session->serverHandle = nullptr;
   }
   session->connected = false;
}

// Creates the record, connects it and hands it over only when both steps succeed. After the
// argument check *outSession is NULL on every failure; when the arguments are rejected it is not
// written at all. No request is sent to open the session here; that is left to JexaSc_OpenSession.
JexaScStatus
JexaSc_SessionCreate(const char *caCertPath, const uint8_t *certHash, int32_t certHashLength,
                     const char *clientCertPath, const char *clientKeyPath,
                     const char *clientKeyPassword, const char *host, int32_t port, bool secure,
                     JexaScSession **outSession)
{
   const char *function = "JexaSc_SessionCreate";
   if (outSession == nullptr || host == nullptr || port < 1) {
      Log_Message("%s: invalid arguments.\n", function);
      return JEXASC_INVALID_ARGS;
   }
   *outSession = nullptr;
   char url[1024];
   snprintf(url, sizeof url, secure ? kUrlFormatSecure : kUrlFormatPlain, host, port);
   JexaScSession *session = nullptr;
   JexaScStatus status = JexaSc_SessionNew(caCertPath, certHash, certHashLength, clientCertPath,
                                           clientKeyPath, clientKeyPassword, url, &session);
   if (status != JEXASC_OK) {
      Log_Message("%s: could not create the session: %d.\n", function, status);
      return status;
   }
   status = JexaScSessionConnect(session);
   if (status != JEXASC_OK) {
      Log_Message("%s: could not set up the client: %d.\n", function, status);
      // The record is still owned here and may already hold the server information, so it is freed
      // as a whole session.
      JexaSc_FreeSession(session);
      return status;
   }
   *outSession = session;
   return JEXASC_OK;
}
