/*
 * policyServer.cpp --
 *
 *    The policy layer's link to the management server: the session of a
 *    server-managed state (created from the policy's server settings,
 *    opened, packed into "metadata/session" for offline use, closed), the
 *    refresh of the policy set and the instance record inside one VMDB
 *    transaction that is committed only when the server answered, and the
 *    mapping of every client status into a policy result and a user
 *    message (PolicyHandleJexaScError), which also decides when a lost
 *    server is tolerated because the cached policies are still valid.
 *
 *    The instance calls (create, verify, keys, password, MAC pool, host
 *    information, customization values) are in policyServerInstance.cpp.
 *    Everything runs on the thread that owns the state; the session
 *    belongs to the state.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionary.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/base64.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdb.h"

// True as soon as a session object exists, which is weaker than an open session: an object that
// was created but not opened has no sessionId yet, and PolicyServerStartSession tests for that
// separately.
bool
Policy_HasServer(const PolicyState *state)
{
   return state != nullptr && state->session != nullptr;
}

// Maps a setting's text to a POLICY_AUTH_* number, ignoring case. Several names share one type:
// "token" and "tokenList" both give POLICY_AUTH_PASSWORD, so the way back through
// Policy_AuthTypeToString yields "password" and not the text that was read. A null or unknown name
// gives -1, which callers must test before using the result as a type.
int
Policy_AuthTypeFromString(const char *text)
{
   static const struct {
      const char *name;
      int type;
   } names[] = {
      {"", POLICY_AUTH_NONE},           {"none", POLICY_AUTH_NONE},
      {"script", POLICY_AUTH_SCRIPT},   {"password", POLICY_AUTH_PASSWORD},
      {"token", POLICY_AUTH_PASSWORD},  {"tokenList", POLICY_AUTH_PASSWORD},
      {"ad", POLICY_AUTH_AD},
   };
   for (const auto &n : names) {
      if (text != nullptr && strcasecmp(text, n.name) == 0) {
         return n.type;
      }
   }
   return -1;
}

// The number is used directly as the table index, so the order of the names has to follow the
// POLICY_AUTH_* values, with POLICY_AUTH_AD as the last one. A new type needs both a new entry and
// a new upper bound. Out-of-range numbers give NULL. The strings are static and must not be freed.
const char *
Policy_AuthTypeToString(int type)
{
   static const char *const kNames[] = {"none", "script", "password", "ad"};
   return type >= 0 && type <= POLICY_AUTH_AD ? kNames[type] : nullptr;
}

// The server numbers its authentication types in another order than POLICY_AUTH_*: here 1 is "ad"
// and 3 is "script", while Policy_AuthTypeToString has "script" at 1 and "ad" at 3. A number from
// JexaScAuthPolicy must therefore pass through this table and not be taken for a local type.
// Unknown numbers give NULL, which PolicyServerGetPolicySet turns into POLICY_BAD_VALUE.
const char *
PolicyServerAuthTypeName(int number)
{
   static const char *const kNames[] = {"none", "ad", "password", "script"};
   return number >= 0 && number < 4 ? kNames[number] : nullptr;
}

// A third numbering, for activation only: 0, 1 and 2 are known and 2 means "token". Unknown
// numbers give NULL as in PolicyServerAuthTypeName.
const char *
PolicyServerActivationTypeName(int number)
{
   static const char *const kNames[] = {"none", "ad", "token"};
   return number >= 0 && number < 3 ? kNames[number] : nullptr;
}

// The list names the codes that prove the server answered, and everything else counts as a lost
// connection. So 10 (bad credentials) and 39 (certificate) are answers, while 4, 6, 38, negative
// codes and codes from 40 up are connection errors. A new client code outside 7 to 37 falls on the
// connection side by default, where the cache may cover it.
bool
PolicyJexaScIsConnectionError(int code)
{
   return !(code == 0 || code == 2 || (code >= 7 && code <= 37) || code == 39);
}

// Gives the system text for a code as one log line, without carriage returns and line feeds. The
// result lives in a static buffer: the next call overwrites it, it must not be freed, and two
// threads must not call this at once. A code without a text gives an empty string.
char *
PolicyWin32ErrorText(int code)
{
   static char buffer[1024];
   char *text = Err_Win32ErrorText((Err_Number)code);
   size_t n = 0;
   // The test on n + 1 keeps the last byte free for the terminator, so a text longer than 1023
   // characters is cut.
   for (const char *p = text != nullptr ? text : ""; *p != '\0' && n + 1 < sizeof buffer; p++) {
      if (*p != '\r' && *p != '\n') {
         buffer[n++] = *p;
      }
   }
   buffer[n] = '\0';
   free(text);
   return buffer;
}

namespace {

const char *const kFunctionHandle = "PolicyHandleJexaScError";

/* The message of a mapped code (a new localized string), or NULL. */
char *
JexaScCodeMessage(PolicyState *state, int code, int32_t instanceFlags)
{
   // Every text returned here is newly allocated and belongs to the caller. Most of these codes
   // share POLICY_SERVER_ERROR in JexaScCodeStatus, so for them the message is the only thing that
   // tells the user what went wrong.
   switch (code) {
   case 4: {
      const char *product = ProductState_GetName();
      return Msg_FormatAlloc(
         "@&!*@*@(msg.policy.jexaScProtocol)The Jexa Management Server used for this Jexa "
         "instance is incompatible with this version of %s. Please contact your Jexa "
         "administrator.",
         product != nullptr ? product : "");
   }
   // Has no text on purpose of the mapping: the caller sees POLICY_NO_SESSION and an untouched
   // message.
   case 6:
      return nullptr;
   case 10:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.authenticationFailed)The credentials that you "
                             "entered are invalid.");
   case 11:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.userAccountDisabled)Your user account is "
                             "disabled. Please contact your Jexa administrator.");
   case 12:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.userAccountLockout)Your user account has been "
                             "locked out. Please contact your Jexa administrator.");
   case 13:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.userAccountExpired)Your user account has "
                             "expired. Please contact your Jexa administrator.");
   case 14:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.mustChangePassword)You must change your "
                             "password before using this Jexa instance.");
   case 15:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.passwordExpired)Your password is expired. You "
                             "must change it before using this Jexa instance.");
   case 18:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.masterDoesNotExist)The Jexa virtual machine "
                             "for this Jexa instance no longer exists on the Jexa Management "
                             "Server. Please contact your Jexa administrator.");
   case 19:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.packageDoesNotExist)The package for this Jexa "
                             "instance no longer exists on the Jexa Management Server. Please "
                             "contact your Jexa administrator.");
   case 20:
   case 32:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.activationFailed)The activation credentials "
                             "that you entered are invalid.");
   case 21:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.instanceDoesNotExist)This Jexa instance no "
                             "longer exists on the Jexa Management Server. Please contact your "
                             "Jexa administrator.");
   // The code alone does not say what happened to the instance; the flags do. Revoked is tested
   // before expired, in the same order as in JexaScCodeStatus, so that text and status agree when
   // both bits are set. An instance that is only replaced gets no text, just the status.
   case 30:
      if (instanceFlags & JEXASC_INSTANCE_REVOKED) {
         return Msg_FormatAlloc("@&!*@*@(msg.policy.instanceRevoked)This Jexa has been revoked "
                                "by the Jexa administrator.");
      }
      if (instanceFlags & JEXASC_INSTANCE_EXPIRED) {
         return PolicyExpirationMessage(state, false);
      }
      return nullptr;
   case 37:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.jexaScMacPoolExhausted)The MAC pool for this "
                             "Jexa has been exhausted. Please contact your Jexa administrator.");
   case 38:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.unavailableServerMsg)This Jexa has been unable "
                             "to contact its Jexa Management Server. Check your network "
                             "connection and try again, or contact your Jexa administrator.");
   case 39:
      return Msg_FormatAlloc("@&!*@*@(msg.policy.jexaScCertHash)The certificate for the Jexa "
                             "Management Server appears to have been tampered with.");
   // The client's own text is passed as an argument and not as the format, so that a percent sign
   // in it is printed and not interpreted.
   default: {
      const char *own = JexaSc_ErrorMsg(code);
      return own != nullptr ? Msg_FormatAlloc("%s", own) : nullptr;
   }
   }
}

// Turns a client code into the policy layer's result. It has no side effects, so
// PolicyHandleJexaScError can use the status before it decides about messages and the cache.
int
JexaScCodeStatus(int code, int32_t instanceFlags)
{
   switch (code) {
   case 0:
      return POLICY_OK;
   case 6:
      return POLICY_NO_SESSION;
   case 10:
   case 20:
   case 32:
      return POLICY_WRONG_KEY;
   case 14:
   case 15:
      return POLICY_MUST_CHANGE_PASSWORD;
   // The first matching flag wins: revoked, then expired, then replaced. With both the revoked and
   // the replaced bit set the result is POLICY_REVOKED. With none of the three set the result is
   // POLICY_OK, so a caller that passes 0 for the flags does not see code 30 as a failure.
   case 30:
      if (instanceFlags & JEXASC_INSTANCE_REVOKED) {
         return POLICY_REVOKED;
      }
      if (instanceFlags & JEXASC_INSTANCE_EXPIRED) {
         return POLICY_EXPIRED;
      }
      if (instanceFlags & JEXASC_INSTANCE_REPLACED) {
         return POLICY_REPLACED;
      }
      return POLICY_OK;
   case 38:
      return POLICY_SERVER_UNAVAILABLE;
   case 39:
      return POLICY_BAD_CERTIFICATE;
   // Collects the codes that need no special reaction from callers, such as 4, 11 to 13, 18, 19,
   // 21 and 37.
   default:
      return POLICY_SERVER_ERROR;
   }
}

/* The message a connection failure leaves once the cache no longer covers it. */
char *
CacheExpiredMessage(PolicyState *state, int code, int32_t instanceFlags, char *expiryText,
                    int32_t lifetime, int64_t expireTime)
{
   // Code 38 says no more than that the server is away, so it skips its own text in favour of the
   // longer one below, which can also tell for how long. Other codes keep their specific text when
   // they have one.
   if (code != 38) {
      if (char *text = JexaScCodeMessage(state, code, instanceFlags)) {
         return text;
      }
   }
   char *duration = nullptr;
   // The time of the last contact is not stored; it is worked back from the expiry. The lifetime
   // is in minutes and the times are in seconds: with a lifetime of 1440 and an expiry at 1000000
   // the last contact was at 913600, and at time 1003600 the message speaks of 90000 seconds. The
   // cast comes before the multiplication because a large lifetime times 60 would not fit in 32
   // bits. Without both values no duration is given.
   if (lifetime > 0 && expireTime > 0) {
      int64_t lastContact = expireTime - (int64_t)lifetime * 60;
      duration = Policy_FormatDurationSeconds(Policy_GetCurrentTimeSec() - lastContact);
   }
   const char *expiry = expiryText != nullptr ? expiryText : "";
   char *text;
   if (duration != nullptr) {
      text = Msg_FormatAlloc("@&!*@*@(msg.policy.cacheExpiredEx)This Jexa has been unable to "
                             "contact its Jexa Management Server for %s. Check your network "
                             "connection and try again, or contact your Jexa administrator. %s",
                             duration, expiry);
   } else {
      text = Msg_FormatAlloc("@&!*@*@(msg.policy.unavailableServer)This Jexa has been unable to "
                             "contact its Jexa Management Server. Check your network connection "
                             "and try again, or contact your Jexa administrator. %s",
                             expiry);
   }
   free(duration);
   return text;
}

}  // namespace

// The one place where a client code gains meaning. It records whether the server answered, flags a
// needed password change, and lets a valid cache turn a connection error into POLICY_OK if
// allowCache is set. The message may be null; otherwise it must point to null or to an allocated
// string, and a new text put there belongs to the caller. Because a tolerated failure also returns
// POLICY_OK, callers that need the server's data must test the client code as well as the result.
int
PolicyHandleJexaScError(PolicyState *state, int code, bool allowCache, int32_t instanceFlags,
                        char **message)
{
   int status = JexaScCodeStatus(code, instanceFlags);
   /* Set at once: the protocol mismatch and an expired instance. */
   char *early = nullptr;
   // Remembers that the text in *message came from this call, so that the cache branch removes
   // only that text and not one the caller had before.
   bool setEarly = false;
   // The text is built ahead of the property updates and the cache decision. If the caller already
   // has a message, or wants none, the new one is released again a few lines below.
   if (code == 4 || (code == 30 && status == POLICY_EXPIRED)) {
      early = JexaScCodeMessage(state, code, instanceFlags);
   }
   if (message != nullptr && early != nullptr && *message == nullptr) {
      *message = early;
      early = nullptr;
      setEarly = true;
   }
   free(early);

   // Codes 14 and 15 end up here. The flag is stored so that the need for a new password outlasts
   // this call, but not while the machine still needs activation.
   if (status == POLICY_MUST_CHANGE_PASSWORD) {
      PolicyMVMAction *action = Policy_GetMVMAction(state);
      if (action != nullptr && !action->needsActivation) {
         Policy_SetProperties(state, POLICY_PROP_NEEDS_PW_CHANGE, 1, POLICY_PROP_END);
      }
      free(action);
   }
   // Written on every call, successes included, so the property always tells about the latest
   // client call. PolicyServerGetAllPolicies, PolicyServerHandleCommit and
   // PolicyServerVerifyInstance read it to learn whether the server was reached. A failed write is
   // logged and does not change the result.
   bool connectionError = PolicyJexaScIsConnectionError(code);
   if (Policy_SetProperties(state, POLICY_PROP_SERVER_CONNECTED, connectionError ? 0 : 1,
                            POLICY_PROP_END) != POLICY_OK) {
      Log_Message("%s: Could not set the connection status.\n", kFunctionHandle);
   }
   // Only a connection error can be covered by the cache. An answer such as revoked or wrong
   // credentials is passed on even while the cached policies are valid.
   if (connectionError && allowCache) {
      char *expiryText = nullptr;
      int32_t lifetime = 0;
      int64_t expireTime = 0;
      if (Policy_CheckCacheExpiration(state, &expiryText, nullptr, &lifetime, nullptr,
                                      &expireTime)) {
         Log_Message("%s: Suppressed jexasc error %d because cache is still valid.\n",
                     kFunctionHandle, code);
         free(expiryText);
         // A tolerated error must leave no text behind. For example, code 4 with a valid cache has
         // set the protocol message above; it is taken back here, and the caller sees POLICY_OK
         // with an empty message.
         if (setEarly) {
            free(*message);
            *message = nullptr;
         }
         return POLICY_OK;
      }
      // Unlike the branch for ordinary errors, this one does not ask whether a message is already
      // there: the text about the lost contact goes through PolicySetMessage in either case.
      if (message != nullptr) {
         PolicySetMessage(message, CacheExpiredMessage(state, code, instanceFlags, expiryText,
                                                       lifetime, expireTime));
      }
      free(expiryText);
      return status;
   }
   // An earlier message is kept, so the first cause survives when several calls share one message
   // pointer.
   if (code != 0 && message != nullptr && *message == nullptr) {
      *message = JexaScCodeMessage(state, code, instanceFlags);
   }
   return status;
}

/* ---- Sessions ---- */

int
PolicyServerCreateSession(PolicyState *state, const char *resourcesDir)
{
   const char *function = "PolicyServerCreateSession";
   char *host = nullptr;
   char *certHash = nullptr;
   int32_t port = 0;
   bool secure = false;
   int result = Policy_GetProperties(state, POLICY_PROP_SERVER_HOST, &host, POLICY_PROP_SERVER_PORT,
                                     &port, POLICY_PROP_SERVER_SECURE, &secure,
                                     POLICY_PROP_SERVER_CERT_HASH, &certHash, POLICY_PROP_END);
   // Declared outside the branches because the client gets a pointer into this string; it has to
   // live until the create call has returned.
   std::string certFile;
   uint8_t *digest = nullptr;
   size_t digestLength = 0;
   if (result != POLICY_OK) {
      Log_Message("%s: error getting server properties: %d.\n", function, result);
   } else if (host == nullptr || *host == '\0' || port == 0) {
      Log_Message("%s: missing host or port setting.\n", function);
      result = POLICY_BAD_VALUE;
   } else if (secure && (resourcesDir == nullptr || certHash == nullptr || *certHash == '\0')) {
      Log_Message("%s: missing certificate hash or filename.\n", function);
      result = POLICY_BAD_CERTIFICATE;
   } else if (secure && !Base64_DecodeAlloc(certHash, &digest, &digestLength)) {
      Log_Message("%s: could not decode hash.\n", function);
      result = POLICY_BAD_CERTIFICATE;
   } else {
      if (secure) {
         certFile = std::string(resourcesDir) + "/jexa.crt";
      }
      // Freed and cleared before the create call, so that a failure there cannot leave
      // state->session pointing at released memory.
      JexaSc_FreeSession(state->session);
      state->session = nullptr;
      JexaScStatus code =
         JexaSc_SessionCreate(secure ? certFile.c_str() : nullptr, digest, (int32_t)digestLength,
                              nullptr, nullptr, nullptr, host, port, secure, &state->session);
      result = PolicyHandleJexaScError(state, code, false, 0, nullptr);
   }
   free(digest);
   free(host);
   free(certHash);
   return result;
}

// Opens a session, or falls back to the one packed at the last successful open. After POLICY_OK
// the state holds either a live session or the imported one; POLICY_PROP_SERVER_CONNECTED tells
// which. A call on an already open session returns at once and does not contact the server.
int
PolicyServerStartSession(PolicyState *state, char **message)
{
   const char *function = "PolicyServerStartSession";
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   // An object without a sessionId was created but not opened, so it does not count and is built
   // anew below.
   if (state->session != nullptr && state->session->sessionId != nullptr) {
      return POLICY_OK;
   }
   bool needsActivation = false;
   Policy_GetProperties(state, POLICY_PROP_NEEDS_ACTIVATION, &needsActivation, POLICY_PROP_END);
   char *resources = nullptr;
   if (PolicyGetResourceDirs(state, &resources, nullptr, nullptr) != POLICY_OK) {
      Log_Message("%s: unable to get resources dir.\n", function);
      return POLICY_NO_MEMORY;
   }
   int rc = PolicyServerCreateSession(state, resources);
   free(resources);
   // Not a reason to return: the open result below, or the code for a missing session, still has
   // to pass through PolicyHandleJexaScError, which decides whether the cache covers the failure.
   if (rc != POLICY_OK) {
      Log_Message("%s: error creating session: %d.\n", function, rc);
   }
   JexaScStatus code = JEXASC_NO_SESSION;
   if (state->session != nullptr) {
      int32_t version = JEXASC_PROTOCOL_VERSION;
      code = JexaSc_OpenSession(state->session, &version);
   }
   // The cache is allowed only when no activation is needed. A machine still to be activated has
   // to reach the server, so for it the connection error is returned.
   int result = PolicyHandleJexaScError(state, code, !needsActivation, 0, message);
   if (result == POLICY_OK && code != JEXASC_OK) {
      /* The cache keeps the machine usable: work from the session kept for offline use. */
      std::string packed;
      JexaScSession *imported = nullptr;
      // The packed session was stored by an earlier successful open. If it is missing or cannot be
      // read, the tolerated error becomes POLICY_SERVER_ERROR after all, since the caller would
      // otherwise go on without a usable session.
      if (!PolicyGetString(state, POLICY_PROP_SESSION, &packed) || packed.empty()) {
         Log_Message("%s: failed to retrieve cached session string.\n", function);
         result = POLICY_SERVER_ERROR;
      } else if ((imported = JexaSc_SessionDeserialize(packed.c_str())) == nullptr) {
         Log_Message("%s: failed to import session.\n", function);
         result = POLICY_SERVER_ERROR;
      } else {
         // The session that failed to open is released only once the import has succeeded; from
         // here on the state owns the imported one.
         JexaSc_FreeSession(state->session);
         state->session = imported;
      }
      PolicyWipe(&packed);
   } else if (result == POLICY_OK) {
      // Packed again after each successful open, so that the offline copy follows the newest
      // session.
      char *packed = JexaSc_SessionSerialize(state->session);
      if (packed == nullptr) {
         Log_Message("Policy PSSS: Could not export session\n");
         result = POLICY_SERVER_ERROR;
      } else {
         // A failed store is only logged, because the live session works without it; what suffers
         // is the next offline start.
         if (Policy_SetProperties(state, POLICY_PROP_SESSION, packed, POLICY_PROP_END) !=
             POLICY_OK) {
            Log_Message("Policy PSSS: Could not store exported session\n");
         }
         // The packed text carries the session, so it is overwritten before the memory is
         // returned. The std::string copy in the offline branch is wiped for the same reason.
         PolicyWipeBuffer(packed, strlen(packed));
         free(packed);
      }
   }
   if (result == POLICY_BAD_CERTIFICATE && message != nullptr && *message == nullptr) {
      *message = Msg_FormatAlloc("@&!*@*@(msg.policy.certError)The Jexa Management Server "
                                 "certificate for this Jexa is missing or has been tampered "
                                 "with.");
   }
   return result;
}

// Safe to repeat, because a state without a session returns at once. The session is closed before
// it is freed since closing still needs the object.
void
PolicyServerEndSession(PolicyState *state)
{
   if (state == nullptr || state->session == nullptr) {
      return;
   }
   JexaSc_CloseSession(state->session);
   JexaSc_FreeSession(state->session);
   state->session = nullptr;
   // Code 0 sets POLICY_PROP_SERVER_CONNECTED to 1. The property speaks of the last call's outcome
   // and not of whether a session exists; Policy_HasServer answers that.
   PolicyHandleJexaScError(state, 0, false, 0, nullptr);
}

/* ---- Refresh ---- */

int
PolicyServerHandleCommit(PolicyState *state, int status, bool save)
{
   const char *function = "PolicyServerHandleCommit";
   bool connected = false;
   // If the property cannot be read the server counts as lost, which leads to the rollback.
   if (Policy_GetProperties(state, POLICY_PROP_SERVER_CONNECTED, &connected, POLICY_PROP_END) !=
       POLICY_OK) {
      connected = false;
   }
   if (Vmdb_NotInTransaction(state->ctx)) {
      Log_Message("%s: unexpectedly not in a transaction.\n", function);
      return POLICY_FAILED;
   }
   if (connected) {
      VmdbError rc = Vmdb_EndTransaction(state->ctx, status == POLICY_OK);
      if (rc < 0) {
         Log_Message("%s: error ending transaction: %d.\n", function, (int)rc);
         return POLICY_FAILED;
      }
      // The file is written after the commit, so that it does not hold values which a failed
      // commit would have taken back.
      if (status == POLICY_OK && save) {
         int result = Policy_SavePolicyFile(state);
         if (result != POLICY_OK) {
            Log_Message("%s: Could not save policy file.\n", function);
            return result;
         }
      }
      return status;
   }
   Vmdb_EndTransaction(state->ctx, false);
   // The rollback also undoes the connection state that PolicyHandleJexaScError wrote inside the
   // transaction, so it is written once more outside it.
   int result = Policy_SetProperties(state, POLICY_PROP_SERVER_CONNECTED, 0, POLICY_PROP_END);
   return result != POLICY_OK ? result : status;
}

// Replaces the policy set in the VMDB by the server's. It needs an open transaction, because the
// old set is removed before the new one is loaded and a failure in between must be undone by the
// caller's rollback. POLICY_OK can also mean that the server was lost and the cached set was kept.
int
PolicyServerGetPolicySet(PolicyState *state, char **message)
{
   const char *function = "PolicyServerGetPolicySet";
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   char *packageId = nullptr;
   char *instanceId = nullptr;
   char *vmText = nullptr;
   char *hostText = nullptr;
   JexaScAuthPolicy auth = {};
   bool haveAuth = false;
   Dictionary *dict = nullptr;
   int result = Policy_GetProperties(state, POLICY_PROP_PACKAGE_ID, &packageId,
                                     POLICY_PROP_INSTANCE_ID, &instanceId, POLICY_PROP_END);
   if (result != POLICY_OK) {
      Log_Message("%s: could not get package and instance ids: %d.\n", function, result);
   } else if (Vmdb_NotInTransaction(state->ctx)) {
      Log_Message("%s: context not in a VMDB transaction.\n", function);
      result = POLICY_FAILED;
   } else if (packageId == nullptr || *packageId == '\0') {
      Log_Message("%s: no package ID specified.\n", function);
      result = POLICY_FAILED;
   } else {
      JexaScStatus code = JexaSc_PolicySetRetrieve(state->session, packageId, instanceId, &vmText,
                                                   &hostText, &auth);
      // Noted apart from the result, because the auth record is to be released whenever the client
      // filled it, even if a later step fails.
      haveAuth = code == JEXASC_OK;
      result = PolicyHandleJexaScError(state, code, true, 0, message);
      if (code != JEXASC_OK || result != POLICY_OK) {
         /* A lost server tolerated by the cache keeps the cached set. */
      } else if (vmText == nullptr || *vmText == '\0') {
         Log_Message("%s: Could not retrieve policy set from server.\n", function);
         result = POLICY_BAD_VALUE;
      } else if ((dict = Dictionary_Create()) == nullptr) {
         result = POLICY_NO_MEMORY;
      } else if (!Dictionary_LoadFromBuffer(dict, vmText, 0, false)) {
         Log_Message("%s: could not parse the policy set.\n", function);
         result = POLICY_BAD_VALUE;
      } else {
         char path[255];
         // Starts as an error, so that a path which cannot be formatted ends in the failure branch
         // below without an unset call.
         VmdbError rc = -1;
         if (PolicyFormatPath(state, path, "policySet")) {
            // The old set is removed first; loading over it would leave behind policies that the
            // server no longer sends.
            rc = Vmdb_Unset(state->ctx, path);
         }
         // Drops the last character of the base path, so that "/a/b/" would become "/a/b" for the
         // loader.
         std::string root = state->basePath.substr(0, state->basePath.size() - 1);
         // VMDB_E_NOT_FOUND is no failure: it means there was no set to remove, as on a first
         // load.
         if (rc < 0 && rc != VMDB_E_NOT_FOUND) {
            Log_Message("%s: error unsetting policies: %d.\n", function, (int)rc);
            result = POLICY_FAILED;
         } else if ((rc = VmCfg_DictToTree(state->ctx, dict, root.c_str(), false)) < 0) {
            Log_Message("%s: error loading new: %d.\n", function, (int)rc);
            result = POLICY_FAILED;
         } else {
            const char *activation = PolicyServerActivationTypeName(auth.instType);
            const char *authentication = PolicyServerAuthTypeName(auth.authType);
            if (activation == nullptr || authentication == nullptr) {
               Log_Message("%s: unknown server authentication type %d/%d.\n", function,
                           auth.instType, auth.authType);
               result = POLICY_BAD_VALUE;
            } else {
               result = Policy_SetProperties(state, POLICY_PROP_SETUP_AUTH, activation,
                                             POLICY_PROP_POLICY_AUTH, authentication,
                                             POLICY_PROP_END);
            }
            // The cache lifetime starts anew only here, after the complete set and its
            // authentication types are in place. A refresh that failed or was merely tolerated
            // must not extend the time the machine may run without the server.
            if (result == POLICY_OK && (result = PolicyResetCacheExpireTime(state)) != POLICY_OK) {
               Log_Message("%s: failed to update cache expiration time: %d.\n", function, result);
            }
         }
      }
   }
   if (result != POLICY_OK && message != nullptr && *message == nullptr) {
      *message = Msg_FormatAlloc("@&!*@*@(msg.policy.policySetError)An internal error occured "
                                 "while retrieving the policies for this Jexa from its Jexa "
                                 "Management Server.");
   }
   if (haveAuth) {
      JexaSc_FreeAuthPolicy(&auth);
   }
   Dictionary_Destroy(dict);
   free(vmText);
   free(hostText);
   free(packageId);
   free(instanceId);
   return result;
}

// Stores the server's record of the instance. Revoked or expired flags do not make this call fail,
// since code 0 maps to POLICY_OK whatever the flags are; they are written as properties for others
// to act on. Without an instance id there is nothing to ask for, and the result is POLICY_OK.
int
PolicyServerGetInstanceInfo(PolicyState *state, char **message)
{
   const char *function = "PolicyServerGetInstanceInfo";
   std::string instanceId;
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   if (!PolicyGetString(state, POLICY_PROP_INSTANCE_ID, &instanceId) || instanceId.empty()) {
      return POLICY_OK;
   }
   JexaScInstanceInfo info = {};
   JexaScStatus code = JexaSc_InstanceInfo(state->session, instanceId.c_str(), &info);
   int result = PolicyHandleJexaScError(state, code, true, code == JEXASC_OK ? info.flags : 0,
                                        message);
   if (code == JEXASC_OK && result == POLICY_OK) {
      // The server sends the remaining seconds, not a date, so the stored time follows the clock
      // of Policy_GetCurrentTimeSec: 3600 received at 1000000 gives 1003600. Any negative value is
      // stored as -1.
      int64_t validTill = info.relativeExpiry < 0
                             ? -1
                             : Policy_GetCurrentTimeSec() + info.relativeExpiry;
      // Each flag is written as 0 or 1, so a bit that the server has cleared since the last
      // refresh is cleared here too.
      result = Policy_SetProperties(
         state, POLICY_PROP_REVOKED, (info.flags & JEXASC_INSTANCE_REVOKED) ? 1 : 0,
         POLICY_PROP_SERVER_EXPIRED, (info.flags & JEXASC_INSTANCE_EXPIRED) ? 1 : 0,
         POLICY_PROP_REPLACED, (info.flags & JEXASC_INSTANCE_REPLACED) ? 1 : 0,
         POLICY_PROP_VALID_TILL, validTill, POLICY_PROP_PASSWORD_RESET,
         (info.flags & JEXASC_INSTANCE_PASSWORD_RESET) ? 1 : 0, POLICY_PROP_END);
      if (result != POLICY_OK) {
         Log_Message("%s: could not store the instance record: %d.\n", function, result);
      }
   }
   JexaSc_FreeInstanceInfo(&info);
   return result;
}

// Refreshes the policy set and the instance record as one unit. Once the transaction has begun no
// path may return before PolicyServerHandleCommit, which ends it.
int
PolicyServerGetAllPolicies(PolicyState *state, char **message)
{
   const char *function = "PolicyServerGetAllPolicies";
   if (state == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   VmdbError rc = Vmdb_BeginTransaction(state->ctx);
   if (rc < 0) {
      Log_Message("%s: error starting transaction: %d.\n", function, (int)rc);
      return POLICY_FAILED;
   }
   int status = PolicyServerGetPolicySet(state, message);
   if (status != POLICY_OK) {
      Log_Message("%s: failed to get policy set: %d.\n", function, status);
   } else {
      // The policy set call also returns POLICY_OK when the cache covered a lost server. Asking
      // the property avoids a second call to a server that has just failed to answer.
      bool connected = false;
      if (Policy_GetProperties(state, POLICY_PROP_SERVER_CONNECTED, &connected,
                               POLICY_PROP_END) != POLICY_OK) {
         Log_Message("%s: Could not get connection status.\n", function);
      } else if (connected && (status = PolicyServerGetInstanceInfo(state, message)) != POLICY_OK) {
         Log_Message("%s: failed to get instance info: %d.\n", function, status);
      }
   }
   return PolicyServerHandleCommit(state, status, true);
}
