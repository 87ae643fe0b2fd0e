/*
 * rcStartup.cpp --
 *
 *    The remote console's start-up, module tables, main loop, exit and
 *    panic (see rcStartup.h).
 */
#include "remote-console/rcStartup.h"

#include <getopt.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "config/preference.h"
#include "coreDump/coreDump.h"
#include "err/err.h"
#include "lib/mks/displayBackend.h"
#include "lib/mks/displayModel.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/textUtil.h"
#include "misc/win32u.h"
#include "platform/platDebug.h"
#include "platform/platError.h"
#include "platform/platHandleInfo.h"
#include "platform/platHostFacts.h"
#include "platform/platMessageBox.h"
#include "platform/platSocket.h"
#include "pollDefault/poll.h"
#include "productState/productState.h"
#include "remote-console/channel/channelSession.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/input/inputRoute.h"
#include "remote-console/input/polledInput.h"
#include "remote-console/plugin/pluginHost.h"
#include "remote-console/rcControl.h"
#include "remote-console/rcWindow.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "string/str.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/util.h"

namespace {

RemoteConsoleState rcState;
std::atomic<uint32_t> rcPanicCount{0};
void (*rcPanicStepHook)(void);
bool rcDisplayUp;
uint8_t rcHandlerFlag;

const char *const kModeNames[] = {"", "message channel", "RFB client", "display plug-in"};

/* The option string: POSIX scanning ("+") with a missing argument told apart (":"). */
const char kOptions[] = "+:#:@:C:D:E:H:IL:MP:R:l:s:";

#define RC_MSG_USAGE                                                                         \
   "@&!*@*@(msg.remoteConsole.usage)Usage: %s -@ <connection> -P <mode> [-H <handle>] "     \
   "[-I] [-L <log file>] [-l <instance>] [-E <locale>] [-s <name>=<value>] "                \
   "[-C on|off] [-# <product state>]\n"
#define RC_MSG_LOG_FAILED "@&!*@*@(msg.remoteConsole.logFailed)The log could not be started.\n"
#define RC_MSG_MODULE_FAILED \
   "@&!*@*@(msg.remoteConsole.moduleFailed)The console's part \"%s\" could not start.\n"
#define RC_HANDLE_BOX "The handle %lld given with -H is not valid: %s"

/* Start-up steps that have no counterpart on this host; their place in the order is kept. */
void
RcEmptyStep(const char *what)
{
   Log_Message("RC: %s.\n", what);
}

}  // namespace

/* The display start-up of the sessions: the display model and the back-end chooser, once. */
bool
RemoteConsole_DisplayStart(void)
{
   if (!rcDisplayUp) {
      DisplayModel_Init();
      DisplayBackend_Init();
      rcDisplayUp = true;
      if (!Display_Start()) {
         return false;
      }
   }
   return true;
}

namespace {

/* The display stop: the consumers and the hub, the screen framebuffer, then the model. */
void
RcDisplayStop(void)
{
   if (rcDisplayUp) {
      RcWindow_Stop();
      Display_Stop();
      DisplayBackend_Exit();
      DisplayModel_Exit();
      rcDisplayUp = false;
   }
}

/* The locale entry's clean-up: the catalogue of the mode, then the locale text goes. */
void
RcLocaleCleanup(void)
{
   Msg_SetLocale(rcState.locale, RC_CATALOGUE);
   free(rcState.locale);
   rcState.locale = nullptr;
}

const RemoteConsoleModule kBaseModules[] = {
   {"control connection", ControlConnection_Init, ControlConnection_Close},
   {"message handlers", ControlConnection_InstallMessageHandlers, nullptr},
   {"locale", nullptr, RcLocaleCleanup},
   {nullptr, nullptr, nullptr},
};

const RemoteConsoleModule kSessionModules[] = {
   {"polled input", PolledInput_Init, PolledInput_Exit},
   {"input", Input_Register, Input_Unregister},
   {nullptr, nullptr, nullptr},
};

void
RcLogPending(const char *name)
{
   if (Msg_HasPending()) {
      Log_Message("RC: messages of \"%s\":\n", name);
      Msg_Reset(true);
   }
}

/* Mode 3's connection text: the preference, else one line from the carrier. */
void
RcReadPluginText(void)
{
   char *pref = Config_GetString(nullptr, "%s", RC_PLUGIN_TEXT_PREF);
   if (pref != nullptr) {
      size_t length = strlen(pref);
      /* The text is a secret of the plug-in's connection: only its length is logged. */
      Log_Message("RC: plug-in connection text from the preference (%zu characters).\n", length);
      ASSERT(length < sizeof rcState.pluginText);
      Str_CopyBounded(rcState.pluginText, pref, sizeof rcState.pluginText);
      explicit_bzero(pref, length);
      free(pref);
      return;
   }
   int fd = dup((int)rcState.pipeHandle);
   FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
   if (stream == nullptr) {
      Panic_ConsoleAbort("ASSERT %s:%d the carrier cannot be read as a stream\n", __FILE__,
                         __LINE__);
   }
   if (fgets(rcState.pluginText, (int)sizeof rcState.pluginText, stream) == nullptr) {
      rcState.pluginText[0] = '\0';
   }
   fclose(stream);
}

/* Steps 10 and 11 by mode; false fails start-up. */
bool
RcStartSession(void)
{
   switch (rcState.mode) {
   case REMOTE_CONSOLE_MODE_CHANNEL:
      if (!ChannelSession_Start(rcState.socket, rcState.secure != 0) ||
          !RemoteConsole_RunModules(kSessionModules, true) || !RemoteConsole_DisplayStart()) {
         return false;
      }
      rcState.sessionsStarted = 1;
      ControlConnection_PublishRfbMode(false);
      return true;
   case REMOTE_CONSOLE_MODE_RFB: {
      SSLCheckRecord record;
      RemoteConsole_SecurityRecord(&record);
      bool ok = RfbClientSession_Start(rcState.socket, rcState.secure != 0, &record, false);
      explicit_bzero(&record, sizeof record);
      if (!ok || !RemoteConsole_RunModules(kSessionModules, true) || !RfbClientSession_Finish()) {
         return false;
      }
      rcState.sessionsStarted = 1;
      ControlConnection_PublishRfbMode(true);
      return true;
   }
   case REMOTE_CONSOLE_MODE_PLUGIN:
      if (!RemoteConsole_RunModules(kSessionModules, true) || !RemoteConsole_DisplayStart()) {
         explicit_bzero(rcState.pluginText, sizeof rcState.pluginText);
         return false;
      }
      rcState.sessionsStarted = 1;
      ControlConnection_PublishRfbMode(false);
      InputRoute_SetSenders(REMOTE_CONSOLE_MODE_PLUGIN, PlugIn_InputSenders());
      PlugIn_Connect(rcState.pluginText);
      explicit_bzero(rcState.pluginText, sizeof rcState.pluginText);
      return true;
   default:
      return false;
   }
}

void
RemoteConsole_MainThreadExitHook(int code)
{
   (void)code;
   RcEmptyStep("main thread exit hook");
}

[[noreturn]] void
RcPanicV(const char *fmt, va_list args)
{
   char msg[RC_PANIC_MSG_SIZE];
   Str_FormatTruncV(msg, sizeof msg, fmt, args);
   fputs(msg, stderr);
   fflush(stderr);
   PlatDebug_Output(msg);
   uint32_t seen = rcPanicCount.fetch_add(1);
   if (seen != 0) {
      if (seen == 1) {
         Log_Message("%s", msg);
         Log_Message("Panic loop\n");
      }
      fputs("Panic loop\n", stderr);
      fflush(stderr);
      PlatDebug_Output("Panic loop\n");
      Util_ExitProcessAbruptly(1);
   }
   /* A panic before the log was started (a missing option argument) starts it for its line. */
   if (Log_GetFileName() == nullptr) {
      (void)RemoteConsole_InitLog(rcState.logFile, rcState.instance);
   }
   Log_Message("%s", msg);
   Log_DisableThrottling();
   Log_SetPanicked(true);
   if (rcPanicStepHook != nullptr) {
      rcPanicStepHook();
   }
   if (Panic_GetCoreDumpOnPanic()) {
      CoreDump_CoreDump();
   }
   Util_Backtrace(0);
   if (Panic_GetMsgEnabled()) {
      Panic_Fatal("%s", msg);
   }
   VThread_ExitWithCode(1);
}

[[noreturn]] void
RcMissingArgument(int option)
{
   Panic_ConsoleAbort("ASSERT %s:%d the option -%c needs an argument\n", __FILE__, __LINE__,
                      option);
}

}  // namespace

RemoteConsoleState *
RemoteConsole_GetState(void)
{
   return &rcState;
}

int
RemoteConsole_GetMode(void)
{
   return rcState.mode;
}

void
RemoteConsole_SetPanicStepHook(void (*hook)(void))
{
   rcPanicStepHook = hook;
}

void
Panic_ConsoleAbort(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   RcPanicV(fmt, args);
}

void
RemoteConsole_SetHandlerFlag(uint8_t value)
{
   rcHandlerFlag = value;
}

uint8_t
RemoteConsole_GetHandlerFlag(void)
{
   return rcHandlerFlag;
}

void
RemoteConsole_FinalDisplayStep(void)
{
   Log_Message("RC: final display step.\n");
   /* The console's window with its presenter, once (the channel session asks too). */
   if (Display_IsUp() && !RcWindow_Start()) {
      Log_Warning("RC: the console runs without its window.\n");
   }
}

void
RemoteConsole_UsageExit(void)
{
   Msg_PostFmt(MSG_ERROR, RC_MSG_USAGE, rcState.programPath != nullptr ? rcState.programPath
                                                                        : "remote-console");
   exit(1);
}

void
RemoteConsole_ParseOptions(int argc, char **argv)
{
   rcState.programPath = argc > 0 ? argv[0] : "remote-console";
   optind = 0;   /* glibc: a full new scan */
   opterr = 0;
   int c;
   while ((c = getopt(argc, argv, kOptions)) != -1) {
      int64_t number = 0;
      switch (c) {
      case '#':
         ProductState_Deserialize(optarg);
         break;
      case '@':
         rcState.connectionArg = optarg;
         break;
      case 'C':
         if (strcmp(optarg, "on") == 0) {
            rcState.cursorSetting = 1;
         } else if (strcmp(optarg, "off") == 0) {
            rcState.cursorSetting = -1;
         }
         break;
      case 'D':
      case 'R':
         break;
      case 'E':
         free(rcState.locale);
         rcState.locale = strdup(optarg);
         break;
      case 'H': {
         if (!TextUtil_StrToInt64(&number, optarg) || *optarg == '\0') {
            RemoteConsole_UsageExit();
         }
         if (!PlatHandle_GetInformation(number, nullptr)) {
            uint32_t error = PlatError_GetLast();
            char text[1024];
            snprintf(text, sizeof text, RC_HANDLE_BOX, (long long)number,
                     Err_CodeToText(error));
            Win32U_MessageBox(nullptr, text, "remote-console", PLAT_MB_OK | PLAT_MB_ICONERROR);
            RemoteConsole_UsageExit();
         }
         rcState.pipeHandle = number;
         break;
      }
      case 'I':
         rcState.secure = 0;
         break;
      case 'L':
         rcState.logFile = optarg;
         break;
      case 'M':
         rcState.optionM = 1;
         break;
      case 'P':
         if (!TextUtil_StrToInt64(&number, optarg) || *optarg == '\0') {
            RemoteConsole_UsageExit();
         }
         rcState.mode = (int32_t)number;
         break;
      case 'l':
         if (!TextUtil_StrToInt64(&number, optarg) || *optarg == '\0' || number < 0 ||
             number > UINT32_MAX) {
            RemoteConsole_UsageExit();
         }
         rcState.instance = (uint32_t)number;
         break;
      case 's':
         Config_ParseSetting(optarg, true);
         break;
      case ':':
         RcMissingArgument(optopt);
      default:
         RemoteConsole_UsageExit();
      }
   }
   if (rcState.connectionArg == nullptr || rcState.mode == 0) {
      RemoteConsole_UsageExit();
   }
}

bool
RemoteConsole_InitLog(const char *logFile, uint32_t instance)
{
   char suffix[16];
   if (instance != 0) {
      Str_FormatToBuffer(suffix, sizeof suffix, "-%u", instance);
   } else {
      Str_FormatToBuffer(suffix, sizeof suffix, "%s", RC_SHORT_NAME);
   }
   bool ok = logFile != nullptr ? Log_Init(logFile, nullptr, "", RC_SHORT_NAME, nullptr)
                                : Log_Init(nullptr, RC_LOG_FILE_PREF, suffix, RC_SHORT_NAME,
                                           nullptr);
   if (!ok) {
      Msg_PostFmt(MSG_ERROR, RC_MSG_LOG_FAILED);
   }
   return ok;
}

bool
RemoteConsole_ReadStartupBlock(void)
{
   uint8_t block[RC_STARTUP_BLOCK_SIZE];
   int carrier = (int)rcState.pipeHandle;
   uint64_t tag = PlatSocket_NewArrivalTag();
   size_t got = 0;
   while (got < sizeof block) {
      int n = PlatSocket_RecvKeepingSockets(carrier, block + got, (int)(sizeof block - got), tag);
      if (n <= 0) {
         uint32_t error = n == 0 ? ERROR_BROKEN_PIPE : PlatError_GetLast();
         Log_Warning("RC: the start-up block cannot be read (%u bytes of %u): %s\n",
                     (unsigned)got, (unsigned)sizeof block, Err_CodeToText(error));
         PlatSocket_DropArrived(tag);
         return false;
      }
      got += (size_t)n;
   }
   memcpy(rcState.securityTextA, block + RC_SECURITY_TEXT_A_OFFSET, RC_SECURITY_TEXT_A_SIZE);
   memcpy(rcState.securityTextB, block + RC_SECURITY_TEXT_B_OFFSET, RC_SECURITY_TEXT_B_SIZE);
   /* Both are read as texts from here on: a block without their NULs stays inside them. */
   rcState.securityTextA[RC_SECURITY_TEXT_A_SIZE - 1] = '\0';
   rcState.securityTextB[RC_SECURITY_TEXT_B_SIZE - 1] = '\0';

   uint32_t status = 1;
   PlatSocket s = PlatSocket_FromProtocolInfo(block);
   if (s == PLAT_INVALID_SOCKET) {
      Log_Warning("RC: the socket cannot be taken over: %s\n",
                  Err_CodeToText(PlatError_GetLast()));
      status = 0;
   } else {
      rcState.socket = s;
   }
   PlatSocket_DropArrived(tag);
   explicit_bzero(block, sizeof block);
   uint8_t reply[4] = {(uint8_t)status, 0, 0, 0};
   if (!PlatSocket_SendAll(carrier, reply, sizeof reply)) {
      Log_Warning("RC: the start-up reply cannot be written: %s\n",
                  Err_CodeToText(PlatError_GetLast()));
   }
   return status == 1;
}

void
RemoteConsole_SecurityRecord(SSLCheckRecord *record)
{
   memset(record, 0, sizeof *record);
   Str_CopyBounded(record->hostName, rcState.securityTextA, sizeof record->hostName);
   Str_CopyBounded(record->thumbprint, rcState.securityTextB, sizeof record->thumbprint);
}

bool
RemoteConsole_RunModules(const RemoteConsoleModule *table, bool initialise)
{
   int count = 0;
   while (table[count].name != nullptr) {
      count++;
   }
   if (!initialise) {
      for (int i = count - 1; i >= 0; i--) {
         if (table[i].cleanup != nullptr) {
            table[i].cleanup();
            RcLogPending(table[i].name);
         }
      }
      return true;
   }
   for (int i = 0; i < count; i++) {
      if (table[i].init == nullptr) {
         continue;
      }
      if (table[i].init()) {
         RcLogPending(table[i].name);
         continue;
      }
      Log_Message("RC: \"%s\" failed to start.\n", table[i].name);
      if (Msg_HasPending()) {
         Msg_PostFmt(MSG_ERROR, RC_MSG_MODULE_FAILED, table[i].name);
      }
      for (int j = i - 1; j >= 0; j--) {
         if (table[j].cleanup != nullptr) {
            table[j].cleanup();
            RcLogPending(table[j].name);
         }
      }
      return false;
   }
   return true;
}

void
RemoteConsole_Exit(int status)
{
   /* A grab changed the user's mouse settings and runs a thread: both end before anything else. */
   Input_ReleaseAtExit();
   if (rcState.sessionsStarted) {
      RemoteConsole_RunModules(kSessionModules, false);
      if (PlugIn_IsLoaded()) {
         /* The plug-in may still draw while it disconnects: before the display goes. */
         PlugIn_Disconnect();
      }
      RcDisplayStop();
      if (rcState.mode == REMOTE_CONSOLE_MODE_RFB) {
         RfbClientSession_Stop();
      } else if (rcState.mode == REMOTE_CONSOLE_MODE_CHANNEL) {
         ChannelSession_Stop();
      }
      rcState.sessionsStarted = 0;
   }
   /* A plug-in that ends the console from its connect leaves no connection text behind. */
   explicit_bzero(rcState.pluginText, sizeof rcState.pluginText);
   if (PlugIn_IsLoaded()) {
      if (PlugIn_GetState() == PLUGIN_STATE_CONNECTING ||
          PlugIn_GetState() == PLUGIN_STATE_CONNECTED) {
         PlugIn_Disconnect();
      }
      PlugIn_Unload();
   }
   RemoteConsole_RunModules(kBaseModules, false);
   Log_Message("RC: exit (mode %d, status %d).\n", rcState.mode, status);
   if (rcState.mode == REMOTE_CONSOLE_MODE_PLUGIN) {
      Log_Warning("RC: the plug-in session ends the process with %d.\n", status);
      Util_ExitProcessAbruptly(status);
   }
   VThread_ExitThread();
}

void
RemoteConsole_OnRemoteClosed(int reason)
{
   Log_Message("RC: the remote side closed (reason %d).\n", reason);
   ControlConnection_PublishConnected(false);
   if (ControlConnection_GetStayAlive()) {
      Log_Message("RC: staying alive for the controller.\n");
      return;
   }
   if (reason != 0) {
      Log_Message("RC: closing with reason %d.\n", reason);
   }
   RemoteConsole_Exit(reason);
}

void
RemoteConsole_OnRfbClosed(void)
{
   Log_Message("RC: the RFB server closed the connection.\n");
   ControlConnection_PublishConnected(false);
   if (ControlConnection_GetStayAlive()) {
      Log_Message("RC: staying alive for the controller.\n");
      return;
   }
   RemoteConsole_Exit(0);
}

void
RemoteConsole_Reconnect(bool secure, const SSLCheckRecord *parameters)
{
   Log_Message("RC: reconnecting (secure %d).\n", secure ? 1 : 0);
   rcState.secure = secure ? 1 : 0;
   if (!RemoteConsole_ReadStartupBlock()) {
      Log_Warning("RC: no new connection; ending.\n");
      RemoteConsole_Exit(0);
   }
   ASSERT(rcState.mode == REMOTE_CONSOLE_MODE_RFB);
   if (!RfbClientSession_Start(rcState.socket, secure, parameters, true)) {
      Log_Warning("RC: the new connection cannot start; ending.\n");
      RemoteConsole_Exit(0);
   }
   Log_Message("RC: reconnected.\n");
   ControlConnection_PublishConnected(true);
}

int
RemoteConsole_Main(int argc, char **argv)
{
   Panic_SetImpl(RcPanicV);
   VThread_Init(1, RC_SHORT_NAME);
   VThread_SetStateByte(1, 1);
   UserSync_Init();

   uint16_t language = PlatHostFacts_GetUserUILanguage();
   rcState.locale = (language & 0x3FF) == 17 ? strdup("ja") : nullptr;
   Msg_SetLocale(rcState.locale, RC_CATALOGUE);

   RcEmptyStep("early base initialiser");
   if (!Channel_InitProcess()) {
      Panic_ConsoleAbort("ASSERT %s:%d the channel library cannot start\n", __FILE__, __LINE__);
   }
   RcEmptyStep("base facility on");
   Poll_InitDefault();
   Preference_Init();
   /* The settings read through the layers from here on, so that -s counts. */
   Config_InstallLayers(nullptr);
   Panic_Init();
   Channel_RegisterHandlers();

   rcState.socket = -1;
   rcState.secure = 1;
   rcState.mode = 0;
   rcState.optionM = 0;
   rcState.pipeHandle = -1;
   RemoteConsole_ParseOptions(argc, argv);

   if (!RemoteConsole_InitLog(rcState.logFile, rcState.instance)) {
      return 1;
   }
   Log_Message("RC: remote console, process %d.\n", (int)getpid());

   if (PlugIn_Probe()) {
      rcState.mode = REMOTE_CONSOLE_MODE_PLUGIN;
      RcReadPluginText();
   } else {
      if (rcState.mode == REMOTE_CONSOLE_MODE_PLUGIN) {
         Panic_ConsoleAbort("ASSERT %s:%d mode 3 needs a display-protocol plug-in\n", __FILE__,
                            __LINE__);
      }
      if (!RemoteConsole_ReadStartupBlock()) {
         return 1;
      }
   }

   RcEmptyStep("start-up phase on");
   if (!RemoteConsole_RunModules(kBaseModules, true)) {
      return 1;
   }
   if (rcState.mode <= 0 || rcState.mode >= 4) {
      Panic_ConsoleAbort("ASSERT %s:%d invalid mode %d\n", __FILE__, __LINE__, rcState.mode);
   }
   Log_Message("RC: mode %d (%s).\n", rcState.mode, kModeNames[rcState.mode]);
   if (!RcStartSession()) {
      return 1;
   }

   RcEmptyStep("start-up phase off");
   RemoteConsole_FinalDisplayStep();
   if (rcState.mode == REMOTE_CONSOLE_MODE_CHANNEL || rcState.mode == REMOTE_CONSOLE_MODE_RFB) {
      ControlConnection_PublishConnected(true);
   }
   VThread_SetExitFunction(RemoteConsole_MainThreadExitHook);

   rcState.exitRequested = false;
   do {
      Poll_LoopOnce(0, 1000000, &rcState.exitRequested);
      Display_Pump();
      RcWindow_Pump();
   } while (!rcState.exitRequested);
   RemoteConsole_Exit(0);
}
