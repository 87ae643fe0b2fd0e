/*
 * vmdbReqSecurity.cpp --
 *
 *    The password change and the managed-VM commands (vmdbReqSecurity.h).
 *    The passwords the host hands over are unset from the tree as soon as
 *    they are read; every copy of them (the texts, the decoded bytes, the
 *    plain passwords) is wiped before it is freed, and none reaches a log.
 *    The old password must open the key safe stored in the file by itself
 *    before anything is written (the process's key ring would open it
 *    whatever the host sent).
 *    The process opened its configuration through its key ring; after the
 *    encryptor rewrote the key safe the ring learns the new password's key
 *    from the file, or the reload that follows could not open it.
 */
#include "qor/vmdbReq/vmdbReqSecurity.h"

#include "qor/vmdbReq/vmdbCmd.h"
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "qor/policyEnforce/policyEnforce.h"
#include "qor/configCheck/configCheck.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmencryptor/vmencryptor.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* A buffer of length bytes that is wiped before it is freed. */
struct Secret {
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ~Secret()
   {
      if (bytes != nullptr) {
         explicit_bzero(bytes, length);
         free(bytes);
      }
   }
};

void
WipeText(char *text)
{
   if (text != nullptr) {
      explicit_bzero(text, strlen(text));
      free(text);
   }
}

/* Reads and unsets one password node: a missing or empty value fails. */
bool
TakePassword(VmdbCtx *ctx, const char *node, char **text)
{
   VmdbError rc = Vmdb_GetAlloc(ctx, nullptr, node, text);
   bool ok = rc == VMDB_S_OK && *text != nullptr && (*text)[0] != '\0';
   (void)Vmdb_Unset(ctx, node);
   return ok;
}

/*
 * The plain password (NUL-terminated) of a handed-over text. The host
 * hands each password over with its terminating NUL; a text without it
 * is taken as well, a NUL inside the password is not.
 */
bool
OpenPassword(const char *text, Secret *plain)
{
   Secret decoded;
   if (!VmVmdb_UnsealHostValue(text, &decoded.bytes, &decoded.length)) {
      return false;
   }
   size_t length = decoded.length;
   if (length > 0 && decoded.bytes[length - 1] == '\0') {
      length--;
   }
   if (length == 0 || memchr(decoded.bytes, '\0', length) != nullptr) {
      return false;
   }
   plain->bytes = static_cast<uint8_t *>(malloc(length + 1));
   if (plain->bytes == nullptr) {
      return false;
   }
   plain->length = length + 1;
   memcpy(plain->bytes, decoded.bytes, length);
   plain->bytes[length] = '\0';
   return true;
}

/*
 * Whether the key safe stored in the file opens with the keys of user
 * alone (never with the process's key ring, which knows the password the
 * file was opened with); d holds the opened file.
 */
bool
OpensWith(const char *configPath, KeySafeUserRing *user, Dictionary *d)
{
   return Dictionary_LoadAndUnlock(d, configPath, nullptr, user, 0) &&
          Dictionary_GetKeySafe(d) != nullptr;
}

/*
 * The process's key ring learns the keys that password gives the password
 * parties of the file's key safe (each checked against its party), so that
 * the configuration reloads through the ring alone. False when none opens.
 */
bool
LearnPassword(const char *configPath, const char *password, KeyLocatorState *keyRing)
{
   KeySafeUserRing *user = nullptr;
   Dictionary *d = Dictionary_Create();
   bool opened = keyRing != nullptr && KeySafeUserRing_Create(&user) == 0 &&
                 KeySafeUserRing_AddPassword(user, password, VMDBREQ_PASSWORD_CIPHER) == 0 &&
                 OpensWith(configPath, user, d);
   bool learnt = opened && KeySafe_LearnPassword(keyRing, Dictionary_GetKeySafe(d), password);
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(user);
   return learnt;
}

bool
ChangePassword(VmdbCtx *ctx, const char *configPath)
{
   char *oldText = nullptr;
   char *newText = nullptr;
   bool ok = TakePassword(ctx, VMDBREQ_PASSWORD_OLD, &oldText);
   ok = TakePassword(ctx, VMDBREQ_PASSWORD_NEW, &newText) && ok;
   Secret oldPlain, newPlain;
   ok = ok && OpenPassword(oldText, &oldPlain) && OpenPassword(newText, &newPlain);
   WipeText(oldText);
   WipeText(newText);
   if (!ok || configPath == nullptr) {
      return false;
   }
   KeySafeUserRing *cache = nullptr;
   ok = KeySafeUserRing_Create(&cache) == 0 &&
        KeySafeUserRing_AddPassword(cache, reinterpret_cast<const char *>(oldPlain.bytes),
                                    VMDBREQ_PASSWORD_CIPHER) == 0;
   /* The host's old password must open the stored key safe before anything is written. */
   if (ok) {
      Dictionary *stored = Dictionary_Create();
      ok = OpensWith(configPath, cache, stored);
      Dictionary_Destroy(stored);
      if (!ok) {
         Log_Message("VMDBREQ: the old password does not open the configuration.\n");
      }
   }
   if (ok && !Config_Save()) {
      Log_Message("VMDBREQ: the configuration cannot be saved before the password change.\n");
      ok = false;
   }
   /*
    * The keys the configuration was opened with go once it is saved; it
    * takes its keys from the file again below, on every path, so that no
    * later save writes it in the clear.
    */
   bool dropped = ok;
   if (dropped) {
      Dict_DropCachedKeys(Config_GetMainDict());
   }
   if (ok) {
      VMEncryptorError err = VMEncryptor_ChangePassword(
         configPath, nullptr, cache, reinterpret_cast<const char *>(newPlain.bytes),
         VMDBREQ_PASSWORD_CIPHER);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log_Message("VMDBREQ: the encryptor refused the password change (%d).\n", (int)err);
         ok = false;
      }
   }
   if (ok && !LearnPassword(configPath, reinterpret_cast<const char *>(newPlain.bytes),
                            Config_GetKeyRing())) {
      Log_Message("VMDBREQ: the key ring cannot open the file with the new password.\n");
      ok = false;
   }
   if (dropped && !Config_LoadOrWarn(configPath)) {
      ok = false;
   }
   KeySafeUserRing_Destroy(cache);
   return ok;
}

/* The inputs of the policy update, in the command's order. */
VmdbError
ReadUpdate(VmdbCtx *ctx, PolicyUpdateRecord *u)
{
   struct Input {
      const char *name;
      bool *flag;
      int32_t *number;
      char **text;
   };
   const Input inputs[] = {
      {"revoked", &u->revoked, nullptr, nullptr},
      {"cacheLifetime", nullptr, &u->cacheLifetime, nullptr},
      {"usbAllowed", &u->usbAllowed, nullptr, nullptr},
      {"allowedUsbFamilies", nullptr, &u->allowedUsbFamilies, nullptr},
      {"blockedUsbFamilies", nullptr, &u->blockedUsbFamilies, nullptr},
      {"requestedTime", nullptr, &u->requestedTime, nullptr},
      {"requestCanDefer", &u->requestCanDefer, nullptr, nullptr},
      {"targetReplicationFrequency", nullptr, &u->targetReplicationFrequency, nullptr},
      {"userDeferrableReplication", &u->userDeferrableReplication, nullptr, nullptr},
      {"disksReplicated", nullptr, nullptr, &u->disksReplicated},
      {"destroyOnCheckin", &u->destroyOnCheckin, nullptr, nullptr},
      {"destroyOnInvalidSession", &u->destroyOnInvalidSession, nullptr, nullptr},
      {"updateCacheExpireTime", &u->updateCacheExpireTime, nullptr, nullptr},
      {"userReplicationAllowed", &u->userReplicationAllowed, nullptr, nullptr},
   };
   for (const Input &in : inputs) {
      VmdbError rc = in.flag != nullptr     ? Vmdb_GetBool(ctx, in.name, in.flag)
                     : in.number != nullptr ? Vmdb_GetInt(ctx, in.name, in.number)
                                            : Vmdb_GetAlloc(ctx, nullptr, in.name, in.text);
      if (rc < 0) {
         return rc;
      }
   }
   return VMDB_S_OK;
}

/* One managed-VM command; false for an unknown operation (left unanswered). */
bool
PolicyCommand(VmdbCtx *ctx, const std::string &opPath, const char *op)
{
   bool record = strcmp(op, VMDBREQ_POLICY_OP_RECORD) == 0;
   bool update = strcmp(op, VMDBREQ_POLICY_OP_UPDATE) == 0;
   if (!record && !update) {
      Log_Message("VMDBREQ: managed-VM operation \"%s\" is not known.\n", op);
      return false;
   }
   char *message = nullptr;
   PolicyUpdateRecord u = {};
   char *type = nullptr;
   int32_t uid = -1;
   VmdbError rc = Vmdb_SetCurrentPath(ctx, (opPath + "/" + op + "/in").c_str());
   if (rc >= 0 && record) {
      rc = Vmdb_GetAlloc(ctx, nullptr, "type", &type);
      if (rc >= 0) {
         rc = Vmdb_GetInt(ctx, "uid", &uid);
      }
      if (rc >= 0 && !PolicyEnforce_RecordSnapshot(uid, type, &message)) {
         rc = -1;
      }
   } else if (rc >= 0) {
      rc = ReadUpdate(ctx, &u);
      if (rc >= 0 && !PolicyEnforce_ApplyUpdate(&u, &message)) {
         Log_Message("VMDBREQ: the policy update failed: %s\n", message != nullptr ? message : "");
         rc = -1;
      }
   }
   if (Vmdb_SetCurrentPath(ctx, opPath.c_str()) >= 0 && Vmdb_SetCurrentPath(ctx, "..") >= 0) {
      (void)VmdbCmd_Answer(false, ctx, rc, 0, message);
   }
   free(type);
   free(u.disksReplicated);
   free(message);
   return true;
}

}  // namespace

void
VmdbReq_OnPasswordChange(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_UNSET) {
         return;  // the toggle removed (our own unset too): no change asked
      }
   }
   char *configPath = Config_GetFileNameCopy();
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, (std::string(VmVmdb_GetVmRoot()) +
                                     VMDBREQ_PATH_PASSWORD_START).c_str());
   }
   bool ok = false;
   if (rc >= 0) {
      (void)Vmdb_Unset(ctx, "toggle");
      ok = ChangePassword(ctx, configPath);
   }
   if (!ok) {
      Msg_PostFmt(MSG_ERROR, VMDBREQ_MSG_PASSWORD_FAILED);
      Log_Message("VMDBREQ: the password of \"%s\" could not be changed.\n",
                  configPath != nullptr ? configPath : "NULL");
   }
   (void)VmVmdb_PasswordChangeDone(ok);
   Vmdb_FreeCtx(ctx);
   free(configPath);
}

void
VmdbReq_OnPolicyCommand(void *, VmdbChange *changes)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      Log_Message("VMDBREQ: no context for the managed-VM commands.\n");
      return;
   }
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr) {
         continue;
      }
      std::string opPath = VmdbCmd_TrimPath(c->path);
      (void)PolicyCommand(ctx, opPath, c->value);
   }
   Vmdb_FreeCtx(ctx);
}
