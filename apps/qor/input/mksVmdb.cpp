/*
 * mksVmdb.cpp --
 *
 *    The input settings, requests and state of the console subtree (see
 *    mksVmdb.h). Paths are absolute: the attached base path ("/vm/#N/mks/")
 *    followed by the node's own part.
 */
#include "qor/input/mksVmdb.h"

#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/base64.h"
#include "platform/platInput.h"
#include "qor/workerPool.h"
#include "qor/input/screenView.h"
#include "qor/input/displayLink.h"
#include "qor/remoteDisplayBase/remoteClients.h"
#include "qor/remoteDisplayBase/remoteDisplayConsts.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/hostKey.h"
#include "qor/input/hostUi.h"
#include "qor/input/hotKeys.h"
#include "qor/input/inputSettings.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/keyFilter.h"
#include "qor/devices/legacy/keyRows.h"
#include "qor/input/pointerSync.h"
#include "qor/input/mksInput.h"
#include "qor/locks/qorLocks.h"
#include "qor/ui/uiGlue.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

const char *const kMksGrabReasons[3] = {"taken", "released", "focusLost"};

namespace {

struct MksVmdbState {
   VmdbCtx *ctx = nullptr;      // the main context of the subtree
   VmdbCtx *clone = nullptr;    // for the suppress value
   std::string base;
   bool started = false;
   bool socketWatched = false;   // the remote display's socket status followed
   bool rememberedSuppress = false;
   bool injection = false;      // remote injection allowed (nobody sets it here)
   bool grabWanted = false;
   HidInputDevice *injectPointer = nullptr;
   std::vector<int> buttonHandles;
};
MksVmdbState mv;

std::string
Abs(const char *relative)
{
   return mv.base + relative;
}

void
LogVmdb(const char *what, const std::string &path, int rc)
{
   Log_Message("MKSVMDB: %s (%s): %s (%d).\n", what, path.c_str(), Vmdb_GetErrorText(rc), rc);
}

bool
ReadBool(VmdbCtx *ctx, const std::string &path, bool *out)
{
   int rc = Vmdb_GetBool(ctx, path.c_str(), out);
   if (rc < 0) {
      LogVmdb("a boolean cannot be read", path, rc);
      return false;
   }
   return true;
}

bool
ReadInt(VmdbCtx *ctx, const std::string &path, int32_t *out)
{
   int rc = Vmdb_GetInt(ctx, path.c_str(), out);
   if (rc < 0) {
      LogVmdb("an integer cannot be read", path, rc);
      return false;
   }
   return true;
}

std::string
ReadString(VmdbCtx *ctx, const std::string &path, bool *ok)
{
   char *value = nullptr;
   int rc = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value);
   *ok = rc >= 0;
   std::string s = rc >= 0 && value != nullptr ? value : "";
   free(value);
   return s;
}

/* The changes that set a node (kind 1). */
template <typename Fn>
void
ForEachSet(VmdbChange *changes, Fn fn)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->path != nullptr) {
         fn(c->path, c->value != nullptr ? c->value : "");
      }
   }
}

/* A fresh context of the VM for a publisher or an answer; NULL (logged) when none. */
VmdbCtx *
FreshCtx(void)
{
   VmdbCtx *ctx = nullptr;
   int rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc < 0) {
      LogVmdb("no context", mv.base, rc);
      return nullptr;
   }
   return ctx;
}

int
Keyword(const std::string &value, const char *const *words, int count)
{
   for (int i = 0; i < count; i++) {
      if (value == words[i]) {
         return i;
      }
   }
   return -1;
}

/* ---- settings ---- */

/* Setting 9: "auto", "warp" or "noWarp"; an unknown keyword is logged and leaves the mode. */
void
PointerMode_Set(const std::string &keyword)
{
   static const char *const kPointer[3] = {"auto", "warp", "noWarp"};
   int v = Keyword(keyword, kPointer, 3);
   if (v < 0) {
      Log_Message("MKSVMDB: the pointer mode \"%s\" is not known.\n", keyword.c_str());
   } else {
      InputSettings_Get()->pointerMode = v;
   }
}

void
OnOptions(void *, VmdbChange *)
{
   InputSettings_ReadOptions(mv.ctx);
}

void
OnHotKeys(void *, VmdbChange *)
{
   InputSettings_ReadHotKeys(mv.ctx);
}

void
OnHotKeyActions(void *, VmdbChange *)
{
   InputSettings *s = InputSettings_Get();
   bool on = true;
   if (!ReadBool(mv.ctx, Abs("input/hotKeyActions"), &on)) {
      on = true;
   }
   s->hotKeyActions = on;
   KeyFilter_SetHotKeysEnabled(on, s->globalCombo);
}

void
OnDragOption(void *, VmdbChange *)
{
   bool on = false;
   if (!ReadBool(mv.ctx, Abs("input/dragOption"), &on)) {
      on = false;
   }
   PointerSync_SetDragOption(on);
}

void
OnBindings(void *, VmdbChange *)
{
   HotKeys_Changed();
}

void
HotKeys_ReadModifierMask(void *, VmdbChange *)
{
   static const char *const kKeys[8] = {"ctrlL", "ctrlR", "altL",  "altR",
                                        "shiftL", "shiftR", "guiL", "guiR"};
   bool keys[8] = {};
   for (int i = 0; i < 8; i++) {
      if (!ReadBool(mv.ctx, Abs("input/modifierMask/") + kKeys[i], &keys[i])) {
         bool none[8] = {};
         HotKeys_SetModifierMask(none);
         return;
      }
   }
   HotKeys_SetModifierMask(keys);
}

void
OnView0(void *, VmdbChange *)
{
   int32_t v[4];
   const char *kNames[4] = {"x", "y", "width", "height"};
   for (int i = 0; i < 4; i++) {
      if (!ReadInt(mv.ctx, Abs("input/view0/") + kNames[i], &v[i])) {
         return;
      }
   }
   Mks_SetView0Placement(v[0], v[1], v[2], v[3]);
}

/* ---- single requests ---- */

void
OnGrab(void *, VmdbChange *changes)
{
   bool seen = false;
   ForEachSet(changes, [&seen](const char *, const char *value) {
      seen = true;
      if (strcmp(value, "grab") == 0) {
         if (Mks_GetUiKind() != MKS_UI_NONE) {
            Mks_RequestGrab();
         } else {
            mv.grabWanted = true;
         }
      } else if (strcmp(value, "release") == 0) {
         Mks_SetInputGrab(0, 0);
      } else if (value[0] != '\0') {
         Log_Message("MKSVMDB: the grab request \"%s\" is not known.\n", value);
      }
   });
   if (seen) {   // the removal's own change must not come round again
      (void)Vmdb_Unset(mv.ctx, Abs("input/grab").c_str());
   }
}

/* The pointer request's short completion: done, busy (-48) or the error; then its input goes. */
void
MksVmdb_FinishRequest(int code)
{
   VmdbCtx *ctx = mv.ctx;
   std::string base = Abs("input/pointer/");
   int rc = Vmdb_BeginTransaction(ctx);
   if (rc < 0) {
      LogVmdb("the pointer request cannot be answered", base, rc);
      return;
   }
   if (code >= 0) {
      rc = Vmdb_Set(ctx, (base + "status").c_str(), "done");
   } else if (code == -48) {
      rc = Vmdb_Set(ctx, (base + "status").c_str(), "inProgress");
   } else {
      rc = Vmdb_Set(ctx, (base + "status").c_str(), "error");
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (base + "status/error/errCode").c_str(), code);
      }
   }
   if (rc >= 0) {
      rc = Vmdb_Unset(ctx, (base + "in").c_str());
   }
   int end = Vmdb_EndTransaction(ctx, rc >= 0);
   if (rc < 0 || end < 0) {
      LogVmdb("the pointer request's answer failed", base, rc < 0 ? rc : end);
   }
}

void
OnPointerRequest(void *, VmdbChange *changes)
{
   static const char *const kWords[4] = {"enter", "locate", "resync", "resyncHard"};
   static const int kCodes[4] = {3, 0, 1, 2};
   std::vector<std::string> values;
   ForEachSet(changes, [&](const char *, const char *value) {
      if (value[0] != '\0') {
         values.push_back(value);
      }
   });
   for (const std::string &value : values) {
      int i = Keyword(value, kWords, 4);
      if (i < 0) {
         Log_Message("MKSVMDB: the pointer request \"%s\" is not known.\n", value.c_str());
         MksVmdb_FinishRequest(-6);
         continue;
      }
      if (Mks_GetUiKind() == MKS_UI_NONE) {
         Log_Message("MKSVMDB: the pointer request \"%s\" without a display.\n", value.c_str());
      } else {
         switch (kCodes[i]) {
         case 0:
         case 3:
            Mks_PointerEntry(kCodes[i] == 3, 0, 0, 0);
            break;
         default:
            Mks_ResyncPointer(kCodes[i] == 2);
            break;
         }
      }
      MksVmdb_FinishRequest(0);
   }
}

void
PostHeld(HidInputDevice *device, uint32_t usage, int32_t value)
{
   HidEvent e;
   HidEvent_Init(&e);
   e.kind = HID_EVENT_HELD;
   e.deviceClass = HID_CLASS_KEYBOARD;
   e.usage = usage;
   e.value = value;
   HidInput_PostEvent(device, &e);
}

void
OnKeyInject(void *, VmdbChange *)
{
   int32_t scan = 0;
   int32_t mods = 0;
   if (!ReadInt(mv.ctx, Abs("input/keyInject/scancode"), &scan) ||
       !ReadInt(mv.ctx, Abs("input/keyInject/modifiers"), &mods)) {
      return;
   }
   if (scan == 0 && mods == 0) {
      return;
   }
   HidInputDevice *device = HidInput_CreateDevice(HID_CLASS_KEYBOARD);
   if (device == nullptr) {
      Log_Message("MKSVMDB: no keyboard for the key injection.\n");
      return;
   }
   /* Bits 1 Alt, 2 Ctrl, 4 Shift, 8 GUI: the left keys; the right ones up. */
   const struct {
      uint32_t bit;
      uint16_t left;
      uint16_t right;
   } kPairs[4] = {{2, 0xE0, 0xE4}, {4, 0xE1, 0xE5}, {1, 0xE2, 0xE6}, {8, 0xE3, 0xE7}};
   for (const auto &p : kPairs) {
      PostHeld(device, HidKey(p.left), ((uint32_t)mods & p.bit) != 0 ? 1 : 0);
      PostHeld(device, HidKey(p.right), 0);
   }
   HidEvent e;
   HidEvent_Init(&e);
   e.kind = HID_EVENT_PRESSED;
   e.deviceClass = HID_CLASS_KEYBOARD;
   e.usage = HidInput_ScanToUsage((uint16_t)scan);
   e.value = 1;
   HidInput_PostEvent(device, &e);
   HidEvent end;
   HidEvent_Init(&end);
   end.kind = HID_EVENT_END;
   end.deviceClass = HID_CLASS_KEYBOARD;
   HidInput_PostEvent(device, &end);
   HidInput_PostEvent(device, &end);
   HidInput_DestroyDevice(device);
   (void)Vmdb_SetInt(mv.ctx, Abs("input/keyInject/scancode").c_str(), 0);
   (void)Vmdb_SetInt(mv.ctx, Abs("input/keyInject/modifiers").c_str(), 0);
}

void
OnRecheckFocus(void *, VmdbChange *)
{
   bool on = false;
   if (ReadBool(mv.ctx, Abs("input/recheckFocus"), &on) && on) {
      Mks_RecheckFocus();
      (void)Vmdb_SetBool(mv.ctx, Abs("input/recheckFocus").c_str(), false);
   }
}

void
OnGate(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](const char *, const char *value) {
      UiGlue_SetInputGate(strtol(value, nullptr, 10) != 0);
   });
}

/*
 * Entries of exactly n unsigned integers separated by ';' (commas or
 * blanks between the numbers): fn(values) for each that parses; the others
 * are logged (what) and skipped. The text is cut at 512 bytes.
 */
template <typename Fn>
void
ForEachEntry(std::string text, int n, const char *what, Fn fn)
{
   if (text.size() > 512) {
      text.resize(512);
   }
   size_t start = 0;
   while (start <= text.size()) {
      size_t stop = text.find(';', start);
      std::string entry = text.substr(start, stop == std::string::npos ? std::string::npos
                                                                       : stop - start);
      start = stop == std::string::npos ? text.size() + 1 : stop + 1;
      for (char &c : entry) {
         c = c == ',' ? ' ' : c;
      }
      unsigned v[4] = {};
      char tail;
      int got = n == 3 ? sscanf(entry.c_str(), "%u %u %u %c", &v[0], &v[1], &v[2], &tail)
                       : sscanf(entry.c_str(), "%u %u %u %u %c", &v[0], &v[1], &v[2], &v[3], &tail);
      if (got != n) {
         if (entry.find_first_not_of(' ') != std::string::npos) {
            Log_Message("MKSVMDB: the %s entry \"%s\" is skipped.\n", what, entry.c_str());
         }
         continue;
      }
      fn(v);
   }
}

/* "button flags target" entries. */
void
OnButtonMap(void *, VmdbChange *)
{
   bool ok = false;
   std::string text = ReadString(mv.ctx, Abs("input/buttonMap"), &ok);
   if (!ok) {
      return;
   }
   for (int h : mv.buttonHandles) {
      KeyFilter_RemoveTranslation(h);
   }
   mv.buttonHandles.clear();
   ForEachEntry(text, 3, "button map", [](const unsigned *v) {
      unsigned button = v[0], flags = v[1], target = v[2];
      if (button > 0xFFFF || target > 0xFFFF) {
         Log_Message("MKSVMDB: the button map entry %u %u %u is skipped.\n", button, flags,
                     target);
         return;
      }
      uint32_t combo = 0;
      const uint32_t kFlagByte[4][2] = {{2, 0}, {4, 1}, {1, 2}, {8, 3}};
      for (const auto &fb : kFlagByte) {
         if ((flags & fb[0]) != 0) {
            combo |= 22u << (8 * fb[1]);
         }
      }
      mv.buttonHandles.push_back(
         KeyFilter_AddTranslation(combo, button << 16 | 9, 1, 0, target << 16 | 9));
   });
}

void
OnSuppress(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](const char *, const char *value) {
      bool on = strtol(value, nullptr, 10) != 0;
      if (on != mv.rememberedSuppress) {
         Main_SetGlobalLock(true);
         Mks_AdjustSuppress(on);
         Main_SetGlobalLock(false);
         mv.rememberedSuppress = on;
      }
   });
}

void
OnDesktop(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](const char *, const char *value) {
      HostUI_SetDesktop(strtoull(value, nullptr, 10));
   });
}

/*
 * The watched array: the local consoles that show the machine. A console
 * is active while it has a process (a non-negative "pid") and is the
 * machine's primary console ("consoleId" 0); with none active the window
 * layer is told that no client is there.
 */
const char kConsolesPath[] = "consoles/local/#";
enum { MKSVMDB_PRIMARY_CONSOLE = 0 };

void
OnLocalConsoles(void *, VmdbChange *)
{
   char element[VMDB_PATH_SIZE];
   int rc = Vmdb_GetNextSibling(mv.ctx, Abs(kConsolesPath).c_str(), element);
   bool active = false;
   while (rc == VMDB_S_OK && !active) {
      std::string e = element;
      if (e.empty() || e.back() != '/') {
         e += '/';
      }
      int32_t pid = -1, id = -1;
      if (!ReadInt(mv.ctx, e + "pid", &pid) || !ReadInt(mv.ctx, e + "consoleId", &id)) {
         return;
      }
      active = pid >= 0 && id == MKSVMDB_PRIMARY_CONSOLE;
      char next[VMDB_PATH_SIZE];
      rc = Vmdb_GetNextSibling(mv.ctx, element, next);
      memcpy(element, next, sizeof element);
   }
   if (rc < 0) {
      LogVmdb("the local consoles cannot be read", Abs(kConsolesPath), rc);
      return;
   }
   if (!active) {
      MksWindow_NoActiveClient();
   }
}

/* The remote display's published socket status, under the console node. */
const char kSocketStatusPath[] = "vnc/lastError";

/* The remote display's socket status: an error number other than 0 is logged with its text. */
void
OnRemoteSocket(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](const char *, const char *value) {
      int code = atoi(value);
      if (code != 0) {
         Log_Message("MKSVMDB: the remote display's socket failed: %s (%d).\n",
                     Err_CodeToText((Err_Number)code), code);
      }
   });
}

/* A plain session: no remote display is configured, so no socket status is followed. */
bool
PlainSession(void)
{
   return !Config_GetBool(false, "%s", REMOTEDISPLAY_SETTING_ENABLED);
}

/* ---- the request list ---- */

void
MksVmdb_CompleteRequest(VmdbCtx *ctx, const std::string &element, int code, const char *text)
{
   int rc = Vmdb_BeginTransaction(ctx);
   if (rc < 0) {
      LogVmdb("the request cannot be answered", element, rc);
      return;
   }
   if (code < 0) {
      rc = Vmdb_Set(ctx, (element + "status").c_str(), "error");
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (element + "status/error/errCode").c_str(), code);
      }
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, (element + "status/error/errMsg").c_str(), text != nullptr ? text : "");
      }
   } else {
      rc = Vmdb_Set(ctx, (element + "status").c_str(), "done");
   }
   int end = Vmdb_EndTransaction(ctx, rc >= 0);
   if (rc < 0 || end < 0) {
      LogVmdb("the request's answer failed", element, rc < 0 ? rc : end);
   }
}

int
ScaleRequest(VmdbCtx *ctx, const std::string &element)
{
   int32_t v[4];
   const char *kNames[4] = {"scale/a", "scale/b", "scale/c", "scale/d"};
   for (int i = 0; i < 4; i++) {
      if (!ReadInt(ctx, element + kNames[i], &v[i])) {
         return -6;
      }
   }
   if (v[0] <= 0 || v[1] <= 0 || v[2] <= 0 || v[3] <= 0) {
      Mks_SetScale(1.0, 1.0);
      return -6;
   }
   if (v[0] == v[2] && v[1] == v[3]) {
      Mks_SetScale(1.0, 1.0);
   } else {
      Mks_SetScale((double)v[2] / v[0], (double)v[3] / v[1]);
   }
   return 0;
}

/* A named output from the request's name (64 characters at most), listed under "input/outputs/". */
int
CreateOutput(VmdbCtx *ctx, const std::string &element)
{
   bool ok = false;
   std::string name = ReadString(ctx, element + "name", &ok);
   if (!ok || name.empty() || name.size() > 64) {
      return -6;
   }
   char index[VMDB_PATH_SIZE];
   char abs[VMDB_PATH_SIZE];
   int rc = Vmdb_NewArrayIndex(ctx, Abs("input/outputs/#").c_str(), index);
   if (rc >= 0) {
      rc = Vmdb_GetAbsPath(ctx, index, abs);
   }
   if (rc < 0) {
      LogVmdb("no output element", Abs("input/outputs/#"), rc);
      return rc;
   }
   std::string path = abs;
   if (path.back() != '/') {
      path += '/';
   }
   bool made = DisplayLink_AddOutput(name.c_str());
   if (!made || Vmdb_Set(ctx, (path + "name").c_str(), name.c_str()) < 0 ||
       Vmdb_Set(ctx, (element + "result").c_str(), path.c_str()) < 0) {
      if (made) {
         (void)DisplayLink_RemoveOutput(name.c_str());
      }
      (void)Vmdb_Unset(ctx, path.c_str());
      return -1;
   }
   return 0;
}

/* Removes the output whose element the request's path names, and the element. */
int
RemoveOutput(VmdbCtx *ctx, const std::string &element)
{
   bool ok = false;
   std::string path = ReadString(ctx, element + "path", &ok);
   if (!ok || path.empty() || path.size() >= VMDB_PATH_SIZE) {
      return -6;
   }
   if (path.back() != '/') {
      path += '/';
   }
   std::string name = ReadString(ctx, path + "name", &ok);
   if (!ok || !DisplayLink_RemoveOutput(name.c_str())) {
      return -6;
   }
   (void)Vmdb_Unset(ctx, path.c_str());
   return 0;
}

/* ---- asynchronous requests: answered later, in a fresh context ---- */

/* One result record of operation 6. */
struct AsyncRecord {
   int32_t value;
   bool flag;
   int32_t first;
   int32_t second;
   std::vector<uint8_t> data;
};

/* A request that completes later; owned by whoever runs its completion. */
struct AsyncRequest {
   std::string element;
   int op;
   bool flag;
   int32_t a;
   int32_t b;
   std::vector<Rect> rects;
   std::vector<AsyncRecord> records;
   int code;
};

/* Writes the records under the request and completes it (the main thread, a fresh context). */
void
FinishAsync(void *data)
{
   std::unique_ptr<AsyncRequest> req(static_cast<AsyncRequest *>(data));
   if (mv.ctx == nullptr) {
      return;   // detached meanwhile: nobody reads the answer
   }
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   int rc = req->records.empty() ? VMDB_S_OK : Vmdb_BeginTransaction(ctx);
   bool inTransaction = rc >= 0 && !req->records.empty();
   for (const AsyncRecord &r : req->records) {
      char index[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE];
      rc = Vmdb_NewArrayIndex(ctx, (req->element + "results/#").c_str(), index);
      if (rc >= 0) {
         rc = Vmdb_GetAbsPath(ctx, index, abs);
      }
      std::string e = rc >= 0 ? abs : "";
      if (!e.empty() && e.back() != '/') {
         e += '/';
      }
      std::vector<char> text(Base64_EncodedLength(r.data.size()));
      size_t textLength = 0;
      if (rc >= 0 && !Base64_Encode(r.data.data(), r.data.size(), text.data(), text.size(),
                                    &textLength)) {
         rc = VMDB_E_FAIL;
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (e + "value").c_str(), r.value);
      }
      if (rc >= 0) {
         rc = Vmdb_SetBool(ctx, (e + "flag").c_str(), r.flag);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (e + "first").c_str(), r.first);
      }
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, (e + "second").c_str(), r.second);
      }
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, (e + "data").c_str(), text.data());
      }
      if (rc >= 0 && &r == &req->records.front()) {
         rc = Vmdb_Set(ctx, (req->element + "result").c_str(), e.c_str());   // where they start
      }
      if (rc < 0) {
         LogVmdb("a result cannot be written", req->element, rc);
         break;
      }
   }
   if (inTransaction) {
      int end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc < 0 ? rc : end;
   }
   int code = rc < 0 ? -1 : req->code;
   MksVmdb_CompleteRequest(ctx, req->element, code, code < 0 ? "the request failed" : nullptr);
   (void)Vmdb_Unset(ctx, (req->element + "rects").c_str());   // the request's own list
   Vmdb_FreeCtx(ctx);
}

/* Operation 6's work, on a worker: a record per monitor of the host (only the primary unless flag). */
void
CollectMonitors(void *data)
{
   AsyncRequest *req = static_cast<AsyncRequest *>(data);
   int32_t width = 0, height = 0, monitors = 0;
   HostUI_GetVirtualScreen(&width, &height, &monitors);
   for (int32_t i = 0; i < monitors && (req->flag || i == 0); i++) {
      char name[32];
      int n = snprintf(name, sizeof name, "\\\\.\\DISPLAY%d", (int)i + 1);
      req->records.push_back(AsyncRecord{i, i == 0, width, height,
                                         std::vector<uint8_t>(name, name + n)});
   }
   req->code = 0;
}

WorkerQueue *asyncQueue = nullptr;

int
QueueMonitorRequest(VmdbCtx *ctx, const std::string &element)
{
   auto req = std::make_unique<AsyncRequest>();
   req->element = element;
   req->op = 6;
   if (!ReadBool(ctx, element + "flag", &req->flag)) {
      return -6;
   }
   if (asyncQueue == nullptr) {
      asyncQueue = WorkerPool_Init() ? WorkerPool_OpenQueue(1) : nullptr;
      if (asyncQueue == nullptr) {
         return -1;
      }
   }
   AsyncRequest *r = req.release();
   WorkerPool_Submit(asyncQueue, WORKERPOOL_NO_KEY, CollectMonitors, r, FinishAsync, r);
   return 1;   // answered when the work completes
}

/* Operations 9, 10 and 11 on the main thread: the display updates, then the answer. */
void
RunDisplayUpdate(void *data)
{
   AsyncRequest *req = static_cast<AsyncRequest *>(data);
   switch (req->op) {
   case 9:
      for (const Rect &r : req->rects) {
         DisplayLink_UpdateScreen(r.left, r.top, r.right, r.bottom);
      }
      break;
   case 10:   // the rectangles relative to an origin (a, b)
      for (const Rect &r : req->rects) {
         DisplayLink_UpdateScreen(Int32_Saturate((int64_t)r.left + req->a),
                              Int32_Saturate((int64_t)r.top + req->b),
                              Int32_Saturate((int64_t)r.right + req->a),
                              Int32_Saturate((int64_t)r.bottom + req->b));
      }
      break;
   default:   // 11: the area of the size (a, b) from the corner
      DisplayLink_UpdateScreen(0, 0, req->a, req->b);
      break;
   }
   req->code = 0;
   FinishAsync(req);
}

int
QueueDisplayUpdate(VmdbCtx *ctx, const std::string &element, int op)
{
   auto req = std::make_unique<AsyncRequest>();
   req->element = element;
   req->op = op;
   if (op == 10 && (!ReadInt(ctx, element + "x", &req->a) || !ReadInt(ctx, element + "y", &req->b))) {
      return -6;
   }
   if (op == 11 && (!ReadInt(ctx, element + "width", &req->a) ||
                    !ReadInt(ctx, element + "height", &req->b) || req->a < 0 || req->b < 0)) {
      return -6;
   }
   if (op != 11) {
      bool ok = false;
      std::string text = ReadString(ctx, element + "rects", &ok);
      bool bad = false;
      ForEachEntry(text, 4, "rectangle", [&](const unsigned *v) {
         Rect r;
         if (v[0] > INT32_MAX || v[1] > INT32_MAX || v[2] > INT32_MAX || v[3] > INT32_MAX ||
             !Rect_FromXYWH(&r, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2], (int32_t)v[3])) {
            bad = true;
            return;
         }
         req->rects.push_back(r);
      });
      if (!ok || bad || req->rects.empty()) {
         return -6;
      }
   }
   AsyncRequest *r = req.release();
   if (!DisplayLink_RunOnMainThread(RunDisplayUpdate, r, 0)) {
      delete r;
      return -1;
   }
   return 1;
}

/* Operation 7: a key stroke (scan code, 0xE0 or 0 as the second code, pressed). */
int
InjectKeyStroke(VmdbCtx *ctx, const std::string &element)
{
   int32_t scan = 0, second = 0;
   bool pressed = false;
   if (!ReadInt(ctx, element + "scancode", &scan) || !ReadInt(ctx, element + "scancode2", &second) ||
       !ReadBool(ctx, element + "pressed", &pressed)) {
      return -6;
   }
   if (scan <= 0 || scan > 0xFF || (second != 0 && second != 0xE0)) {
      return -6;
   }
   if (Mks_GetUiKind() == MKS_UI_NONE && !(mv.injection && RemoteClients_Count() > 0)) {
      return -3;
   }
   KeyStroke stroke = {(uint16_t)(scan | (second == 0xE0 ? KEYSTROKE_EXTENDED : 0)),
                       (uint8_t)(pressed ? 1 : 0)};
   HostKey_Deliver(&stroke);
   return 0;
}

/* Operation 8: a pointer report of a remote client, only while injection is allowed. */
int
InjectPointer(VmdbCtx *ctx, const std::string &element)
{
   if (!mv.injection || RemoteClients_Count() == 0) {
      return -3;
   }
   PointerState st = {};
   bool b[5] = {};
   static const char *const kButtons[5] = {"left", "right", "middle", "back", "forward"};
   if (!ReadInt(ctx, element + "x", &st.x) || !ReadInt(ctx, element + "y", &st.y) ||
       !ReadInt(ctx, element + "wheel", &st.wheel)) {
      return -6;
   }
   for (int i = 0; i < 5; i++) {
      if (!ReadBool(ctx, element + "buttons/" + kButtons[i], &b[i])) {
         return -6;
      }
   }
   st.left = b[0];
   st.right = b[1];
   st.middle = b[2];
   st.button4 = b[3];
   st.button5 = b[4];
   st.absolute = 1;
   if (mv.injectPointer == nullptr) {
      mv.injectPointer = HidInput_CreateDevice(HID_CLASS_POINTER);
      if (mv.injectPointer == nullptr) {
         return -1;
      }
   }
   return HidInput_PointerReport(mv.injectPointer, &st, 0x101) ? 0 : -1;
}

/* Operation 12: the pointer enters a view at its point (located among the views or in view 0). */
int
EnterView(VmdbCtx *ctx, const std::string &element)
{
   int32_t viewId = 0;
   bool amongViews = false;
   if (!ReadInt(ctx, element + "viewId", &viewId) || !ReadBool(ctx, element + "flag", &amongViews)) {
      return -6;
   }
   Point local = {};
   if (amongViews) {
      int32_t host[2] = {};
      uint32_t flags = 0;
      if (!PlatInput_GetCursorPos(&host[0], &host[1]) ||
          !View_Locate(Point{host[0], host[1]}, &viewId, &local, &flags)) {
         return -6;
      }
   } else if (viewId != 0 || !Mks_LocateInView0(&local.x, &local.y)) {
      return -6;
   }
   Mks_PointerEntry(false, viewId, local.x, local.y);
   return 0;
}

void
HandleRequest(VmdbCtx *ctx, const std::string &element)
{
   int32_t op = 0;
   if (!ReadInt(ctx, element + "op", &op)) {
      return;
   }
   int code = 0;
   const char *text = nullptr;
   bool flag = false;
   switch (op) {
   case MKSVMDB_OP_WINDOW:
      if (!HostUI_RepaintRequest()) {
         code = -3;
         text = "no window shows the machine";
      }
      break;
   case MKSVMDB_OP_NOTHING:
   case MKSVMDB_OP_UNUSED_FLAG:
      break;
   case MKSVMDB_OP_REFUSED:
      Log_Message("MKSVMDB: request %s: operation 5 is refused.\n", element.c_str());
      code = -3;
      break;
   case MKSVMDB_OP_MONITORS:
      code = QueueMonitorRequest(ctx, element);
      break;
   case MKSVMDB_OP_KEY:
      code = InjectKeyStroke(ctx, element);
      text = code == -3 ? "no user interface" : nullptr;
      break;
   case MKSVMDB_OP_POINTER:
      code = InjectPointer(ctx, element);
      text = code == -3 ? "no remote client may inject" : nullptr;
      break;
   case MKSVMDB_OP_UPDATE_RECTS:
   case MKSVMDB_OP_UPDATE_ORIGIN:
   case MKSVMDB_OP_UPDATE_SIZE:
      code = QueueDisplayUpdate(ctx, element, op);
      break;
   case MKSVMDB_OP_ENTER_VIEW:
      code = EnterView(ctx, element);
      text = code < 0 ? "the pointer is in no view" : nullptr;
      break;
   case MKSVMDB_OP_WINDOW_FLAG:
      if (ReadBool(ctx, element + "flag", &flag) && !flag && RemoteClients_Count() == 0) {
         code = -1;   // the window layer is told true
         text = "no remote client";
      }
      break;
   case MKSVMDB_OP_SCALE:
      code = ScaleRequest(ctx, element);
      break;
   case MKSVMDB_OP_CREATE_OBJECT:
      code = CreateOutput(ctx, element);
      text = code < 0 ? "the display object cannot be made" : nullptr;
      break;
   case MKSVMDB_OP_REMOVE_OBJECT:
      code = RemoveOutput(ctx, element);
      text = code < 0 ? "no such display object" : nullptr;
      break;
   default:
      code = -1;
      text = "not supported";
      break;
   }
   if (code == 1) {
      return;   // asynchronous: answered when it completes
   }
   if (code == -6 && text == nullptr) {
      text = "the request's values are not valid";
   }
   MksVmdb_CompleteRequest(ctx, element, code, text);
}

/* The element ("…/req/#N/") that a changed path lies in, or "". */
std::string
ElementOf(const char *path)
{
   std::string p(path);
   std::string list = Abs("input/req/");
   if (p.compare(0, list.size(), list) != 0) {
      return "";
   }
   size_t slash = p.find('/', list.size());
   return slash == std::string::npos ? "" : p.substr(0, slash + 1);
}

void
MksVmdb_HandleRequests(void *, VmdbChange *changes)
{
   std::vector<std::string> elements;
   ForEachSet(changes, [&](const char *path, const char *) {
      std::string e = ElementOf(path);
      std::string opPath = e + "op/";
      if (!e.empty() && (opPath == path || e + "op" == path)) {
         elements.push_back(e);
      }
   });
   for (const std::string &e : elements) {
      HandleRequest(mv.ctx, e);
   }
}

void
HandleAllRequests(void)
{
   char element[VMDB_PATH_SIZE];
   std::string pattern = Abs("input/req/#");
   int rc = Vmdb_GetNextSibling(mv.ctx, pattern.c_str(), element);
   while (rc == VMDB_S_OK) {
      std::string e = element;
      if (e.empty() || e.back() != '/') {
         e += '/';
      }
      char next[VMDB_PATH_SIZE];
      int more = Vmdb_GetNextSibling(mv.ctx, element, next);
      HandleRequest(mv.ctx, e);
      memcpy(element, next, sizeof element);
      rc = more;
   }
}

/* ---- the hot keys' source ---- */

bool
HotKeys_ReadCombination(VmdbCtx *ctx, const std::string &element, uint32_t *combo)
{
   bool global = false;
   if (ReadBool(ctx, element + "useGlobal", &global) && global) {
      *combo = InputSettings_Get()->globalCombo;
      return true;
   }
   /* Condition bytes 0, 2, 1, 3: Ctrl, Alt, Shift, GUI in that reading order. */
   const struct {
      const char *name;
      int byte;
   } kOrder[4] = {{"ctrl", 0}, {"alt", 2}, {"shift", 1}, {"gui", 3}};
   uint32_t c = 0;
   for (const auto &o : kOrder) {
      bool ok = false;
      std::string word = ReadString(ctx, element + o.name, &ok);
      int code = ok ? HotKey_ConditionCode(word.c_str()) : -1;
      if (code < 0) {
         Log_Message("MKSVMDB: the binding %s has the unknown condition \"%s\".\n",
                     element.c_str(), word.c_str());
         return false;
      }
      c |= (uint32_t)code << (8 * o.byte);
   }
   *combo = c;
   return true;
}

bool
HotKeys_LoadFromVmdb(std::vector<HotKeyBinding> *out)
{
   if (mv.ctx == nullptr) {
      return false;
   }
   VmdbCtx *ctx = mv.ctx;
   char element[VMDB_PATH_SIZE];
   std::string pattern = Abs("input/bindings/#");
   int rc = Vmdb_GetNextSibling(ctx, pattern.c_str(), element);
   for (; rc == VMDB_S_OK; rc = Vmdb_GetNextSibling(ctx, element, element)) {
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      bool ok = false;
      std::string kind = ReadString(ctx, e + "kind", &ok);
      HotKeyBinding b = {};
      b.active = true;
      (void)ReadBool(ctx, e + "active", &b.active);
      if (!HotKeys_ReadCombination(ctx, e, &b.combination)) {
         continue;
      }
      int32_t key = 0;
      (void)ReadInt(ctx, e + "key", &key);
      b.key = HidKey((uint16_t)key);
      if (kind == "translation") {
         b.type = HOTKEY_BIND_TRANSLATION;
         const char *kTri[3] = {"capsLock", "numLock", "scrollLock"};
         bool good = true;
         for (int i = 0; i < 3 && good; i++) {
            std::string word = ReadString(ctx, e + kTri[i], &ok);
            b.tri[i] = HotKey_TriCode(word.c_str());
            good = b.tri[i] >= 0;
         }
         if (!good) {
            Log_Message("MKSVMDB: the binding %s has an unknown lock keyword.\n", e.c_str());
            continue;
         }
         static const char *const kOut[8] = {"ctrlL", "shiftL", "altL", "guiL",
                                             "ctrlR", "shiftR", "altR", "guiR"};
         for (int i = 0; i < 8; i++) {
            bool down = false;
            (void)ReadBool(ctx, e + "out/" + kOut[i], &down);
            b.outMods |= down ? (uint8_t)(1u << i) : 0;
         }
         int32_t outKey = 0;
         (void)ReadInt(ctx, e + "outKey", &outKey);
         b.to = HidKey((uint16_t)outKey);
      } else if (kind == "hotKey") {
         b.type = HOTKEY_BIND_HOTKEY;
         b.action = 'V';
         (void)ReadInt(ctx, e + "value", &b.value);
      } else if (kind == "release") {
         b.type = HOTKEY_BIND_RELEASE;
      } else {
         Log_Message("MKSVMDB: the binding %s has the unknown kind \"%s\".\n", e.c_str(),
                     kind.c_str());
         continue;
      }
      out->push_back(b);
   }
   if (rc < 0 && rc != VMDB_E_NOT_FOUND) {
      LogVmdb("the bindings cannot be walked", pattern, rc);
   }
   pattern = Abs("input/swaps/#");
   rc = Vmdb_GetNextSibling(ctx, pattern.c_str(), element);
   for (; rc == VMDB_S_OK; rc = Vmdb_GetNextSibling(ctx, element, element)) {
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      int32_t v[4] = {};
      const char *kNames[4] = {"fromPage", "fromId", "toPage", "toId"};
      bool good = true;
      for (int i = 0; i < 4 && good; i++) {
         good = ReadInt(ctx, e + kNames[i], &v[i]);
      }
      if (!good) {
         break;
      }
      HotKeyBinding b = {};
      b.type = HOTKEY_BIND_SWAP;
      b.key = (uint32_t)(v[0] & 0xFFFF) | (uint32_t)(v[1] & 0xFFFF) << 16;
      b.to = (uint32_t)(v[2] & 0xFFFF) | (uint32_t)(v[3] & 0xFFFF) << 16;
      out->push_back(b);
   }
   return !out->empty();
}

void
ReportHotKey(int32_t value)
{
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   int rc = Vmdb_SetInt(ctx, Abs("input/hotKeyFired").c_str(), value);
   if (rc < 0) {
      LogVmdb("the hot key cannot be reported", Abs("input/hotKeyFired"), rc);
   }
   Vmdb_FreeCtx(ctx);
}

/* ---- registration ---- */

struct Registration {
   const char *path;
   uint32_t flags;
   VmVmdbPathFn fn;
   bool onClone;
};

const Registration kRegistrations[] = {
   {kConsolesPath, VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnLocalConsoles, false},
   {"input/grab", VMDB_CB_COLLECT, OnGrab, false},
   {"input/pointer/in", VMDB_CB_COLLECT, OnPointerRequest, false},
   {"input/req", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, MksVmdb_HandleRequests, false},
   {"input/keyInject", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnKeyInject, false},
   {"input/recheckFocus", VMDB_CB_COLLECT, OnRecheckFocus, false},
   {"input/gate", VMDB_CB_COLLECT, OnGate, false},
   {"input/buttonMap", VMDB_CB_COLLECT, OnButtonMap, false},
   {"input/suppress", VMDB_CB_COLLECT, OnSuppress, true},
   {"input/dragOption", VMDB_CB_COLLECT, OnDragOption, false},
   {"input/hotKeyActions", VMDB_CB_COLLECT, OnHotKeyActions, false},
   {"input/desktop", VMDB_CB_COLLECT, OnDesktop, false},
   {"input/view0", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnView0, false},
   {"input/modifierMask", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, HotKeys_ReadModifierMask, false},
   {"input/bindings", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnBindings, false},
   {"input/swaps", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnBindings, false},
   {"input/hotKeys", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnHotKeys, false},
   {"input/options", VMDB_CB_COLLECT | VMDB_CB_SUBTREE, OnOptions, false},
};

void
Unregister(size_t count)
{
   for (size_t i = 0; i < count; i++) {
      const Registration &r = kRegistrations[i];
      VmdbCtx *ctx = r.onClone ? mv.clone : mv.ctx;
      int rc = Vmdb_RemovePathCallback(ctx, Abs(r.path).c_str(), reinterpret_cast<void *>(r.fn));
      if (rc < 0) {
         LogVmdb("a callback cannot be removed", Abs(r.path), rc);
      }
   }
}

}  // namespace

int
MksVmdb_Attach(VmdbCtx *mainCtx, const char *basePath, VmdbCtx *second)
{
   if (strlen(basePath) >= VMDB_PATH_SIZE) {
      return VMDB_E_BAD_PATH;
   }
   VmdbCtx *clone = nullptr;
   int rc = Vmdb_CloneCtx(second, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_PATH |
                                     VMDB_CLONE_POLL,
                          &clone);
   if (rc < 0) {
      return rc;
   }
   mv.clone = clone;
   mv.ctx = mainCtx;
   mv.base = basePath;
   if (!mv.base.empty() && mv.base.back() != '/') {
      mv.base += '/';
   }
   return VMDB_S_OK;
}

void
MksVmdb_Detach(void)
{
   if (mv.clone != nullptr) {
      Vmdb_FreeCtx(mv.clone);
   }
   mv.clone = nullptr;
   mv.ctx = nullptr;
   mv.base.clear();
}

bool
MksVmdb_IsAttached(void)
{
   return mv.ctx != nullptr;
}

int
MksVmdb_Start(void)
{
   if (mv.ctx == nullptr) {
      return VMDB_E_FAIL;
   }
   int rc = Vmdb_SetCurrentPath(mv.ctx, mv.base.c_str());
   size_t n = 0;
   for (; rc >= 0 && n < sizeof kRegistrations / sizeof kRegistrations[0]; n++) {
      const Registration &r = kRegistrations[n];
      VmdbCtx *ctx = r.onClone ? mv.clone : mv.ctx;
      rc = Vmdb_AddPathCallback(ctx, Abs(r.path).c_str(), r.flags, reinterpret_cast<void *>(r.fn));
      if (rc < 0) {
         LogVmdb("a callback cannot be registered", Abs(r.path), rc);
         break;
      }
   }
   if (rc < 0) {
      Unregister(n);
      return rc;
   }
   HotKeys_SetSource(HotKeys_LoadFromVmdb);
   HotKeys_SetReporter(ReportHotKey);
   InputSettings_ReadHotKeys(mv.ctx);
   InputSettings_ReadOptions(mv.ctx);
   OnHotKeyActions(nullptr, nullptr);
   HotKeys_Changed();
   rc = Vmdb_SetBool(mv.ctx, Abs("input/active").c_str(), true);
   if (rc < 0) {
      LogVmdb("the input cannot be marked active", Abs("input/active"), rc);
   }
   mv.socketWatched = false;
   if (!PlainSession()) {
      rc = Vmdb_AddPathCallback(mv.ctx, Abs(kSocketStatusPath).c_str(), VMDB_CB_COLLECT,
                                reinterpret_cast<void *>(OnRemoteSocket));
      mv.socketWatched = rc >= 0;
      if (rc < 0) {
         LogVmdb("the remote display's socket status cannot be followed", Abs(kSocketStatusPath),
                 rc);
      }
   }
   mv.rememberedSuppress = false;
   mv.injection = false;
   mv.started = true;
   HandleAllRequests();
   return VMDB_S_OK;
}

void
MksVmdb_Stop(void)
{
   if (!mv.started) {
      return;
   }
   Unregister(sizeof kRegistrations / sizeof kRegistrations[0]);
   if (mv.socketWatched) {
      int removed = Vmdb_RemovePathCallback(mv.ctx, Abs(kSocketStatusPath).c_str(),
                                            reinterpret_cast<void *>(OnRemoteSocket));
      if (removed < 0) {
         LogVmdb("a callback cannot be removed", Abs(kSocketStatusPath), removed);
      }
      mv.socketWatched = false;
   }
   HotKeys_SetSource(nullptr);
   HotKeys_SetReporter(nullptr);
   int rc = Vmdb_SetBool(mv.ctx, Abs("input/active").c_str(), false);
   if (rc >= 0) {
      rc = Vmdb_SetInt64(mv.ctx, Abs("input/state").c_str(), 0);
   }
   if (rc < 0) {
      LogVmdb("the input state cannot be cleared", Abs("input/"), rc);
   }
   /* The cleared state reaches the connected peers before the input goes. */
   (void)VmdbDb_CopyContext(Vmdb_GetDb(mv.ctx), nullptr);
   for (int h : mv.buttonHandles) {
      KeyFilter_RemoveTranslation(h);
   }
   mv.buttonHandles.clear();
   if (mv.injectPointer != nullptr) {
      HidInput_DestroyDevice(mv.injectPointer);
      mv.injectPointer = nullptr;
   }
   if (asyncQueue != nullptr) {
      WorkerPool_Drain(asyncQueue);   // their answers are written while still attached
      WorkerPool_CloseQueue(asyncQueue);
      asyncQueue = nullptr;
   }
   mv.started = false;
}

void
InputSettings_ReadOptions(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   InputSettings *s = InputSettings_Get();
   static const char *const kBools[8] = {nullptr,         "grabOnEnter",     "warpPointer",
                                         "warpOverOthers", "keysUngrabbed",  "buttonsAsMotion",
                                         "noRelative",    "fitGuest"};
   for (int i = 1; i <= 7; i++) {
      if (!ReadBool(ctx, Abs("input/options/") + kBools[i], &s->option[i])) {
         return;
      }
   }
   KeyBackEnd_SetParameter(s->option[4] ? 1 : 0);
   static const char *const kFit[3] = {"off", "window", "host"};
   bool ok = false;
   std::string word = ReadString(ctx, Abs("input/options/fitMode"), &ok);
   int v = Keyword(word, kFit, 3);
   if (v < 0) {
      Log_Message("MKSVMDB: the fit mode \"%s\" is not known.\n", word.c_str());
   } else {
      s->displayMode = v;
   }
   PointerMode_Set(ReadString(ctx, Abs("input/options/pointerMode"), &ok));
   if (!ReadInt(ctx, Abs("input/options/guiReleaseDelay"), &s->guiReleaseDelayMs)) {
      return;
   }
   HotKeys_SyncHeldModifiers();
}

void
InputSettings_ReadHotKeys(VmdbCtx *ctx)
{
   if (ctx == nullptr) {
      return;
   }
   InputSettings *s = InputSettings_Get();
   static const char *const kPairs[4][3] = {{"ctrl", "leftCtrl", "rightCtrl"},
                                            {"shift", "leftShift", "rightShift"},
                                            {"alt", "leftAlt", "rightAlt"},
                                            {"gui", "leftGui", "rightGui"}};
   for (int i = 0; i < 4; i++) {
      std::string base = Abs("input/hotKeys/");
      if (!ReadInt(ctx, base + kPairs[i][0], &s->pairEither[i]) ||
          !ReadInt(ctx, base + kPairs[i][1], &s->pairLeft[i]) ||
          !ReadInt(ctx, base + kPairs[i][2], &s->pairRight[i])) {
         return;
      }
   }
   static const char *const kBools[4] = {"noCtrlAltDel", "noCtrlAltIns", "noEscRelease",
                                         "noHints"};
   for (int i = 0; i < 4; i++) {
      if (!ReadBool(ctx, Abs("input/hotKeys/") + kBools[i], &s->hotKey[23 + i])) {
         return;
      }
   }
   (void)InputSettings_BuildCombo(s);
   KeyFilter_SetHotKeysEnabled(s->hotKeyActions, s->globalCombo);
   HotKeys_Reload();
   MksVmdb_PublishHotKeyText();
}

std::string
HotKeys_ComboText(void)
{
   const InputSettings *s = InputSettings_Get();
   static const char *const kNames[4] = {"Ctrl", "Shift", "Alt", "GUI"};
   std::string text;
   for (int i = 0; i < 4; i++) {
      if (s->pairEither[i] > 0 || s->pairLeft[i] > 0 || s->pairRight[i] > 0) {
         std::string next = text.empty() ? kNames[i] : text + "+" + kNames[i];
         if (next.size() > 127) {
            break;
         }
         text = next;
      }
   }
   return text;
}

std::string
HotKeys_HelpText(void)
{
   const InputSettings *s = InputSettings_Get();
   if (s->hotKey[23] && s->hotKey[24]) {
      return "";
   }
   std::string combo = HotKeys_ComboText();
   return combo + (s->hotKey[24] ? " (press with Delete for Ctrl+Alt+Delete)"
                                 : " (press with Insert for Ctrl+Alt+Delete)");
}

void
MksVmdb_PublishGrabReason(int index)
{
   if (mv.ctx == nullptr || index < 0 || index > 2) {
      return;
   }
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   int rc = Vmdb_Set(ctx, Abs("input/grabReason").c_str(), kMksGrabReasons[index]);
   if (rc < 0) {
      LogVmdb("the grab reason cannot be published", Abs("input/grabReason"), rc);
   }
   Vmdb_FreeCtx(ctx);
}

void
MksVmdb_PublishHotKeyText(void)
{
   if (mv.ctx == nullptr) {
      return;
   }
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   int rc = Vmdb_Set(ctx, Abs("input/hotKeyText").c_str(), HotKeys_ComboText().c_str());
   if (rc < 0) {
      LogVmdb("the hot-key text cannot be published", Abs("input/hotKeyText"), rc);
   }
   Vmdb_FreeCtx(ctx);
}

namespace {

/* Two integers under one node of the input subtree, in a fresh context. */
void
PublishPair(const char *node, int32_t x, int32_t y)
{
   if (mv.ctx == nullptr) {
      return;
   }
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   std::string base = Abs(node);
   int rc = Vmdb_SetInt(ctx, (base + "x").c_str(), x);
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, (base + "y").c_str(), y);
   }
   if (rc < 0) {
      LogVmdb("a position cannot be published", base, rc);
   }
   Vmdb_FreeCtx(ctx);
}

}  // namespace

void
MksVmdb_PublishHostPosition(int32_t x, int32_t y)
{
   PublishPair("input/hostPosition/", x, y);
}

void
MksVmdb_PublishDragPoint(int32_t x, int32_t y)
{
   PublishPair("input/dragPoint/", x, y);
}

void
MksVmdb_PublishDragEnded(void)
{
   if (mv.ctx == nullptr) {
      return;
   }
   VmdbCtx *ctx = FreshCtx();
   if (ctx == nullptr) {
      return;
   }
   int rc = Vmdb_SetBool(ctx, Abs("input/dragEnded").c_str(), true);
   if (rc < 0) {
      LogVmdb("the drag's end cannot be published", Abs("input/dragEnded"), rc);
   }
   Vmdb_FreeCtx(ctx);
}
