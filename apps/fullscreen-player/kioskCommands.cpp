/*
 * kioskCommands.cpp --
 *
 *    The command table of the kiosk player and its handlers: power a
 *    machine on or off, switch to it, list the machines, exit, help.
 */
#include "fullscreen-player/kioskCommands.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "fullscreen-player/hotKeys.h"
#include "fullscreen-player/okVmlist.h"
#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platConsole.h"
#include "platform/platMessageBox.h"
#include "platform/platWindow.h"
#include "unicode/unicode.h"

namespace {

// Runs one command line against the machine list and carries the answer back to whoever asked.
// KioskRunCommandLine hooks the process log, lets ProcessCommandLine look the command up in the
// table and call its handler, then writes the warnings gathered meanwhile to the asker's standard
// error if the command failed. A handler therefore explains a failure by logging a warning and
// returning false. The handlers share kioskAnswer, which is filled in before they run and tells
// them who asked and whether a listing also goes to the console.
const char *const kioskDisplayName = "Pelqar Fullscreen Ondex";
const char *const kioskManualName = "Pelqar Benchra";

/*
 * The answer of the command line being run by KioskRunCommandLine: the
 * warnings logged meanwhile (by any thread, hence the lock) and whether
 * "-listvms" writes its lines to the asker.
 */
struct KioskAnswer {
   // Guards collecting and warnings, which the log hook touches from whatever thread logs. The
   // other fields are read and written without it, so they must stay on the thread that runs the
   // command.
   std::mutex lock;
   bool collecting = false;
   std::string warnings;
   bool listToAsker = false;
   uint32_t askerPid = 0;         /* 0: the player's own command line */
   bool usageFault = true;        /* the failed command line was not well formed */
};
KioskAnswer kioskAnswer;

/* The process log's warning hook while a command runs: the line goes to the log and is kept. */
void
KioskCollectWarning(const char *fmt, va_list args)
{
   // A longer message is cut to 4095 characters, in the log as well as in the kept text.
   char line[4096];
   vsnprintf(line, sizeof line, fmt, args);
   Log_WriteText(line);
   // Taken only after the log write, so the lock is not held during output. A hook call still
   // under way when the command ends finds collecting false and adds nothing.
   std::lock_guard<std::mutex> hold(kioskAnswer.lock);
   if (kioskAnswer.collecting) {
      kioskAnswer.warnings += line;
   }
}

bool KioskCmdPowerOn(char **argv);
bool KioskCmdPowerOff(char **argv);
bool KioskCmdSwitchTo(char **argv);
bool KioskCmdListDialog(char **argv);
bool KioskCmdListLog(char **argv);
bool KioskCmdExit(char **argv);
bool KioskCmdHelp(char **argv);

// A null handler makes the dispatcher report the command as failed, which is what "-query" gets if
// it arrives here. A non-zero last field keeps a row out of the usage text but not out of the
// lookup: "-?" works unlisted, while "-h" is listed.
const KioskCommand kioskCommands[9] = {
   {"-poweron", "[-directKey=keyspec] [-name=alias] [-fullscreen] path-to-config-file",
    KioskCmdPowerOn, 0},
   {"-poweroff", "{alias | path-to-config-file}", KioskCmdPowerOff, 0},
   {"-switchto", "{alias | path-to-config-file}", KioskCmdSwitchTo, 0},
   {"-list", "", KioskCmdListDialog, 0},
   {"-listvms", "", KioskCmdListLog, 0},
   {"-query", "", nullptr, 0},
   {"-exit", "", KioskCmdExit, 0},
   {"-?", "", KioskCmdHelp, 1},
   {"-h", "", KioskCmdHelp, 0},
};

/* The path without one pair of surrounding double quotes (a new copy). */
char *
KioskUnquote(const char *path)
{
   size_t len = strlen(path);
   // At least three characters are needed, so a bare pair of quotes is copied unchanged instead of
   // becoming an empty path.
   if (len >= 3 && path[0] == '"' && path[len - 1] == '"') {
      return strndup(path + 1, len - 2);
   }
   return strdup(path);
}

/* The rest of arg after prefix, or NULL when arg does not start with it. */
const char *
KioskAfter(const char *arg, const char *prefix)
{
   size_t len = strlen(prefix);
   return strncmp(arg, prefix, len) == 0 ? arg + len : nullptr;
}

// Options are read up to the first argument that does not start with '-'; that one is the
// configuration path and whatever follows it is not looked at. A bad key or a "-s" without a value
// is only warned about, whereas an unknown option ends the command before a machine is added.
bool
KioskCmdPowerOn(char **argv)
{
   ArgList args = {};
   ArgList_Append(&args, "-s");
   ArgList_Append(&args, "msg.autoAnswer=TRUE");
   KeySpec key = {};
   bool haveKey = false;
   const char *alias = nullptr;
   bool fullScreen = false;
   const char *path = nullptr;
   for (size_t i = 0; argv[i] != nullptr && path == nullptr; i++) {
      const char *arg = argv[i];
      const char *rest;
      if ((rest = KioskAfter(arg, "-directKey=")) != nullptr) {
         if (KeySpec_Parse(rest, &key)) {
            haveKey = true;
         } else {
            Log_Warning("Keyspec %s bad, ignoring\n", rest);
         }
      } else if ((rest = KioskAfter(arg, "-name=")) != nullptr) {
         alias = rest;
      } else if (KioskAfter(arg, "-fullscreen") != nullptr) {
         fullScreen = true;
         ArgList_Append(&args, "-X");
      } else if ((rest = KioskAfter(arg, "-s")) != nullptr) {
         const char *value = rest;
         // The value may be attached or be the next argument. For "-s", "a=b", "x.qor" the index
         // moves on to "a=b", so the loop continues at "x.qor" and takes that as the path. When
         // "-s" is last, the index stays put so that the loop still meets the terminating NULL.
         if (*value == '\0') {
            value = argv[i + 1];
            if (value != nullptr) {
               i++;
            }
         }
         if (value == nullptr) {
            Log_Warning("Option %s bad, ignoring\n", arg);
         } else {
            ArgList_Append(&args, "-s");
            ArgList_Append(&args, value);
         }
      } else if (arg[0] == '-') {
         Log_Warning("-poweron: unknown option '%s'\n", arg);
         ArgList_Free(&args);
         return false;
      } else {
         path = arg;
      }
   }
   char *cfg = path != nullptr ? KioskUnquote(path) : nullptr;
   // Without a path this passes NULL and the add fails; the null path then keeps usageFault true
   // below, so the usage is shown for "-poweron" alone but not for a named machine that cannot
   // run.
   OKVmlistEntry *entry = OKVmlist_Add(cfg, alias, haveKey ? &key : nullptr, fullScreen, &args);
   free(cfg);
   ArgList_Free(&args);
   if (entry == nullptr) {
      /* A machine that was named but cannot run: its reason says it all. */
      kioskAnswer.usageFault = path == nullptr;
      return false;
   }
   // Only a machine from the player's own command line is tied to the player's life; one handed
   // over by another process must not end a player that is already running.
   if (kioskAnswer.askerPid == 0) {
      entry->endsPlayer = true;
   }
   return true;
}

/* The target named by argv[0]: by name, else by its configuration path. */
OKVmlistEntry *
KioskFindTarget(char **argv, const char *command)
{
   if (argv[0] == nullptr) {
      Log_Warning("No VM specified in %s command.\n", command);
      return nullptr;
   }
   // The name is tried first, with the argument exactly as given, so an alias wins over a
   // configuration path of the same text. Quotes are stripped only for the path lookup.
   OKVmlistEntry *target = OKVmlist_FindByName(argv[0]);
   if (target == nullptr) {
      char *cfg = KioskUnquote(argv[0]);
      target = OKVmlist_FindByConfig(cfg);
      free(cfg);
   }
   if (target == nullptr) {
      Log_Warning("-%s: Can't find VM '%s'\n", command, argv[0]);
   }
   return target;
}

bool
KioskCmdPowerOff(char **argv)
{
   OKVmlistEntry *target = KioskFindTarget(argv, "poweroff");
   return target != nullptr && OKVmlist_Remove(target);
}

bool
KioskCmdSwitchTo(char **argv)
{
   OKVmlistEntry *target = KioskFindTarget(argv, "switchto");
   return target != nullptr && OKVmlist_SwitchTo(target);
}

/* Logs an entry's line and appends it to the text being built (data, or NULL). */
bool
KioskListLine(OKVmlistEntry *entry, void *data)
{
   char *key = KeySpec_Format(&entry->directKey);
   char line[1024];
   snprintf(line, sizeof line, "VM config=\"%s\"%s%s hotkey=%s\n", entry->cfgPath,
            entry->alias != nullptr ? " alias=" : "", entry->alias != nullptr ? entry->alias : "",
            key != nullptr ? key : "");
   free(key);
   // Passed through "%s" because a path or alias may hold percent signs, which must not be read as
   // format directives.
   Log_Warning("%s", line);
   if (data != nullptr) {
      static_cast<std::string *>(data)->append(line);
   }
   if (kioskAnswer.listToAsker) {
      PlatConsole_Write(PLAT_STD_OUTPUT_HANDLE, line, strlen(line));
   }
   return true;
}

bool
KioskCmdListDialog(char **)
{
   // The same lines go to the log and into the box. As they are logged as warnings they are
   // collected too, but a successful command discards them.
   Log_Warning("List of active VMs:\n");
   std::string text;
   OKVmlist_ForEach(KioskListLine, &text);
   Win32U_MessageBox(nullptr, text.empty() ? "No virtual machines." : text.c_str(),
                     kioskDisplayName, 0x40 /* MB_ICONINFORMATION */);
   return true;
}

bool
KioskCmdListLog(char **)
{
   static const char header[] = "List of active VMs:\n";
   Log_Warning("%s", header);
   if (kioskAnswer.listToAsker) {
      PlatConsole_Write(PLAT_STD_OUTPUT_HANDLE, header, strlen(header));
   }
   OKVmlist_ForEach(KioskListLine, nullptr);
   return true;
}

bool
KioskCmdExit(char **)
{
   // Only asks for the end: the window procedure answers WM_CLOSE by shutting down the VM list.
   // The result of the send is not examined, so the command counts as done.
   PlatWnd_Send(Kiosk_GetMessagingWindow(), WM_CLOSE, 0, 0);
   return true;
}

bool
KioskCmdHelp(char **)
{
   KioskShowUsage();
   return true;
}

}  // namespace

bool
ProcessCommandLine(char **argv)
{
   if (argv == nullptr || argv[0] == nullptr) {
      Log_Warning("ProcessCommandLine: no arguments\n");
      return false;
   }
   const KioskCommand *row = nullptr;
   for (const KioskCommand &c : kioskCommands) {
      // Letter case is ignored, so "-LISTVMS" finds "-listvms". The failure message below prints
      // the table's spelling, not the one typed.
      if (Unicode_CompareRange(argv[0], 0, -1, c.name, 0, -1, true) == 0) {
         row = &c;
         break;
      }
   }
   if (row == nullptr) {
      Log_Warning("Did not recognize command: '%s'\n", argv[0]);
      return false;
   }
   // The handler gets the arguments after the command name, so its argv[0] is the first operand,
   // or NULL if there is none.
   if (row->handler != nullptr && row->handler(argv + 1)) {
      return true;
   }
   Log_Warning("Command '%s' failed\n", row->name);
   return false;
}

bool
KioskRunCommandLine(char **argv, uint32_t askerPid)
{
   /* The asker's console; without it (a socket, say) only the log hears the answer. */
   bool attached = askerPid == 0 || PlatConsole_Attach(askerPid);
   if (!attached) {
      Log_Message("Could not reach the console of process pid %u\n", askerPid);
   }
   LogState *log = Log_ProcessLogState();
   // The previous hook is put back as soon as the command returns, so later warnings take their
   // usual way.
   LogWarningHookFn oldHook = log->warningHook;
   {
      std::lock_guard<std::mutex> hold(kioskAnswer.lock);
      kioskAnswer.collecting = true;
      kioskAnswer.warnings.clear();
   }
   kioskAnswer.listToAsker = attached;
   kioskAnswer.askerPid = askerPid;
   // Presumed until a handler knows better: KioskCmdPowerOn clears it when a named machine could
   // not be added. Setting it here stops one command's verdict from leaking into the next.
   kioskAnswer.usageFault = true;
   log->warningHook = KioskCollectWarning;
   bool ok = ProcessCommandLine(argv);
   log->warningHook = oldHook;
   kioskAnswer.listToAsker = false;
   std::string reasons;
   {
      std::lock_guard<std::mutex> hold(kioskAnswer.lock);
      kioskAnswer.collecting = false;
      // Swapping empties the shared text under the lock and lets the console write below run
      // without it.
      reasons.swap(kioskAnswer.warnings);
   }
   if (!ok && attached && !reasons.empty()) {
      PlatConsole_Write(PLAT_STD_ERROR_HANDLE, reasons.data(), reasons.size());
   }
   // Only a console attached above is released; for askerPid 0 nothing was attached and the player
   // keeps its own.
   if (askerPid != 0 && attached) {
      PlatConsole_Free();
   }
   return ok;
}

bool
KioskFailureShowsUsage(void)
{
   return kioskAnswer.usageFault;
}

char *
KioskUsageText(void)
{
   std::string name = "pelqar-fullscreen";
   char *module = Win32U_GetModuleFileName(nullptr);
   if (module != nullptr) {
      std::string m = module;
      free(module);
      size_t slash = m.find_last_of("\\/");
      if (slash != std::string::npos) {
         // The directory goes first, so a dot in a directory name cannot be taken for the
         // extension. "C:\a.b\kiosk.exe" becomes "kiosk.exe", then "kiosk"; a name such as ".exe"
         // ends up empty and the default stays.
         m = m.substr(slash + 1);
      }
      size_t dot = m.rfind('.');
      if (dot != std::string::npos) {
         m = m.substr(0, dot);
      }
      if (!m.empty()) {
         name = m;
      }
   }
   std::string text = "Usage: " + name + " <command>\n\nWhere <command> is one of:\n\n";
   for (const KioskCommand &c : kioskCommands) {
      if (c.hidden == 0) {
         text += std::string("\t") + c.name + " " + c.argHelp + "\n";
      }
   }
   char *out = strdup(text.c_str());
   // Running out of memory ends the process here, so callers need no check for NULL.
   if (out == nullptr) {
      abort();
   }
   return out;
}

void
KioskShowUsage(void)
{
   char *usage = KioskUsageText();
   std::string text = std::string(kioskDisplayName) +
                      " is driven by command-line arguments.  Please refer to the " +
                      kioskManualName +
                      " manual for details.  Here is a summary of recognized arguments:\n\n" +
                      usage;
   free(usage);
   Win32U_MessageBox(nullptr, text.c_str(), kioskDisplayName, 0x40 /* MB_ICONINFORMATION */);
}
