/*
 * policyPlaceholder.cpp --
 *
 *    The placeholder handlers of the customization texts: host facts
 *    (name, time zone), random texts from the crypto-random source, the
 *    policy's properties, and the dynamic values of the customization
 *    data. An argument in parentheses is a length for the random
 *    placeholders and a value name for "dynValue".
 */
#include "policy/policyInt.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "misc/hostinfo.h"
#include "vmdb/vmdb.h"

namespace {

const int kDefaultRandomLength = 8;
const int kMaxRandomLength = 128;

bool
Give(const std::string &value, char **out)
{
   *out = strdup(value.c_str());
   return *out != nullptr;
}

bool
FromProperty(PolicyState *state, int id, char **out)
{
   std::string value;
   if (!PolicyGetString(state, id, &value)) {
      return false;
   }
   bool ok = Give(value, out);
   PolicyWipe(&value);
   return ok;
}

bool
RandomText(const char *argument, const char *alphabet, char **out)
{
   int length = kDefaultRandomLength;
   if (argument != nullptr) {
      char *end;
      long n = strtol(argument, &end, 10);
      if (*argument == '\0' || *end != '\0' || n < 1 || n > kMaxRandomLength) {
         return false;
      }
      length = (int)n;
   }
   unsigned char bytes[kMaxRandomLength];
   if (Crypto_RandomFill(bytes, (size_t)length) != 0) {
      return false;
   }
   size_t count = strlen(alphabet);
   std::string text;
   for (int i = 0; i < length; i++) {
      text += alphabet[bytes[i] % count];
   }
   PolicyWipeBuffer(bytes, sizeof bytes);
   bool ok = Give(text, out);
   PolicyWipe(&text);
   return ok;
}

const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kDigits[] = "0123456789";
const char kAlphaDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool
MacAddress(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_MAC_ADDRESS, out);
}

bool
LogonUser(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_LOGON_USER, out);
}

bool
HostName(PolicyState *, const char *, char **out)
{
   char *name = Hostinfo_HostName();
   *out = name;
   return name != nullptr;
}

/* The host's time zone: its name, and (Vista form) its offset from UTC in minutes. */
bool
HostTimeZone(PolicyState *, const char *, char **out)
{
   time_t now = time(nullptr);
   struct tm local;
   if (localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) {
      return false;
   }
   return Give(local.tm_zone, out);
}

bool
VistaTimeZone(PolicyState *, const char *, char **out)
{
   time_t now = time(nullptr);
   struct tm local;
   if (localtime_r(&now, &local) == nullptr) {
      return false;
   }
   return Give(std::to_string(-local.tm_gmtoff / 60), out);
}

bool
RandomAlphaDigit(PolicyState *, const char *argument, char **out)
{
   return RandomText(argument, kAlphaDigits, out);
}

bool
RandomAlpha(PolicyState *, const char *argument, char **out)
{
   return RandomText(argument, kAlpha, out);
}

bool
RandomDigit(PolicyState *, const char *argument, char **out)
{
   return RandomText(argument, kDigits, out);
}

bool
AdminPassword(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_ADMIN_PASSWORD, out);
}

bool
DjUserName(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_DJ_USER, out);
}

bool
DjPassword(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_DJ_PASSWORD, out);
}

bool
RdjVpnClientCmd(PolicyState *s, const char *, char **out)
{
   return FromProperty(s, POLICY_PROP_RDJ_VPN_CLIENT_CMD, out);
}

/* The value of the element of "dynamicValues/#" named by the argument. */
bool
DynValue(PolicyState *s, const char *argument, char **out)
{
   char pattern[255];
   char element[255];
   if (argument == nullptr ||
       !PolicyFormatPath(s, pattern, "metadata/imgCustData/dynamicValues/#")) {
      return false;
   }
   VmdbError rc = Vmdb_GetNextSibling(s->ctx, pattern, element);
   while (rc == 0) {
      std::string abs = PolicyElementPath(s, element);
      char name[256];
      if (abs.size() + 6 > 254) {
         return false;
      }
      if (Vmdb_Get(s->ctx, (abs + "/name").c_str(), name, sizeof name) >= 0 &&
          strcmp(name, argument) == 0) {
         char *value = nullptr;
         if (Vmdb_GetAlloc(s->ctx, nullptr, (abs + "/value").c_str(), &value) < 0) {
            return false;
         }
         *out = value != nullptr ? value : strdup("");
         return true;
      }
      rc = Vmdb_GetNextSibling(s->ctx, abs.c_str(), element);
   }
   return false;
}

}  // namespace

const PolicyPlaceholder Policy_Placeholders[13] = {
   {"mac_address", MacAddress, false},
   {"logon_user", LogonUser, false},
   {"host_name", HostName, false},
   {"host_timezone", HostTimeZone, false},
   {"vista_timezone", VistaTimeZone, false},
   {"random_alpha_digit", RandomAlphaDigit, true},
   {"random_alpha", RandomAlpha, true},
   {"random_digit", RandomDigit, true},
   {"admin_password", AdminPassword, true},
   {"dj_username", DjUserName, false},
   {"dj_password", DjPassword, true},
   {"rdj_vpnclientcmd", RdjVpnClientCmd, false},
   {"dynValue", DynValue, false},
};
