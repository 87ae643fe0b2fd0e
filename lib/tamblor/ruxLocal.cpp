/*
 * ruxLocal.cpp --
 *
 *    The local provider's tables and host connection (tamblor/ruxLocal.h).
 */
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxLocalOps.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "platform/platSocket.h"
#include "ssl/broker.h"
#include "ssl/sslSock.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxMetadata.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxXmlDoc.h"
#include "user/msg.h"
#include "uuid/uuid.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

RuxTypeOps ruxLocalHostOps;
RuxProviderOps ruxLocalHostProvider;
RuxTypeOps ruxLocalVMOps;
RuxProviderOps ruxLocalVMProvider;
bool ruxLocalTablesReady = false;

/* The disconnect slot: nothing of the local provider is pending, done at once. */
bool
RuxLocalDisconnect(RuxHandleRecord *, void *)
{
   return true;
}

}  // namespace

void
RuxLocal_FillTables(void)
{
   if (ruxLocalTablesReady) {
      return;
   }
   ruxLocalHostOps = RuxType_Get(RUX_HANDLETYPE_HOST)->ops;
   RuxHost_InitOps(&ruxLocalHostOps);
   ruxLocalHostProvider = RuxProviderOps{};
   ruxLocalHostProvider.unregisterCallback = RuxLocal_UnregisterCallback;
   ruxLocalHostProvider.openVM = RuxLocal_OpenVM;
   ruxLocalHostProvider.disconnect = RuxLocalDisconnect;
   ruxLocalHostOps.provider = &ruxLocalHostProvider;

   ruxLocalVMOps = RuxTypeOps{};
   RuxVM_InitTypeOps(&ruxLocalVMOps);
   ruxLocalVMProvider = RuxProviderOps{};
   ruxLocalVMProvider.unregisterCallback = RuxLocal_UnregisterCallback;
   ruxLocalVMProvider.commitStepB = RuxUsb_RunConnectJob;
   RuxLocalOps_FillVMProvider(&ruxLocalVMProvider);
   ruxLocalVMOps.provider = &ruxLocalVMProvider;
   ruxLocalTablesReady = true;
}

void
RuxLocal_ResetTables(void)
{
   ruxLocalTablesReady = false;
}

const RuxTypeOps *
RuxLocal_GetHostOps(void)
{
   RuxLocal_FillTables();
   return &ruxLocalHostOps;
}

const RuxTypeOps *
RuxLocal_GetVMOps(void)
{
   RuxLocal_FillTables();
   return &ruxLocalVMOps;
}

void
RuxLocal_UnregisterCallback(int32_t type, uintptr_t callbackId)
{
   if ((type != RUX_HANDLETYPE_HOST && type != RUX_HANDLETYPE_VM) || callbackId == 0) {
      return;
   }
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: callback record of a %s handle freed\n",
                  type == RUX_HANDLETYPE_HOST ? "host" : "VM");
   }
   free((void *)callbackId);
}

void
RuxLocal_ConnectHost(RuxHandleRecord *host, RuxHandle job)
{
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: local provider connects host\n");
   }
   RuxLocal_FillTables();
   RuxError error = RUX_OK;
   RuxHandle handle = 0;
   RuxHostInfo *info = host != nullptr ? (RuxHostInfo *)host->typeData : nullptr;
   if (info == nullptr) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   } else {
      handle = host->handle;
      host->ops = &ruxLocalHostOps;
      info->connectMethods = RUX_VMCONN_METHOD_DIRECT | RUX_VMCONN_METHOD_SERVICE;
      if (Vmdb_AllocCtx(RuxClient_GetDb(), &info->vmdbCtx) != 0) {
         info->vmdbCtx = nullptr;
         error = RUX_LOG_ERROR(RUX_E_VMDB);
      } else {
         if (RuxClient_GetPoll() != nullptr) {
            Vmdb_PollRegister(info->vmdbCtx, RuxClient_GetPoll());
         }
         RuxHandleRecord **ref = (RuxHandleRecord **)calloc(1, sizeof *ref);
         if (ref == nullptr) {
            error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            *ref = host;
            host->vmdbCallbackId = (uintptr_t)ref;
         }
      }
   }
   if (error != RUX_OK && handle != 0) {
      RUX_RELEASE_HANDLE(handle);
      handle = 0;
   }
   RuxJob_OnFinishAsynchOpWithHandle(job, 0, error, RUX_PROPERTY_JOB_RESULT_HANDLE, handle);
}

/*
 *----------------------------------------------------------------------
 * Opening a machine
 *----------------------------------------------------------------------
 */

namespace {

/* The job of the pending open, or 0. */
RuxHandle
RuxLocalOpenJob(RuxVMInfo *info)
{
   return info != nullptr ? info->openJob : 0;
}

/* Stores the file the failure is about on the open job (3045) and returns the error. */
RuxError
RuxLocalFailOn(RuxVMInfo *info, const char *path, RuxError error)
{
   if (path != nullptr && RuxLocalOpenJob(info) != 0) {
      RuxJob_SetResultString(info->openJob, RUX_PROPERTY_JOB_RESULT_ERROR_FILENAME, path);
   }
   return error;
}

/* The lock test of an open: the file's lock taken and given back at once. */
RuxError
RuxLocalTestLock(RuxVMInfo *info)
{
   int lockErr = 0;
   void *token = FileLock_Lock(info->configPath, false, 0, &lockErr);
   if (token != nullptr) {
      FileLock_Unlock(info->configPath, token);
      return RUX_OK;
   }
   if ((info->openOptions & RUX_VMOPEN_MOUNT_VM_IN_VMDB) != 0) {
      Log_Message("Rux: %s is locked by another process (%d)\n", info->configPath, lockErr);
      return RUX_LOG_ERROR(lockErr == 0 ? RUX_E_FILE_ALREADY_LOCKED : RUX_E_FILE_ERROR);
   }
   /* Used without its tree: whoever holds the lock runs the machine. */
   info->openOptions |= RUX_VMOPEN_DONT_MOUNT_IN_VMDB;
   return RUX_OK;
}

/* The key cache of an encrypted configuration, from the open's property list. */
RuxError
RuxLocalKeyCache(RuxVMInfo *info, RuxHandle propertyList, char **password)
{
   void *data = nullptr;
   RuxHandleRecord *list = propertyList != 0
                              ? RuxHandle_Lookup(propertyList, RUX_HANDLETYPE_PROPERTY_LIST, &data)
                              : nullptr;
   if (list == nullptr) {
      return RUX_LOG_ERROR(RUX_E_CRYPTO_NEED_PASSWORD);
   }
   void *given = nullptr;
   RuxHandle_Lock(list);
   RuxError err = RuxPropList_GetPointer(&list->properties, RUX_PROPERTY_VM_ENCRYPTION_KEY, 0,
                                         &given);
   if (err == RUX_OK && given != nullptr) {
      RuxHandle_Unlock(list);
      KeySafeUserRing *copy = nullptr;
      int ks = KeySafeUserRing_Clone((KeySafeUserRing *)given, &copy);
      if (ks != 0) {
         return RUX_LOG_ERROR(RuxError_FromKeySafe(ks));
      }
      KeySafeUserRing_Destroy(info->keyCache);
      info->keyCache = copy;
      return RUX_OK;
   }
   if (err != RUX_OK && err != RUX_E_UNRECOGNIZED_PROPERTY && err != RUX_E_NOT_FOUND) {
      RuxHandle_Unlock(list);
      return RUX_LOG_ERROR(RUX_E_CRYPTO_NEED_PASSWORD);
   }
   err = RuxPropList_GetString(&list->properties, RUX_PROPERTY_VM_ENCRYPTION_PASSWORD, 0,
                               password);
   RuxHandle_Unlock(list);
   if (err != RUX_OK || *password == nullptr || (*password)[0] == '\0') {
      return RUX_LOG_ERROR(RUX_E_CRYPTO_NEED_PASSWORD);
   }
   KeySafeUserRing *ring = nullptr;
   int ks = KeySafeUserRing_Create(&ring);
   if (ks != 0) {
      return RUX_LOG_ERROR(RuxError_FromKeySafe(ks));
   }
   /* The pass-phrase lock of the configuration's key safe names the cipher of the password. */
   char *cipher = nullptr;
   ks = KeySafeFileGetPhraseCipher(info->configPath, &cipher);
   if (ks != 0 || cipher == nullptr) {
      Log_Message("Rux: no pass-phrase lock in the key safe of %s: %s\n", info->configPath,
                  KeySafeError_ToString(ks));
      free(cipher);
      KeySafeUserRing_Destroy(ring);
      return RUX_LOG_ERROR(RUX_E_INCORRECT_FILE_TYPE);
   }
   ks = KeySafeUserRing_AddPassword(ring, *password, cipher);
   free(cipher);
   if (ks != 0) {
      KeySafeUserRing_Destroy(ring);
      return RUX_LOG_ERROR(RuxError_FromKeySafe(ks));
   }
   KeySafeUserRing_Destroy(info->keyCache);
   info->keyCache = ring;
   return RUX_OK;
}

/* Steps 8 and 9 of the open: the key cache, the unlocked dictionary, the request key. */
RuxError
RuxLocalUnlock(RuxVMInfo *info, Dictionary *dict, RuxHandle propertyList, char **password)
{
   RuxError err = RuxLocalKeyCache(info, propertyList, password);
   if (err != RUX_OK) {
      return err;
   }
   if (!Dictionary_Unlock(dict, nullptr, info->keyCache, 0x12)) {
      Msg_Reset(false);
      return RUX_LOG_ERROR_MSG(RUX_E_CRYPTO_BAD_PASSWORD, "cannot unlock %s", info->configPath);
   }
   char *keyText = Dictionary_GetStringFmt(dict, nullptr, "%s", "dataFileKey");
   if (keyText == nullptr) {
      return RUX_LOG_ERROR_MSG(RUX_E_CRYPTO_NOT_IN_DICTIONARY, "%s has no data file key",
                               info->configPath);
   }
   CryptoKey *key = nullptr;
   int status = CryptoKey_Import(keyText, strlen(keyText), nullptr, &key);
   Util_ZeroFreeString(keyText);
   if (status != 0) {
      return RUX_LOG_ERROR(RuxClient_TranslateStatus(status));
   }
   CryptoKey_Release(info->requestKey);
   info->requestKey = key;
   return RUX_OK;
}

/* Step 10: the extended configuration document; *created when this open made its file. */
RuxError
RuxLocalOpenDocument(RuxVMInfo *info, char **extendedPath, RuxXmlDoc **doc, bool *created)
{
   int32_t kind = 0;
   RuxError err = RuxXmlDoc_OpenPlain(*extendedPath, doc, &kind);
   if (err == RUX_OK) {
      if (kind != RUX_XMLDOC_KIND_VM) {
         Log_Message("Rux: %s is a document of kind %d\n", *extendedPath, kind);
         RuxXmlDoc_Release(*doc);
         *doc = nullptr;
         return RuxLocalFailOn(info, *extendedPath, RUX_LOG_ERROR(RUX_E_INCORRECT_FILE_TYPE));
      }
      return RUX_OK;
   }
   if (File_PathExists(*extendedPath) && RuxError_Code(err) != RUX_E_INVALID_XML) {
      return RuxLocalFailOn(info, *extendedPath, RUX_LOG_ERROR(err));
   }
   /* Missing or damaged: made anew. */
   File_Unlink(*extendedPath);
   err = RuxXmlDoc_Create(*extendedPath, RUX_XMLDOC_KIND_VM, doc);
   if (RuxError_Code(err) == RUX_E_FILE_ACCESS_ERROR) {
      Log_Message("Rux: %s cannot be written; the document is kept in memory\n", *extendedPath);
      free(*extendedPath);
      *extendedPath = nullptr;
      err = RuxXmlDoc_Create(nullptr, RUX_XMLDOC_KIND_VM, doc);
   }
   if (err != RUX_OK) {
      return RuxLocalFailOn(info, *extendedPath, RUX_LOG_ERROR(err));
   }
   info->openOptions |= RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM;
   *created = *extendedPath != nullptr;
   return RUX_OK;
}

/* Steps 2 to 14 of the open; *handled when the open completes elsewhere. */
RuxError
RuxLocalOpen(RuxVMInfo *info, RuxHandle propertyList, bool *handled)
{
   RuxHandleRecord *record = info->record;
   info->supportedFeatures |= RUX_VM_SUPPORT_SHARED_FOLDERS | RUX_VM_SUPPORT_MULTIPLE_SNAPSHOTS |
                              RUX_VM_SUPPORT_TOOLS_INSTALL | RUX_VM_SUPPORT_HARDWARE_UPGRADE;
   if (!File_PathExists(info->configPath)) {
      Log_Message("Rux: %s does not exist\n", info->configPath);
      return RuxLocalFailOn(info, info->configPath, RUX_LOG_ERROR(RUX_E_VM_NOT_FOUND));
   }
   char *extendedPath = nullptr;
   RuxError err = RuxUtil_MakeQorfPath(info->configPath, &extendedPath);
   if (err != RUX_OK) {
      return RuxLocalFailOn(info, info->configPath, err);
   }
   Dictionary *dict = nullptr;
   char *password = nullptr;
   RuxXmlDoc *doc = nullptr;
   bool created = false;
   if ((info->openOptions & (RUX_VMOPEN_DONT_CHECK_LOCKS | RUX_VMOPEN_DONT_MOUNT_IN_VMDB)) == 0) {
      err = RuxLocalTestLock(info);
   }
   if (err == RUX_OK) {
      dict = Dictionary_Create();
      if (dict == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_FAIL);
      } else if (!Dictionary_Load(dict, info->configPath, 0x12)) {
         Msg_Reset(true);
         err = RUX_LOG_ERROR_MSG(RUX_E_CANNOT_READ_VM_CONFIG, "cannot load %s", info->configPath);
      }
   }
   if (err == RUX_OK) {
      bool encrypted = Dictionary_IsEncrypted(dict);
      info->encryptionType = PolicyPath_IsManagedVM(info->configPath) ? RUX_VMENCRYPTION_JEXA
                             : encrypted                             ? RUX_VMENCRYPTION_NORMAL
                                                                     : RUX_VMENCRYPTION_NONE;
      if (encrypted) {
         err = RuxLocalUnlock(info, dict, propertyList, &password);
      }
   }
   if (err == RUX_OK) {
      err = RuxLocalOpenDocument(info, &extendedPath, &doc, &created);
   }
   if (err == RUX_OK) {
      record->xmlDoc = doc;   /* the record takes the opener's reference */
      doc = nullptr;
      if ((info->openOptions & RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM) != 0) {
         err = RuxLocal_InitExtendedConfig(record, info, extendedPath, info->configPath);
         if (err != RUX_OK) {
            RuxLocalFailOn(info, extendedPath, err);
         }
      } else {
         err = RuxVMBindConfigElement(record, info);
         if (err != RUX_OK) {
            RuxLocalFailOn(info, info->configPath, err);
         }
      }
   }
   if (err == RUX_OK) {
      RuxLocalCallbackRef *ref = (RuxLocalCallbackRef *)calloc(1, sizeof *ref);
      if (ref == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      } else {
         ref->handle = record->handle;
         ref->record = record;
         RuxLocal_UnregisterCallback(RUX_HANDLETYPE_VM, record->vmdbCallbackId);
         record->vmdbCallbackId = (uintptr_t)ref;
         err = RuxUsb_LoadPersistent(record);
      }
   }
   if (err == RUX_OK) {
      if (info->callerPath != nullptr) {
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("Rux: %s attaches at %s\n", info->configPath, info->callerPath);
         }
         record->flags |= RUX_HANDLEFLAG_CALLER_VMDB_PATH;
         err = RuxVMAttachVmdb(record, info->host, info->callerPath);
         if (err == RUX_OK) {
            free(info->callerPath);
            info->callerPath = nullptr;
            err = RuxVMWatchVmdb(record, info, handled);
         }
      } else if ((info->openOptions & RUX_VMOPEN_DONT_MOUNT_IN_VMDB) != 0) {
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("Rux: %s is opened without its tree\n", info->configPath);
         }
         const char *docPath = RuxXmlDoc_GetPath(record->xmlDoc);
         if ((info->openOptions & RUX_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM) != 0 &&
             docPath != nullptr) {
            err = RuxLocal_SetExtendedConfigFile(info->configPath, docPath);
         }
      } else {
         err = RuxLocal_ConnectVM(info);
         *handled = true;
      }
   }
   if (err != RUX_OK && created && extendedPath != nullptr) {
      File_Unlink(extendedPath);
   }
   RuxXmlDoc_Release(doc);
   free(extendedPath);
   Dictionary_Destroy(dict);
   if (password != nullptr) {
      Util_ZeroFreeString(password);
   }
   return err;
}

}  // namespace

void
RuxLocal_OpenVM(RuxVMInfo *info, RuxHandle propertyList)
{
   if (info == nullptr || info->record == nullptr || info->host == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      if (info != nullptr && info->record != nullptr) {
         RuxVMCompleteOpen(info, RUX_E_INVALID_ARG);
      }
      return;
   }
   bool handled = false;
   RuxError err = RuxLocalOpen(info, propertyList, &handled);
   if (handled) {
      return;
   }
   if (err == RUX_OK && (info->openOptions & RUX_VMOPEN_VM_IS_BEING_CREATED) == 0) {
      RuxVMConn_StartConnect(info, true);
   } else if (err != RUX_OK) {
      RuxVMCompleteOpen(info, err);
   }
}

RuxError
RuxLocal_InitExtendedConfig(RuxHandleRecord *record, RuxVMInfo *info, const char *,
                            const char *configPath)
{
   if (record == nullptr || info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxXmlDoc *doc = record->xmlDoc;
   RuxXmlNode container = nullptr;
   RuxError err = RuxXmlDoc_AddContainer(doc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, -1, &container);
   if (err != RUX_OK) {
      return err;
   }
   record->xmlContext = (uintptr_t)container;
   char *id = UUID_CreateRandom();
   if (id == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   err = RuxXmlDoc_SetString(doc, container, RUX_LOCAL_XML_VM_ID, 0, id);
   free(id);
   if (err == RUX_OK && record->metadataContainer == 0) {
      err = RuxMetadata_Create(doc, container, record, &record->metadataContainer);
   }
   if (err == RUX_OK) {
      err = RuxXmlDoc_SetString(doc, container, RUX_LOCAL_XML_VM_CONFIG, 0,
                                RuxUtil_BaseName(configPath));
   }
   if (err == RUX_OK) {
      err = RuxXmlDoc_Save(doc);
   }
   return err;
}

RuxError
RuxLocal_SetExtendedConfigFile(const char *configPath, const char *extendedPath)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr || !Dictionary_Load(dict, configPath, 0x12)) {
      Msg_Reset(false);
      Dictionary_Destroy(dict);
      return RUX_LOG_ERROR_MSG(RUX_E_CANNOT_READ_VM_CONFIG, "cannot load %s", configPath);
   }
   RuxError err = RUX_OK;
   if (!Dictionary_Unlock(dict, nullptr, nullptr, 0x12)) {
      Msg_Reset(false);
      Log_Message("Rux: %s is encrypted; its extended configuration file is not recorded\n",
                  configPath);
   } else {
      Dictionary_SetStringF(dict, RuxUtil_BaseName(extendedPath), "%s",
                            RUX_LOCAL_EXTENDED_CONFIG_KEY);
      if (!Dictionary_Write(dict, configPath)) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot write %s", configPath);
      }
   }
   Dictionary_Destroy(dict);
   return err;
}

RuxError
RuxVMBindConfigElement(RuxHandleRecord *record, RuxVMInfo *)
{
   RuxXmlNode container = nullptr;
   RuxError err = RuxXmlDoc_FindContainer(record->xmlDoc, nullptr, RUX_LOCAL_XML_VM_CONTAINER, 0,
                                          &container);
   if (err != RUX_OK) {
      return RUX_LOG_ERROR(err);
   }
   record->xmlContext = (uintptr_t)container;
   if (record->metadataContainer == 0) {
      return RuxMetadata_Open(record->xmlDoc, container, record, &record->metadataContainer);
   }
   return RuxMetadata_Rebind(record->metadataContainer, record->xmlDoc, container);
}

/*
 *----------------------------------------------------------------------
 * Mounting the machine's tree
 *----------------------------------------------------------------------
 */

namespace {

/* The registration of the "qorMounted" wait. */
const RuxVMWatch ruxLocalQorMounted = {RUX_LOCAL_QOR_MOUNTED, 3, RuxLocal_OnQorMounted};

}  // namespace

RuxError
RuxLocal_ConnectVM(RuxVMInfo *info)
{
   RuxHandleRecord *record = info->record;
   VIRIContext *viri = RuxClient_GetHostServices();
   RuxError err = RUX_OK;
   bool waiting = false;
   if (viri == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_FAIL);
   }
   bool headless = (info->openOptions & RUX_VMOPEN_HEADLESS) != 0;
   bool pipeUp = false;
   if (err == RUX_OK) {
      pipeUp = RuxUtil_PipeAvailable(0, info->configPath);
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("Rux: VM process pipe of %s %s\n", info->configPath, pipeUp ? "up" : "down");
      }
      char vmPath[256] = "";
      VmdbError status = VIRI_ManageVM(viri, info->configPath,
                                       headless && pipeUp ? (uint32_t)VIRI_VM_FLAG_BROKER_ONLY : 0u,
                                       nullptr, nullptr, vmPath);
      if (status < 0) {
         err = RUX_LOG_ERROR(RuxError_FromVmdb(status));
      } else {
         free(record->vmdbPath);
         record->vmdbPath = strdup(vmPath);
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("Rux: %s is managed at %s\n", info->configPath, vmPath);
         }
      }
   }
   if (err == RUX_OK && headless && pipeUp) {
      info->vmFlags &= ~RUX_VMFLAG_NOT_WATCHED;
      RuxError direct = RuxLocal_ConnectQorVmdb(info);
      if (direct == RUX_OK) {
         waiting = true;
      } else if (RuxError_Code(direct) != RUX_E_VM_NOT_RUNNING) {
         RUX_LOG_ERROR(direct);
         if ((info->openOptions & RUX_VMOPEN_REQUIRES_VMDB) != 0) {
            err = RUX_LOG_ERROR(RUX_E_CANNOT_MOUNT_VM_IN_VMDB);
         } else {
            info->vmFlags |= RUX_VMFLAG_NOT_WATCHED;
         }
      }
   }
   if (err == RUX_OK) {
      err = RuxVMAttachVmdb(record, info->host, record->vmdbPath);
   }
   if (err == RUX_OK && waiting) {
      /* The direct connection was handed over: the open goes on once "qorMounted" is set. */
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("Rux: %s waits for its mount\n", info->configPath);
      }
      if (Vmdb_SetCurrentPath(record->vmdbReadCtx, record->vmdbPath) < 0 ||
          Vmdb_AddPathCallback(record->vmdbReadCtx, ruxLocalQorMounted.path,
                               ruxLocalQorMounted.flags, (void *)&ruxLocalQorMounted) < 0) {
         err = RUX_LOG_ERROR(RUX_E_VMDB);
      } else {
         return RUX_OK;
      }
   }
   if (err == RUX_OK) {
      bool pending = false;
      err = RuxVMWatchVmdb(record, info, &pending);
      if (err == RUX_OK && pending) {
         return RUX_OK;
      }
      if (err == RUX_OK && (info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) == 0) {
         err = RuxVMConn_StartConnect(info, true);
      }
   }
   if (err != RUX_OK && info->openJob != 0) {
      RuxVMCompleteOpen(info, err);
   }
   return err;
}

RuxError
RuxLocal_ConnectQorVmdb(RuxVMInfo *info)
{
   static const char *const parts[] = {"mks", "guest", "msg", "led", "status", nullptr};
   RuxHandleRecord *record = info->record;
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: direct VMDB connection to the VM process of %s\n", info->configPath);
   }
   /* A request of the machine's own service, which starts no VM process. */
   BrokerParams *params = BrokerParams_Create(nullptr, 0, nullptr, nullptr, nullptr,
                                              info->configPath, RUX_LOCAL_QOR_VMDB_SERVICE);
   if (params == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   params->variant = 0;
   RuxError err = RUX_OK;
   BrokerCnx *cnx = BrokerCnx_Alloc();
   if (cnx == nullptr) {
      err = RUX_LOG_ERROR(RUX_E_FAIL);
   } else if (!BrokerCnx_Connect(params, cnx)) {
      char *text = nullptr;
      int code = BrokerCnx_GetError(cnx, &text);
      Log_Message("Rux: the broker refused %s: %d %s\n", info->configPath, code,
                  text != nullptr ? text : "");
      free(text);
      err = RUX_LOG_ERROR(code == BROKER_ERR_REFUSED_551_553 ? RUX_E_VM_NOT_RUNNING : RUX_E_FAIL);
   }
   VmdbPipe *pipe = nullptr;
   if (err == RUX_OK) {
      PlatSocket socket = BrokerCnx_TakeSocket(cnx, true);
      bool secured = BrokerCnx_NeedsSSL(cnx);
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("Rux: broker socket %d%s\n", (int)socket, secured ? " (asks for TLS)" : "");
      }
      /* This path carries plain connections only. */
      SSLSock *sock = secured || socket < 0 ? nullptr : SSLSock_Alloc(socket, true);
      pipe = sock != nullptr ? VmdbPipe_AllocOnStreams((uintptr_t)sock, true) : nullptr;
      if (pipe == nullptr) {
         if (sock != nullptr) {
            SSLSock_Free(sock);
         } else if (socket >= 0) {
            PlatSocket_Close(socket);
         }
         err = RUX_LOG_ERROR(RUX_E_FAIL);
      }
   }
   char connection[VMDB_PATH_SIZE] = "";
   if (err == RUX_OK) {
      pipe->ops->addRef(pipe);
      VmdbError status = VmdbCnx_Connect(RuxClient_GetDb(), 0, pipe, RuxClient_GetPoll(), "/",
                                         connection);
      pipe->ops->release(pipe);
      if (status < 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "VMDB connection: %s", Vmdb_GetErrorText(status));
      } else {
         info->vmFlags |= RUX_VMFLAG_QOR_VMDB_CONNECTED;
         if (RuxClient_GetVerbosity() > 0) {
            Log_Message("Rux: %s connected at %s\n", info->configPath, connection);
         }
      }
   }
   if (err == RUX_OK) {
      VmdbError status = VIRI_MountVM(RuxClient_GetHostServices(), record->vmdbPath, connection,
                                      parts);
      if (status < 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "the host services took no connection: %d", status);
      } else {
         info->vmFlags |= RUX_VMFLAG_QOR_VMDB_HANDED_OVER;
      }
   }
   if (RuxError_Code(err) == RUX_E_FAIL && !RuxUtil_PipeAvailable(0, info->configPath)) {
      err = RUX_LOG_ERROR(RUX_E_VM_NOT_RUNNING);
   }
   BrokerCnx_Free(cnx);
   BrokerParams_Free(params);
   return err;
}

void
RuxLocal_OnQorMounted(RuxVMInfo *info, VmdbChange *changes)
{
   RuxHandleRecord *record = info->record;
   RuxHandle_Lock(record);
   VmdbCtx *ctx = record->vmdbReadCtx;
   for (VmdbChange *c = changes; ctx != nullptr && c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->path == nullptr || Vmdb_SetCurrentPath(ctx, c->path) < 0) {
         continue;
      }
      char value[256];
      if (Vmdb_SetCurrentPath(ctx, "..") < 0 ||
          Vmdb_Get(ctx, RUX_LOCAL_QOR_MOUNTED, value, sizeof value) < 0) {
         break;
      }
      Vmdb_RemovePathCallback(ctx, RUX_LOCAL_QOR_MOUNTED, (void *)&ruxLocalQorMounted);
      if (strcasecmp(value, "1") == 0) {
         bool pending = false;
         RuxError err = RuxVMWatchVmdb(record, info, &pending);
         if (err == RUX_OK && !pending) {
            err = RuxVMConn_StartConnect(info, true);
         }
         if (err != RUX_OK && info->openJob != 0) {
            RuxVMCompleteOpen(info, err);
         }
      } else {
         RuxVMCompleteOpen(info, RUX_LOG_ERROR(RUX_E_CANNOT_CONNECT_TO_VM));
      }
      break;
   }
   RuxHandle_Unlock(record);
}

RuxError
RuxLocal_TempMount(RuxVMInfo *info)
{
   if (info == nullptr || info->configPath == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   RuxError err = RuxLocalTestLock(info);
   if (err != RUX_OK) {
      return err;
   }
   if ((info->openOptions & RUX_VMOPEN_DONT_MOUNT_IN_VMDB) != 0) {
      info->openOptions |= RUX_VMOPEN_TEMP_VMDB_MOUNT;
   }
   return RuxLocal_ConnectVM(info);
}

void
RuxLocal_OnTempMountOpDone(RuxError error, RuxOp *op, RuxHandle job)
{
   RuxVMInfo *info = RuxVM_GetInfo(op != nullptr ? op->vm : nullptr);
   RuxLocalCallbackRef *ref =
      info != nullptr ? (RuxLocalCallbackRef *)info->record->vmdbCallbackId : nullptr;
   if (info != nullptr && (info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) != 0) {
      RuxLocal_ReleaseTempMount(info);
   }
   RuxOpCompletionFn completion = ref != nullptr ? ref->savedCompletion : nullptr;
   if (ref != nullptr) {
      ref->savedCompletion = nullptr;
   }
   if (completion != nullptr) {
      completion(error, op, job);
   }
}

void
RuxLocal_ReleaseTempMount(RuxVMInfo *info)
{
   if (info == nullptr || (info->openOptions & RUX_VMOPEN_TEMP_VMDB_MOUNT) == 0) {
      return;
   }
   RuxHandleRecord *record = info->record;
   VIRIContext *viri = RuxClient_GetHostServices();
   if ((info->vmFlags & RUX_VMFLAG_TREE_GONE_DELETING) == 0 && record->vmdbPath != nullptr &&
       (record->flags & RUX_HANDLEFLAG_BEING_DELETED) == 0 && viri != nullptr) {
      VIRI_RefreshVM(viri, record->vmdbPath);
   }
   info->vmFlags &= ~(RUX_VMFLAG_QOR_VMDB_CONNECTED | RUX_VMFLAG_QOR_VMDB_HANDED_OVER |
                      RUX_VMFLAG_ROOT_WATCHED);
   if (record->vmdbReadCtx != nullptr) {
      Vmdb_FreeCtx(record->vmdbReadCtx);
      record->vmdbReadCtx = nullptr;
   }
   free(record->vmdbPath);
   free(record->typeText);
   record->vmdbPath = record->typeText = nullptr;
   info->openOptions &= ~RUX_VMOPEN_TEMP_VMDB_MOUNT;
}
