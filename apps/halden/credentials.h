/*
 * credentials.h --
 *
 *    Guest login credentials of a virtual machine, by its identifier:
 *    from the session's cache, from the preferences file, or asked of the
 *    user with the Guest Login Credentials dialog. Both places hold only
 *    the protected form: the plain text "user|password" as UTF-16 with
 *    its NUL, protected for the current user (CryptProtectData, flags 0)
 *    and written as Base64 text (HaldenBase64_Encode).
 *
 *    Threads: the prompt and GetGuestCredentials/SetGuestCredentials run
 *    on the UI thread; Remember/RemoveGuestCredentials also on the guest
 *    login's callback thread. One lock of this module guards the cache
 *    and is held around its calls into the preference manager, whose own
 *    lock orders them with the UI thread's SavePrefs.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platWindow.h"

enum : uint32_t {
   IDS_CREDENTIALS_PROMPT_REMEMBER = 332,
   IDS_CREDENTIALS_UNPROTECT_FAILED = 334,
   IDS_CREDENTIALS_PROTECT_FAILED = 335,
   IDS_CREDENTIALS_ENCODE_FAILED = 337,
   IDS_CREDENTIALS_DECODE_FAILED = 338,
   IDS_CREDENTIALS_PROMPT = 558,
   IDS_CREDENTIALS_PROMPT_PLAIN = 578,
};

/* The separator of the plain text; a user name cannot hold it, a password may. */
extern const char16_t CREDENTIAL_SEPARATOR[];

/* The protected text of the credentials; both empty give an empty text. */
bool EncryptUserData(const std::u16string &userName, const std::u16string &password,
                     std::u16string *protectedText);
/* The credentials of a protected text; an empty text gives both empty. */
bool DecryptUserData(const std::u16string &protectedText, std::u16string *userName,
                     std::u16string *password);
/* "domain\user" (withDomain) or "user"; the Windows error, 0 on success. */
uint32_t GetCurrentUserName(bool withDomain, std::u16string *name);
/* Asks the user; true when a user name was confirmed. */
bool PromptForCredentials(PlatHwnd owner, const std::u16string &vmName, bool messageVariant,
                          bool offerRemember, bool *remember, std::u16string *userName,
                          std::u16string *password);
/*
 * The credentials of a machine: cached, stored or asked for. True unless
 * an error occurred; an empty user name after true is a cancellation.
 */
bool GetGuestCredentials(const std::u16string &uuid, const std::u16string &vmName,
                         bool messageVariant, PlatHwnd owner, std::u16string *userName,
                         std::u16string *password, bool *remember);
/* Asks for credentials (no remember box) and stores them at once. */
bool SetGuestCredentials(PlatHwnd owner, const std::u16string &uuid, const std::u16string &vmName,
                         bool messageVariant, std::u16string *userName);
/* Stores the cached credentials; true when the cache held some. */
bool RememberGuestCredentials(const std::u16string &uuid);
/* Forgets wrong credentials in the cache and the preferences. */
bool RemoveGuestCredentials(const std::u16string &uuid, bool *removedFromPrefs);

/* Empties the cache; puts a text into it (tests). */
void Credentials_ResetForTest(void);
void Credentials_CacheForTest(const std::u16string &uuid, const std::u16string &protectedText);
