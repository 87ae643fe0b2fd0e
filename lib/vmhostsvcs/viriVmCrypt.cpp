/*
 * viriVmCrypt.cpp --
 *
 *    Encryption of a managed machine: encryptVM and decryptVM (on worker
 *    threads, cancellable until the encryptor's final phase),
 *    changePassword, resetPwd with a recovery key, createRecoveryKey (an
 *    RSA-2048 pair in two files), the managed VM's user password change
 *    (changePwd) handed to the VM process and its completion, the answer
 *    to the VM process's request for the host's keys, and the hand-over of
 *    a machine's new keys to the automation client.
 *
 *    Secrets for the VM process are sealed (encrypt with MAC, "HMAC-SHA-1")
 *    under its public key "qor/security/publicKey" when it published one,
 *    then Base64-encoded. Passwords and exported keys are wiped before
 *    they are freed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/codeset.h"
#include "policy/policy.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kDefaultCipher[] = "AES-128";

void
Wipe(char *secret)
{
   if (secret != nullptr) {
      memset(secret, 0, strlen(secret));
      free(secret);
   }
}

/* A text input ("" when missing); the caller wipes it. */
char *
Input(VmdbCtx *ctx, const char *name)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(ctx, nullptr, name, &value) < 0 || value == nullptr) {
      free(value);
      value = strdup("");
   }
   return value;
}

/* A key cache of one password under cipher, bound to ring; NULL (logged by the caller) on failure. */
KeySafeUserRing *
PasswordCache(const char *password, const char *cipher, KeyLocatorState *ring, KeySafeError *err)
{
   KeySafeUserRing *cache = nullptr;
   *err = KeySafeUserRing_Create(&cache);
   if (*err == 0) {
      *err = KeySafeUserRing_AddPasswordEx(cache, password, cipher, ring);
      if (*err != 0) {
         KeySafeUserRing_Destroy(cache);
         cache = nullptr;
      }
   }
   return cache;
}

/* The cipher of an encrypted configuration's password (a new string); "AES-128" when it names none. */
char *
ConfigCipher(const char *cfgPath, int *err)
{
   char *cipher = nullptr;
   *err = KeySafeFileGetPhraseCipher(cfgPath, &cipher);
   if (*err == 0 && cipher == nullptr) {
      cipher = strdup(kDefaultCipher);
   }
   return cipher;
}

bool
Writable(const char *path)
{
   return FileIO_CheckAccess(path, FILEIO_ACCESS_WRITE) == FILEIO_SUCCESS;
}

/* What the progress function reports to. */
struct Progress {
   VmdbCtx *ctx;
   const char *opPath;
};

}  // namespace

bool
VMHSVMEncryptorReencryptProgressFunc(void *data, int percent, bool final)
{
   Progress *p = static_cast<Progress *>(data);
   VmdbError err = VIRICmdSetProgress(p->ctx, p->opPath, percent);
   std::string cmd = VIRIResolve(p->opPath, "../..");
   bool allowCancel = false;
   bool cancel = false;
   if (err >= 0) {
      err = Vmdb_GetBool(p->ctx, (cmd + "allowCancel").c_str(), &allowCancel);
   }
   if (err >= 0 && allowCancel) {
      if (final) {
         err = Vmdb_SetBool(p->ctx, (cmd + "allowCancel").c_str(), false);
      } else {
         err = Vmdb_GetBool(p->ctx, (cmd + "cancel").c_str(), &cancel);
      }
   }
   if (err < 0) {
      Log_Message("VMHSVMEncryptorReencryptProgressFunc: %s\n", Vmdb_GetErrorText(err));
   }
   return !cancel;
}

/* The automation client's end; none in a program without it. */
static VIRITamblorKeyFn viriTamblorKeyFn;

void
VIRISetTamblorKeyHook(VIRITamblorKeyFn fn)
{
   viriTamblorKeyFn = fn;
}

VmdbError
VMHSVMUpdateTamblorKeyForVM(const char *cfgPath, KeySafeUserRing *keyCache)
{
   if (viriTamblorKeyFn == nullptr) {
      /* No automation client in this program: nobody to tell; the cache is dropped. */
      if (keyCache != nullptr) {
         KeySafeUserRing_Destroy(keyCache);
      }
      return VMDB_S_OK;
   }
   return viriTamblorKeyFn(cfgPath, keyCache);
}

namespace {

/* The common end of encryptVM and decryptVM once the encryptor succeeded. */
VmdbError
AfterReencrypt(VmdbCtx *ctx, VIRIManagedVM *vm, KeySafeUserRing *newCache, char **message)
{
   VmdbError err = VIRISaveKeyLocatorCache(ctx, vm);
   if (err >= 0) {
      err = VMHSVMUpdateTamblorKeyForVM(vm->cfgPath, newCache);
      if (err >= 0) {
         err = VMHSVMLoadConfig(vm, nullptr, message);
      }
   } else if (newCache != nullptr) {
      KeySafeUserRing_Destroy(newCache);
   }
   return err;
}

VmdbError
EncryptorStatus(VMEncryptorError code)
{
   return code == VMENCRYPTOR_CANCELLED ? VMDB_E_CANCELED : VMDB_E_FAIL;
}

/* Rewrites "displayName" in the clear beside the encrypted entries. */
void
KeepDisplayNameInTheClear(VIRIManagedVM *vm, KeySafeUserRing *cache)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log_Message("VMHSVMEncryptVM: Failed to create dictionary to rewrite config with "
                  "in-the-clear VM displayName.\n");
      return;
   }
   bool ok = Dictionary_Load(dict, vm->cfgPath, 0) &&
             Dictionary_Unlock(dict, vm->owner->keyRing, cache, 0);
   if (ok) {
      char *name = VIRIDictGetString(dict, nullptr, "displayName");
      if (name != nullptr) {
         Dictionary_SetEntry(dict, &name, DICT_STRING | DICT_FLAG_PLAIN, "displayName");
         free(name);
      }
      ok = Dictionary_Write(dict, vm->cfgPath);
   }
   if (!ok) {
      Log_Message("VMHSVMEncryptVM: Failed to rewrite config with in-the-clear VM displayName.\n");
   }
   Dictionary_Destroy(dict);
}

}  // namespace

namespace {

/* What tells encryptVM and decryptVM apart. */
struct ReencryptKind {
   bool encrypt;
   const char *passwordInput;
   const char *badPasswordLine;
   const char *needPassword;
   const char *badConfigLine;
   const char *readOnly;
   const char *failedLine;
   const char *failedInternal;
};

const ReencryptKind kEncrypt = {
   true,
   "in/password/",
   "VMHSVMEncryptVM: Invalid password.\n",
   "@&!*@*@(msg.vmhsvm.encryptVM.needPassword)You must specify a password.",
   "VMHSVMCbEncryptVM: Invalid VM config file.\n",
   "@&!*@*@(msg.vmhsvm.encryptVM.readOnlyConfig)You do not have permission to write to the "
   "VM's configuration file.",
   "VMHSVMEncryptVM: Failed to encrypt VM: %s\n",
   "@&!*@*@(msg.vmhsvm.encryptVM.failedInternal)There was an internal error while attempting "
   "to encrypt this virtual machine.",
};

const ReencryptKind kDecrypt = {
   false,
   "in/password",
   "VMHSVMCbDecryptVM: Invalid password.\n",
   "@&!*@*@(msg.vmhsvm.decryptVM.needPassword)You must specify the current password for this "
   "virtual machine.",
   "VMHSVMCbDecryptVM: Invalid VM config file.\n",
   "@&!*@*@(msg.vmhsvm.decryptVM.readOnlyConfig)You do not have permission to write to the "
   "VM's configuration file.",
   "VMHSVMDecryptVM: Failed to decrypt VM: %s\n",
   "@&!*@*@(msg.vmhsvm.decryptVM.failedInternal)There was an internal error while attempting "
   "to remove encryption on this virtual machine.",
};

/*
 * The key cache of the command's password: under the named cipher to
 * encrypt, under the configuration's to decrypt. NULL (logged) on failure.
 */
KeySafeUserRing *
ReencryptCache(VmdbCtx *ctx, VIRIManagedVM *vm, const ReencryptKind &kind, const char *password,
               VmdbError *err)
{
   const char *who = kind.encrypt ? "VMHSVMCbEncryptVM" : "VMHSVMCbDecryptVM";
   char *cipher = nullptr;
   if (kind.encrypt) {
      cipher = Input(ctx, "in/cipherName/");
      if (cipher[0] == '\0') {
         free(cipher);
         *err = VMDB_E_INVALID_ARG;
         return nullptr;
      }
   } else {
      int cerr = 0;
      cipher = ConfigCipher(vm->cfgPath, &cerr);
      if (cipher == nullptr) {
         Log_Message("%s: Failed to get cipher name: %s\n", who, KeySafeError_ToString(cerr));
         *err = VMDB_E_FAIL;
         return nullptr;
      }
   }
   KeySafeError kerr = 0;
   KeySafeUserRing *cache = PasswordCache(password, cipher, vm->owner->keyRing, &kerr);
   if (cache == nullptr) {
      Log_Message("%s: Failed to add the password to the key ring: %s\n", who,
                  KeySafeError_ToString(kerr));
      *err = VMDB_E_FAIL;
   }
   free(cipher);
   return cache;
}

/* encryptVM and decryptVM. */
void
Reencrypt(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, const ReencryptKind &kind)
{
   std::string cmd = VIRIResolve(opPath, "../..");
   Vmdb_SetBool(ctx, (cmd + "allowCancel").c_str(), true);
   char *password = Input(ctx, kind.passwordInput);
   char *message = nullptr;
   const char *text = nullptr;
   VmdbError err = VMDB_S_OK;
   bool busy = false;
   KeySafeUserRing *cache = nullptr;
   if (password[0] == '\0') {
      Log_Message("%s", kind.badPasswordLine);
      err = VMDB_E_INVALID_ARG;
      text = kind.needPassword;
   } else if (vm->cfgPath == nullptr || vm->cfgPath[0] == '\0') {
      Log_Message("%s", kind.badConfigLine);
      err = VMDB_E_INVALID_ARG;
   } else if (!Writable(vm->cfgPath)) {
      Log_Message("VMHSVMCbEncryptVM: Read-only VM config file.\n");
      err = VMDB_E_ACCESS_DENIED;
      text = kind.readOnly;
   } else {
      cache = ReencryptCache(ctx, vm, kind, password, &err);
   }
   if (err >= 0) {
      busy = VIRISetBusy(ctx, vm->path, cmd.c_str(), true) >= 0;
      Progress progress = {ctx, opPath};
      VMEncryptorError code = VMEncryptor_ReencryptVM(
         vm->cfgPath, kind.encrypt ? VMENCRYPTOR_STATE_ENCRYPTED : VMENCRYPTOR_STATE_NONE, 0,
         vm->owner->keyRing, kind.encrypt ? nullptr : cache, kind.encrypt ? cache : nullptr,
         VMHSVMEncryptorReencryptProgressFunc, &progress);
      if (code != VMENCRYPTOR_SUCCESS) {
         Log_Message(kind.failedLine, VMEncryptor_ErrorText(code));
         err = EncryptorStatus(code);
      }
   }
   if (err >= 0 && kind.encrypt) {
      KeepDisplayNameInTheClear(vm, cache);
      err = AfterReencrypt(ctx, vm, cache, &message);
      cache = nullptr;   /* the automation client's now */
   } else if (err >= 0) {
      KeyLocator_ClearCache(vm->owner->keyRing);
      err = AfterReencrypt(ctx, vm, nullptr, &message);
   }
   if (cache != nullptr) {
      KeySafeUserRing_Destroy(cache);
   }
   if (busy) {
      VIRISetBusy(ctx, vm->path, cmd.c_str(), false);
   }
   if (err < 0 && err != VMDB_E_CANCELED && text == nullptr && message == nullptr) {
      text = kind.failedInternal;
   }
   VIRICmdReportResult(message != nullptr ? message : text, opPath, err, ctx);
   free(message);
   Wipe(password);
}

}  // namespace

void
VMHSVMCbEncryptVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   Reencrypt(ctx, opPath, static_cast<VIRIManagedVM *>(data), kEncrypt);
}

void
VMHSVMCbDecryptVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   Reencrypt(ctx, opPath, static_cast<VIRIManagedVM *>(data), kDecrypt);
}

void
VMHSVMCbChangePassword(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char *oldPassword = Input(ctx, "in/oldPassword");
   char *newPassword = Input(ctx, "in/newPassword");
   char *message = nullptr;
   const char *text = nullptr;
   VmdbError err = VMDB_S_OK;
   KeySafeUserRing *oldCache = nullptr;
   char *cipher = nullptr;
   if (oldPassword[0] == '\0') {
      Log_Message("VMHSVMCbChangePassword: Invalid old password\n");
      err = VMDB_E_INVALID_ARG;
      text = "@&!*@*@(msg.vmhsvm.changePassword.noOldPassword)You must specify the current "
             "password.\n";
   } else if (newPassword[0] == '\0') {
      Log_Message("VMHSVMCbChangePassword: Invalid new password\n");
      err = VMDB_E_INVALID_ARG;
      text = "@&!*@*@(msg.vmhsvm.changePassword.noNewPassword)You must specify the new "
             "password.\n";
   } else if (vm->cfgPath == nullptr || vm->cfgPath[0] == '\0') {
      Log_Message("VMHSVMCbChangePassword: Invalid VM config file.\n");
      err = VMDB_E_INVALID_ARG;
   }
   if (err >= 0) {
      int cerr = 0;
      KeySafeError kerr = 0;
      cipher = ConfigCipher(vm->cfgPath, &cerr);
      oldCache = cipher != nullptr ? PasswordCache(oldPassword, cipher, vm->owner->keyRing, &kerr)
                                   : nullptr;
      /* Checked with the password alone: the context's ring may know the keys already. */
      VMEncryptorError code =
         oldCache != nullptr ? VMEncryptor_ValidateVMEncryptedFiles(vm->cfgPath, oldCache, nullptr)
                             : VMENCRYPTOR_CORRUPTED;
      if (code != VMENCRYPTOR_SUCCESS) {
         Log_Message("VMHSVMCbChangePassword: Failed to validate the current crypto state of "
                     "the virtual machine: %s\n,",
                     VMEncryptor_ErrorText(code));
         err = VMDB_E_FAIL;
         text = "@&!*@*@(msg.vmhsvm.changePassword.wrongPassword)The current password is "
                "incorrect.";
      }
   }
   if (err >= 0) {
      /*
       * The context's ring keeps the machine's data key, which a new
       * password does not replace: dropping it would leave the machine
       * unreadable here until it is unlocked again.
       */
      VMEncryptorError code = VMEncryptor_ChangePassword(vm->cfgPath, vm->owner->keyRing,
                                                         oldCache, newPassword, cipher);
      if (code != VMENCRYPTOR_SUCCESS) {
         Log_Message("VMHSVMCbChangePassword: Failed to change password: %s\n",
                     VMEncryptor_ErrorText(code));
         err = VMDB_E_FAIL;
      }
   }
   if (err >= 0) {
      err = VIRISaveKeyLocatorCache(ctx, vm);
   }
   if (err >= 0) {
      KeySafeError kerr = 0;
      KeySafeUserRing *newCache = PasswordCache(newPassword, cipher, vm->owner->keyRing, &kerr);
      if (newCache == nullptr) {
         Log_Message("VMHSVMCbChangePassword: Failed to add the password to the new key ring: "
                     "%s\n",
                     KeySafeError_ToString(kerr));
         err = VMDB_E_FAIL;
      } else {
         /* The file is now opened by the new password; the client then takes the cache. */
         err = VMHSVMLoadConfigWithCache(vm, nullptr, newCache, &message);
         VmdbError handed = VMHSVMUpdateTamblorKeyForVM(vm->cfgPath, newCache);
         err = err < 0 ? err : handed;
      }
   }
   if (oldCache != nullptr) {
      KeySafeUserRing_Destroy(oldCache);
   }
   if (err < 0 && text == nullptr && message == nullptr) {
      text = "@&!*@*@(msg.vmhsvm.changePassword.failedInternal)There was an internal error "
             "while attempting to change the password of this virtual machine.";
   }
   VIRICmdReportResult(message != nullptr ? message : text, opPath, err, ctx);
   free(message);
   free(cipher);
   Wipe(oldPassword);
   Wipe(newPassword);
}

void
VMHSVMCbResetPwd(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char *keyPath = Input(ctx, "in/recKeyPath");
   char *keyPassword = Input(ctx, "in/recKeyPwd");
   char *newPassword = Input(ctx, "in/newPwd");
   VMEncryptorError code =
      VMEncryptor_ResetPassword(vm->cfgPath, keyPath, keyPassword, newPassword, kDefaultCipher);
   const char *text = nullptr;
   switch (code) {
   case VMENCRYPTOR_SUCCESS:
      break;
   case VMENCRYPTOR_CORRUPTED:
   case VMENCRYPTOR_CRYPTO:   /* the encryptor's word for a key file that does not open */
      text = "@&!*@*@(msg.vmhsvm.resetPwdRecKey)Unable to read recovery key. This recovery key "
             "may be invalid\nor the recovery key password is incorrect.";
      break;
   case VMENCRYPTOR_NOT_PRIVATE_KEY:
      text = "@&!*@*@(msg.vmhsvm.resetPwdNotPrivKey)This key is not a private recovery key.";
      break;
   case VMENCRYPTOR_KEY_DOES_NOT_WORK:
   case VMENCRYPTOR_CANNOT_UNLOCK:
   case VMENCRYPTOR_DICTIONARY:   /* the encryptor's words for a key that does not open it */
      text = "@&!*@*@(msg.vmhsvm.resetPwdWrongRecKey)Unable to reset password with this key. It "
             "is not the private recovery key\nfor this virtual machine. Please select the "
             "private recovery key that\ncorresponds to this virtual machine.";
      break;
   default:
      text = "@&!*@*@(msg.vmhsvm.resetPwdFailed)Unable to reset password.";
      break;
   }
   VmdbError err = code == VMENCRYPTOR_SUCCESS ? VMDB_S_OK : VMDB_E_FAIL;
   if (code != VMENCRYPTOR_SUCCESS) {
      Log_Message("VMHSVMCbResetPwd: %s\n", VMEncryptor_ErrorText(code));
   }
   if (err >= 0) {
      KeySafeError kerr = 0;
      KeySafeUserRing *cache = PasswordCache(newPassword, kDefaultCipher, vm->owner->keyRing, &kerr);
      char *message = nullptr;
      err = VMHSVMLoadConfigWithCache(vm, nullptr, cache, &message);
      if (cache != nullptr) {
         KeySafeUserRing_Destroy(cache);
      }
      VIRICmdReportResult(message, opPath, err, ctx);
      free(message);
   } else {
      VIRICmdReportResult(text, opPath, err, ctx);
   }
   free(keyPath);
   Wipe(keyPassword);
   Wipe(newPassword);
}

namespace {

/* Writes a key to path (mode applied after), logging like the command. */
bool
WriteKey(CryptoKey *key, const char *password, const std::string &path, mode_t mode)
{
   if (CryptoKey_ExportToFile(key, password, path.c_str()) != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   return chmod(path.c_str(), mode) == 0;
}

}  // namespace

void
VMHSJEXACbRecoveryKey(VmdbCtx *ctx, const char *opPath)
{
   char *name = Input(ctx, "in/keyName");
   char *dir = Input(ctx, "in/keyDir");
   char *password = Input(ctx, "in/password");
   if (name[0] == '\0' || dir[0] == '\0' || password[0] == '\0') {
      VIRICmdReportResult("@&!*@*@(msg.vmhsvm.errRecoveryKeyArgs)Invalid arguments to create "
                          "recovery key.",
                          opPath, VMDB_E_INVALID_ARG, ctx);
      free(name);
      free(dir);
      Wipe(password);
      return;
   }
   std::string base = VIRISlash(dir) + name;
   std::string privPath = base + ".priv";
   std::string pubPath = base + ".pub";
   const CryptoCipher *rsa = nullptr;
   CryptoKey *key = nullptr;
   CryptoKey *publicKey = nullptr;
   bool ok = CryptoCipher_FromString("RSA-2048", &rsa) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_Generate(rsa, &key) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_GetPublicKey(key, &publicKey) == CRYPTO_ERROR_SUCCESS;
   bool wrotePriv = ok && WriteKey(key, password, privPath, 0600);
   bool wrotePub = wrotePriv && WriteKey(publicKey, nullptr, pubPath, 0644);
   VmdbError err = VMDB_E_FAIL;
   int sysErr = errno;
   if (wrotePub) {
      err = Vmdb_Set(ctx, "out/publicKey", pubPath.c_str());
      if (err < 0) {
         File_DeletePath(pubPath.c_str());
         File_DeletePath(privPath.c_str());
      }
   } else if (wrotePriv) {
      File_DeletePath(privPath.c_str());
   }
   if (err < 0) {
      const char *why = strerror(sysErr != 0 ? sysErr : EIO);
      Log_Message("%s failed = %s (%d).\n", "VMHSJEXACbRecoveryKey", why, sysErr);
      VIRICmdReportResult(why, opPath, VMDB_E_FAIL, ctx);
   } else {
      VIRICmdReportResult(nullptr, opPath, err, ctx);
   }
   CryptoKey_Release(publicKey);
   CryptoKey_Release(key);
   free(name);
   free(dir);
   Wipe(password);
}

namespace {

/* Where sealing a secret for the VM process stopped. */
enum class SealFailure { None, Import, Mac, Encrypt, Encode };

/*
 * The text the VM process receives for bytes: sealed (encrypt with MAC
 * under "HMAC-SHA-1") to its public key "qor/security/publicKey" when it
 * published one, then Base64. *text is new (wipe it); *why gets the
 * crypto error of a failed import, look-up or encryption.
 */
SealFailure
SealForQor(VmdbCtx *ctx, const std::string &vmPath, const uint8_t *bytes, size_t length,
           char **text, CryptoError *why)
{
   *text = nullptr;
   *why = CRYPTO_ERROR_SUCCESS;
   char *publicText = nullptr;
   Vmdb_GetAlloc(ctx, nullptr, (vmPath + "qor/security/publicKey").c_str(), &publicText);
   if (publicText == nullptr || publicText[0] == '\0') {
      free(publicText);
      return Base64_EasyEncode(bytes, length, text) ? SealFailure::None : SealFailure::Encode;
   }
   CryptoKey *key = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   SealFailure failure = SealFailure::None;
   if ((*why = CryptoKey_Import(publicText, strlen(publicText), nullptr, &key)) !=
       CRYPTO_ERROR_SUCCESS) {
      failure = SealFailure::Import;
   } else if ((*why = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac)) != CRYPTO_ERROR_SUCCESS) {
      failure = SealFailure::Mac;
   } else if ((*why = CryptoKey_EncryptWithMAC(key, mac, bytes, length, &sealed, &sealedLength)) !=
              CRYPTO_ERROR_SUCCESS) {
      failure = SealFailure::Encrypt;
   } else if (!Base64_EasyEncode(sealed, sealedLength, text)) {
      failure = SealFailure::Encode;
   }
   if (sealed != nullptr) {
      memset(sealed, 0, sealedLength);
      free(sealed);
   }
   CryptoKey_Release(key);
   free(publicText);
   return failure;
}

/* Marks the key answer's commit as one whose outcome nobody is told. */
char gUnwatchedAnswer;

/*
 * Commits the key answer. The VM process may end before its host answers
 * (an exit while the machine starts): the answer then has no one left to
 * read it and its failure is nothing to report. Where commits go out
 * asynchronously, the answer carries a token that no completion
 * registration matches, so its failure goes to nobody instead of being
 * logged as a lost commit.
 */
void
CommitAnswer(VmdbCtx *ctx, bool commit)
{
   if (Vmdb_GetDbMode(Vmdb_GetDb(ctx)) == 0) {
      Vmdb_EndTransactionAsync(ctx, commit, &gUnwatchedAnswer);
   } else {
      Vmdb_EndTransaction(ctx, commit);
   }
}

}  // namespace

void
VMHSVMCbKeyLocatorCacheRequest(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_UNSET) {
         continue;
      }
      char *exported = nullptr;
      size_t length = 0;
      if (KeyLocator_ExportCache(vm->owner->keyRing, &exported, &length) != KEYLOCATOR_SUCCESS) {
         continue;
      }
      VmdbCtx *ctx = nullptr;
      char *text = nullptr;
      CryptoError why;
      if (VIRICloneCtx(vm->ctx, 0, &ctx) >= 0 &&
          SealForQor(ctx, vm->path, reinterpret_cast<uint8_t *>(exported), length, &text, &why) ==
             SealFailure::None &&
          Vmdb_BeginTransaction(ctx) >= 0) {
         VmdbError err = Vmdb_Set(
            ctx, (std::string(vm->path) + "qor/security/keyLocatorCacheRequest/data").c_str(),
            text);
         CommitAnswer(ctx, err >= 0);
      }
      Wipe(text);
      memset(exported, 0, length);
      free(exported);
      Vmdb_FreeCtx(ctx);
   }
}

/*
 * changePwd and its completion. The change runs in two halves: this
 * command asks the policy library, checks the old password against the
 * configuration and hands both passwords to the VM process, which
 * re-keys the files; the VM process's completion toggle ends the change.
 *
 *    idle --VMHSVMCbChangePwd (handed over)--> pending (new password kept)
 *    pending --VMHSVMCbPasswordChangeComplete--> idle (kept password wiped)
 *    pending --VIRIPeerFree--> gone (kept password wiped)
 *
 * A changePwd while pending is refused and touches nothing. Every failure
 * of the first half leaves the files as they were: nothing is written to
 * them here, and the VM process is asked only once the old password has
 * opened the configuration.
 */
namespace {

const char kChangePwdFn[] = "VMHSVMCbChangePwd";
const char kChangeCompleteFn[] = "VMHSVMCbPasswordChangeComplete";
const char kPwdInProgress[] = "@&!*@*@(msg.vmhsvm.pwdChangeInProgress)There is already a password "
                              "change in progress, please wait";
const char kPwdIncorrect[] = "@&!*@*@(msg.vmhsvm.pwdIsIncorrect)The password you entered is "
                             "incorrect.";
const char kPwdInternal[] = "@&!*@*@(msg.vmhsvm.pwdChangeInternalError)There was an internal "
                            "error while attempting to change your password";
const int kPolicyAuthPassword = 2;

/* A key cache of password (and of its UTF-8 form when that differs); NULL (logged) on failure. */
KeySafeUserRing *
OldPasswordCache(const char *cfgPath, const char *password, bool alsoUtf8, bool *addedUtf8)
{
   *addedUtf8 = false;
   KeySafeUserRing *cache = nullptr;
   KeySafeError kerr = KeySafeUserRing_Create(&cache);
   if (kerr != 0) {
      Log_Message("%s: %s: failed to create keyRing: %s.\n", cfgPath, kChangePwdFn,
                  KeySafeError_ToString(kerr));
      return nullptr;
   }
   kerr = KeySafeUserRing_AddPassword(cache, password, kDefaultCipher);
   if (kerr == 0 && alsoUtf8) {
      /* A password typed in the host's own encoding may have been set in UTF-8. */
      char *utf8 = nullptr;
      if (CodeSet_Convert(CodeSet_GetCurrentName(), password, strlen(password), "UTF-8",
                          CODESET_INVALID_STOP, &utf8, nullptr) &&
          utf8 != nullptr && strcmp(utf8, password) != 0) {
         kerr = KeySafeUserRing_AddPassword(cache, utf8, kDefaultCipher);
         *addedUtf8 = kerr == 0;
      }
      Wipe(utf8);
   }
   if (kerr != 0) {
      Log_Message("%s: %s: failed to add password to keyRing: %s.\n", cfgPath, kChangePwdFn,
                  KeySafeError_ToString(kerr));
      KeySafeUserRing_Destroy(cache);
      return nullptr;
   }
   return cache;
}

/*
 * Whether the old password opens the machine's configuration, by itself:
 * the keys the context's ring caches must not stand in for it. For a
 * password policy its UTF-8 form is tried too. -55 when the file does
 * not load, -54 when the password does not open it, -1 on other failures.
 */
VmdbError
CheckOldPassword(VIRIManagedVM *vm, const char *password, bool passwordPolicy)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log_Message("%s: %s: failed to create dictionary.\n", vm->cfgPath, kChangePwdFn);
      return VMDB_E_FAIL;
   }
   VmdbError err = VMDB_S_OK;
   bool addedUtf8 = false;
   KeySafeUserRing *cache = OldPasswordCache(vm->cfgPath, password, false, &addedUtf8);
   if (cache == nullptr) {
      err = VMDB_E_FAIL;
   } else if (!Dictionary_Load(dict, vm->cfgPath, 0)) {
      Log_Message("%s: %s: failed to load dictionary for %s.\n", vm->cfgPath, kChangePwdFn,
                  vm->cfgPath);
      err = VMDB_E_FILE_NOT_FOUND;
   } else if (!Dictionary_Unlock(dict, nullptr, cache, 0)) {
      err = VMDB_E_NO_KEY;
      if (passwordPolicy) {
         KeySafeUserRing_Destroy(cache);
         cache = OldPasswordCache(vm->cfgPath, password, true, &addedUtf8);
         if (cache == nullptr) {
            err = VMDB_E_FAIL;
         } else if (addedUtf8 && Dictionary_Unlock(dict, nullptr, cache, 0)) {
            err = VMDB_S_OK;
         }
      }
   }
   if (cache != nullptr) {
      KeySafeUserRing_Destroy(cache);
   }
   Dictionary_Destroy(dict);
   return err;
}

/* One password as the VM process receives it: its bytes with the terminating NUL, sealed. */
bool
SealPassword(VmdbCtx *ctx, VIRIManagedVM *vm, const char *password, const char *which,
             char **text)
{
   CryptoError why;
   SealFailure failure = SealForQor(ctx, vm->path, reinterpret_cast<const uint8_t *>(password),
                                    strlen(password) + 1, text, &why);
   switch (failure) {
   case SealFailure::None:
      return true;
   case SealFailure::Import:
      Log_Message("%s: %s: failed to import QOR public key: %s.\n", vm->cfgPath, kChangePwdFn,
                  CryptoError_ToString(why));
      break;
   case SealFailure::Mac:
      Log_Message("%s: %s: CryptoKeyedHash_FromString failed: %s.\n", vm->cfgPath, kChangePwdFn,
                  CryptoError_ToString(why));
      break;
   case SealFailure::Encrypt:
      Log_Message("%s: %s: failed to encrypt MVM's %s password: %s.\n", vm->cfgPath, kChangePwdFn,
                  which, CryptoError_ToString(why));
      break;
   case SealFailure::Encode:
      Log_Message("%s: %s: failed to encode %s password.\n", vm->cfgPath, kChangePwdFn, which);
      break;
   }
   return false;
}

/* Both passwords and the toggle below the machine's "qor/security/", in one transaction. */
VmdbError
HandOver(VmdbCtx *ctx, VIRIManagedVM *vm, const char *oldPassword, const char *newPassword)
{
   char *newText = nullptr;
   char *oldText = nullptr;
   VmdbError err = SealPassword(ctx, vm, newPassword, "new", &newText) &&
                         SealPassword(ctx, vm, oldPassword, "old", &oldText)
                      ? VMDB_S_OK
                      : VMDB_E_FAIL;
   if (err >= 0) {
      std::string start = std::string(vm->path) + "qor/security/passwordChangeStart/";
      VIRIOwnTxn txn(ctx);
      err = txn.status();
      if (err >= 0) {
         err = Vmdb_Set(ctx, (start + "newPassword").c_str(), newText);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (start + "oldPassword").c_str(), oldText);
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (start + "toggle").c_str(), true);
      }
      err = txn.End(err);
   }
   Wipe(newText);
   Wipe(oldText);
   return err;
}

/* A password record of the command, or credentials with "in/ad". */
VIRIAuth
ChangePwdAuth(bool ad, const char *user, const char *password, const char *domain)
{
   return VIRIAuth(ad ? Policy_AuthInfoNewCredentials(user, password, domain)
                      : Policy_AuthInfoNewPassword(password));
}

}  // namespace

void
VIRIDropPasswordChange(VIRIManagedVM *vm)
{
   Wipe(vm->pwdChangeNewPassword);
   vm->pwdChangeNewPassword = nullptr;
   vm->pwdChangePending = false;
}

void
VMHSVMCbChangePwd(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   if (vm->pwdChangePending) {
      VIRICmdReportResult(kPwdInProgress, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   char *newPassword = Input(ctx, "in/newPwd");
   char *oldPassword = Input(ctx, "in/oldPwd");
   bool ad = false;
   Vmdb_GetBool(ctx, "in/ad", &ad);
   char *user = ad ? Input(ctx, "in/username") : nullptr;
   char *domain = ad ? Input(ctx, "in/domain") : nullptr;
   const VIRIPolicyOps *ops = VIRIPolicy();
   char *message = nullptr;
   const char *text = nullptr;
   VmdbError err = VMDB_S_OK;
   bool rekey = false;
   {
      VIRIAuth oldAuth = ChangePwdAuth(ad, user, oldPassword, domain);
      VIRIAuth newAuth = ChangePwdAuth(ad, user, newPassword, domain);
      if (oldAuth == nullptr || newAuth == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else if (ops->changePassword(vm->policyState, oldAuth.get(), newAuth.get(), &rekey,
                                     &message) != 0) {
         err = VMDB_E_FAIL;
      }
   }
   if (err >= 0 && rekey) {
      bool passwordPolicy = vm->policyState != nullptr &&
                            ops->getCurrentAuthType(vm->policyState) == kPolicyAuthPassword;
      err = CheckOldPassword(vm, oldPassword, passwordPolicy);
      if (err == VMDB_E_NO_KEY) {
         text = kPwdIncorrect;
      }
   }
   if (err >= 0 && rekey) {
      err = HandOver(ctx, vm, oldPassword, newPassword);
   }
   if (err >= 0 && rekey) {
      /* Pending until the VM process completes it; its completion needs the new password. */
      vm->pwdChangeNewPassword = newPassword;
      vm->pwdChangePending = true;
      newPassword = nullptr;
   }
   if (err < 0 && text == nullptr && message == nullptr) {
      text = kPwdInternal;
   }
   VIRICmdReportResult(message != nullptr ? message : text, opPath, err, ctx);
   free(message);
   Wipe(newPassword);
   Wipe(oldPassword);
   free(user);
   Wipe(domain);
}

void
VMHSVMCbPasswordChangeComplete(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr && vm->pwdChangePending; c = c->next) {
      if (c->op == VMDB_OP_UNSET) {
         continue;
      }
      VmdbCtx *ctx = nullptr;
      bool succeeded = false;
      std::string complete = std::string(vm->path) + "qor/security/passwordChangeComplete/";
      if (VIRICloneCtx(vm->ctx, 0, &ctx) >= 0) {
         Vmdb_Unset(ctx, (complete + "toggle").c_str());
         Vmdb_GetBool(ctx, (complete + "succeeded").c_str(), &succeeded);
      }
      Vmdb_FreeCtx(ctx);
      if (succeeded) {
         /*
          * The context's ring learns the keys the new password opens, so
          * that it keeps opening the re-keyed files (and hands them out).
          */
         KeyLocatorState *ring = vm->owner->keyRing;
         KeySafeError kerr = 0;
         KeySafeUserRing *cache =
            PasswordCache(vm->pwdChangeNewPassword, kDefaultCipher, ring, &kerr);
         Dictionary *dict = Dictionary_Create();
         if (cache == nullptr || dict == nullptr ||
             !Dictionary_LoadAndUnlock(dict, vm->cfgPath, ring, cache, 0) ||
             !KeySafe_LearnPassword(ring, Dictionary_GetKeySafe(dict), vm->pwdChangeNewPassword)) {
            Log_Message("%s: %s couldn't unlock the config file with the new password\n",
                        vm->cfgPath, kChangeCompleteFn);
         }
         Dictionary_Destroy(dict);
         if (cache != nullptr) {
            KeySafeUserRing_Destroy(cache);
         }
      } else {
         Log_Message("%s: %s reports that a password change request failed inside the QOR.\n",
                     vm->cfgPath, kChangeCompleteFn);
      }
      VIRIDropPasswordChange(vm);
   }
}
