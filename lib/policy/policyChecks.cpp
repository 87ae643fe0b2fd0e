/*
 * policyChecks.cpp --
 *
 *    The checks a managed machine passes before it runs that depend on
 *    time and version: the policy clock (which may never go back behind
 *    the latest time it stored), the validity window of the instance, the
 *    cached policy of a server-managed instance, the package's own
 *    lifetime, the lowest product version allowed, whether a hot fix may be
 *    asked for, and the texts of durations and of expiry.
 */
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "productState/productState.h"
#include "user/msg.h"
#include "user/utilKiosk.h"

namespace {

const int64_t kSecondsPerDay = 86400;

// Hook that returns microseconds; while it is null the host clock is used. It is shared by the
// whole process and read without a lock.
PolicyClockFn gClock = nullptr;

/* Whole units of size in value, rounded up (value > 0). */
int64_t
CeilDiv(int64_t value, int64_t size)
{
   // Adding size - 1 before the truncating division lifts any remainder to the next unit: 61 by 60
   // gives 120 / 60 = 2, while 60 by 60 gives 119 / 60 = 1. A value of 0 gives 0, which happens
   // when an expiry check runs exactly at the end time.
   return (value + size - 1) / size;
}

/* A string property, "" when it has no value. */
char *
TextOrEmpty(PolicyState *state, int id, bool *found)
{
   char *text = nullptr;
   // A failed read is treated like a missing value, so callers see "" and found == false in both
   // cases.
   if (Policy_GetProperties(state, id, &text, POLICY_PROP_END) != POLICY_OK) {
      text = nullptr;
   }
   *found = text != nullptr && *text != '\0';
   if (text == nullptr) {
      // The caller gets a heap string in either case and can free it without asking where it came
      // from.
      text = strdup("");
   }
   return text;
}

}  // namespace

void
PolicySetClockFn(PolicyClockFn fn)
{
   gClock = fn;
}

int64_t
Policy_GetCurrentTimeSec(void)
{
   // The division drops the fraction, so all comparisons in this file work on whole seconds.
   return (gClock != nullptr ? gClock() : Hostinfo_GetTimeOfDayUs()) / 1000000;
}

// Moves the stored time forward to now. The stored value is a floor: a clock that reads earlier is
// refused, an equal one is accepted. False stands for a rewound clock as well as for a property
// that could not be read or written, and *time is left unwritten then.
bool
PolicyUpdateCurrentTime(PolicyState *state, int64_t *time)
{
   int64_t stored = 0;
   if (state == nullptr ||
       Policy_GetProperties(state, POLICY_PROP_CURRENT_TIME, &stored, POLICY_PROP_END) !=
          POLICY_OK) {
      Log_Message("Policy: Could not retrieve stored time.\n");
      return false;
   }
   int64_t now = Policy_GetCurrentTimeSec();
   if (now < stored) {
      Log_Message("Policy: Attempted to rewind the current time.\n");
      return false;
   }
   // Storing the time makes it the floor for the next check. This changes the property in the
   // state; no file is saved here.
   if (Policy_SetProperties(state, POLICY_PROP_CURRENT_TIME, now, POLICY_PROP_END) !=
       POLICY_OK) {
      Log_Message("Policy: Failed to update current time.\n");
      return false;
   }
   if (time != nullptr) {
      *time = now;
   }
   return true;
}

int
PolicyRecordActivationTime(PolicyState *state)
{
   return Policy_SetProperties(state, POLICY_PROP_ACTIVATION_TIME, Policy_GetCurrentTimeSec(),
                               POLICY_PROP_END);
}

int
PolicyResetCacheExpireTime(PolicyState *state)
{
   int32_t lifetime = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_CACHE_MINUTES, &lifetime, POLICY_PROP_END);
   // A lifetime of -1 means the cache does not expire, so the stored expiry is left alone and
   // result is POLICY_OK. A failed read leaves by the same way with its error.
   if (result != POLICY_OK || lifetime == -1) {
      return result;
   }
   // The lifetime is in minutes: 90 moves the expiry to now + 5400 seconds. The cast makes the
   // product 64 bits wide.
   return Policy_SetProperties(state, POLICY_PROP_CACHE_EXPIRE,
                               Policy_GetCurrentTimeSec() + (int64_t)lifetime * 60,
                               POLICY_PROP_END);
}

// Judges a server-managed instance in this order: activation, the server's own expired flag, then
// the end date. *daysLeft is optional and is not written on the first two exits, so the caller has
// to initialize it.
int
PolicyCheckServerExpiration(PolicyState *state, bool *expired, bool *warn, int32_t *daysLeft)
{
   if (state == nullptr || !state->usesServer || expired == nullptr || warn == nullptr) {
      Log_Message("PolicyCheckServerExpiration: Invalid args.\n");
      return POLICY_INVALID_ARGS;
   }
   *expired = false;
   *warn = false;
   bool needsActivation = false, serverExpired = false;
   int64_t till = 0;
   int32_t warningDays = 0;
   int result = Policy_GetProperties(state, POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                     POLICY_PROP_SERVER_EXPIRED, &serverExpired,
                                     POLICY_PROP_VALID_TILL, &till, POLICY_PROP_WARNING_DAYS,
                                     &warningDays, POLICY_PROP_END);
   if (result != POLICY_OK) {
      return result;
   }
   // Before activation nothing can expire yet; both flags stay false.
   if (needsActivation) {
      return POLICY_OK;
   }
   // The server's flag wins over the dates, even when the stored end date still lies ahead.
   if (serverExpired) {
      *expired = true;
      return POLICY_OK;
   }
   // -1 means there is no end date, and it is passed on as -1 days. The clock is not consulted.
   if (till == -1) {
      if (daysLeft != nullptr) {
         *daysLeft = -1;
      }
      return POLICY_OK;
   }
   int64_t now;
   // A rewound clock is reported as a failure, not as expiry; Policy_CheckExpiration turns both
   // into a refusal.
   if (!PolicyUpdateCurrentTime(state, &now)) {
      return POLICY_FAILED;
   }
   if (now <= till) {
      // The end second itself is still valid. With 90000 seconds left, CeilDiv gives 2 days, and
      // warningDays of 2 warns because 90000 < 172800. With warningDays of 0 the comparison cannot
      // hold, so there is no warning.
      int64_t remaining = till - now;
      if (daysLeft != nullptr) {
         *daysLeft = (int32_t)CeilDiv(remaining, kSecondsPerDay);
      }
      *warn = remaining < (int64_t)warningDays * kSecondsPerDay;
   } else {
      *expired = true;
      if (daysLeft != nullptr) {
         *daysLeft = 0;
      }
   }
   return POLICY_OK;
}

// Returns a heap string that the caller frees: the standard sentence, followed by the
// administrator's text if there is one.
char *
PolicyExpirationMessage(PolicyState *state, bool notYetValid)
{
   char *name = Policy_GetProductMsgName();
   char *base = notYetValid
                   ? Msg_FormatAlloc("@&!*@*@(msg.policy.expiration.outsideRange)This %s is not "
                                     "yet available for use.",
                                     name)
                   : Msg_FormatAlloc("@&!*@*@(msg.policy.expiration.expired)This %s has expired.",
                                     name);
   free(name);
   bool found = false;
   char *admin = TextOrEmpty(state, POLICY_PROP_EXPIRE_TEXT, &found);
   if (!found) {
      free(admin);
      return base;
   }
   /* An administrator's text that repeats the sentence adds only what follows it. */
   static const char kSentence[] = "This virtual machine has expired.";
   std::string adminText = admin;
   free(admin);
   // The match is exact and case-sensitive. When it hits, text in front of the sentence is dropped
   // together with the sentence.
   size_t at = adminText.find(kSentence);
   std::string text = std::string(base) + " " +
                      (at != std::string::npos ? adminText.substr(at + strlen(kSentence))
                                               : adminText);
   free(base);
   return strdup(text.c_str());
}

// The return value does not tell whether the machine has expired: that case returns true and shows
// in *message. False means that the server check failed or the clock could not be updated. The
// outputs reset at the top may be null; *message is not reset, so the caller must set it
// beforehand.
bool
Policy_CheckExpiration(PolicyState *state, int32_t *daysLeft, char **warningText, char **message,
                       bool *hotfixAllowed)
{
   if (daysLeft != nullptr) {
      *daysLeft = 0;
   }
   if (warningText != nullptr) {
      *warningText = nullptr;
   }
   if (hotfixAllowed != nullptr) {
      *hotfixAllowed = false;
   }
   bool result = true;
   bool warn = false;
   bool needsActivation = false;
   // Whatever the code after the two labels reads is initialized up here, since C++ does not let a
   // goto jump past an initialization into its scope.
   int64_t till = 0, from = 0, activation = 0;
   int32_t relativeDays = 0, warningDays = 0;
   int rc = Policy_GetProperties(state, POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                 POLICY_PROP_VALID_TILL, &till, POLICY_PROP_VALID_FROM, &from,
                                 POLICY_PROP_RELATIVE_DAYS, &relativeDays,
                                 POLICY_PROP_ACTIVATION_TIME, &activation,
                                 POLICY_PROP_WARNING_DAYS, &warningDays, POLICY_PROP_END);
   int32_t days = 0;
   if (rc == POLICY_OK) {
      if (state->usesServer) {
         bool expired = false;
         if (PolicyCheckServerExpiration(state, &expired, &warn, &days) != POLICY_OK) {
            result = false;
         } else if (!expired) {
            goto inside;
         }
         // Reached both when the server check failed, with result false, and when the instance has
         // expired, with result true.
         goto outside;
      }
      if (relativeDays != 0) {
         // The period has not started, so all of it is left and the clock is not needed. A period
         // already within the warning span warns at once: warningDays 7 with relativeDays 5 does.
         if (needsActivation) {
            days = relativeDays;
            warn = warningDays != 0 && warningDays >= relativeDays;
            goto inside;
         }
         // A period counted from activation has no start date. Clearing from also makes the
         // message below say "expired" and not "not yet available".
         from = 0;
         // 30 days after activation at 1700000000 is 1700000000 + 2592000 = 1702592000. Without
         // the cast the product would overflow 32 bits from 24856 days on.
         till = activation + (int64_t)relativeDays * kSecondsPerDay;
      }
      // Must come after the relative period, which replaces till with a computed end.
      if (till == -1) {
         days = -1;
         goto inside;
      }
      int64_t now;
      if (!PolicyUpdateCurrentTime(state, &now)) {
         result = false;
         goto outside;
      }
      if (now >= from && now <= till) {
         // Both ends of the window are inclusive. One second before the end still counts as 1 day,
         // and the end second itself as 0.
         days = (int32_t)CeilDiv(till - now, kSecondsPerDay);
         warn = warningDays > 0 && now > till - (int64_t)warningDays * kSecondsPerDay;
         goto inside;
      }
   }

// Reached by goto, or by falling through when the properties could not be read or now lies outside
// the window. *daysLeft keeps the 0 set at the top.
outside:
   // A message the caller already holds is kept, so an earlier reason is not overwritten or
   // leaked.
   if (message != nullptr && *message == nullptr) {
      *message = PolicyExpirationMessage(state, Policy_GetCurrentTimeSec() < from);
   }
   // Hot fixes are looked up on this path alone; for a machine inside its window the answer stays
   // false.
   if (hotfixAllowed != nullptr &&
       Policy_AllowHotfixRequest(state, POLICY_HOTFIX_EXPIRATION, hotfixAllowed) != POLICY_OK) {
      Log_Message("Policy_CheckExpiration: error computing whether hotfixes are allowed or "
                  "not.\n");
   }
   return result;

inside:
   if (daysLeft != nullptr) {
      *daysLeft = days;
   }
   // The text is "" when the administrator set none, so a non-null pointer alone already means
   // that a warning is due.
   if (warn && warningText != nullptr) {
      bool found;
      *warningText = TextOrEmpty(state, POLICY_PROP_WARNING_TEXT, &found);
   }
   return result;
}

// Returns true while the cached policy may be used. *minutesLeft is written when the cache has
// expired or is running down, but not when it goes unchecked or has no limit.
bool
Policy_CheckCacheExpiration(PolicyState *state, char **expiryText, char **warningText,
                            int32_t *lifetimeOut, int32_t *minutesLeft, int64_t *expireTimeOut)
{
   bool connected = false;
   int32_t lifetime = 0, warningPeriod = 0;
   int64_t expireTime = 0;
   if (state != nullptr &&
       Policy_GetProperties(state, POLICY_PROP_SERVER_CONNECTED, &connected,
                            POLICY_PROP_CACHE_MINUTES, &lifetime, POLICY_PROP_CACHE_EXPIRE,
                            &expireTime, POLICY_PROP_CACHE_WARNING, &warningPeriod,
                            POLICY_PROP_END) == POLICY_OK) {
      // A server-managed instance that is connected does not depend on its cache, so the check is
      // skipped and a lifetime of -1 is reported.
      bool checked = Policy_IsTarpoJexa(state) || (state->usesServer && !connected);
      if (lifetimeOut != nullptr) {
         *lifetimeOut = checked ? lifetime : -1;
      }
      if (expireTimeOut != nullptr) {
         *expireTimeOut = expireTime > 0 ? expireTime : 0;
      }
      if (!checked || lifetime == -1) {
         return true;
      }
      int64_t now;
      // A clock that cannot be updated is treated like an expired cache: control goes on to the
      // common end and returns false.
      if (!PolicyUpdateCurrentTime(state, &now)) {
         // The comparison is strict, so the cache is already expired in the very second of
         // expireTime, unlike the end date of the instance.
         Log_Message("Policy_CheckCacheExpiration: Could not update current time.\n");
      } else if (now < expireTime) {
         if (minutesLeft != nullptr) {
            *minutesLeft = (int32_t)CeilDiv(expireTime - now, 60);
         }
         // With 300 seconds left and a warning period of 10 minutes, 300 < 600 holds: the warning
         // is given and *minutesLeft is 5.
         if (warningPeriod > 0 && now > expireTime - (int64_t)warningPeriod * 60 &&
             warningText != nullptr) {
            bool found;
            *warningText = TextOrEmpty(state, POLICY_PROP_CACHE_WARNING_TEXT, &found);
            if (!found) {
               Log_Message("Policy_CheckCacheExpiration: Error or no custom message for cache "
                           "warning.\n");
            }
         }
         return true;
      }
   } else {
      Log_Message("Policy_CheckCacheExpiration: Couldn't get cache properties.\n");
   }
   // Common end for three cases: unreadable properties or no state, a failed clock update, and
   // real expiry.
   if (minutesLeft != nullptr) {
      *minutesLeft = 0;
   }
   if (expiryText != nullptr) {
      bool found = false;
      *expiryText = state != nullptr ? TextOrEmpty(state, POLICY_PROP_CACHE_EXPIRE_TEXT, &found)
                                     : strdup("");
      if (!found) {
         Log_Message("Policy_CheckCacheExpiration: Error or no custom message for cache "
                     "expiration.\n");
      }
   }
   return false;
}

// On false, *requiredVersion tells the reasons apart: it holds the demanded version if the product
// is too old, and null if the property could not be read. It is not written when an argument is
// null.
bool
Policy_CheckClientVersion(PolicyState *state, char **requiredVersion)
{
   if (state == nullptr || requiredVersion == nullptr) {
      Log_Message("Policy_CheckClientVersion: invalid arguments to function.\n");
      return false;
   }
   *requiredVersion = nullptr;
   char *required = nullptr;
   int rc = Policy_GetProperties(state, POLICY_PROP_CLIENT_VERSION, &required, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("Policy_CheckClientVersion: failed to get required version property: %d.\n",
                  rc);
      return false;
   }
   // No version set means no lower limit.
   if (required == nullptr || *required == '\0') {
      free(required);
      return true;
   }
   std::string version = ProductState_GetVersion();
   // "e.x.p" has no numbers to compare, so it is replaced by a 7.0 version that carries the
   // current build number.
   if (strcasecmp(version.c_str(), "e.x.p") == 0) {
      version = "7.0 build-" + std::to_string(ProductState_GetBuildNumber());
   }
   // An equal version passes. On failure the string is handed to the caller, who frees it; that is
   // why free comes after this branch.
   if (Util_CompareDottedVersion(version.c_str(), required) < 0) {
      *requiredVersion = required;
      return false;
   }
   free(required);
   return true;
}

// Either source is enough: the state is used when there is one, otherwise the package's
// dictionary. Expiry is told through *expired, while the result stays POLICY_OK.
int
Policy_CheckPackageLifetime(PolicyState *state, Dictionary *package, bool *expired,
                            char **message)
{
   if ((state == nullptr && package == nullptr) || expired == nullptr || message == nullptr) {
      Log_Message("Policy_CheckPackageLifetime: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   *expired = false;
   bool server = false, needsActivation = false;
   int64_t from = 0, till = 0;
   if (state != nullptr) {
      int rc = Policy_GetProperties(state, POLICY_PROP_PKG_VALID_FROM, &from,
                                    POLICY_PROP_PKG_VALID_TILL, &till,
                                    POLICY_PROP_NEEDS_ACTIVATION, &needsActivation,
                                    POLICY_PROP_END);
      if (rc != POLICY_OK) {
         Log_Message("Policy_CheckPackageLifetime: error getting properties: %d.\n", rc);
         return rc;
      }
      server = state->usesServer;
   } else {
      // Missing keys fall back to false and 0. A package without needsActivation therefore passes
      // below, and a date of 0 sets no limit.
      server = Dictionary_GetBoolF(package, false, "header.policyServer.useServer");
      from = Dictionary_GetInt64F(package, 0, "pkgSettings.pkgExpire.validFrom");
      till = Dictionary_GetInt64F(package, 0, "pkgSettings.pkgExpire.validTill");
      needsActivation = Dictionary_GetBoolF(package, false, "metadata.needsActivation");
   }
   // The package's lifetime limits the time until activation; afterwards, or with a server, it no
   // longer counts.
   if (server || !needsActivation) {
      return POLICY_OK;
   }
   // Reads the clock directly, since there may be no state to hold a stored time. No rewind is
   // detected here.
   int64_t now = Policy_GetCurrentTimeSec();
   // A bound of 0 or less is open, and both ends are inclusive: with till at 1700000000 that
   // second passes and 1700000001 is expired.
   if ((from <= 0 || now >= from) && (till <= 0 || now <= till)) {
      return POLICY_OK;
   }
   *expired = true;
   if (*message == nullptr) {
      *message = Msg_FormatAlloc("@&!*@*@(msg.policy.pacakgeLifetimeCheckFailed)Package is "
                                 "expired.");
   }
   return POLICY_OK;
}

int
Policy_AllowHotfixRequest(PolicyState *state, int type, bool *allowed)
{
   if (state == nullptr || allowed == nullptr) {
      Log_Message("Policy_AllowHotfixRequest: invalid arguments to function.\n");
      return POLICY_INVALID_ARGS;
   }
   *allowed = false;
   // Refusing a hot fix is a normal answer, so this returns POLICY_OK with *allowed false.
   if (state->usesServer) {
      return POLICY_OK;
   }
   bool enabled = false, recovery = false, failedPassword = false;
   int rc = Policy_GetProperties(state, POLICY_PROP_HOTFIX_ENABLED, &enabled,
                                 POLICY_PROP_USE_RECOVERY, &recovery,
                                 POLICY_PROP_FAILED_PASSWORD, &failedPassword, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("Policy_AllowHotfixRequest: error getting properties: %d.\n", rc);
      return POLICY_INVALID_ARGS;
   }
   if (!enabled) {
      return POLICY_OK;
   }
   int authLevel = 0;
   rc = PolicyGetCurrentCryptoLevels(state, &authLevel, nullptr);
   if (rc != POLICY_OK) {
      Log_Message("Policy_AllowHotfixRequest: error getting crypto level: %d.\n", rc);
      return rc;
   }
   switch (type) {
   // Needs a recorded password failure first. After that, either the recovery setting or a clear
   // authentication level is enough.
   case POLICY_HOTFIX_PASSWORD:
      *allowed = failedPassword && (recovery || authLevel == POLICY_CRYPTO_CLEAR);
      return POLICY_OK;
   // The enabled setting checked above is the sole condition for this type.
   case POLICY_HOTFIX_EXPIRATION:
      *allowed = true;
      return POLICY_OK;
   default:
      Log_Message("Policy_AllowHotfixRequest: unknown hotfix type: %d.\n", type);
      return POLICY_BAD_VALUE;
   }
}

// Names the duration in its largest whole unit and drops the rest: 1500 minutes become "1 day(s)"
// and 90 become "1 hour(s)". The caller frees the string; below one minute the result is null.
char *
Policy_FormatDuration(int32_t minutes)
{
   if (minutes < 1) {
      return nullptr;
   }
   int value;
   const char *unit;
   if (minutes / 1440 >= 1) {
      value = minutes / 1440;
      // Fewer than 1440 minutes are left at this point, so the hours lie between 0 and 23 and the
      // modulo changes nothing.
      unit = "@&!*@*@(msg.policy.days)day(s)";
   } else if ((minutes / 60) % 24 >= 1) {
      value = (minutes / 60) % 24;
      unit = "@&!*@*@(msg.policy.hours)hour(s)";
   } else {
      value = minutes;
      unit = "@&!*@*@(msg.policy.minutes)minute(s)";
   }
   char *localized = Msg_GetStringCopy(unit);
   std::string text = std::to_string(value) + " " + localized;
   free(localized);
   return strdup(text.c_str());
}

char *
Policy_FormatDurationSeconds(int64_t seconds)
{
   if (seconds < 1) {
      return nullptr;
   }
   // Below a minute the seconds are named exactly, since rounding up would turn even one second
   // into a whole minute.
   if (seconds <= 59) {
      char *localized = Msg_GetStringCopy("@&!*@*@(msg.policy.seconds)second(s)");
      std::string text = std::to_string(seconds) + " " + localized;
      free(localized);
      return strdup(text.c_str());
   }
   // Rounding up keeps the announced time from being too short at this step: 61 seconds become 2
   // minutes. 3541 seconds become 60 minutes, which are then named "1 hour(s)".
   return Policy_FormatDuration((int32_t)CeilDiv(seconds, 60));
}
