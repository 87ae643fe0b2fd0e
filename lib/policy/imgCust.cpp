/*
 * imgCust.cpp --
 *
 *    The guest customization protocol (imgCust.h): the header check and
 *    dispatch, and one handler per request type. Every read of a guest
 *    block is bounded by the block's length and by the field's slot; a
 *    text without its terminator inside them is a bad request. Replies
 *    and expansions that may carry secrets are wiped when dropped, and no
 *    secret reaches the log or an error text.
 */
#include "policy/imgCust.h"

#include "misc/byteOrder.h"
#include "policy/policyInt.h"
#include "policy/policyProbe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/panic.h"
#include "snapshot/snapshot.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "vmdb/vmdb.h"

namespace {

const char kData[] = "metadata/imgCustData/";
const char kSecondFlag[] = "vistaGuest";

int gFinalizeState = 0;

std::string
Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string
Format(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *text = Str_FormatAllocOrDieV(nullptr, fmt, ap);
   va_end(ap);
   std::string result = text;
   free(text);
   return result;
}

/* One request in the hands of a handler. */
struct Request {
   PolicyState *policy;
   const uint8_t *data;
   size_t size;
   const char *configPath;
   KeySafeUserRing *keySafe;
   std::vector<uint8_t> reply;
   bool secretReply;
   std::string error;            /* for the guest; never a secret */
};

int
Fail(Request *r, int status, const char *name, const std::string &text)
{
   r->error = text;
   ImgCust_Fail(text.c_str(), r->policy, status, name);
   return status;
}

/* A value below "metadata/imgCustData/" (text); false when it cannot be read. */
bool
GetData(PolicyState *policy, const char *name, std::string *value)
{
   char path[255];
   char *text = nullptr;
   if (!PolicyFormatPath(policy, path, "%s%s", kData, name) ||
       Vmdb_GetAlloc(policy->ctx, nullptr, path, &text) < 0) {
      return false;
   }
   *value = text != nullptr ? text : "";
   if (text != nullptr) {
      PolicyWipeBuffer(text, strlen(text));
      free(text);
   }
   return true;
}

bool
GetDataBool(PolicyState *policy, const char *name, bool *value)
{
   char path[255];
   return PolicyFormatPath(policy, path, "%s%s", kData, name) &&
          Vmdb_GetBool(policy->ctx, path, value) >= 0;
}

/* Progress of the customization: the percentage and a text. */
void
RecordProgress(PolicyState *policy, int percent, const char *text)
{
   char path[255];
   if (PolicyFormatPath(policy, path, "%sminiSetupPercentageDone", kData)) {
      Vmdb_SetInt(policy->ctx, path, percent);
   }
   if (text != nullptr && PolicyFormatPath(policy, path, "%sminiSetupState", kData)) {
      Vmdb_Set(policy->ctx, path, text);
   }
}

/*
 * The element of "imgCustState/#" named name (made when absent); its
 * relative path in out. False on a VMDB failure.
 */
bool
FindValueRecord(PolicyState *policy, const char *name, char out[255])
{
   char pattern[255];
   if (!PolicyFormatPath(policy, pattern, "%simgCustState/#", kData)) {
      return false;
   }
   char element[255];
   VmdbError rc = Vmdb_GetNextSibling(policy->ctx, pattern, element);
   while (rc == 0) {
      char path[255];
      std::string abs = PolicyElementPath(policy, element);
      if (abs.size() + 6 > 254) {
         return false;
      }
      snprintf(path, sizeof path, "%s/name", abs.c_str());
      char value[64];
      if (Vmdb_Get(policy->ctx, path, value, sizeof value) >= 0 && strcmp(value, name) == 0) {
         snprintf(out, 255, "%s", abs.c_str());
         return true;
      }
      rc = Vmdb_GetNextSibling(policy->ctx, abs.c_str(), element);
   }
   if (rc < 0 || Vmdb_NewArrayIndex(policy->ctx, pattern, element) < 0) {
      return false;
   }
   std::string abs = PolicyElementPath(policy, element);
   if (abs.size() + 13 > 254) {
      return false;
   }
   char path[255];
   snprintf(path, sizeof path, "%s/name", abs.c_str());
   if (Vmdb_Set(policy->ctx, path, name) < 0) {
      return false;
   }
   snprintf(out, 255, "%s", abs.c_str());
   return true;
}

bool
RecordValueStatus(PolicyState *policy, const char *name, int status, const char *description)
{
   char element[255];
   char path[300];
   if (!FindValueRecord(policy, name, element)) {
      return false;
   }
   snprintf(path, sizeof path, "%s/status", element);
   if (Vmdb_SetInt(policy->ctx, path, status) < 0) {
      return false;
   }
   snprintf(path, sizeof path, "%s/description", element);
   return Vmdb_Set(policy->ctx, path, description) >= 0;
}

/* The name (first 31 bytes of 32) and description (224 bytes) of a type-0 or type-5 block. */
struct ValueRequest {
   std::string name;
   int32_t status;
   const char *description;     /* inside the block */
   size_t descriptionLength;    /* 224: no terminator inside its slot */
};

ValueRequest
ParseValueRequest(const Request *r)
{
   ValueRequest v;
   const char *name = reinterpret_cast<const char *>(r->data + 12);
   v.name.assign(name, strnlen(name, 31));
   v.status = (int32_t)ByteOrder_GetLE32(r->data + 44);
   v.description = reinterpret_cast<const char *>(r->data + 48);
   v.descriptionLength = strnlen(v.description, 224);
   return v;
}

/* ---- Type 0 ---- */

int
ImgCust_SetValueStatus(Request *r)
{
   if (r->size != IMGCUST_VALUE_REQUEST_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "setValueStatus", "Malformed value status request.");
   }
   ValueRequest v = ParseValueRequest(r);
   if (v.descriptionLength >= 224) {
      return Fail(r, IMGCUST_TOO_LONG, v.name.c_str(), "The status description is too long.");
   }
   std::string description(v.description, v.descriptionLength);
   if (!RecordValueStatus(r->policy, v.name.c_str(), v.status, description.c_str())) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, v.name.c_str(),
                  "The customization state cannot be recorded.");
   }
   return v.status == 0 || v.status == 4 ? IMGCUST_OK : v.status;
}

/* ---- Type 1 ---- */

int
ImgCust_ListFiles(Request *r)
{
   if (r->size != IMGCUST_HEADER_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "listFiles", "Malformed file list request.");
   }
   char pattern[255];
   char element[255];
   if (!PolicyFormatPath(r->policy, pattern, "%simgCustFiles/#", kData)) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, "listFiles", "The file list cannot be read.");
   }
   std::string list;
   VmdbError rc = Vmdb_GetNextSibling(r->policy->ctx, pattern, element);
   while (rc == 0) {
      std::string abs = PolicyElementPath(r->policy, element);
      char *name = nullptr;
      if (abs.size() + 10 > 254 ||
          Vmdb_GetAlloc(r->policy->ctx, nullptr, (abs + "/fileName").c_str(), &name) < 0) {
         return Fail(r, IMGCUST_NOT_AVAILABLE, "listFiles", "The file list cannot be read.");
      }
      list += name != nullptr ? name : "";
      list += IMGCUST_FILE_SEPARATOR;
      free(name);
      rc = Vmdb_GetNextSibling(r->policy->ctx, abs.c_str(), element);
   }
   if (rc < 0) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, "listFiles", "The file list cannot be read.");
   }
   if (!list.empty()) {
      r->reply.assign(list.begin(), list.end());
      r->reply.push_back(0);
   }
   return IMGCUST_OK;
}

/* ---- Type 2 ---- */

struct Placeholder {
   size_t position;
   size_t length;
   const PolicyPlaceholder *handler;
   std::string argument;
   bool hasArgument;
};

std::vector<Placeholder>
FindPlaceholders(const std::string &text)
{
   std::vector<Placeholder> found;
   for (size_t p = text.find('%'); p != std::string::npos; p = text.find('%', p)) {
      bool matched = false;
      for (const PolicyPlaceholder &h : Policy_Placeholders) {
         size_t n = strlen(h.name);
         size_t q = p + 1 + n;
         if (text.compare(p + 1, n, h.name) != 0 || q >= text.size()) {
            continue;
         }
         if (text[q] == '%') {
            found.push_back({p, q + 1 - p, &h, "", false});
            p = q + 1;
            matched = true;
            break;
         }
         if (text[q] == '(') {
            size_t close = text.find(')', q + 1);
            size_t end = text.find('%', q + 1);
            if (close != std::string::npos && end == close + 1) {
               found.push_back({p, end + 1 - p, &h, text.substr(q + 1, close - q - 1), true});
               p = end + 1;
               matched = true;
               break;
            }
         }
      }
      if (!matched) {
         p++;
      }
   }
   return found;
}

int
ImgCust_Expand(Request *r)
{
   const char *text = reinterpret_cast<const char *>(r->data + 12);
   size_t room = r->size - 12;
   size_t length = strnlen(text, room);
   if (r->size <= 17 || length == room) {
      return Fail(r, IMGCUST_BAD_REQUEST, "expand", "Malformed expansion request.");
   }
   std::string source(text, length);
   std::vector<Placeholder> found = FindPlaceholders(source);
   std::string result;
   size_t at = 0;
   bool secret = false;
   for (const Placeholder &ph : found) {
      char *value = nullptr;
      if (!ph.handler->handler(r->policy, ph.hasArgument ? ph.argument.c_str() : nullptr,
                               &value)) {
         PolicyWipe(&result);
         return Fail(r, IMGCUST_EXPAND_FAILED, "expand",
                     Format("The placeholder %%%s%% cannot be expanded.", ph.handler->name));
      }
      result.append(source, at, ph.position - at);
      result += value;
      secret = secret || ph.handler->secret;
      PolicyWipeBuffer(value, strlen(value));
      free(value);
      at = ph.position + ph.length;
   }
   result.append(source, at, std::string::npos);
   r->reply.assign(result.begin(), result.end());
   r->reply.push_back(0);
   r->secretReply = secret;
   PolicyWipe(&result);
   return IMGCUST_OK;
}

/* ---- Type 3 ---- */

/* A UTF-16 field of the slot [from, to) (to clipped to the block); false without a terminator. */
bool
ReadUtf16Field(const Request *r, size_t from, size_t to, std::string *out)
{
   if (to > r->size) {
      to = r->size;
   }
   std::u16string units;
   for (size_t at = from; at + 1 < to; at += 2) {
      char16_t c = (char16_t)(r->data[at] | r->data[at + 1] << 8);
      if (c == 0) {
         char *utf8 = Unicode_AllocWithUTF16(units.c_str());
         if (utf8 == nullptr) {
            return false;
         }
         *out = utf8;
         free(utf8);
         return true;
      }
      units += c;
   }
   return false;
}

int
ImgCust_SetResolvedNames(Request *r)
{
   static const struct {
      size_t from;
      size_t to;
      const char *name;
   } fields[3] = {
      {12, 76, "resolvedComputerName"},
      {76, 112, "resolvedMACAddress"},
      {112, SIZE_MAX, "resolvedOwnerName"},
   };
   if (r->size <= 114) {
      return Fail(r, IMGCUST_BAD_REQUEST, "resolvedNames", "Malformed resolved names request.");
   }
   std::string values[3];
   for (int i = 0; i < 3; i++) {
      if (!ReadUtf16Field(r, fields[i].from, fields[i].to, &values[i])) {
         return Fail(r, IMGCUST_BAD_REQUEST, "resolvedNames",
                     "Malformed resolved names request.");
      }
   }
   for (int i = 0; i < 3; i++) {
      char path[255];
      if (values[i].empty()) {
         continue;
      }
      if (!PolicyFormatPath(r->policy, path, "%s%s", kData, fields[i].name) ||
          Vmdb_Set(r->policy->ctx, path, values[i].c_str()) < 0) {
         return Fail(r, IMGCUST_NOT_AVAILABLE, "resolvedNames",
                     "The resolved names cannot be recorded.");
      }
   }
   return IMGCUST_OK;
}

/* ---- Type 4 ---- */

/* Whether the machine is deployed: property 93, or the instance data's fourth byte. */
bool
IsDeployed(PolicyState *policy)
{
   bool guard = false;
   if (PolicyGetBool(policy, POLICY_PROP_GUARD, &guard) && guard) {
      return true;
   }
   char path[255];
   uint8_t data[64];
   size_t length = sizeof data;
   return PolicyFormatPath(policy, path, "metadata/cache/instanceData") &&
          Vmdb_GetBinary(policy->ctx, path, data, &length) >= 0 && length >= 4 && data[3] != 0;
}

int
ImgCust_FinalizeStep(Request *r)
{
   if (r->size != IMGCUST_HEADER_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "finalize", "Malformed finalization request.");
   }
   bool required;
   bool second;
   if (PolicyImcIsRequired(r->policy, &required) != POLICY_OK ||
       !GetDataBool(r->policy, kSecondFlag, &second)) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, "finalize",
                  "The customization state cannot be read.");
   }
   int state = gFinalizeState;
   int reply = -1;
   int next = state;
   switch (state) {
   case 0:
      if (required) {
         reply = second ? 6 : 2;
         RecordProgress(r->policy, 20, nullptr);
      } else {
         reply = 0;
      }
      next = reply;
      break;
   case 1:
      if (!required) {
         reply = next = 0;
      }
      break;
   case 2:
      reply = next = second ? 0 : 3;
      if (second) {
         next = 5;
      }
      break;
   case 3:
      if (!required) {
         reply = next = IsDeployed(r->policy) ? 1 : 0;
      }
      break;
   case 5:
      if (second) {
         reply = 4;
         next = 3;
      }
      break;
   case 6:
      if (second) {
         reply = next = 2;
      }
      break;
   default:
      NOT_REACHED();
   }
   if (reply < 0) {
      return Fail(r, IMGCUST_TOO_LONG, "finalize",
                  Format("Unexpected finalization step in state %d.", state));
   }
   gFinalizeState = next;
   r->reply.assign(4, 0);
   ByteOrder_PutLE32(r->reply.data(), (uint32_t)reply);
   return IMGCUST_OK;
}

/* ---- Type 5 ---- */

int
ImgCust_Finish(Request *r)
{
   if (r->size != IMGCUST_VALUE_REQUEST_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "finish", "Malformed finish request.");
   }
   ValueRequest v = ParseValueRequest(r);
   if (v.status != 0) {
      Log_Warning("ImgCust: the guest finished customization with status %d.\n", v.status);
      return v.status;
   }
   bool second;
   if (!GetDataBool(r->policy, kSecondFlag, &second) || !second) {
      return Fail(r, IMGCUST_TOO_LONG, "finish", "Customization cannot be finished now.");
   }
   std::string user;
   std::string password;
   if (!GetData(r->policy, "domainJoinData/DJCredential/username", &user) ||
       !GetData(r->policy, "domainJoinData/DJCredential/password", &password)) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, "finish", "The domain-join data cannot be read.");
   }
   bool credentialsRequired = false;
   PolicyGetBool(r->policy, POLICY_PROP_DJ_CREDENTIALS_REQUIRED, &credentialsRequired);
   bool incomplete = credentialsRequired && (user.empty() || password.empty());
   PolicyWipe(&password);
   if (incomplete) {
      return Fail(r, IMGCUST_TOO_LONG, "finish", "The domain-join credentials are missing.");
   }
   bool deployed = false;
   PolicyGetBool(r->policy, POLICY_PROP_GUARD, &deployed);
   int32_t uid = -1;
   if (!deployed &&
       PolicyImcGetSnapshotUID(r->policy, r->configPath, r->keySafe, &uid) != POLICY_OK) {
      return Fail(r, IMGCUST_NOT_AVAILABLE, "finish",
                  "The customization snapshot cannot be found.");
   }
   PolicyImcSetRequired(r->policy, false);
   if (uid >= 0) {
      uint32_t uids[1] = {(uint32_t)uid};
      SnapshotError err = Snapshot_Delete(r->configPath, nullptr, r->keySafe, uids, 1, false, true);
      if (err != 0) {
         return Fail(r, IMGCUST_TOO_LONG, "finish",
                     Format("The customization snapshot cannot be deleted: %s",
                            Snapshot_ErrorText(err)));
      }
      PolicyImcSetSnapshotUID(r->policy, -1);
   }
   Log_Message("ImgCust: customization finished.\n");
   RecordProgress(r->policy, 100,
                  uid >= 0 ? "Customization finished; its snapshot was deleted."
                           : "Customization finished.");
   return IMGCUST_FINISHED_STEP;
}

/* ---- Type 6 ---- */

/* Copies value into the slot, at most size - 1 bytes; the rest stays zero. */
void
PutField(std::vector<uint8_t> *reply, size_t offset, size_t size, const std::string &value)
{
   size_t n = value.size() < size - 1 ? value.size() : size - 1;
   memcpy(reply->data() + offset, value.data(), n);
}

int
ImgCust_GetDomainJoinData(Request *r)
{
   if (r->size != IMGCUST_HEADER_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "domainJoin", "Malformed domain-join request.");
   }
   std::string domain, user, password, ou, trailing;
   if (!GetData(r->policy, "domainJoinData/DJCredential/domainName", &domain) ||
       !GetData(r->policy, "domainJoinData/DJCredential/username", &user) ||
       !GetData(r->policy, "domainJoinData/DJCredential/password", &password) ||
       !GetData(r->policy, "domainJoinData/DJCredential/ouFullPath", &ou) ||
       !GetData(r->policy, "domainJoinData/remoteDJCmdLine", &trailing)) {
      PolicyWipe(&password);
      return Fail(r, IMGCUST_NOT_AVAILABLE, "domainJoin", "The domain-join data cannot be read.");
   }
   bool credentialsRequired = false;
   PolicyGetBool(r->policy, POLICY_PROP_DJ_CREDENTIALS_REQUIRED, &credentialsRequired);
   uint32_t kind = domain.empty() ? 0 : credentialsRequired ? 2 : 1;
   if (kind == 2 && (user.empty() || password.empty())) {
      PolicyWipe(&password);
      return Fail(r, IMGCUST_CREDENTIALS_MISSING, "domainJoin",
                  "The domain-join credentials are missing.");
   }
   /* The guest reads the VPN command line at 335 and the OU from 1360 to the end. */
   r->reply.assign(1360 + ou.size() + 1, 0);
   ByteOrder_PutLE32(r->reply.data() + 12, kind);
   PutField(&r->reply, 16, 221, domain);
   PutField(&r->reply, 237, 33, user);
   PutField(&r->reply, 270, 65, password);
   PutField(&r->reply, 335, 1025, trailing);
   memcpy(r->reply.data() + 1360, ou.data(), ou.size());
   r->secretReply = true;
   PolicyWipe(&password);
   RecordProgress(r->policy, 70, nullptr);
   return IMGCUST_OK;
}

/* ---- Type 7 ---- */

int
ImgCust_GetValue(Request *r)
{
   if (r->size != IMGCUST_HEADER_SIZE) {
      return Fail(r, IMGCUST_BAD_REQUEST, "getValue", "Malformed value request.");
   }
   bool second;
   std::string value;
   if (!GetDataBool(r->policy, kSecondFlag, &second) || !second ||
       !GetData(r->policy, "finalizationExe", &value) || value.empty()) {
      return Fail(r, IMGCUST_TOO_LONG, "getValue", "No value is available.");
   }
   r->reply.assign(IMGCUST_VALUE_REPLY_SIZE, 0);
   PutField(&r->reply, 0, IMGCUST_VALUE_REPLY_SIZE, value);
   return IMGCUST_OK;
}

}  // namespace

void
ImgCust_Fail(const char *text, PolicyState *policy, int status, const char *name)
{
   Log_Warning("ImgCust: %s (status %d)\n", text, status);
   if (policy == nullptr) {
      return;
   }
   RecordValueStatus(policy, name, status, text);
   std::string statusText = std::to_string(status);
   ImgCustReport report = {{name, text, statusText.c_str(), ""}, 0};
   ImgCust_ReportFailure(policy, &report);
   RecordProgress(policy, 100, text);
}

int
ImgCust_GetFinalizeState(void)
{
   return gFinalizeState;
}

void
ImgCust_SetFinalizeState(int state)
{
   gFinalizeState = state;
}

void
ImgCust_FreeReply(void *reply, size_t replyLength)
{
   if (reply != nullptr) {
      PolicyWipeBuffer(reply, replyLength);
      free(reply);
   }
}

int
ImgCust_HandleGuestRequest(PolicyState *policy, const void *request, size_t size,
                           const char *configPath, KeySafeUserRing *keySafe, void **reply,
                           size_t *replyLength, char **errorText)
{
   *reply = nullptr;
   *replyLength = 0;
   *errorText = nullptr;
   Request r{policy, static_cast<const uint8_t *>(request), size, configPath, keySafe, {},
             false, ""};
   int status;
   uint32_t type = size >= IMGCUST_HEADER_SIZE ? ByteOrder_GetLE32(r.data) : 0;
   bool required = false;
   if (policy == nullptr || request == nullptr) {
      status = IMGCUST_INVALID_ARGS;
      r.error = "Invalid customization request.";
   } else if (size < IMGCUST_HEADER_SIZE ||
              ByteOrder_GetLE32(r.data + 4) != IMGCUST_PROTOCOL_VERSION || type > 7) {
      status = IMGCUST_BAD_REQUEST;
      r.error = "Malformed customization request.";
   } else if (type != 4 && (PolicyImcIsRequired(policy, &required) != POLICY_OK || !required)) {
      status = IMGCUST_NOT_AVAILABLE;
      r.error = "Customization is not required.";
   } else {
      static int (*const handlers[8])(Request *) = {
         ImgCust_SetValueStatus, ImgCust_ListFiles, ImgCust_Expand, ImgCust_SetResolvedNames,
         ImgCust_FinalizeStep, ImgCust_Finish, ImgCust_GetDomainJoinData, ImgCust_GetValue,
      };
      status = handlers[type](&r);
   }

   if (status == IMGCUST_OK || status == IMGCUST_FINISHED_STEP) {
      if (!r.reply.empty()) {
         *reply = malloc(r.reply.size());
         memcpy(*reply, r.reply.data(), r.reply.size());
         *replyLength = r.reply.size();
      }
      PolicyWipeBuffer(r.reply.data(), r.reply.size());
      return status == IMGCUST_OK ? IMGCUST_OK : IMGCUST_FINISHED;
   }
   PolicyWipeBuffer(r.reply.data(), r.reply.size());
   if (status != IMGCUST_STOP) {
      Log_Warning("ImgCust: request of type %u answered with status %d.\n", type, status);
   }
   *errorText = strdup(r.error.empty() ? "Customization request failed." : r.error.c_str());
   return status;
}

bool
ImgCust_RecordStepStatus(PolicyState *policy, const char *name, int status,
                         const char *description)
{
   return policy != nullptr && policy->ctx != nullptr && name != nullptr &&
          RecordValueStatus(policy, name, status, description != nullptr ? description : "");
}
