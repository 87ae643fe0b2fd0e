/*
 * vmencryptor.cpp --
 *
 *    The VM encryptor's small operations (vmencryptor/vmencryptor.h): error
 *    texts, the protection state kept as "cryptoState", the configuration's
 *    key safe re-keyed, the password changed or reset with a recovery key,
 *    and the check that each file is in the state the configuration claims.
 *    Re-encryption itself is vmencryptorReencrypt.cpp.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/encFile.h"
#include "file/file.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "snapshot/snapshot.h"

namespace {

// The index of each word is its VMEncryptorCryptoState value, so the order must follow that enum.
// Parsing returns the index of the matching word and setting picks the word by index, which means
// that a reordered entry would change the meaning of configurations already written.
const char *const kStateNames[] = {"none", "encrypted", "obfuscated", "encryptedObfuscated"};

// Indexed directly by VMEncryptorError, so a new text belongs at the position of its code. The
// table ends at 21, VMENCRYPTOR_NO_SPACE; VMENCRYPTOR_LEGACY_VM (22) lies past it and gets the
// fallback text of VMEncryptor_ErrorText.
const char *const kErrorTexts[] = {
   "The operation completed successfully.",
   "Memory exhausted.",
   "Unknown error.",
   "Dictionary error.",
   "Key locator error.",
   "Key safe error.",
   "File I/O error.",
   "Unrecoverable error, VM may be corrupted.",
   "VM is not currently encrypted.",
   "Bad parameter.",
   "Crypto error.",
   "Disklib error.",
   "Authentication keys are required.",
   "Operation canceled by user.",
   "VM is not password-protected.",
   "Cannot encrypt/decrypt/reencrypt a VM with a checkpoint.",
   "Imported key is not a private key.",
   "Provided key does not work.",
   "Couldn't unlock the VM.",
   "Snapshot library error.",
   "Cannot encrypt/decrypt/reencrypt VM that has linked clones.",
   "Insufficient disk space to perform the operation.",
};

/* VECPOD: the password of the configuration's key safe replaced. */
VMEncryptorError
ChangeOrResetPassword(const char *configPath, KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                      const char *newPassword, const char *name, bool change)
{
   if (configPath == nullptr || newPassword == nullptr) {
      return VMENCRYPTOR_BAD_PARAM;
   }
   VMEncryptorDict dict;
   if (!Dictionary_Load(dict.d, configPath, 0)) {
      Log_Message("VECPOD: Dictionary_Load failed, path \"%s\"\n", configPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!Dictionary_IsEncrypted(dict.d)) {
      return VMENCRYPTOR_NEED_AUTH_KEYS;
   }
   // The key safe edited below comes from the unlocked dictionary, so a load that succeeds without
   // yielding a key safe counts as a failed unlock too.
   if (!Dictionary_Unlock(dict.d, keyRing, keyCache, 0) || Dictionary_GetKeySafe(dict.d) == nullptr) {
      Log_Message("VECPOD: Dictionary_Unlock failed, path \"%s\"\n", configPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   KeySafe *safe = Dictionary_GetKeySafe(dict.d);
   // Drops every password locator from the key safe in memory, so the old password does not stay
   // valid beside the new one. Nothing reaches the disk before Dictionary_Write, and a return
   // before that leaves the configuration file as it was.
   int removed = KeySafe_RemoveLocatorsByType(safe, KEYLOCATOR_TYPE_PHRASE);
   // Only a change insists on an existing password. With removed == 0, VMEncryptor_ChangePassword
   // ends here with code 14, while VMEncryptor_ResetPassword carries on and gives the machine a
   // password it did not have.
   if (removed == 0 && change) {
      Log_Message("VECPOD: Trying to change existing password but no existing password seen on "
                  "dictionary file \"%s\"\n",
                  configPath);
      return VMENCRYPTOR_NOT_PASSWORD_PROTECTED;
   }
   // Holds just the new password; its destructor releases the ring on every return below.
   VMEncryptorRing ring;
   if (KeySafeUserRing_Create(&ring.r) != 0) {
      Log_Message("VECPOD: KSUR_C failed\n");
      return VMENCRYPTOR_KEYSAFE;
   }
   if (KeySafeUserRing_AddPassword(ring.r, newPassword, name != nullptr ? name : "AES-128") != 0) {
      Log_Message("VECPOD: KSUR_APWC failed\n");
      return VMENCRYPTOR_KEYSAFE;
   }
   // Adds the new password to the same key safe, whose locators of other types were left in place
   // by the removal above.
   if (KeySafe_AddRing(safe, ring.r) != 0) {
      Log_Message("VECPOD: KS_AL failed\n");
      return VMENCRYPTOR_KEYSAFE;
   }
   if (!Dictionary_Write(dict.d, configPath)) {
      Log_Message("VECPOD: Dictionary_Write failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

/* Logs a file whose protection is not what the configuration says; true when it is. */
bool
CheckFile(const char *path, bool shouldBeEncrypted)
{
   // Any result other than FILEIO_SUCCESS counts as not encrypted, so a file that cannot be
   // examined passes when it should be in the clear and is reported when it should be encrypted.
   bool encrypted = EncFile_IsEncryptedFile(path) == FILEIO_SUCCESS;
   if (encrypted != shouldBeEncrypted) {
      Log_Message("VMEVF: File %s should be %s.\n", path,
                  shouldBeEncrypted ? "encrypted" : "in the clear");
      return false;
   }
   return true;
}

}  // namespace

// These holders own what they point to, which is why the functions here can return early without
// freeing a dictionary or a ring themselves.
VMEncryptorDict::VMEncryptorDict() : d(Dictionary_Create()) {}
VMEncryptorDict::~VMEncryptorDict() { Dictionary_Destroy(d); }
VMEncryptorRing::~VMEncryptorRing() { KeySafeUserRing_Destroy(r); }

const char *
VMEncryptor_ErrorText(VMEncryptorError code)
{
   // VMEncryptorError is a plain int, so negative values are possible and both ends are checked.
   // The limit comes from the table's size and grows with it.
   if (code < 0 || code >= (int)(sizeof kErrorTexts / sizeof kErrorTexts[0])) {
      return "Unknown VMEncryptor error.";
   }
   return kErrorTexts[code];
}

VMEncryptorCryptoState
VMEncryptor_ParseCryptoState(const char *word)
{
   for (int i = 0; word != nullptr && i < 4; i++) {
      if (strcasecmp(word, kStateNames[i]) == 0) {
         return (VMEncryptorCryptoState)i;
      }
   }
   return VMENCRYPTOR_STATE_NONE;
}

bool
VMEncryptor_IsEncryptedState(int state)
{
   return state == VMENCRYPTOR_STATE_ENCRYPTED || state == VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED;
}

VMEncryptorCryptoState
VMEncryptor_GetCryptoState(Dictionary *dict)
{
   // A configuration without the setting reads as "none". The returned string belongs to this
   // function, which frees it once it is parsed.
   char *text = Dictionary_GetStringPlainF(dict, "none", "cryptoState");
   VMEncryptorCryptoState state = VMEncryptor_ParseCryptoState(text);
   free(text);
   return state;
}

void
VMEncryptor_SetCryptoState(Dictionary *dict, int state)
{
   // A state outside 0 to 3 is stored as "unknown", which VMEncryptor_ParseCryptoState reads back
   // as none. Only the dictionary in memory changes; the caller has to write it out, as
   // SetCloneState does.
   Dictionary_SetStringF(dict, state >= 0 && state <= 3 ? kStateNames[state] : "unknown",
                         "cryptoState");
}

VMEncryptorError
VMEncryptor_RekeyConfig(const char *configPath, KeyLocatorState *keyRing,
                        KeySafeUserRing *keyCache, KeySafeUserRing *newKeys)
{
   VMEncryptorDict dict;
   // The null test comes first so that the load never gets a null path, and the log line below
   // substitutes an empty string for the same reason.
   if (configPath == nullptr ||
       !Dictionary_LoadAndUnlock(dict.d, configPath, keyRing, keyCache, 0)) {
      Log_Message("VE_SAK: D_LAU failed, path \"%s\"\n", configPath == nullptr ? "" : configPath);
      return VMENCRYPTOR_DICTIONARY;
   }
   // newKeys may be null: VMEncryptor_CloneVM passes null when the clone's target state is none.
   // The file itself changes only with the write that follows.
   if (!Dictionary_Rekey(dict.d, newKeys)) {
      Log_Message("VE_SAK: Dictionary_Rekey failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   if (!Dictionary_Write(dict.d, configPath)) {
      Log_Message("VE_SAK: Dictionary_Write failed\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
VMEncryptor_ChangePassword(const char *configPath, KeyLocatorState *keyRing,
                           KeySafeUserRing *keyCache, const char *newPassword, const char *name)
{
   return ChangeOrResetPassword(configPath, keyRing, keyCache, newPassword, name, true);
}

VMEncryptorError
VMEncryptor_GetRecoveryKeyRing(const char *keyFile, const char *password, CryptoKey **keyOut,
                               KeySafeUserRing **cacheOut)
{
   *keyOut = nullptr;
   *cacheOut = nullptr;
   // Both outputs are null from the start and are set only after every step has worked, so a
   // caller that gets an error has nothing to release.
   CryptoKey *key = nullptr;
   CryptoError cerr = CryptoKey_ImportFromFile(keyFile, password, &key);
   if (cerr != 0) {
      Log_Message("VE_GRK: Failed to import key from file '%s': %s.\n", keyFile,
                  CryptoError_ToString(cerr));
      return VMENCRYPTOR_CRYPTO;
   }
   // Opening a key safe takes the private half of the key pair, so a file with only a public key
   // is refused here rather than failing later at the unlock.
   if (!CryptoKey_HasPrivateKey(key)) {
      Log_Message("VE_GRK: Imported key is not a private key.\n");
      CryptoKey_Release(key);
      return VMENCRYPTOR_NOT_PRIVATE_KEY;
   }
   KeySafeUserRing *cache = nullptr;
   KeySafeError kerr = KeySafeUserRing_Create(&cache);
   // The key is added only if the ring was created, and kerr carries the failure of either step to
   // the single cleanup below.
   if (kerr != 0) {
      Log_Message("VE_GRK: KSUR_C failed: %s.\n", KeySafeError_ToString(kerr));
   } else if ((kerr = KeySafeUserRing_AddKey(cache, key)) != 0) {
      Log_Message("VE_GRK: KSUR_AK failed: %s.\n", KeySafeError_ToString(kerr));
   }
   if (kerr != 0) {
      KeySafeUserRing_Destroy(cache);
      CryptoKey_Release(key);
      return VMENCRYPTOR_KEYSAFE;
   }
   *keyOut = key;
   *cacheOut = cache;
   return VMENCRYPTOR_SUCCESS;
}

VMEncryptorError
VMEncryptor_ResetPassword(const char *configPath, const char *recoveryKeyFile,
                          const char *recoveryPassword, const char *newPassword, const char *name)
{
   CryptoKey *key = nullptr;
   KeySafeUserRing *cache = nullptr;
   VMEncryptorError err =
      VMEncryptor_GetRecoveryKeyRing(recoveryKeyFile, recoveryPassword, &key, &cache);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VMEncryptor_ResetPassword: failed to get recovery key ring: %s.\n",
                  VMEncryptor_ErrorText(err));
      return err;
   }
   // No key ring is passed, so the cache with the recovery key is what unlocks the configuration.
   // The false lets the reset go ahead on a machine that has no password yet.
   err = ChangeOrResetPassword(configPath, nullptr, cache, newPassword, name, false);
   // The ring and the key are this function's to release, whether or not the password was
   // replaced.
   KeySafeUserRing_Destroy(cache);
   CryptoKey_Release(key);
   return err;
}

VMEncryptorError
VMEncryptor_ValidateVMEncryptedFiles(const char *configPath, KeySafeUserRing *keyCache,
                                     KeyLocatorState *keyRing)
{
   VMEncryptorDict dict;
   if (configPath == nullptr ||
       !Dictionary_LoadAndUnlock(dict.d, configPath, keyRing, keyCache, 0)) {
      return VMENCRYPTOR_CANNOT_UNLOCK;
   }
   /* Older layouts keep their keys otherwise; the snapshot library does not list their files. */
   int version = VMEncryptorConfigVersion(dict.d);
   // The test is on the configuration version alone and comes before any file is looked at, so
   // this result says nothing about the state of the files.
   if (version < VMENCRYPTOR_CURRENT_CONFIG_VERSION) {
      Log_Message("VMEncryptor_ValidateVMEncryptedFiles: Encountered legacy VM, version = %d.\n",
                  version);
      return VMENCRYPTOR_LEGACY_VM;
   }
   /*
    * Every state but none keeps the machine's files and its disks'
    * descriptors under the data key; the disks' data is encrypted only
    * in the encrypted states.
    */
   VMEncryptorCryptoState state = VMEncryptor_GetCryptoState(dict.d);
   bool filesEncrypted = state != VMENCRYPTOR_STATE_NONE;
   bool dataEncrypted = VMEncryptor_IsEncryptedState(state);
   VMEncryptorKeys keys;
   // The keys are read before any listing because getEncryption below needs keys.diskKeys to look
   // into each disk.
   VMEncryptorError err = VMEncryptorReadDataKeys(dict.d, &keys);
   if (err != VMENCRYPTOR_SUCCESS) {
      Log_Message("VE_VVEF: Failed to import data key.\n");
      return err;
   }
   // A mismatch only clears this flag and the checks go on, so that the log names each wrong file.
   // A step that cannot be carried out returns its own error at once instead.
   bool ok = true;
   if (Dictionary_IsEncrypted(dict.d) != filesEncrypted) {
      Log_Message("VMEVF: File %s should be %s.\n", configPath,
                  filesEncrypted ? "encrypted" : "in the clear");
      ok = false;
   }
   std::vector<std::string> files;
   if (VMEncryptorListDataFiles(configPath, dict.d, keyRing, keyCache, &files) != 0) {
      Log_Message("VE_VVEF: Failed to get suspend files.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   for (const std::string &path : files) {
      // CheckFile stands on the left so that it runs, and logs, for each file even after ok has
      // become false; the other order would stop at the first mismatch.
      ok = CheckFile(path.c_str(), filesEncrypted) && ok;
   }
   std::vector<std::string> disks;
   if (VMEncryptorListDisks(configPath, keyRing, keyCache, &disks) != 0) {
      Log_Message("VE_VVEF: Failed to get base disks.\n");
      return VMENCRYPTOR_SNAPSHOT;
   }
   // Going through the installed operations keeps this check on the same disk calls as the rest of
   // the encryptor, including a set put in by a test.
   const VMEncryptorDiskOps *ops = VMEncryptorDisks();
   for (const std::string &path : disks) {
      bool data = false;
      bool descriptor = false;
      // A disk that cannot be queried ends the check with VMENCRYPTOR_DISKLIB, even if mismatches
      // were already logged.
      if (!DiskLib_IsSuccess(ops->getEncryption(ops->data, path.c_str(), keys.diskKeys,
                                                &data, &descriptor))) {
         return VMENCRYPTOR_DISKLIB;
      }
      if (data != dataEncrypted) {
         Log_Message("VMEVDF: Data for %s should be %s.\n", path.c_str(),
                     dataEncrypted ? "encrypted" : "in the clear");
         ok = false;
      }
      if (descriptor != filesEncrypted) {
         Log_Message("VMEVDF: Descriptor for %s should be %s.\n", path.c_str(),
                     filesEncrypted ? "encrypted" : "in the clear");
         ok = false;
      }
   }
   return ok ? VMENCRYPTOR_SUCCESS : VMENCRYPTOR_CORRUPTED;
}
