/*
 * guestXfer.cpp --
 *
 *    Data exchange requests between the user interface and the guest
 *    tools (contract in guestXfer.h).
 */
#include "qor/tools/guestXfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "log/log.h"
#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/guestOpChan.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/vmState.h"
#include "qor/input/hidInput.h"
#include "qor/tools/fileXfer.h"
#include "qor/tools/guestOpsList.h"
#include "qor/tools/toolsSend.h"
#include "qor/vmValue.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "user/util.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

struct Direction {
   const char *name;              /* "a" or "b" */
   const char *word;              /* its guest command word */
   std::deque<std::vector<uint8_t>> queue;
   size_t queuedBytes;
   std::string pending;           /* the request waiting for the next block */
   uint64_t refused;              /* blocks that did not fit the queue */
};

/* A file transfer in flight: the listener record its packets go through. */
struct XferOp {
   GuestCmdStatus status;
};

struct {
   VmdbCtx *ctx;
   bool active;
   std::string currentOp;         /* the request whose transfer runs; empty when none */
   XferOp *op;                    /* that transfer's record */
   bool channelAOn;
   bool channelBOn;
   Direction dir[2] = {{"a", GUESTXFER_WORD_A, {}, 0, {}, 0},
                       {"b", GUESTXFER_WORD_B, {}, 0, {}, 0}};
} gx;

const char *const kLists[] = {"req/", "toolsReq/"};

std::string
Abs(const std::string &relative)
{
   const char *root = VmVmdb_GetVmRoot();
   return std::string(root != nullptr ? root : "") + relative;
}

std::string
DirRoot(GuestXferDir d)
{
   return Abs(std::string(GUESTXFER_VMDB_ROOT) + gx.dir[d].name + "/");
}

void
LogVmdb(const char *what, const std::string &path, VmdbError rc)
{
   Log_Message("GuestXfer: %s (%s): %s.\n", what, path.c_str(), Vmdb_GetErrorText(rc));
}

std::string
ReadText(VmdbCtx *ctx, const std::string &path, bool *ok)
{
   char buffer[1024] = "";
   VmdbError rc = Vmdb_Get(ctx, path.c_str(), buffer, sizeof buffer);
   *ok = rc >= 0;
   return *ok ? std::string(buffer) : std::string();
}

bool
ReadBinary(VmdbCtx *ctx, const std::string &path, std::vector<uint8_t> *out)
{
   size_t length = 0;
   VmdbError rc = Vmdb_GetBinary(ctx, path.c_str(), nullptr, &length);
   if (rc < 0 && length == 0) {
      LogVmdb("a block cannot be read", path, rc);
      return false;
   }
   out->assign(length, 0);
   if (length == 0) {
      return true;
   }
   rc = Vmdb_GetBinary(ctx, path.c_str(), out->data(), &length);
   if (rc < 0) {
      LogVmdb("a block cannot be read", path, rc);
      return false;
   }
   out->resize(length);
   return true;
}

bool
WriteStatus(VmdbCtx *ctx, const std::string &element, const char *status)
{
   VmdbError rc = Vmdb_Set(ctx, (element + "status").c_str(), status);
   if (rc < 0) {
      LogVmdb("a request's status cannot be written", element, rc);
      return false;
   }
   return true;
}

/* Hands data to the waiting request at element; true on success. */
bool
GuestXfer_Deliver(Direction *d, const uint8_t *data, size_t length)
{
   std::string element = d->pending;
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &ctx);
   if (rc < 0) {
      LogVmdb("no context for a delivery", element, rc);
      return false;
   }
   bool ok = false;
   char status[1024] = "";
   rc = Vmdb_Get(ctx, (element + "status").c_str(), status, sizeof status);
   if (rc < 0) {
      Log_Message("GuestXfer: the waiting request %s went away.\n", element.c_str());
   } else {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         rc = Vmdb_SetBinary(ctx, (element + "out").c_str(), data, length);
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         if (rc >= 0) {
            rc = end;
         }
      }
      if (rc < 0) {
         LogVmdb("a block cannot be delivered", element, rc);
      } else {
         ok = WriteStatus(ctx, element, GUESTXFER_STATUS_DONE);
      }
   }
   d->pending.clear();
   Vmdb_FreeCtx(ctx);
   return ok;
}

bool
OnGuestData(GuestXferDir dir, const char *argument, size_t length, const char **reply,
            size_t *replyLength)
{
   Direction *d = &gx.dir[dir];
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(argument);
   if (!d->pending.empty() && d->queue.empty()) {
      if (!GuestXfer_Deliver(d, bytes, length)) {
         return Tools_SetReply(reply, replyLength, "The block could not be delivered", false);
      }
      return Tools_SetReply(reply, replyLength, "", true);
   }
   if (d->queue.size() >= GUESTXFER_QUEUE_MAX_BLOCKS ||
       length > GUESTXFER_QUEUE_MAX_BYTES - d->queuedBytes) {
      d->refused++;
      if (Util_IsRoundDecimal(d->refused)) {
         Log_Message("GuestXfer: direction %s's queue is full (%zu blocks, %zu bytes); "
                     "%llu blocks refused so far.\n",
                     d->name, d->queue.size(), d->queuedBytes,
                     (unsigned long long)d->refused);
      }
      return Tools_SetReply(reply, replyLength, "The block could not be queued", false);
   }
   d->queue.emplace_back(bytes, bytes + length);
   d->queuedBytes += length;
   return Tools_SetReply(reply, replyLength, "", true);
}

void
ClearQueue(Direction *d)
{
   d->queue.clear();
   d->queuedBytes = 0;
   d->pending.clear();
}

void
GuestXfer_OnSendReply(void *, uint16_t, int, const char *answer, size_t length)
{
   if (answer != nullptr && length >= sizeof GUESTXFER_GUEST_ACK - 1 &&
       memcmp(answer, GUESTXFER_GUEST_ACK, sizeof GUESTXFER_GUEST_ACK - 1) == 0) {
      Log_Message("GuestXfer: the guest took the block.\n");
   }
}

void
SetBusy(VmdbCtx *ctx, bool busy)
{
   VmdbError rc = Vmdb_SetBool(ctx, Abs(GUESTXFER_PATH_BUSY).c_str(), busy);
   if (rc < 0) {
      LogVmdb("the busy flag cannot be written", Abs(GUESTXFER_PATH_BUSY), rc);
   }
}

/* Ends the running transfer's request with status (on a context of its own). */
void
FinishCurrent(const char *status)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogVmdb("no context for a finished transfer", gx.currentOp, rc);
   } else {
      SetBusy(ctx, false);
      (void)WriteStatus(ctx, gx.currentOp, status);
      Vmdb_FreeCtx(ctx);
   }
   gx.currentOp.clear();
   gx.op = nullptr;   /* the transfer frees its record when it ends */
}

/* The transfer's completion (FileXferDoneFn). */
bool
GuestXfer_OperationDone(bool success, int status, void *data, void *)
{
   auto *op = static_cast<XferOp *>(data);
   bool current = op == gx.op;
   delete op;
   if (!current || !gx.active || gx.currentOp.empty()) {
      return true;   /* the module stopped meanwhile */
   }
   if (!success) {
      Log_Message("GuestXfer: the transfer of %s failed (%d).\n", gx.currentOp.c_str(), status);
   }
   FinishCurrent(success ? GUESTXFER_STATUS_DONE : GUESTXFER_STATUS_ERROR);
   return true;
}

/* False (logged) while a transfer runs: one at a time. */
bool
TransferMayStart(const std::string &element)
{
   if (!gx.currentOp.empty()) {
      Log_Message("GuestXfer: %s refused: the transfer of %s runs.\n", element.c_str(),
                  gx.currentOp.c_str());
      return false;
   }
   return true;
}

/*
 * Makes element the running transfer (busy flag set, status pending)
 * and returns its record and the options for the configured guest.
 */
XferOp *
BeginTransfer(VmdbCtx *ctx, const std::string &element, uint32_t *options)
{
   gx.currentOp = element;
   gx.op = new XferOp();
   gx.op->status.listener = GUESTRPC_LISTENER_SESSION;
   SetBusy(ctx, true);
   /* Written first: the completion, which writes the outcome, may run at once. */
   (void)WriteStatus(ctx, element, GUESTXFER_STATUS_PENDING);
   int32_t guestOS = GuestOS_GetConfigured();
   *options = guestOS >= 0 && GuestOS_InGroupN((uint32_t)guestOS)
                 ? (uint32_t)FILEXFER_WINDOWS_GUEST
                 : 0u;
   return gx.op;
}

/*
 * Starts the transfer of the element's three lists into the guest; the
 * element waits for it (true) or is answered now (false, with *answer).
 */
bool
StartTransfer(VmdbCtx *ctx, const std::string &element, const char **answer)
{
   *answer = GUESTXFER_STATUS_ERROR;
   if (!TransferMayStart(element)) {
      return false;
   }
   std::vector<uint8_t> hosts, guests, dest;
   if (!ReadBinary(ctx, element + "hostPaths", &hosts) ||
       !ReadBinary(ctx, element + "guestPaths", &guests) ||
       !ReadBinary(ctx, element + "guestDest", &dest)) {
      return false;
   }
   if (hosts.empty() || guests.empty() || dest.empty()) {
      Log_Message("GuestXfer: %s: a transfer needs its three lists.\n", element.c_str());
      return false;
   }
   uint32_t options;
   XferOp *op = BeginTransfer(ctx, element, &options);
   FileXfer_HostToGuestList(reinterpret_cast<const char *>(hosts.data()), hosts.size(),
                            reinterpret_cast<const char *>(guests.data()), guests.size(),
                            reinterpret_cast<const char *>(dest.data()), dest.size(),
                            GuestCmd_SendDeferrable, &op->status, GuestXfer_OperationDone, op,
                            nullptr, options);
   return true;
}

/* The same for the element's item list (see guestXfer.h). */
bool
StartItemsTransfer(VmdbCtx *ctx, const std::string &element, const char **answer)
{
   *answer = GUESTXFER_STATUS_ERROR;
   if (!TransferMayStart(element)) {
      return false;
   }
   std::vector<uint8_t> destBytes;
   bool ok = ReadBinary(ctx, element + "guestDest", &destBytes);
   std::string dest(destBytes.begin(), destBytes.end());
   dest.resize(strnlen(dest.c_str(), dest.size()));   /* with or without its NUL */
   if (!ok || dest.empty() || dest.size() >= 260) {
      Log_Message("GuestXfer: %s: the items' guest directory is missing or too long.\n",
                  element.c_str());
      return false;
   }
   bool sequential = false;
   int32_t count = 0;
   std::vector<uint8_t> list;
   std::vector<GuestOpsItem> items;
   if (Vmdb_GetBool(ctx, (element + "sequential").c_str(), &sequential) < 0) {
      sequential = false;   /* unset: off */
   }
   VmdbError rc = Vmdb_GetInt(ctx, (element + "count").c_str(), &count);
   if (rc < 0 || count <= 0 || !ReadBinary(ctx, element + "items", &list) ||
       !GuestOps_DecodeList(list.data(), list.size(), (uint32_t)count, &items)) {
      Log_Message("GuestXfer: %s: the item list cannot be decoded.\n", element.c_str());
      return false;
   }
   uint32_t options;
   XferOp *op = BeginTransfer(ctx, element, &options);
   if (sequential) {
      options |= FILEXFER_SEQUENTIAL;
   }
   FileXfer_SendItems(items.data(), items.size(), dest.c_str(), GUESTXFER_ITEM_RETRIES,
                      GuestCmd_SendDeferrable, &op->status, GuestXfer_OperationDone, op, nullptr,
                      options);
   return true;
}

void
OnTextReply(void *data, uint16_t, int, const char *answer, size_t length)
{
   Log_Message("GuestXfer: the guest answered %s: \"%.*s\".\n", static_cast<const char *>(data),
               answer != nullptr ? (int)std::min<size_t>(length, 200) : 0,
               answer != nullptr ? answer : "");
}

/*
 * The guest-operation channel's text hook: hands text to the guest's
 * session agent under word (one per text request); true when the text
 * is on its way.
 */
bool
SendText(const char *word, const std::string &text)
{
   return GuestOpChan_SendText(word, text.data(), text.size(), OnTextReply,
                               const_cast<char *>(word));
}

/*
 * The start's probe of the guest-operation channel: its identity when
 * its status says anything, then the channel opened, and whether it is
 * idle (no guest operation waiting for the agent). A failed write is
 * logged; the start goes on.
 */
void
ProbeChannel(VmdbCtx *ctx)
{
   uint8_t status = GuestOpChan_Status();
   Log_Message("GuestXfer: the guest-operation channel's status is 0x%02x.\n", status);
   VmdbError rc = VMDB_S_OK;
   if (status != 0) {
      rc = Vmdb_SetInt(ctx, Abs(GUESTXFER_PATH_CHANNEL_ID).c_str(), GuestOpChan_Identity());
      if (rc < 0) {
         LogVmdb("the channel's identity cannot be written", Abs(GUESTXFER_PATH_CHANNEL_ID), rc);
      }
   }
   GuestOpChan_Open();
   rc = Vmdb_SetBool(ctx, Abs(GUESTXFER_PATH_CHANNEL_IDLE).c_str(),
                     (status & GUESTOPCHAN_WAITING) == 0);
   if (rc < 0) {
      LogVmdb("the channel's state cannot be written", Abs(GUESTXFER_PATH_CHANNEL_IDLE), rc);
   }
}

/* Serves one request element (ending in '/'). */
void
ServeElement(GuestXferDir dir, const std::string &element)
{
   VmdbCtx *ctx = gx.ctx;
   bool ok = false;
   std::string status = ReadText(ctx, element + "status", &ok);
   if (!ok || !status.empty()) {
      return;   /* not new */
   }
   int32_t level = dir == GUESTXFER_DIR_A ? VmState_GetLevelA() : VmState_GetLevelB();
   if (level < GUESTXFER_MIN_TOOLS_LEVEL) {   /* -1: unreadable, logged */
      Log_Message("GuestXfer: %s refused: the guest tools' level is %d.\n", element.c_str(),
                  level);
      (void)WriteStatus(ctx, element, GUESTXFER_STATUS_ERROR);
      return;
   }
   std::string op = ReadText(ctx, element + "op", &ok);
   Direction *d = &gx.dir[dir];
   const char *answer = GUESTXFER_STATUS_ERROR;
   if (op == GUESTXFER_OP_SEND) {
      std::vector<uint8_t> data;
      if (ReadBinary(ctx, element + "in", &data) &&
          ToolsSend_RawSession(d->word, data.data(), data.size(), GuestXfer_OnSendReply,
                               nullptr) != nullptr) {
         answer = GUESTXFER_STATUS_DONE;
      }
   } else if (op == GUESTXFER_OP_RECEIVE) {
      if (!d->pending.empty() && d->pending != element) {
         /* The earlier request gives way to the newer one. */
         (void)WriteStatus(ctx, d->pending, GUESTXFER_STATUS_ERROR);
      }
      d->pending = element;
      if (!d->queue.empty()) {
         std::vector<uint8_t> block = std::move(d->queue.front());
         d->queue.pop_front();
         d->queuedBytes -= block.size();
         if (!GuestXfer_Deliver(d, block.data(), block.size())) {
            (void)WriteStatus(ctx, element, GUESTXFER_STATUS_ERROR);
         }
         return;
      }
      answer = GUESTXFER_STATUS_PENDING;
   } else if (op == GUESTXFER_OP_LISTS) {
      if (StartTransfer(ctx, element, &answer)) {
         return;
      }
   } else if (op == GUESTXFER_OP_ITEMS) {
      if (StartItemsTransfer(ctx, element, &answer)) {
         return;
      }
   } else if (op == GUESTXFER_OP_TEXT1 || op == GUESTXFER_OP_TEXT2) {
      std::string text = ReadText(ctx, element + "text", &ok);
      const char *word = op == GUESTXFER_OP_TEXT1 ? GUESTXFER_WORD_TEXT1 : GUESTXFER_WORD_TEXT2;
      if (ok && !text.empty() && SendText(word, text)) {
         answer = GUESTXFER_STATUS_DONE;
      } else {
         Log_Message("GuestXfer: %s: the text %s.\n", element.c_str(),
                     ok && !text.empty() ? "cannot be sent" : "is missing");
      }
   } else if (op.empty()) {
      return;   /* no operation in the element: nothing to answer until one is written */
   } else {
      Log_Message("GuestXfer: %s: the operation \"%s\" is not known.\n", element.c_str(),
                  op.c_str());
   }
   (void)WriteStatus(ctx, element, answer);
}

void
OnRequestsA(void *, VmdbChange *)
{
   GuestXfer_HandleRequests(GUESTXFER_DIR_A);
}

void
OnRequestsB(void *, VmdbChange *)
{
   GuestXfer_HandleRequests(GUESTXFER_DIR_B);
}

void
OnPointer(void *, VmdbChange *)
{
   GuestXfer_OnPointerRequest();
}

void
OnSwitchChange(void *, VmdbChange *)
{
   GuestXfer_OnSwitches();
}

void
SetChannelA(bool on)
{
   if (on == gx.channelAOn) {
      Log_Message("GuestXfer: channel A is already %s.\n", on ? "on" : "off");
      return;
   }
   if (on) {
      (void)NamedCmd_Register(GUESTXFER_SLOT_A, nullptr, GUESTXFER_WORD_A, GuestXfer_OnGuestDataA,
                              nullptr);
      (void)NamedCmd_Register(GUESTXFER_SLOT_STATE, nullptr, GUESTXFER_WORD_STATE,
                              GuestXfer_OnStateQuery, nullptr);
   } else {
      NamedCmd_Unregister(GUESTXFER_SLOT_A);
      NamedCmd_Unregister(GUESTXFER_SLOT_STATE);
   }
   gx.channelAOn = on;
   VmValue_Set(GUESTXFER_VALUE_A, on ? "1" : "0");
}

void
SetChannelB(bool on)
{
   if (on == gx.channelBOn) {
      Log_Message("GuestXfer: channel B is already %s.\n", on ? "on" : "off");
      return;
   }
   if (on) {
      (void)NamedCmd_Register(GUESTXFER_SLOT_B, nullptr, GUESTXFER_WORD_B, GuestXfer_OnGuestDataB,
                              nullptr);
   } else {
      NamedCmd_Unregister(GUESTXFER_SLOT_B);
   }
   gx.channelBOn = on;
   VmValue_Set(GUESTXFER_VALUE_B, on ? "1" : "0");
}

struct Registration {
   std::string path;
   uint32_t flags;
   VmVmdbPathFn fn;
};

std::vector<Registration>
Registrations(void)
{
   std::vector<Registration> r;
   for (int d = 0; d < 2; d++) {
      for (const char *list : kLists) {
         r.push_back({DirRoot((GuestXferDir)d) + list, VMDB_CB_COLLECT | VMDB_CB_SUBTREE,
                      d == 0 ? OnRequestsA : OnRequestsB});
      }
   }
   r.push_back({Abs(GUESTXFER_VMDB_ROOT "pointer/"), VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnPointer});
   for (const char *s : {"disabled", "aEnabled", "bDisabled"}) {
      r.push_back({Abs(std::string(GUESTXFER_VMDB_ROOT) + s), VMDB_CB_COLLECT, OnSwitchChange});
   }
   return r;
}

/* Calls fn for each element (ending in '/') of the list at path ("…/#"). */
template <typename Fn>
void
ForEachElement(const std::string &pattern, Fn fn)
{
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetNextSibling(gx.ctx, pattern.c_str(), element);
   std::vector<std::string> elements;
   for (; rc == VMDB_S_OK; rc = Vmdb_GetNextSibling(gx.ctx, element, element)) {
      std::string e = element;
      if (e.empty()) {
         break;
      }
      if (e.back() != '/') {
         e += '/';
      }
      elements.push_back(e);
   }
   for (const std::string &e : elements) {
      fn(e);
   }
}

}  // namespace

bool
GuestXfer_OnGuestDataA(void *, int, const char *argument, size_t length, const char **reply,
                       size_t *replyLength)
{
   return OnGuestData(GUESTXFER_DIR_A, argument, length, reply, replyLength);
}

bool
GuestXfer_OnGuestDataB(void *, int, const char *argument, size_t length, const char **reply,
                       size_t *replyLength)
{
   return OnGuestData(GUESTXFER_DIR_B, argument, length, reply, replyLength);
}

bool
GuestXfer_OnStateQuery(void *, int, const char *, size_t, const char **reply,
                       size_t *replyLength)
{
   bool busy = false;
   if (gx.ctx == nullptr ||
       Vmdb_GetBool(gx.ctx, Abs(GUESTXFER_PATH_BUSY).c_str(), &busy) < 0) {
      return Tools_SetReply(reply, replyLength, "The state cannot be read", false);
   }
   return Tools_SetReply(reply, replyLength, busy ? GUESTXFER_REPLY_TRUE : GUESTXFER_REPLY_FALSE,
                         true);
}

void
GuestXfer_OnSwitches(void)
{
   if (gx.ctx == nullptr) {
      return;
   }
   bool s1 = false, s2 = false, s3 = false;
   std::string base = Abs(GUESTXFER_VMDB_ROOT);
   VmdbError rc = Vmdb_GetBool(gx.ctx, (base + "disabled").c_str(), &s1);
   if (rc >= 0) {
      rc = Vmdb_GetBool(gx.ctx, (base + "aEnabled").c_str(), &s2);
   }
   if (rc >= 0) {
      rc = Vmdb_GetBool(gx.ctx, (base + "bDisabled").c_str(), &s3);
   }
   if (rc < 0) {
      LogVmdb("the switches cannot be read", base, rc);
      return;
   }
   SetChannelA(!s1 && s2);
   SetChannelB(!s3);
}

void
GuestXfer_HandleRequests(GuestXferDir dir)
{
   if (!gx.active) {
      return;
   }
   for (const char *list : kLists) {
      ForEachElement(DirRoot(dir) + list + "#",
                     [dir](const std::string &e) { ServeElement(dir, e); });
   }
}

void
GuestXfer_OnPointerRequest(void)
{
   if (!gx.active) {
      return;
   }
   ForEachElement(Abs(GUESTXFER_PATH_POINTER), [](const std::string &e) {
      bool ok = false;
      std::string status = ReadText(gx.ctx, e + "status", &ok);
      if (!ok || !status.empty()) {
         return;
      }
      int32_t x = 0, y = 0, b = 0;
      bool noPosition = false;
      VmdbError rc = Vmdb_GetInt(gx.ctx, (e + "x").c_str(), &x);
      if (rc >= 0) {
         rc = Vmdb_GetInt(gx.ctx, (e + "y").c_str(), &y);
      }
      if (rc >= 0) {
         rc = Vmdb_GetInt(gx.ctx, (e + "buttons").c_str(), &b);
      }
      if (rc >= 0) {
         rc = Vmdb_GetBool(gx.ctx, (e + "noPosition").c_str(), &noPosition);
      }
      if (rc < 0) {
         LogVmdb("a pointer request cannot be read", e, rc);
         (void)WriteStatus(gx.ctx, e, GUESTXFER_STATUS_ERROR);
         return;
      }
      PointerState state = {};
      if (!noPosition) {
         state.x = x;
         state.y = y;
         state.absolute = 1;
      }
      state.left = (b >> 0) & 1;
      state.middle = (b >> 1) & 1;
      state.right = (b >> 2) & 1;
      state.reserved = (b >> 3) & 1;
      state.button4 = (b >> 4) & 1;
      state.button5 = (b >> 5) & 1;
      state.normalized = 0;
      bool sent = HidInput_SendPointer(&state, 0x100);
      (void)WriteStatus(gx.ctx, e, sent ? GUESTXFER_STATUS_DONE : GUESTXFER_STATUS_ERROR);
   });
}

bool
GuestXfer_Init(void)
{
   if (gx.active) {
      return true;
   }
   for (Direction &d : gx.dir) {
      ClearQueue(&d);
      d.refused = 0;
   }
   VmdbError rc = VmVmdb_AllocCtx(VmVmdb_Trampoline, nullptr, &gx.ctx);
   if (rc < 0) {
      Log_Message("GuestXfer: no VMDB context: %s.\n", Vmdb_GetErrorText(rc));
      gx.ctx = nullptr;
      return false;
   }
   for (const Registration &r : Registrations()) {
      rc = Vmdb_AddPathCallback(gx.ctx, r.path.c_str(), r.flags, reinterpret_cast<void *>(r.fn));
      if (rc < 0) {
         LogVmdb("a callback cannot be registered", r.path, rc);
         Log_Message("GuestXfer: the data exchange with the guest is not available.\n");
         Vmdb_FreeCtx(gx.ctx);
         gx.ctx = nullptr;
         return false;
      }
   }
   gx.active = true;
   gx.currentOp.clear();
   gx.op = nullptr;
   GuestXfer_OnSwitches();
   SetBusy(gx.ctx, false);
   ProbeChannel(gx.ctx);
   GuestXfer_HandleRequests(GUESTXFER_DIR_A);
   GuestXfer_HandleRequests(GUESTXFER_DIR_B);
   return true;
}

void
GuestXfer_Exit(void)
{
   if (!gx.active) {
      return;
   }
   if (!gx.currentOp.empty()) {
      FinishCurrent(GUESTXFER_STATUS_ERROR);
   }
   SetChannelA(false);
   SetChannelB(false);
   VmValue_Set(GUESTXFER_VALUE_A, "0");
   VmValue_Set(GUESTXFER_VALUE_B, "0");
   GuestOpChan_Close();
   for (const Registration &r : Registrations()) {
      (void)Vmdb_RemovePathCallback(gx.ctx, r.path.c_str(), reinterpret_cast<void *>(r.fn));
   }
   Vmdb_FreeCtx(gx.ctx);
   gx.ctx = nullptr;
   for (Direction &d : gx.dir) {
      ClearQueue(&d);
   }
   gx.active = false;
}

bool
GuestXfer_IsActive(void)
{
   return gx.active;
}

size_t
GuestXfer_QueuedBlocks(GuestXferDir dir)
{
   return gx.dir[dir].queue.size();
}

size_t
GuestXfer_QueuedBytes(GuestXferDir dir)
{
   return gx.dir[dir].queuedBytes;
}

bool
GuestXfer_ChannelOn(GuestXferDir dir)
{
   return dir == GUESTXFER_DIR_A ? gx.channelAOn : gx.channelBOn;
}
