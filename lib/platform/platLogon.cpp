/*
 * platLogon.cpp --
 *
 *    LogonUser over the host's PAM: the password is checked by the
 *    service "pelqar" (PAM falls back to its "other" service when the
 *    host has no file for it), then account management decides whether
 *    the account may log on at all. The token is the account's, as the
 *    host's user and group databases know it.
 *
 *    The password travels to PAM through the conversation function only;
 *    the copy PAM asks for is PAM's to free.
 */
#include "platform/platAccessControl.h"
#include "platform/platAccessControlInt.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platError.h"
#include "platform/platHostFacts.h"

namespace {

const char kPamService[] = "pelqar";

/* Answers PAM's prompts: the password for a hidden prompt, nothing for messages. */
int
LogonConversation(int count, const struct pam_message **messages, struct pam_response **responses,
                  void *data)
{
   if (count <= 0 || count > PAM_MAX_NUM_MSG) {
      return PAM_CONV_ERR;
   }
   auto *answers = static_cast<struct pam_response *>(calloc((size_t)count, sizeof **responses));
   if (answers == nullptr) {
      return PAM_BUF_ERR;
   }
   for (int i = 0; i < count; i++) {
      int style = messages[i]->msg_style;
      if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
         answers[i].resp = strdup(static_cast<const char *>(data));
         if (answers[i].resp == nullptr) {
            for (int j = 0; j < i; j++) {
               if (answers[j].resp != nullptr) {
                  explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                  free(answers[j].resp);
               }
            }
            free(answers);
            return PAM_BUF_ERR;
         }
      }
   }
   *responses = answers;
   return PAM_SUCCESS;
}

/* Whether the domain names this machine (or none). */
bool
IsLocalDomain(const char *domain)
{
   if (domain == nullptr || domain[0] == '\0' || strcmp(domain, ".") == 0) {
      return true;
   }
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   bool local = computer != nullptr && strcasecmp(computer, domain) == 0;
   free(computer);
   return local;
}

/* The account's uid and groups (primary first); false when the host does not know it. */
bool
AccountIds(const char *user, uint32_t *uid, std::vector<uint32_t> *gids)
{
   std::vector<char> buf(16384);
   struct passwd pw, *pwp = nullptr;
   if (getpwnam_r(user, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
      return false;
   }
   *uid = (uint32_t)pw.pw_uid;
   int count = 64;
   std::vector<gid_t> groups((size_t)count);
   if (getgrouplist(user, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize((size_t)count);
      (void)getgrouplist(user, pw.pw_gid, groups.data(), &count);
   }
   groups.resize((size_t)(count > 0 ? count : 0));
   gids->push_back((uint32_t)pw.pw_gid);
   for (gid_t g : groups) {
      if (g != pw.pw_gid) {
         gids->push_back((uint32_t)g);
      }
   }
   return true;
}

}  // namespace

bool
PlatAccess_LogonUser(const char *user, const char *domain, const char *password,
                     uint32_t logonType, uint32_t provider, PlatToken **token)
{
   if (token != nullptr) {
      *token = nullptr;
   }
   if (user == nullptr || password == nullptr || token == nullptr ||
       provider != PLAT_LOGON32_PROVIDER_DEFAULT ||
       (logonType != PLAT_LOGON32_LOGON_INTERACTIVE && logonType != PLAT_LOGON32_LOGON_BATCH &&
        logonType != PLAT_LOGON32_LOGON_NETWORK)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   uint32_t uid = 0;
   std::vector<uint32_t> gids;
   if (!IsLocalDomain(domain) || !AccountIds(user, &uid, &gids)) {
      PlatError_SetLast(ERROR_LOGON_FAILURE);
      return false;
   }
   struct pam_conv conversation = {LogonConversation, const_cast<char *>(password)};
   pam_handle_t *pam = nullptr;
   int rc = pam_start(kPamService, user, &conversation, &pam);
   if (rc != PAM_SUCCESS) {
      PlatError_SetLast(ERROR_LOGON_FAILURE);
      return false;
   }
   uint32_t error = 0;
   rc = pam_authenticate(pam, PAM_SILENT);
   if (rc != PAM_SUCCESS) {
      error = ERROR_LOGON_FAILURE;
   } else {
      rc = pam_acct_mgmt(pam, PAM_SILENT);
      if (rc != PAM_SUCCESS) {
         error = ERROR_LOGON_TYPE_NOT_GRANTED;
      }
   }
   pam_end(pam, rc);
   if (error != 0) {
      PlatError_SetLast(error);
      return false;
   }
   *token = PlatAccessNewUserToken(uid, gids, PLAT_TOKEN_ALL_ACCESS);
   PlatError_SetLast(0);
   return true;
}
