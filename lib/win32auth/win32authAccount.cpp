/*
 * win32authAccount.cpp --
 *
 *    The run-as accounts of virtual machines: one protected record per
 *    machine (its flags, account name and password) in a binary value,
 *    named after the machine's configuration path, of the product's
 *    "AccountInfo" key under HKEY_LOCAL_MACHINE. The key belongs to the
 *    Administrators group, which alone has access to it; the record is
 *    sealed with the data-protection calls of "crypt32.dll" under the
 *    machine's key, with a fixed description and entropy. Plaintext
 *    records and passwords are wiped before their memory is freed.
 */
#include "win32auth/win32auth.h"
#include "misc/byteOrder.h"
#include "win32auth/win32authInt.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/random.h"
#include "platform/platAccessControl.h"
#include "platform/platCodePage.h"
#include "platform/platDataProtect.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"
#include "unicode/unicode.h"

namespace {

enum : uint32_t {
   ACCOUNT_HEADER_BYTES = 20,      /* random word, marker, flags, name and password lengths */
   ACCOUNT_MIN_PASSWORD_ROOM = 35,
   ACCOUNT_EXTRA_BYTES = 25,
   ACCOUNT_KEY_CREATE_ACCESS = 0xE001F,
   ACCOUNT_KEY_DELETE_ACCESS = 0x2001B,
   CP_UTF8 = 65001,
};

typedef int (*ProtectFn)(PlatDataBlob *, const char16_t *, PlatDataBlob *, void *, void *,
                         uint32_t, PlatDataBlob *);
typedef int (*UnprotectFn)(PlatDataBlob *, char16_t **, PlatDataBlob *, void *, void *, uint32_t,
                           PlatDataBlob *);

std::once_flag bindOnce;
ProtectFn protectData;
UnprotectFn unprotectData;

/* Binds the data-protection calls once for the life of the process. */
void
AccountBind(void)
{
   PlatModule module = PlatDynLib_Load("crypt32.dll");
   if (module == nullptr) {
      Log_Message("failed to load crypt library: %d\n", (int)PlatError_GetLast());
      return;
   }
   void *p = PlatDynLib_GetProc(module, "CryptProtectData");
   void *u = PlatDynLib_GetProc(module, "CryptUnprotectData");
   if (p == nullptr || u == nullptr) {
      Log_Message("failed to load crypt functions: 0x%08x 0x%08x\n", (unsigned)(uintptr_t)p,
                  (unsigned)(uintptr_t)u);
      PlatDynLib_Free(module);
      return;
   }
   protectData = (ProtectFn)p;
   unprotectData = (UnprotectFn)u;
}

bool
AccountBound(void)
{
   std::call_once(bindOnce, AccountBind);
   return protectData != nullptr && unprotectData != nullptr;
}

std::once_flag entropyOnce;
uint8_t entropy[WIN32AUTH_ACCOUNT_ENTROPY_BYTES];

/* The entropy value: a text of the program's own, stirred in place. */
void
AccountMakeEntropy(void)
{
   static const char seed[] = "run-as accounts of the host services, sealed per machine";
   for (uint32_t i = 0; i < sizeof entropy; i++) {
      entropy[i] = (uint8_t)seed[i % (sizeof seed - 1)];
   }
   for (int round = 0; round < 3; round++) {
      for (uint32_t i = 0; i < sizeof entropy; i++) {
         uint8_t v = (uint8_t)(entropy[i] ^ (uint8_t)(i * 37 + 11 + round));
         v = (uint8_t)((v << 3) | (v >> 5));
         entropy[i] = (uint8_t)(v + entropy[(i + sizeof entropy - 1) % sizeof entropy]);
      }
   }
}

std::u16string
AccountWide(const char *text)
{
   std::u16string wide(strlen(text) + 1, u'\0');
   size_t n = PlatPath_Utf8ToUtf16(text, strlen(text), wide.data(), wide.size());
   wide.resize(n);
   return wide;
}

std::string
AccountNarrow(const char16_t *text)
{
   int n = PlatCodePage_WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
   std::string out(n > 0 ? (size_t)n : 1, '\0');
   if (n > 0) {
      PlatCodePage_WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
   }
   out.resize(strlen(out.c_str()));
   return out;
}

/* The conversions every call starts with; false after logging which failed. */
bool
AccountNames(const char *prefix, const char *cfgPath, std::string *keyName)
{
   if (cfgPath == nullptr || !Unicode_IsBufferValid(cfgPath, -1, STRING_ENCODING_UTF8)) {
      Log_Message("%s Failed to convert filename\n", prefix);
      return false;
   }
   *keyName = std::string(ProductState_GetRegistryKey()) + "\\AccountInfo";
   if (!Unicode_IsBufferValid(keyName->c_str(), -1, STRING_ENCODING_UTF8)) {
      Log_Message("%s Failed to convert keyname\n", prefix);
      return false;
   }
   return true;
}

/* The record's random word: crypto bytes, else the C library's generator. */
uint32_t
AccountRandomWord(void)
{
   uint32_t word;
   if (Random_Crypto(sizeof word, &word)) {
      return word;
   }
   Log_Message("R_Crypto() failed\n");
   srand((unsigned)time(nullptr));
   word = 0;
   for (int i = 0; i < 4; i++) {
      word = (word << 8) | ((uint32_t)rand() & 0xFF);
   }
   return word;
}

/* Writes the protected record under a key only the administrators may use. */
bool
AccountWrite(const std::string &keyName, const char *cfgPath, const PlatDataBlob &blob)
{
   void *admins = nullptr;
   if (!PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2,
                                            PLAT_SECURITY_BUILTIN_DOMAIN_RID,
                                            PLAT_DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                            &admins)) {
      Log_Message("Failed to open/create registry key: 0x%08x\n", (unsigned)PlatError_GetLast());
      return false;
   }
   uint32_t aclSize = (uint32_t)sizeof(PlatAcl) + 8 + PlatAccess_GetLengthSid(admins);
   std::vector<uint8_t> aclBytes(aclSize);
   PlatAcl *acl = reinterpret_cast<PlatAcl *>(aclBytes.data());
   PlatSecurityDescriptor sd;
   PlatAccess_InitializeAcl(acl, aclSize, PLAT_ACL_REVISION);
   PlatAccess_AddAccessAllowedAce(acl, PLAT_ACL_REVISION, KEY_ALL_ACCESS, admins);
   PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
   PlatAccess_SetSecurityDescriptorDacl(&sd, true, acl, false);
   PlatAccess_SetSecurityDescriptorOwner(&sd, admins, false);

   HKEY key = nullptr;
   uint32_t disposition = 0;
   bool ok = false;
   int32_t err = PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, keyName.c_str(), nullptr,
                                               REG_OPTION_NON_VOLATILE, ACCOUNT_KEY_CREATE_ACCESS,
                                               &sd, &key, &disposition);
   if (err != ERROR_SUCCESS) {
      Log_Message("Failed to open/create registry key: 0x%08x\n", (unsigned)err);
   } else {
      if (disposition == REG_OPENED_EXISTING_KEY &&
          (err = PlatReg_SetKeySecurity(key, PLAT_OWNER_SECURITY_INFORMATION |
                                                PLAT_DACL_SECURITY_INFORMATION,
                                        &sd)) != ERROR_SUCCESS) {
         Log_Message("Failed to set security on registry key: 0x%08x\n", (unsigned)err);
      }
      ok = PlatReg_SetValue(key, cfgPath, REG_BINARY, blob.pbData, blob.cbData) == ERROR_SUCCESS;
      if (!ok) {
         Log_Message("failed to write to registry\n");
      }
      PlatReg_CloseKey(key);
   }
   PlatAccess_FreeSid(admins);
   return ok;
}

/* Wipes and frees a buffer of sensitive bytes. */
void
AccountWipe(void *buffer, size_t size)
{
   if (buffer != nullptr) {
      explicit_bzero(buffer, size);
      free(buffer);
   }
}

/* The stored value of cfgPath: 1 with its bytes, 0 none, -1 error. */
int
AccountRead(const std::string &keyName, const char *cfgPath, std::vector<uint8_t> *data)
{
   HKEY key = nullptr;
   int32_t err = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key);
   if (err != ERROR_SUCCESS) {
      if (err != ERROR_FILE_NOT_FOUND) {
         Log_Message("RDFR: failed to open key: %d\n", (int)err);
      }
      return 0;
   }
   uint32_t size = 0;
   err = PlatReg_QueryValue(key, cfgPath, nullptr, nullptr, &size);
   int result = 1;
   if (err != ERROR_SUCCESS) {
      if (err != ERROR_FILE_NOT_FOUND) {
         Log_Message("RDFR: failed to query value: %d\n", (int)err);
      }
      result = 0;
   } else {
      data->resize(size);
      err = PlatReg_QueryValue(key, cfgPath, nullptr, data->data(), &size);
      if (err != ERROR_SUCCESS) {
         Log_Message("failed to get data\n");
         result = -1;
      } else {
         data->resize(size);
      }
   }
   PlatReg_CloseKey(key);
   return result;
}

/* Checks a decrypted record and hands out its parts: 1, or -1 after logging why. */
int
AccountParse(const uint8_t *rec, size_t size, uint32_t *flags, char **name, char **password)
{
   if (size < ACCOUNT_HEADER_BYTES || ByteOrder_GetLE32(rec + 4) != WIN32AUTH_ACCOUNT_MARKER) {
      Log_Message("header is not correct: 0x%08x\n", size >= 8 ? (unsigned)ByteOrder_GetLE32(rec + 4) : 0u);
      return -1;
   }
   uint32_t nameLength = ByteOrder_GetLE32(rec + 12);
   uint32_t passwordLength = ByteOrder_GetLE32(rec + 16);
   const char *n = (const char *)rec + ACCOUNT_HEADER_BYTES;
   size_t room = size - ACCOUNT_HEADER_BYTES;
   if (nameLength >= room || strnlen(n, room) != nameLength) {
      Log_Message("name length inconsistency\n");
      return -1;
   }
   const char *p = n + nameLength + 1;
   room -= nameLength + 1;
   if (passwordLength >= room || strnlen(p, room) != passwordLength) {
      Log_Message("password length inconsistency\n");
      return -1;
   }
   *name = strdup(n);
   if (*name == nullptr) {
      Log_Message("failed to allocate name string\n");
      return -1;
   }
   *password = strdup(p);
   if (*password == nullptr) {
      Log_Message("failed to allocate password string\n");
      AccountWipe(*name, nameLength);
      *name = nullptr;
      return -1;
   }
   *flags = ByteOrder_GetLE32(rec + 8);
   return 1;
}

}  // namespace

const uint8_t *
Win32AuthAccountEntropy(void)
{
   std::call_once(entropyOnce, AccountMakeEntropy);
   return entropy;
}

bool
AccountInfo_Store(const char *cfgPath, uint32_t flags, const char *name, const char *password)
{
   std::string keyName;
   if (!AccountNames("A_SAIFVM:", cfgPath, &keyName) || !AccountBound()) {
      return false;
   }
   name = name != nullptr ? name : "";
   password = password != nullptr ? password : "";
   size_t nameLength = strlen(name);
   size_t passwordLength = strlen(password);
   size_t size = nameLength + std::max(passwordLength, (size_t)ACCOUNT_MIN_PASSWORD_ROOM) +
                 ACCOUNT_EXTRA_BYTES;
   uint8_t *rec = size <= 0x7FFFFFF0u ? (uint8_t *)calloc(1, size) : nullptr;
   if (rec == nullptr) {
      Log_Message("could not allocate memory for buffer\n");
      return false;
   }
   ByteOrder_PutLE32(rec, AccountRandomWord());
   ByteOrder_PutLE32(rec + 4, WIN32AUTH_ACCOUNT_MARKER);
   ByteOrder_PutLE32(rec + 8, flags);
   ByteOrder_PutLE32(rec + 12, (uint32_t)nameLength);
   ByteOrder_PutLE32(rec + 16, (uint32_t)passwordLength);
   memcpy(rec + ACCOUNT_HEADER_BYTES, name, nameLength);
   memcpy(rec + ACCOUNT_HEADER_BYTES + nameLength + 1, password, passwordLength);

   std::u16string description = AccountWide(WIN32AUTH_ACCOUNT_DESCRIPTION);
   PlatDataBlob in = {(uint32_t)size, rec};
   PlatDataBlob extra = {WIN32AUTH_ACCOUNT_ENTROPY_BYTES,
                         const_cast<uint8_t *>(Win32AuthAccountEntropy())};
   PlatDataBlob out = {0, nullptr};
   bool sealed = protectData(&in, description.c_str(), &extra, nullptr, nullptr,
                             PLAT_CRYPTPROTECT_LOCAL_MACHINE, &out) != 0;
   if (!sealed) {
      Log_Message("failed to encrypt: 0x%08x\n", (unsigned)PlatError_GetLast());
   }
   AccountWipe(rec, size);
   if (!sealed) {
      return false;
   }
   bool ok = AccountWrite(keyName, cfgPath, out);
   free(out.pbData);
   return ok;
}

int
AccountInfo_Retrieve(const char *cfgPath, uint32_t *flags, char **name, char **password)
{
   std::string keyName;
   if (!AccountNames("A_RAIFVM:", cfgPath, &keyName) || !AccountBound()) {
      return -1;
   }
   std::vector<uint8_t> data;
   int found = AccountRead(keyName, cfgPath, &data);
   if (found != 1) {
      return found;
   }
   PlatDataBlob in = {(uint32_t)data.size(), data.data()};
   PlatDataBlob extra = {WIN32AUTH_ACCOUNT_ENTROPY_BYTES,
                         const_cast<uint8_t *>(Win32AuthAccountEntropy())};
   PlatDataBlob out = {0, nullptr};
   char16_t *stored = nullptr;
   if (unprotectData(&in, &stored, &extra, nullptr, nullptr, 0, &out) == 0) {
      Log_Message("failed to decrypt: 0x%08x\n", (unsigned)PlatError_GetLast());
      return -1;
   }
   std::u16string description = AccountWide(WIN32AUTH_ACCOUNT_DESCRIPTION);
   int result;
   if (stored == nullptr || description != stored) {
      Log_Message("Description doesn't match: '%s', '%s'\n",
                  stored != nullptr ? AccountNarrow(stored).c_str() : "",
                  WIN32AUTH_ACCOUNT_DESCRIPTION);
      result = -1;
   } else {
      result = AccountParse(out.pbData, out.cbData, flags, name, password);
   }
   free(stored);
   AccountWipe(out.pbData, out.cbData);
   return result;
}

bool
AccountInfo_Delete(const char *cfgPath)
{
   std::string keyName;
   if (!AccountNames("A_DAIFVM:", cfgPath, &keyName)) {
      return false;
   }
   HKEY key = nullptr;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, ACCOUNT_KEY_DELETE_ACCESS, &key) !=
       ERROR_SUCCESS) {
      return false;
   }
   int32_t err = PlatReg_DeleteValue(key, cfgPath);
   PlatReg_CloseKey(key);
   if (err != ERROR_SUCCESS) {
      Log_Message("DDFR: Failed to delete value: %d\n", (int)err);
      return false;
   }
   return true;
}
