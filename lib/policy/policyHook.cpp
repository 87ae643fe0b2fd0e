/*
 * policyHook.cpp --
 *
 *    The power-on and power-off hook scripts of a managed machine's policy
 *    set ("policySet/poweronHook/", "policySet/poweroffHook/"): a script the
 *    administrator ships in the machine's resources directory, run by the
 *    same runner as the authentication scripts (signature check, the
 *    instance's variables, the time-out). The power-on hook tells whether
 *    the machine may start now, the power-off hook gives the power-off
 *    report: exit code 0 allows, another code refuses (its output is the
 *    refusal's text), and a script that cannot be run is an error with a
 *    localized text. A hook that is switched off allows.
 */
#include "policy/policyProbe.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "policy/policy.h"
#include "user/msg.h"

namespace {

/* The hook's properties: switched on, then prefix, path, suffix and time-out. */
constexpr int kPowerOnHook = 68;
constexpr int kPowerOffHook = 73;

/* The output without its trailing line ends; NULL when empty. */
char *
TrimmedText(char *output)
{
   if (output == nullptr) {
      return nullptr;
   }
   size_t n = strlen(output);
   while (n > 0 && (output[n - 1] == '\n' || output[n - 1] == '\r')) {
      output[--n] = '\0';
   }
   if (n == 0) {
      free(output);
      return nullptr;
   }
   return output;
}

}  // namespace

int
Policy_RunPowerHook(PolicyState *state, bool powerOn, bool *allowed, char **text)
{
   const char *function = "Policy_RunPowerHook";
   if (state == nullptr || allowed == nullptr || text == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   *allowed = true;
   *text = nullptr;
   const int first = powerOn ? kPowerOnHook : kPowerOffHook;
   const char *which = powerOn ? "power-on" : "power-off";
   bool enabled = false;
   int rc = Policy_GetProperties(state, first, &enabled, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("%s: cannot read whether the %s hook is on: %d.\n", function, which, rc);
      return rc;
   }
   if (!enabled) {
      return POLICY_OK;
   }
   char *prefix = nullptr, *path = nullptr, *suffix = nullptr;
   int32_t timeout = 0;
   rc = Policy_GetProperties(state, first + 1, &prefix, first + 2, &path, first + 3, &suffix,
                             first + 4, &timeout, POLICY_PROP_END);
   char *output = nullptr;
   char *message = nullptr;
   uint32_t exitCode = UINT32_MAX;
   if (rc == POLICY_OK) {
      rc = PolicyScriptRun(state, nullptr, timeout, nullptr, path, prefix, suffix, &output,
                           &message, &exitCode);
   } else {
      Log_Message("%s: cannot read the %s hook: %d.\n", function, which, rc);
   }
   free(prefix);
   free(path);
   free(suffix);
   output = TrimmedText(output);
   if (rc == POLICY_SCRIPT_FAILED && exitCode != UINT32_MAX) {
      /* The script ran and said no. */
      Log_Message("%s: the %s hook refused (exit code %u).\n", function, which, exitCode);
      *allowed = false;
      *text = output != nullptr
                 ? output
                 : Msg_FormatAlloc("@&!*@*@(msg.policy.hookRefused)The %s script of this "
                                   "virtual machine refused (exit code %u).",
                                   which, exitCode);
      free(message);
      return POLICY_OK;
   }
   free(output);
   if (rc != POLICY_OK) {
      Log_Message("%s: the %s hook failed: %d.\n", function, which, rc);
      PolicyScriptErrorMessage(rc, &message);
      *text = message;
      return rc;
   }
   free(message);
   return POLICY_OK;
}
