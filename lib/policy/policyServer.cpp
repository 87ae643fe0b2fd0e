/*
 * policyServer.cpp --
 *
 *    The management-server side of the policy library as this host has
 *    it: the session record and its text form (a dictionary text), and the
 *    server calls, which find no server (the management server is not part
 *    of this system), and the authentication type names.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"

namespace {

char *
TakeString(Dictionary *dict, const char *name)
{
   char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", name);
   return value;
}

}  // namespace

char *
JexaSc_SessionSerialize(const JexaScSession *session)
{
   if (session == nullptr) {
      return nullptr;
   }
   Dictionary *dict = Dictionary_Create();
   Dictionary_SetStringF(dict, session->server != nullptr ? session->server : "", "server");
   Dictionary_SetStringF(dict, session->user != nullptr ? session->user : "", "user");
   Dictionary_SetStringF(dict, session->token != nullptr ? session->token : "", "token");
   Dictionary_SetLongF(dict, session->port, "port");
   char *text = nullptr;
   size_t length = 0;
   if (!Dictionary_WriteToBuffer(dict, false, &text, &length)) {
      text = nullptr;
   }
   Dictionary_Destroy(dict);
   return text;
}

JexaScSession *
JexaSc_SessionDeserialize(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   Dictionary *dict = Dictionary_Create();
   JexaScSession *session = nullptr;
   if (Dictionary_LoadFromBuffer(dict, text, 0, false) && Dictionary_HasEntry(dict, "server")) {
      session = static_cast<JexaScSession *>(calloc(1, sizeof *session));
      session->server = TakeString(dict, "server");
      session->user = TakeString(dict, "user");
      session->token = TakeString(dict, "token");
      session->port = Dictionary_GetLongF(dict, 0, "port");
   }
   Dictionary_Destroy(dict);
   return session;
}

JexaScSession *
JexaSc_SessionClone(const JexaScSession *session)
{
   char *text = JexaSc_SessionSerialize(session);
   if (text == nullptr) {
      return nullptr;
   }
   JexaScSession *copy = JexaSc_SessionDeserialize(text);
   PolicyWipeBuffer(text, strlen(text));
   free(text);
   return copy;
}

void
JexaSc_SessionFree(JexaScSession *session)
{
   if (session == nullptr) {
      return;
   }
   free(session->server);
   free(session->user);
   if (session->token != nullptr) {
      PolicyWipeBuffer(session->token, strlen(session->token));
      free(session->token);
   }
   free(session);
}

bool
Policy_HasServer(const PolicyState *state)
{
   return state != nullptr && state->session != nullptr;
}

int
PolicyServerSetHostInfo(PolicyState *, const char *address)
{
   Log_Message("PolicyServerSetHostInfo: no management server for %s.\n",
               address != nullptr ? address : "(none)");
   return POLICY_FAILED;
}

int
PolicyServerGetPolicySet(PolicyState *)
{
   return POLICY_FAILED;
}

int
PolicyServerGetInstanceInfo(PolicyState *)
{
   return POLICY_FAILED;
}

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

bool
JexaSc_Init(const char *libDir)
{
   /* The client library is not part of this host's build: there is nothing to load. */
   Log_Message("JexaSc_Init: no management-server client library in %s.\n",
               libDir != nullptr ? libDir : "(none)");
   return false;
}
