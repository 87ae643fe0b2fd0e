/*
 * ruxClient.cpp --
 *
 *    The automation client's start-up and teardown, host handles and
 *    their connection and disconnection, the local provider's host
 *    connection, and the client's settings (tamblor/ruxClient.h).
 */
#include "tamblor/ruxClient.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/config.h"
#include "config/preference.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLib.h"
#include "keyLocator/keySafeUserRing.h"
#include "ruxConfig/ruxConfig.h"
#include "log/log.h"
#include "misc/panic.h"
#include "mksinterface/mksInterface.h"
#include "platform/platCom.h"
#include "pollDefault/poll.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "sync/syncMutex.h"
#include "tamblor/ruxBacking.h"
#include "tamblor/ruxClientConsts.h"
#include "tamblor/ruxDevice.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxHostObject.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxLocal.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxOpInt.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxSnapshotJobs.h"
#include "tamblor/ruxTeam.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxXmlDoc.h"
#include "user/msg.h"
#include "user/w32util.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbPoll.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

enum : uint32_t { RUX_COM_AUTHN_PKT_PRIVACY = 6, RUX_COM_IMP_IMPERSONATE = 3,
                  RUX_COM_DYNAMIC_CLOAKING = 0x40 };

struct RuxClientState {
   bool typesReady = false;
   bool baseReady = false;
   bool clientReady = false;
   bool comStarted = false;
   bool logStarted = false;
   bool settingsRead = false;
   bool socketOptionsReady = false;
   uint32_t hostOptions = 0;
   VmdbPoll *poll = nullptr;
   VmdbDb *db = nullptr;
   VIRIContext *viri = nullptr;
   bool viriOwned = false;
   std::atomic<int32_t> hostCount{0};
};

RuxClientState ruxClient;
SyncMutex *ruxClientSingleton = nullptr;


SyncMutex *
RuxClientMutex(void)
{
   return SyncMutex_GetSingleton(&ruxClientSingleton);
}

/*
 *----------------------------------------------------------------------
 * Host type slots
 *----------------------------------------------------------------------
 */

RuxError
RuxHostGetString(RuxHandleRecord *record, int32_t id, char **out)
{
   if (out == nullptr || record == nullptr || record->typeData == nullptr ||
       id != RUX_PROPERTY_HOST_SOFTWARE_VERSION) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "host property %d", id);
   }
   *out = strdup(RUX_SOFTWARE_VERSION);
   return RUX_OK;
}

RuxError
RuxHostGetInt(RuxHandleRecord *record, int32_t id, int32_t *out)
{
   RuxHostInfo *info = record != nullptr ? (RuxHostInfo *)record->typeData : nullptr;
   if (out == nullptr || info == nullptr) {
      return RUX_LOG_ERROR(RUX_E_INVALID_ARG);
   }
   if (id == RUX_PROPERTY_HOST_HOSTTYPE) {
      *out = info->providerKind;
   } else if (id == RUX_PROPERTY_HOST_API_VERSION) {
      *out = RUX_API_VERSION;
   } else {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "host property %d", id);
   }
   return RUX_OK;
}

void
RuxHostDestroy(void *typeData)
{
   RuxHostInfo *info = (RuxHostInfo *)typeData;
   if (info->vmdbCtx != nullptr) {
      Vmdb_FreeCtx(info->vmdbCtx);
   }
   free(info->hostName);
   free(info);
}

RuxHandle
RuxClientHostJob(RuxHandleRecord *host)
{
   RuxHostInfo *info = (RuxHostInfo *)host->typeData;
   if (info == nullptr || info->job == 0) {
      return 0;
   }
   Rux_AddRefHandle(info->job);
   return info->job;
}

uint32_t
RuxClientHostOptions(RuxHandleRecord *host)
{
   RuxHostInfo *info = (RuxHostInfo *)host->typeData;
   return info != nullptr ? info->hostOptions : 0;
}

void
RuxClientFreeVmdbCtx(VmdbCtx *ctx)
{
   Vmdb_FreeCtx(ctx);
}

const char *
RuxClientDocumentPath(RuxXmlDoc *doc)
{
   return RuxXmlDoc_GetPath(doc);
}

/*
 * The host services' end of a machine's new key cache: the open handle
 * of the machine takes it. A machine that no handle of this process has
 * open has nobody to tell: the cache is dropped and the change stands.
 */
VmdbError
RuxClientTakeVmKey(const char *cfgPath, KeySafeUserRing *keyCache)
{
   RuxHandle vm = RUX_INVALID_HANDLE;
   if (cfgPath == nullptr ||
       !RuxClient_OpenVMFromPath(0, cfgPath, RUX_PATHKIND_CONFIG, RUX_HANDLETYPE_VM, &vm)) {
      if (RuxClient_GetVerbosity() > 0) {
         Log_Message("VMHSVMUpdateTamblorKeyForVM: no VM handle is open for %s\n",
                     cfgPath != nullptr ? cfgPath : "");
      }
      if (keyCache != nullptr) {
         KeySafeUserRing_Destroy(keyCache);
      }
      return VMDB_S_OK;
   }
   RuxError err = Rux_SetProperties(vm, RUX_PROPERTY_VM_ENCRYPTION_KEY, keyCache,
                                    RUX_PROPERTY_NONE);
   Rux_ReleaseHandle(vm);
   if (err != RUX_OK) {
      Log_Message("VMHSVMUpdateTamblorKeyForVM: Failed to set key ring for VM handle, Tamblor "
                  "error: %s\n",
                  Rux_GetErrorText(err, nullptr));
      if (keyCache != nullptr) {
         KeySafeUserRing_Destroy(keyCache);
      }
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

void
RuxClientSetHooks(void)
{
   RuxHandleHooks hooks = {};
   RuxOp_FillHooks(&hooks);
   hooks.hostJob = RuxClientHostJob;
   hooks.hostOptions = RuxClientHostOptions;
   hooks.freeVmdbCtx = RuxClientFreeVmdbCtx;
   hooks.documentAddRef = RuxXmlDoc_AddRef;
   hooks.documentRelease = RuxXmlDoc_Release;
   hooks.documentPath = RuxClientDocumentPath;
   RuxHandle_SetHooks(&hooks);
   VIRISetTamblorKeyHook(RuxClientTakeVmKey);
   VIRISetAutomationOps(RuxClient_HostServicesOps());
}

/* Undoes whatever the start-up did; safe at any step. */
void
RuxClientTearDown(void)
{
   VIRISetTamblorKeyHook(nullptr);
   VIRISetAutomationOps(nullptr);
   RuxVMConn_ExitCompletion();
   RuxClient_StopCompletionPoll();
   RuxOp_ShutdownEngine();
   if (ruxClient.viri != nullptr) {
      VIRI_RefreshAll(ruxClient.viri);
      if (ruxClient.viriOwned) {
         VIRI_Shutdown(ruxClient.viri, false);
      }
   }
   ruxClient.viri = nullptr;
   ruxClient.viriOwned = false;
   if ((ruxClient.hostOptions & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 &&
       ruxClient.db != nullptr) {
      MKSInterface_Exit();
   }
   if (ruxClient.db != nullptr) {
      Vmdb_ReleaseDb(ruxClient.db);
      ruxClient.db = nullptr;
   }
   if (ruxClient.poll != nullptr) {
      ruxClient.poll->ops->release(ruxClient.poll);
      ruxClient.poll = nullptr;
   }
   ruxClient.typesReady = false;
   ruxClient.socketOptionsReady = false;
   if (ruxClient.baseReady) {
      Vmdb_ClearProcessDb();
      DiskLib_Exit();
      Sock_Cleanup();
      SSL_Exit();
      Preference_Exit();
      Poll_Exit();
      if (ruxClient.comStarted) {
         PlatCom_Uninitialize();
         ruxClient.comStarted = false;
      }
      ruxClient.baseReady = false;
   }
   RuxHandleHooks none = {};
   RuxHandle_SetHooks(&none);
   ruxClient.clientReady = false;
}

RuxError
RuxClientStartBase(uint32_t options)
{
   if ((options & RUX_HOSTOPTION_DONT_INIT_COM) == 0) {
      if (PlatCom_InitializeEx(PLATCOM_MULTITHREADED) == PLATCOM_S_OK) {
         ruxClient.comStarted = true;
      }
      PlatCom_InitializeSecurity(-1, RUX_COM_AUTHN_PKT_PRIVACY, RUX_COM_IMP_IMPERSONATE,
                                 RUX_COM_DYNAMIC_CLOAKING);
   }
   Poll_InitDefault();
   Preference_Init();
   char *installDir = RuxClient_GetInstallDir();
   SSL_Init(nullptr, installDir[0] != '\0' ? installDir : nullptr, nullptr);
   free(installDir);
   Sock_Init();
   ruxClient.baseReady = true;
   if (!ruxClient.logStarted && (options & RUX_HOSTOPTION_DONT_INIT_LOGGING) == 0) {
      Panic_Init();
      char *logFile = RuxConfig_GetString(nullptr, RUX_SETTING_LOG_FILE);
      bool ok = Log_Init(logFile, RUX_SETTING_LOG_FILE, nullptr, RUX_PRODUCT_NAME, "-1");
      free(logFile);
      if (!ok) {
         return RUX_LOG_ERROR(RUX_E_FAIL);
      }
      ruxClient.logStarted = true;
   }
   if (!DiskLib_Init()) {
      return RUX_E_OUT_OF_MEMORY;
   }
   return RUX_OK;
}

void
RuxClientReadSettings(void)
{
   if (ruxClient.settingsRead) {
      return;
   }
   int verbosity = RuxClient_GetSettingInt(RUX_SETTING_VERBOSITY, 0);
   int jobTrace = RuxClient_GetSettingInt(RUX_SETTING_JOB_TRACE, 0);
   bool traceRequests = RuxClient_GetSettingBool(RUX_SETTING_TRACE_REQUESTS, false);
   bool traceEvents = RuxClient_GetSettingBool(RUX_SETTING_TRACE_EVENTS, false);
   Log_Message("Rux: verbosity %d, job trace %d, requests %d, events %d\n", verbosity, jobTrace,
               traceRequests, traceEvents);
   RuxClient_SetTraceLevels(verbosity, jobTrace, traceRequests || traceEvents);
   ruxClient.settingsRead = true;
}

}  // namespace

/*
 *----------------------------------------------------------------------
 * Start-up and teardown
 *----------------------------------------------------------------------
 */

RuxError
RuxClient_SetUpTypes(void)
{
   static std::mutex setUpLock;
   std::lock_guard<std::mutex> guard(setUpLock);
   if (ruxClient.typesReady) {
      return RUX_OK;
   }
   RuxError error = RuxClient_InitTypes();
   if (error != RUX_OK) {
      return error;
   }
   RuxJob_InitType();
   RuxHost_InitOps(&RuxType_GetForSetUp(RUX_HANDLETYPE_HOST)->ops);
   RuxVM_InitType();
   RuxHostObject_InitType();
   RuxDevice_InitType();
   RuxBacking_InitType();
   RuxSnapshot_InitType();
   RuxTeam_InitType();
   RuxLocal_ResetTables();
   ruxClient.typesReady = true;
   return RUX_OK;
}

RuxError
RuxClient_Init(uint32_t options, const char *startupText, VmdbPoll *poll, VmdbDb *db,
               VIRIContext *viri)
{
   RuxError typesError = RuxClient_SetUpTypes();
   if (typesError != RUX_OK) {
      RuxClientTearDown();
      return typesError;
   }
   if (!ruxClient.baseReady && (options & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
      RuxError error = RuxClientStartBase(options);
      if (error != RUX_OK) {
         RuxClientTearDown();
         return error;
      }
   }
   Log_Message("Rux: %s\n", startupText != nullptr ? startupText : "");
   ruxClient.socketOptionsReady = true;
   RuxClientReadSettings();
   ruxClient.hostOptions = options;
   ruxClient.hostCount = 0;
   if ((options & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
      ruxClient.poll = RuxPollAdapter_Alloc();
      if (ruxClient.poll == nullptr) {
         RuxClientTearDown();
         return RUX_E_OUT_OF_MEMORY;
      }
   } else {
      if (poll == nullptr) {
         RuxClientTearDown();
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_ARG, "no poll object");
      }
      ruxClient.poll = poll->ops->addRef(poll);
   }
   if (db == nullptr) {
      if (Vmdb_AllocDb(&ruxClient.db) != 0) {
         ruxClient.db = nullptr;
         RuxClientTearDown();
         return RUX_E_VMDB;
      }
   } else {
      Vmdb_AddDbRef(db);
      ruxClient.db = db;
   }
   if (viri == nullptr && (options & RUX_HOSTOPTION_NEVER_MOUNT_VMS) == 0) {
      uint32_t flags = 1;
      flags |= (options & RUX_HOSTOPTION_START_AS_DAEMON) != 0 ? 4 : 0;
      flags |= (options & RUX_HOSTOPTION_START_AS_SCRIPT) != 0 ? 0x10 : 0;
      flags |= (options & RUX_HOSTOPTION_NO_VMNETMGR) != 0 ? 8 : 0;
      if (VIRI_Alloc(ruxClient.db, ruxClient.poll, nullptr, flags, &ruxClient.viri, nullptr) <
          0) {
         ruxClient.viri = nullptr;
         RuxClientTearDown();
         return RUX_E_VMDB;
      }
      ruxClient.viriOwned = true;
   } else {
      ruxClient.viri = viri;
   }
   if ((options & RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0 &&
       !MKSInterface_Init(ruxClient.db, ruxClient.poll)) {
      RuxClientTearDown();
      return RUX_E_VMDB;
   }
   Msg_SetLocale(nullptr, RUX_PRODUCT_NAME);
   RuxError error = RuxOp_InitEngine(options, 0);
   if (error != RUX_OK) {
      RUX_LOG_ERROR(error);
      RuxClientTearDown();
      return error;
   }
   RuxClientSetHooks();
   RuxOp_SetRequestSender(RuxOp_SendRequest);
   {
      /*
       * The engine's workers already run the poll loop: its callbacks are
       * added under the lock a worker holds for each pass.
       */
      RuxOpPassLock pass(RuxOpGetEngine());
      error = RuxVMConn_InitCompletion();
   }
   if (error != RUX_OK) {
      RuxClientTearDown();
      return error;
   }
   if (RuxClient_GetVerbosity() != 0) {
      Log_Message("Rux: %s %s build %d, %s, version %s\n", RUX_PRODUCT_NAME, RUX_BUILD_KIND,
                  RUX_BUILD_NUMBER, RUX_SOFTWARE_VERSION, RUX_VERSION_NUMBER);
   }
   if (RuxClient_GetVerbosity() > 0) {
      Preference_Log();
      Preference_LogPaths();
   }
   return RUX_OK;
}

void
RuxClient_Exit(void)
{
   RuxClientTearDown();
}

bool
RuxClient_IsReady(void)
{
   return ruxClient.clientReady;
}

uint32_t
RuxClient_GetHostOptions(void)
{
   return ruxClient.hostOptions;
}

VmdbPoll *
RuxClient_GetPoll(void)
{
   return ruxClient.poll;
}

VmdbDb *
RuxClient_GetDb(void)
{
   return ruxClient.db;
}

VIRIContext *
RuxClient_GetHostServices(void)
{
   return ruxClient.viri;
}

int32_t
RuxClient_HostCount(void)
{
   return ruxClient.hostCount.load();
}

/*
 *----------------------------------------------------------------------
 * Hosts
 *----------------------------------------------------------------------
 */

void
RuxHost_InitOps(RuxTypeOps *ops)
{
   ops->getString = RuxHostGetString;
   ops->getInt = RuxHostGetInt;
   ops->destroy = RuxHostDestroy;
}

RuxHandle
RuxHost_ConnectInProcess(int32_t, int32_t providerKind, const char *hostName, int32_t port,
                         const char *userName, const char *password, uint32_t hostOptions,
                         RuxHandle, VmdbPoll *poll, VmdbDb *db, const char *startupText,
                         VIRIContext *viri, RuxEventProc callback, void *clientData)
{
   if ((hostOptions & RUX_HOSTOPTION_USE_EVENT_PUMP) != 0) {
      hostOptions &= ~RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD;
   }
   SyncMutex *mutex = RuxClientMutex();
   SyncMutex_Lock(mutex);
   if (!ruxClient.clientReady) {
      if (RuxClient_Init(hostOptions, startupText, poll, db, viri) != RUX_OK) {
         SyncMutex_Unlock(mutex);
         return 0;
      }
      ruxClient.clientReady = true;
   }
   SyncMutex_Unlock(mutex);

   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return 0;
   }
   if (hostName != nullptr && hostName[0] == '\0') {
      hostName = nullptr;
   }
   RuxError error = RUX_OK;
   RuxHandle host = 0;
   if (hostName != nullptr && (!RuxUtil_IsValidText(hostName) ||
                               !RuxUtil_IsValidText(userName) || !RuxUtil_IsValidText(password))) {
      error = RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING);
   } else if (hostName == nullptr && !RuxUtil_IsValidText(password)) {
      /* Ignored without a host name, but never taken on as text that is not UTF-8. */
      error = RUX_LOG_ERROR(RUX_E_INVALID_UTF8_STRING);
   }
   if (error == RUX_OK) {
      Log_Message("Rux: connect provider %d to %s\n", providerKind,
                  hostName != nullptr ? hostName : "(local)");
      if (providerKind == RUX_SERVICEPROVIDER_GUEST) {
         error = RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "guest provider");
      } else {
         if (providerKind == RUX_SERVICEPROVIDER_DEFAULT) {
            providerKind = RuxConfig_GetHostType(hostName);
         }
         RuxHostInfo *info = (RuxHostInfo *)calloc(1, sizeof *info);
         RuxHandleRecord *record = nullptr;
         if (info != nullptr) {
            info->providerKind = info->providerKindCopy = providerKind;
            info->hostName = hostName != nullptr ? strdup(hostName) : nullptr;
            info->port = hostName != nullptr ? port : 0;
            info->hostOptions = hostOptions;
            ruxClient.hostCount.fetch_add(1);
            record = RuxHandle_Alloc(RUX_HANDLETYPE_HOST, nullptr, nullptr, nullptr);
         }
         if (record == nullptr) {
            if (info != nullptr) {
               free(info->hostName);
               free(info);
               ruxClient.hostCount.fetch_sub(1);
            }
            error = RUX_LOG_ERROR(RUX_E_TOO_MANY_HANDLES);
         } else {
            host = record->handle;
            info->handle = host;
            info->record = record;
            info->connected = 1;
            record->typeData = info;
            switch (providerKind) {
            case RUX_SERVICEPROVIDER_PELQAR_SERVER:
               error = RUX_LOG_ERROR_MSG(RUX_E_NOT_SUPPORTED, "server provider");
               break;
            case RUX_SERVICEPROVIDER_PELQAR_BENCHRA:
            case RUX_SERVICEPROVIDER_PELQAR_ONDEX:
               RuxLocal_ConnectHost(record, job);
               Rux_ReleaseHandle(host);
               return job;
            default:
               error = RUX_LOG_ERROR(RUX_E_INVALID_ARG);
               break;
            }
         }
      }
   }
   if (error != RUX_OK && host != 0) {
      Rux_AddRefHandle(host);   /* the disconnect releases one */
      RuxHost_Disconnect(host);
   }
   RuxJob_OnFinishAsynchOpWithHandle(job, 0, error, RUX_PROPERTY_JOB_RESULT_HANDLE,
                                     error == RUX_OK ? host : 0);
   Rux_ReleaseHandle(host);
   return job;
}

namespace {

struct RuxDisconnectWait {
   RuxSignal signal;
};

void
RuxDisconnectDone(RuxHandle, int, RuxHandle, void *data)
{
   RuxSignal_Set(&((RuxDisconnectWait *)data)->signal);
}

struct RuxDisconnectArgs {
   RuxEventProc callback;
   void *clientData;
};

void
RuxDisconnectStart(RuxOp *op)
{
   const RuxProviderOps *provider = RuxHost_GetOps(op->host);
   if (provider == nullptr || provider->disconnect == nullptr ||
       provider->disconnect(op->host, op)) {
      RuxOp_Finish(RUX_OK, op);
   }
}

void
RuxDisconnectCompletion(RuxError, RuxOp *op, RuxHandle)
{
   RuxDisconnectArgs *args = (RuxDisconnectArgs *)op->args;
   args->callback(0, RUX_EVENTTYPE_JOB_COMPLETED, 0, args->clientData);
}

void
RuxDisconnectFreeArgs(RuxOp *op)
{
   free(op->args);
   op->args = nullptr;
}

}  // namespace

void
RuxHost_StartDisconnect(RuxHandle host, RuxEventProc callback, void *clientData)
{
   void *data = nullptr;
   RuxHandleRecord *record = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, &data);
   const RuxProviderOps *provider = record != nullptr ? RuxHost_GetOps(record) : nullptr;
   if (record != nullptr) {
      RuxHandle_Lock(record);
      RuxOp_FailHostOps(host, RUX_E_VM_HOST_DISCONNECTED);
      RuxHandle_Unlock(record);
   }
   if (record == nullptr || provider == nullptr || provider->disconnect == nullptr) {
      callback(0, RUX_EVENTTYPE_JOB_COMPLETED, 0, clientData);
      return;
   }
   if ((RuxClient_GetHostOptions() & RUX_HOSTOPTION_USE_EVENT_PUMP) == 0) {
      RuxOp_DrainOwner(record);
   }
   RuxDisconnectArgs *args = (RuxDisconnectArgs *)calloc(1, sizeof *args);
   RuxOp *op = args != nullptr ? RuxOp_Alloc(RUX_OPCODE_DISCONNECT_HOST, RuxDisconnectStart,
                                             RuxDisconnectCompletion, record, nullptr, 0)
                               : nullptr;
   if (op == nullptr) {
      free(args);
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      callback(0, RUX_EVENTTYPE_JOB_COMPLETED, 0, clientData);
      return;
   }
   args->callback = callback;
   args->clientData = clientData;
   op->args = args;
   op->freeArgs = RuxDisconnectFreeArgs;
   RuxHandle_Lock(record);
   RuxOp_Submit(op);
   RuxHandle_Unlock(record);
}

void
RuxHost_FinishDisconnect(RuxHandle host)
{
   if (RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, nullptr) == nullptr) {
      RUX_LOG_ERROR(RUX_E_INVALID_ARG);
      return;
   }
   SyncMutex *mutex = RuxClientMutex();
   SyncMutex_Lock(mutex);
   /*
    * A machine released while its tree was still up waits for the host
    * services to take the tree down; with the host gone that never comes,
    * so it goes now, with its devices, and while the host's data it
    * points at is still there.
    */
   RuxHandle_QueueReleasedOf(host);
   RuxHandle_DestroyPending();
   /*
    * Closed before the reference goes: the last release queues the record
    * for the operation engine's thread to destroy, which must not meet a
    * close still freeing the host's data here.
    */
   RuxHandle_Close(host);
   Rux_ReleaseHandle(host);
   if (ruxClient.hostCount.fetch_sub(1) == 1) {
      Log_Message("Rux: last host disconnected\n");
      if ((ruxClient.hostOptions &
           (RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD | RUX_HOSTOPTION_USE_EVENT_PUMP)) == 0) {
         RuxOp_DrainAll(true);
      }
   }
   SyncMutex_Unlock(mutex);
}

void
RuxHost_Disconnect(RuxHandle host)
{
   RuxDisconnectWait wait;
   if (!RuxSignal_Init(&wait.signal)) {
      RUX_LOG_ERROR(RUX_E_FAIL);
      return;
   }
   RuxHost_StartDisconnect(host, RuxDisconnectDone, &wait);
   if ((RuxClient_GetHostOptions() & RUX_HOSTOPTION_USE_EVENT_PUMP) == 0) {
      RuxSignal_Wait(&wait.signal);
   } else {
      while (!RuxSignal_IsSet(&wait.signal)) {
         RuxOp_PumpOnce();
      }
   }
   RuxSignal_Destroy(&wait.signal);
   RuxHost_FinishDisconnect(host);
}

/*
 *----------------------------------------------------------------------
 * Settings and small services
 *----------------------------------------------------------------------
 */

int32_t
RuxClient_GetSettingInt(const char *key, int32_t def)
{
   Dictionary *dict = Config_GetMainDict();
   if (dict != nullptr && Dictionary_HasEntry(dict, key)) {
      return Dictionary_GetLongF(dict, def, "%s", key);
   }
   return RuxConfig_GetInt(def, key);
}

bool
RuxClient_GetSettingBool(const char *key, bool def)
{
   Dictionary *dict = Config_GetMainDict();
   if (dict != nullptr && Dictionary_HasEntry(dict, key)) {
      return Dictionary_GetBoolF(dict, def, "%s", key);
   }
   return RuxConfig_GetBool(def, key);
}

int32_t
RuxConfig_GetInt(int32_t defaultValue, const char *key)
{
   return Preference_GetIntValue(key, defaultValue);
}

bool
RuxConfig_GetBool(bool defaultValue, const char *key)
{
   return Preference_GetBoolValue(key, defaultValue);
}

char *
RuxConfig_GetString(const char *defaultValue, const char *key)
{
   return Preference_GetStringDup(key, defaultValue);
}

void
RuxClient_SetTraceLevels(int verbosity, int jobTraceLevel, bool)
{
   RuxClient_SetVerbosity(verbosity);
   RuxJob_SetTraceLevel(jobTraceLevel);
}

void
RuxClient_InitThreadCom(void)
{
   PlatCom_InitializeEx(PLATCOM_MULTITHREADED);
}

char *
RuxClient_GetInstallDir(void)
{
   char *dir = W32Util_GetInstallPath();
   size_t len = strlen(dir);
   while (len > 0 && (dir[len - 1] == '\\' || dir[len - 1] == '/')) {
      dir[--len] = '\0';
   }
   return dir;
}
