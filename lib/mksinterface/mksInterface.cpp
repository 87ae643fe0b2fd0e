/*
 * mksInterface.cpp --
 *
 *    The MKS interface: creation on the process database, the table of
 *    registrations that turns changes of the "mks/" nodes into client
 *    callbacks, the readers and writers of single nodes, window-state
 *    requests and the answer to a message event.
 *
 *    Every registration's value is the forwarder to call; the context's
 *    callback function (MKSIFDispatch) calls it with the interface and
 *    the change list, its completion function (MKSIFCompletionDispatch)
 *    with the interface, the completion token and the commit status.
 */
#include "mksinterface/mksInterface.h"
#include "mksinterface/mksInterfaceInt.h"
#include "mksinterface/vmdbStateRequest.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"
#include "platform/platThread.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbPoll.h"
#include "vmdb/vmdbWin32MsgLoop.h"

namespace {

typedef void (*MKSIFForwardFn)(MKSInterface *mks, VmdbChange *changes);
typedef void (*MKSIFCompleteFn)(MKSInterface *mks, void *token, VmdbError status);

VmdbDb *mksDb = nullptr;
VmdbPoll *mksPoll = nullptr;

void
MKSIFDispatch(void *clientData, void *value, VmdbChange *changes)
{
   if (value != nullptr) {
      reinterpret_cast<MKSIFForwardFn>(value)(static_cast<MKSInterface *>(clientData), changes);
   }
}

void
MKSIFCompletionDispatch(void *clientData, void *value, void *token, VmdbError status)
{
   if (value != nullptr) {
      reinterpret_cast<MKSIFCompleteFn>(value)(static_cast<MKSInterface *>(clientData), token,
                                               status);
   }
}

bool
MKSIFGetBool(MKSInterface *mks, const char *path, bool *out)
{
   *out = false;
   return Vmdb_GetBool(mks->ctx, path, out) >= 0;
}

/* The first change of a collected list when it is a set (kind 1), else NULL. */
const VmdbChange *
MKSIFFirstSet(const VmdbChange *changes)
{
   return changes != nullptr && changes->op == VMDB_OP_SET ? changes : nullptr;
}

void
MKSIFForwardPresent(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.present != nullptr) {
      bool present;
      MKSIFGetBool(mks, "present", &present);
      mks->callbacks.present(mks, mks->clientData, present);
   }
}

void
MKSIFForwardGrabState(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.grabState != nullptr) {
      mks->callbacks.grabState(mks, mks->clientData, MKSInterface_GetGrabState(mks));
   }
}

void
MKSIFForwardReleaseEventChange(MKSInterface *mks, VmdbChange *changes)
{
   if (mks->callbacks.releaseEvent == nullptr || MKSIFFirstSet(changes) == nullptr) {
      return;
   }
   bool value;
   if (!MKSIFGetBool(mks, "releaseEvent", &value)) {
      Log_Message("MKSIFForwardReleaseEventChange unable to retrieve value\n");
      return;
   }
   mks->callbacks.releaseEvent(mks, mks->clientData, value);
}

void
MKSIFForwardVirtualScreen(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.virtualScreen != nullptr) {
      mks->callbacks.virtualScreen(mks, mks->clientData);
   }
}

void
MKSIFForwardWindowState(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.windowState != nullptr) {
      mks->callbacks.windowState(mks, mks->clientData, MKSInterface_GetWindowState(mks));
   }
}

void
MKSIFForwardHookedKey(MKSInterface *mks, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr && mks->callbacks.hookedKey != nullptr;
        c = c->next) {
      if (c->op == VMDB_OP_SET) {
         mks->callbacks.hookedKey(mks, mks->clientData, c->value != nullptr ? c->value : "");
      }
   }
}

void
MKSIFForwardResolutionSet(MKSInterface *mks, VmdbChange *changes)
{
   const VmdbChange *first = MKSIFFirstSet(changes);
   if (mks->callbacks.resolutionSet != nullptr && first != nullptr) {
      bool value;
      MKSIFGetBool(mks, first->path, &value);
      mks->callbacks.resolutionSet(mks, mks->clientData, value);
   }
}

void
MKSIFForwardRemoteConnected(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.remoteConnected != nullptr) {
      bool connected;
      MKSIFGetBool(mks, "remote/connected", &connected);
      mks->callbacks.remoteConnected(mks, mks->clientData, connected);
   }
}

/* "/db/connection/#/lastError": an error of a connection, or its record removed. */
void
MKSIFForwardConnectionError(MKSInterface *mks, VmdbChange *changes)
{
   if (changes != nullptr && changes->op != VMDB_OP_UNSET) {
      int32_t error = 0;
      if (Vmdb_GetInt(mks->ctx, changes->path, &error) >= 0 && error == 0) {
         return;
      }
   }
   MKSIFForwardRemoteConnected(mks, nullptr);
}

void
MKSIFForwardCanReconnect(MKSInterface *mks, VmdbChange *changes)
{
   const VmdbChange *first = MKSIFFirstSet(changes);
   if (mks->callbacks.canReconnect != nullptr && first != nullptr) {
      mks->callbacks.canReconnect(mks, mks->clientData,
                                  atoi(first->value != nullptr ? first->value : "") != 0);
   }
}

void
MKSIFForwardLocalConsoles(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.localConsoles != nullptr) {
      mks->callbacks.localConsoles(mks, mks->clientData);
   }
}

/*
 * The screens: at most as many elements as were counted are read, so an
 * element added between the count and the walk is not written past the
 * array.
 */
void
MKSIFForwardDisplayTopologyChanged(MKSInterface *mks, VmdbChange *)
{
   if (mks->callbacks.displayTopology == nullptr) {
      return;
   }
   int32_t count = 0;
   VmdbError err = Vmdb_CountArrayEntries(mks->ctx, "screen/#", &count);
   std::vector<MKSScreenRect> screens;
   if (err >= 0) {
      screens.resize(count > 0 ? static_cast<size_t>(count) : 0);
   }
   int32_t filled = 0;
   char element[VMDB_PATH_SIZE] = "screen/#";
   while (err >= 0 && filled < count) {
      char next[VMDB_PATH_SIZE];
      err = Vmdb_GetNextSibling(mks->ctx, element, next);
      if (err != VMDB_S_OK) {
         break;
      }
      strcpy(element, next);
      std::string base = element;
      if (base.back() != '/') {
         base += '/';
      }
      int32_t x = 0, y = 0, width = 0, height = 0;
      if ((err = Vmdb_GetInt(mks->ctx, (base + "root/x/").c_str(), &x)) >= 0 &&
          (err = Vmdb_GetInt(mks->ctx, (base + "root/y/").c_str(), &y)) >= 0 &&
          (err = Vmdb_GetInt(mks->ctx, (base + "size/width/").c_str(), &width)) >= 0 &&
          (err = Vmdb_GetInt(mks->ctx, (base + "size/height/").c_str(), &height)) >= 0) {
         screens[filled++] = MKSScreenRect{x, y, x + width, y + height};
      }
   }
   if (err < 0) {
      Log_Warning("MKSIFForwardDisplayTopologyChanged: Unable to fetch extents: %d\n", err);
      return;
   }
   mks->callbacks.displayTopology(mks, mks->clientData, screens.data(), filled);
}

void
MKSIFFreeMsg(MKSMsg *msg)
{
   free(msg->type);
   free(msg->text);
   free(msg->choiceType);
   for (int32_t i = 0; i < msg->numCustomChoices; i++) {
      free(msg->customChoices[i].text);
   }
   free(msg->customChoices);
}

/* Reads the custom choices of the event ctx stands at; no more than were counted. */
VmdbError
MKSIFReadChoices(VmdbCtx *ctx, MKSMsg *msg)
{
   int32_t count = 0;
   VmdbError err = Vmdb_CountArrayEntries(ctx, "choiceType/custom/choice/#", &count);
   if (err < 0 || count <= 0) {
      return err;
   }
   msg->customChoices =
      static_cast<MKSMsgChoice *>(MEM_CALLOC_OR_DIE(static_cast<size_t>(count), sizeof(MKSMsgChoice)));
   char element[VMDB_PATH_SIZE] = "choiceType/custom/choice/#";
   while (msg->numCustomChoices < count) {
      char next[VMDB_PATH_SIZE];
      err = Vmdb_GetNextSibling(ctx, element, next);
      if (err != VMDB_S_OK) {
         return err < 0 ? err : VMDB_S_OK;
      }
      strcpy(element, next);
      std::string base = element;
      if (base.back() != '/') {
         base += '/';
      }
      MKSMsgChoice *choice = &msg->customChoices[msg->numCustomChoices];
      if ((err = Vmdb_GetInt(ctx, (base + "id").c_str(), &choice->id)) < 0 ||
          (err = Vmdb_GetAlloc(ctx, nullptr, (base + "text").c_str(), &choice->text)) < 0) {
         msg->numCustomChoices++;   /* its text (if any) is freed with the message */
         return err;
      }
      msg->numCustomChoices++;
   }
   return VMDB_S_OK;
}

void
MKSIFForwardMsgEvent(MKSInterface *mks, VmdbChange *changes)
{
   const VmdbChange *first = MKSIFFirstSet(changes);
   if (mks->callbacks.msgEvent == nullptr || first == nullptr) {
      return;
   }
   MKSMsg msg = {};
   VmdbCtx *ctx = nullptr;
   char idPath[VMDB_PATH_SIZE];
   char event[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(mks->ctx, first->path, idPath);
   if (err >= 0) {
      err = Vmdb_GetParent(idPath, event);
   }
   if (err >= 0) {
      err = Vmdb_CloneCtx(mks->ctx, VMDB_CLONE_PATH, &ctx);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, event);
   }
   if (err >= 0 && (err = Vmdb_GetAlloc(ctx, nullptr, "type", &msg.type)) >= 0 &&
       (err = Vmdb_GetAlloc(ctx, nullptr, "text", &msg.text)) >= 0 &&
       (err = Vmdb_GetAlloc(ctx, nullptr, "choiceType", &msg.choiceType)) >= 0 &&
       (err = Vmdb_GetInt(ctx, "defaultChoice", &msg.defaultChoice)) >= 0 &&
       (err = Vmdb_GetInt(ctx, "cancelChoice", &msg.cancelChoice)) >= 0 &&
       msg.choiceType != nullptr && strcmp(msg.choiceType, "custom") == 0) {
      err = MKSIFReadChoices(ctx, &msg);
   }
   if (err >= 0) {
      mks->callbacks.msgEvent(mks, mks->clientData, &msg);
      err = Vmdb_BeginTransaction(ctx);
      bool written = err >= 0 && (err = Vmdb_SetInt(ctx, "input/choice", msg.answer)) >= 0 &&
                     (err = Vmdb_SetInt(ctx, "input/suppress", msg.suppress)) >= 0;
      VmdbError end = Vmdb_EndTransaction(ctx, written);
      if (written && end < 0) {
         err = end;
      }
   }
   if (err < 0) {
      Log_Warning("MKSIFForwardMsgEvent: Unable to build msg: %d\n", err);
   }
   Vmdb_FreeCtx(ctx);
   MKSIFFreeMsg(&msg);
}

void
MKSIFHandleStateChangeComplete(MKSInterface *mks, VmdbChange *changes)
{
   VmdbStateRequest_Complete(mks->ctx, changes,
                             reinterpret_cast<void *>(&MKSIFHandleStateChangeComplete), nullptr,
                             "MKSIFHandleStateChangeComplete", mks->windowRequest);
}

/* One registration below "mks/". */
struct MKSIFReg {
   const char *path;
   uint32_t flags;
   MKSIFForwardFn fn;
};

const MKSIFReg kMksRegs[] = {
   {"present", 0, MKSIFForwardPresent},
   {"virtualScreen", VMDB_CB_SUBTREE, MKSIFForwardVirtualScreen},
   {"grabState/val", 0, MKSIFForwardGrabState},
   {"releaseEvent", VMDB_CB_COLLECT, MKSIFForwardReleaseEventChange},
   {"windowState/val", 0, MKSIFForwardWindowState},
   {"uiHookedKeys/pressed", VMDB_CB_COLLECT, MKSIFForwardHookedKey},
   {"msg/event/#/id", VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE, MKSIFForwardMsgEvent},
   {"remote/connected", 0, MKSIFForwardRemoteConnected},
   {"remote/canReconnect", VMDB_CB_COLLECT, MKSIFForwardCanReconnect},
   {"consoles/local/#", VMDB_CB_SUBTREE, MKSIFForwardLocalConsoles},
   {"screen/#", VMDB_CB_SUBTREE, MKSIFForwardDisplayTopologyChanged},
};

void *
MKSIFValue(MKSIFForwardFn fn)
{
   return reinterpret_cast<void *>(fn);
}

}  // namespace

void
MKSIFViewCompleteCb(MKSInterface *mks, void *data, VmdbError status)
{
   int32_t *kept = static_cast<int32_t *>(data);
   if (status == VMDB_E_STALE && kept != nullptr) {
      MKSInterface_SetView(mks, *kept);
   }
   free(kept);
}

bool
MKSInterface_Init(VmdbDb *db, VmdbPoll *poll)
{
   MKSInterface_Exit();
   if (db != nullptr) {
      Vmdb_AddDbRef(db);
   }
   mksDb = db;
   mksPoll = poll != nullptr ? poll->ops->addRef(poll) : nullptr;
   return true;
}

void
MKSInterface_Exit(void)
{
   if (mksPoll != nullptr) {
      mksPoll->ops->release(mksPoll);
      mksPoll = nullptr;
   }
   if (mksDb != nullptr) {
      Vmdb_ReleaseDb(mksDb);
      mksDb = nullptr;
   }
}

MKSInterface *
MKSInterface_Create(const char *vmPath, const MKSInterfaceCallbacks *callbacks, void *clientData)
{
   VmdbCtx *ctx = nullptr;
   VmdbError err = mksDb != nullptr ? Vmdb_AllocCtx(mksDb, &ctx) : VMDB_E_BAD_POINTER;
   if (err < 0) {
      Log_Warning("Unable to create ctx: %d.\n", err);
   } else if (mksPoll != nullptr) {
      if ((err = Vmdb_PollRegister(ctx, mksPoll)) < 0) {
         Log_Warning("Vmdb_PollRegister: fail, code %d\n", err);
      }
   } else if ((err = Vmdb_MsgLoopRegister(ctx, PlatThread_GetCurrentId())) < 0) {
      Log_Warning("Vmdb_MsgLoopRegister: fail, code %d\n", err);
   }
   if (err < 0) {
      Log_Warning("MKSInterface_Create: fail\n");
      Vmdb_FreeCtx(ctx);
      return nullptr;
   }
   MKSInterface *mks = MKSInterface_CreateFromCtx(ctx, vmPath, callbacks, clientData);
   Vmdb_FreeCtx(ctx);
   return mks;
}

MKSInterface *
MKSInterface_CreateFromCtx(VmdbCtx *ctx, const char *vmPath, const MKSInterfaceCallbacks *callbacks,
                           void *clientData)
{
   if (ctx == nullptr || vmPath == nullptr || callbacks == nullptr) {
      Log_Warning("MKSInterface_CreateFromCtx: Invalid argument(s).\n");
      return nullptr;
   }
   MKSInterface *mks = static_cast<MKSInterface *>(MEM_CALLOC_OR_DIE(1, sizeof *mks));
   mks->callbacks = *callbacks;
   mks->clientData = clientData;
   VmdbError err = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH |
                                         VMDB_CLONE_POLL, &mks->ctx);
   if (err >= 0) {
      mks->localCompletion = Vmdb_GetDbMode(Vmdb_GetDb(mks->ctx)) == 0;
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTXPARAM_CALLBACK_FN,
                             reinterpret_cast<uintptr_t>(&MKSIFDispatch));
      if (err < 0) {
         Log_Warning("Vmdb_SetCtxParam(CALLBACK_FN): fail, code %d\n", err);
      }
   }
   if (err >= 0 && mks->localCompletion) {
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTXPARAM_COMPLETION_FN,
                             reinterpret_cast<uintptr_t>(&MKSIFCompletionDispatch));
      if (err < 0) {
         Log_Warning("Vmdb_SetCtxParam(COMPLETION_FN): fail, code %d\n", err);
      }
   }
   if (err >= 0) {
      err = Vmdb_SetCtxParam(mks->ctx, VMDB_CTXPARAM_CALLBACK_CTX, reinterpret_cast<uintptr_t>(mks));
      if (err < 0) {
         Log_Warning("Vmdb_SetCtxParam(CALLBACK_CTX): fail, code %d\n", err);
      }
   }
   if (err >= 0 && (err = Vmdb_SetCurrentPath(mks->ctx, vmPath)) < 0) {
      Log_Warning("Vmdb_SetCurrentPath: fail, path %s, code %d\n", vmPath, err);
   }
   if (err >= 0) {
      err = Vmdb_AddPathCallback(mks->ctx, "guest/caps/resolutionSet", VMDB_CB_COLLECT,
                                 MKSIFValue(MKSIFForwardResolutionSet));
   }
   if (err >= 0) {
      err = Vmdb_AddPathCallback(mks->ctx, "/db/connection/#/lastError", VMDB_CB_COLLECT,
                                 MKSIFValue(MKSIFForwardConnectionError));
   }
   if (err >= 0 && (err = Vmdb_SetCurrentPath(mks->ctx, "mks/")) < 0) {
      Log_Warning("Vmdb_SetCurrentPath: fail, path mks/, code %d\n", err);
   }
   for (const MKSIFReg &reg : kMksRegs) {
      if (err >= 0) {
         err = Vmdb_AddPathCallback(mks->ctx, reg.path, reg.flags, MKSIFValue(reg.fn));
      }
   }
   if (err >= 0 && mks->localCompletion) {
      err = Vmdb_AddPathCallbackEx(mks->ctx, "view/val", VMDB_CB_SUBTREE,
                                   reinterpret_cast<void *>(&MKSIFViewCompleteCb));
   }
   if (err < 0) {
      Log_Warning("MKSInterface_CreateFromCtx: fail\n");
      Vmdb_FreeCtx(mks->ctx);
      free(mks);
      return nullptr;
   }
   return mks;
}

void
MKSInterface_Destroy(MKSInterface *mks)
{
   if (mks == nullptr) {
      return;
   }
   for (const MKSIFReg &reg : kMksRegs) {
      Vmdb_RemovePathCallback(mks->ctx, reg.path, MKSIFValue(reg.fn));
   }
   if (mks->localCompletion) {
      Vmdb_RemovePathCallbackEx(mks->ctx, "view/val", reinterpret_cast<void *>(&MKSIFViewCompleteCb));
   }
   Vmdb_FreeCtx(mks->ctx);
   free(mks);
}

bool
MKSInterface_IsPresent(MKSInterface *mks)
{
   int32_t present = 0;
   if (Vmdb_GetInt(mks->ctx, "present", &present) < 0) {
      return false;
   }
   return present != 0;
}

bool
MKSInterface_SetFocusEvent(MKSInterface *mks)
{
   return Vmdb_SetInt(mks->ctx, "focusEvent", 1) >= 0;
}

bool
MKSInterface_SetFullscreenDesktop(MKSInterface *mks, int32_t desktop)
{
   return Vmdb_SetInt(mks->ctx, "fullscreenDesktop", desktop) >= 0;
}

bool
MKSInterface_SetAllowKeyboardUngrab(MKSInterface *mks, bool allow)
{
   return Vmdb_SetBool(mks->ctx, "allowKeyboardUngrab", allow) >= 0;
}

bool
MKSInterface_SetHookedKeys(MKSInterface *mks, const char *keyList)
{
   return Vmdb_Set(mks->ctx, "uiHookedKeys/keylist", keyList) >= 0;
}

bool
MKSInterface_SetView(MKSInterface *mks, intptr_t window)
{
   int32_t value = static_cast<int32_t>(window);
   int32_t *kept = nullptr;
   VmdbError err = Vmdb_BeginTransaction(mks->ctx);
   if (err >= 0) {
      err = Vmdb_SetInt(mks->ctx, "view/val", value);
   }
   if (err >= 0) {
      if (!mks->localCompletion) {
         err = Vmdb_EndTransaction(mks->ctx, true);
      } else {
         /* The completion (MKSIFViewCompleteCb) owns the kept value once the commit is under way. */
         kept = static_cast<int32_t *>(malloc(sizeof *kept));
         if (kept == nullptr) {
            err = VMDB_E_NO_MEMORY;
         } else {
            *kept = value;
            err = Vmdb_EndTransactionAsync(mks->ctx, true, kept);
         }
      }
   }
   if (!Vmdb_NotInTransaction(mks->ctx)) {
      Vmdb_EndTransaction(mks->ctx, false);
   }
   if (err < 0) {
      free(kept);
      return false;
   }
   return true;
}

bool
MKSInterface_SetWindowState(MKSInterface *mks, bool fullScreen)
{
   return VmdbStateRequest_Write(mks->ctx, "windowState", fullScreen ? "fullScreen" : "windowed",
                                 reinterpret_cast<void *>(&MKSIFHandleStateChangeComplete),
                                 mks->windowRequest);
}

int32_t
MKSInterface_GetScreenWidth(MKSInterface *mks)
{
   int32_t value = -1;
   return Vmdb_GetInt(mks->ctx, "virtualScreen/width", &value) >= 0 ? value : -1;
}

int32_t
MKSInterface_GetScreenHeight(MKSInterface *mks)
{
   int32_t value = -1;
   return Vmdb_GetInt(mks->ctx, "virtualScreen/height", &value) >= 0 ? value : -1;
}

int
MKSInterface_GetWindowState(MKSInterface *mks)
{
   if (Vmdb_Exists(mks->ctx, "windowState/val") < 0) {
      return MKS_WINDOW_OTHER;
   }
   char *value = nullptr;
   int state = MKS_WINDOW_OTHER;
   if (Vmdb_GetAlloc(mks->ctx, nullptr, "windowState/val", &value) >= 0 && value != nullptr) {
      if (strcmp(value, "fullScreen") == 0) {
         state = MKS_WINDOW_FULLSCREEN;
      } else if (strcmp(value, "windowed") == 0) {
         state = MKS_WINDOW_WINDOWED;
      } else {
         Log_Warning("Bad value for windowState: %s\n", value);
      }
   }
   free(value);
   return state;
}

int
MKSInterface_GetGrabState(MKSInterface *mks)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(mks->ctx, nullptr, "grabState/val", &value) < 0) {
      free(value);
      return MKS_GRAB_UNGRABBED_HARD;
   }
   int state = MKS_GRAB_OTHER;
   if (value != nullptr) {
      if (strcmp(value, "grabbed") == 0) {
         state = MKS_GRAB_GRABBED;
      } else if (strcmp(value, "ungrabbedSoft") == 0) {
         state = MKS_GRAB_UNGRABBED_SOFT;
      } else if (strcmp(value, "ungrabbedHard") == 0) {
         state = MKS_GRAB_UNGRABBED_HARD;
      } else {
         Log_Warning("Bad value for grabState: %s\n", value);
      }
   }
   free(value);
   return state;
}
