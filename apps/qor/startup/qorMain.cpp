/*
 * qorMain.cpp --
 *
 *    The VM process's main routine (see qorMain.h): start-up in its fixed
 *    order, the command-line parser, the loading of the configuration file
 *    and the orderly exit. The offline modes are in qorModes.cpp, the
 *    run-state loop in qorRunState.cpp.
 */
#include "qor/startup/qorMain.h"

#include "config/config.h"
#include "config/preference.h"
#include "coreDump/coreDump.h"
#include "dict/policyPath.h"
#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "platform/platHostFacts.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "qor/workerPool.h"
#include "qor/disk/diskUpgrade.h"
#include "qor/startup/corePowerOps.h"
#include "qor/startup/moduleTable.h"
#include "qor/startup/options.h"
#include "qor/poll/qorPoll.h"
#include "qor/startup/qorRunLoop.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/startup.h"
#include "qor/state/stateFile.h"
#include "qor/trace/trace.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "ssl/ssl.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "user/util.h"
#if QOR_STATS_BUILD
#include "qor/stats/statsConsts.h"
#include "qor/stats/statsLog.h"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

MainStartup gMainStartup = {nullptr, "", nullptr, 0, 0, nullptr, 0, nullptr, false, false,
                             false, 0, nullptr, false, false, false, false, false, false};

/* Options of the VM process; a letter followed by ':' takes an argument. */
static const char MAIN_OPTIONS[] = " #:?@:CdD:E:GI:J:K:PTXaqhs:uvx";

/* Settings applied by -X (two), -a, -q and after every command line. */
static const char *const MAIN_SETTINGS_X[] = {
   "qor.powerOnAtStart=TRUE",
   "qor.exitAtPowerOff=TRUE",
};
static const char MAIN_SETTING_A[] = "msg.autoAnswer=TRUE";
static const char MAIN_SETTING_Q[] = "qor.quiet=TRUE";
static const char MAIN_SETTING_LAST[] = "qor.startedFromCommandLine=TRUE";

/* Exits at once with code, without clean-up; stdio is flushed so posted texts arrive. */
[[noreturn]] static void
MainExitNow(int code)
{
   fflush(nullptr);
   Util_ExitProcessAbruptly(code);
}

void
Main_PostUsage(void)
{
   Msg_PostFmt(MSG_ERROR,
               "@&!*@*@(qor.usage)Usage: pelqar-qor [-@ connection] [-# product state] "
               "[-s name=value] [-E locale] [-x | -X] [-P] [-T] [-u] [-a] [-q] configuration-file\n"
               "       pelqar-qor -v\n"
               "       pelqar-qor -h configuration-file\n"
               "       pelqar-qor -D | -I | -J | -K path");
}

bool
Main_HasProductCapability(uint32_t mask)
{
   return (gMainStartup.capabilities & mask) == mask;
}

uint32_t
Main_OwnBuildNumber(void)
{
   return gMainStartup.capabilities != 0 ? gMainStartup.ownBuildNumber
                                         : ProductState_GetBuildNumber();
}

const char *
Main_OwnVersion(void)
{
   return gMainStartup.capabilities != 0 ? gMainStartup.ownVersion : ProductState_GetVersion();
}

int64_t
Main_LauncherBuildNumber(void)
{
   return Main_HasProductCapability(PRODUCTSTATE_FLAG_BUILDNUMBER)
             ? (int64_t)gMainStartup.launcherBuildNumber
             : -1;
}

bool
Main_ParseCommandLine(char **argv, int argc)
{
   MainStartup *s = &gMainStartup;
   Main_RecordRelaunchArgs(argc, argv);
   Options_Reset();
   for (;;) {
      int letter = Options_Next(argc, argv, MAIN_OPTIONS, nullptr);
      if (letter == -1) {
         break;
      }
      switch (letter) {
      case ' ':
         Msg_Append("@&!*@*@(qor.usage.blank)A blank is not an option.\n");
         Main_PostUsage();
         break;
      case '#':
         /* The product state handed over by the launching program. */
         if (s->capabilities == 0) {
            /* This program's own build, before the launcher's replaces it. */
            s->ownBuildNumber = ProductState_GetBuildNumber();
            s->ownVersion = ProductState_GetVersion();
         }
         s->capabilities |= ProductState_Deserialize(Options_Argument);
         s->launcherBuildNumber = ProductState_GetBuildNumber();
         if (Main_HasProductCapability(PRODUCTSTATE_FLAG_VERSION)) {
            s->launcherVersion = ProductState_GetVersion();
         }
         break;
      case '?':
         /* Beside "-?" itself: a letter that is no option, or an option without its argument. */
         if (Options_Letter != '?') {
            const char *known = Options_Letter != ':' ? strchr(MAIN_OPTIONS, Options_Letter)
                                                      : nullptr;
            if (known != nullptr && known[1] == ':') {
               Msg_Append("@&!*@*@(qor.usage.noArgument)The option %c%c needs an argument.\n",
                          Options_Prefix, Options_Letter);
            } else {
               Msg_Append("@&!*@*@(qor.usage.badOption)%c%c is not an option.\n",
                          Options_Prefix, Options_Letter);
            }
         }
         Main_PostUsage();
         return false;
      case 'G':
         Main_PostUsage();
         return false;
      case '@':
         s->connectionString = Options_Argument;
         break;
      case 'C':
      case 'd':
         break;
      case 'D':
      case 'I':
      case 'J':
      case 'K':
         s->modeGiven = true;
         s->modeLetter = (char)letter;
         s->modeArgument = Options_Argument;
         break;
      case 'E':
         free(s->locale);
         s->locale = strdup(Options_Argument);
         break;
      case 'P':
         s->startFlagP = true;
         break;
      case 'T':
         s->skipHandOffCheck = true;
         Start_SetSkipServiceCheck();
         break;
      case 'X':
         s->powerOnRequested = true;
         for (const char *setting : MAIN_SETTINGS_X) {
            Config_ParseSetting(setting, true);
         }
         break;
      case 'a':
         Config_ParseSetting(MAIN_SETTING_A, true);
         break;
      case 'q':
         Config_ParseSetting(MAIN_SETTING_Q, true);
         break;
      case 'h':
         s->modeGiven = true;
         s->printIdentifier = true;
         break;
      case 's':
         Config_ParseSetting(Options_Argument, true);
         break;
      case 'u':
         s->flagU = true;
         break;
      case 'v':
         s->modeGiven = true;
         s->versionRequested = true;
         break;
      case 'x':
         s->powerOnRequested = true;
         break;
      default:
         fprintf(stderr, "pelqar-qor: option scanner returned '%c'\n", letter);
         abort();
      }
   }
   Config_ParseSetting(MAIN_SETTING_LAST, true);

   for (int i = Options_Index; i < argc; i++) {
      const char *word = argv[i];
      if (word[0] == '-') {
         continue;
      }
      if (s->configPath != nullptr) {
         Msg_Append("@&!*@*@(qor.usage.twoPaths)More than one configuration file was given: "
                    "\"%s\" and \"%s\".\n", s->configPath, word);
         Main_PostUsage();
         return false;
      }
      if (word[0] == '\0') {
         Msg_Append("@&!*@*@(qor.usage.emptyPath)The configuration file's name is empty.\n");
         Main_PostUsage();
         return false;
      }
      s->configPath = word;
   }
   if (s->configPath != nullptr && !PolicyPath_Init(s->configPath)) {
      Log_Message("QOR: the policy files of \"%s\" cannot be named.\n", s->configPath);
      return false;
   }
   if (s->configPath == nullptr) {
      s->connectionString = nullptr;
      if (s->powerOnRequested && !s->modeGiven) {
         Msg_Append("@&!*@*@(qor.usage.noPath)A power-on needs a configuration file.\n");
         Main_PostUsage();
         return false;
      }
      /* Nothing to run: a machine needs its configuration file. */
      if (!s->modeGiven) {
         Msg_Append("@&!*@*@(qor.usage.nothing)No configuration file was given.\n");
         Main_PostUsage();
         return false;
      }
   }
   return true;
}

/*
 *----------------------------------------------------------------------
 * Start-up helpers
 *----------------------------------------------------------------------
 */

/* The user interface language's primary language that selects the "ja" catalogue. */
static const uint16_t MAIN_LANG_JAPANESE = 17;
/* The option whose argument the logged vector leaves out (it carries state, not words). */
static const char MAIN_UNLOGGED_OPTION[] = "-#";
/* The setting naming the directory of the OpenSSL libraries. */
static const char MAIN_SSL_DIR_SETTING[] = "qor.sslLibDir";

static void
MainChooseLocale(void)
{
   uint16_t language = PlatHostFacts_GetUserUILanguage();
   free(gMainStartup.locale);
   gMainStartup.locale = (language & 0x3FF) == MAIN_LANG_JAPANESE ? strdup("ja") : nullptr;
   Log_Message("QOR: locale %s, host encoding %s.\n",
               gMainStartup.locale != nullptr ? gMainStartup.locale : "(none)",
               Unicode_EncodingEnumToName(Unicode_GetDefaultEncoding()));
   Msg_SetLocale(gMainStartup.locale, "pelqar");
}

void
Main_LogHostAddresses(void)
{
   const char *host = Hostinfo_NameGet();
   if (PlatSocket_Startup(0x0202) != 0) {
      Log_Message("QOR: no network layer; no host addresses.\n");
      return;
   }
   PlatAddrInfo *list = nullptr;
   int found = 0;
   if (host != nullptr && PlatSocket_GetAddrInfo(host, nullptr, nullptr, &list) == 0) {
      for (PlatAddrInfo *a = list; a != nullptr; a = a->next) {
         char text[65] = "";
         if (a->family == PLAT_AF_INET) {
            inet_ntop(AF_INET, &static_cast<sockaddr_in *>(a->addr)->sin_addr, text, sizeof text);
         } else if (a->family == PLAT_AF_INET6) {
            inet_ntop(AF_INET6, &static_cast<sockaddr_in6 *>(a->addr)->sin6_addr, text,
                      sizeof text);
         } else {
            continue;
         }
         Log_Message("QOR: host address %s\n", text);
         found++;
      }
      PlatSocket_FreeAddrInfo(list);
   }
   if (found == 0) {
      Log_Message("QOR: the host name \"%s\" has no address.\n", host != nullptr ? host : "");
   }
   PlatSocket_Cleanup();
}

/* Logs the vector, then drops the unlogged option and its argument from it. */
static void
MainLogArguments(int *argc, char **argv)
{
   Log_Message("QOR: command line:\n");
   for (int i = 0; i < *argc; i++) {
      Log_Message("QOR:   argv[%d] = \"%s\"\n", i, argv[i]);
   }
   Log_Message("QOR: end of command line.\n");
   for (int i = 0; i < *argc; i++) {
      if (strcmp(argv[i], MAIN_UNLOGGED_OPTION) == 0) {
         int drop = i + 1 < *argc ? 2 : 1;
         for (int j = i; j + drop <= *argc; j++) {
            argv[j] = argv[j + drop];
         }
         *argc -= drop;
         break;
      }
   }
}

static void
MainReadPanicSettings(void)
{
   Panic_Init();
   /* One thread at a time reports a panic. */
   PanicLock_Install();
   Panic_SetCoreDumpOnPanic(Config_GetBool(true, "coreDumpOnPanic"));
   Panic_SetCoreDumpFlags((uint32_t)Config_GetLong(0, "coreDumpFlags"));
   (void)Trace_Start();
}

/* The disk library's option getters over the configuration. */
static int32_t
MainDiskLibLong(int32_t defaultValue, const char *name)
{
   return Config_GetLong(defaultValue, "%s", name);
}

static bool
MainDiskLibBool(bool defaultValue, const char *name)
{
   return Config_GetBool(defaultValue, "%s", name);
}

void
Main_CheckConfiguredPath(void)
{
   if (!Config_GetBool(true, "qor.checkConfiguredPath")) {
      return;
   }
   char *value = Config_GetString(nullptr, "qor.configuredPath");
   if (value == nullptr || value[0] == '\0') {
      free(value);
      return;
   }
   std::string path = value;
   if (value[0] != '/') {
      char *dir = Config_GetDirCopy();
      if (dir != nullptr) {
         path = std::string(dir) + "/" + value;
      }
      free(dir);
   }
   if (!File_PathExists(path.c_str())) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.configuredPath.missing)The file \"%s\" named by the "
                  "configuration does not exist: %s.", path.c_str(), strerror(errno));
   }
   free(value);
}

/* Reads the disk library's options from the configuration. */
static void
MainApplyLibraryOptions(void)
{
   DiskLibOptions *options = DiskLib_Options();
   options->diskLocking = MainDiskLibBool(options->diskLocking, "diskLib.diskLocking");
   options->traceLevel = (uint32_t)MainDiskLibLong((int32_t)options->traceLevel,
                                                   "diskLib.traceLevel");
   options->sparseOpenForceCheck =
      MainDiskLibBool(options->sparseOpenForceCheck, "diskLib.sparseOpenForceCheck");
   Main_CheckConfiguredPath();
}

int
Main_LoadConfig(const char *path)
{
   if (Main_GetStateSlot(0) != MAIN_STATE_POWERED_OFF) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.config.notOff)The configuration cannot be loaded while "
                  "the virtual machine is on.");
      return MAIN_EXIT_NOT_OFF;
   }
   if (!Config_Load(path)) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.config.loadFailed)The configuration file \"%s\" "
                  "could not be loaded.", path);
      return MAIN_EXIT_CONFIG;
   }
   /* An older configuration file beside it takes the current extension, as the user agrees. */
   if (!Disk_RenameConfigFile(path, false)) {
      return MAIN_EXIT_STARTUP;
   }
   Main_CheckConfiguredPath();
   char *startCheck = Config_GetString("", "checkpoint.vmState");
   Log_Message("QOR: checkpoint.vmState = \"%s\"\n", startCheck != nullptr ? startCheck : "");
   bool filesOk = Main_CheckStartupFiles(startCheck);
   free(startCheck);
   if (!filesOk) {
      return MAIN_EXIT_STARTUP;
   }
   bool flagged = false;
   bool suspended = Main_ProbeSuspendedState(&flagged);
   Main_SetStateSlot(1, !suspended ? MAIN_STATE_NO_SUSPEND
                        : flagged  ? MAIN_STATE_SUSPENDED_FLAGGED
                                   : MAIN_STATE_SUSPENDED);
   Main_SetStateSlot(2, MAIN_STATE_FILES_READY);
   char *dir = Config_GetDirCopy();
   Log_SetAuxText(dir);
   free(dir);
   /* The machine's log beside its configuration, from the configuration's log settings. */
   Start_InitLogging();
   MainApplyLibraryOptions();
   return 0;
}

#if QOR_STATS_BUILD
/*
 * The statistics log's start: its directory is the process log's, it is
 * set up from the process log's parameters and gets its own lock. A log
 * that cannot be set up ends the process after a message.
 */
static void
MainStartStatsLog(void)
{
   const char *processLog = Log_GetFileName();
   if (processLog != nullptr) {
      std::string dir(processLog);
      size_t slash = dir.rfind('/');
      dir.resize(slash == std::string::npos ? 0 : slash);
      StatsLog_SetDirectory(dir.empty() ? "." : dir.c_str());
   }
   if (!StatsLog_Init(nullptr, STATS_SETTING_LOG_FILE, STATS_LOG_SUFFIX)) {
      Msg_PostFmt(MSG_ERROR, STATS_MSG_LOG_SETUP);
      fflush(nullptr);
      exit(STATS_EXIT_LOG_SETUP);
   }
   StatsLog_SetupLocks();
}
#endif

/*
 *----------------------------------------------------------------------
 * Exit
 *----------------------------------------------------------------------
 */

void
Main_Exit(int code)
{
   gMainStartup.exiting = true;
   if (Main_IsPoweredOn()) {
      NOT_REACHED();
   }
   bool keepLog = code != 0 && Config_GetBool(false, "qor.keepFailedLog");
   ModuleTable_Exit();
   /* The modules have closed their queues: the workers are joined. */
   WorkerPool_Exit();
   SSL_Exit();
   Log_Message("QOR: exit code %d.\n", code);
   if (code == 0) {
      Log_RemoveFile(false);
   } else if (keepLog && Log_GetFileName() != nullptr) {
      std::string copy = std::string(Log_GetFileName()) + ".failed";
      if (!File_Copy(Log_GetFileName(), copy.c_str(), true)) {
         Log_Warning("QOR: the log could not be kept as \"%s\".\n", copy.c_str());
      }
      Log_RemoveFile(false);
   }
   PolicyPath_Reset();
   Preference_Exit();
   Config_Exit();
   Hostinfo_FreeCachedStrings();
   Msg_Exit();
   DiskLib_Exit();
   Poll_Exit();
#if QOR_STATS_BUILD
   StatsLog_TeardownLocks();
   StatsLog_Exit();
#endif
   Trace_Stop();
   PanicLock_Remove();
   Log_Exit();
   fflush(nullptr);
   exit(code);
}

/*
 *----------------------------------------------------------------------
 * The main routine
 *----------------------------------------------------------------------
 */

/*
 * The key ring the user interface published, fetched from VMDB when the
 * configuration module asks for the ring the process starts with. The
 * text stays here (borrowed by the import) until MainForgetKeyRing wipes it.
 */
static uint8_t *mainKeyRingText;
static size_t mainKeyRingLength;

static bool
MainStartKeyRing(const char **text, size_t *length)
{
   if (mainKeyRingText == nullptr &&
       !VmVmdb_RequestKeyCache(&mainKeyRingText, &mainKeyRingLength)) {
      return false;   /* none came: nothing to import */
   }
   if (mainKeyRingLength == 0) {
      return false;
   }
   *text = reinterpret_cast<const char *>(mainKeyRingText);
   *length = mainKeyRingLength;
   return true;
}

static void
MainForgetKeyRing(void)
{
   if (mainKeyRingText != nullptr) {
      explicit_bzero(mainKeyRingText, mainKeyRingLength);
      free(mainKeyRingText);
   }
   mainKeyRingText = nullptr;
   mainKeyRingLength = 0;
}

/*
 * Start-up step 16: a product of neither kind 2 nor 4 (an unset product
 * is taken as one that needs no import) takes the key ring of an
 * attached user interface; false when a ring came and could not be
 * imported. The host waits for this process's start before it submits
 * its power request, so the wait for the ring delays nothing it reads.
 */
static bool
MainImportUiKeyRing(void)
{
   if (ProductState_IsProduct(6, true) || !Main_HasAttachedUI()) {
      return true;
   }
   bool ok = Config_ImportKeyRing();
   if (ok) {
      Log_Message("QOR: %s.\n", mainKeyRingLength > 0
                                    ? "the user interface's key ring was imported"
                                    : "no key ring came from the user interface");
   }
   MainForgetKeyRing();
   return ok;
}

void
Main(int argc, char **argv)
{
   MainStartup *s = &gMainStartup;

   /* 1-2: the main thread; there is no COM to start here. */
   VThread_Init(0, "qor");
   VThread_SetStateByte(0, 1);
   /* The core's power operations, before anything can ask for one. */
   (void)Main_InstallPowerOps();
   UserSync_Init();
   ConfigProcessOps ops{};
   ops.startKeyRing = MainStartKeyRing;
   Config_InstallLayers(&ops);

   /* 3-4: locale and key ring. */
   MainChooseLocale();
   if (!Config_CreateKeyRing()) {
      Log_Warning("QOR: the key ring could not be created.\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }

   /* 5: the disk library and the poll loop. */
   DiskLib_Init();
   Poll_InitWithImpl(&qorPollImpl);

   /* 6-7: the command line and the hand-off to the authorization service. */
   if (!Main_ParseCommandLine(argv, argc)) {
      Log_Warning("QOR: the command line could not be parsed.\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   VmVmdb_SetConfigPath(s->configPath);
   if (!s->modeGiven && !s->skipHandOffCheck && !Start_CheckService(argc, argv)) {
      MainExitNow(1);
   }

   /* 8-9: preferences, OpenSSL, the log and what it starts with. */
   Preference_InitEx(nullptr);
   SSL_Init(Config_GetPrefStringCopy, nullptr, MAIN_SSL_DIR_SETTING);
   if (!Log_Init(nullptr, "log.fileName", nullptr, ProductState_GetName(),
                 ProductState_GetFullVersion())) {
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.log.failed)The log file could not be opened.");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   Log_Message("QOR: host name \"%s\".\n", Hostinfo_NameGet() != nullptr ? Hostinfo_NameGet() : "");
   Main_LogHostAddresses();

   /* 10-12: panic settings, the recorded command line and the catalogue. */
   MainReadPanicSettings();
   MainLogArguments(&argc, argv);
   Msg_SetLocale(s->locale, "pelqar");
   free(s->locale);
   s->locale = nullptr;

   /* 13: an offline operation instead of a machine. */
   if (s->modeGiven) {
      bool result = Main_RunModeOption();
      Log_RemoveFile(false);
      Preference_Exit();
      fflush(nullptr);
      exit(result ? 0 : 1);
   }

#if QOR_STATS_BUILD
   /*
    * The statistics log, beside the process log (after the offline
    * operations, which take no samples); without it the statistics build
    * does not run.
    */
   MainStartStatsLog();
#endif

   /* 14-16: the VMDB link and the modules. */
   if (s->connectionString == nullptr) {
      Log_Warning("QOR: no configuration file and connection string were given.\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   char *fullPath = File_FullPath(s->configPath);
   /* The request handlers' part of the link and the loop's are in place before the host attaches. */
   VmdbReq_InstallLinkOps();
   Main_InstallRunLoop();
   if (fullPath == nullptr || !VmVmdb_Init(s->connectionString, fullPath)) {
      Log_Warning("QOR: the VMDB link for \"%s\" could not be set up.\n", s->configPath);
      /* The host that started this process may be gone: say why on the way out, too. */
      const char *logName = Log_GetFileName();
      Msg_PostFmt(MSG_ERROR,
                  "@&!*@*@(qor.vmdb.linkFailed)The machine \"%s\" does not start: the host's "
                  "connection \"%s\" failed (the host closed it, or did not connect in time). "
                  "The log \"%s\" says more.\n",
                  s->configPath, s->connectionString, logName != nullptr ? logName : "");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   free(fullPath);
   if (!Main_InitModules()) {
      Log_Warning("QOR: the modules could not start.\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   if (!MainImportUiKeyRing()) {
      Log_Warning("QOR: the user interface's key ring could not be imported.\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }

   /* 17-19: the configuration, and the link starts publishing. */
   int loaded = Main_LoadConfig(s->configPath);
   if (loaded != 0) {
      Main_Exit(loaded);
   }
   Panic_SetCoreDumpFlags((uint32_t)Config_GetLong(0, "coreDumpFlags"));
   if (Config_GetBool(true, "qor.coreDumpBesideConfig")) {
      char *dir = Config_GetDirCopy();
      CoreDump_Prepare(dir);
      free(dir);
   }
   /*
    * The start-up hint, and the host's and the configuration's log lines.
    * No hint when the command line asked for the power-on (the one who
    * started the process chose to start) or no user interface is attached
    * to answer it (a console nobody reads would refuse every start).
    */
   if (!Start_AskAndLog(s->powerOnRequested || !Main_HasAttachedUI())) {
      Main_Exit(MAIN_EXIT_STARTUP);
   }
   if (!VmVmdb_Start()) {
      Main_Exit(MAIN_EXIT_STARTUP);
   }

   /* 20. */
   Main_RunStateLoop();
}
