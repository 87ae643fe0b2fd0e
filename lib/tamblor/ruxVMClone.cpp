/*
 * ruxVMClone.cpp --
 *
 *    Cloning a machine through the snapshot library and the fix-up of the
 *    clone's extended configuration file.
 */
#include "tamblor/ruxVMClone.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/encFile.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxXmlDoc.h"
#include "user/msg.h"
#include "uuid/uuid.h"

namespace {

const int RUX_CLONE_LOAD_LEVEL = 18;

bool
RuxCloneNoProgress(void *, int)
{
   return true;
}

/* The text after the last separator. */
std::string
RuxCloneBaseName(const std::string &path)
{
   size_t cut = path.find_last_of("/\\");
   return cut == std::string::npos ? path : path.substr(cut + 1);
}

/* The data key a dictionary names: 17006 when it has none, 17008 when it does not parse. */
RuxError
RuxCloneDataKey(Dictionary *dict, CryptoKey **key)
{
   *key = nullptr;
   char *text = Dictionary_GetStringFmt(dict, nullptr, "%s", "dataFileKey");
   if (text == nullptr) {
      return RUX_LOG_ERROR(RUX_E_CRYPTO_NOT_IN_DICTIONARY);
   }
   CryptoError status = CryptoKey_Import(text, strlen(text), nullptr, key);
   Util_ZeroFreeString(text);
   if (status != CRYPTO_ERROR_SUCCESS) {
      *key = nullptr;
      return RUX_LOG_ERROR(RUX_E_CRYPTO_ERROR);
   }
   return RUX_OK;
}

/* Re-encrypts the copied file from the source's key to the clone's. */
RuxError
RuxCloneReencrypt(const std::string &path, Dictionary *source, Dictionary *dest,
                  CryptoKey **destKey)
{
   CryptoKey *sourceKey = nullptr;
   RuxError err = RuxCloneDataKey(source, &sourceKey);
   if (err != RUX_OK) {
      return err;
   }
   EncFile *probe = nullptr;
   if (EncFile_OpenEx(&probe, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, sourceKey) != 0) {
      /* Not a file of the source's key: it stays as it is. */
      CryptoKey_Release(sourceKey);
      return RUX_OK;
   }
   EncFile_Close(probe);
   err = RuxCloneDataKey(dest, destKey);
   if (err == RUX_OK) {
      EncFileRekey *temp = nullptr;
      int status = EncFile_MakeTempName(path.c_str(), sourceKey, *destKey, &temp);
      if (status == 0) {
         status = EncFile_RenameTemp(temp);
      }
      if (status != 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "re-encrypting %s: %s", path.c_str(),
                                 EncFile_ErrorTextNoMsgId(status));
      }
   }
   CryptoKey_Release(sourceKey);
   return err;
}

/* The clone's own identity in its document and its network entries. */
RuxError
RuxCloneRewrite(const std::string &path, const char *destPath, Dictionary *dest, CryptoKey *key)
{
   RuxXmlDoc *doc = nullptr;
   int32_t kind = 0;
   RuxError err = RuxXmlDoc_Open(path.c_str(), &doc, &kind, key);
   if (err == RUX_E_FILE_NOT_FOUND) {
      return RUX_LOG_ERROR(RUX_E_VM_NOT_FOUND);
   }
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   RuxXmlNode vm = nullptr;
   const RuxHandleType *type = RuxType_Get(RUX_HANDLETYPE_VM);
   if (kind != RUX_XMLDOC_KIND_VM ||
       RuxXmlDoc_FindContainer(doc, nullptr, type != nullptr && type->name != nullptr
                                                ? type->name
                                                : RUX_LOCAL_XML_VM_CONTAINER,
                               0, &vm) != RUX_OK) {
      RuxXmlDoc_Release(doc);
      return RUX_LOG_ERROR(RUX_E_INCORRECT_FILE_TYPE);
   }
   Dictionary_SetBoolF(dest, false, "%s", RUX_CLONE_IN_TEAM_KEY);
   RuxXmlDoc_RemoveElements(doc, vm, RUX_CLONE_REMOVED_NODE_A);
   RuxXmlDoc_RemoveElements(doc, vm, RUX_CLONE_REMOVED_NODE_B);
   char *uuid = UUID_CreateRandom();
   err = uuid != nullptr ? RuxXmlDoc_SetString(doc, vm, RUX_LOCAL_XML_VM_ID, 0, uuid)
                         : RUX_E_OUT_OF_MEMORY;
   free(uuid);
   if (err == RUX_OK) {
      err = RuxXmlDoc_SetString(doc, vm, RUX_LOCAL_XML_VM_CONFIG, 0,
                                RuxCloneBaseName(destPath).c_str());
   }
   for (int i = 0; err == RUX_OK && i < RUX_CLONE_ADAPTERS; i++) {
      if (!Dictionary_GetBoolF(dest, false, "ethernet%d.present", i)) {
         continue;
      }
      char *addressType = Dictionary_GetStringFmt(dest, nullptr, RUX_CLONE_ADDRESS_TYPE_KEY, i);
      if (addressType != nullptr && strcmp(addressType, RUX_CLONE_ADDRESS_TYPE_KEPT) != 0) {
         Dictionary_SetStringF(dest, RUX_CLONE_ADDRESS_TYPE_NEW, RUX_CLONE_ADDRESS_TYPE_KEY, i);
         Dictionary_UnsetF(dest, RUX_CLONE_GENERATED_ADDRESS_KEY, i);
         Dictionary_SetBoolF(dest, false, RUX_CLONE_CHECK_ADDRESS_KEY, i);
      }
      free(addressType);
   }
   if (err == RUX_OK) {
      err = key != nullptr ? RuxXmlDoc_SaveEncrypted(doc, key) : RuxXmlDoc_Save(doc);
   }
   RuxXmlDoc_Release(doc);
   return err;
}

}  // namespace

RuxError
RuxVM_CloneLocal(const char *sourcePath, KeyLocatorState *keyLocator, uint32_t uid, bool linked,
                 const char *destPath, const char *displayName,
                 const SnapshotCloneOptions *options, SnapshotProgressFunc progress,
                 void *progressData, SnapshotError *snapshotError)
{
   Log_Message("Rux: cloning %s at snapshot %u to %s (%s)\n",
               sourcePath != nullptr ? sourcePath : "", uid, destPath != nullptr ? destPath : "",
               linked ? "linked" : "full");
   /* An open handle of the source lends its keys; it is held until the clone is made. */
   RuxHandle source = RUX_INVALID_HANDLE;
   KeySafeUserRing *userKeys = nullptr;
   if (sourcePath != nullptr && RuxClient_OpenVMFromPath(0, sourcePath, RUX_PATHKIND_CONFIG,
                                                         RUX_HANDLETYPE_VM, &source)) {
      RuxHandleRecord *record = RuxHandle_Lookup(source, RUX_HANDLETYPE_VM, nullptr);
      RuxVMInfo *info = record != nullptr ? RuxVM_GetInfo(record) : nullptr;
      userKeys = info != nullptr ? info->keyCache : nullptr;
   }
   SnapshotCloneOptions defaults = {};
   SnapshotError serr = Snapshot_CloneVM(
      sourcePath, keyLocator, userKeys, uid, linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL,
      destPath, displayName, options != nullptr ? options : &defaults,
      progress != nullptr ? progress : RuxCloneNoProgress, progressData);
   if (source != RUX_INVALID_HANDLE) {
      Rux_ReleaseHandle(source);
   }
   if (snapshotError != nullptr) {
      *snapshotError = serr;
   }
   if (SnapshotErrorKind(serr) != SNAPSHOT_SUCCESS) {
      return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the snapshot library did not clone %s: %s",
                               sourcePath != nullptr ? sourcePath : "", Snapshot_ErrorText(serr));
   }
   return RuxVM_FixupClonedFiles(sourcePath, destPath, keyLocator);
}

RuxError
RuxVM_FixupClonedFiles(const char *sourcePath, const char *destPath, KeyLocatorState *keyLocator)
{
   if (sourcePath == nullptr || destPath == nullptr || !File_PathExists(sourcePath) ||
       !File_PathExists(destPath)) {
      return RUX_LOG_ERROR(RUX_E_FILE_NOT_FOUND);
   }
   Dictionary *source = Dictionary_Create();
   Dictionary *dest = Dictionary_Create();
   RuxError err = RUX_OK;
   if (source == nullptr || dest == nullptr ||
       !Dictionary_LoadAndUnlock(source, sourcePath, keyLocator, nullptr, RUX_CLONE_LOAD_LEVEL) ||
       !Dictionary_LoadAndUnlock(dest, destPath, keyLocator, nullptr, RUX_CLONE_LOAD_LEVEL)) {
      Msg_Reset(false);
      Dictionary_Destroy(source);
      Dictionary_Destroy(dest);
      return RUX_LOG_ERROR(RUX_E_CANNOT_READ_VM_CONFIG);
   }
   char *qorf = nullptr;
   if (RuxUtil_MakeQorfPath(sourcePath, &qorf) != RUX_OK || qorf == nullptr ||
       !File_PathExists(qorf)) {
      free(qorf);
      Dictionary_Destroy(source);
      Dictionary_Destroy(dest);
      return RUX_OK;
   }
   std::string sourceFile = qorf;
   free(qorf);
   std::string destBase = destPath;
   size_t dot = destBase.find_last_of('.');
   size_t sep = destBase.find_last_of("/\\");
   if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
      destBase.erase(dot);
   }
   std::string newFile = destBase + ".qorf";
   if (!File_Copy(sourceFile.c_str(), newFile.c_str(), true)) {
      Msg_Reset(false);
      Log_Message("Rux: %s was not copied for the clone\n", sourceFile.c_str());
      Dictionary_Destroy(source);
      Dictionary_Destroy(dest);
      return RUX_OK;
   }
   Dictionary_SetStringF(dest, RuxCloneBaseName(newFile).c_str(), "%s",
                         RUX_LOCAL_EXTENDED_CONFIG_KEY);
   CryptoKey *destKey = nullptr;
   if (Dictionary_IsEncrypted(source)) {
      err = RuxCloneReencrypt(newFile, source, dest, &destKey);
   }
   if (err == RUX_OK) {
      err = RuxCloneRewrite(newFile, destPath, dest, destKey);
   }
   if (err == RUX_OK && !Dictionary_Write(dest, destPath)) {
      Msg_Reset(false);
      err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "%s cannot be written", destPath);
   }
   if (err != RUX_OK) {
      File_Unlink(newFile.c_str());
   }
   CryptoKey_Release(destKey);
   Dictionary_Destroy(source);
   Dictionary_Destroy(dest);
   return err;
}
