/*
 * iLibReplayTest.h --
 *
 *    The tests' replay session through the interposition: the platform's
 *    table trapped by the library (as "tovi.dll" traps it at load), the
 *    add-in's window on a thread of its own that pumps its messages and
 *    records them (checking that each is handled on that thread, freeing
 *    what the receiver owns), the tests' native debugger on a debug
 *    thread of its own, and a core session over the scripted debug stub.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/tovi/iLib.h"
#include "lib/tovi/iLibFrame.h"
#include "lib/tovi/iLibInt.h"
#include "lib/tovi/toviSessionTest.h"
#include "lib/tovi/toviWin.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "testsupport/nativeDebugger.h"

namespace ILibReplay {

/* The add-in's window: every message it receives, as text, in order. */
class PluginWindow {
public:
   static constexpr uint32_t kStop = 0x8000 + 99;
   /* Posted by Take: handled once everything posted before it was. */
   static constexpr uint32_t kSync = 0x8000 + 98;

   void Start()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      hwnd_ = 0;
      messages_.clear();
      thread_ = std::thread([this] { Pump(); });
      ready_.wait(lock, [this] { return hwnd_ != 0; });
   }
   void Stop()
   {
      PlatWnd_Post(hwnd_, kStop, 0, 0);
      thread_.join();
   }
   PlatHwnd hwnd() const { return hwnd_; }
   /*
    * The messages received since the last take, every one posted or sent
    * before the call included: the window's queue is first run up to a
    * mark of its own.
    */
   std::vector<std::string> Take()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      uint64_t mark = ++marksPosted_;
      lock.unlock();
      if (!PlatWnd_Post(hwnd_, kSync, (uintptr_t)mark, 0)) {
         ADD_FAILURE() << "the window's queue took no mark";
      }
      lock.lock();
      if (!arrived_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return marksHandled_ >= mark; })) {
         ADD_FAILURE() << "the window did not reach its mark";
      }
      std::vector<std::string> out;
      out.swap(messages_);
      return out;
   }
   /*
    * Waits (bounded) until each of wanted has been received since the last
    * take, as often as it is listed; other messages may come between.
    */
   bool WaitFor(const std::vector<std::string> &wanted)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return arrived_.wait_for(lock, std::chrono::seconds(20), [&] {
         std::multiset<std::string> missing(wanted.begin(), wanted.end());
         for (const std::string &m : messages_) {
            auto it = missing.find(m);
            if (it != missing.end()) {
               missing.erase(it);
            }
         }
         return missing.empty();
      });
   }
   /* Answers signal 8 from another thread with this directory ("" ends the search). */
   std::string answer;
   bool wrongThread = false;

private:
   static PluginWindow *&Self()
   {
      static PluginWindow *self = nullptr;
      return self;
   }
   static intptr_t Proc(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
   {
      Self()->Handle(message, wParam, lParam);
      return 0;
   }
   void Handle(uint32_t message, uintptr_t wParam, intptr_t lParam)
   {
      if (message == kSync) {
         std::lock_guard<std::mutex> lock(mutex_);
         marksHandled_ = (uint64_t)wParam;
         arrived_.notify_all();
         return;
      }
      if (message < 0x8000 || message == kStop) {
         return;
      }
      if (PlatThread_GetCurrentId() != threadId_) {
         wrongThread = true;
      }
      char text[512];
      switch (message) {
      case ILIB_WM_ATTACH: {
         ILibAttachRecord *record = (ILibAttachRecord *)lParam;
         snprintf(text, sizeof text, "attach pid=%u tid=%u path=%s name=%s",
                  record->event->dwProcessId, record->event->dwThreadId,
                  record->programPath != nullptr ? record->programPath : "(none)",
                  record->programName != nullptr ? record->programName : "(none)");
         free(record->event);
         free(record->programPath);
         free(record->programName);
         free(record);
         break;
      }
      case ILIB_WM_SIGNAL:
         if (wParam == ILIB_SIGNAL_MODULE_NOT_FOUND) {
            snprintf(text, sizeof text, "signal 9 %s", (char *)lParam);
            free((char *)lParam);
         } else if (wParam == ILIB_SIGNAL_MODULE_FOUND) {
            ILibModuleFound *found = (ILibModuleFound *)lParam;
            snprintf(text, sizeof text, "signal 10 %s %s %d", found->moduleName, found->hostPath,
                     found->unverified);
            free(found->moduleName);
            free(found->hostPath);
            free(found);
         } else if (wParam == ILIB_SIGNAL_HOST_IMAGE_QUESTION) {
            snprintf(text, sizeof text, "signal 8 %s", (const char *)lParam);
            std::string reply = answer;
            /* The add-in answers from its worker thread. */
            std::thread([reply] { ILib_SetHostSearchPath(reply.c_str()); }).join();
         } else {
            snprintf(text, sizeof text, "signal %u", (unsigned)wParam);
         }
         break;
      case ILIB_WM_LOG_PATH:
         snprintf(text, sizeof text, "log path %s", (const char *)wParam);
         break;
      case ILIB_WM_MAIN_THREAD_EXIT:
         snprintf(text, sizeof text, "main thread %u exit %d", (unsigned)wParam, (int)lParam);
         break;
      default:
         snprintf(text, sizeof text, "message %u %u %d", message - 0x8000, (unsigned)wParam,
                  (int)lParam);
         break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(text);
      arrived_.notify_all();
   }
   void Pump()
   {
      Self() = this;
      static bool registered = PlatWnd_RegisterClass("toviTestPlugin", Proc);
      (void)registered;
      PlatHwnd hwnd = PlatWnd_Create("toviTestPlugin", "plugin", 0);
      {
         std::lock_guard<std::mutex> lock(mutex_);
         threadId_ = PlatThread_GetCurrentId();
         hwnd_ = hwnd;
      }
      ready_.notify_all();
      PlatMsg msg;
      while (PlatMsg_Get(&msg, 0, 0, 0) > 0) {
         if (msg.message == kStop) {
            break;
         }
         PlatWnd_Dispatch(&msg);
      }
      PlatWnd_Destroy(hwnd);
   }

   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable ready_, arrived_;
   std::vector<std::string> messages_;
   PlatHwnd hwnd_ = 0;
   uint32_t threadId_ = 0;
   uint64_t marksPosted_ = 0, marksHandled_ = 0;
};

/* The debugger's own thread: each Run executes there and returns when done. */
class DebugThread {
public:
   void Start()
   {
      quit_ = false;
      pending_ = false;
      thread_ = std::thread([this] { Loop(); });
   }
   void Stop()
   {
      Run(nullptr);
      thread_.join();
   }
   void Run(std::function<void()> work)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ = work ? std::move(work) : std::function<void()>([this] { quit_ = true; });
      pending_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !pending_; });
   }
   /* Starts work without waiting; Join waits for it. */
   void RunAsync(std::function<void()> work)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = std::move(work);
      pending_ = true;
      changed_.notify_all();
   }
   void Join()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !pending_; });
   }

private:
   void Loop()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!quit_) {
         changed_.wait(lock, [this] { return pending_; });
         std::function<void()> work = std::move(work_);
         lock.unlock();
         work();
         lock.lock();
         pending_ = false;
         changed_.notify_all();
      }
   }
   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::function<void()> work_;
   bool pending_ = false;
   bool quit_ = false;
};

/* How often line stands alone among the lines of text. */
inline size_t
Count(const std::string &lines, const std::string &line)
{
   size_t n = 0;
   size_t start = 0;
   while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) {
         end = lines.size();
      }
      n += lines.compare(start, end - start, line) == 0 ? 1 : 0;
      start = end + 1;
   }
   return n;
}

inline bool
HasLine(const std::string &lines, const std::string &line)
{
   return Count(lines, line) > 0;
}

constexpr uint32_t kPid = 42;
constexpr uint32_t kMain = 1;
constexpr uint32_t kLoaderBreakpoint = 0x7c901230;
/* The window's message for the program the sessions start or attach to. */
inline const std::string kAttached = "attach pid=42 tid=1 path=C:\\prog\\app.exe name=app.exe";

/*
 * The suite's fixture: the double installed, the table trapped, the
 * window and the debug thread running once per test program; every test
 * opens the library and prepares a session on pid 42.
 */
class ReplayTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
      ASSERT_TRUE(ILibFrame_InitGuard());
      ILibTrapTable_Init();
      PlatDebugApi_ResetAll();
      ASSERT_TRUE(TrapAPI_Trap(iLibTrapTable));
      plugin_.Start();
      debug_.Start();
   }
   static void TearDownTestSuite()
   {
      debug_.Stop();
      plugin_.Stop();
      TrapAPI_Untrap(iLibTrapTable);
      PlatDebugApi_ResetAll();
      dbl_.Remove();
   }
   void SetUp() override
   {
      dbl_.reset();
      ToviSession::ScriptBasics(dbl_);
      /* Every event of these recordings is at one position, where the guest stands. */
      dbl_.script(ToviSession::Monitor("position").c_str(),
                  ToviSession::Output("1000:401000").c_str());
      for (int tid : {1, 2, 3}) {
         dbl_.script(ToviSession::Monitor("int-tid " + std::to_string(tid)).c_str(), "OK");
      }
      dbl_.script(ToviSession::Monitor("int-highuseraddr").c_str(),
                  ToviSession::Output("7ffeffff").c_str());
      dbl_.script(ToviSession::Monitor("int-ldrbrkaddr").c_str(),
                  ToviSession::Output("7c901230").c_str());
      Registers(0x401000);
      /*
       * These recordings have no checkpoints to run backwards from: a test
       * that goes backwards hands the view its events itself, and the
       * core starts no reverse execution of its own.
       */
      TOVIReverseSetThreadCreationFails(true);
      ASSERT_TRUE(ILib_Open(plugin_.hwnd()));
      uint32_t error[2] = {1, 1};
      ASSERT_TRUE(ILib_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, plugin_.hwnd(),
                                      "", error));
      EXPECT_EQ(error[0], 0u);
      plugin_.Take();
   }
   void TearDown() override
   {
      ILib_CancelReplay();
      ILib_Close();
      TOVIReverseSetThreadCreationFails(false);
      dbl_.join();
      dbl_.reset();
      plugin_.Take();
   }
   /* The "g" reply: every thread at eip. */
   void Registers(uint32_t eip, uint32_t eflags = 0x202)
   {
      dbl_.script("g", ToviSession::Registers({0x11, 0x22, 0x33, 0x1000, 0x12ff00, 0x12ff80,
                                               0x66, 0x77, eip, eflags, 0x1b, 0x23, 0x23, 0x23,
                                               0x3b, 0})
                          .c_str());
      dbl_.script("p08", ToviSession::HexLE(eip, 4).c_str());
   }
   /* An event of the guest at one position of the recording. */
   void Push(const ToviEvents::Message &m) { ToviSession::Push(dbl_, ToviEvents::Packet(At(kMain), m)); }
   static ToviEvents::At At(uint32_t tid) { return {1000, 0x401000, kPid, tid}; }
   /* Starts the program: the core reports it, the debugger creates and resumes it. */
   void StartProgram()
   {
      ASSERT_TRUE(ILib_StartDebugging("C:\\prog\\app.exe", kPid));
      Push(ToviEvents::CreateProcess(At(kMain), 0x400000, 0x7ffdf000, 0x401000));
      ASSERT_TRUE(plugin_.WaitFor({kAttached}));
      Commands();
      debug_.Run([this] {
         dbg_ = NativeDebugger();
         dbg_.Create(u"C:\\prog\\app.exe");
         dbg_.Resume(dbg_.info.thread);
      });
   }
   /* Runs one step of the debugger on its thread. */
   void Debug(std::function<void(NativeDebugger &)> step)
   {
      debug_.Run([this, step] { step(dbg_); });
   }
   std::string Commands() { return dbl_.Commands(); }

   static ToviDouble dbl_;
   static PluginWindow plugin_;
   static DebugThread debug_;
   static NativeDebugger dbg_;
};

inline ToviDouble ReplayTest::dbl_;
inline PluginWindow ReplayTest::plugin_;
inline DebugThread ReplayTest::debug_;
inline NativeDebugger ReplayTest::dbg_;

}  // namespace ILibReplay
