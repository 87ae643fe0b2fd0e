/*
 * policyImgCust.cpp --
 *
 *    The image-customization data of a managed machine in its policy tree
 *    ("metadata/imgCustData/..."): the stored secrets and command line,
 *    the file list, the administrator's dynamic values, the values the
 *    management server sends, the customization snapshot (taken once,
 *    reverted to on every later set-up), and the resolvers of named host
 *    values (time zone, host name, logged-on user, random texts) that the
 *    bundle generator asks for.
 *
 *    Paths are absolute below the state's base path (at most 254 bytes);
 *    the context's current path is never changed. Random texts come from
 *    the platform's random source, each character uniform over its
 *    alphabet (they may become passwords or computer names). Stored
 *    secrets are wiped before they are freed and never logged.
 */
#include "policy/policyInt.h"

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "platform/platCodePage.h"
#include "platform/platRandom.h"
#include "snapshot/snapshot.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

const char kImcSnapshotName[] = "Jexa Instance Customization Snapshot";
const char kImcSnapshotDescription[] = "Taken automatically during Jexa instance customization";

const char kAlphaDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kDigits[] = "0123456789";


bool
GetText(PolicyState *state, const char *relative, char **out)
{
   char path[255];
   if (state == nullptr || state->ctx == nullptr || out == nullptr ||
       !PolicyFormatPath(state, path, "%s", relative)) {
      return false;
   }
   *out = nullptr;
   if (Vmdb_GetAlloc(state->ctx, nullptr, path, out) < 0) {
      return false;
   }
   if (*out == nullptr) {
      *out = strdup("");
   }
   return *out != nullptr;
}

bool
SetText(PolicyState *state, const char *relative, const char *value)
{
   char path[255];
   return state != nullptr && state->ctx != nullptr && value != nullptr &&
          PolicyFormatPath(state, path, "%s", relative) && Vmdb_Set(state->ctx, path, value) >= 0;
}

/* The absolute path of an element's child ("<element>/<name>"); false when too long. */
bool
ChildPath(const std::string &element, const char *name, char out[255])
{
   std::string path = element + "/" + name;
   if (path.size() > 254) {
      return false;
   }
   memcpy(out, path.c_str(), path.size() + 1);
   return true;
}

/* The element of "dynamicValues/#" named name (without case), or "" when none. */
bool
FindDynamicElement(PolicyState *state, const char *name, std::string *found)
{
   char pattern[255];
   char element[255];
   found->clear();
   if (!PolicyFormatPath(state, pattern, "metadata/imgCustData/dynamicValues/#")) {
      return false;
   }
   VmdbError rc = Vmdb_GetNextSibling(state->ctx, pattern, element);
   while (rc == 0) {
      std::string abs = PolicyElementPath(state, element);
      char path[255];
      char *value = nullptr;
      if (!ChildPath(abs, "name", path)) {
         return false;
      }
      if (Vmdb_GetAlloc(state->ctx, nullptr, path, &value) >= 0 && value != nullptr &&
          strcasecmp(value, name) == 0) {
         free(value);
         *found = abs;
         return true;
      }
      free(value);
      rc = Vmdb_GetNextSibling(state->ctx, abs.c_str(), element);
   }
   return rc >= 0;
}

/* A value into a new string and its length; the status of the resolvers. */
int
Give(const std::string &value, char **out, size_t *length)
{
   *out = static_cast<char *>(malloc(value.size() + 1));
   if (*out == nullptr) {
      return POLICY_IMC_UNAVAILABLE;
   }
   memcpy(*out, value.c_str(), value.size() + 1);
   *length = value.size();
   return POLICY_IMC_OK;
}

/* The decimal argument of a resolver; false when missing or not a number. */
bool
NumberArgument(const char *argument, long *n)
{
   if (argument == nullptr || *argument == '\0') {
      return false;
   }
   char *end = nullptr;
   *n = strtol(argument, &end, 10);
   return *end == '\0';
}

/* The host's standard offset west of UTC in whole hours; false beyond 12 hours either way. */
bool
HostOffsetHours(int *hours)
{
   tzset();
   long west = timezone;
   if (west > 43200 || west < -43200) {
      return false;
   }
   *hours = (int)(west / 3600);
   return true;
}

/* Time zones of hours west 1-12 (index h) and 0 to -12 (index -h). */
const struct {
   int index;
   const char *name;
} kWestZones[13] = {
   {0, nullptr},
   {80, "Azores Standard Time"},
   {75, "Mid-Atlantic Standard Time"},
   {65, "E. South America Standard Time"},
   {55, "SA Western Standard Time"},
   {35, "Eastern Standard Time"},
   {20, "Central Standard Time"},
   {10, "Mountain Standard Time"},
   {4, "Pacific Standard Time"},
   {3, "Alaskan Standard Time"},
   {2, "Hawaiian Standard Time"},
   {1, "Samoa Standard Time"},
   {0, "Dateline Standard Time"},
}, kEastZones[13] = {
   {90, "GMT Standard Time"},
   {110, "Central Europe Standard Time"},
   {130, "GTB Standard Time"},
   {145, "Russian Standard Time"},
   {165, "Arabian Standard Time"},
   {185, "West Asia Standard Time"},
   {200, "Sri Lanka Standard Time"},
   {205, "SE Asia Standard Time"},
   {210, "China Standard Time"},
   {235, "Tokyo Standard Time"},
   {255, "AUS Eastern Standard Time"},
   {280, "Central Pacific Standard Time"},
   {285, "Fiji Islands Standard Time"},
};

int
ResolveRandom(const char *argument, const char *alphabet, char **out, size_t *length)
{
   long n = 0;
   if (!NumberArgument(argument, &n) || n <= 0) {
      return POLICY_IMC_MISSING_ARGUMENT;
   }
   *out = PolicyImcRandomString((size_t)n, alphabet);
   if (*out == nullptr) {
      return POLICY_IMC_UNAVAILABLE;
   }
   *length = (size_t)n;
   return POLICY_IMC_OK;
}

int
ResolveStored(PolicyState *state, bool (*getter)(PolicyState *, char **), char **out,
              size_t *length)
{
   if (!getter(state, out)) {
      return POLICY_IMC_NOT_FOUND;
   }
   *length = strlen(*out);
   return POLICY_IMC_OK;
}

/* The optional truncation and the local encoding of a host text. */
int
FinishHostText(PolicyState *state, const char *function, const char *format, std::string name,
               const char *argument, char **out, size_t *length)
{
   long n = 0;
   char *value = strdup(name.c_str());
   if (value == nullptr) {
      return POLICY_IMC_UNAVAILABLE;
   }
   if (NumberArgument(argument, &n) && n > 0 && (size_t)n < strlen(value)) {
      PolicyImcTruncate(&value, (int)n);
   }
   size_t bytes = strlen(value);
   std::string shown = value;
   if (!PolicyImcLocalEncode(state, &value, &bytes)) {
      Log_Message(format, function, shown.c_str());
      return POLICY_IMC_UNAVAILABLE;
   }
   *out = value;
   *length = bytes;
   return POLICY_IMC_OK;
}

}  // namespace

/* ---- Accessors ---- */

bool
PolicyImcGetAdminPassword(PolicyState *state, char **value)
{
   return GetText(state, "metadata/imgCustData/adminPassword", value);
}

bool
PolicyImcSetAdminPassword(PolicyState *state, const char *value)
{
   return SetText(state, "metadata/imgCustData/adminPassword", value);
}

bool
PolicyImcGetDomainJoinUser(PolicyState *state, char **value)
{
   return GetText(state, "metadata/imgCustData/domainJoinData/DJCredential/username", value);
}

bool
PolicyImcSetDomainJoinUser(PolicyState *state, const char *value)
{
   return SetText(state, "metadata/imgCustData/domainJoinData/DJCredential/username", value);
}

bool
PolicyImcGetDomainJoinPassword(PolicyState *state, char **value)
{
   return GetText(state, "metadata/imgCustData/domainJoinData/DJCredential/password", value);
}

bool
PolicyImcSetDomainJoinPassword(PolicyState *state, const char *value)
{
   return SetText(state, "metadata/imgCustData/domainJoinData/DJCredential/password", value);
}

bool
PolicyImcGetRemoteDomainJoinCmdLine(PolicyState *state, char **value)
{
   return GetText(state, "metadata/imgCustData/domainJoinData/remoteDJCmdLine", value);
}

bool
PolicyImcSetRemoteDomainJoinCmdLine(PolicyState *state, const char *value)
{
   return SetText(state, "metadata/imgCustData/domainJoinData/remoteDJCmdLine", value);
}

int
PolicyImcGetSnapshotUID(PolicyState *state, const char *configPath, KeySafeUserRing *keys,
                        int32_t *uid)
{
   const char *function = "PolicyImcGetSnapshotUID";
   if (state == nullptr || uid == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *uid = -1;
   int32_t stored = -1;
   int result = Policy_GetProperties(state, POLICY_PROP_IMC_SNAPSHOT_UID, &stored,
                                     POLICY_PROP_END);
   if (result != POLICY_OK) {
      return result;
   }
   if (stored != -1 || configPath == nullptr) {
      *uid = stored;
      return POLICY_OK;
   }
   SnapshotTree *tree = nullptr;
   SnapshotError se = Snapshot_GetTree(configPath, nullptr, keys, &tree);
   if (SnapshotErrorKind(se) == 9) {
      Log_Message("%s: Wrong cfg version, assuming upgrade.\n", function);
      return POLICY_OK;
   }
   if (se != 0) {
      return POLICY_FAILED;
   }
   for (int i = 0; i < tree->numEntries; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      if (e.displayName != nullptr && e.description != nullptr &&
          strncmp(e.displayName, kImcSnapshotName, strlen(kImcSnapshotName)) == 0 &&
          strncmp(e.description, kImcSnapshotDescription, strlen(kImcSnapshotDescription)) == 0) {
         *uid = (int32_t)e.uid;
         break;
      }
   }
   Snapshot_FreeTree(tree);
   return POLICY_OK;
}

bool
PolicyImcFindDynamicValue(PolicyState *state, const char *name, char **value)
{
   std::string element;
   char path[255];
   if (state == nullptr || name == nullptr || value == nullptr ||
       !FindDynamicElement(state, name, &element) || element.empty() ||
       !ChildPath(element, "value", path)) {
      return false;
   }
   *value = nullptr;
   if (Vmdb_GetAlloc(state->ctx, nullptr, path, value) < 0) {
      return false;
   }
   if (*value == nullptr) {
      *value = strdup("");
   }
   return *value != nullptr;
}

bool
PolicyImcSetDynamicValue(PolicyState *state, const char *name, const char *value,
                         const char *typeText)
{
   std::string element;
   char path[255];
   if (state == nullptr || name == nullptr || value == nullptr ||
       !FindDynamicElement(state, name, &element)) {
      return false;
   }
   if (!element.empty()) {
      return ChildPath(element, "value", path) && Vmdb_Set(state->ctx, path, value) >= 0;
   }
   char pattern[255];
   char fresh[255];
   if (!PolicyFormatPath(state, pattern, "metadata/imgCustData/dynamicValues/#") ||
       Vmdb_NewArrayIndex(state->ctx, pattern, fresh) < 0) {
      return false;
   }
   element = PolicyElementPath(state, fresh);
   return ChildPath(element, "name", path) && Vmdb_Set(state->ctx, path, name) >= 0 &&
          ChildPath(element, "value", path) && Vmdb_Set(state->ctx, path, value) >= 0 &&
          ChildPath(element, "type", path) &&
          Vmdb_Set(state->ctx, path, typeText != nullptr ? typeText : "none") >= 0;
}

bool
PolicyImcSetFileList(PolicyState *state, const char *list)
{
   char array[255];
   char pattern[255];
   if (state == nullptr || state->ctx == nullptr || list == nullptr ||
       !PolicyFormatPath(state, array, "metadata/imgCustData/imgCustFiles") ||
       !PolicyFormatPath(state, pattern, "metadata/imgCustData/imgCustFiles/#")) {
      return false;
   }
   VmdbError rc = Vmdb_Unset(state->ctx, array);
   if (rc < 0 && rc != VMDB_E_NOT_FOUND) {
      return false;
   }
   std::string copy = list;
   bool ok = true;
   size_t at = 0;
   while (ok && !copy.empty() && at <= copy.size()) {
      size_t bar = copy.find('|', at);
      std::string token = copy.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      at = bar == std::string::npos ? copy.size() + 1 : bar + 1;
      if (token.empty()) {
         continue;
      }
      char fresh[255];
      char path[255];
      ok = Vmdb_NewArrayIndex(state->ctx, pattern, fresh) >= 0 &&
           ChildPath(PolicyElementPath(state, fresh), "fileName", path) &&
           Vmdb_Set(state->ctx, path, token.c_str()) >= 0;
   }
   return ok;
}

bool
PolicyImcSetValue(PolicyState *state, const char *name, const char *value, int type)
{
   if (state == nullptr || name == nullptr || value == nullptr) {
      return false;
   }
   if (strncmp(name, "dj_username", 11) == 0) {
      return PolicyImcSetDomainJoinUser(state, value);
   }
   if (strncmp(name, "dj_password", 11) == 0) {
      return PolicyImcSetDomainJoinPassword(state, value);
   }
   if (strncmp(name, "rdj_vpnclientcmd", 16) == 0) {
      return PolicyImcSetRemoteDomainJoinCmdLine(state, value);
   }
   if (strncmp(name, "admin_password", 14) == 0) {
      return PolicyImcSetAdminPassword(state, value);
   }
   if (strncmp(name, "imgCustFiles/#/", 15) == 0) {
      return PolicyImcSetFileList(state, value);
   }
   if (type != 0 && type != 1) {
      return false;
   }
   return PolicyImcSetDynamicValue(state, name, value, type == 0 ? "none" : "obfuscated");
}

int
PolicyImcGetUseHostTimeZone(PolicyState *state, bool *use)
{
   char path[255];
   if (state == nullptr || state->ctx == nullptr || use == nullptr ||
       !PolicyFormatPath(state, path, "pkgSettings/imgCustSettings/options/useHostTimeZone") ||
       Vmdb_GetBool(state->ctx, path, use) < 0) {
      return 1;
   }
   return 0;
}

int
PolicyImcGetServerData(PolicyState *state, char **message)
{
   if (state == nullptr || state->ctx == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   if (!state->usesServer) {
      return POLICY_OK;
   }
   return PolicyServerGetImcData(state, message);
}

int
PolicyImcManageSnapshot(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                        KeySafeUserRing *keys, char **message)
{
   const char *function = "PolicyImcManageSnapshot";
   int32_t uid = -1;
   if (PolicyImcGetSnapshotUID(state, configPath, keys, &uid) != POLICY_OK) {
      Log_Message("%s: failed to get snapshot UID\n", function);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                "getReqFlag)An error was encountered taking a "
                                                "snapshot for instance customization policy: "
                                                "failed to get the snapshot id."));
      return POLICY_FAILED;
   }
   bool required = false;
   if (PolicyImcIsRequired(state, &required) != POLICY_OK) {
      Log_Message("%s failed to get snapshot UID\n", function);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                "getError)An error was encountered taking a "
                                                "snapshot for instance customization policy: "
                                                "failed to get the required flag."));
      return POLICY_FAILED;
   }
   if (uid == -1) {
      if (!required) {
         return POLICY_OK;
      }
      uint32_t taken = 0;
      SnapshotError se = Snapshot_Create(configPath, ring, keys, kImcSnapshotName,
                                         kImcSnapshotDescription, 0, false, &taken);
      if (se != 0) {
         Log_Message("%s: failed to take snapshot: %s.\n", function, Snapshot_ErrorText(se));
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                   "snapError)An error was encountered taking a "
                                                   "snapshot for instance customization policy: "
                                                   "%s",
                                                   Snapshot_ErrorText(se)));
         return POLICY_FAILED;
      }
      if (PolicyImcSetSnapshotUID(state, (int32_t)taken) != POLICY_OK) {
         Log_Message("%s: failed to set snapshot UID\n", function);
         PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                   "setError)An error was encountered taking a "
                                                   "snapshot for instance customization policy: "
                                                   "failed to set the snapshot id."));
         return POLICY_FAILED;
      }
      return POLICY_OK;
   }
   if (!required && PolicyImcSetRequired(state, true) != POLICY_OK) {
      Log_Message("%s: failed to set snapshot UID\n", function);
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                "setReqFlag)An error was encountered taking a "
                                                "snapshot for instance customization policy: "
                                                "failed to set the required flag."));
      return POLICY_FAILED;
   }
   Log_Message("PolicyImcManageSnapshot: Reverting to iCust snapshot.");
   int type = 0;
   SnapshotError se = Snapshot_Revert(configPath, ring, keys, (uint32_t)uid, &type);
   if (se != 0) {
      Log_Message("%s: failed to revert to snapshot: %s.\n", function, Snapshot_ErrorText(se));
      PolicySetMessage(message, Msg_FormatAlloc("@&!*@*@(msg.policy.PolicyImcManageSnapshot."
                                                "revertError)An error was encountered reverting "
                                                "to a snapshot for instance customization "
                                                "policy: %s",
                                                Snapshot_ErrorText(se)));
      return POLICY_FAILED;
   }
   return POLICY_OK;
}

/* ---- Helpers of the resolvers ---- */

char *
PolicyImcRandomString(size_t n, const char *alphabet)
{
   size_t count = alphabet != nullptr ? strlen(alphabet) : 0;
   char *text = static_cast<char *>(malloc(n + 1));
   if (text == nullptr || (count == 0 && n > 0) || count > 256) {
      free(text);
      return nullptr;
   }
   HCRYPTPROV prov = 0;
   if (!PlatRandom_AcquireContext(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
      free(text);
      return nullptr;
   }
   /* Rejection keeps every character uniform: bytes at or above the last whole multiple are drawn again. */
   unsigned limit = count > 0 ? 256 - 256 % (unsigned)count : 256;
   bool ok = true;
   size_t filled = 0;
   uint8_t bytes[64];
   while (ok && filled < n) {
      ok = PlatRandom_GenRandom(prov, sizeof bytes, bytes);
      for (size_t i = 0; ok && i < sizeof bytes && filled < n; i++) {
         if (bytes[i] < limit) {
            text[filled++] = alphabet[bytes[i] % count];
         }
      }
   }
   PolicyWipeBuffer(bytes, sizeof bytes);
   PlatRandom_ReleaseContext(prov, 0);
   if (!ok) {
      PolicyWipeFree(text);
      return nullptr;
   }
   text[n] = '\0';
   return text;
}

bool
PolicyImcTruncate(char **value, int n)
{
   if (value == nullptr || *value == nullptr) {
      return true;
   }
   char16_t *wide = Unicode_ToUtf16(*value);
   if (wide == nullptr) {
      return true;
   }
   int length = (int)Unicode_Utf16Length(wide);
   if (n > 0 && n < length) {
      Log_Message("%s -- Truncating string. Before: %s", "PolicyImcTruncate", *value);
      wide[n] = 0;
      char *cut = Unicode_AllocWithUTF16(wide);
      if (cut != nullptr) {
         free(*value);
         *value = cut;
      }
      Log_Message("After: %s\n", *value);
   }
   free(wide);
   return true;
}

bool
PolicyImcLocalEncode(PolicyState *state, char **value, size_t *length)
{
   bool vista = false;
   if (Policy_GetProperties(state, POLICY_PROP_VISTA_GUEST, &vista, POLICY_PROP_END) !=
       POLICY_OK) {
      Log_Message("Failed to retrieve 'isVistaGuest' property.\n");
      return false;
   }
   if (value == nullptr || *value == nullptr) {
      return false;
   }
   if (vista) {
      *length = strlen(*value);
      return true;
   }
   uint32_t codePage = PlatCodePage_GetAnsi();
   char16_t *wide = Unicode_ToUtf16(*value);
   int size = wide != nullptr ? PlatCodePage_WideCharToMultiByte(codePage, 0, wide, -1, nullptr,
                                                                  0, nullptr, nullptr)
                              : 0;
   char *local = size > 0 ? static_cast<char *>(calloc((size_t)size + 1, 1)) : nullptr;
   bool usedDefault = false;
   bool converted = local != nullptr &&
                    PlatCodePage_WideCharToMultiByte(codePage, 0, wide, -1, local, size, nullptr,
                                                     &usedDefault) > 0 &&
                    !usedDefault;
   free(wide);
   if (!converted) {
      Log_Message("%s -- Cannot convert string %s to local encoding %s.\n",
                  "PolicyImcLocalEncode", *value, ("windows-" + std::to_string(codePage)).c_str());
      PolicyWipeFree(local);
      PolicyWipeFree(*value);
      *value = nullptr;
      *length = 0;
      return false;
   }
   PolicyWipeFree(*value);
   *value = local;
   *length = strlen(local);
   return true;
}

/* ---- Resolvers ---- */

int
PolicyImcHostTimeZoneIndex(int hours, int *index, const char **name)
{
   if (hours > 12 || hours < -12) {
      return POLICY_IMC_OUT_OF_RANGE;
   }
   const auto &row = hours >= 1 ? kWestZones[hours] : kEastZones[-hours];
   *index = row.index;
   *name = row.name;
   return POLICY_IMC_OK;
}

int
PolicyImcResolveVistaTimeZone(PolicyState *, const char *, char **out, size_t *length)
{
   int hours = 0, index = 0;
   const char *name = nullptr;
   if (!HostOffsetHours(&hours) || PolicyImcHostTimeZoneIndex(hours, &index, &name) != 0) {
      return POLICY_IMC_OUT_OF_RANGE;
   }
   return Give(name, out, length);
}

int
PolicyImcResolveHostTimeZone(PolicyState *, const char *, char **out, size_t *length)
{
   int hours = 0, index = 0;
   const char *name = nullptr;
   if (!HostOffsetHours(&hours) || PolicyImcHostTimeZoneIndex(hours, &index, &name) != 0) {
      return POLICY_IMC_OUT_OF_RANGE;
   }
   return Give(std::to_string((unsigned)index), out, length);
}

int
PolicyImcResolveHostName(PolicyState *state, const char *argument, char **out, size_t *length)
{
   char *host = Hostinfo_HostName();
   if (host == nullptr || *host == '\0') {
      free(host);
      return POLICY_IMC_UNAVAILABLE;
   }
   std::string name = host;
   free(host);
   size_t dot = name.find('.');
   if (dot != std::string::npos) {
      name.erase(dot);
   }
   return FinishHostText(state, "PolicyImcResolveHostName",
                         "%s -- Cannot convert string %s to local encoding.", name, argument, out,
                         length);
}

int
PolicyImcResolveLogonUser(PolicyState *state, const char *argument, char **out, size_t *length)
{
   char *user = Hostinfo_GetUser();
   if (user == nullptr) {
      return POLICY_IMC_UNAVAILABLE;
   }
   std::string name = user;
   free(user);
   if (strncasecmp("administrator", name.c_str(), name.size()) == 0) {
      char *random = PolicyImcRandomString(10, kAlphaDigits);
      if (random == nullptr) {
         return POLICY_IMC_UNAVAILABLE;
      }
      name = random;
      PolicyWipeFree(random);
   }
   return FinishHostText(state, "PolicyImcResolveLogonUser",
                         "%s -- Cannot convert string %s to local encoding.\n", name, argument,
                         out, length);
}

int
PolicyImcResolveRandomAlphaDigit(PolicyState *, const char *argument, char **out, size_t *length)
{
   return ResolveRandom(argument, kAlphaDigits, out, length);
}

int
PolicyImcResolveRandomAlpha(PolicyState *, const char *argument, char **out, size_t *length)
{
   return ResolveRandom(argument, kAlpha, out, length);
}

int
PolicyImcResolveRandomDigit(PolicyState *, const char *argument, char **out, size_t *length)
{
   return ResolveRandom(argument, kDigits, out, length);
}

int
PolicyImcResolveAdminPassword(PolicyState *state, const char *, char **out, size_t *length)
{
   return ResolveStored(state, PolicyImcGetAdminPassword, out, length);
}

int
PolicyImcResolveDomainJoinUser(PolicyState *state, const char *, char **out, size_t *length)
{
   return ResolveStored(state, PolicyImcGetDomainJoinUser, out, length);
}

int
PolicyImcResolveDomainJoinPassword(PolicyState *state, const char *, char **out, size_t *length)
{
   return ResolveStored(state, PolicyImcGetDomainJoinPassword, out, length);
}

int
PolicyImcResolveRemoteDomainJoinCmdLine(PolicyState *state, const char *, char **out,
                                        size_t *length)
{
   return ResolveStored(state, PolicyImcGetRemoteDomainJoinCmdLine, out, length);
}

int
PolicyImcResolveDynamicValue(PolicyState *state, const char *argument, char **out,
                             size_t *length)
{
   if (argument == nullptr || *argument == '\0') {
      return POLICY_IMC_MISSING_ARGUMENT;
   }
   if (!PolicyImcFindDynamicValue(state, argument, out)) {
      return POLICY_IMC_NOT_FOUND;
   }
   *length = strlen(*out);
   return POLICY_IMC_OK;
}

int
PolicyImcResolveMACAddress(PolicyState *, const char *argument, char **out, size_t *length)
{
   std::string name = "ethernet0.generatedAddress";
   if (argument != nullptr) {
      long n = -1;
      if (!NumberArgument(argument, &n) || n < 0 || n > 9) {
         return POLICY_IMC_UNAVAILABLE;
      }
      name = std::string("ethernet") + argument + ".generatedAddress";
   }
   char *value = Config_GetString(nullptr, "%s", name.c_str());
   if (value == nullptr) {
      return POLICY_IMC_UNAVAILABLE;
   }
   int status = Give(value, out, length);
   free(value);
   return status;
}

const PolicyImcResolver PolicyImcResolverTable[POLICY_IMC_RESOLVER_COUNT] = {
   {"vista_timezone", PolicyImcResolveVistaTimeZone},
   {"host_timezone", PolicyImcResolveHostTimeZone},
   {"host_name", PolicyImcResolveHostName},
   {"logon_user", PolicyImcResolveLogonUser},
   {"random_alpha_digit", PolicyImcResolveRandomAlphaDigit},
   {"random_alpha", PolicyImcResolveRandomAlpha},
   {"random_digit", PolicyImcResolveRandomDigit},
   {"admin_password", PolicyImcResolveAdminPassword},
   {"dj_username", PolicyImcResolveDomainJoinUser},
   {"dj_password", PolicyImcResolveDomainJoinPassword},
   {"rdj_vpnclientcmd", PolicyImcResolveRemoteDomainJoinCmdLine},
   {"dynValue", PolicyImcResolveDynamicValue},
   {"mac_address", PolicyImcResolveMACAddress},
};
