/*
 * stopSignals.cpp --
 *
 *    The stop signals' handler, a self-pipe, and the thread that turns a
 *    signal into the run's orderly end (stopSignals.h).
 */
#include "bootstrapper/stopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CHtmlUI.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CLuaEnvironment.h"
#include "bootstrapper/CPath.h"
#include "platform/platMsgQueue.h"

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kForcedAfterMs = 10000;

int gPipe[2] = {-1, -1};
std::atomic<int> gStop{0};
std::atomic<bool> gRaised{false};
std::mutex gDirectoryLock;
CString *gDirectory = nullptr;   /* guarded by gDirectoryLock; never freed */

/* Async-signal-safe: the number goes down the pipe, nothing else. */
void
OnStopSignal(int signal)
{
   int saved = errno;
   unsigned char number = static_cast<unsigned char>(signal);
   (void)!write(gPipe[1], &number, 1);
   errno = saved;
}

/* The next signal number from the pipe within ms (-1: no limit); 0 when none came. */
int
NextSignal(int ms)
{
   pollfd p = {gPipe[0], POLLIN, 0};
   for (;;) {
      int ready = poll(&p, 1, ms);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      unsigned char number = 0;
      if (ready == 1 && read(gPipe[0], &number, 1) == 1) {
         return number;
      }
      return 0;
   }
}

void
StopThread()
{
   int signal = NextSignal(-1);
   if (signal == 0) {
      return;
   }
   gStop.store(signal);
   CLog *log = GetLog();
   log->LogError(u"StopThread: Signal %d (%S): ending the run", signal, strsignal(signal));
   CAppContext *context = GetAppContext();
   CHtmlUI *ui = context->htmlUI;
   if (ui != nullptr && ui->GetThreadId() != 0) {
      PlatMsg_PostThreadMessage(ui->GetThreadId(), WM_QUIT, 0, 0);
   }
   if (context->mainThread != 0) {
      PlatMsg_PostThreadMessage(context->mainThread, WM_QUIT, 0, 0);
   }
   /* wWinMain's end ends the process before this returns, unless the run
    * is stuck or the user insists. */
   int again = NextSignal(kForcedAfterMs);
   CString directory;
   {
      std::lock_guard<std::mutex> hold(gDirectoryLock);
      directory = gDirectory != nullptr ? *gDirectory : CString();
   }
   log->LogError(u"StopThread: %s; removing '%s' and ending the process",
                 again != 0 ? u"A second signal" : u"The run did not end in time",
                 directory.c_str());
   if (!directory.empty()) {
      CPath::DeleteDirectory(directory, 3);
   }
   _exit(128 + signal);
}

}  // namespace

void
StartStopSignalThread()
{
   if (gPipe[0] >= 0 || pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
   }
   /* A full pipe drops a signal; a blocking read is not wanted either:
    * NextSignal polls first. */
   for (int signal : kStopSignals) {
      struct sigaction old = {};
      if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
         continue;   /* started ignoring it (a background job, nohup): keep that */
      }
      struct sigaction action = {};
      action.sa_handler = OnStopSignal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
   }
   std::thread(StopThread).detach();
}

void
BlockStopSignalsInThisThread()
{
   sigset_t set;
   sigemptyset(&set);
   for (int signal : kStopSignals) {
      sigaddset(&set, signal);
   }
   pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int
GetStopSignal()
{
   return gStop.load();
}

CString
GetStopText(int signal)
{
   return CStr::Format(u"Stopped by signal %d (%S); the installer rolled back what it had done",
                       signal, strsignal(signal));
}

void
SetStopCleanupDirectory(const CString &directory)
{
   std::lock_guard<std::mutex> hold(gDirectoryLock);
   if (gDirectory == nullptr) {
      gDirectory = new CString;
   }
   *gDirectory = directory;
}

void
RaiseStopInScript(lua_State *state)
{
   if (gStop.load() == 0 || gRaised.exchange(true)) {
      return;
   }
   LuaSetPendingFatal(state, CFatalException(29, 0));
   LuaRaisePending(state);
}
