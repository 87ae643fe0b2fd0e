/*
 * domainJoin.cpp --
 *
 *    The default run's domain join: the details from the host (request
 *    6) or, for a local join, the account, password and VPN command line
 *    from the guest's registry; the VPN script run before the join; the
 *    join with the account forms tried in turn; the local values deleted
 *    after a successful join. The password stays in the details record
 *    and its UTF-16 copy, both wiped when the step ends; it reaches no
 *    log and no status message.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platEvent.h"
#include "platform/platNetSetup.h"
#include "platform/platProcess.h"
#include "quenfin/quenfin.h"
#include "unicode/unicode.h"

namespace {

const char kLocalKey[] = "SOFTWARE";
const char kUserValue[] = "_instCustDomainUser";
const char kPasswordValue[] = "_instCustDomainUserPwd";
const char kCommandValue[] = "_instCustRdjCmdline";

uint32_t vpnWaitMs = 180000;

/* Frees a UTF-16 copy, wiping it first. */
void
FreeWide(char16_t *text)
{
   if (text != nullptr) {
      size_t n = 0;
      while (text[n] != 0) {
         n++;
      }
      explicit_bzero(text, n * sizeof *text);
      free(text);
   }
}

/* Reads one local value into field (size bytes); 2 sets *missing when allowed. */
bool
ReadLocal(const char *name, char *field, size_t size, bool optional, bool *missing,
          const char *readError, const char *empty, ImgCustStatus *status)
{
   std::string path = std::string("HKEY_LOCAL_MACHINE\\") + kLocalKey + "\\" + name;
   char *value = nullptr;
   int32_t err = RegPath_ReadString(path.c_str(), &value);
   if (optional && err == ERROR_FILE_NOT_FOUND) {
      *missing = true;
      return true;
   }
   bool ok = false;
   if (err != ERROR_SUCCESS) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, readError, err);
   } else if (value == nullptr || value[0] == '\0') {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "%s", empty);
   } else if (strlen(value) >= size) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Domain join value too long.");
   } else {
      memcpy(field, value, strlen(value) + 1);
      ok = true;
   }
   if (value != nullptr) {
      explicit_bzero(value, strlen(value));
      free(value);
   }
   return ok;
}

/* One NetJoinDomain attempt with an account form; its error. */
uint32_t
JoinAs(const char16_t *domain, const char16_t *ou, const std::string &account,
       const char16_t *password, ImgCustStatus *status, bool *converted)
{
   char16_t *wide = Unicode_ToUtf16(account.c_str());
   if (wide == nullptr) {
      *converted = false;
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Cannot convert domainUser to wide str.");
      return 0;
   }
   *converted = true;
   uint32_t err = PlatNetSetup_JoinDomain(nullptr, domain, ou, wide, password,
                                          PLAT_NETSETUP_JOIN_DOMAIN | PLAT_NETSETUP_ACCT_CREATE |
                                             PLAT_NETSETUP_DOMAIN_JOIN_IF_JOINED);
   FreeWide(wide);
   return err;
}

}  // namespace

void
DomainJoin_SetVpnWait(uint32_t ms)
{
   vpnWaitMs = ms;
}

bool
DomainJoin_ReadLocalCredentials(DomainJoinDetails *details, ImgCustStatus *status)
{
   ImgCustStatus_SetStep(status, "dj_local");
   bool missing = false;
   if (!ReadLocal(kUserValue, details->account, sizeof details->account, false, &missing,
                  "Could not read domain admin value. Err: %d.", "Missing domain join username.",
                  status) ||
       !ReadLocal(kPasswordValue, details->password, sizeof details->password, false, &missing,
                  "Could not read domain admin pwd value. Err: %d.",
                  "Missing domain join user's password.", status)) {
      return false;
   }
   details->command[0] = '\0';
   return ReadLocal(kCommandValue, details->command, sizeof details->command, true, &missing,
                    "Could not read remote domain join command line value. Err: %d.",
                    "Missing remote domain join command line.", status);
}

bool
DomainJoin_DeleteLocalCredentials(ImgCustStatus *status)
{
   ImgCustStatus_SetStep(status, "dj_local");
   const struct {
      const char *name;
      const char *message;
      bool optional;
   } values[] = {
      {kUserValue, "Could not delete domain admin value. Err: %d.", false},
      {kPasswordValue, "Could not delete domain admin pwd value. Err: %d.", false},
      {kCommandValue, "Could not delete remote domain join command line value. Err: %d.", true},
   };
   for (const auto &v : values) {
      int32_t err = RegPath_DeleteValue(HKEY_LOCAL_MACHINE, kLocalKey, v.name);
      if (err != ERROR_SUCCESS && !(v.optional && err == ERROR_FILE_NOT_FOUND)) {
         ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, v.message, err);
         return false;
      }
   }
   return true;
}

bool
DomainJoin_RunVpnScript(ImgCustStatus *status, const char *commandLine)
{
   ImgCustStatus_SetStep(status, "rdj_vpn_connect");
   PlatStartupInfo startup{};
   startup.cb = sizeof startup;
   PlatProcessInformation info{};
   if (!PlatProcess_Create(nullptr, commandLine, true, PLAT_CREATE_NO_WINDOW, nullptr, nullptr,
                           &startup, &info)) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Could not run the VPN client script. Error: %d.",
                         (int)PlatError_GetLast());
      return false;
   }
   uint32_t wait = PlatWait_One(info.process, vpnWaitMs);
   bool ok = wait == WAIT_OBJECT_0;
   if (wait == WAIT_TIMEOUT) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "VPN Client script failed to end in a timely fashion.");
   } else if (!ok) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "WaitForSingleObject failed and returned: %d.",
                         (int)wait);
   }
   /* A script past its time is left running. */
   PlatHandle_Close(info.process);
   PlatHandle_Close(info.thread);
   return ok;
}

bool
DomainJoin_NetJoin(const char *ou, const char *domain, const char *account, const char *password,
                   ImgCustStatus *status)
{
   ImgCustStatus_SetStep(status, "dj_net_join_domain");
   char16_t *wDomain = Unicode_ToUtf16(domain);
   char16_t *wOu = ou != nullptr && ou[0] != '\0' ? Unicode_ToUtf16(ou) : nullptr;
   char16_t *wAccount = Unicode_ToUtf16(account);
   char16_t *wPassword = Unicode_ToUtf16(password);
   bool ok = false;
   if (wDomain == nullptr) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Cannot convert domainName to wide str.");
   } else if (ou != nullptr && ou[0] != '\0' && wOu == nullptr) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Cannot convert OU to wide str.");
   } else if (wAccount == nullptr) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Cannot convert domainUser to wide str.");
   } else if (wPassword == nullptr) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Cannot convert domainUserPassword to wide str.");
   } else {
      bool converted = true;
      uint32_t err = JoinAs(wDomain, wOu, account, wPassword, status, &converted);
      if (err == 0) {
         ok = true;
      } else if (strchr(account, '@') != nullptr || strchr(account, '\\') != nullptr) {
         ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                            "Could not join domain, and named seems qualified. Error: %d.", (int)err);
      } else {
         err = JoinAs(wDomain, wOu, std::string(account) + "@" + domain, wPassword, status,
                      &converted);
         if (converted && err != 0) {
            err = JoinAs(wDomain, wOu, std::string(domain) + "\\" + account, wPassword, status,
                         &converted);
         }
         ok = converted && err == 0;
         if (converted && err != 0) {
            ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED, "Could not join domain. Error: %d.",
                               (int)err);
         }
      }
   }
   FreeWide(wDomain);
   FreeWide(wOu);
   FreeWide(wAccount);
   FreeWide(wPassword);
   return ok;
}

bool
DomainJoin_Run(ImgCustStatus *status)
{
   ImgCustStatus_SetStep(status, "domain_join");
   uint8_t header[IMGCUST_HEADER_BYTES] = {};
   char *reply = nullptr;
   size_t length = 0;
   if (!ImgCustRequest_Send(header, sizeof header, IMGCUST_REQ_GET_DOMAIN_JOIN, &reply, &length)) {
      free(reply);
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Failed to get remote domain join details from host.");
      return false;
   }
   if (reply == nullptr || length < DJ_MIN_BYTES) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Invalid reply len for get remote domain join details request. Reply's "
                         "size: %ld.",
                         reply == nullptr ? 0L : (long)length);
      free(reply);
      return false;
   }
   DomainJoinDetails details;
   bool decoded = DomainJoinDetails_Decode(reinterpret_cast<const uint8_t *>(reply), length, &details);
   explicit_bzero(reply, length);
   free(reply);
   if (!decoded) {
      ImgCustStatus_Fail(status, IMGCUST_CODE_FAILED,
                         "Invalid reply for get remote domain join details request.");
      return false;
   }
   bool ok = false;
   switch (details.type) {
   case 0:
      DomainJoinDetails_Wipe(&details);
      return true;
   case 1:
      if (!DomainJoin_ReadLocalCredentials(&details, status)) {
         DomainJoinDetails_Wipe(&details);
         return false;
      }
      break;
   case 2:
      break;
   default:
      ImgCustStatus_Fail(status, IMGCUST_CODE_UNKNOWN_TYPE, "Unknown remote domain join type.");
      DomainJoinDetails_Wipe(&details);
      return false;
   }
   if (details.domain[0] == '\0' || details.account[0] == '\0' || details.password[0] == '\0') {
      ImgCustStatus_Fail(status, IMGCUST_CODE_PARTIAL,
                         "Remote domain join reply is partial [%d/%d/%d/%d/%d].",
                         details.command[0] != '\0', details.domain[0] != '\0',
                         details.ou[0] != '\0', details.account[0] != '\0',
                         details.password[0] != '\0');
      DomainJoinDetails_Wipe(&details);
      return true;
   }
   ok = true;
   if (details.command[0] != '\0') {
      ok = DomainJoin_RunVpnScript(status, details.command);
   }
   if (ok) {
      ok = DomainJoin_NetJoin(details.ou, details.domain, details.account, details.password, status);
   }
   if (ok && details.type == 1) {
      ok = DomainJoin_DeleteLocalCredentials(status);
   }
   DomainJoinDetails_Wipe(&details);
   return ok;
}
