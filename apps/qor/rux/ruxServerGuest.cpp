/*
 * ruxServerGuest.cpp --
 *
 *    Forwarding a request to the guest: the guest-operations checks and
 *    the credential block the guest agent expects. A client's credential
 *    (types 1, 6 and 7) is the Base64 text of a record encrypted under
 *    the connection's session key,
 *
 *       u32 name length n, u32 password length p, name, NUL, password, NUL
 *
 *    and the forwarded block is u32 n, u32 p, the credential text and
 *    its NUL. Decrypted records and copies of passwords are wiped.
 */
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/mem.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxGuestAgent.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerConn.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"

namespace {

const char RUX_GUEST_OPS_SETTING[] = "rux.guestOperations";
const char RUX_ANON_OPS_SETTING[] = "rux.anonGuestOperations";
const char RUX_ANON_NAME_SETTING[] = "rux.anonGuestAccount.name";
const char RUX_ANON_PASSWORD_SETTING[] = "rux.anonGuestAccount.password";

/* The anonymous account, read once per process. */
struct AnonAccount {
   bool read;
   char *name;
   char *password;
};
AnonAccount anon;

uint32_t
U32(const uint8_t *message, size_t offset)
{
   return RuxServerMsg_GetU32(message, offset);
}

/* The decrypted record of a client credential, wiped by the caller. */
RuxError
DecryptCredential(RuxServerConnection *conn, const uint8_t *message, uint8_t **record,
                  size_t *recordLength)
{
   *record = nullptr;
   *recordLength = 0;
   if (conn->sessionKey == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_UNRECOGNIZED_COMMAND, "connection %u has no session key",
                               conn->id);
   }
   uint32_t credLength = U32(message, 18);
   uint32_t credOffset = U32(message, 10) + U32(message, 14);
   if (credLength == 0 || message[credOffset + credLength - 1] != 0) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_HEADER);
   }
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   if (!Base64_DecodeAlloc(reinterpret_cast<const char *>(message + credOffset), &sealed,
                           &sealedLength)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_HEADER);
   }
   const CryptoKeyedHash *hmac = nullptr;
   CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_DecryptWithMAC(static_cast<CryptoKey *>(conn->sessionKey), hmac, sealed,
                                      sealedLength, record, recordLength);
   }
   free(sealed);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   }
   const uint8_t *r = *record;
   uint64_t n = *recordLength >= 8 ? U32(r, 0) : 0;
   uint64_t p = *recordLength >= 8 ? U32(r, 4) : 0;
   if (*recordLength < 8 || n + p + 10 > *recordLength) {
      return RUX_LOG_ERROR(RUX_E_INVALID_MESSAGE_BODY);
   }
   if (r[8 + n] != 0 || r[9 + n + p] != 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "the credential's texts are not terminated");
   }
   return 0;
}

void
ReadAnonAccount(void)
{
   if (anon.read) {
      return;
   }
   anon.read = true;
   anon.name = Config_GetString("", "%s", RUX_ANON_NAME_SETTING);
   if (anon.name == nullptr || anon.name[0] == '\0') {
      free(anon.name);
      anon.name = MEM_STRDUP_OR_DIE("");
      anon.password = MEM_STRDUP_OR_DIE("");
      return;
   }
   anon.password = Config_GetString("", "%s", RUX_ANON_PASSWORD_SETTING);
   if (anon.password == nullptr) {
      anon.password = MEM_STRDUP_OR_DIE("");
   }
}

/* Writes the forwarded block behind the body in place of the client's. */
void
Rebuild(RuxServerRequest *request, const char *name, const char *password)
{
   char *text = RuxCred_Encode(name, password);
   Util_ZeroFreeString(request->credentialText);
   request->credentialText = text;
   uint8_t *message = request->message;
   uint32_t oldTotal = U32(message, 6);
   uint32_t oldCred = U32(message, 18);
   uint32_t textLength = (uint32_t)strlen(text);
   uint32_t newCred = textLength + 9;
   uint32_t newTotal = oldTotal - oldCred + newCred;
   uint32_t credOffset = U32(message, 10) + U32(message, 14);
   uint32_t tail = oldTotal - credOffset - oldCred;   /* the trailer, if any */
   uint8_t *rebuilt = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE(newTotal));
   memcpy(rebuilt, message, credOffset);
   RuxServerMsg_PutU32(rebuilt, credOffset, (uint32_t)strlen(name != nullptr ? name : ""));
   RuxServerMsg_PutU32(rebuilt, credOffset + 4,
                       password != nullptr ? (uint32_t)strlen(password) : 0);
   memcpy(rebuilt + credOffset + 8, text, textLength + 1);
   memcpy(rebuilt + credOffset + newCred, message + credOffset + oldCred, tail);
   RuxServerMsg_PutU32(rebuilt, 6, newTotal);
   RuxServerMsg_PutU32(rebuilt, 18, newCred);
   Mem_WipeFree(message, oldTotal);
   request->message = rebuilt;
}

}  // namespace

RuxError
RuxServer_ForwardToGuest(RuxServerConnection *conn, RuxServerRequest *request)
{
   if (!Config_GetBool(true, "%s", RUX_GUEST_OPS_SETTING)) {
      return RUX_LOG_ERROR_MSG(RUX_E_GUEST_OPERATIONS_PROHIBITED, "guest operations are off");
   }
   uint8_t *message = request->message;
   uint32_t type = U32(message, 47);
   uint8_t *record = nullptr;
   size_t recordLength = 0;
   if (type == 1 || type == 6 || type == 7) {
      RuxError err = DecryptCredential(conn, message, &record, &recordLength);
      if (err != 0) {
         Mem_WipeFree(record, recordLength);
         return err;
      }
   }
   RuxError err = 0;
   switch (type) {
   case 1: {
      const char *name = reinterpret_cast<const char *>(record + 8);
      const char *password = name + U32(record, 0) + 1;
      if (name[0] == '\0') {
         err = RUX_LOG_ERROR(RUX_E_GUEST_USER_PERMISSIONS);
         break;
      }
      request->credentialState = RUX_CREDSTATE_ATTACHED;
      Rebuild(request, name, password);
      break;
   }
   case 0:
   case 2:
      if (!Config_GetBool(false, "%s", RUX_ANON_OPS_SETTING)) {
         err = RUX_LOG_ERROR(RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED);
         break;
      }
      ReadAnonAccount();
      if (anon.name[0] == '\0') {
         err = RUX_LOG_ERROR(RUX_E_MISSING_ANON_GUEST_ACCOUNT);
         break;
      }
      request->credentialState = RUX_CREDSTATE_ATTACHED;
      RuxServerMsg_PutU32(request->message, 47, 1);
      Rebuild(request, anon.name, anon.password);
      break;
   case 3:
   case 5:
   case 6:
   case 7:
      err = RUX_LOG_ERROR(RUX_E_LOGIN_TYPE_NOT_SUPPORTED);
      break;
   default:
      Log_Warning("RuxServer: credential type %u is not known\n", type);
      err = RUX_LOG_ERROR(RUX_E_LOGIN_TYPE_NOT_SUPPORTED);
      break;
   }
   Mem_WipeFree(record, recordLength);
   return err;
}

void
RuxServer_ForgetAnonAccount(void)
{
   Util_ZeroFreeString(anon.name);
   Util_ZeroFreeString(anon.password);
   anon = AnonAccount{};
}

RuxError
RuxServer_StripPassword(uint8_t *message)
{
   if (U32(message, 47) != 1) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "credential type %u has no password to strip",
                               U32(message, 47));
   }
   uint32_t total = U32(message, 6);
   uint32_t credOffset = U32(message, 10) + U32(message, 14);
   uint32_t credLength = U32(message, 18);
   if (credLength < 9 || (uint64_t)credOffset + credLength > total ||
       message[credOffset + credLength - 1] != 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the forwarded credential is malformed");
   }
   char *name = nullptr;
   char *password = nullptr;
   if (!RuxCred_Decode(reinterpret_cast<const char *>(message + credOffset + 8), &name,
                       &password)) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the forwarded credential does not decode");
   }
   char *text = RuxCred_Encode(name, nullptr);
   Util_ZeroFreeString(password);
   RuxError err = 0;
   uint32_t textLength = text != nullptr ? (uint32_t)strlen(text) : 0;
   if (text == nullptr || textLength + 9 > credLength) {
      err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the user name does not fit the credential");
   } else {
      uint32_t newCred = textLength + 9;
      uint32_t tail = total - credOffset - credLength;   /* the trailer, if any */
      RuxServerMsg_PutU32(message, credOffset, (uint32_t)strlen(name));
      RuxServerMsg_PutU32(message, credOffset + 4, 0);
      memcpy(message + credOffset + 8, text, textLength + 1);
      memmove(message + credOffset + newCred, message + credOffset + credLength, tail);
      memset(message + credOffset + newCred + tail, 0, credLength - newCred);
      RuxServerMsg_PutU32(message, 6, total - (credLength - newCred));
      RuxServerMsg_PutU32(message, 18, newCred);
   }
   Util_ZeroFreeString(text);
   Util_ZeroFreeString(name);
   return err;
}

RuxError
RuxServer_ParseNameValue(const uint8_t *message, const char **name, const char **value)
{
   if (message == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxServer_ValidateRequest(message, U32(message, 6));
   if (err != 0) {
      return err;
   }
   RuxBody body = RuxBody_Of(message);
   uint32_t n = 0;
   uint32_t v = 0;
   err = RuxBody_GetU32(body, 8, &n);
   if (err == 0) {
      err = RuxBody_GetU32(body, 12, &v);
   }
   if (err == 0) {
      err = RuxBody_GetCountedText(body, 16, (uint64_t)n + 1, name);
   }
   if (err == 0) {
      err = RuxBody_GetCountedText(body, 17 + (uint64_t)n, (uint64_t)v + 1, value);
   }
   return err != 0 ? RUX_LOG_ERROR(err) : 0;
}
