/*
 * vmVmdb.cpp --
 *
 *    The VM process's VMDB link (see vmVmdb.h): set-up and teardown of its
 *    database, poll objects and three long-lived contexts, the connection
 *    argument, the host connection over the launcher's pipe, attaching
 *    connections, the per-call contexts with their wait hook, the start
 *    values, the execution state and the idle flag, and the pending
 *    request with its status.
 *
 *    The VM's own tree is the element "#qor" of the VM list, so a host
 *    mounts it as one of its machines ("/vm/#N/" over "/vm/#qor/").
 */
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/endpoint/endpoint.h"
#include "qor/vmdbLink/stateCodes.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "qor/vmdbLink/vmVmdbInt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/textUtil.h"
#include "misc/base64.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"
#include "platform/platAccessControl.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "ssl/sockConn.h"
#include "ssl/sslSock.h"
#include "string/str.h"
#include "user/msg.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbSecure.h"
#include "vmdb/vmdbWait.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

/* The VM root: the format over the short name. */
const char kVmRootFormat[] = "/vm/#%s/";
const char kShortName[] = "qor";
/* The third context's path below the VM root. */
const char kThirdPath[] = "qor/";
/* The access rules of the database lie below this path. */
const char kAccessBase[] = "/access/";
const char kPipePrefix[] = "\\\\.\\pipe\\";

/* Nodes below the VM root (declared by the VM tree's schema). */
const char kExecState[] = "qor/execState/val";
/* The execution state's outstanding request (a reference to its element). */
const char kExecRequest[] = "qor/execState/new";
const char kExecRequestDir[] = "qor/execState/new/";
const char kExecStateDir[] = "qor/execState/";
const char kIdle[] = "qor/idle";
const char kRunRecordId[] = "qor/id";
const char kStartTime[] = "qor/startTime";
const char kPid[] = "qor/pid";
const char kPublicKey[] = "qor/security/publicKey";
const char kCfgPath[] = "cfgPath";
const char kReadOnlyCfg[] = "qor/readOnlyCfg";
const char kProductKind[] = "qor/productCompatibility";
const char kPowerOffAction[] = "qor/snapshot/powerOffActionEnabled";
const char kPresent[] = "present";
const char kProgressState[] = "status";
const char kBusyOp[] = "busyOp";
/* The request element's nodes. */
const char kReqStatus[] = "status";
const char kReqErrorId[] = "status/error/id";
const char kReqErrorText[] = "status/error/text";
const char kReqStateRef[] = "../../new";
/* The words of a request's status. */
const char kStatusInProgress[] = "progress";
const char kStatusDone[] = "done";
const char kStatusCanceled[] = "canceled";
const char kStatusError[] = "error";
const char kProgressFinished[] = "running";
const char kProductWord[] = "hosted";
/* The power-off actions that do nothing, and the hardware version that can carry one out. */
const char kNoActionKeep[] = "keep";
const char kNoActionDefault[] = "default";
const int32_t kPowerOffActionMinHwVersion = 4;

/* Connection argument keys. */
const char kKeyPipe[] = "pipe=";
const char kKeyLog[] = "log=";
const char kKeyHostMsgs[] = "hostMsgs=";
const char kKeyPeer[] = "peer=";

const uint32_t kHostConnectDefaultMs = 60000;
/* How long the host may take to connect before the wait is said on stderr. */
const uint32_t kHostConnectQuietMs = 3000;

struct VmVmdbPending {
   bool active;
   char path[VMDB_PATH_SIZE];
   char errorText[4096];
};

struct VmVmdbState {
   VmdbDb *db;
   VmdbPoll *poll;
   VmdbPoll *devicePoll;
   char *vmRoot;
   VmdbCtx *mainCtx;
   VmdbCtx *deviceCtx;
   VmdbCtx *thirdCtx;
   char *configPath;
   VmVmdbConnectParams params;
   VmVmdbPending pending;
   bool powerOffActionFlag;
   bool skipPoweredOff;
   bool runRecordIdKnown;
   int32_t runRecordId;
   bool socketsStarted;
   bool idle = true;
   uint8_t guestRequestState;   /* the request handlers' byte that a revert clears */
   CryptoKey *hostLinkKey;       /* a reference, or NULL: protects what the host hands over */
};

VmVmdbState vmVmdb;

/* The request handlers' part of the link; until they register it, nothing. */
const VmVmdbLinkOps kNoLinkOps = {};
const VmVmdbLinkOps *linkOps = &kNoLinkOps;
const VmVmdbMachineOps kNoMachineOps = {};
const VmVmdbMachineOps *machineOps = &kNoMachineOps;
/* Carries out a power-off action word; none until the snapshot code installs it. */
VmVmdbPowerOffActionFn powerOffAction = nullptr;

/* Frees a context made by the link. */
void
VmVmdbFreeCtx(VmdbCtx **ctx)
{
   if (*ctx != nullptr) {
      Vmdb_PollUnregister(*ctx);
      Vmdb_FreeCtx(*ctx);
      *ctx = nullptr;
   }
}

/* The state word of the progress record that means no operation is under way. */
VmdbError
VmVmdbSetStartValues(VmdbCtx *ctx, const char *configPath)
{
   VmdbError rc = Vmdb_Set(ctx, kProgressState, kProgressFinished);
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, kCfgPath, configPath);
   }
   if (rc >= 0) {
      /* Missing, read-only or not ours to write: the configuration cannot be written back. */
      PlatFileAttributeData attributes;
      bool writable = false;
      if (!PlatFile_GetAttributesEx(configPath, &attributes) ||
          (attributes.attributes & PLAT_FILE_ATTRIBUTE_READONLY) != 0 ||
          !PlatFile_AccessCheck(configPath, PLAT_GENERIC_WRITE, &writable) || !writable) {
         rc = Vmdb_SetBool(ctx, kReadOnlyCfg, true);
      }
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, kProductKind, kProductWord);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, kPid, (int32_t)getpid());
   }
   if (rc >= 0) {
      rc = Vmdb_Unset(ctx, kBusyOp);
   }
   if (rc >= 0) {
      rc = Vmdb_SetBool(ctx, kPowerOffAction, false);
   }
   if (rc >= 0) {
      rc = Vmdb_SetBool(ctx, kPresent, true);
   }
   return rc;
}

/*
 * The host-link pair of this run: a fresh RSA-2048 pair, the longest
 * step of the start by far (a prime search of random length). It is made
 * on a thread of its own from the start of VmVmdb_Init, so that the
 * database, the schema, the access policy and the start values are set
 * up beside it, and its publication waits for it. The thread calls the
 * crypto layer only (its random source and OpenSSL binding are safe on
 * any thread) and is joined on every way out of VmVmdb_Init: by
 * VmVmdbTakeHostLinkPair at the publication, or by
 * VmVmdbDropHostLinkPair on the way out of a failed set-up.
 */
struct HostLinkPair {
   std::thread maker;           /* running or done, until joined */
   bool begun = false;          /* a maker was started (else the pair is made when taken) */
   CryptoKey *key = nullptr;    /* the maker's result (a reference), NULL when it failed */
};

HostLinkPair hostLinkPair;

/* A fresh pair, or NULL when the cipher cannot be loaded or the generation fails. */
CryptoKey *
VmVmdbMakeHostLinkPair(void)
{
   const CryptoCipher *rsa = nullptr;
   CryptoKey *key = nullptr;
   if (CryptoCipher_FromString("RSA-2048", &rsa) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Generate(rsa, &key) != CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   return key;
}

/* Joins the maker, if one runs, and forgets a pair nobody took. */
void
VmVmdbDropHostLinkPair(void)
{
   if (hostLinkPair.maker.joinable()) {
      hostLinkPair.maker.join();
   }
   CryptoKey_Release(hostLinkPair.key);
   hostLinkPair.key = nullptr;
   hostLinkPair.begun = false;
}

/* Starts making the pair; without a thread it is made when taken. */
void
VmVmdbBeginHostLinkPair(void)
{
   VmVmdbDropHostLinkPair();
   try {
      hostLinkPair.maker = std::thread([] { hostLinkPair.key = VmVmdbMakeHostLinkPair(); });
      hostLinkPair.begun = true;
   } catch (const std::system_error &) {
      Log_Message("VMDB: no thread for the host-link key: it is made in turn.\n");
   }
}

/* The pair begun by VmVmdbBeginHostLinkPair once it is made (the caller's reference), or NULL. */
CryptoKey *
VmVmdbTakeHostLinkPair(void)
{
   if (hostLinkPair.maker.joinable()) {
      hostLinkPair.maker.join();
   }
   CryptoKey *key = hostLinkPair.begun ? hostLinkPair.key : VmVmdbMakeHostLinkPair();
   hostLinkPair.key = nullptr;
   hostLinkPair.begun = false;
   return key;
}

/*
 * Publishes the host-link pair: the private key becomes the host-link key
 * and the public one is published at "qor/security/publicKey", so that
 * what the host hands over (the passwords of a password change, the key
 * ring) is sealed to it and crosses VMDB encrypted. Published before the
 * host connection is served, so the host sees it before any request of
 * the process. Without a pair (the cipher cannot be loaded) the host's
 * values come as plain Base64, which the log says.
 */
VmdbError
VmVmdbPublishHostLinkKey(VmdbCtx *ctx)
{
   CryptoKey *key = VmVmdbTakeHostLinkPair();
   CryptoKey *publicKey = nullptr;
   char *text = nullptr;
   size_t length = 0;
   VmdbError rc = VMDB_S_OK;
   if (key == nullptr || CryptoKey_GetPublicKey(key, &publicKey) != CRYPTO_ERROR_SUCCESS ||
       CryptoKey_Export(publicKey, nullptr, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      Log_Warning("VMDB: no host-link key: values from the host come unsealed.\n");
   } else {
      rc = Vmdb_Set(ctx, kPublicKey, text);
      if (rc >= 0) {
         VmVmdb_SetHostLinkKey(key);
      }
   }
   free(text);
   CryptoKey_Release(publicKey);
   CryptoKey_Release(key);
   return rc;
}

}  // namespace

VmdbError
VmVmdb_ResolveExecRequest(const char *value, char *request)
{
   request[0] = '\0';
   if (value == nullptr || value[0] == '\0') {
      return VMDB_S_OK;
   }
   if (vmVmdb.vmRoot == nullptr) {
      return VMDB_E_FAIL;
   }
   /* A relative reference is relative to the node that holds it (as a mount writes it). */
   char base[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_MakeAbsPath(vmVmdb.vmRoot, kExecRequestDir, base);
   if (rc < 0) {
      return rc;
   }
   /* A peer names the element in its own namespace: keep the part below the machine. */
   const char *below = strstr(value, kExecStateDir);
   if (value[0] == '/' && below != nullptr &&
       strncmp(value, vmVmdb.vmRoot, strlen(vmVmdb.vmRoot)) != 0) {
      return Vmdb_MakeAbsPath(vmVmdb.vmRoot, below, request);
   }
   return Vmdb_MakeAbsPath(base, value, request);
}

namespace {

/*
 * The absolute path of the outstanding execution-state request into
 * request (VMDB_PATH_SIZE bytes), "" when none is outstanding.
 */
VmdbError
VmVmdbReadExecRequest(VmdbCtx *ctx, char *request)
{
   char value[VMDB_PATH_SIZE] = "";
   VmdbError rc = Vmdb_Get(ctx, kExecRequest, value, sizeof value);
   request[0] = '\0';
   return rc >= 0 ? VmVmdb_ResolveExecRequest(value, request) : rc;
}

/* Stores the access rules of a stream below the policy's base path, in one transaction. */
VmdbError
VmVmdbLoadAccessRules(FILE *stream)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, "/", &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
   }
   if (rc >= 0) {
      rc = VmdbSecPolicy_LoadFile(ctx, stream, kAccessBase);
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}

/* The connection record's watch: the peer of a connection went away. */
void
VmVmdbConnectionWatch(void *clientData, VmdbChange *changes)
{
   (void)clientData;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_UNSET || (c->value != nullptr && atoi(c->value) < 0)) {
         Log_Message("VMDB: the connection \"%s\" has gone.\n", c->path);
         if (machineOps->hostConnectionLost != nullptr) {
            machineOps->hostConnectionLost();
         }
      }
   }
}

}  // namespace

bool
VmVmdb_ServeConnection(PlatPipe *pipe, const char *peerPath)
{
   if (!VmVmdb_AttachConnection(reinterpret_cast<uintptr_t>(pipe), false, false, peerPath,
                                VMVMDB_CNX_KIND, true)) {
      Log_Warning("VMDB: the host connection cannot be attached.\n");
      return false;
   }
   /* The host's user interfaces answer the messages from here on. */
   if (linkOps->hostAttached != nullptr) {
      linkOps->hostAttached();
   }
   return true;
}

namespace {

/*
 * The launching host's pipe, created and taking connections (a host may
 * connect from now on; it is served by VmVmdbAwaitHost), with its full
 * name in *fullName (the caller's); NULL, logged, when it cannot be made.
 */
PlatPipe *
VmVmdbCreateHostPipe(const char *pipeName, const char *peerPath, char **fullName)
{
   char *name = strncasecmp(pipeName, kPipePrefix, sizeof kPipePrefix - 1) == 0
                   ? Str_FormatAllocOrDie(nullptr, "%s", pipeName)
                   : Str_FormatAllocOrDie(nullptr, "%s%s", kPipePrefix, pipeName);
   Log_Message("VMDB: serving the host over \"%s\" (peer \"%s\").\n", name,
               peerPath != nullptr ? peerPath : "");
   /* The product's group, the Administrators and the current user get all access. */
   PlatPipe *pipe = Endpoint_CreateGroupPipe(name, true, "VMDB");
   if (pipe == nullptr) {
      Log_Warning("VMDB: the pipe \"%s\" cannot be created (error %u).\n", name,
                  (unsigned)PlatError_GetLast());
      free(name);
      return nullptr;
   }
   *fullName = name;
   return pipe;
}

/*
 * Waits on the host pipe made by VmVmdbCreateHostPipe for the host and
 * serves it. Takes the pipe and the name over: false, with both closed,
 * when the host does not come.
 */
bool
VmVmdbAwaitHost(PlatPipe *pipe, char *name, const char *peerPath)
{
   uint32_t waitMs = (uint32_t)Config_GetLong((int32_t)kHostConnectDefaultMs,
                                              "vmdb.hostConnectTimeout");
   Log_Message("VMDB: waiting at most %u ms for the host.\n", waitMs);
   /*
    * A host normally connects at once. Only a wait that grows long is said
    * on the terminal (nothing else shows why the process sits still): after
    * kHostConnectQuietMs, or half the limit when that is shorter.
    */
   uint32_t quietMs = std::min(kHostConnectQuietMs, waitMs / 2);
   /* A host that connected before a wait began is served at once. */
   auto waitForHost = [pipe](uint32_t ms) {
      return PlatPipe_WaitForClient(pipe, ms) || PlatError_GetLast() == ERROR_PIPE_CONNECTED;
   };
   bool connected = waitForHost(quietMs);
   if (!connected && PlatError_GetLast() == ERROR_SEM_TIMEOUT) {
      fprintf(stderr, "pelqar-qor: waiting at most %u s for the host to connect to \"%s\".\n",
              (waitMs + 999) / 1000, name);
      connected = waitForHost(waitMs - quietMs);
   }
   if (!connected) {
      Log_Warning("VMDB: the host did not connect to \"%s\" (error %u).\n", name,
                  (unsigned)PlatError_GetLast());
      fprintf(stderr, "pelqar-qor: no host connected to \"%s\"; the process ends.\n", name);
      PlatPipe_Close(pipe);
      free(name);
      return false;
   }
   free(name);
   return VmVmdb_ServeConnection(pipe, peerPath);
}

}  // namespace

bool
VmVmdb_ServePipe(const char *pipeName, const char *peerPath)
{
   char *name = nullptr;
   PlatPipe *pipe = VmVmdbCreateHostPipe(pipeName, peerPath, &name);
   return pipe != nullptr && VmVmdbAwaitHost(pipe, name, peerPath);
}


void
VmVmdb_Trampoline(void *clientData, void *value, VmdbChange *changes)
{
   /* The registered value is the path callback. */
   if (value != nullptr) {
      reinterpret_cast<VmVmdbPathFn>(value)(clientData, changes);
   }
}

/*
 *----------------------------------------------------------------------
 * Connection argument
 *----------------------------------------------------------------------
 */

char *
ConnArg_GetValue(const char *text, const char *key)
{
   if (text == nullptr || key == nullptr) {
      return nullptr;
   }
   size_t keyLength = strlen(key);
   const char *entry = text;
   while (*entry != '\0') {
      while (*entry == ' ' || *entry == '\t') {
         entry++;
      }
      const char *end = strchr(entry, ';');
      size_t length = end != nullptr ? (size_t)(end - entry) : strlen(entry);
      if (length >= keyLength && strncmp(entry, key, keyLength) == 0) {
         return Str_FormatAllocOrDie(nullptr, "%.*s", (int)(length - keyLength),
                                     entry + keyLength);
      }
      if (end == nullptr) {
         break;
      }
      entry = end + 1;
   }
   return nullptr;
}

int
VmVmdb_ParseConnectArgs(const char *configPath, const char *connectArg)
{
   VmVmdb_SetConfigPath(configPath);
   VmVmdbConnectParams *p = &vmVmdb.params;
   free(p->peerPath);
   memset(p, 0, sizeof *p);
   char *pipe = ConnArg_GetValue(connectArg, kKeyPipe);
   if (pipe != nullptr && strlen(pipe) <= VMVMDB_PIPE_NAME_MAX) {
      Str_CopyBounded(p->pipeName, pipe, sizeof p->pipeName);
   }
   free(pipe);
   char *value = ConnArg_GetValue(connectArg, kKeyLog);
   p->logValue = value != nullptr ? atoi(value) : -1;
   free(value);
   value = ConnArg_GetValue(connectArg, kKeyHostMsgs);
   p->hostHandlesMessages = value != nullptr ? atoi(value) : 0;
   free(value);
   p->peerPath = ConnArg_GetValue(connectArg, kKeyPeer);
   Log_Message("VMDB: connection pipe \"%s\", log value %d, host messages %d.\n", p->pipeName,
               p->logValue, p->hostHandlesMessages);
   return 0;
}

const VmVmdbConnectParams *
VmVmdb_GetConnectParams(void)
{
   return &vmVmdb.params;
}

const char *
VmVmdb_GetConfigPath(void)
{
   return vmVmdb.configPath;
}

void
VmVmdb_SetConfigPath(const char *path)
{
   if (path == vmVmdb.configPath) {
      return;
   }
   free(vmVmdb.configPath);
   vmVmdb.configPath = path != nullptr ? Str_FormatAllocOrDie(nullptr, "%s", path) : nullptr;
}

/*
 *----------------------------------------------------------------------
 * Contexts and the wait hook
 *----------------------------------------------------------------------
 */

void
VmVmdb_WaitHook(int32_t *remainingMs)
{
   /*
    * The main class, which the link's poll objects share: connections and
    * deliveries go on, and so do the main class's timers.
    */
   const int pollClass = POLL_CS_MAIN;
   if (remainingMs == nullptr || *remainingMs < 0) {
      Poll_LoopOnce(pollClass, 1000000, nullptr);
      return;
   }
   int64_t limitUs = (int64_t)*remainingMs * 1000;
   uint64_t before = Hostinfo_SystemTimerUs();
   Poll_LoopOnce(pollClass, limitUs < 1000000 ? limitUs : 1000000, nullptr);
   uint64_t elapsedMs = (Hostinfo_SystemTimerUs() - before) / 1000;
   *remainingMs = elapsedMs >= (uint64_t)*remainingMs ? 0 : *remainingMs - (int32_t)elapsedMs;
}

VmdbError
VmVmdb_AllocCtxEx(const char *path, VmdbCallbackFn fn, VmdbCtx **ctx, void *clientData)
{
   *ctx = nullptr;
   if (vmVmdb.db == nullptr) {
      return VMDB_E_NULL;
   }
   VmdbCtx *c = nullptr;
   VmdbError rc = Vmdb_AllocCtx(vmVmdb.db, &c);
   if (rc >= 0) {
      rc = Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLER_WORD,
                            reinterpret_cast<uintptr_t>(&VmVmdb_WaitHook));
   }
   if (rc >= 0) {
      /* The process's own contexts are not judged by the access rules its peers are. */
      rc = Vmdb_SetCtxParam(c, VMDB_CTXPARAM_POLICY_BYPASS, 1);
   }
   if (rc >= 0 && fn != nullptr) {
      rc = Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_FN, reinterpret_cast<uintptr_t>(fn));
      if (rc >= 0) {
         rc = Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_CTX,
                               reinterpret_cast<uintptr_t>(clientData));
      }
      if (rc >= 0) {
         rc = Vmdb_PollRegister(c, vmVmdb.poll);
      }
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(c, path);
   }
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_AllocCtxEx", path, rc);
      VmVmdbFreeCtx(&c);
      return rc;
   }
   *ctx = c;
   return VMDB_S_OK;
}

VmdbError
VmVmdb_AllocCtxAtPath(VmdbCallbackFn fn, void *clientData, const char *path, VmdbCtx **ctx)
{
   return VmVmdb_AllocCtxEx(path, fn, ctx, clientData);
}

VmdbError
VmVmdb_AllocCtx(VmdbCallbackFn fn, void *clientData, VmdbCtx **ctx)
{
   return VmVmdb_AllocCtxAtPath(fn, clientData, vmVmdb.vmRoot != nullptr ? vmVmdb.vmRoot : "/",
                                ctx);
}

VmdbError
VmVmdb_AllocCtxForward(VmdbCallbackFn fn, void *clientData, VmdbCtx **ctx)
{
   return VmVmdb_AllocCtx(fn, clientData, ctx);
}

VmdbCtx *
VmVmdb_GetMainCtx(void)
{
   return vmVmdb.mainCtx;
}

VmdbDb *
VmVmdb_GetDb(void)
{
   return vmVmdb.db;
}

const char *
VmVmdb_GetVmRoot(void)
{
   return vmVmdb.vmRoot;
}

void
VmVmdb_GetRootPath(char *out)
{
   Str_CopyBounded(out, vmVmdb.vmRoot != nullptr ? vmVmdb.vmRoot : "", VMDB_PATH_SIZE);
}

VmdbError
VmVmdb_PasswordChangeDone(bool succeeded)
{
   return VmVmdb_WithCtx("VmVmdb_PasswordChangeDone", "the password change", true,
                              [succeeded](VmdbCtx *ctx) {
      VmdbError rc = Vmdb_SetBool(ctx, "qor/security/passwordChangeComplete/succeeded",
                                  succeeded);
      return rc < 0 ? rc : Vmdb_SetBool(ctx, "qor/security/passwordChangeComplete/toggle", true);
   });
}

bool
VmVmdb_RequestKeyCache(uint8_t **data, size_t *length)
{
   static const char kToggle[] = "qor/security/keyLocatorCacheRequest/toggle";
   static const char kData[] = "qor/security/keyLocatorCacheRequest/data";
   const int32_t waitMs = 15000;
   *data = nullptr;
   *length = 0;
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return false;
   }
   char *text = nullptr;
   VmdbError rc = Vmdb_SetBool(ctx, kToggle, true);
   if (rc >= 0) {
      rc = Vmdb_WaitForValue(ctx, kData, "", false, waitMs);
   }
   (void)Vmdb_Unset(ctx, kToggle);
   if (rc == VMDB_S_OK) {
      rc = Vmdb_GetAlloc(ctx, nullptr, kData, &text);
      (void)Vmdb_Unset(ctx, kData);
   } else if (rc == VMDB_S_FALSE) {
      Log_Message("VMDB: the host sent no key-locator cache.\n");
   }
   bool ok = rc == VMDB_S_OK && text != nullptr && VmVmdb_UnsealHostValue(text, data, length);
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_RequestKeyCache", "the key-locator cache", rc);
   }
   if (text != nullptr) {
      explicit_bzero(text, strlen(text));
      free(text);
   }
   Vmdb_FreeCtx(ctx);
   return ok;
}

bool
VmVmdb_UnsealHostValue(const char *text, uint8_t **data, size_t *length)
{
   *data = nullptr;
   *length = 0;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   if (!Base64_DecodeAlloc(text, &sealed, &sealedLength)) {
      return false;
   }
   if (vmVmdb.hostLinkKey == nullptr) {
      *data = sealed;
      *length = sealedLength;
      return true;
   }
   /* Protected with the host-link key: decrypt and verify, then drop the sealed copy. */
   const CryptoKeyedHash *mac = nullptr;
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   bool ok = CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) == CRYPTO_ERROR_SUCCESS &&
             CryptoKey_DecryptWithMAC(vmVmdb.hostLinkKey, mac, sealed, sealedLength, &plain,
                                      &plainLength) == CRYPTO_ERROR_SUCCESS;
   explicit_bzero(sealed, sealedLength);
   free(sealed);
   if (!ok) {
      Log_Message("VMDB: a value from the host does not open with the host-link key.\n");
      return false;
   }
   *data = plain;
   *length = plainLength;
   return true;
}

void
VmVmdb_SetHostLinkKey(CryptoKey *key)
{
   CryptoKey_Release(vmVmdb.hostLinkKey);
   vmVmdb.hostLinkKey = key != nullptr ? CryptoKey_Clone(key) : nullptr;
}

/*
 *----------------------------------------------------------------------
 * Set-up, start and teardown
 *----------------------------------------------------------------------
 */

VmdbError
VmVmdb_InitSecurity(const char *accessFile)
{
   /*
    * One sub-policy judges every path. Its standing rules put the whole
    * tree in one group and grant the principal the peers connect as the
    * right to read and change it; an access file adds its own rules. The
    * process's own contexts bypass the policy (VmVmdb_AllocCtxAtPath).
    */
   static const char kStandingRules[] = "tree = \"/\"\n"
                                        "host = " VMVMDB_PEER_USER_RULE "\n"
                                        "grant = \"host:tree:write\"\n";
   VmdbSecPolicy *policy = VmdbSecPolicy_Create(vmVmdb.db, kAccessBase);
   if (policy == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   policy->attach(policy);
   VmdbError rc = VmdbSecPolicy_AddSubPolicy(policy, kAccessBase);
   if (rc >= 0) {
      rc = VmdbSecPolicy_AddMapping(policy, kAccessBase, "/", "/");
   }
   if (rc >= 0) {
      rc = Vmdb_SetSecPolicy(vmVmdb.db, policy);
   }
   if (rc >= 0) {
      rc = VmdbSecPolicy_PollRegister(policy, vmVmdb.poll);
   }
   policy->release(policy);   /* the database holds it from here on */
   FILE *standing = rc >= 0 ? fmemopen(const_cast<char *>(kStandingRules),
                                       sizeof kStandingRules - 1, "r")
                            : nullptr;
   if (rc >= 0) {
      rc = standing == nullptr ? VMDB_E_NO_MEMORY : VmVmdbLoadAccessRules(standing);
   }
   if (standing != nullptr) {
      fclose(standing);
   }
   if (rc < 0 || accessFile == nullptr || *accessFile == '\0') {
      return rc;
   }
   Log_Warning("VMDB: access entries from \"%s\".\n", accessFile);
   FILE *f = fopen(accessFile, "r");
   if (f == nullptr) {
      Log_Warning("VMDB: the access file \"%s\" cannot be opened.\n", accessFile);
      return VMDB_E_FAIL;
   }
   rc = VmVmdbLoadAccessRules(f);
   fclose(f);
   return rc;
}

VmdbError
VmVmdb_PublishStartState(const char *configPath)
{
   return VmVmdb_WithCtx("VmVmdb_PublishStartState", "the start values", true,
                              [configPath](VmdbCtx *ctx) {
      return VmVmdbSetStartValues(ctx, configPath != nullptr ? configPath : "");
   });
}

bool
VmVmdb_Init(const char *connectArg, const char *fullConfigPath)
{
   VmdbError rc = VMDB_S_OK;
   const char *step = "sockets";
   VmVmdbBeginHostLinkPair();
   if (!Sock_Init()) {
      Log_Warning("VMDB: the sockets cannot start (error %u).\n", (unsigned)PlatError_GetLast());
      VmVmdbDropHostLinkPair();
      return false;
   }
   vmVmdb.socketsStarted = true;
   VmdbStream_ModuleInit();
   VmVmdb_ParseConnectArgs(fullConfigPath, connectArg);

   const uint32_t classes[4] = {3, 0, 0, 0};
   vmVmdb.poll = VmdbPoll_Alloc(classes);
   if (vmVmdb.poll == nullptr) {
      rc = VMDB_E_NO_MEMORY;
      step = "the poll object";
   }
   if (rc >= 0) {
      step = "the database";
      rc = Vmdb_AllocDb(&vmVmdb.db);
   }
   if (rc >= 0) {
      Vmdb_SetDbMode(vmVmdb.db, 1);
      step = "the VM schema";
      rc = VmdbSchema_DeclareQorDb(vmVmdb.db);
   }
   if (rc >= 0) {
      step = "the access control";
      char *file = Config_GetString(nullptr, "vmdb.accessFile");
      rc = VmVmdb_InitSecurity(file);
      free(file);
   }
   if (rc >= 0) {
      vmVmdb.vmRoot = Str_FormatAllocOrDie(nullptr, kVmRootFormat, kShortName);
      step = "the main context";
      rc = VmVmdb_AllocCtxAtPath(VmVmdb_Trampoline, nullptr, vmVmdb.vmRoot, &vmVmdb.mainCtx);
   }
   if (rc >= 0) {
      /* The virtual CPUs' classes have no poll object of their own: the first one serves. */
      vmVmdb.devicePoll = VmdbPoll_Alloc(classes);
      step = "the device context";
      rc = vmVmdb.devicePoll == nullptr ? VMDB_E_NO_MEMORY : Vmdb_AllocCtx(vmVmdb.db,
                                                                           &vmVmdb.deviceCtx);
      if (rc >= 0) {
         rc = Vmdb_SetCtxParam(vmVmdb.deviceCtx, VMDB_CTXPARAM_POLICY_BYPASS, 1);
      }
      if (rc >= 0) {
         rc = Vmdb_SetCtxParam(vmVmdb.deviceCtx, VMDB_CTXPARAM_CALLBACK_FN,
                               reinterpret_cast<uintptr_t>(&VmVmdb_Trampoline));
      }
      if (rc >= 0) {
         rc = Vmdb_PollRegister(vmVmdb.deviceCtx, vmVmdb.devicePoll);
      }
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(vmVmdb.deviceCtx, vmVmdb.vmRoot);
      }
   }
   if (rc >= 0) {
      step = "the third context";
      char *path = Str_FormatAllocOrDie(nullptr, "%s%s", vmVmdb.vmRoot, kThirdPath);
      rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, path, &vmVmdb.thirdCtx);
      free(path);
   }
   if (rc >= 0) {
      step = "the start values";
      rc = VmVmdb_PublishStartState(fullConfigPath);
      /* The slots changed before the link was up: their codes now. */
      for (int32_t slot = 0; rc >= 0 && slot < MAIN_STATE_SLOTS; slot++) {
         rc = VmVmdb_SetStatePair(slot, VmVmdb_MachineStateSlot(slot)) ? VMDB_S_OK : VMDB_E_FAIL;
      }
   }
   /*
    * The host's pipe takes connections while the host-link pair is still
    * being made, so that a host polling for it connects at once; nothing is
    * served on it before the public key is published.
    */
   PlatPipe *hostPipe = nullptr;
   char *hostPipeName = nullptr;
   if (rc >= 0 && vmVmdb.params.pipeName[0] != '\0') {
      step = "the host connection";
      hostPipe = VmVmdbCreateHostPipe(vmVmdb.params.pipeName, vmVmdb.params.peerPath,
                                      &hostPipeName);
      if (hostPipe == nullptr) {
         rc = VMDB_E_FAIL;
      }
   }
   if (rc >= 0) {
      step = "the host-link key";
      rc = VmVmdb_WithCtx("VmVmdb_Init", step, true, VmVmdbPublishHostLinkKey);
   }
   if (rc >= 0 && hostPipe != nullptr) {
      step = "the host connection";
      bool served = VmVmdbAwaitHost(hostPipe, hostPipeName, vmVmdb.params.peerPath);
      hostPipe = nullptr;
      if (!served) {
         rc = VMDB_E_FAIL;
      }
   }
   if (rc < 0) {
      if (hostPipe != nullptr) {
         PlatPipe_Close(hostPipe);
         free(hostPipeName);
      }
      VmVmdb_LogStep("VmVmdb_Init", step, rc);
      VmVmdb_Shutdown();
      return false;
   }
   return true;
}

void
VmVmdb_Shutdown(void)
{
   VmVmdbDropHostLinkPair();
   VmVmdb_WithdrawBrokerService();
   /* The message answers are heard through a context on this database: it goes first. */
   if (linkOps->shutdown != nullptr) {
      linkOps->shutdown();
   }
   VmVmdbFreeCtx(&vmVmdb.mainCtx);
   VmVmdbFreeCtx(&vmVmdb.deviceCtx);
   VmVmdbFreeCtx(&vmVmdb.thirdCtx);
   if (vmVmdb.db != nullptr) {
      VmdbCnx_Disconnect(vmVmdb.db, nullptr);
   }
   if (vmVmdb.poll != nullptr) {
      vmVmdb.poll->ops->release(vmVmdb.poll);
      vmVmdb.poll = nullptr;
   }
   if (vmVmdb.devicePoll != nullptr) {
      vmVmdb.devicePoll->ops->release(vmVmdb.devicePoll);
      vmVmdb.devicePoll = nullptr;
   }
   if (vmVmdb.db != nullptr) {
      Vmdb_ReleaseDb(vmVmdb.db);
      vmVmdb.db = nullptr;
   }
   free(vmVmdb.vmRoot);
   vmVmdb.vmRoot = nullptr;
   VmVmdb_SetHostLinkKey(nullptr);
   memset(&vmVmdb.pending, 0, sizeof vmVmdb.pending);
}

bool
VmVmdb_Start(void)
{
   VmVmdb_PublishConfig();
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
      VmdbError rc = Vmdb_SetInt64(ctx, kStartTime,
                                   (int64_t)(Hostinfo_GetTimeOfDayUs() / 1000000));
      if (rc < 0) {
         VmVmdb_LogStep("VmVmdb_Start", "the start time", rc);
      }
      Vmdb_FreeCtx(ctx);
   }
   if (Config_GetBool(true, "vmdb.remoteConnections") && !VmVmdb_OpenBrokerListener()) {
      Log_Message("VMDB: VmVmdb_Start: the broker service cannot be registered.\n");
      return false;
   }
   return true;
}

bool
VmVmdb_AttachConnection(uintptr_t handle, bool isSocket, bool ownsHandle, const char *peerPath,
                        const char *kind, bool watch)
{
   (void)ownsHandle;   /* the VMDB pipe owns its stream from here on, whoever made it */
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(handle, isSocket);
   if (pipe == nullptr) {
      VmVmdb_LogStep("VmVmdb_AttachConnection", "the VMDB pipe", VMDB_E_NO_MEMORY);
      if (isSocket) {
         SSLSock_Free(reinterpret_cast<SSLSock *>(handle));
      } else {
         PlatPipe_Close(reinterpret_cast<PlatPipe *>(handle));
      }
      return false;
   }
   pipe->ops->addRef(pipe);
   if (peerPath != nullptr) {
      Log_Message("VMDB: the peer's tree \"%s\" is mounted by the peer.\n", peerPath);
   }
   /* Peers act as the principal the access rules name. */
   char record[VMDB_PATH_SIZE] = "";
   VmdbCtx *peer = nullptr;
   VmdbCnxStream *stream = nullptr;
   VmdbError rc = Vmdb_AllocCtxForUser(vmVmdb.db, VMVMDB_PEER_USER, &peer);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(peer, "/");
   }
   if (rc >= 0) {
      stream = VmdbCnxStream_Alloc(pipe, vmVmdb.poll);
      rc = stream == nullptr ? VMDB_E_NO_MEMORY : VMDB_S_OK;
   }
   if (rc >= 0) {
      stream->ops->addRef(stream);
      rc = VmdbCnx_ConnectEx(vmVmdb.db, VMDB_CNX_PUBLISHER, stream, vmVmdb.poll, nullptr, 0, peer,
                             record);
      stream->ops->release(stream);
   }
   Vmdb_FreeCtx(peer);
   pipe->ops->release(pipe);
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_AttachConnection", "the connection", rc);
      return false;
   }
   VmdbCtx *ctx = nullptr;
   rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, record, &ctx);
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "tag", kind);
   }
   Vmdb_FreeCtx(ctx);
   if (rc >= 0 && watch && vmVmdb.mainCtx != nullptr) {
      char watched[VMDB_PATH_SIZE * 2];
      snprintf(watched, sizeof watched, "%slastError/", record);
      rc = Vmdb_AddPathCallback(vmVmdb.mainCtx, watched, VMDB_CB_COLLECT,
                                reinterpret_cast<void *>(&VmVmdbConnectionWatch));
   }
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_AttachConnection", "the connection record", rc);
      VmdbCnx_Disconnect(vmVmdb.db, record);
      return false;
   }
   Log_Message("VMDB: connection \"%s\" attached.\n", record);
   return true;
}

/*
 *----------------------------------------------------------------------
 * Execution state and values
 *----------------------------------------------------------------------
 */

namespace {

/* Writes one value in a per-call context. */
void
VmVmdbSetOne(const char *op, const char *path, const char *text, const int32_t *number,
             const bool *flag)
{
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   VmdbError rc = text != nullptr     ? Vmdb_Set(ctx, path, text)
                  : number != nullptr ? Vmdb_SetInt(ctx, path, *number)
                                      : Vmdb_SetBool(ctx, path, *flag);
   if (rc < 0) {
      VmVmdb_LogStep(op, path, rc);
   }
   Vmdb_FreeCtx(ctx);
}

/* The execution state word and the power-off-action flag, after a change. */
void
VmVmdbPublishExec(const char *word, bool powerOffAction)
{
   (void)VmVmdb_WithCtx("VmVmdb_PublishRunState", word, true, [word, powerOffAction](VmdbCtx *ctx) {
      VmdbError rc = Vmdb_Set(ctx, kExecState, word);
      return rc >= 0 && powerOffAction ? Vmdb_SetBool(ctx, kPowerOffAction, true) : rc;
   });
}

}  // namespace

void
VmVmdb_GetExecState(char *out, int32_t size)
{
   out[0] = '\0';
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
      (void)Vmdb_Get(ctx, kExecState, out, size);
      Vmdb_FreeCtx(ctx);
   }
}

VmdbError
VmVmdb_PublishPoweredOff(VmdbCtx *ctx)
{
   char state[32] = "";
   (void)Vmdb_Get(ctx, kExecState, state, sizeof state);
   if (strcmp(state, VMVMDB_EXEC_POWERED_ON) != 0) {
      Log_Message("VMDB: the machine was not powered on (\"%s\").\n", state);
      return VMDB_S_OK;
   }
   bool actionEnabled = false;
   (void)Vmdb_GetBool(ctx, kPowerOffAction, &actionEnabled);
   if (actionEnabled) {
      char *action = Config_GetString("", "snapshot.action");
      char word[VMDB_PATH_SIZE];
      Str_CopyBounded(word, action != nullptr ? action : "", sizeof word);
      free(action);
      if (word[0] != '\0' && strcasecmp(word, kNoActionKeep) != 0 &&
          strcasecmp(word, kNoActionDefault) != 0) {
         if (Config_GetLong(0, "virtualHW.version") >= kPowerOffActionMinHwVersion) {
            Log_Message("VMDB: power-off action \"%s\".\n", word);
            if (powerOffAction != nullptr) {
               (void)powerOffAction(word);
            }
         } else {
            Msg_Hint(0, MSG_HINT_OK,
                     "@&!*@*@(qor.powerOffAction.unsupported)The power-off action \"%s\" "
                     "needs a newer virtual hardware version; it was not carried out.\n",
                     word);
         }
      }
   }
   VmdbError rc = Vmdb_Set(ctx, kExecState, VMVMDB_EXEC_POWERED_OFF);
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_PublishPoweredOff", kExecState, rc);
   } else {
      Log_Message("VMDB: execution state \"%s\".\n", VMVMDB_EXEC_POWERED_OFF);
   }
   return rc;
}

void
VmVmdb_SetSkipPoweredOff(bool skip)
{
   vmVmdb.skipPoweredOff = skip;
}

void
VmVmdb_PublishRunState(int kind, int code)
{
   ASSERT(kind >= 0 && kind <= 3);
   if (kind != 0 || vmVmdb.db == nullptr) {
      return;
   }
   if (code == MAIN_STATE_POWERED_OFF) {
      int suspendCode = VmVmdb_MachineStateSlot(1);
      if (suspendCode >= MAIN_STATE_SUSPENDED && suspendCode <= MAIN_STATE_SUSPENDED + 2) {
         VmVmdbPublishExec(VMVMDB_EXEC_SUSPENDED, false);
      } else if (suspendCode == 1972) {
         VmVmdbPublishExec(VMVMDB_EXEC_FAST_SUSPENDED, false);
      } else if (vmVmdb.skipPoweredOff) {
         vmVmdb.skipPoweredOff = false;
         return;
      } else {
         VmdbCtx *ctx = nullptr;
         if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) >= 0) {
            VmVmdb_PublishPoweredOff(ctx);
            Vmdb_FreeCtx(ctx);
         }
      }
   } else if (code == MAIN_STATE_POWERED_ON) {
      VmVmdbPublishExec(VMVMDB_EXEC_POWERED_ON, true);
      vmVmdb.powerOffActionFlag = true;
      Log_Message("VMDB: execution state \"%s\".\n", VMVMDB_EXEC_POWERED_ON);
   } else {
      return;
   }
   VmVmdb_SetRunRecordId(-1);
   VmVmdb_FinishSavedRequest();
}

void
VmVmdb_PublishConfig(void)
{
   const char *path = vmVmdb.configPath != nullptr ? vmVmdb.configPath : "";
   if (vmVmdb.db == nullptr) {
      /* No tree yet: the start publishes. */
      Log_Message("VMDB: configuration of \"%s\" not published: no tree.\n", path);
      return;
   }
   /* Failures are the publishers' to log; none stops the caller. */
   VmdbError cfg = linkOps->publishCfgState != nullptr ? linkOps->publishCfgState() : VMDB_S_OK;
   VmdbError dev = VmVmdb_PublishDevState();
   Log_Message("VMDB: configuration of \"%s\" published (%d, %d).\n", path, cfg, dev);
}

void
VmVmdb_SetRunRecordId(int32_t id)
{
   if (vmVmdb.runRecordIdKnown && vmVmdb.runRecordId == id) {
      return;
   }
   vmVmdb.runRecordIdKnown = true;
   vmVmdb.runRecordId = id;
   VmVmdbSetOne("VmVmdb_SetRunRecordId", kRunRecordId, nullptr, &id, nullptr);
}

void
VmVmdb_SetIdle(bool idle)
{
   vmVmdb.idle = idle;
   if (vmVmdb.db == nullptr) {
      return;
   }
   VmVmdbSetOne("VmVmdb_SetIdle", kIdle, nullptr, nullptr, &idle);
}

bool
VmVmdb_IsIdle(void)
{
   return vmVmdb.idle;
}

bool
Main_PowerOnRefused(int check)
{
   (void)check;
   return false;
}

bool
Main_PowerOnNeedsHint(void)
{
   return false;
}

void
Main_ClearGuestRequestState(void)
{
   vmVmdb.guestRequestState = 0;
}

/*
 *----------------------------------------------------------------------
 * Requests
 *----------------------------------------------------------------------
 */

/* The request at path becomes the pending one; the main context's callbacks wait for its end. */
static void
VmVmdb_SetPendingRequest(const char *path)
{
   vmVmdb.pending.active = true;
   Str_CopyBounded(vmVmdb.pending.path, path, sizeof vmVmdb.pending.path);
   vmVmdb.pending.errorText[0] = '\0';
   if (vmVmdb.mainCtx != nullptr) {
      (void)Vmdb_SuspendCallbacks(vmVmdb.mainCtx, true);
   }
}

VmdbError
VmVmdb_BeginRequest(int kind, const char *callbackPath, int reason, char *requestPath,
                    VmdbCtx **ctx)
{
   ASSERT(kind == 1);
   *ctx = nullptr;
   if (reason != 1) {
      return VMDB_S_FALSE;
   }
   VmdbError rc = Vmdb_MakeAbsPath(vmVmdb.vmRoot, callbackPath, requestPath);
   if (rc >= 0) {
      rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, requestPath, ctx);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(*ctx, kReqStatus, kStatusInProgress);
   }
   if (rc < 0) {
      Panic("VMDB: a request cannot be taken: %s\n", Vmdb_GetErrorText(rc));
   }
   VmVmdb_SetPendingRequest(requestPath);
   return VMDB_S_OK;
}

bool
VmVmdb_ResolveStateRequest(const char *newPath, const char *value, char *request)
{
   const char *root = VmVmdb_GetVmRoot();
   const char *below = strstr(value, "/qor/");
   if (value[0] == '/' && below != nullptr && strncmp(value, root, strlen(root)) != 0) {
      return Vmdb_MakeAbsPath(root, below + 1, request) >= 0;
   }
   /* Relative to the node itself: its path as a directory. */
   std::string base = newPath;
   if (base.empty() || base.back() != '/') {
      base += "/";
   }
   return Vmdb_MakeAbsPath(base.c_str(), value, request) >= 0;
}

bool
VmVmdb_BeginChangedRequest(const VmdbChange *c, char *path, VmdbCtx **ctx)
{
   if (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0') {
      return false;
   }
   char request[VMDB_PATH_SIZE];
   return VmVmdb_ResolveStateRequest(c->path, c->value, request) &&
          VmVmdb_BeginRequest(1, request, 1, path, ctx) == 0;
}

const char *
VmVmdb_GetPendingRequest(void)
{
   return vmVmdb.pending.active ? vmVmdb.pending.path : nullptr;
}

void
VmVmdb_SetPendingErrorText(const char *text)
{
   if (vmVmdb.pending.active) {
      Str_CopyBounded(vmVmdb.pending.errorText, text != nullptr ? text : "",
                      sizeof vmVmdb.pending.errorText);
   }
}

namespace {

/* The element's last "req/#N" part, without a trailing '/'. */
std::string
VmVmdbElementTail(const char *path)
{
   std::string p = path;
   while (!p.empty() && p.back() == '/') {
      p.pop_back();
   }
   size_t at = p.rfind("req/#");
   return at == std::string::npos ? p : p.substr(at);
}

/* Whether a state's reference (relative, or absolute in any namespace) names element. */
bool
VmVmdbSameElement(const char *reference, const char *element)
{
   return reference[0] != '\0' &&
          strcasecmp(VmVmdbElementTail(reference).c_str(), VmVmdbElementTail(element).c_str()) == 0;
}

}  // namespace

VmdbError
VmVmdb_FinishRequest(const char *path, VmdbError code, bool success)
{
   if (!vmVmdb.pending.active) {
      return VMDB_S_FALSE;
   }
   if (path == nullptr || strcasecmp(path, vmVmdb.pending.path) != 0) {
      Log_Message("VMDB: finishing \"%s\", but \"%s\" is pending.\n", path != nullptr ? path : "",
                  vmVmdb.pending.path);
      return VMDB_S_FALSE;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, vmVmdb.pending.path, &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
   }
   if (rc >= 0) {
      char status[32] = "";
      rc = Vmdb_Get(ctx, kReqStatus, status, sizeof status);
      if (rc >= 0 && (status[0] == '\0' || strcmp(status, kStatusInProgress) == 0)) {
         if (success) {
            rc = Vmdb_Set(ctx, kReqStatus, kStatusDone);
         } else if (code == VMDB_E_CANCELED) {
            rc = Vmdb_Set(ctx, kReqStatus, kStatusCanceled);
         } else {
            /* A message already shown: clients must not show it again. */
            bool shown = vmVmdb.pending.errorText[0] != '\0';
            char number[16];
            snprintf(number, sizeof number, "%d", shown ? VMDB_E_MESSAGE_SHOWN : code);
            rc = Vmdb_Set(ctx, kReqStatus, kStatusError);
            if (rc >= 0) {
               rc = Vmdb_Set(ctx, kReqErrorId, number);
            }
            if (rc >= 0 && shown) {
               rc = Vmdb_Set(ctx, kReqErrorText, vmVmdb.pending.errorText);
            }
         }
      }
      /*
       * The state's reference to its outstanding request, where the request
       * has one and it still names this request: a peer may have pointed it
       * at its next request meanwhile, which must not be lost.
       */
      if (rc >= 0 && Vmdb_IsUnset(ctx, kReqStateRef) == 0) {
         char named[VMDB_PATH_SIZE] = "";
         rc = Vmdb_Get(ctx, kReqStateRef, named, sizeof named);
         if (rc >= 0 && VmVmdbSameElement(named, vmVmdb.pending.path)) {
            rc = Vmdb_Unset(ctx, kReqStateRef);
         }
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_FinishRequest", vmVmdb.pending.path, rc);
   }
   Vmdb_FreeCtx(ctx);
   ASSERT(vmVmdb.pending.active);
   memset(&vmVmdb.pending, 0, sizeof vmVmdb.pending);
   if (vmVmdb.mainCtx != nullptr) {
      (void)Vmdb_SuspendCallbacks(vmVmdb.mainCtx, false);
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

void
VmVmdb_FinishSavedRequest(void)
{
   if (vmVmdb.db == nullptr) {
      return;
   }
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_AllocCtx(nullptr, nullptr, &ctx) < 0) {
      return;
   }
   /* The outstanding execution-state request, as its reference names it. */
   char request[VMDB_PATH_SIZE] = "";
   char current[32] = "";
   char wanted[32] = "";
   bool reset = false;
   VmdbError rc = VmVmdbReadExecRequest(ctx, request);
   if (rc >= 0 && request[0] != '\0') {
      char path[VMDB_PATH_SIZE * 2];
      rc = Vmdb_Get(ctx, kExecState, current, sizeof current);
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, request, "val");
         rc = Vmdb_Get(ctx, path, wanted, sizeof wanted);
      }
      if (rc >= 0) {
         VmVmdb_ElementPath(path, sizeof path, request, "param/reset");
         rc = Vmdb_GetBool(ctx, path, &reset);
      }
   }
   Vmdb_FreeCtx(ctx);
   if (rc < 0) {
      VmVmdb_LogStep("VmVmdb_FinishSavedRequest", kExecRequest, rc);
      return;
   }
   if (request[0] == '\0') {
      return;
   }
   bool reached = strcmp(current, wanted) == 0 || reset;
   (void)VmVmdb_FinishRequest(request, reached ? VMDB_S_OK : VMDB_E_MESSAGE_SHOWN, reached);
}

/*
 *----------------------------------------------------------------------
 * Connections
 *----------------------------------------------------------------------
 */

int
VmVmdb_CountEntries(const char *kind)
{
   if (vmVmdb.db == nullptr) {
      return 0;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, "/db/connection/", &ctx);
   int count = 0;
   char element[VMDB_PATH_SIZE];
   if (rc >= 0) {
      rc = Vmdb_GetNextSibling(ctx, "#", element);
   }
   while (rc == VMDB_S_OK) {
      char path[VMDB_PATH_SIZE * 2];
      int32_t state = 0;
      snprintf(path, sizeof path, "%s%slastError", element, TextUtil_EndsWith(element, "/") ? "" : "/");
      rc = Vmdb_GetInt(ctx, path, &state);
      if (rc >= 0 && state >= 0) {
         char tag[64] = "";
         snprintf(path, sizeof path, "%s%stag", element, TextUtil_EndsWith(element, "/") ? "" : "/");
         rc = Vmdb_Get(ctx, path, tag, sizeof tag);
         if (rc >= 0 && (kind == nullptr || strcmp(tag, kind) == 0)) {
            count++;
         }
      }
      if (rc >= 0) {
         rc = Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   if (rc < 0) {
      Panic("VmVmdb_CountEntries: %s\n", Vmdb_GetErrorText(rc));
   }
   Vmdb_FreeCtx(ctx);
   return count;
}

const VmVmdbLinkOps *
VmVmdb_SetLinkOps(const VmVmdbLinkOps *ops)
{
   const VmVmdbLinkOps *previous = linkOps == &kNoLinkOps ? nullptr : linkOps;
   linkOps = ops != nullptr ? ops : &kNoLinkOps;
   return previous;
}

const VmVmdbMachineOps *
VmVmdb_SetMachineOps(const VmVmdbMachineOps *ops)
{
   const VmVmdbMachineOps *previous = machineOps == &kNoMachineOps ? nullptr : machineOps;
   machineOps = ops != nullptr ? ops : &kNoMachineOps;
   return previous;
}

int
VmVmdb_MachineStateSlot(int slot)
{
   return machineOps->stateSlot != nullptr ? machineOps->stateSlot(slot) : 0;
}

bool
VmVmdb_MachineRunning(void)
{
   return machineOps->running != nullptr && machineOps->running();
}

void
VmVmdb_ForEachMachineDevice(VmVmdbDeviceFn fn, void *data)
{
   if (machineOps->forEachDevice != nullptr) {
      machineOps->forEachDevice(fn, data);
   }
}

void
VmVmdb_AnswerCommandAt(const char *path, VmdbError status, const char *text)
{
   if (linkOps->answerCommandAt != nullptr) {
      linkOps->answerCommandAt(path, status, text);
   }
}

VmVmdbPowerOffActionFn
VmVmdb_SetPowerOffAction(VmVmdbPowerOffActionFn fn)
{
   VmVmdbPowerOffActionFn old = powerOffAction;
   powerOffAction = fn;
   return old;
}
