/*
 * ruxVMConn.cpp --
 *
 *    The message connection to a running VM process: who may connect
 *    directly (administrators and members of the product's user group),
 *    the methods a connect tries, the connect thread and the list of
 *    completed attempts the poll loop drains, attaching the socket and
 *    reading its messages, the chain of requests that follows a connect,
 *    the credential's re-keying, and the search for the product's
 *    installation directories.
 *
 *    One attempt of a machine:
 *       RuxVMConn_StartConnect --> connect thread (or a provided socket)
 *          --> completed list --RuxVMConn_CompleteConnects--> attached
 *          --> 174 --> 50 --> 83 --> 109 --> 151 --> 62
 *          --RuxVMConn_FinishConnect--> the open or power-on completes
 *    Every step after the thread runs with the VM handle locked.
 */
#include "tamblor/ruxVMConn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platAccessControl.h"
#include "platform/platClock.h"
#include "platform/platCom.h"
#include "platform/platPipe.h"
#include "platform/platSecurity.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "ssl/broker.h"
#include "ssl/sockConn.h"
#include "ssl/sslSock.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxMsg.h"
#include "tamblor/ruxRequest.h"
#include "tamblor/ruxSnapshotJobs.h"
#include "tamblor/ruxTypes.h"
#include "tamblor/ruxUsb.h"
#include "tamblor/ruxUtil.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/ruxVMOpen.h"
#include "tamblor/ruxVMPower.h"
#include "win32auth/win32auth.h"

namespace {

/* Rights the group test needs on the process's own token. */
constexpr uint32_t kOwnTokenAccess = 0x2000A;

/* The installation directories searched, by kind. */
const RuxInstallDirEntry kInstallDirs[] = {
   {RUX_INSTALLDIR_PROGRAMS, "bin"},
   {RUX_INSTALLDIR_LIBRARIES, "lib"},
   {RUX_INSTALLDIR_DATA, "share"},
   {0, nullptr},
};

std::mutex gLocalExeLock;
std::string gLocalExePath;

bool
IsDirectory(const std::string &path)
{
   struct stat st;
   return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool
EndsWithSeparator(const std::string &path)
{
   return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

/* The first base that is set, or empty. */
std::string
InstallBase(void)
{
   const char *first = getenv(RUX_INSTALLDIR_ENV_FIRST);
   if (first != nullptr && first[0] != '\0') {
      return first;
   }
   {
      std::lock_guard<std::mutex> guard(gLocalExeLock);
      if (!gLocalExePath.empty()) {
         return gLocalExePath;
      }
   }
   const char *second = getenv(RUX_INSTALLDIR_ENV_SECOND);
   if (second != nullptr && second[0] != '\0') {
      return second;
   }
   char *product = RuxConfig_GetProductDirectory(nullptr);
   std::string base = product != nullptr ? product : "";
   free(product);
   return base;
}

} // namespace

bool
RuxVMConn_UserInGroup(void)
{
   PlatToken *token = nullptr;
   if (!PlatAccess_OpenProcessToken(kOwnTokenAccess, &token)) {
      return false;
   }
   char *error = nullptr;
   bool member = false;
   if (!Win32Auth_CheckGroupMembership(&error, token, &member)) {
      Log_Message("RuxVMConn: %s\n", error != nullptr ? error : "no group test");
      member = false;
   }
   free(error);
   PlatAccess_CloseToken(token);
   return member;
}

bool
RuxVMConn_UserIsAdministrator(void)
{
   PlatSid *sid = nullptr;
   if (!PlatSecurity_GetCurrentUserSid(&sid)) {
      return false;
   }
   bool admin = PlatSecurity_IsAdministrator(sid);
   PlatSecurity_FreeSid(sid);
   return admin;
}

uint32_t
RuxVMConn_SelectMethods(uint32_t hostMask, int32_t serviceProvider, bool preferDirect,
                        bool isAdministrator, bool inUserGroup)
{
   uint32_t methods = hostMask & (RUX_VMCONN_METHOD_DIRECT | RUX_VMCONN_METHOD_SERVICE);
   if ((serviceProvider == 3 || serviceProvider == 4) && preferDirect) {
      methods |= RUX_VMCONN_METHOD_DIRECT;
   }
   if (!isAdministrator && !inUserGroup) {
      methods &= ~(uint32_t)RUX_VMCONN_METHOD_DIRECT;
   }
   return methods;
}

RuxRequestHeader *
RuxVMConn_BuildChainRequest(uint32_t opcode, uint64_t cookie, uint32_t credentialType,
                            const char *credential, uint32_t *size)
{
   size_t length = RUX_MSG_REQUEST_HEADER_SIZE;
   bool flagged = false;
   switch (opcode) {
   case RUX_VMCONN_OP_CONNECTION_WORDS:
   case RUX_VMCONN_OP_GET_STATE:
   case RUX_VMCONN_OP_USB_LISTS:
      break;
   case RUX_VMCONN_OP_CREDENTIAL_KEY:
      length += 20;
      break;
   case RUX_VMCONN_OP_READY_STATE:
   case RUX_VMCONN_OP_TOOLS_STATE:
      flagged = true;
      break;
   default:
      return nullptr;
   }
   RuxRequestHeader *request = RuxMsg_AllocRequest(length, opcode, (uint32_t)cookie,
                                                   (uint32_t)(cookie >> 32), credentialType,
                                                   credential);
   if (request == nullptr) {
      return nullptr;
   }
   if (opcode == RUX_VMCONN_OP_CREDENTIAL_KEY) {
      const uint32_t one = 1;
      memcpy((uint8_t *)request + RUX_MSG_REQUEST_HEADER_SIZE + 16, &one, sizeof one);
   }
   if (flagged) {
      request->common.commonFlags |= RUX_VMCONN_CHAIN_FLAG;
   }
   if (size != nullptr) {
      *size = request->common.totalMessageLength;
   }
   return request;
}

char *
RuxUtil_FindDirCandidate(const RuxInstallDirEntry *entry)
{
   if (entry == nullptr || entry->name == nullptr) {
      return nullptr;
   }
   std::string base = InstallBase();
   if (base.empty()) {
      return nullptr;
   }
   if (base[0] == '"') {
      if (base.size() < 2 || base.back() != '"') {
         return nullptr;
      }
      base = base.substr(1, base.size() - 2);
   }
   if (!EndsWithSeparator(base) && IsDirectory(base)) {
      base += '/';
   }
   std::string directory = base;
   RuxUtil_CutToDirectory(directory.data());
   directory.resize(strlen(directory.c_str()));
   std::string candidate = directory + entry->name;
   return IsDirectory(candidate) ? strdup(candidate.c_str()) : nullptr;
}

char *
RuxUtil_FindInstallDir(int32_t kind, int32_t *foundKind)
{
   if (foundKind != nullptr) {
      *foundKind = RUX_INSTALLDIR_ANY;
   }
   for (const RuxInstallDirEntry *entry = kInstallDirs; entry->name != nullptr; entry++) {
      if (kind != RUX_INSTALLDIR_ANY && entry->kind != kind) {
         continue;
      }
      char *path = RuxUtil_FindDirCandidate(entry);
      if (path != nullptr) {
         if (foundKind != nullptr) {
            *foundKind = entry->kind;
         }
         return path;
      }
   }
   return nullptr;
}

void
RuxUtil_SetLocalExecutablePath(const char *path)
{
   std::lock_guard<std::mutex> guard(gLocalExeLock);
   gLocalExePath = path != nullptr ? path : "";
}

/*
 *----------------------------------------------------------------------
 * Connection attempts
 *----------------------------------------------------------------------
 */

namespace {

/* One connection attempt; the handle keeps a reference while it exists. */
struct RuxVMConnRecord {
   RuxVMInfo *info;
   RuxHandle vm;
   bool report;
   RuxVMConnRecord *next;
   RuxThread *thread;
   RuxError error;
   PlatSocket provided;
   PlatSocket socket;
   SSLSock *secureSocket;
   bool secure;
};

/* The completed attempts, drained on the poll loop. */
struct RuxVMConnList {
   std::mutex lock;
   RuxVMConnRecord *head = nullptr;
   RuxSignal event{};
   bool ready = false;
   int running = 0;           /* connect threads that have not posted yet */
   bool stopping = false;
};

RuxVMConnList gConnList;

const int RUX_VMCONN_POLL_FLAGS = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
const uint32_t RUX_VMCONN_RECEIVE_SLICE_US = 100000;

void
RuxVMConnPost(RuxVMConnRecord *record, bool fromThread)
{
   {
      std::lock_guard<std::mutex> guard(gConnList.lock);
      record->next = gConnList.head;
      gConnList.head = record;
      if (fromThread) {
         gConnList.running--;
      }
   }
   RuxSignal_Set(&gConnList.event);
}

/* Frees a record with what it still holds; drops the handle's reference. */
void
RuxVMConnFreeRecord(RuxVMConnRecord *record)
{
   if (record->socket != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(record->socket);
   }
   if (record->provided != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(record->provided);
   }
   if (record->secureSocket != nullptr) {
      SSLSock_Free(record->secureSocket);
   }
   RuxHandle vm = record->vm;
   free(record);
   Rux_ReleaseHandle(vm);
}

RuxVMConnRecord *
RuxVMConnAttempt(RuxVMInfo *info)
{
   return info != nullptr && info->live != nullptr
             ? (RuxVMConnRecord *)info->live->connectRecord
             : nullptr;
}

/* Whether a provider reaches its machines through a server (kinds 5, 6 and 10). */
bool
RuxVMConnServerProvider(const RuxVMInfo *info)
{
   int32_t kind = info->host != nullptr ? info->host->providerKind : 0;
   return kind == 5 || kind == 6 || kind == 10;
}

void
RuxVMConnFreeParams(RuxVMConnParams *params)
{
   free(params->host);
   free(params->userName);
   Util_ZeroFreeString(params->password);
   free(params->path);
   *params = RuxVMConnParams{};
}

}  // namespace

RuxError
RuxVMConn_InitCompletion(void)
{
   std::lock_guard<std::mutex> guard(gConnList.lock);
   if (gConnList.ready) {
      return RUX_OK;
   }
   if (!RuxSignal_Init(&gConnList.event)) {
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), RUX_VMCONN_POLL_FLAGS,
                        RuxVMConn_CompleteConnects, nullptr, POLL_DEVICE,
                        (intptr_t)gConnList.event.event, nullptr) != 0) {
      RuxSignal_Destroy(&gConnList.event);
      return RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   }
   gConnList.ready = true;
   gConnList.stopping = false;
   /* The workers' completion queue is drained on the same poll loop. */
   return RuxClient_StartCompletionPoll();
}

void
RuxVMConn_ExitCompletion(void)
{
   {
      std::lock_guard<std::mutex> guard(gConnList.lock);
      if (!gConnList.ready) {
         return;
      }
      gConnList.stopping = true;
   }
   /* The threads give up their retries and post; nothing waits for ever on a method. */
   for (;;) {
      {
         std::lock_guard<std::mutex> guard(gConnList.lock);
         if (gConnList.running == 0) {
            break;
         }
      }
      PlatClock_SleepMs(10);
   }
   Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), RUX_VMCONN_POLL_FLAGS,
                       RuxVMConn_CompleteConnects, nullptr, POLL_DEVICE);
   RuxVMConnRecord *head;
   {
      std::lock_guard<std::mutex> guard(gConnList.lock);
      head = gConnList.head;
      gConnList.head = nullptr;
      gConnList.ready = false;
   }
   while (head != nullptr) {
      RuxVMConnRecord *next = head->next;
      RuxThread_Stop(head->thread);
      RuxHandleRecord *vm = RuxHandle_Lookup(head->vm, RUX_HANDLETYPE_VM, nullptr);
      if (vm != nullptr) {
         RuxHandle_Lock(vm);
         if (head->info->live->connectRecord == head) {
            head->info->live->connectRecord = nullptr;
         }
         RuxHandle_Unlock(vm);
      }
      RuxVMConnFreeRecord(head);
      head = next;
   }
   RuxSignal_Destroy(&gConnList.event);
}

RuxError
RuxVMConn_StartConnect(RuxVMInfo *info, bool report, int provided)
{
   if (info == nullptr || info->live == nullptr || info->record == nullptr ||
       info->live->connectRecord != nullptr || info->live->socketConnection != nullptr) {
      Log_Message("Rux: no connection attempt: %s\n",
                  info == nullptr ? "no machine"
                  : info->live != nullptr && info->live->socketConnection != nullptr
                     ? "connected"
                     : "an attempt runs");
      if (provided >= 0) {
         PlatSocket_Close(provided);
      }
      if (report && info != nullptr && info->record != nullptr) {
         RuxVMCompleteOpen(info, RUX_OK);
      }
      return RUX_OK;
   }
   bool ready;
   {
      std::lock_guard<std::mutex> guard(gConnList.lock);
      ready = gConnList.ready && !gConnList.stopping;
   }
   if (!ready) {
      if (provided >= 0) {
         PlatSocket_Close(provided);
      }
      RuxError err = RUX_LOG_ERROR(RUX_E_NOT_SUPPORTED);
      if (report) {
         RuxVMCompleteOpen(info, err);
      }
      return err;
   }
   RuxVMConnRecord *record = (RuxVMConnRecord *)calloc(1, sizeof *record);
   if (record == nullptr) {
      if (provided >= 0) {
         PlatSocket_Close(provided);
      }
      RuxError err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      if (report) {
         RuxVMCompleteOpen(info, err);
      }
      return err;
   }
   record->info = info;
   record->vm = info->record->handle;
   record->report = report;
   record->error = RUX_OK;
   record->provided = provided >= 0 ? provided : PLAT_INVALID_SOCKET;
   record->socket = PLAT_INVALID_SOCKET;
   Rux_AddRefHandle(record->vm);
   info->live->connectRecord = record;
   if (record->provided != PLAT_INVALID_SOCKET) {
      RuxVMConnPost(record, false);
      return RUX_OK;
   }
   {
      std::lock_guard<std::mutex> guard(gConnList.lock);
      gConnList.running++;
   }
   RuxThread *thread = RuxThread_Start(RuxVMConn_ConnectThread, record);
   if (thread == nullptr) {
      {
         std::lock_guard<std::mutex> guard(gConnList.lock);
         gConnList.running--;
      }
      info->live->connectRecord = nullptr;
      RuxVMConnFreeRecord(record);
      RuxError err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      if (report) {
         RuxVMCompleteOpen(info, err);
      }
      return err;
   }
   return RUX_OK;
}

void
RuxVMConn_ConnectThread(RuxThread *thread)
{
   RuxVMConnRecord *record = (RuxVMConnRecord *)thread->clientData;
   RuxVMInfo *info = record->info;
   int32_t limitSecs = RuxClient_GetSettingInt(RUX_VMCONN_TIMEOUT_KEY,
                                               RUX_VMCONN_TIMEOUT_DEFAULT_SECS);
   int32_t retryUs = RuxClient_GetSettingInt(RUX_VMCONN_RETRY_KEY, RUX_VMCONN_RETRY_DEFAULT_US);
   Log_Message("Rux: connecting to the VM process of %s (limit %d s, retry every %d us)\n",
               info->configPath != nullptr ? info->configPath : "", limitSecs, retryUs);
   PlatCom_InitializeEx(PLATCOM_MULTITHREADED);
   uint32_t mask = info->host != nullptr ? info->host->connectMethods : 0;
   int32_t provider = info->host != nullptr ? info->host->providerKind : 0;
   uint32_t methods = RuxVMConn_SelectMethods(
      mask, provider, RuxClient_GetSettingBool(RUX_VMCONN_PREFER_DIRECT_KEY, false),
      RuxVMConn_UserIsAdministrator(), RuxVMConn_UserInGroup());
   RuxError error = RUX_E_CANNOT_CONNECT_TO_VM;
   if (methods == 0) {
      Log_Message("Rux: no connection method is allowed\n");
   } else {
      int64_t start = PlatClock_MonotonicUs();
      for (;;) {
         error = RUX_E_CANNOT_CONNECT_TO_VM;
         if ((methods & RUX_VMCONN_METHOD_DIRECT) != 0) {
            error = RuxVMConn_ConnectDirect(info, record->report, &record->socket);
         }
         if (error != RUX_OK && (methods & RUX_VMCONN_METHOD_SERVICE) != 0) {
            void *secure = nullptr;
            error = RuxVMConn_ConnectViaService(info, record->report, &record->socket, &secure,
                                                &record->secure);
            record->secureSocket = (SSLSock *)secure;
         }
         if (error == RUX_E_HOST_USER_PERMISSIONS) {
            Log_Message("Rux: the user may not connect to the VM process\n");
            break;
         }
         if (error == RUX_OK) {
            Log_Message("Rux: connected to the VM process\n");
            break;
         }
         bool stopping;
         {
            std::lock_guard<std::mutex> guard(gConnList.lock);
            stopping = gConnList.stopping;
         }
         if (record->report || stopping || thread->stop) {
            Log_Message("Rux: the VM process does not answer: %s\n", Rux_GetErrorKind(error));
            break;
         }
         if (PlatClock_MonotonicUs() - start >= (int64_t)limitSecs * 1000000) {
            Log_Message("Rux: no connection to the VM process within %d s\n", limitSecs);
            break;
         }
         PlatClock_SleepMs((uint32_t)((retryUs + 999) / 1000));
      }
   }
   record->error = error;
   record->thread = thread;
   PlatCom_Uninitialize();
   RuxVMConnPost(record, true);
}

RuxError
RuxVMConn_ConnectDirect(RuxVMInfo *info, bool noWait, int *socket)
{
   *socket = PLAT_INVALID_SOCKET;
   if (info->configPath == nullptr || info->configPath[0] == '\0') {
      return RUX_E_CANNOT_CONNECT_TO_VM;
   }
   PlatSocket kept = PLAT_INVALID_SOCKET;
   PlatSocket sent = PLAT_INVALID_SOCKET;
   if (!Sock_CreateLoopbackPair(&kept, &sent)) {
      Log_Message("Rux: no loopback socket pair for the direct connection\n");
      return RUX_E_CANNOT_CONNECT_TO_VM;
   }
   uint32_t limitMs = noWait ? 0
                             : (uint32_t)RuxClient_GetSettingInt(
                                  RUX_VMCONN_DIRECT_WAIT_KEY,
                                  RUX_VMCONN_DIRECT_WAIT_DEFAULT_SECS) *
                                  1000;
   const char *name = info->configPath;
   while (*name == '\\') {
      name++;
   }
   /* The VM process's listener name is its configuration path (tamblor/ruxMsg.h). */
   char word[RUX_PIPE_WORD_SIZE];
   snprintf(word, sizeof word, RUX_PIPE_WORD_FORMAT, name);
   PlatPipe *pipe = nullptr;
   uint32_t pid = 0;
   RuxError error = RUX_E_CANNOT_CONNECT_TO_VM;
   int rc = Pipe_OpenPeer(name, word, &pipe, &pid, limitMs);
   if (rc != PIPE_PEER_OK) {
      Log_Message("Rux: the VM process of %s does not answer on its pipe (%d)\n", name, rc);
   } else {
      char *user = Win32U_GetUserName();
      rc = Sock_SendToProcess(pipe, sent, user != nullptr ? user : "", nullptr, false, false, "",
                              pid);
      free(user);
      if (rc != 0) {
         Log_Message("Rux: the VM process %u did not take the socket\n", pid);
      } else {
         *socket = kept;
         kept = PLAT_INVALID_SOCKET;
         error = RUX_OK;
      }
      PlatPipe_Close(pipe);
   }
   PlatSocket_Close(sent);
   if (kept != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(kept);
   }
   return error;
}

RuxError
RuxVMConn_ConnectViaService(RuxVMInfo *info, bool noWait, int *socket, void **secureSocket,
                            bool *secure)
{
   *socket = PLAT_INVALID_SOCKET;
   *secureSocket = nullptr;
   *secure = false;
   const RuxTypeOps *ops = info->record != nullptr ? info->record->ops : nullptr;
   if (ops == nullptr || ops->provider == nullptr || ops->provider->connectionParams == nullptr) {
      return RUX_E_CANNOT_CONNECT_TO_VM;
   }
   bool server = RuxVMConnServerProvider(info);
   if (info->host != nullptr && info->host->providerKind == 2) {
      NOT_IMPLEMENTED();
   }
   RuxVMConnParams params = {};
   RuxError error = ops->provider->connectionParams(info, &params);
   if (error != RUX_OK) {
      Log_Message(server ? "Rux: no connection parameters from the server: %s\n"
                         : "Rux: no connection parameters of the machine: %s\n",
                  Rux_GetErrorKind(error));
      RuxVMConnFreeParams(&params);
      return error;
   }
   const char *path = params.path != nullptr ? params.path : info->configPath;
   BrokerParams *request =
      BrokerParams_Create(params.host, params.port, nullptr, params.userName, params.password,
                          path, RUX_VMCONN_BROKER_SERVICE);
   if (request == nullptr) {
      RuxVMConnFreeParams(&params);
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   bool launch = !noWait && (info->openOptions & RUX_VMOPEN_DISABLE_MSG_AUTOANSWER) == 0;
   request->variant = launch;
   if (!server) {
      /* A local machine: the service hands over a socket to its VM process's own service. */
      request->requestKind = BROKER_REQUEST_HANDOFF;
      request->handoffOption = launch ? 1 : 0;
   }
   BrokerCnx *cnx = BrokerCnx_Alloc();
   if (cnx == nullptr) {
      error = RUX_LOG_ERROR(RUX_E_FAIL);
   } else if (!BrokerCnx_Connect(request, cnx)) {
      char *text = nullptr;
      int code = BrokerCnx_GetError(cnx, &text);
      Log_Message("Rux: the broker refused the VM process of %s: %d %s\n",
                  path != nullptr ? path : "", code, text != nullptr ? text : "");
      free(text);
      error = code == BROKER_ERR_REFUSED ? RUX_E_HOST_USER_PERMISSIONS
                                         : RUX_E_CANNOT_CONNECT_TO_VM;
   } else {
      PlatSocket s = BrokerCnx_TakeSocket(cnx, true);
      if (!BrokerCnx_NeedsSSL(cnx)) {
         *socket = s;
      } else if (params.host != nullptr && strlen(params.host) >= 512) {
         PlatSocket_Close(s);
         error = RUX_LOG_ERROR_MSG(RUX_E_CANNOT_CONNECT_TO_VM, "the host name is too long");
      } else {
         SSLSock *sock = SSLSock_Alloc(s, true);
         if (sock == nullptr) {
            PlatSocket_Close(s);
            error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else if (!SSLSock_Connect(sock)) {
            SSLSock_Free(sock);
            error = RUX_LOG_ERROR_MSG(RUX_E_CANNOT_CONNECT_TO_VM, "the secure connect failed");
         } else {
            *secureSocket = sock;
            *secure = true;
         }
      }
   }
   if (cnx != nullptr) {
      BrokerCnx_Free(cnx);
   }
   BrokerParams_Free(request);
   RuxVMConnFreeParams(&params);
   return error;
}

namespace {

/* Wraps the attempt's socket, installs the closed callback and reads the first header. */
RuxError
RuxVMConn_Attach(RuxVMConnRecord *record)
{
   RuxVMLive *live = record->info->live;
   if (live->socketConnection == nullptr) {
      int err = 0;
      SockConn *conn = nullptr;
      if (record->secure && record->secureSocket != nullptr) {
         conn = SockConn_AttachToSSLSock(record->secureSocket, nullptr, &err);
         if (conn != nullptr) {
            record->secureSocket = nullptr;
         }
      } else {
         PlatSocket *s = record->provided != PLAT_INVALID_SOCKET ? &record->provided
                                                                 : &record->socket;
         conn = SockConn_AttachToFd(*s, nullptr, &err);
         if (conn != nullptr) {
            *s = PLAT_INVALID_SOCKET;
         }
      }
      if (conn == nullptr) {
         return RUX_LOG_ERROR_MSG(RUX_E_CANNOT_CONNECT_TO_VM, "the socket cannot be wrapped (%d)",
                                  err);
      }
      live->socketConnection = conn;
   }
   SockConn *conn = (SockConn *)live->socketConnection;
   void *vm = (void *)(uintptr_t)record->vm;
   if (SockConn_SetErrorFn(conn, RuxVMPower_OnConnectionClosed, vm) != 0) {
      return RUX_LOG_ERROR(RUX_E_CANNOT_CONNECT_TO_VM);
   }
   /*
    * A message's header and body often arrive together: each readiness
    * callback reads on while bytes are there, rather than waiting for the
    * readiness of bytes that already arrived.
    */
   SockConn_SetReceiveTimeLimit(conn, RUX_VMCONN_RECEIVE_SLICE_US, 0);
   live->headerExpected = 1;
   if (SockConn_Recv(conn, live->header, RUX_MSG_REQUEST_HEADER_SIZE, RuxOp_OnReplyData, vm) !=
       0) {
      return RUX_LOG_ERROR(RUX_E_CANNOT_CONNECT_TO_VM);
   }
   if (SockConn_SetNoDelay(conn, true) != 0) {
      Log_Message("Rux: the connection's sends stay coalesced\n");
   }
   return RUX_OK;
}

void RuxVMConnOnWords(RuxError error, RuxOp *op, RuxHandle job);

}  // namespace

void
RuxVMConn_CompleteConnects(void *)
{
   RuxSignal_IsSet(&gConnList.event);
   for (;;) {
      RuxVMConnRecord *record;
      {
         std::lock_guard<std::mutex> guard(gConnList.lock);
         record = gConnList.head;
         if (record == nullptr) {
            break;
         }
         gConnList.head = record->next;
         record->next = nullptr;
      }
      RuxThread_Stop(record->thread);
      record->thread = nullptr;
      RuxVMInfo *info = record->info;
      RuxHandleRecord *vm = info->record;
      RuxHandle_Lock(vm);
      Log_Message("Rux: connection attempt of %s: %s\n",
                  info->configPath != nullptr ? info->configPath : "",
                  Rux_GetErrorKind(record->error));
      RuxVMLive *live = info->live;
      bool haveSocket = record->socket != PLAT_INVALID_SOCKET ||
                        record->provided != PLAT_INVALID_SOCKET || record->secureSocket != nullptr;
      if (record->error == RUX_OK && (haveSocket || live->socketConnection != nullptr)) {
         RuxError err = RuxVMConn_Attach(record);
         if (err != RUX_OK) {
            record->error = err;
            RuxVMConn_CloseSocket(info);
         }
      }
      if (live->socketConnection != nullptr) {
         uint32_t before = live->powerState;
         live->powerState &= ~(RUX_POWERSTATE_POWERED_OFF | RUX_POWERSTATE_SUSPENDED);
         if (live->powerState == 0) {
            live->powerState = RUX_POWERSTATE_RESETTING;
         }
         if (RuxVMConnServerProvider(info)) {
            live->powerState |= RUX_POWERSTATE_POWERED_ON;
         }
         (void)before;
         RuxOp *op = RuxVMConn_NewChainOp(info, RUX_VMCONN_OP_CONNECTION_WORDS, RuxVMConnOnWords);
         if (op != nullptr) {
            RuxOp_Submit(op);
            RuxHandle_Unlock(vm);
            continue;
         }
      }
      RuxHandle_Unlock(vm);
      Log_Message("Rux: the attempt ends without a connection\n");
      RuxHandle_Lock(vm);
      RuxVMConn_FinishConnect(info);
      RuxHandle_Unlock(vm);
   }
}

void
RuxVMConn_FinishConnect(RuxVMInfo *info)
{
   RuxVMConnRecord *record = RuxVMConnAttempt(info);
   if (record == nullptr) {
      RUX_LOG_ERROR_MSG(RUX_E_FAIL, "no connection attempt to finish");
      RuxVMCompleteOpen(info, RUX_E_FAIL);
      return;
   }
   RuxVMLive *live = info->live;
   RuxHandleRecord *vm = info->record;
   RuxError error = record->error;
   bool connected = live->socketConnection != nullptr ||
                    (live->powerState & RUX_POWERSTATE_POWERED_ON) != 0;
   if (connected && error != RUX_OK) {
      if (record->report) {
         RuxVMCompleteOpen(info, error);
      } else if (RuxOp *op = RuxOp_FindActive(vm, 0, nullptr)) {
         RuxOp_Finish(error, op);
      }
   } else {
      if (record->report) {
         RuxVMCompleteOpen(info, RUX_OK);
      } else if (error != RUX_OK || (live->powerState & RUX_POWERSTATE_QOR_FINISHED_INIT) != 0) {
         if (RuxOp *op = RuxOp_FindActive(vm, 0, nullptr)) {
            RuxOp_Finish(error, op);
         }
      }
      RuxOp_FailConnectionBound(vm, error);
      RuxOp_RunDeferred(&info->deferredOps, 2, true);
   }
   if (live->connectRecord == record) {
      live->connectRecord = nullptr;
   }
   RuxVMConnFreeRecord(record);
}

void
RuxVMConn_CloseSocket(RuxVMInfo *info)
{
   if (info == nullptr || info->live == nullptr || info->live->socketConnection == nullptr) {
      return;
   }
   SockConn *conn = (SockConn *)info->live->socketConnection;
   info->live->socketConnection = nullptr;
   SockConn_SetErrorFn(conn, nullptr, nullptr);
   SockConn_Close(conn);
}

/*
 *----------------------------------------------------------------------
 * The chain after a connect
 *----------------------------------------------------------------------
 */

RuxOp *
RuxVMConn_NewChainOp(RuxVMInfo *info, uint32_t opcode, RuxOpCompletionFn completion)
{
   RuxHandleRecord *host = info->host != nullptr ? info->host->record : nullptr;
   RuxOp *op = RuxOp_Alloc((int32_t)opcode, RuxOp_SendRequest, completion, host, info->record, 0);
   if (op == nullptr) {
      return nullptr;
   }
   op->request = (uint8_t *)RuxVMConn_BuildChainRequest(
      opcode, op->cookie, (uint32_t)info->live->credentialType, info->live->credentialText,
      nullptr);
   if (op->request == nullptr) {
      RuxOp_Free(op);
      return nullptr;
   }
   return op;
}

const uint8_t *
RuxVMConn_ReplyOf(RuxVMInfo *info, RuxOp *op, uint32_t *length)
{
   *length = 0;
   RuxVMLive *live = info != nullptr ? info->live : nullptr;
   if (live == nullptr || live->message == nullptr ||
       live->messageLength < RUX_MSG_REQUEST_HEADER_SIZE ||
       RuxMsg_ReadU64(live->message, RUX_REPLY_COOKIE_OFFSET) != op->cookie) {
      return nullptr;
   }
   *length = live->messageLength;
   return live->message;
}

namespace {

void RuxVMConnOnState(RuxError error, RuxOp *op, RuxHandle job);
void RuxVMConnOnKey(RuxError error, RuxOp *op, RuxHandle job);
void RuxVMConnOnUsb(RuxError error, RuxOp *op, RuxHandle job);
void RuxVMConnOnReady(RuxError error, RuxOp *op, RuxHandle job);

/* Submits the next link; false (the attempt finished) when it cannot be made. */
bool
RuxVMConnNext(RuxVMInfo *info, uint32_t opcode, RuxOpCompletionFn completion)
{
   RuxOp *op = RuxVMConn_NewChainOp(info, opcode, completion);
   if (op == nullptr) {
      if (RuxVMConnRecord *record = RuxVMConnAttempt(info)) {
         record->error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         RuxVMConn_FinishConnect(info);
      }
      return false;
   }
   RuxOp_Submit(op);
   return true;
}

/* The link's VM data, reply and attempt; false (the attempt finished) without them. */
bool
RuxVMConnLink(RuxOp *op, RuxVMInfo **info, const uint8_t **reply, uint32_t *length)
{
   *info = RuxVM_GetInfo(op->vm);
   *reply = *info != nullptr ? RuxVMConn_ReplyOf(*info, op, length) : nullptr;
   if (*info == nullptr) {
      return false;
   }
   if (RuxVMConnAttempt(*info) == nullptr || *reply == nullptr) {
      Log_Message("Rux: %s: no attempt or no reply\n", RuxMsg_GetOpcodeName(op->opcode));
      if (RuxVMConnAttempt(*info) != nullptr) {
         RuxVMConn_FinishConnect(*info);
      }
      return false;
   }
   return true;
}

/* Stores the error in the attempt and finishes it. */
void
RuxVMConnFail(RuxVMInfo *info, RuxError error)
{
   RuxVMConnRecord *record = RuxVMConnAttempt(info);
   if (record != nullptr) {
      record->error = error;
      RuxVMConn_FinishConnect(info);
   }
}

/* The state list of a state reply (length at 51, data at 55), imported. */
RuxError
RuxVMConnImportReply(RuxVMInfo *info, const uint8_t *reply, uint32_t length)
{
   const uint8_t *data = nullptr;
   uint32_t size = 0;
   if (!RuxMsg_GetCountedData(reply, length, RUX_REPLY_DATA_OFFSET, &data, &size)) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the state passes the reply");
   }
   return RuxVMPower_ImportState(info, data, size);
}

void
RuxVMConnOnWords(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info;
   const uint8_t *reply;
   uint32_t length;
   if (!RuxVMConnLink(op, &info, &reply, &length)) {
      return;
   }
   if (error == RUX_OK && length < RUX_REPLY_DATA_OFFSET + 8) {
      error = RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the connection words pass the reply");
   }
   if (error == RUX_OK) {
      info->live->connectionWords[0] = RuxMsg_ReadU32(reply, RUX_REPLY_DATA_OFFSET);
      info->live->connectionWords[1] = RuxMsg_ReadU32(reply, RUX_REPLY_DATA_OFFSET + 4);
   } else if (info->requestKey != nullptr) {
      RuxVMConnFail(info, RUX_LOG_ERROR(error));
      return;
   } else {
      Log_Message("Rux: no connection words: %s\n", Rux_GetErrorKind(error));
   }
   RuxVMConnNext(info, RUX_VMCONN_OP_GET_STATE, RuxVMConnOnState);
}

void
RuxVMConnOnState(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info;
   const uint8_t *reply;
   uint32_t length;
   if (!RuxVMConnLink(op, &info, &reply, &length)) {
      return;
   }
   if (error == RUX_OK) {
      RuxError err = RuxVMConnImportReply(info, reply, length);
      if (err != RUX_OK) {
         RuxVMConnFail(info, err);
         return;
      }
      RuxVMResetGuestInfo(info);
      RuxVMPublishGuestInfo(info);
   }
   RuxVMConnNext(info, RUX_VMCONN_OP_CREDENTIAL_KEY, RuxVMConnOnKey);
}

void
RuxVMConnOnKey(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info;
   const uint8_t *reply;
   uint32_t length;
   if (!RuxVMConnLink(op, &info, &reply, &length)) {
      return;
   }
   if (error == RUX_OK) {
      /* 51 data, 59 key length, 63 generation, 67 key. */
      const uint32_t keyAt = 67;
      uint32_t keyLength = length >= keyAt ? RuxMsg_ReadU32(reply, 59) : 0;
      if (length < keyAt || keyLength > length - keyAt) {
         RuxVMConnFail(info,
                       RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the key passes the reply"));
         return;
      }
      uint32_t generation = RuxMsg_ReadU32(reply, 63);
      if (generation != info->live->credentialKeyGeneration) {
         info->live->credentialKeyGeneration = generation;
         RuxError err = RuxVMConn_RewrapCredential(info, reply + keyAt, keyLength);
         if (err != RUX_OK) {
            RuxVMConnFail(info, err);
            return;
         }
      }
   }
   RuxVMConnNext(info, RUX_VMCONN_OP_USB_LISTS, RuxVMConnOnUsb);
}

void
RuxVMConnOnUsb(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info;
   const uint8_t *reply;
   uint32_t length;
   if (!RuxVMConnLink(op, &info, &reply, &length)) {
      return;
   }
   if (error == RUX_OK) {
      /* The lists go into the device list; the change is posted when they were read. */
      RuxUsb_OnListReply(info, reply, length, false);
   }
   if (!RuxVMConnNext(info, RUX_VMCONN_OP_READY_STATE, RuxVMConnOnReady)) {
      return;
   }
   RuxOp *powerOn = RuxOp_FindActive(info->record, 0, nullptr);
   RuxOp *resume = RuxOp_FindActive(info->record, 16, nullptr);
   if (powerOn != nullptr || (resume != nullptr && (resume->argWord & 0x8) != 0)) {
      return;   /* that operation's completion goes on */
   }
   if (RuxVMConnAttempt(info) != nullptr) {
      RuxVMConn_FinishConnect(info);
   }
}

void
RuxVMConnOnReady(RuxError error, RuxOp *op, RuxHandle)
{
   RuxVMInfo *info = RuxVM_GetInfo(op->vm);
   if (info == nullptr) {
      return;
   }
   uint32_t length = 0;
   const uint8_t *reply = RuxVMConn_ReplyOf(info, op, &length);
   if (error == RUX_OK && reply != nullptr) {
      RuxError err = RuxVMConnImportReply(info, reply, length);
      if (err != RUX_OK) {
         Log_Message("Rux: the ready state does not import: %s\n", Rux_GetErrorKind(err));
      }
      RuxVMResetGuestInfo(info);
      RuxVMPublishGuestInfo(info);
   }
   if (error == RUX_OK || RuxError_Code(error) == RUX_E_UNRECOGNIZED_COMMAND) {
      RuxVMPower_SetPoweredOn(info);
      info->live->powerState |= RUX_POWERSTATE_QOR_FINISHED_INIT;
      RuxHandle_PostEvent(info->record, RUX_EVENTTYPE_QOR_FINISHED_INIT, 0);
   }
   if (info->configText == nullptr || info->snapshotDbText == nullptr) {
      Log_Message("Rux: the VM process sent no configuration or snapshot-database text\n");
   }
   RuxVMConn_QueryToolsState(info);
   if (RuxVMConnAttempt(info) != nullptr) {
      RuxVMConn_FinishConnect(info);
   }
}

}  // namespace

void
RuxVMConn_QueryToolsState(RuxVMInfo *info)
{
   Log_Message("Rux: asking the VM process for the tools state\n");
   RuxVMResetGuestInfo(info);
   RuxOp *op = RuxVMConn_NewChainOp(info, RUX_VMCONN_OP_TOOLS_STATE, RuxVMPower_OnToolsState);
   if (op == nullptr) {
      RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      return;
   }
   RuxOp_Submit(op);
}

namespace {

void
RuxVMConnWipeFree(uint8_t *bytes, size_t length)
{
   if (bytes != nullptr) {
      memset(bytes, 0, length);
      free(bytes);
   }
}

}  // namespace

char *
RuxVMConn_SealCredential(const CryptoKey *key, const uint8_t *plain, size_t plainLength,
                         RuxError *error)
{
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t *wrapped = nullptr;
   size_t wrappedLength = 0;
   char *text = nullptr;
   CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_EncryptWithMAC(key, hmac, plain, plainLength, &wrapped, &wrappedLength);
   }
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      *error = RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   } else if (!Base64_EasyEncode(wrapped, wrappedLength, &text)) {
      *error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      text = nullptr;
   } else {
      *error = RUX_OK;
   }
   RuxVMConnWipeFree(wrapped, wrappedLength);
   return text;
}

char *
RuxVMConn_WrapAgain(CryptoKey *from, CryptoKey *to, const char *text, RuxError *error)
{
   const CryptoKeyedHash *hmac = nullptr;
   uint8_t *decoded = nullptr;
   size_t decodedLength = 0;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   char *out = nullptr;
   CryptoError cerr;
   if (from == nullptr || to == nullptr || text == nullptr) {
      *error = RUX_LOG_ERROR_MSG(RUX_E_FAIL, "a credential without its key");
   } else if ((cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac)) != CRYPTO_ERROR_SUCCESS) {
      *error = RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   } else if (!Base64_DecodeAlloc(text, &decoded, &decodedLength)) {
      *error = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
   } else if ((cerr = CryptoKey_DecryptWithMAC(from, hmac, decoded, decodedLength, &plain,
                                               &plainLength)) != CRYPTO_ERROR_SUCCESS) {
      *error = RUX_LOG_ERROR(RuxClient_TranslateStatus(cerr));
   } else {
      out = RuxVMConn_SealCredential(to, plain, plainLength, error);
   }
   RuxVMConnWipeFree(decoded, decodedLength);
   RuxVMConnWipeFree(plain, plainLength);
   return out;
}

RuxError
RuxVMConn_RewrapCredential(RuxVMInfo *info, const uint8_t *keyData, uint32_t length)
{
   RuxVMLive *live = info->live;
   CryptoKey *newKey = nullptr;
   if (CryptoKey_Import((const char *)keyData, length, nullptr, &newKey) != CRYPTO_ERROR_SUCCESS) {
      Log_Message("Rux: the credential key does not import; the credential keeps no key\n");
      newKey = nullptr;
   }
   RuxError error = RUX_OK;
   if (newKey != nullptr && live->credentialText != nullptr) {
      char *text = RuxVMConn_WrapAgain(live->credentialKey, newKey, live->credentialText, &error);
      if (text != nullptr) {
         Util_ZeroFreeString(live->credentialText);
         live->credentialText = text;
      }
   }
   CryptoKey_Release(live->credentialKey);
   live->credentialKey = newKey;
   return error;
}

RuxError
RuxVMConn_KeepCredential(RuxVMInfo *info, CryptoKey *wrapKey, char **credential, int32_t type)
{
   RuxVMLive *live = info->live;
   RuxError error = RUX_OK;
   char *text = RuxVMConn_WrapAgain(wrapKey, live->credentialKey, *credential, &error);
   Util_ZeroFreeString(*credential);
   *credential = nullptr;
   if (text == nullptr) {
      return error;
   }
   Util_ZeroFreeString(live->credentialText);
   live->credentialText = text;
   live->credentialType = type;
   return RUX_OK;
}

/*
 *----------------------------------------------------------------------
 * Reading the connection
 *----------------------------------------------------------------------
 */

namespace {

/* Where the data of a connection nobody owns any more goes until it closes. */
uint8_t gDiscard[2];

void
RuxVMConnDiscard(SockConn *conn, void *data)
{
   if (SockConn_GetState(conn) != SOCKCONN_STATE_CLOSED) {
      SockConn_Recv(conn, gDiscard, sizeof gDiscard, RuxOp_OnReplyData, data);
   }
}

/* Hands a complete message to its event dispatch or to the operation it answers. */
void
RuxVMConnDispatch(RuxVMInfo *info, SockConn *conn, bool *closed)
{
   RuxVMLive *live = info->live;
   const uint8_t *msg = live->message;
   uint32_t length = live->messageLength;
   if ((msg[22] & RUX_MSGFLAG_EVENT) != 0) {
      RuxVMHandleEvent(info);
      return;
   }
   uint64_t cookie = RuxMsg_ReadU64(msg, RUX_REPLY_COOKIE_OFFSET);
   RuxOp *op = RuxOp_FindByCookie((uint32_t)cookie, (uint32_t)(cookie >> 32));
   if (op == nullptr || op->vm != info->record) {
      Log_Message("Rux: a reply for no operation (cookie %llu)\n", (unsigned long long)cookie);
      return;
   }
   RuxError error = RuxMsg_ReadU32(msg, RUX_REPLY_ERROR_OFFSET);
   if (RuxClient_GetVerbosity() > 0) {
      Log_Message("Rux: reply to %s (cookie %llu): %u\n", RuxMsg_GetOpcodeName(op->opcode),
                  (unsigned long long)cookie, (unsigned)error);
   }
   if (error == RUX_OK && (op->opcode == RUX_OPCODE_POWER_OFF || op->opcode == RUX_OPCODE_SUSPEND) &&
       (op->argWord & 0x8) == 0) {
      return;   /* these finish when the state is seen */
   }
   bool closeConnection = false;
   RuxVMOnPowerReply(info, op, msg, length, &closeConnection);
   RuxOp_Finish(error, op);
   if (closeConnection && live->socketConnection == conn &&
       SockConn_GetState(conn) != SOCKCONN_STATE_CLOSED) {
      Log_Message("Rux: the VM process goes away; closing its connection\n");
      RuxVMConn_CloseSocket(info);
      *closed = true;
   }
}

}  // namespace

void
RuxOp_OnReplyData(void *buffer, int count, SockConn *conn, void *data)
{
   RuxHandle handle = (RuxHandle)(uintptr_t)data;
   RuxVMInfo *info = nullptr;
   RuxHandleRecord *record = buffer == gDiscard
                                ? nullptr
                                : RuxHandle_Lookup(handle, RUX_HANDLETYPE_VM, (void **)&info);
   if (record == nullptr || info == nullptr || info->live == nullptr ||
       info->live->socketConnection != conn) {
      RuxVMConnDiscard(conn, data);
      return;
   }
   RuxHandle_Lock(record);
   RuxVMLive *live = info->live;
   bool closed = false;
   bool complete = false;
   if (live->headerExpected) {
      if (RuxMsg_ValidateReplyHeader(live->header, (size_t)count) != RUX_OK) {
         Log_Message("Rux: a message with a bad header is dropped\n");
      } else {
         RuxCommonHeader header;
         memcpy(&header, live->header, sizeof header);
         uint32_t total = header.totalMessageLength;
         free(live->message);
         live->message = (uint8_t *)malloc(total);
         live->messageLength = total;
         if (live->message == nullptr) {
            RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
         } else {
            memcpy(live->message, live->header, RUX_MSG_REQUEST_HEADER_SIZE);
            if (total > RUX_MSG_REQUEST_HEADER_SIZE) {
               live->headerExpected = 0;
               if (SockConn_Recv(conn, live->message + RUX_MSG_REQUEST_HEADER_SIZE,
                                 (int)(total - RUX_MSG_REQUEST_HEADER_SIZE), RuxOp_OnReplyData,
                                 data) == 0) {
                  RuxHandle_Unlock(record);
                  return;
               }
               Log_Message("Rux: the body of a message cannot be read\n");
            } else {
               complete = true;
            }
         }
      }
   } else if (live->message != nullptr &&
              buffer == live->message + RUX_MSG_REQUEST_HEADER_SIZE &&
              (uint32_t)count + RUX_MSG_REQUEST_HEADER_SIZE == live->messageLength) {
      complete = true;
   } else {
      Log_Message("Rux: a body without its header is dropped\n");
   }
   if (complete) {
      RuxVMConnDispatch(info, conn, &closed);
   }
   free(live->message);
   live->message = nullptr;
   live->messageLength = 0;
   if (!closed && live->socketConnection == conn &&
       SockConn_GetState(conn) != SOCKCONN_STATE_CLOSED) {
      live->headerExpected = 1;
      SockConn_Recv(conn, live->header, RUX_MSG_REQUEST_HEADER_SIZE, RuxOp_OnReplyData, data);
   }
   RuxHandle_Unlock(record);
}
