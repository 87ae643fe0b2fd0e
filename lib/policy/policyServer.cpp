/*
 * policyServer.cpp --
 *
 *    The management-server side of the policy layer as it stands: whether a
 *    state has a server session, the server calls of the policy link (not
 *    wired to the client yet: each answers 1), and the authentication type
 *    names.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/log.h"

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
