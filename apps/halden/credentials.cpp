/*
 * credentials.cpp --
 *
 *    Guest login credentials (halden/credentials.h). Every buffer that
 *    held a plain text (the wide text, its protected input, the
 *    unprotected output) is overwritten before it is freed; no secret is
 *    logged.
 *
 *    Credentials move one way: prompt -> cache (protected) -> preferences
 *    (after a successful login with the remember flag). Wrong ones leave
 *    the cache and the preferences together.
 */
#include "halden/credentials.h"

#include <cstring>
#include <map>
#include <mutex>

#include "halden/prefMgr.h"
#include "halden/smallDlgs.h"
#include "halden/utils.h"
#include "platform/platDataProtect.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"

const char16_t CREDENTIAL_SEPARATOR[] = u"|";

namespace {

const char16_t kDescription[] = u"Encrypted Username Password";
const uint32_t IDS_NO_VM_NAME = 254;

/* The cache: machine identifier -> protected text, guarded by sCacheLock. */
std::recursive_mutex sCacheLock;
std::map<std::u16string, std::u16string> &
Cache()
{
   static auto *cache = new std::map<std::u16string, std::u16string>;   /* lives to the end */
   return *cache;
}

void
WipeBytes(void *data, size_t size)
{
   if (data != nullptr && size > 0) {
      explicit_bzero(data, size);
   }
}

void
LogError(uint32_t id, uint32_t error)
{
   LogMessage(FormatResourceString(id, {error}));
}

/* The cached text of the identifier, or none. */
bool
Cached(const std::u16string &uuid, std::u16string *text)
{
   auto it = Cache().find(uuid);
   if (it == Cache().end()) {
      return false;
   }
   *text = it->second;
   return true;
}

}  // namespace

bool
EncryptUserData(const std::u16string &userName, const std::u16string &password,
                std::u16string *protectedText)
{
   protectedText->clear();
   if (userName.empty() && password.empty()) {
      return true;
   }
   std::u16string plain = userName + CREDENTIAL_SEPARATOR + password;
   PlatDataBlob in = {static_cast<uint32_t>((plain.size() + 1) * sizeof(char16_t)),
                      reinterpret_cast<uint8_t *>(plain.data())};
   PlatDataBlob out = {0, nullptr};
   bool sealed = PlatDataProtect_Protect(&in, kDescription, nullptr, nullptr, nullptr, 0, &out);
   uint32_t error = PlatError_GetLast();
   SmallDlgs_Wipe(plain);
   if (!sealed) {
      LogError(IDS_CREDENTIALS_PROTECT_FAILED, error);
      return false;
   }
   std::string encoded = HaldenBase64_Encode(out.pbData, out.cbData);
   free(out.pbData);
   if (encoded.empty()) {
      LogError(IDS_CREDENTIALS_ENCODE_FAILED, ERROR_INVALID_DATA);
      return false;
   }
   protectedText->assign(encoded.begin(), encoded.end());   /* Base64 is ASCII */
   return true;
}

bool
DecryptUserData(const std::u16string &protectedText, std::u16string *userName,
                std::u16string *password)
{
   userName->clear();
   SmallDlgs_Wipe(*password);
   if (protectedText.empty()) {
      return true;
   }
   std::string text;
   for (char16_t c : protectedText) {
      text += c < 0x80 ? static_cast<char>(c) : ' ';   /* outside the alphabet: skipped */
   }
   std::vector<uint8_t> blob = HaldenBase64_Decode(text);
   if (blob.empty()) {
      LogError(IDS_CREDENTIALS_DECODE_FAILED, ERROR_INVALID_DATA);
      return false;
   }
   PlatDataBlob in = {static_cast<uint32_t>(blob.size()), blob.data()};
   PlatDataBlob out = {0, nullptr};
   if (!PlatDataProtect_Unprotect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
      uint32_t error = PlatError_GetLast();
      LogAndOutput(FormatResourceString(IDS_CREDENTIALS_UNPROTECT_FAILED, {error}));
      return false;
   }
   std::u16string plain;
   size_t units = out.cbData / sizeof(char16_t);
   const char16_t *p = reinterpret_cast<const char16_t *>(out.pbData);
   for (size_t i = 0; i < units && p[i] != 0; i++) {
      plain += p[i];
   }
   WipeBytes(out.pbData, out.cbData);
   free(out.pbData);
   size_t bar = plain.find(CREDENTIAL_SEPARATOR[0]);
   if (bar != std::u16string::npos) {
      *userName = plain.substr(0, bar);
      password->assign(plain, bar + 1, std::u16string::npos);
   }
   SmallDlgs_Wipe(plain);
   return true;
}

uint32_t
GetCurrentUserName(bool withDomain, std::u16string *name)
{
   name->clear();
   uint32_t size = 0;
   if (!PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE, nullptr, &size)) {
      uint32_t error = PlatError_GetLast();
      if (error != ERROR_MORE_DATA) {
         return error;
      }
   }
   std::u16string buffer(size, u'\0');
   if (!PlatHostFacts_GetUserNameEx(PLAT_NAME_SAM_COMPATIBLE, buffer.data(), &size)) {
      return PlatError_GetLast();
   }
   buffer.resize(size);
   if (!withDomain) {
      size_t slash = buffer.rfind(u'\\');
      if (slash != std::u16string::npos) {
         buffer.erase(0, slash + 1);
      }
   }
   *name = buffer;
   return 0;
}

bool
PromptForCredentials(PlatHwnd owner, const std::u16string &vmName, bool messageVariant,
                     bool offerRemember, bool *remember, std::u16string *userName,
                     std::u16string *password)
{
   if (vmName.empty()) {
      ErrorBox(LoadResourceString(IDS_NO_VM_NAME), LoadResourceString(137),
               reinterpret_cast<void *>(owner));
      return false;
   }
   if (userName->empty()) {
      GetCurrentUserName(false, userName);
   }
   uint32_t messageId = !messageVariant ? IDS_CREDENTIALS_PROMPT_PLAIN
                        : offerRemember ? IDS_CREDENTIALS_PROMPT_REMEMBER
                                        : IDS_CREDENTIALS_PROMPT;
   CPasswdDlg dlg(*userName, *remember, FormatResourceString(messageId, {vmName}), offerRemember,
                  false);
   dlg.DoModal(owner);
   *userName = dlg.GetUserName();
   SmallDlgs_Wipe(*password);
   *password = dlg.GetPassword();
   *remember = dlg.GetRemember();
   return !userName->empty();
}

bool
GetGuestCredentials(const std::u16string &uuid, const std::u16string &vmName,
                    bool messageVariant, PlatHwnd owner, std::u16string *userName,
                    std::u16string *password, bool *remember)
{
   CPrefMgr *prefMgr = GetPrefMgr();
   if (prefMgr == nullptr || uuid.empty()) {
      return false;
   }
   {
      std::lock_guard<std::recursive_mutex> guard(sCacheLock);
      std::u16string cached;
      if (Cached(uuid, &cached) && !cached.empty()) {
         return DecryptUserData(cached, userName, password) && !userName->empty();
      }
      std::u16string stored;
      if (prefMgr->GetUserData(uuid, stored) == S_OK && DecryptUserData(stored, userName, password) &&
          !userName->empty()) {
         Cache()[uuid] = stored;
         return true;
      }
   }
   /* The prompt runs without the lock: the login callback may remove meanwhile. */
   *remember = true;
   if (!PromptForCredentials(owner, vmName, messageVariant, true, remember, userName, password)) {
      userName->clear();
      SmallDlgs_Wipe(*password);
      return true;
   }
   std::u16string text;
   if (!EncryptUserData(*userName, *password, &text) || text.empty()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   Cache()[uuid] = text;
   return true;
}

bool
SetGuestCredentials(PlatHwnd owner, const std::u16string &uuid, const std::u16string &vmName,
                    bool messageVariant, std::u16string *userName)
{
   CPrefMgr *sPrefMgr = GetPrefMgr();
   if (sPrefMgr == nullptr || uuid.empty()) {
      return false;
   }
   bool remember = true;
   std::u16string name = *userName, password;
   if (!PromptForCredentials(owner, vmName, messageVariant, false, &remember, &name, &password)) {
      return true;
   }
   std::u16string encryptedData;
   bool sealed = EncryptUserData(name, password, &encryptedData);
   SmallDlgs_Wipe(password);
   if (!sealed || encryptedData.empty()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   Cache()[uuid] = encryptedData;
   if (HALDEN_CALL_AS(sPrefMgr->SaveUserData(true, uuid, encryptedData),
                      "sPrefMgr->SaveUserData(true, uuid, encryptedData)") != S_OK) {
      return false;
   }
   *userName = name;
   return true;
}

bool
RememberGuestCredentials(const std::u16string &uuid)
{
   CPrefMgr *prefMgr = GetPrefMgr();
   if (prefMgr == nullptr || uuid.empty()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   std::u16string cached;
   if (!Cached(uuid, &cached)) {
      return false;
   }
   prefMgr->SaveUserData(true, uuid, cached);   /* its result is not the caller's concern */
   return true;
}

bool
RemoveGuestCredentials(const std::u16string &uuid, bool *removedFromPrefs)
{
   *removedFromPrefs = false;
   CPrefMgr *sPrefMgr = GetPrefMgr();
   if (sPrefMgr == nullptr || uuid.empty()) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   auto it = Cache().find(uuid);
   if (it == Cache().end()) {
      return true;
   }
   Cache().erase(it);
   std::u16string stored;
   if (sPrefMgr->GetUserData(uuid, stored) == S_OK && !stored.empty()) {
      *removedFromPrefs = true;
      if (HALDEN_CALL_AS(sPrefMgr->SaveUserData(false, uuid, u""),
                         "sPrefMgr->SaveUserData(false, uuid, _T(\"\"))") != S_OK) {
         return false;
      }
      LogMessage(u"Guest credentials successfully removed.\n");
   }
   return true;
}

void
Credentials_ResetForTest(void)
{
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   Cache().clear();
}

void
Credentials_CacheForTest(const std::u16string &uuid, const std::u16string &protectedText)
{
   std::lock_guard<std::recursive_mutex> guard(sCacheLock);
   Cache()[uuid] = protectedText;
}
