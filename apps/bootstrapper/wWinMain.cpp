/*
 * wWinMain.cpp --
 *
 *    The installer's run, one command per process:
 *
 *      start -> command line (resume: the stored one) -> log open
 *            -> locale -> cwd := own folder -> instance mutex created
 *            -> [protected] instance check (27) -> mutex owned
 *               -> command made (19, 2, 3, 5) -> Do
 *            -> stop signal? the error is a cancel (29)
 *            -> error? HandleError (box unless silent, Undo) -> exit code
 *               (128 + the stop signal, with its box, after a stop)
 *            -> log closed (End banner) -> mutex released
 *            -> delete on exit? the self-deleting batch started -> exit
 */
#include "bootstrapper/wWinMain.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBootstrapCmd.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CConfigurationFile.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/CRegistryHive.h"
#include "bootstrapper/CListPackageContentsCmd.h"
#include "bootstrapper/CPackCmd.h"
#include "bootstrapper/CUnpackCmd.h"
#include "bootstrapper/CUsageCmd.h"
#include "bootstrapper/errorReporting.h"
#include "bootstrapper/stopSignals.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platLocale.h"
#include "platform/platMsgQueue.h"
#include "platform/platPath.h"
#include "platform/platThread.h"

const char16_t kInstanceMutexName[] = u"{BF3B2CCC-3190-49bd-9786-8CCF5BDAF636}";

namespace {

const char16_t kResumeKey[] = u"Software\\Pelqar, Inc.\\Installer";

/* The run's one command; it lives until the process ends. */
IBootstrapperCommand *gCommand = nullptr;

/* The command line in force: the process's, or with resume the one stored
 * before a reboot (its value deleted), or only the program token. */
CCommandLine *
BuildCommandLine()
{
   CCommandLine *first = new CCommandLine;
   if (!first->HasOption(Options::resume)) {
      return first;
   }
   CString text = first->GetProgram();
   CRegistryHive hive(HKEY_CURRENT_USER, KEY_ALL_ACCESS);
   if (hive.ValueExists(kResumeKey, u"BrantResume")) {
      text = hive.GetString(kResumeKey, u"BrantResume");
      hive.DeleteValue(kResumeKey, u"BrantResume");
   }
   CCommandLine *resumed = new CCommandLine(text);
   delete first;
   return resumed;
}

void
SetLanguage(CAppContext *context, const CCommandLine &commandLine)
{
   context->localeId = PlatLocale_GetUserDefaultLCID();
   context->languageId = PlatLocale_GetSystemDefaultLangID();
   CLog *log = GetLog();
   log->LogInfo(u"wWinMain Command Line: [%s]", commandLine.GetText().c_str());
   if (commandLine.HasOption(Options::lang)) {
      CString value = CStr::Trim(commandLine.GetValue(Options::lang), u"\" \t");
      log->LogInfo(u"wWinMain: Locale requested from command line: %s", value.c_str());
      int number = CStr::ToInt(CStr::Trim(CStr::Trim(value, u" \t\r\n"), u"\""));
      if (number > 0) {
         context->localeId = static_cast<uint32_t>(number);
         context->languageId = static_cast<uint16_t>(number & 0xFFFF);
      }
   }
   log->LogInfo(u"wWinMain: Lang: %d", static_cast<int>(context->languageId));
   log->LogInfo(u"wWinMain: Locale: %d", static_cast<int>(context->localeId));
}

}  // namespace

void
CheckSingleInstance(CMutexHandle &mutex)
{
   uint32_t result = mutex.WaitResult(0);
   if (result == WAIT_OBJECT_0) {
      return;
   }
   uint32_t err = PlatError_GetLast();
   if (result == WAIT_ABANDONED_0) {
      mutex.Release();
   }
   throw CFatalException(27, err);
}

IBootstrapperCommand *
CreateCommand(const CCommandLine &commandLine)
{
   if (commandLine.HasOption(Options::extract)) {
      return new CUnpackCmd;
   }
   if (commandLine.HasOption(Options::list)) {
      return new CListPackageContentsCmd;
   }
   if (commandLine.HasOption(Options::pack)) {
      return new CPackCmd;
   }
   if (!commandLine.HasOption(Options::help)) {
      return new CBootstrapCmd;
   }
   return new CUsageCmd;
}

int
wWinMain(void *instance, void *previousInstance, char16_t *commandLineText, int showCommand)
{
   (void)previousInstance;
   (void)commandLineText;   /* the command line is the process's own, as the framework sees it */
   (void)showCommand;
   CAppContext *context = GetAppContext();
   CLog *log = GetLog();
   CFatalException error(0, PlatError_GetLast());
   IBootstrapperCommand *command = nullptr;
   CMutexHandle *mutex = nullptr;

   try {
      context->commandLine = BuildCommandLine();
      const CCommandLine &cl = *context->commandLine;
      context->silent = cl.HasOption(Options::silent) && !cl.HasOption(Options::plus);
      context->instance = instance;
      /* The queue first: a stop signal's WM_QUIT posted to this thread
       * from now on waits there for the UI sequence's wait, which passes
       * it on to the UI thread (started later, perhaps after the signal);
       * without a queue the post would be lost and the wizard kept. */
      PlatMsg_EnsureQueue();
      context->mainThread = PlatThread_GetCurrentId();
      InitializeLog(cl);
      SetLanguage(context, cl);
      log->LogInfo(u"wWinMain:InitCommonControls");
      log->LogInfo(u"wWinMain:AfxEnableControlContainer");
      log->LogInfo(u"wWinMain:Setting cwd");
      CString own = CPath::GetDirectory(CPath::GetKnownPath(CPath::KNOWN_PROGRAM));
      PlatPath_SetCurrentDirectory(CStr::ToUtf8(own).c_str());
      error = CFatalException(0, PlatError_GetLast());
      mutex = new CMutexHandle;
      mutex->Create(nullptr, false, kInstanceMutexName);
      context->instanceMutex = mutex;

      log->LogInfo(u"wWinMain:Creating new package manager");
      context->packageManager = new CPackageManager;
      log->LogInfo(u"wWinMain:Check for existing installer");
      CheckSingleInstance(*mutex);
      log->LogInfo(u"wWinMain:Creating new configuration file");
      context->configuration = new CConfigurationFile;
      log->LogInfo(u"wWinMain:Creating and do command");
      command = gCommand = CreateCommand(cl);
      command->Do();
      log->LogInfo(u"wWinMain:Deleting installer upon exit [%d]",
                   static_cast<int>(context->deleteOnExit));
   } catch (const CFatalException &e) {
      error = e;
   } catch (const std::bad_alloc &) {
      error = CFatalException(8, PlatError_GetLast());
   } catch (...) {
      error = CFatalException(1, PlatError_GetLast());
   }

   /* A stop signal ends the run as a cancel (rolled back, no box of its
    * own) whatever the command's end was; the box says why. */
   int stop = GetStopSignal();
   if (stop != 0) {
      log->LogError(u"wWinMain: Stopped by signal %d (error %d replaced)", stop,
                    error.GetErrorId());
      error = CFatalException(29, PlatError_GetLast());
   }
   int exitCode = 0;
   log->LogInfo(u"wWinMain:Checking exceptions [%d]", error.GetErrorId());
   if (error.GetErrorId() != 0) {
      log->LogInfo(u"wWinMain:Handle error");
      exitCode = HandleError(command, error);
      log->LogInfo(u"wWinMain:Not removing installer because install was not successful");
      context->deleteOnExit = 0;
   }
   if (stop != 0) {
      exitCode = 128 + stop;
      if (!context->silent) {
         ShowMessageBox(GetStopText(stop), MESSAGE_BOX_ERROR);
      }
   }
   log->LogInfo(u"wWinMain:Finished processing command");
   log->CloseFile();
   if (mutex != nullptr) {
      mutex->Release();
      mutex->Close();
      delete mutex;
      context->instanceMutex = nullptr;
   }
   if (context->deleteOnExit != 0) {
      DeleteFileOnExit();
   }
   return exitCode;
}
