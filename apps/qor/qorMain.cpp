/*
 * qorMain.cpp --
 *
 *    The VM process's main routine (see qorMain.h): start-up in its fixed
 *    order, the command-line parser and the offline modes. A process that
 *    would run a virtual machine stops after the command line for now: the
 *    configuration layers, the run-state loop and the module table follow.
 */
#include "qor/qorMain.h"

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "file/file.h"
#include "productState/productState.h"
#include "qor/options.h"
#include "thread/vthread.h"
#include "user/msg.h"
#include "user/util.h"
#include "uuid/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

MainStartup gMainStartup = {nullptr, "", nullptr, 0, false, false, false, 0, nullptr,
                             false, false, false, false, false, false};

/* Options of the VM process; a letter followed by ':' takes an argument. */
static const char MAIN_OPTIONS[] = " #:?@:CdD:E:GI:J:K:PTXaqhs:uvx";

/* Settings applied by -X (two), -a, -q and after every command line. */
static const char *const MAIN_SETTINGS_X[] = {
   "qor.powerOnAtStart = \"TRUE\"",
   "qor.exitAtPowerOff = \"TRUE\"",
};
static const char MAIN_SETTING_A[] = "msg.autoAnswer = \"TRUE\"";
static const char MAIN_SETTING_Q[] = "qor.quiet = \"TRUE\"";
static const char MAIN_SETTING_LAST[] = "qor.startedFromCommandLine = \"TRUE\"";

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

bool
Main_ParseCommandLine(char **argv, int argc)
{
   MainStartup *s = &gMainStartup;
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
         /* The product state's capabilities are not read yet. */
         break;
      case '?':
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
   if (s->configPath == nullptr) {
      s->connectionString = nullptr;
      if (s->powerOnRequested && !s->modeGiven) {
         Msg_Append("@&!*@*@(qor.usage.noPath)A power-on needs a configuration file.\n");
         Main_PostUsage();
         return false;
      }
   }
   return true;
}

char *
Main_LocationIdentifier(const char *path)
{
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return nullptr;
   }
   /* A name-based identifier: the host's identifier and the full path, hashed. */
   const CryptoHash *hash = nullptr;
   CryptoHashState *state = nullptr;
   uint8_t digest[20];
   char *result = nullptr;
   if (CryptoHash_FromString("SHA-1", &hash) == CRYPTO_ERROR_SUCCESS &&
       (state = CryptoHash_Create(hash)) != nullptr) {
      const char *host = Uuid_GetHostUuid();
      CryptoHash_Update(state, host, strlen(host) + 1);
      CryptoHash_Update(state, full, strlen(full));
      if (CryptoHash_Final(state, digest, sizeof digest) == CRYPTO_ERROR_SUCCESS) {
         digest[6] = (uint8_t)((digest[6] & 0x0F) | 0x50);  /* version 5: SHA-1 names */
         digest[8] = (uint8_t)((digest[8] & 0x3F) | 0x80);
         result = Uuid_FormatHost(digest);
      }
   }
   free(full);
   return result;
}

bool
Main_RunModeOption(void)
{
   MainStartup *s = &gMainStartup;
   if (s->versionRequested) {
      Msg_PostFmt(MSG_INFO, "@&!*@*@(qor.version)%s %s %s", ProductState_GetName(),
                  ProductState_GetFullVersion(), "Release");
      return true;
   }
   if (s->printIdentifier) {
      if (s->configPath == nullptr) {
         return false;
      }
      char *id = Main_LocationIdentifier(s->configPath);
      if (id == nullptr) {
         return false;
      }
      printf("%s\n", id);
      free(id);
      return true;
   }
   switch (s->modeLetter) {
   case 'J': {
      /* Inverted on purpose: the caller reads 1 as "loaded". */
      Dictionary *dict = Dictionary_Create();
      bool loaded = Dictionary_Load(dict, s->modeArgument, 0);
      Dictionary_Destroy(dict);
      return !loaded;
   }
   default:
      Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.mode.notYet)The mode -%c is not available yet.",
                  s->modeLetter);
      return true;
   }
}

void
Main_Exit(int code)
{
   gMainStartup.exiting = true;
   fflush(nullptr);
   exit(code);
}

void
Main(int argc, char **argv)
{
   VThread_Init(0, "qor");

   if (!Main_ParseCommandLine(argv, argc)) {
      fprintf(stderr, "pelqar-qor: the command line could not be parsed\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }

   if (gMainStartup.modeGiven) {
      bool ok = Main_RunModeOption();
      fflush(nullptr);
      exit(ok ? 0 : 1);
   }

   if (gMainStartup.connectionString == nullptr) {
      fprintf(stderr, "pelqar-qor: no connection string (a configuration file and -@ are needed)\n");
      MainExitNow(MAIN_EXIT_STARTUP);
   }
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(qor.noRun)This virtual machine cannot run yet.");
   MainExitNow(MAIN_EXIT_STARTUP);
}
