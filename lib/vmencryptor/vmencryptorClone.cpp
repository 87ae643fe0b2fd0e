/*
 * vmencryptorClone.cpp --
 *
 *    A machine cloned into a new protection state: the snapshot library
 *    makes the clone with the conversion the target state asks for (its
 *    data decrypted, encrypted under new keys, or as the source's), then
 *    the clone's configuration gets its "cryptoState" and is re-keyed with
 *    the new authentication keys. A clone whose configuration cannot be
 *    finished is removed again.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "platform/platFileOps.h"
#include "string/str.h"

namespace {

const char kInternalErrorMsg[] =
   "@&!*@*@(msg.vmencryptor.cloneVMInternalError)There was internal error while cloning the "
   "virtual machine.";

/*
 * The snapshot library's crypto property for a clone from state from into
 * state to: as the source when the state stays; else a plain clone (state
 * none), new keys with the descriptors alone encrypted (obfuscated: the
 * NVRAM file is under the new data key too, the disks' data in the
 * clear), or new keys with data and descriptors encrypted.
 */
int
CloneConversion(int from, int to)
{
   if (from == to) {
      return 0;
   }
   switch (to) {
   case VMENCRYPTOR_STATE_NONE:
      return 1;
   case VMENCRYPTOR_STATE_OBFUSCATED:
      return 2;
   default:
      return 3;
   }
}

struct CloneProgress {
   VMEncryptorProgressFunc progress;
   void *data;
};

bool
ReportCloneProgress(void *data, int percent)
{
   CloneProgress *p = static_cast<CloneProgress *>(data);
   return p->progress == nullptr || p->progress(p->data, percent, false);
}

/* Loads the clone's configuration, sets its protection state and writes it. */
VMEncryptorError
SetCloneState(const char *targetPath, KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
              int targetState)
{
   VMEncryptorDict dict;
   if (!Dictionary_LoadAndUnlock(dict.d, targetPath, keyRing, keyCache, 0)) {
      Log_Message("VMEncryptor_CloneVM: could not load cloned config file.\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   VMEncryptor_SetCryptoState(dict.d, targetState);
   if (!Dictionary_Write(dict.d, targetPath)) {
      Log_Message("VMEncryptor_CloneVM: error writing out dictionary.\n");
      return VMENCRYPTOR_DICTIONARY;
   }
   return VMENCRYPTOR_SUCCESS;
}

/*
 * A clone whose configuration could not be finished goes again, with its
 * disks, NVRAM file and snapshot database (its configuration is still as
 * the snapshot library wrote it, under keys of ring); a linked clone
 * leaves its source's clone list.
 */
void
RemoveClone(const char *targetPath, KeyLocatorState *keyRing, KeySafeUserRing *ring)
{
   char *parent = nullptr;
   SnapshotError serr = Snapshot_DeleteVM(targetPath, false, keyRing, ring, &parent);
   free(parent);
   if (serr != 0) {
      Log_Message("VMEncryptor_CloneVM: could not remove the clone: %s.\n",
                  Snapshot_ErrorMsg(serr));
   }
   /* A configuration left read-only is still this clone's own. */
   if (File_PathExists(targetPath) &&
       (!PlatFileOps_SetAttributes(targetPath, 0) || File_Unlink(targetPath) != 0)) {
      Log_Message("VMEncryptor_CloneVM: could not remove \"%s\".\n", targetPath);
   }
}

VMEncryptorError
CloneVM(const char *configPath, KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
        const VMEncryptorCloneOptions *options, const char *targetPath, int targetState,
        KeySafeUserRing *newAuthKeys, VMEncryptorProgressFunc progress, void *data,
        char **message)
{
   int sourceState;
   {
      VMEncryptorDict dict;
      if (!Dictionary_LoadAndUnlock(dict.d, configPath, keyRing, keyCache, 0)) {
         Log_Message("VMEncryptor_CloneVM: could not load cloned config file.\n");
         *message = Str_FormatAllocOrDie(
            nullptr, "@&!*@*@(msg.vmencryptor.cloneVMDictError)Could not load '%s'.", configPath);
         return VMENCRYPTOR_DICTIONARY;
      }
      sourceState = VMEncryptor_GetCryptoState(dict.d);
   }

   /*
    * The snapshot library opens the source with the ring it is given and
    * takes the cipher of the clone's new data keys from it: the source's
    * keys and the new authentication keys together.
    */
   VMEncryptorRing ring;
   KeySafeError kerr = keyCache != nullptr ? KeySafeUserRing_Clone(keyCache, &ring.r)
                                           : KeySafeUserRing_Create(&ring.r);
   if (kerr == 0 && newAuthKeys != nullptr) {
      kerr = KeySafeUserRing_AddRing(ring.r, newAuthKeys);
   }
   if (kerr != 0) {
      return VMENCRYPTOR_KEYSAFE;
   }
   SnapshotCloneOptions opts = options->snapshot;
   opts.cryptoProperty = CloneConversion(sourceState, targetState);
   CloneProgress cp = {progress, data};
   SnapshotError serr =
      Snapshot_CloneVM(configPath, keyRing, ring.r, options->uid, options->type, targetPath,
                       options->displayName, &opts, ReportCloneProgress, &cp);
   if (serr != 0) {
      Log_Message("VMEncryptor_CloneVM: could not clone VM: %d.\n", (int)SnapshotErrorKind(serr));
      *message = strdup(Snapshot_ErrorMsg(serr));
      return VMENCRYPTOR_SNAPSHOT;
   }

   /*
    * The clone's configuration is under the source's key safe, or, when
    * the library made its data keys for a plain source, under one for the
    * ring it was given: that ring opens it either way.
    */
   VMEncryptorError err = SetCloneState(targetPath, keyRing, ring.r, targetState);
   if (err == VMENCRYPTOR_SUCCESS) {
      err = VMEncryptor_RekeyConfig(targetPath, keyRing, ring.r,
                                    targetState == VMENCRYPTOR_STATE_NONE ? nullptr : newAuthKeys);
      if (err != VMENCRYPTOR_SUCCESS) {
         Log_Message("VMEncryptor_CloneVM: failed to set authentication keys: %s.\n",
                     VMEncryptor_ErrorText(err));
      }
   }
   if (err != VMENCRYPTOR_SUCCESS) {
      RemoveClone(targetPath, keyRing, ring.r);
   }
   return err;
}

}  // namespace

VMEncryptorError
VMEncryptor_CloneVM(const char *configPath, KeyLocatorState *keyRing, KeySafeUserRing *keyCache,
                    const VMEncryptorCloneOptions *options, const char *targetPath,
                    int targetState, KeySafeUserRing *newAuthKeys,
                    VMEncryptorProgressFunc progress, void *data, char **message)
{
   char *msg = nullptr;
   VMEncryptorError err;
   if (configPath == nullptr || targetPath == nullptr || options == nullptr || targetState < 0 ||
       targetState > 3 || (targetState != VMENCRYPTOR_STATE_NONE && newAuthKeys == nullptr)) {
      Log_Message("VMEncryptor_CloneVM: bad parameter.\n");
      err = VMENCRYPTOR_BAD_PARAM;
   } else {
      err = CloneVM(configPath, keyRing, keyCache, options, targetPath, targetState, newAuthKeys,
                    progress, data, &msg);
   }
   if (err != VMENCRYPTOR_SUCCESS && msg == nullptr) {
      msg = strdup(kInternalErrorMsg);
   }
   if (message != nullptr) {
      *message = msg;
   } else {
      free(msg);
   }
   return err;
}
