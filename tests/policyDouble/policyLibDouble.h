/*
 * policyLibDouble.h --
 *
 *    A scripted managed machine's policy library for the tests of the
 *    policy enforcement: every call answers what the test's script says
 *    (refusals, error values, completions held until the test runs them,
 *    quarantine answers, image-customization answers) and counts its
 *    calls. Install it with PolicyEnforce_SetLib(PolicyLibDouble_Table()).
 */
#pragma once

#include "qor/deviceRegistry/deviceServices.h"
#include "qor/policyEnforce/policyEnforce.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

/* The defaults describe a machine on which nothing is refused and no call fails, so a test sets
   just the fields it is about. The text fields are borrowed pointers that must stay valid while
   the script is in use; the double hands out copies of them. */
struct PolicyLibScript {
   bool createFails = false;
   bool clientVersionOk = true;
   int creatorError = 0;
   bool creatorAllowed = true;
   int hostRequirementError = 0;
   bool hostRequirementAllowed = true;
   bool finalized = true;
   bool expirationOk = true;
   const char *expirationText = nullptr;
   const char *expirationError = nullptr;
   int32_t expirationMinutes = -1;
   bool notRevoked = true;
   bool cacheOk = true;
   const char *cacheText = nullptr;
   int32_t cacheMinutes = 0;
   int32_t cacheLow = 0;
   int32_t cacheHigh = 0;
   const char *guestVariables = nullptr;
   int guestVariablesError = 0;
   int mayStartError = 0;
   bool mayStart = true;
   int recheckIntervalError = 0;
   int32_t recheckInterval = 0;
   int saveError = 0;
   int quarantineQueryError = 0;
   /* Its message member is not used: the query replaces it with a copy of answerMessage. */
   QuarantineAnswer answer = {};        /* what a complete query answers */
   const char *answerMessage = nullptr;
   bool notifyWanted = false;
   int32_t reconnectDelay = 15;
   /* Names that are not listed count as allowed. Looking one up adds it with false, so the map
      grows with the queries. */
   std::map<std::string, bool> deviceRefused;
   /* Both input and output: a test can preset it, and the call that sets a device record writes it
      as well. */
   std::map<std::string, bool> byPolicy;  /* device records: disconnected by the policy */
   bool usbAllowed = true;
   std::map<uint32_t, bool> usbRefused;   /* by the device's first key */
   int recordError = 0;
   int updateError = 0;
   const char *updateMessage = nullptr;
   int imageCustAnswer = 0;
   bool tarpo = false;
};

/* What the code under test asked for, in call order where a list is kept. The stored function
   pointers are the completions, which the double never runs by itself. */
struct PolicyLibCalls {
   int createState = 0;
   int checks = 0;
   int recheckAsync = 0;
   int quarantineQuery = 0;
   int saves = 0;
   /* For example "disk=1,0" for a device disconnected by the policy and not allowed. */
   std::vector<std::string> setRecords;  /* "name=byPolicy,allowed" */
   std::vector<int> notificationLevels;
   std::vector<std::pair<int, int32_t>> recorded;  /* (kind, uid) */
   std::vector<std::string> usbAsked;               /* "key1 key2 families", in hex */
   PolicyRecheckDoneFn recheckDone = nullptr;
   void *recheckData = nullptr;
   QuarantineQueryDoneFn queryDone = nullptr;
};

/* Inline variables, so all source files that include this header share one script and one set of
   counters. */
inline PolicyLibScript gPolicyScript;
inline PolicyLibCalls gPolicyCalls;

/* Hands out a heap copy, so that the script's text, often a literal, is never given away itself.
   Null stays null, which means no text. */
inline char *
PolicyLibDoubleDup(const char *text)
{
   return text != nullptr ? strdup(text) : nullptr;
}

inline const PolicyEnforceLib *
PolicyLibDouble_Table(void)
{
   /* Only the address is used, as a handle that is not null. No entry of the table looks at the
      state it is given. */
   static char stateObject;
   /* The entries are matched to the members of PolicyEnforceLib by position alone. Two neighbours
      with the same signature could be swapped without a compile error, so a new member needs its
      entry at exactly the same place. The lambdas capture nothing, as conversion to function
      pointers demands, and so reach the script through the globals. */
   static const PolicyEnforceLib table = {
      [](VmdbCtx *, const char *, PolicyState **state) {
         gPolicyCalls.createState++;
         *state = gPolicyScript.createFails ? nullptr : reinterpret_cast<PolicyState *>(&stateObject);
         /* A scripted failure gives 17 together with a null state; success gives 0 and the handle. */
         return gPolicyScript.createFails ? 17 : 0;
      },
      [](PolicyState *) {},
      [](PolicyState *) { return false; },
      [] { return true; },
      [](PolicyState *) { return false; },
      [](PolicyState *, int *mode) {
         *mode = 0;
         return 0;
      },
      [](PolicyState *) { return gPolicyScript.tarpo; },
      [](PolicyState *, char **required) {
         /* The required version is filled in whether or not the check passes, so the caller gets a
            string to release in both cases. */
         gPolicyCalls.checks++;
         *required = strdup("9.9");
         return gPolicyScript.clientVersionOk;
      },
      [](PolicyState *, bool *allowed) {
         *allowed = gPolicyScript.creatorAllowed;
         /* The verdict is written even when an error is returned, so a test can combine the two
            and see which one the caller obeys. */
         return gPolicyScript.creatorError;
      },
      [](PolicyState *, bool *allowed) {
         *allowed = gPolicyScript.hostRequirementAllowed;
         return gPolicyScript.hostRequirementError;
      },
      [](PolicyState *, bool *finalized) {
         *finalized = gPolicyScript.finalized;
         return 0;
      },
      [](PolicyState *, int32_t *minutes, char **text, char **error) {
         *minutes = gPolicyScript.expirationMinutes;
         *text = PolicyLibDoubleDup(gPolicyScript.expirationText);
         *error = PolicyLibDoubleDup(gPolicyScript.expirationError);
         return gPolicyScript.expirationOk;
      },
      [](PolicyState *) { return gPolicyScript.notRevoked; },
      [](PolicyState *, char **detail, char **text, int32_t *minutes, int32_t *low,
         int32_t *high) {
         *detail = strdup("detail");
         *text = PolicyLibDoubleDup(gPolicyScript.cacheText);
         *minutes = gPolicyScript.cacheMinutes;
         *low = gPolicyScript.cacheLow;
         *high = gPolicyScript.cacheHigh;
         return gPolicyScript.cacheOk;
      },
      [](int32_t minutes) {
         /* 90 gives "90 minutes"; zero and negative values give no text. */
         return minutes > 0 ? strdup((std::to_string(minutes) + " minutes").c_str()) : nullptr;
      },
      [](PolicyState *, char **text) {
         *text = PolicyLibDoubleDup(gPolicyScript.guestVariables);
         return gPolicyScript.guestVariablesError;
      },
      [](PolicyState *, bool *allowed, char **error) {
         *allowed = gPolicyScript.mayStart;
         *error = gPolicyScript.mayStartError != 0 ? strdup("start error") : nullptr;
         /* The error text exists only together with an error value; a plain refusal through
            mayStart comes without one. */
         return gPolicyScript.mayStartError;
      },
      [](PolicyState *, bool *allowed, char **text) {
         *allowed = true;
         *text = nullptr;
         return 0;
      },
      [] {},
      [](PolicyState *) {
         gPolicyCalls.saves++;
         return gPolicyScript.saveError;
      },
      [](PolicyState *) {},
      [](PolicyState *, const char *name, bool *allowed) {
         *allowed = !gPolicyScript.deviceRefused[name];
         /* The lookup itself never fails; a refusal shows only in the flag. */
         return 0;
      },
      [](PolicyState *, const char *name, bool *byPolicy, bool *second) {
         *byPolicy = gPolicyScript.byPolicy[name];
         *second = false;
         return 0;
      },
      [](PolicyState *, const char *name, bool byPolicy, bool allowed) {
         /* Written back to the script, so the record query above answers what was last set for
            this name, as a stored record would. */
         gPolicyScript.byPolicy[name] = byPolicy;
         gPolicyCalls.setRecords.push_back(std::string(name) + "=" + (byPolicy ? "1" : "0") +
                                           "," + (allowed ? "1" : "0"));
         return 0;
      },
      [](PolicyState *, uint32_t key1, uint32_t key2, uint32_t families, bool *allowed) {
         /* Three numbers of up to 8 hex digits, two spaces and the terminator need 27 bytes. */
         char asked[40];
         snprintf(asked, sizeof asked, "%x %x %x", key1, key2, families);
         /* Noted before the decision, so refused devices show up in the list too. The refusal
            looks at key1 alone. */
         gPolicyCalls.usbAsked.push_back(asked);
         *allowed = gPolicyScript.usbAllowed && !gPolicyScript.usbRefused[key1];
         return 0;
      },
      [](PolicyState *, int kind, int32_t uid) {
         gPolicyCalls.recorded.push_back({kind, uid});
         return gPolicyScript.recordError;
      },
      [](PolicyState *, const PolicyUpdateRecord *, char **message) {
         *message = PolicyLibDoubleDup(gPolicyScript.updateMessage);
         return gPolicyScript.updateError;
      },
      [](PolicyState *, const char *, size_t, const char *, Dictionary *, char **reply,
         size_t *length, char **message) {
         *reply = strdup("reply");
         *length = 5;
         *message = nullptr;
         /* The reply is 5 bytes long without its terminator, and it is supplied even when the
            scripted answer is an error. */
         return gPolicyScript.imageCustAnswer;
      },
      [](PolicyState *, int32_t *minutes) {
         *minutes = gPolicyScript.recheckInterval;
         return gPolicyScript.recheckIntervalError;
      },
      [](PolicyState *, PolicyRecheckDoneFn done, void *data) {
         /* The completion is held with its data until the test calls it. Only the latest is kept,
            so a second request overwrites the first. */
         gPolicyCalls.recheckAsync++;
         gPolicyCalls.recheckDone = done;
         gPolicyCalls.recheckData = data;
         return 0;
      },
      [](PolicyState *, int32_t *level) {
         *level = 2;
         return 0;
      },
      [](PolicyState *, int32_t) { return 0; },
      [](PolicyState *, QuarantineQueryDoneFn done, QuarantineAnswer **answer) {
         gPolicyCalls.quarantineQuery++;
         /* Stored even if the query then fails, so a set queryDone does not prove that a query was
            accepted. */
         gPolicyCalls.queryDone = done;
         *answer = nullptr;
         int err = gPolicyScript.quarantineQueryError;
         /* The scripted answer is copied whole into heap memory, then its message is replaced by a
            copy of its own; otherwise the result would share a pointer with the script. On an
            error the answer stays null. */
         if (err == 0) {
            *answer = static_cast<QuarantineAnswer *>(calloc(1, sizeof(QuarantineAnswer)));
            **answer = gPolicyScript.answer;
            (*answer)->message = PolicyLibDoubleDup(gPolicyScript.answerMessage);
         }
         return err;
      },
      [](PolicyState *, bool *known, bool *wanted) {
         *known = true;
         *wanted = gPolicyScript.notifyWanted;
         return 0;
      },
      [](PolicyState *, QuarantineNotifyFn, void *, bool) { return 0; },
      [](PolicyState *, int level) {
         gPolicyCalls.notificationLevels.push_back(level);
         return 0;
      },
      [](PolicyState *, int32_t *seconds) {
         *seconds = gPolicyScript.reconnectDelay;
         return 0;
      },
   };
   /* The table is static, so the pointer stays valid for the whole run and is the same on every
      call. */
   return &table;
}

/* A fresh script and fresh counters. */
inline void
PolicyLibDouble_Reset(void)
{
   /* Held completions are forgotten as well, so a test that wants to run one has to do so before
      this. */
   gPolicyScript = PolicyLibScript();
   gPolicyCalls = PolicyLibCalls();
}

/* A managed machine whose policy library is the double, freshly scripted. */
inline void
PolicyLibDouble_Manage(void)
{
   /* The script is cleared here, so a test sets its own answers after this call and not before it. */
   PolicyLibDouble_Reset();
   (void)PolicyEnforce_SetLib(PolicyLibDouble_Table());
   Main_SetManagedVM(true);
}

/* The machine's power-off, then the process's own library and an unmanaged machine again. */
inline void
PolicyLibDouble_Release(void)
{
   /* Done while the double is still installed, so whatever the power-off asks of the library
      reaches the double and not the process's own one. The counters are left alone and can still
      be read afterwards. */
   PolicyEnforce_PowerOff();
   (void)PolicyEnforce_SetLib(nullptr);
   Main_SetManagedVM(false);
}
