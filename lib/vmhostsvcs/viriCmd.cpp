/*
 * viriCmd.cpp --
 *
 *    The command registry (viriCmd.h): registration of operations under
 *    command roots, dispatch of new commands from the registry context's
 *    path callbacks, the status protocol and the user a command runs for.
 *
 *    A registry holds an ordered map from root keys (the root followed by
 *    "cmd/") to ordered maps from operation names to entries. The first
 *    operation of a root registers one path callback on the root's
 *    "cmd/##/op/", which fires whenever a command element selects an
 *    operation; the change's value is the operation's name.
 *
 *    A command runs for the user of the connection that wrote its
 *    element. The host services' own commands, written in this process
 *    and so named after no connection, are admitted one by one with the
 *    command they serve (VIRICmd_AdmitOwn) and run for that command's
 *    user until their final status; any other element without a writer
 *    is refused where a user is needed.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "impersonate/impersonate.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriInt.h"

struct VIRICmdEntry {
   VIRICmdCallback *callback;
   bool async;
   bool impersonate;
   char *name;
};

struct VIRICmdRegistry {
   VmdbCtx *ctx;
   VmdbHeapTree *roots;   /* root key -> VmdbHeapTree * of name -> VIRICmdEntry * */
   VIRIContext *owner;
};

namespace {

/* The registration flags of a root's callback: collected changes, held while a command runs. */
const uint32_t kDispatchFlags = VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE;

/*
 * The admitted own commands of every database of this process: (database,
 * element) -> the op path of the command served. Only code of this
 * process writes it; nothing of it is in any tree.
 */
std::mutex gOwnLock;
std::map<std::pair<const VmdbDb *, std::string>, std::string> gOwn;

/* The key of an element path: '/'-ended. */
std::string
ElementKey(const char *element)
{
   std::string key = element;
   if (key.empty() || key.back() != '/') {
      key += '/';
   }
   return key;
}

/* The op path the element of opPath serves, "" when it is not an admitted own command. */
std::string
ServedOpPath(VmdbCtx *ctx, const char *opPath)
{
   char element[VMDB_PATH_SIZE];
   if (Vmdb_MakeAbsPath(opPath, "../..", element) < 0) {
      return std::string();
   }
   std::lock_guard<std::mutex> g(gOwnLock);
   auto it = gOwn.find({Vmdb_GetDb(ctx), ElementKey(element)});
   return it != gOwn.end() ? it->second : std::string();
}

void
FreeEntry(uintptr_t value)
{
   VIRICmdEntry *e = reinterpret_cast<VIRICmdEntry *>(value);
   if (e != nullptr) {
      free(e->callback);
      free(e->name);
      free(e);
   }
}

void
FreeOpMap(uintptr_t value)
{
   VmdbHeapTree *ops = reinterpret_cast<VmdbHeapTree *>(value);
   if (ops != nullptr) {
      VmdbHeapTree_Destroy(ops);
   }
}

VIRICmdEntry *
FindEntry(VIRICmdRegistry *reg, const char *rootKey, const char *name)
{
   VmdbHeapTreeNode *root = VmdbHeapTree_Find(reg->roots, rootKey);
   if (root == nullptr) {
      return nullptr;
   }
   VmdbHeapTreeNode *op =
      VmdbHeapTree_Find(reinterpret_cast<VmdbHeapTree *>(root->value), name);
   return op != nullptr ? reinterpret_cast<VIRICmdEntry *>(op->value) : nullptr;
}

/* Runs a synchronous operation on a clone of the registry's context. */
void
RunSync(VIRICmdRegistry *reg, const VIRICmdEntry *entry, const char *opPath)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(reg->ctx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      VIRICmdReportResult(nullptr, opPath, err, reg->ctx);
      return;
   }
   Vmdb_SuspendCallbacks(reg->ctx, true);
   if (Vmdb_SetCurrentPath(clone, opPath) >= 0) {
      VIRICmdCall(entry->callback, clone, opPath);
   }
   Vmdb_SuspendCallbacks(reg->ctx, false);
   Vmdb_FreeCtx(clone);
}

void
Dispatch(VIRICmdRegistry *reg, const VmdbChange *change)
{
   if (change->op != VMDB_OP_SET || change->value == nullptr || change->value[0] == '\0' ||
       change->path == nullptr) {
      return;
   }
   char mount[VMDB_PATH_SIZE];
   if (Vmdb_GetMountName(Vmdb_GetDb(reg->ctx), change->path, mount) == VMDB_S_OK) {
      return;   /* the peer's own command, for the peer to run */
   }
   std::string opPath = std::string(change->path) + change->value + "/";
   char rootKey[VMDB_PATH_SIZE];
   if (opPath.size() > VMDB_PATH_MAX_LEN || Vmdb_MakeAbsPath(change->path, "../..", rootKey) < 0) {
      return;
   }
   const VIRICmdEntry *entry = FindEntry(reg, rootKey, change->value);
   if (entry == nullptr) {
      return;
   }

   char *user = nullptr;
   PlatToken *token = nullptr;
   if (entry->impersonate) {
      VmdbError err = VIRICmdGetUser(reg->ctx, opPath.c_str(), &user, &token);
      if (err < 0) {
         VIRICmdReportResult(nullptr, opPath.c_str(), err, reg->ctx);
         return;
      }
   }
   if (entry->async) {
      VmdbError err = VIRIWorker_Start(reg->owner, opPath.c_str(), user, token, entry->callback);
      if (err >= 0) {
         return;   /* the worker owns the user and the token now */
      }
      VIRICmdReportResult(err == VMDB_E_BAD_STATE ? VIRI_MSG_TOO_MANY_CONCURRENT : nullptr,
                          opPath.c_str(), err, reg->ctx);
   } else {
      if (entry->impersonate) {
         Impersonate_Do(user, token);
      }
      RunSync(reg, entry, opPath.c_str());
      if (entry->impersonate && !Impersonate_Undo()) {
         Panic("Unable to revert from impersonation\n");
      }
   }
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
   free(user);
}

void
DispatchChanges(void *clientData, void *, VmdbChange *changes)
{
   VIRICmdRegistry *reg = static_cast<VIRICmdRegistry *>(clientData);
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      Dispatch(reg, c);
   }
}

/* The name and a duplicate of the token of the user with identifier id. */
void
LookUpUser(VmdbSecPolicy *policy, const char *id, char **name, PlatToken **token)
{
   *name = policy != nullptr ? VmdbSec_UserNameById(policy, id) : nullptr;
   if (*name == nullptr) {
      *name = strdup(id);   /* a user the access control does not know goes by its identifier */
   }
   *token = policy != nullptr ? VmdbSec_UserTokenById(policy, id) : nullptr;
}

/*
 * The identifier a command runs for and, when asked, that user's name
 * and token: the writer, or the element's "user" for a writer that may
 * act for others.
 */
VmdbError
ChooseUser(VmdbCtx *ctx, const char *opPath, const char *failLine, char **session, char **name,
           PlatToken **token)
{
   /* One of the services' own commands runs for the user of the command it serves. */
   std::string served = ServedOpPath(ctx, opPath);
   char *cnxUser = nullptr;
   char *cmdUser = nullptr;
   VmdbError err = Vmdb_GetCmdAuthInfo(ctx, nullptr, served.empty() ? opPath : served.c_str(),
                                       &cnxUser, &cmdUser);
   if (err != VMDB_S_OK || cnxUser == nullptr || cnxUser[0] == '\0') {
      Log_Message(failLine, served.empty() ? opPath : served.c_str());
      free(cnxUser);
      free(cmdUser);
      return VMDB_E_INVALID_ARG;
   }
   VmdbSecPolicy *policy = Vmdb_GetDb(ctx)->policy;
   char *writerName = nullptr;
   PlatToken *writerToken = nullptr;
   LookUpUser(policy, cnxUser, &writerName, &writerToken);
   char *chosen = cnxUser;
   if (cmdUser != nullptr && cmdUser[0] != '\0' && policy != nullptr &&
       VmdbSec_IsOwnerOrAdmin(policy, writerName, writerToken)) {
      chosen = cmdUser;
      free(writerName);
      if (writerToken != nullptr) {
         PlatAccess_CloseToken(writerToken);
      }
      LookUpUser(policy, cmdUser, &writerName, &writerToken);
   }
   if (session != nullptr) {
      *session = strdup(chosen);
   }
   if (name != nullptr) {
      *name = writerName;
      *token = writerToken;
   } else {
      free(writerName);
      if (writerToken != nullptr) {
         PlatAccess_CloseToken(writerToken);
      }
   }
   free(cnxUser);
   free(cmdUser);
   return VMDB_S_OK;
}

} // namespace

void
VIRICmdCall(const VIRICmdCallback *callback, VmdbCtx *ctx, const char *opPath)
{
   if (callback->kind == 1) {
      callback->withData(ctx, opPath, callback->data);
   } else {
      callback->plain(ctx, opPath);
   }
}

VmdbError
VIRICmdRegistry_Create(VmdbCtx *ctx, VIRIContext *owner, VIRICmdRegistry **out)
{
   *out = nullptr;
   VIRICmdRegistry *reg = static_cast<VIRICmdRegistry *>(calloc(1, sizeof(VIRICmdRegistry)));
   if (reg == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   reg->owner = owner;
   reg->roots = VmdbHeapTree_Alloc();
   VmdbError err = reg->roots != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
   if (err >= 0) {
      VmdbHeapTree_SetFreeFn(reg->roots, FreeOpMap);
      err = VIRICloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH |
                                 VMDB_CLONE_POLL, &reg->ctx);
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_CALLBACK_FN,
                             reinterpret_cast<uintptr_t>(&DispatchChanges));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_CALLBACK_CTX, reinterpret_cast<uintptr_t>(reg));
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_IGNORE_OWN, 1);
   }
   if (err >= 0 && owner != nullptr && owner->poll != nullptr) {
      err = Vmdb_PollRegister(reg->ctx, owner->poll);
   }
   if (err < 0) {
      VIRICmdRegistry_Free(reg);
      return err;
   }
   *out = reg;
   return VMDB_S_OK;
}

void
VIRICmdRegistry_Free(VIRICmdRegistry *registry)
{
   if (registry == nullptr) {
      return;
   }
   Vmdb_FreeCtx(registry->ctx);
   if (registry->roots != nullptr) {
      VmdbHeapTree_Destroy(registry->roots);
   }
   free(registry);
}

VmdbError
VIRICmdRegistry_SetPath(VIRICmdRegistry *registry, const char *path)
{
   if (registry == nullptr) {
      return VMDB_E_NULL;
   }
   return Vmdb_SetCurrentPath(registry->ctx, path);
}

VmdbError
VIRICmd_Register(VIRICmdRegistry *registry, const char *opPath, VIRICmdCallback *callback,
                 bool impersonate, bool async)
{
   if (registry == nullptr || opPath == nullptr || callback == nullptr) {
      free(callback);
      return VMDB_E_INVALID_ARG;
   }
   char abs[VMDB_PATH_SIZE], dir[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], rootKey[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(registry->ctx, opPath, abs);
   if (err >= 0 && (Vmdb_GetNodeName(abs, name) < 0 || Vmdb_GetParent(abs, dir) < 0 ||
                    name[0] == '\0')) {
      err = VMDB_E_BAD_PATH;
   }
   if (err >= 0) {
      size_t len = strlen(dir);
      const char tail[] = "/cmd/##/op/";
      if (len < sizeof tail - 1 || strcmp(dir + len - (sizeof tail - 1), tail) != 0) {
         err = VMDB_E_BAD_PATH;
      }
   }
   if (err >= 0) {
      err = Vmdb_MakeAbsPath(abs, "../../../", rootKey);
   }

   VmdbHeapTree *ops = nullptr;
   bool newRoot = false;
   VmdbHeapTreeNode *rootNode = nullptr;
   if (err >= 0) {
      rootNode = VmdbHeapTree_Find(registry->roots, rootKey);
      if (rootNode == nullptr) {
         ops = VmdbHeapTree_Alloc();
         if (ops != nullptr) {
            VmdbHeapTree_SetFreeFn(ops, FreeEntry);
            rootNode = VmdbHeapTree_Insert(registry->roots, rootKey, reinterpret_cast<uintptr_t>(ops));
         }
         if (rootNode == nullptr) {
            if (ops != nullptr) {
               VmdbHeapTree_Destroy(ops);
            }
            err = VMDB_E_NO_MEMORY;
         }
         newRoot = err >= 0;
      } else {
         ops = reinterpret_cast<VmdbHeapTree *>(rootNode->value);
      }
   }
   VmdbHeapTreeNode *opNode = nullptr;
   if (err >= 0 && VmdbHeapTree_Find(ops, name) != nullptr) {
      err = VMDB_E_EXISTS;
   }
   if (err >= 0) {
      VIRICmdEntry *entry = static_cast<VIRICmdEntry *>(calloc(1, sizeof(VIRICmdEntry)));
      if (entry == nullptr) {
         err = VMDB_E_NO_MEMORY;
      } else {
         entry->name = strdup(name);
         if (entry->name == nullptr) {
            Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
         }
         entry->callback = callback;
         entry->async = async;
         entry->impersonate = impersonate;
         opNode = VmdbHeapTree_Insert(ops, name, reinterpret_cast<uintptr_t>(entry));
         if (opNode == nullptr) {
            free(entry->name);
            free(entry);
            err = VMDB_E_NO_MEMORY;
         } else {
            callback = nullptr;   /* the entry's now */
         }
      }
   }
   if (err >= 0 && newRoot) {
      err = Vmdb_AddPathCallback(registry->ctx, dir, kDispatchFlags, nullptr);
   }
   if (err < 0) {
      Log_Message("VIRICmd_Register: failed %s\n", Vmdb_GetErrorText(err));
      if (opNode != nullptr) {
         VmdbHeapTree_Delete(ops, opNode);   /* frees the entry with its callback */
         callback = nullptr;
      }
      if (newRoot && rootNode != nullptr) {
         VmdbHeapTree_Delete(registry->roots, rootNode);
      }
      free(callback);
   }
   return err;
}

VmdbError
VIRICmd_RegisterSimple(VIRICmdRegistry *registry, const char *opPath, VIRICmdPlainFn fn,
                       bool impersonate, bool async)
{
   VIRICmdCallback *cb = static_cast<VIRICmdCallback *>(calloc(1, sizeof(VIRICmdCallback)));
   if (cb == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   cb->kind = 0;
   cb->plain = fn;
   return VIRICmd_Register(registry, opPath, cb, impersonate, async);
}

VmdbError
VIRICmd_RegisterWithData(VIRICmdRegistry *registry, const char *opPath, VIRICmdDataFn fn,
                         bool impersonate, bool async, void *data)
{
   VIRICmdCallback *cb = static_cast<VIRICmdCallback *>(calloc(1, sizeof(VIRICmdCallback)));
   if (cb == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   cb->kind = 1;
   cb->withData = fn;
   cb->data = data;
   return VIRICmd_Register(registry, opPath, cb, impersonate, async);
}

VmdbError
VIRICmdSetStatus(int32_t percent, VmdbCtx *ctx, const char *opPath, int type, VmdbError errCode,
                 const char *text)
{
   if (type != VIRI_CMD_ERROR && type != VIRI_CMD_DONE && type != VIRI_CMD_PROGRESS) {
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   bool own = Vmdb_NotInTransaction(ctx);
   if (own && Vmdb_BeginTransaction(ctx) < 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   char saved[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE] = "";
   VmdbError err = Vmdb_GetCurrentPath(ctx, saved);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, opPath);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "../..");
   }
   if (err >= 0) {
      err = Vmdb_GetCurrentPath(ctx, element);
   }
   if (err >= 0 && type == VIRI_CMD_ERROR) {
      err = Vmdb_Set(ctx, "status", "error");
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, "status/error/errCode", errCode);
      }
      if (err >= 0 && text != nullptr) {
         err = Vmdb_Set(ctx, "status/error/errMsg", text);
      }
   } else if (err >= 0 && type == VIRI_CMD_DONE) {
      err = Vmdb_Set(ctx, "status", "done");
   }
   if (err >= 0 && type != VIRI_CMD_PROGRESS) {
      /*
       * Answered: the element goes from this database with the answer, in
       * the same transaction (the caller's when it has one); the writer's
       * copy keeps the answer. An element named without a connection is
       * its writer's to drop.
       */
      Vmdb_LocalArrayUnset(ctx, element, false);
   } else if (err >= 0 && type == VIRI_CMD_PROGRESS) {
      bool changed = false, any = false;
      err = Vmdb_SetIfChanged(ctx, "status", "inProgress", &changed);
      if (err >= 0 && percent != -1) {
         err = Vmdb_SetIntIfChanged(ctx, "status/inProgress/percentDone", percent, &changed);
         any = any || changed;
      }
      if (err >= 0 && text != nullptr) {
         err = Vmdb_SetIfChanged(ctx, "status/inProgress/statusMessage", text, &changed);
         any = any || changed;
      }
      if (err >= 0 && any) {
         /* Watchers of "status" alone see the progress too. */
         err = Vmdb_Set(ctx, "status", "inProgress");
      }
   }
   if (own) {
      if (err >= 0) {
         err = Vmdb_EndTransaction(ctx, true);
      } else {
         Vmdb_EndTransaction(ctx, false);
      }
   }
   if (err < 0) {
      Log_Message("VIRICmdSetStatus: failed. VMDB error = %d.\n", err);
   } else if (type != VIRI_CMD_PROGRESS) {
      VIRICmd_ForgetOwn(ctx, element);   /* answered: it runs for nobody any more */
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return err;
}

VmdbError
VIRICmd_AdmitOwn(VmdbCtx *ctx, const char *element, const char *forOpPath)
{
   if (ctx == nullptr || element == nullptr || forOpPath == nullptr || forOpPath[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   std::string key = ElementKey(element);
   size_t name = key.rfind("/##", key.size() - 1);
   if (key[0] != '/' || name == std::string::npos || key.find('/', name + 1) != key.size() - 1 ||
       key.find('_', name) != std::string::npos) {
      /* Not a local element, or one named after the connection that wrote it. */
      return VMDB_E_INVALID_ARG;
   }
   std::lock_guard<std::mutex> g(gOwnLock);
   gOwn[{Vmdb_GetDb(ctx), key}] = forOpPath;
   return VMDB_S_OK;
}

void
VIRICmd_ForgetOwn(VmdbCtx *ctx, const char *element)
{
   if (ctx == nullptr || element == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> g(gOwnLock);
   gOwn.erase({Vmdb_GetDb(ctx), ElementKey(element)});
}

VmdbError
VIRICmdSetDone(VmdbCtx *ctx, const char *opPath)
{
   return VIRICmdSetStatus(-1, ctx, opPath, VIRI_CMD_DONE, 0, nullptr);
}

VmdbError
VIRICmdSetError(VmdbCtx *ctx, const char *opPath, VmdbError errCode, const char *fmt, ...)
{
   char text[4096] = "";
   if (fmt != nullptr) {
      va_list args;
      va_start(args, fmt);
      vsnprintf(text, sizeof text, fmt, args);
      va_end(args);
   }
   return VIRICmdSetStatus(-1, ctx, opPath, VIRI_CMD_ERROR, errCode,
                           fmt != nullptr ? text : nullptr);
}

VmdbError
VIRICmdSetProgress(VmdbCtx *ctx, const char *opPath, int32_t percent)
{
   return VIRICmdSetStatus(percent, ctx, opPath, VIRI_CMD_PROGRESS, 0, nullptr);
}

VmdbError
VIRICmdSetProgressText(VmdbCtx *ctx, const char *opPath, const char *text)
{
   return VIRICmdSetStatus(-1, ctx, opPath, VIRI_CMD_PROGRESS, 0, text);
}

void
VIRICmdReportResult(const char *text, const char *opPath, VmdbError status, VmdbCtx *ctx)
{
   if (status >= 0) {
      VIRICmdSetDone(ctx, opPath);
      return;
   }
   const char *message = text != nullptr ? text : Vmdb_GetErrorText(status);
   Log_Message("Cmd %s failed: %s\n", opPath, message);
   VIRICmdSetStatus(-1, ctx, opPath, VIRI_CMD_ERROR, status, message);
}

VmdbError
GetCmdSession(VmdbCtx *ctx, const char *opPath, char **session)
{
   *session = nullptr;
   return ChooseUser(ctx, opPath, "VIRI: GetCmdSession: Command auth info failed on: %s\n",
                     session, nullptr, nullptr);
}

VmdbError
VIRICmdGetUser(VmdbCtx *ctx, const char *opPath, char **userName, PlatToken **token)
{
   *userName = nullptr;
   *token = nullptr;
   return ChooseUser(ctx, opPath, "VIRI: Command auth info failed on: %s\n", nullptr, userName,
                     token);
}

bool
VIRICmdImpersonateUser(VmdbCtx *ctx, const std::string &cmdPath)
{
   std::string op = VIRIGetText(ctx, cmdPath + "op");
   char *user = nullptr;
   PlatToken *token = nullptr;
   if (op.empty() || VIRICmdGetUser(ctx, (cmdPath + "op/" + op).c_str(), &user, &token) < 0) {
      return false;
   }
   Impersonate_Do(user, token);
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
   free(user);
   return true;
}
