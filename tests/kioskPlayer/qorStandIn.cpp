/*
 * qorStandIn.cpp --
 *
 *    A VM process for the kiosk player's tests until the real one has an
 *    MKS: it publishes a machine's tree "/vm/#1/" over the named pipe
 *    "\\.\pipe\qorNAME" to one subscriber and plays the VM process and
 *    its MKS there: "qor/pid" (its process id, published again at
 *    power-on), "present" and "mks/present" set; a request of "qor/execState" or
 *    "mks/windowState" is taken up (the state set to the requested value
 *    and "new" cleared, in one transaction), as the script allows.
 *
 *    Usage: qorStandIn NAME [SCRIPT]. SCRIPT "windowed" answers every
 *    window-state request with "windowed" (an MKS that cannot go full
 *    screen). The process ends when its subscriber closes the connection.
 *
 *    A desktop handle the player writes into "mks/fullscreenDesktop" is
 *    used as an MKS would use it: its desktop's name is read here.
 *
 *    Output lines: "READY" (the pipe waits for its client), "RECORD
 *    <path>" (connected), "STATE <node> <value>" (a request taken up),
 *    "DESKTOP <value> <name>" (the desktop of a handle handed over; "?"
 *    and the error when it is none here), "CLOSED". Exit statuses: 0 done, 2 bad arguments, 3 no client within
 *    60 s, 4 a set-up step failed.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbPoll.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

enum : uint32_t { CLIENT_WAIT_MS = 60000 };

const char kVm[] = "/vm/#1/";

struct StandIn {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   char record[VMDB_PATH_SIZE] = "";
   bool windowedOnly = false;
   bool loopExit = false;
};

void
Say(const std::string &line)
{
   printf("%s\n", line.c_str());
   fflush(stdout);
}

/* Takes up the pending request of node ("qor/execState"), if any. */
void
TakeUp(StandIn *s, const std::string &node)
{
   std::string base = std::string(kVm) + node + "/";
   char ref[VMDB_PATH_SIZE] = "";
   if (Vmdb_Get(s->ctx, (base + "new").c_str(), ref, sizeof ref) < 0 || ref[0] == '\0') {
      return;
   }
   char request[VMDB_PATH_SIZE];
   char value[64] = "";
   if (Vmdb_MakeAbsPath((base + "new/").c_str(), ref, request) < 0 ||
       Vmdb_Get(s->ctx, (std::string(request) + "val").c_str(), value, sizeof value) < 0) {
      return;
   }
   std::string state = value;
   if (node == "mks/windowState" && s->windowedOnly) {
      state = "windowed";
   }
   Vmdb_BeginTransaction(s->ctx);
   if (node == "qor/execState" && state == "poweredOn") {
      Vmdb_SetInt(s->ctx, (std::string(kVm) + "qor/pid").c_str(), static_cast<int32_t>(getpid()));
   }
   Vmdb_Set(s->ctx, (base + "val").c_str(), state.c_str());
   Vmdb_Unset(s->ctx, (base + "new").c_str());
   if (Vmdb_EndTransaction(s->ctx, true) >= 0) {
      Say("STATE " + node + " " + state);
   }
}

/* Reads the name of the desktop whose handle the player handed over. */
void
UseDesktop(StandIn *s)
{
   int32_t value = 0;
   if (Vmdb_GetInt(s->ctx, (std::string(kVm) + "mks/fullscreenDesktop").c_str(), &value) < 0 ||
       value == 0) {
      return;
   }
   std::string name;
   if (!PlatDesktop_GetName(static_cast<PlatDesktop>(value), &name)) {
      name = "? " + std::to_string(PlatError_GetLast());
   }
   Say("DESKTOP " + std::to_string(value) + " " + name);
}

void
OnChange(void *clientData, void *value, VmdbChange *)
{
   StandIn *s = static_cast<StandIn *>(clientData);
   const char *which = static_cast<const char *>(value);
   if (strcmp(which, "mks/fullscreenDesktop") == 0) {
      UseDesktop(s);
      return;
   }
   if (strcmp(which, "connections") == 0) {
      if (s->record[0] != '\0' && Vmdb_Exists(s->ctx, s->record) != VMDB_S_OK) {
         s->loopExit = true;
      }
      return;
   }
   TakeUp(s, which);
}

bool
SetUp(StandIn *s)
{
   const uint32_t classes[4] = {1, 0, 0, 0};
   /* Its host side publishes the machine's offline state into the tree: peers may write it all. */
   if (Vmdb_AllocDb(&s->db) < 0 || VmdbSchema_DeclareQorDb(s->db) < 0 ||
       Vmdb_SetSchemaFlags(s->db, "/vm/", 7) < 0 ||
       (s->poll = VmdbPoll_Alloc(classes)) == nullptr || Vmdb_AllocCtx(s->db, &s->ctx) < 0) {
      return false;
   }
   Vmdb_SetCtxParam(s->ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)OnChange);
   Vmdb_SetCtxParam(s->ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)s);
   std::string vm = kVm;
   Vmdb_BeginTransaction(s->ctx);
   Vmdb_SetInt(s->ctx, (vm + "qor/pid").c_str(), static_cast<int32_t>(getpid()));
   Vmdb_SetBool(s->ctx, (vm + "present").c_str(), true);
   Vmdb_SetBool(s->ctx, (vm + "mks/present").c_str(), true);
   Vmdb_Set(s->ctx, (vm + "qor/execState/val").c_str(), "poweredOff");
   return Vmdb_EndTransaction(s->ctx, true) >= 0 &&
          Vmdb_AddPathCallback(s->ctx, (vm + "qor/execState/new").c_str(), 0,
                               (void *)"qor/execState") == 0 &&
          Vmdb_AddPathCallback(s->ctx, (vm + "mks/windowState/new").c_str(), 0,
                               (void *)"mks/windowState") == 0 &&
          Vmdb_AddPathCallback(s->ctx, (vm + "mks/fullscreenDesktop").c_str(), 0,
                               (void *)"mks/fullscreenDesktop") == 0 &&
          Vmdb_AddPathCallback(s->ctx, "/db/connection/", VMDB_CB_SUBTREE,
                               (void *)"connections") == 0 &&
          Vmdb_PollRegister(s->ctx, s->poll) == 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      return 2;
   }
   VThread_Init(-1, "qorStandIn");
   Poll_InitDefault();
   StandIn s;
   s.windowedOnly = argc > 2 && strcmp(argv[2], "windowed") == 0;
   if (!SetUp(&s)) {
      return 4;
   }
   std::string pipeName = std::string("\\\\.\\pipe\\qor") + argv[1];
   PlatPipe *raw = PlatPipe_Create(pipeName.c_str(), 1);
   if (raw == nullptr) {
      return 4;
   }
   Say("READY");
   if (!PlatPipe_WaitForClient(raw, CLIENT_WAIT_MS)) {
      PlatPipe_Close(raw);
      return 3;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
   if (pipe == nullptr) {
      PlatPipe_Close(raw);
      return 4;
   }
   pipe->ops->addRef(pipe);
   char record[VMDB_PATH_SIZE] = "";
   VmdbError err = VmdbCnx_ConnectRoot(s.db, VMDB_CNX_PUBLISHER, pipe, s.poll, record);
   pipe->ops->release(pipe);
   if (err < 0) {
      return 4;
   }
   snprintf(s.record, sizeof s.record, "%s", record);
   Say(std::string("RECORD ") + record);
   Poll_Loop(true, &s.loopExit, POLL_CS_MAIN);
   Say("CLOSED");
   VmdbCnx_Disconnect(s.db, nullptr);
   Vmdb_FreeCtx(s.ctx);
   s.poll->ops->release(s.poll);
   Vmdb_ReleaseDb(s.db);
   Poll_Exit();
   return 0;
}
