/*
 * okVmlist.cpp --
 *
 *    The managed VM list: adding and updating machines, their power
 *    reports, the full-screen switching protocol over each machine's MKS
 *    (state drawn in okVmlist.h), the running count that ends the UI
 *    after an exit request, and the lookups. Log lines with "(info)" or
 *    "(warning)" go through Log_Message, all others through Log_Warning.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/preference.h"
#include "fullscreen-player/desktop.h"
#include "fullscreen-player/okVmlistInt.h"
#include "fullscreen-player/qorInterface.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "mksinterface/mksInterface.h"
#include "platform/platDesktop.h"
#include "platform/platError.h"
#include "platform/platProcInfo.h"
#include "platform/platWindow.h"
#include "pollDefault/poll.h"
#include "err/err.h"

// Keeps the linked list of managed machines and follows each one from its power-on request until
// it leaves the list. OKVmlist_Init prepares the shared state in okVmlist; OKVmlist_Add builds an
// entry, starts it and links it in. From then on the link and MKS callbacks, which get the entry
// as client data, carry the work on. A full-screen switch is spread over several calls:
// OKVmlist_SwitchTo only makes the request, and OKVmlistWindowStateCb finishes it when the
// machines report, with pendingRelease, afterRelease and pendingAcquire holding the state between.
// OKVmlist_Shutdown asks the machines off, and OKVmlist_Exit frees what is left.
OKVmlistState okVmlist = {};

namespace {

/* The first per-VM hot-key id: 1 and 2 are the host and cycle keys. */
enum { OKVMLIST_FIRST_VM_HOTKEY = 3 };

const char k3DMessage[] =
   "Virtual machines cannot use 3D graphics acceleration with "
   "fullScreenSwitch.onSeparateDesktop=\"TRUE\"\n\nThe virtual machine will be powered on "
   "with 3D acceleration disabled.\n";

char *
OKVmlistDup(const char *text)
{
   // A null text stays null, so a null result for a non-null text can only mean that memory ran
   // out; OKVmlist_Add relies on that difference.
   return text != nullptr ? strdup(text) : nullptr;
}

void
OKVmlistUnlink(OKVmlistEntry *entry)
{
   // p holds the address of the link that points at the current entry, so the head needs no
   // special case. An entry that is not on the list, such as one whose start failed, changes
   // nothing.
   for (OKVmlistEntry **p = &okVmlist.head; *p != nullptr; p = &(*p)->next) {
      if (*p == entry) {
         *p = entry->next;
         entry->next = nullptr;
         return;
      }
   }
}

/*
 * A machine that will not come up is said on stderr too, with the reason
 * (the player has no window anyone sees), and the log's name for the
 * rest. A machine of the player's own command line ends the player: it
 * was started to run that machine, and its status says it did not.
 */
void
OKVmlistSayFailed(const OKVmlistEntry *entry, const char *reason)
{
   const char *log = Log_GetFileName();
   std::string why = reason != nullptr ? reason : "";
   // The format string adds its own full stop, so trailing stops and newlines go first: "Disk is
   // missing.\n" is printed as ": Disk is missing" followed by the log hint or the final stop.
   while (!why.empty() && (why.back() == '.' || why.back() == '\n')) {
      why.pop_back();
   }
   fprintf(stderr, "Pelqar Fullscreen Ondex: VM %s failed to power on%s%s%s%s.\n", entry->cfgPath,
           why.empty() ? "" : ": ", why.c_str(), log != nullptr ? "; see the log " : "",
           log != nullptr ? log : "");
   // The latch makes several failing machines ask for the exit once. The close is posted to the
   // window, not carried out here, because the caller still has to free the entry.
   if (entry->endsPlayer && !okVmlist.ownPowerOnFailed) {
      okVmlist.ownPowerOnFailed = true;
      Log_Warning("The machine of the command line did not power on; exiting.\n");
      if (okVmlist.hotkeyWindow == 0 ||
          !PlatWnd_Post(okVmlist.hotkeyWindow, WM_CLOSE, 0, 0)) {
         Log_Warning("Unable to ask the player to exit\n");
      }
   }
}

/*
 * The messages the machine's VM process posted in its last run (the
 * "Msg_Post:" blocks of its log beside the configuration, whose header
 * names the process), without their ids, joined; "" when there are none.
 */
std::string
OKVmlistQorMessages(const OKVmlistEntry *entry)
{
   // The log is looked for in the directory of the configuration: "/vms/a/vm.pqpl" gives
   // "/vms/a/pelqar.log", and a bare "vm.pqpl" gives "./pelqar.log".
   std::string cfg = entry->cfgPath;
   size_t slash = cfg.rfind('/');
   std::string logPath = (slash == std::string::npos ? std::string(".") : cfg.substr(0, slash)) +
                         "/pelqar.log";
   FILE *f = fopen(logPath.c_str(), "r");
   if (f == nullptr) {
      return "";
   }
   std::string messages;
   // The spaces on both sides keep process 412 from matching a header that says pid=4123.
   std::string pidMark = " pid=" + std::to_string(entry->qorPid) + " ";
   bool ours = false, inMessage = false, firstLine = true;
   char line[2048];
   while (fgets(line, sizeof line, f) != nullptr) {
      std::string text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
         text.pop_back();
      }
      // Only the first line decides whether the log belongs to this process. With another
      // process's header, or with no process id noted, the messages are still gathered but "" is
      // returned.
      if (firstLine) {
         firstLine = false;
         ours = entry->qorPid != 0 && text.find(pidMark) != std::string::npos;
      }
      // Drops the prefix up to the first "| ", so "x| Msg_Post: Error" is matched as "Msg_Post:
      // Error". A line without the mark is taken whole.
      size_t bar = text.find("| ");
      text = bar != std::string::npos ? text.substr(bar + 2) : text;
      if (text.rfind("Msg_Post:", 0) == 0) {
         inMessage = true;
         messages.clear();   /* the last block says why the run ended */
      } else if (inMessage && text.rfind("----------", 0) == 0) {
         inMessage = false;
      } else if (inMessage && !text.empty()) {
         // Cuts a leading id: "[msg.a.b] Cannot open the disk" adds "Cannot open the disk". A line
         // that starts with '[' but has no "] " is kept whole, and further lines are joined with a
         // space.
         size_t close = text[0] == '[' ? text.find("] ") : std::string::npos;
         messages += (messages.empty() ? "" : " ") +
                     (close != std::string::npos ? text.substr(close + 2) : text);
      }
   }
   fclose(f);
   return ours ? messages : "";
}

// Unlinks an entry and releases what it owns. OKVmlist_Add also calls it for an entry that
// OKVmlistStart gave up halfway, so link, mks and managedPath may still be null here. The special
// switch targets are marker values and not allocations, so they are turned away before anything is
// read from them. Callers must not use the entry afterwards.
void
OKVmlistFreeEntry(OKVmlistEntry *entry)
{
   if (entry == nullptr || OKVmlistIsSpecial(entry)) {
      return;
   }
   OKVmlistUnlink(entry);
   // The MKS and the link were both given the entry as client data, so they go before its memory
   // does.
   MKSInterface_Destroy(entry->mks);
   QORInterface_Free(entry->link);
   free(entry->managedPath);
   OKVmlistUnregisterKey(entry->hotkeyId);
   // These four pointers outlive the call. One left pointing at the freed entry would be followed
   // by the next switch or window-state report.
   for (OKVmlistEntry **ref : {&okVmlist.pendingAcquire, &okVmlist.pendingRelease,
                               &okVmlist.active, &okVmlist.afterRelease}) {
      if (*ref == entry) {
         *ref = nullptr;
      }
   }
   ArgList_Free(&entry->args);
   free(entry->cfgPath);
   free(entry->alias);
   free(entry);
}

void
OKVmlistRequestLog(const OKVmlistEntry *entry, const char *state)
{
   Log_Warning("Requesting %s to become %s\n", entry->cfgPath, state);
}

/* The end of an exit request: destroys the messaging window, whose WM_DESTROY ends the UI. */
void
OKVmlistShutdownComplete(void)
{
   Log_Warning("VMlist shutdown complete; requesting UI shutdown\n");
   if (okVmlist.hotkeyWindow != 0) {
      PlatWnd_Destroy(okVmlist.hotkeyWindow);
   }
}

// Declared early because OKVmlistExecStateCb arms the timer, while the timer's function, which
// arms it again, comes further down.
void OKVmlistArmStragglers(int64_t delayUs);

// Called only when a machine really changes between on and off, so repeated reports do not disturb
// the count. During an exit with two machines running, the reports take it from 2 to 1 to 0, and
// the last one ends the UI.
void
AdjustRunningVMCount(int delta)
{
   okVmlist.runningCount += delta;
   Log_Message("  (info) AdjustRunningVMCount: %d VMs remain\n", okVmlist.runningCount);
   if (okVmlist.shuttingDown && okVmlist.runningCount == 0) {
      OKVmlistShutdownComplete();
   }
}

// Gives the machine's MKS the desktop window as its view, or 0 to take the view away. A failure is
// only logged, so callers go on to their next step either way.
void
OKVmlistShowVM(OKVmlistEntry *entry, bool show)
{
   PlatHwnd window = show ? PlatWnd_GetDesktopWindow() : 0;
   if (MKSInterface_SetView(entry->mks, static_cast<intptr_t>(window))) {
      Log_Message("  (info) show %s: Set mks window, desktop to %d, %d\n", OKVmlistName(entry),
                  static_cast<int>(window), static_cast<int>(entry->kioskDesktopInVM));
   } else {
      Log_Message("  (warning) show %s: Unable to set window to %d\n", OKVmlistName(entry),
                  static_cast<int>(window));
   }
}

/* Makes entry the pending acquire and asks its MKS for full screen; false (cleared) on failure. */
bool
OKVmlistAcquire(OKVmlistEntry *entry)
{
   OKVmlistRequestLog(entry, "fullScreen");
   // Set before the request goes out, so that a full-screen report finds the switch it belongs to.
   // A true result means only that the request was made; OKVmlistWindowStateCb confirms it.
   okVmlist.pendingAcquire = entry;
   // The window belongs to the VM process, and Windows lets another process take the foreground
   // only when it is permitted to. A refusal is logged and the switch still goes ahead.
   if (!PlatWnd_AllowSetForegroundWindow(static_cast<uint32_t>(entry->qorPid))) {
      Log_Warning("Failed to allow setting the foreground window: %s\n", Err_LastErrorText());
   }
   if (!MKSInterface_SetWindowState(entry->mks, true)) {
      okVmlist.pendingAcquire = nullptr;
      return false;
   }
   return true;
}

/* Duplicates a desktop handle into the process; its value there, 0 on failure. */
uintptr_t
OKVmlistDupHandleToProcess(uintptr_t handle, int pid)
{
   PlatProcessRef process;
   if (!PlatProcInfo_Open(static_cast<uint32_t>(pid), PROCESS_DUP_HANDLE, &process)) {
      Log_Warning("DHTP: Failed to open target process %d: %s\n", pid, Err_LastErrorText());
      return 0;
   }
   PlatDesktop value = 0;
   if (!PlatDesktop_DuplicateTo(handle, &process, 0, &value)) {
      Log_Warning("DHTP: Failed to duplicate handle into target process\n");
      return 0;
   }
   return value;   /* the process record needs no closing */
}

/*
 * Gives the VM process what it needs to show itself on the kiosk desktop:
 * the kiosk desktop's handle as duplicated into it, once. Without a
 * separate desktop there is no desktop handle to hand over.
 */
void
FeedMKSWindows(OKVmlistEntry *entry)
{
   // Both the power-on report and the MKS's appearance lead here, in either order, so each call
   // does what it can and a later one completes it. Without a process id there is nothing to
   // duplicate the handle into.
   if (entry->qorPid == 0) {
      entry->qorPid = QORInterface_GetProcessId(entry->link);
      if (entry->qorPid == 0) {
         Log_Warning("FeedMKSWindows: QOR not ready\n");
         return;
      }
      Log_Message("  (info) noted QOR pid %d\n", entry->qorPid);
   }
   uintptr_t kiosk = Desktop_GetKioskDesktop();
   // 0 means not yet duplicated. A failed attempt also leaves 0, so the next call tries again,
   // while a success is never repeated and does not pile up handles in the VM process.
   if (kiosk != 0 && entry->kioskDesktopInVM == 0) {
      entry->kioskDesktopInVM = OKVmlistDupHandleToProcess(kiosk, entry->qorPid);
   }
   if (!MKSInterface_IsPresent(entry->mks)) {
      Log_Warning("FeedMKSWindows: MKS not ready\n");
   }
   if (kiosk != 0) {
      MKSInterface_SetFullscreenDesktop(entry->mks, static_cast<int32_t>(entry->kioskDesktopInVM));
   }
}

/*
 * Whether the VM process of an entry that is not powered on has ended
 * without powering it on: its id is noted while it publishes one, and a
 * noted process that no longer runs, or whose id the tree no longer
 * holds (the host services took its tree down), will not bring the
 * machine up. Its answer to the power-on request may never have crossed
 * the pipe before it ended.
 */
bool
OKVmlistQorEnded(OKVmlistEntry *entry)
{
   // Works across calls. If the first sees process 4120, it notes the id and returns false; a
   // later one that reads 0 or another id returns true, and one that still reads 4120 asks the
   // system whether that process runs. Before an id has been seen the answer is false, as the
   // process may simply not have started.
   int32_t pid = QORInterface_ReadProcessId(entry->link);
   if (entry->qorPid == 0) {
      if (pid != 0) {
         entry->qorPid = pid;
         Log_Message("  (info) noted QOR pid %d\n", pid);
      }
      return false;
   }
   PlatProcInfo info;
   return pid != entry->qorPid || !PlatProcInfo_Query((uint32_t)entry->qorPid, &info);
}

// Turns the link's power reports into list changes. Several paths free the entry, and the link
// with it, so nothing after such a call may touch either of them.
void
OKVmlistExecStateCb(QORInterface *link, void *client, int state)
{
   (void)link;
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(client);
   if (state == QOR_EXEC_POWER_ON_FAILED) {
      /* The machine will not come up: it leaves the list as one that powered off does. */
      if (!entry->poweredOn) {
         Log_Warning("VM %s failed to power on\n", entry->cfgPath);
         OKVmlistSayFailed(entry, QORInterface_GetPowerOnError(entry->link));
         OKVmlistFreeEntry(entry);
      }
      return;
   }
   Log_Message("  (info) %s changed execState to %d\n", entry->cfgPath, state);
   bool on = state == QOR_EXEC_POWERED_ON;
   if (on == entry->poweredOn) {
      Log_Message("  (info) VM %s repeated state %s\n", entry->cfgPath, on ? "on" : "off");
      // A repeated "off" is what a machine still starting reports, so this is where the loss of
      // its VM process gets noticed. The error text comes from the process's log here, not from
      // the link.
      if (!on && OKVmlistQorEnded(entry)) {
         Log_Warning("VM %s failed to power on: its VM process %d ended without powering it on\n",
                     entry->cfgPath, entry->qorPid);
         std::string said = OKVmlistQorMessages(entry);
         OKVmlistSayFailed(entry, said.empty() ? "its VM process ended without powering it on"
                                               : said.c_str());
         OKVmlistFreeEntry(entry);
         return;
      }
   } else {
      Log_Warning("VM %s has just powered %s\n", entry->cfgPath, on ? "on" : "off");
      // Stored before the switches below, because OKVmlistResolveNext skips machines that are off
      // and must no longer pick this one as the next running machine.
      entry->poweredOn = on;
      OKVmlistPublishKeyList();
      if (on) {
         FeedMKSWindows(entry);
      } else {
         // The entry is still linked while the forced switch runs, since the search for the next
         // machine starts from its next pointer. It is freed only after that.
         if (entry == okVmlist.active) {
            Log_Warning("Active VM died; attempting sudden switch\n");
            OKVmlist_SwitchTo(OKVMLIST_NEXT_FORCE);
         } else if (entry == okVmlist.pendingAcquire) {
            // Cleared first, as OKVmlist_SwitchTo refuses every request while an acquire is
            // pending.
            okVmlist.pendingAcquire = nullptr;
            Log_Warning("Entering VM died; attempting sudden switch\n");
            OKVmlist_SwitchTo(OKVMLIST_NEXT_FORCE);
         }
         OKVmlistFreeEntry(entry);
         entry = nullptr;
      }
      // Counted after a stopped machine has left the list, because reaching 0 during an exit
      // destroys the messaging window at once.
      AdjustRunningVMCount(on ? 1 : -1);
      /*
       * A machine still starting when the exit was requested refused that
       * power-off (its power-on request was pending): ask again once it
       * runs, or the exit would wait for it for ever. The request is
       * written from the loop, after the power-on request's completion
       * (which may come in this same batch of changes) has removed it.
       */
      if (on && okVmlist.shuttingDown && !entry->offAsked) {
         // Returning here also skips a switch asked for at start: the machine is about to be
         // powered off.
         OKVmlistArmStragglers(0);
         return;
      }
   }
   // The flag is cleared before the attempt, so one request leads to one switch even if the "on"
   // report is repeated.
   if (on && entry != nullptr && entry->switchWhenOn) {
      entry->switchWhenOn = false;
      if (!OKVmlist_SwitchTo(entry)) {
         Log_Warning("OKVmlist_SwitchTo: fail\n");
      }
   }
}

/* The player runs its machines with messages answered automatically: any message is fatal. */
void
OKVmlistMsgCb(QORInterface *link, void *client, VmdbChange *changes)
{
   (void)link;
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(client);
   bool seen = false;
   std::string last;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      // Only values being set count as messages; other changes, such as removals, are passed over.
      // The last value that starts with "msg." is the one named in the final log line.
      if (c->op != VMDB_OP_SET) {
         continue;
      }
      const char *value = c->value != nullptr ? c->value : "";
      Log_Warning("Msg from VM %s: %s=%s\n", OKVmlistName(entry), c->path, value);
      seen = true;
      if (strncmp(value, "msg.", 4) == 0) {
         last = value;
      }
   }
   if (seen) {
      Log_Warning("Illegal Msg_* usage: %s\n", last.empty() ? "(unknown)" : last.c_str());
      exit(-1);
   }
}

bool
OKVmlistGetVMArgs(QORInterface *link, void *client, const char **args, size_t slots)
{
   (void)link;
   // The list is the entry's own copy from OKVmlist_Add, including the 3D setting that
   // OKVmlistStart may have added to it.
   ArgList_Flatten(&static_cast<OKVmlistEntry *>(client)->args, args, slots);
   return true;
}

void
OKVmlistMKSPresentCb(MKSInterface *mks, void *client, bool present)
{
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(client);
   Log_Message("  (info) %s changed mks/present to %d\n", OKVmlistName(entry), present ? 1 : 0);
   if (present) {
      // Set again each time the MKS appears. FeedMKSWindows follows because the power-on report
      // may have come while there was no MKS to take the desktop.
      MKSInterface_SetAllowKeyboardUngrab(mks, false);
      FeedMKSWindows(entry);
   }
}

void
OKVmlistMKSResizeCb(MKSInterface *mks, void *client)
{
   Log_Message("  (info) %s resized to %dx%d\n", OKVmlistName(static_cast<OKVmlistEntry *>(client)),
               MKSInterface_GetScreenWidth(mks), MKSInterface_GetScreenHeight(mks));
}

// Completes or corrects a switch according to what the machine reports. A full-screen report makes
// the entry active; any other state is matched first against the pending release, then the active
// machine, then the pending acquire.
void
OKVmlistWindowStateCb(MKSInterface *mks, void *client, int state)
{
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(client);
   Log_Message("  (info) %s changed windowState to %d\n", OKVmlistName(entry), state);
   if (state == MKS_WINDOW_FULLSCREEN) {
      if (okVmlist.pendingAcquire != nullptr) {
         Log_Message("  (info) Wait for pendingFullScreenAcquire satisfied\n");
         okVmlist.pendingAcquire = nullptr;
      } else {
         // No switch asked for this, so the view that OKVmlist_SwitchTo would have set beforehand
         // is set now.
         Log_Warning("Unexpected VM %s just became fullscreen\n", OKVmlistName(entry));
         OKVmlistShowVM(entry, true);
      }
      okVmlist.active = entry;
      return;
   }
   OKVmlistShowVM(entry, false);
   MKSInterface_SetFocusEvent(mks);
   // The second half of a switch from A to B. OKVmlist_SwitchTo left A in pendingRelease and B in
   // afterRelease; A's report clears the first, shows B and makes it pendingAcquire, and B's own
   // full-screen report then makes it active. With afterRelease null the target was the host, and
   // only the desktop changes.
   if (entry == okVmlist.pendingRelease) {
      Log_Message("  (info) Wait for pendingFullScreenRelease satisfied\n");
      okVmlist.pendingRelease = nullptr;
      OKVmlistEntry *next = okVmlist.afterRelease;
      if (next != nullptr) {
         OKVmlistShowVM(next, true);
         if (!OKVmlistAcquire(next)) {
            Log_Warning("Delayed acquire: failed to switch %s into fullscreen\n", OKVmlistName(next));
            OKVmlistShowVM(next, false);
            Desktop_Switch(false);
         }
         okVmlist.afterRelease = nullptr;
      } else {
         Desktop_Switch(false);
      }
      // Tested again because a full-screen report that arrived during the acquire would already
      // have put the next machine here.
      if (entry == okVmlist.active) {
         okVmlist.active = nullptr;
      }
   } else if (entry == okVmlist.active) {
      Log_Warning("Active VM spontaneously exited fullscreen\n");
      // A machine that went to a window hands the screen back to the host. For any other state the
      // next running machine is tried.
      if (state == MKS_WINDOW_WINDOWED) {
         Desktop_Switch(false);
      } else {
         Log_Warning("Attempting sudden switch from windowstate callback\n");
         OKVmlist_SwitchTo(OKVMLIST_NEXT_FORCE);
      }
      if (entry == okVmlist.active) {
         okVmlist.active = nullptr;
      }
   } else if (entry == okVmlist.pendingAcquire) {
      Log_Warning("Pending VM switched back to windowed.\n");
      // Without this the refused acquire would block every later switch.
      okVmlist.pendingAcquire = nullptr;
      Desktop_Switch(false);
   } else if (state == MKS_WINDOW_WINDOWED) {
      Log_Warning("Unexpected VM %s just became windowed\n", OKVmlistName(entry));
   }
}

/* A message event of the MKS: logged and answered with its default choice. */
void
OKVmlistMKSMsgEvent(MKSInterface *mks, void *client, MKSMsg *msg)
{
   (void)mks;
   Log_Warning("MKS msg from VM %s: %s\n", OKVmlistName(static_cast<OKVmlistEntry *>(client)),
               msg->text != nullptr ? msg->text : "");
   msg->answer = msg->defaultChoice;
}

// Filled by position, so the order must follow the fields of MKSInterfaceCallbacks. The null slots
// are events for which the player has no handler.
const MKSInterfaceCallbacks kMksCallbacks = {
   OKVmlistMKSPresentCb, nullptr, nullptr, OKVmlistMKSResizeCb, OKVmlistWindowStateCb,
   OKVmlistKeyRequestCb, OKVmlistMKSMsgEvent, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr,
};

bool
OKVmlistUpdate(OKVmlistEntry *entry, const char *alias, const KeySpec *key, bool switchWhenOn)
{
   // The new key is registered before the old one is given up, so a failure leaves the entry with
   // its old key and alias. A null key keeps the present one, whereas a null alias removes the
   // present alias.
   if (key != nullptr && !KeySpec_Equal(key, &entry->directKey)) {
      int32_t id = 0;
      if (!OKVmlistRegisterKey(key, &id)) {
         Log_Warning("Update: Failed.\n");
         return false;
      }
      OKVmlistUnregisterKey(entry->hotkeyId);
      entry->directKey = *key;
      entry->hotkeyId = id;
   }
   free(entry->alias);
   entry->alias = OKVmlistDup(alias);
   // A machine that is not on yet is only marked, and OKVmlistExecStateCb switches to it when it
   // comes up. A switch that fails here is logged but does not fail the update.
   if (switchWhenOn) {
      if (entry->poweredOn) {
         if (!OKVmlist_SwitchTo(entry)) {
            Log_Warning("Update: Failed to switch to the VM.\n");
         }
      } else {
         entry->switchWhenOn = true;
      }
   }
   return true;
}

/* Steps 4-9 of an addition; false after logging the step that failed. */
bool
OKVmlistStart(OKVmlistEntry *entry, const KeySpec *key)
{
   entry->link = QORInterface_Alloc(entry->cfgPath, nullptr, OKVmlistExecStateCb, OKVmlistMsgCb,
                                    OKVmlistGetVMArgs, entry);
   if (entry->link == nullptr) {
      return false;
   }
   entry->managedPath = QORInterface_GetPath(entry->link);
   Log_Message("  (info) VM %s managed under path %s\n", entry->cfgPath, entry->managedPath);

   // A key from the caller wins over fullScreenSwitch.directKey in the configuration. If neither
   // gives one, directKey keeps the zeros it was allocated with.
   if (key != nullptr) {
      entry->directKey = *key;
   } else {
      char text[20] = "";
      if (!QORInterface_GetDirectKey(entry->link, text, sizeof text)) {
         Log_Warning("Add: GetDirectKey: fail\n");
         return false;
      }
      if (text[0] != '\0' && !KeySpec_Parse(text, &entry->directKey)) {
         Log_Warning("VM %s: bad fullScreenSwitch.directKey\n", entry->cfgPath);
         return false;
      }
   }
   if (!OKVmlistRegisterKey(&entry->directKey, &entry->hotkeyId)) {
      return false;
   }
   entry->mks = MKSInterface_Create(entry->managedPath, &kMksCallbacks, entry);
   if (entry->mks == nullptr) {
      return false;
   }
   // The option pair has to be in the entry's arguments before the power-on request below, because
   // that request leads to the launch that reads them.
   if (Preference_GetBoolValue("fullScreenSwitch.onSeparateDesktop", false) &&
       QORInterface_Has3D(entry->link)) {
      Win32U_MessageBox(nullptr, k3DMessage, "Pelqar Fullscreen Ondex", 0);
      if (!ArgList_Append(&entry->args, "-s") ||
          !ArgList_Append(&entry->args, "mks.enable3D=FALSE")) {
         return false;
      }
   }
   OKVmlistRequestLog(entry, "poweredOn");
   // Comes last, so that the link, the key, the arguments and the MKS are in place when the first
   // reports arrive.
   if (!SetVMExecState(entry->link, QOR_EXEC_POWERED_ON)) {
      Log_Warning("SetVMExecState: fail\n");
      return false;
   }
   return true;
}

/* The entry after which "next" looks, resolved as a switch target (NULL: the host). */
OKVmlistEntry *
OKVmlistResolveNext(OKVmlistEntry *current)
{
   // Looks forward only, from the entry after the current one or from the head when the host is
   // shown. With A, B (off) and C listed and A active, the result is C. With C active nothing
   // follows, so it is the host if cycleHost is set and the head A if not.
   OKVmlistEntry *e = current != nullptr ? current->next : okVmlist.head;
   for (; e != nullptr; e = e->next) {
      if (e->poweredOn) {
         return e;
      }
   }
   return okVmlist.cycleHost ? nullptr : okVmlist.head;
}

/* The exit's power-off request of one machine. */
void
OKVmlistAskOff(OKVmlistEntry *e)
{
   OKVmlistRequestLog(e, "poweredOff");
   // A refused request leaves offAsked false, which is how OKVmlistShutdownStragglers knows to ask
   // that machine again.
   e->offAsked = SetVMExecState(e->link, QOR_EXEC_POWERED_OFF);
   if (!e->offAsked) {
      Log_Warning("SetVMExecState(%s): fail\n", e->managedPath);
   }
}

/* After an exit request: asks every machine that came up since, and was not yet asked, off. */
void
OKVmlistShutdownStragglers(void *clientData)
{
   (void)clientData;
   bool waiting = false;
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      // Machines not yet on are passed over; their own power-on report arms this timer again.
      if (e->poweredOn && !e->offAsked) {
         OKVmlistAskOff(e);
         waiting = waiting || !e->offAsked;
      }
   }
   /* One whose power-on request is still completing is asked again shortly. */
   if (waiting) {
      // The delay is in microseconds, so the next try comes after 20 ms.
      OKVmlistArmStragglers(20000);
   }
}

/* Runs OKVmlistShutdownStragglers once, delayUs from now (one timer at most). */
void
OKVmlistArmStragglers(int64_t delayUs)
{
   // Removing the old timer first means that a new delay replaces a pending one, for example 0 in
   // place of 20 ms.
   Poll_RemoveEventCallback(OKVmlistShutdownStragglers, nullptr, false);
   Poll_AddEventCallback(OKVmlistShutdownStragglers, nullptr, false, delayUs, nullptr);
}

}  // namespace

bool
OKVmlist_Init(int32_t hostVk, int32_t hostModifiers, int32_t cycleVk, int32_t cycleModifiers,
              bool cycleHost)
{
   // The state is reset only while the list is empty. Otherwise the entries and their hot-key ids
   // stay, and just the host key, the cycle key and cycleHost change. The reset also clears
   // hotkeyWindow, so the window has to be stored after this call.
   if (okVmlist.head == nullptr) {
      okVmlist = OKVmlistState{};
      okVmlist.nextHotkeyId = OKVMLIST_FIRST_VM_HOTKEY;
   }
   okVmlist.hostKey = KeySpec{hostVk, hostModifiers};
   okVmlist.cycleKey = KeySpec{cycleVk, cycleModifiers};
   okVmlist.cycleHost = cycleHost;
   return true;
}

// Starts a machine, or updates it if the same configuration path is already listed, in which case
// args is ignored and a failed update still returns the entry. The list owns the result and frees
// it once the machine powers off or fails to start, so callers should not hold on to the pointer
// beyond that.
OKVmlistEntry *
OKVmlist_Add(const char *cfgPath, const char *alias, const KeySpec *directKey, bool switchWhenOn,
             const ArgList *args)
{
   if (cfgPath == nullptr) {
      Log_Warning("Add: No config file specified.\n");
      return nullptr;
   }
   OKVmlistEntry *existing = OKVmlist_FindByConfig(cfgPath);
   if (existing != nullptr) {
      OKVmlistUpdate(existing, alias, directKey, switchWhenOn);
      return existing;
   }
   // The zeros matter: they stand for no process id, no key, not powered on and not yet asked off,
   // and OKVmlistFreeEntry tests or passes on fields that a failed start never reached.
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(calloc(1, sizeof *entry));
   if (entry != nullptr) {
      entry->cfgPath = strdup(cfgPath);
      entry->alias = OKVmlistDup(alias);
   }
   if (entry == nullptr || entry->cfgPath == nullptr || (alias != nullptr && entry->alias == nullptr)) {
      Log_Warning("Add: Out of memory\n");
      if (entry != nullptr) {
         free(entry->cfgPath);
         free(entry->alias);
         free(entry);
      }
      return nullptr;
   }
   entry->args = ArgList_Copy(args);
   entry->switchWhenOn = switchWhenOn;
   if (!OKVmlistStart(entry, directKey)) {
      Log_Warning("Add: Failed to start VM %s.\n", cfgPath);
      OKVmlistFreeEntry(entry);
      return nullptr;
   }
   // Linked only after a successful start, so lookups do not find a failed one. Adding at the tail
   // keeps the order of addition, which is the order "next" follows.
   OKVmlistEntry **tail = &okVmlist.head;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = entry;
   return entry;
}

// Only asks for the power-off. The entry leaves the list in OKVmlistExecStateCb when the machine
// reports that it is off. One that is not on gives true without any request and stays listed.
bool
OKVmlist_Remove(OKVmlistEntry *target)
{
   if (target == nullptr || OKVmlistIsSpecial(target)) {
      Log_Warning("Illegal call to OKVmlist_Remove(%d)\n", static_cast<int>(reinterpret_cast<intptr_t>(target)));
      return false;
   }
   if (!target->poweredOn) {
      return true;
   }
   OKVmlistRequestLog(target, "poweredOff");
   if (!SetVMExecState(target->link, QOR_EXEC_POWERED_OFF)) {
      Log_Warning("SetVMExecState: fail\n");
      return false;
   }
   return true;
}

// Starts a switch to a machine, the host or the next running machine. True means that the switch
// is under way or already in effect; when a machine is involved, completion is reported through
// OKVmlistWindowStateCb.
bool
OKVmlist_SwitchTo(OKVmlistEntry *target)
{
   if (target == nullptr) {
      return false;
   }
   Log_Message("  (info) request SwitchTo %s\n", OKVmlistName(target));
   // Only one switch runs at a time, since a second would overwrite the pending pointers that the
   // first still needs.
   if (okVmlist.pendingAcquire != nullptr) {
      Log_Warning("SwitchTo failed: switch %s %s already in progress\n", "to",
                  OKVmlistName(okVmlist.pendingAcquire));
      return false;
   }
   if (okVmlist.pendingRelease != nullptr) {
      Log_Warning("SwitchTo failed: switch %s %s already in progress\n", "from",
                  OKVmlistName(okVmlist.pendingRelease));
      return false;
   }
   OKVmlistEntry *current = okVmlist.active;
   OKVmlistEntry *next = nullptr;   /* NULL: the host */
   if (target == OKVMLIST_HOST) {
      next = nullptr;
   } else if (target == OKVMLIST_NEXT || target == OKVMLIST_NEXT_FORCE) {
      next = OKVmlistResolveNext(current);
      if (target == OKVMLIST_NEXT_FORCE) {
         // The current machine is the one being left, so if the search comes back to it, as with a
         // single machine and cycleHost off, the host is taken instead.
         if (next == current) {
            next = nullptr;
         }
         Log_Warning("Forcing sudden switch to 0x%x (%s)\n",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(next)),
                     next != nullptr ? next->cfgPath : "host");
         // A forced switch skips the release step, because no windowed report from the current
         // machine is to be waited for. If the acquire fails, the host's desktop comes back.
         if (next != nullptr && OKVmlistAcquire(next)) {
            return true;
         }
         return Desktop_Switch(false);
      }
   } else {
      next = target;
   }
   if (next != nullptr && !next->poweredOn && !next->switchWhenOn) {
      Log_Warning("OKVmlist_SwitchTo: VM %s is powered off\n", next->cfgPath);
      return false;
   }
   if (next == current) {
      // For the host the desktop is switched even though no machine is active, which brings it
      // back if the kiosk desktop is still showing.
      if (next == nullptr) {
         Desktop_Switch(false);
      }
      return true;
   }
   if (current != nullptr) {
      OKVmlistRequestLog(current, "windowed");
      // The next machine is not shown yet. It waits in afterRelease until the current one reports
      // that it has left full screen, and a refused request takes the pending mark back so that
      // later switches are not blocked.
      okVmlist.pendingRelease = current;
      if (!MKSInterface_SetWindowState(current->mks, false)) {
         okVmlist.pendingRelease = nullptr;
         Log_Warning("OKVMlist_SwitchTo: failed to switch %s out of fullscreen\n",
                     OKVmlistName(current));
         return false;
      }
      Log_Message("  (info) %s waiting for %s to release fullscreen\n",
                  next != nullptr ? next->cfgPath : "host", current->cfgPath);
      okVmlist.afterRelease = next;
      return true;
   }
   // Reached only from the host, and next cannot be null here: a null next would have equalled
   // current and returned above. A failure below undoes the view and then the desktop.
   Desktop_Switch(true);
   OKVmlistShowVM(next, true);
   if (OKVmlistAcquire(next)) {
      MKSInterface_SetFocusEvent(next->mks);
      return true;
   }
   Log_Warning("OKVMlist_SwitchTo: failed to switch %s into fullscreen\n", OKVmlistName(next));
   OKVmlistShowVM(next, false);
   Desktop_Switch(false);
   return false;
}

void
OKVmlist_Shutdown(void)
{
   /* A second exit request (a signal after "-exit", say) joins the first. */
   if (okVmlist.shuttingDown) {
      Log_Warning("VMlist Shutdown: already under way\n");
      return;
   }
   // Set before any power-off request, because AdjustRunningVMCount ends the UI only when it sees
   // this flag.
   okVmlist.shuttingDown = true;
   Log_Warning("VMlist Shutdown: %d VMs to go\n", okVmlist.runningCount);
   // With nothing running, no power-off report would come to finish the exit, so it is finished
   // here.
   if (okVmlist.runningCount == 0) {
      OKVmlistShutdownComplete();
      return;
   }
   // Machines still starting are asked too. If one refuses, its later power-on report arms the
   // timer that asks it again.
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      OKVmlistAskOff(e);
   }
}

void
OKVmlist_Exit(void)
{
   // The timer's function walks the list, so it is withdrawn before the entries are freed.
   Poll_RemoveEventCallback(OKVmlistShutdownStragglers, nullptr, false);
   while (okVmlist.head != nullptr) {
      OKVmlistEntry *first = okVmlist.head;
      Log_Warning("Orphaned entry for VM %s\n", first->cfgPath);
      OKVmlistFreeEntry(first);
      // Each pass must remove the head; stopping when it is still there prevents an endless loop.
      if (okVmlist.head == first) {
         Log_Warning("OKVmlist_Exit: Unable to remove element!\n");
         break;
      }
   }
}

bool
OKVmlist_OwnPowerOnFailed(void)
{
   // Once set by OKVmlistSayFailed it stays true until OKVmlist_Init resets an empty list.
   return okVmlist.ownPowerOnFailed;
}

OKVmlistEntry *
OKVmlist_FindByConfig(const char *cfgPath)
{
   // Paths are compared as exact text, so two spellings of the same file count as two machines. A
   // null path finds nothing.
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr && cfgPath != nullptr; e = e->next) {
      if (strcmp(e->cfgPath, cfgPath) == 0) {
         return e;
      }
   }
   return nullptr;
}

OKVmlistEntry *
OKVmlist_FindByName(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   // The two reserved words are tested first, so a machine with the alias "host" or "next" cannot
   // be reached by that name. Machines are found by alias only, not by configuration path.
   if (strcmp(name, "host") == 0) {
      return OKVMLIST_HOST;
   }
   if (strcmp(name, "next") == 0) {
      return OKVMLIST_NEXT;
   }
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      if (e->alias != nullptr && strcmp(e->alias, name) == 0) {
         return e;
      }
   }
   return nullptr;
}

OKVmlistEntry *
OKVmlist_FindByKey(const KeySpec *key)
{
   // If several entries share a key, the one added first is returned.
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      if (KeySpec_Equal(&e->directKey, key)) {
         return e;
      }
   }
   return nullptr;
}

int
OKVmlist_Count(void)
{
   int count = 0;
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      count++;
   }
   return count;
}

void
OKVmlist_ForEach(bool (*fn)(OKVmlistEntry *entry, void *data), void *data)
{
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr;) {
      // Read before the call, so fn may free the entry it is given, but not the one after it.
      // Returning false from fn ends the walk, as OKVmdbFindManaged does on a match.
      OKVmlistEntry *next = e->next;
      if (!fn(e, data)) {
         return;
      }
      e = next;
   }
}

KeySpec
OKVmlist_GetKey(const OKVmlistEntry *target)
{
   // The special targets are tested before any field is read, as there is no entry behind them.
   // They and null give the empty key {0, 0}; the two getters below give null in the same cases.
   return target == nullptr || OKVmlistIsSpecial(target) ? KeySpec{0, 0} : target->directKey;
}

const char *
OKVmlist_GetAlias(const OKVmlistEntry *target)
{
   return target == nullptr || OKVmlistIsSpecial(target) ? nullptr : target->alias;
}

const char *
OKVmlist_GetConfig(const OKVmlistEntry *target)
{
   return target == nullptr || OKVmlistIsSpecial(target) ? nullptr : target->cfgPath;
}

const char *
OKVmlistName(const OKVmlistEntry *target)
{
   if (target == OKVMLIST_HOST) {
      return "host";
   }
   if (target == OKVMLIST_NEXT) {
      return "next";
   }
   if (target == OKVMLIST_NEXT_FORCE) {
      return "next-force";
   }
   if (target == nullptr) {
      return "(none)";
   }
   // The marker values and null have been handled above, so reading fields is allowed here. A
   // machine without an alias goes by its configuration path, which OKVmlist_Add makes sure is
   // set.
   return target->alias != nullptr ? target->alias : target->cfgPath;
}

OKVmlistEntry *
OKVmlist_GetActive(void)
{
   // During a switch this remains the old machine until it reports leaving full screen, and is
   // then null until the next one reports entering it.
   return okVmlist.active;
}

OKVmlistEntry *
OKVmlist_GetPendingAcquire(void)
{
   return okVmlist.pendingAcquire;
}

OKVmlistEntry *
OKVmlist_GetPendingRelease(void)
{
   return okVmlist.pendingRelease;
}

int
OKVmlist_GetRunningCount(void)
{
   // Counts machines that have reported power-on, whereas OKVmlist_Count also includes those still
   // starting.
   return okVmlist.runningCount;
}
