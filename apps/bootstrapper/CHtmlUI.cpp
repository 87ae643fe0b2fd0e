/*
 * CHtmlUI.cpp --
 *
 *    The HTML user interface: the UI thread and its loop, the request
 *    queue, UI sequences, and the task-progress arithmetic over the page
 *    calls (CHtmlUI.h).
 */
#include "bootstrapper/CHtmlUI.h"

#include <utility>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CHtmlDialog.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/stopSignals.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

const uint32_t kWaitTimeout = 258;

/* Gives the UI lock back also when the operation raises a fatal error. */
class UiLockHeld {
public:
   // Only records the lock: the caller must have taken it with Wait just before, or the destructor
   // would release a lock it does not hold.
   explicit UiLockHeld(CMutexHandle &lock) : lock_(lock) {}
   ~UiLockHeld() { lock_.Release(); }
   UiLockHeld(const UiLockHeld &) = delete;
   UiLockHeld &operator=(const UiLockHeld &) = delete;

private:
   CMutexHandle &lock_;
};

/* Writes the silent run's line for operation; whether the run is silent. */
bool
SilentSkip(const char16_t *operation)
{
   // Operations call this before they take the UI lock, so a silent run neither waits for the lock
   // nor starts a thread.
   if (GetAppContext()->silent == 0) {
      return false;
   }
   GetLog()->LogDebug(u"%s: UI Operations disabled in silent mode", operation);
   return true;
}

/* Error 45; reason, when known, says why the UI is not there. */
[[noreturn]] void
UiTimedOut(const CString &reason = CString())
{
   // The one way out for a UI that does not answer: a thread that did not start, a page that did
   // not load, a wait that ran out, a sequence whose thread ended. Callers log their own line
   // first, since the error is the same for all of them.
   throw CFatalException(45, PlatError_GetLast()).SetReason(reason);
}

}  // namespace

CHtmlUI::CHtmlUI()
{
   // The lock and both events live as long as the object, so they serve each UI thread that Create
   // starts in turn.
   uiLock_.Create(nullptr, false, CString());
   acknowledge_ = PlatEvent_Create(false, false, nullptr);
   sequenceDone_ = PlatEvent_Create(true, false, nullptr);
}

CHtmlUI::~CHtmlUI()
{
   // Closes handles only and does not stop a thread. A running UI thread still uses this object
   // and its events, so Destroy has to come first.
   if (thread_ != 0) {
      PlatHandle_Close(thread_);
   }
   if (pageLoaded_.load() != 0) {
      PlatHandle_Close(pageLoaded_.load());
   }
   PlatHandle_Close(acknowledge_);
   PlatHandle_Close(sequenceDone_);
}

uint32_t
CHtmlUI::UiThreadProc(void *ui)
{
   static_cast<CHtmlUI *>(ui)->RunThread();
   return 0;
}

void
CHtmlUI::RunThread()
{
   BlockStopSignalsInThisThread();
   CLog *log = GetLog();
   // A thread ended in the middle of a navigation may have left this true, and the new thread's
   // built-in page would then acknowledge a request nobody made.
   navigating_ = false;
   auto *dialog = new CHtmlDialog(this);
   dialog->SetHtmlResource(CHtmlDialog::IDR_EMPTY_PAGE);
   if (!dialog->Create(CHtmlDialog::IDD_HTML_DIALOG, 0)) {
      log->LogError(u"%s: Unable to create the HTML dialog", u"CHtmlUI::UiThreadProc");
      {
         // The reason is stored before the thread ends, because Create reads it once it sees the
         // thread's handle signalled.
         std::lock_guard<std::mutex> guard(keptLock_);
         createFailure_ = dialog->GetFailure();
      }
      delete dialog;
      return;
   }
   // A title set before the thread existed was only remembered in title_; here it reaches the
   // window.
   PlatWnd_SetText(dialog->GetHwnd(), CStr::ToUtf8(title_).c_str());
   // The requesters test their own handle of the event, so deleting the dialog cannot close it
   // under them. The handle from an earlier thread is closed once the new one has replaced it.
   PlatHandle loaded = PlatHandle_Duplicate(dialog->GetPageLoadedEvent());
   PlatHandle previous = pageLoaded_.exchange(loaded);
   if (previous != 0) {
      PlatHandle_Close(previous);
   }
   dialog_.store(dialog);
   hwnd_.store(dialog->GetHwnd());

   PlatMsg msg;
   // Nothing is read here; the peek is made for its side effect of giving this thread a message
   // queue, which WM_QUIT and the dialog's posted messages need.
   PlatMsg_Peek(&msg, 0, 0, 0, PM_NOREMOVE);
   /* The UI is there once the built-in page is: a page set at once must
    * not find its predecessor still loading. */
   while (PlatWait_One(dialog->GetPageLoadedEvent(), 0) != WAIT_OBJECT_0 &&
          !PlatMsg_Peek(&msg, 0, WM_QUIT, WM_QUIT, PM_NOREMOVE) && !quitAsked_.load()) {
      dialog->Pump();
      PlatClock_SleepMs(1);
   }
   // Ends the wait in Create. By now dialog_, hwnd_ and pageLoaded_ are all set, so whoever comes
   // after Create finds them filled. A quit during the loading loop also gets here and is dealt
   // with by the main loop.
   PlatEvent_Set(acknowledge_);
   log->LogDebug(u"%s: Entering Message Loop", u"CHtmlUI::UiThreadProc");
   /* The queue exists from the first peek on: a Destroy that came before
    * it could not post its WM_QUIT and is seen here. */
   while (!quitAsked_.load()) {
      if (PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         if (msg.message == WM_QUIT) {
            break;
         }
         if (msg.message == CHtmlDialog::MSG_SEQUENCE_DONE) {
            // The page loses the caller's Lua state before the caller is released; the other way
            // round, a click could run Lua in a state its owner is using again.
            dialog->SetSequenceState(nullptr);
            log->LogInfo(u"CHtmlUI::UiThreadProc: A UI Sequence Completed");
            // Both codes are stored before the event is set, since StartSequence reads the exit
            // code as soon as its wait returns.
            exitCode_.store(static_cast<int32_t>(msg.wParam));
            dataCode_.store(static_cast<int32_t>(msg.lParam));
            PlatEvent_Set(sequenceDone_);
         } else if (!PlatWnd_IsDialogMessage(dialog->GetHwnd(), &msg)) {
            if (msg.message == CHtmlDialog::MSG_PAGE_LOADED) {
               /* Only a navigation of ours waits for its document; the
                * built-in page or a link of the page acknowledges nothing,
                * which would end another request's wait too early. */
               if (navigating_) {
                  navigating_ = false;
                  PlatEvent_Set(acknowledge_);
               }
            } else if (msg.message < UI_NAVIGATE || msg.message > UI_START_SEQUENCE) {
               PlatWnd_Dispatch(&msg);
            }
         }
      }
      /* A request waits until the current page has loaded; the engine
       * goes on loading it in the passes meanwhile. */
      bool pending;
      {
         std::lock_guard<std::mutex> guard(queueLock_);
         pending = !queue_.empty();
      }
      if (pending && PlatWait_One(dialog->GetPageLoadedEvent(), 0) == WAIT_OBJECT_0) {
         UiCommand command;
         {
            std::lock_guard<std::mutex> guard(queueLock_);
            // The request is copied and stays at the front while it runs, with the queue lock free
            // so that requesters can add more. Only this thread removes entries, and additions go
            // to the back, so the entry popped afterwards is the one that was executed.
            command = queue_.front();
         }
         Execute(command);
         std::lock_guard<std::mutex> guard(queueLock_);
         queue_.pop_front();
      }
      dialog->Pump();
      PlatClock_SleepMs(1);
   }
   log->LogWarning(u"%s: Recieved Quit Message", u"CHtmlUI::UiThreadProc");
   // The window and the dialog are withdrawn before the delete, so that HasDialog turns false and
   // no later request is queued for a dialog that is gone.
   hwnd_.store(0);
   dialog_.store(nullptr);
   delete dialog;
}

// Runs one request on the UI thread. The cases differ in who ends the requester's wait: title and
// acknowledged script calls do it here, a navigation when its document completes, a sequence when
// the page signals completion or a handler fails.
void
CHtmlUI::Execute(const UiCommand &command)
{
   CHtmlDialog *dialog = dialog_.load();
   switch (command.code) {
   case UI_NAVIGATE:
      // Set before the navigation starts, so that the page-loaded message of even a very quick
      // document counts as the answer to this request.
      navigating_ = true;
      dialog->NavigateToFile(command.two);
      break;
   case UI_SET_TITLE:
      PlatWnd_SetText(dialog->GetHwnd(), CStr::ToUtf8(command.two).c_str());
      PlatEvent_Set(acknowledge_);
      break;
   case UI_CALL_SCRIPT:
      dialog->RunJScript(command.one, command.two);
      break;
   case UI_CALL_SCRIPT_ACK:
      dialog->RunJScript(command.one, command.two);
      PlatEvent_Set(acknowledge_);
      break;
   case UI_START_SEQUENCE:
      // The state must be in place before the call, because the page may already click an element
      // that runs Lua inside StartUISequence.
      dialog->SetSequenceState(sequenceState_);
      dialog->RunJScript(u"StartUISequence", command.one);
      break;
   default:
      break;
   }
}

void
CHtmlUI::Queue(uint32_t code, const CString &one, const CString &two, PlatHandle event)
{
   std::lock_guard<std::mutex> guard(queueLock_);
   // The reset comes before the request can be seen. If the request went in first, the UI thread
   // could answer at once and the reset would wipe out that answer, leaving the requester to wait
   // for its full time.
   PlatEvent_Reset(event);
   queue_.push_back(UiCommand{code, one, two});
}

bool
CHtmlUI::WaitForUi(PlatHandle event, uint32_t ms, bool forwardQuit)
{
   // The thread's handle is the second one, so a UI thread that ends releases its requester at
   // once, even from a wait without a time limit.
   PlatHandle handles[2] = {event, thread_};
   int64_t deadline = ms == INFINITE ? 0 : PlatClock_MonotonicUs() + int64_t{ms} * 1000;
   for (;;) {
      uint32_t left = INFINITE;
      if (ms != INFINITE) {
         int64_t now = PlatClock_MonotonicUs();
         // Rounded up so that a rest below a millisecond still waits: 1 us left gives (1 + 999) /
         // 1000 = 1 ms, and 1500 us give 2 ms. Without it the last part of the time would be spent
         // in waits of 0 ms.
         left = now >= deadline ? 0 : static_cast<uint32_t>((deadline - now + 999) / 1000);
      }
      uint32_t result;
      if (forwardQuit) {
         /* The caller's WM_QUIT goes on to the UI thread, as it does from
          * an operation's wait; the thread's end then ends this wait. */
         result = PlatMsg_WaitForMultiple(2, handles, left, QS_POSTMESSAGE, 0);
         // One past the two handles means that a message arrived, not that the wait is over. All
         // quits found are passed on and the wait resumes with the time that remains.
         if (result == WAIT_OBJECT_0 + 2) {
            PlatMsg msg;
            while (PlatMsg_Peek(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) {
               PlatMsg_PostThreadMessage(threadId_.load(), WM_QUIT, msg.wParam, msg.lParam);
            }
            continue;
         }
      } else {
         result = PlatWait_Any(2, handles, left);
      }
      if (result == WAIT_OBJECT_0) {
         return true;
      }
      return false;   /* the thread's end, or the time is up */
   }
}

// The 50 ms are not scaled by the divisor. False covers both a document still loading and a UI
// that has never had a dialog.
bool
CHtmlUI::PageLoaded()
{
   PlatHandle loaded = pageLoaded_.load();
   return loaded != 0 && PlatWait_One(loaded, 50) == WAIT_OBJECT_0;
}

void
CHtmlUI::Create()
{
   if (SilentSkip(u"CHtmlUI::Create")) {
      return;
   }
   // The lock is held throughout the start. That cannot block the new thread, which never takes
   // it, and it keeps a second Create from starting another thread.
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   if (thread_ != 0) {
      return;
   }
   CLog *log = GetLog();
   creatorThreadId_ = PlatThread_GetCurrentId();
   // An answer that arrived after an earlier request had given up may have left the event set, and
   // it would pass for the new thread's start.
   PlatEvent_Reset(acknowledge_);
   quitAsked_.store(false);
   uint32_t id = 0;
   thread_ = PlatThread_Create(UiThreadProc, this, 0, &id);
   if (thread_ == 0) {
      log->LogError(u"%s: Timeout waiting for UI Creation", u"CHtmlUI::Create");
      UiTimedOut();
   }
   threadId_.store(id);
   if (!WaitForUi(acknowledge_, Scaled(30000), false)) {
      log->LogError(u"%s: Timeout waiting for UI Creation", u"CHtmlUI::Create");
      CString reason;
      // A thread that is merely slow keeps its handle and id, so that Destroy can still ask it to
      // quit and wait for it. Only one that has ended is cleared away here.
      if (PlatWait_One(thread_, 0) == WAIT_OBJECT_0) {
         /* It ended (no display, no engine): a later Create tries again. */
         PlatHandle_Close(thread_);
         thread_ = 0;
         threadId_.store(0);
         std::lock_guard<std::mutex> guard(keptLock_);
         reason = createFailure_;
      }
      UiTimedOut(reason);
   }
   log->LogInfo(u"%s: Successfully created the UI", u"CHtmlUI::Create");
}

void
CHtmlUI::Show()
{
   if (SilentSkip(u"CHtmlUI::Show")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   if (thread_ == 0) {
      // Create takes the UI lock a second time on this thread, which works because the lock is
      // recursive. If it raises an error, both holders give the lock back on the way out.
      Create();
   }
   GetLog()->LogInfo(u"%s: Showing the UI window", u"CHtmlUI::Show");
   PlatWnd_Show(hwnd_.load(), SW_SHOW);
}

void
CHtmlUI::Hide()
{
   if (SilentSkip(u"CHtmlUI::Hide")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   // Unlike Show, this starts no thread: without a dialog there is nothing to hide.
   if (HasDialog()) {
      GetLog()->LogInfo(u"%s: Hiding the UI window", u"CHtmlUI::Hide");
      PlatWnd_Show(hwnd_.load(), SW_HIDE);
   }
}

void
CHtmlUI::Destroy()
{
   if (SilentSkip(u"CHtmlUI::Destroy")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   if (thread_ != 0) {
      /* Also a thread still starting, or one already ending on a WM_QUIT
       * of its own (a stop signal's), is waited for: its dialog and the
       * engine must be gone before the run ends and the process with it. */
      bool ended = PlatWait_One(thread_, 0) == WAIT_OBJECT_0;
      if (!ended) {
         quitAsked_.store(true);
         PlatMsg_PostThreadMessage(threadId_.load(), WM_QUIT, 0, 0);
         ended = PlatWait_One(thread_, Scaled(15000)) == WAIT_OBJECT_0;
      }
      if (ended) {
         PlatHandle_Close(thread_);
      } else {
         /* Stuck in the engine: it keeps running with its handle given up. */
         GetLog()->LogError(u"%s: The UI thread did not end", u"CHtmlUI::Destroy");
      }
   }
   thread_ = 0;
   threadId_.store(0);
   GetLog()->LogInfo(u"%s: Destroyed the UI", u"CHtmlUI::Destroy");
}

void
CHtmlUI::SetWindowTitle(const CString &title)
{
   if (SilentSkip(u"CHtmlUI::SetWindowTitle")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   CLog *log = GetLog();
   log->LogInfo(u"%s: Changing the UI's window title from '%s' to '%s'",
                u"CHtmlUI::SetWindowTitle", title_.c_str(), title.c_str());
   // Remembered even without a dialog; a thread started later puts it on its window.
   title_ = title;
   if (HasDialog()) {
      Queue(UI_SET_TITLE, CString(), title_, acknowledge_);
      // A late title is only logged, while the other requests raise error 45 when their time is
      // up.
      if (!WaitForUi(acknowledge_, Scaled(15000), false)) {
         log->LogInfo(u"CHtmlUI::SetWindowTitle: Timeout waiting for UI window to update title, "
                      u"continuing.");
      }
   }
}

void
CHtmlUI::SetHtmlFile(const CString &file)
{
   if (SilentSkip(u"CHtmlUI::SetHtmlFile")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   CLog *log = GetLog();
   log->LogInfo(u"%s: Navigating from '%s' to '%s'", u"CHtmlUI::SetHtmlFile", pageFile_.c_str(),
                file.c_str());
   CString full;
   if (!CPath::MakeFull(file, full) || !CPath::IsFile(full)) {
      // The error names the full path when one could be built, else the file as it was given.
      pageFile_ = full.empty() ? file : full;
      throw CFatalException(3, pageFile_, PlatError_GetLast());
   }
   pageFile_ = full;
   CAppContext *context = GetAppContext();
   CString query = CStr::Format(u"?lang=%d&locale=%d", static_cast<int>(context->languageId),
                                static_cast<int>(context->localeId));
   // The address is kept even when no dialog exists yet. With both ids at 1033 the query is
   // "?lang=1033&locale=1033", 22 characters, well below the 255 kept.
   pageAddress_ = pageFile_ + query.substr(0, 255);
   if (!HasDialog()) {
      log->LogInfo(u"CHtmlUI::SetHtmlFile: No Dialog Exists yet, unable to load %s",
                   pageFile_.c_str());
      return;
   }
   // The UI thread holds requests back until its current page has loaded, so a page that never
   // finishes is reported here instead of after the long wait below.
   if (!PageLoaded()) {
      log->LogError(u"CHtmlUI::SetHtmlFile: Previous page failed to load, unable to navigate to %s",
                    file.c_str());
      UiTimedOut();
   }
   Queue(UI_NAVIGATE, CString(), pageAddress_, acknowledge_);
   if (!WaitForUi(acknowledge_, Scaled(30000), false)) {
      log->LogError(u"CHtmlUI::SetHtmlFile: Timeout waiting for %s to load", pageFile_.c_str());
      UiTimedOut();
   }
}

void
CHtmlUI::StartSequence(const CString &name, lua_State *state)
{
   if (SilentSkip(u"CHtmlUI::StartSequence")) {
      return;
   }
   uiLock_.Wait(INFINITE);
   UiLockHeld held(uiLock_);
   CLog *log = GetLog();
   bool loaded = HasDialog() && PageLoaded();
   log->LogInfo(u"CHtmlUI::StartSequence: About to Run UI Sequence %s %p %p %d", name.c_str(),
                reinterpret_cast<void *>(static_cast<uintptr_t>(thread_)),
                static_cast<void *>(dialog_.load()), loaded ? 1 : 0);
   // Leaves quietly, so the exit and data codes of the previous sequence stay readable.
   if (!loaded) {
      return;
   }
   // An error a handler kept outside a sequence is raised before this one starts; otherwise it
   // would be taken for an error of the new sequence.
   RaiseKept();
   log->LogInfo(u"CHtmlUI::StartSequence: Running UI Sequence %s", name.c_str());
   // Written before the request is queued. The UI thread takes the queue lock to fetch the
   // request, so it sees this value when it executes it.
   sequenceState_ = state;
   Queue(UI_START_SEQUENCE, name, CString(), sequenceDone_);
   // No time limit, since the user may take as long as needed; only completion, a kept error or
   // the thread's end gets the caller out.
   bool done = WaitForUi(sequenceDone_, INFINITE, true);
   sequenceState_ = nullptr;
   if (!done) {
      log->LogError(u"CHtmlUI::StartSequence: The UI ended during UI Sequence %s", name.c_str());
      UiTimedOut();
   }
   // Comes before the exit code is looked at: a kept error sets the same event without storing any
   // codes, so exitCode_ may still be that of an earlier sequence.
   RaiseKept();
   if (exitCode_.load() == 0) {
      log->LogError(u"CHtmlUI::StartSequence: User chose to cancel the installation from the UI");
      throw CFatalException(29, PlatError_GetLast());
   }
}

void
CHtmlUI::CallJavaScriptFunction(const CString &function, const CString &argument)
{
   if (SilentSkip(u"CHtmlUI::CallJavaScriptFunction")) {
      return;
   }
   // The caller of a sequence holds this lock until the page completes, so a progress report from
   // another thread must give up rather than wait for the user.
   if (!uiLock_.Wait(10)) {
      return;
   }
   UiLockHeld held(uiLock_);
   if (!HasDialog()) {
      return;
   }
   Queue(UI_CALL_SCRIPT_ACK, function, argument, acknowledge_);
   // The acknowledgement only says that the call was made. The page is tested as well because the
   // function may have sent it on to a document that does not load.
   if (!WaitForUi(acknowledge_, Scaled(15000), false) || !PageLoaded()) {
      GetLog()->LogError(u"%s: Timeout waiting for the page to call %s",
                         u"CHtmlUI::CallJavaScriptFunction", function.c_str());
      UiTimedOut();
   }
}

// The first error wins: later ones are dropped until RaiseKept has taken it. Setting the event
// lets a waiting StartSequence go, which then raises the error on its own thread.
void
CHtmlUI::KeepFatal(const CFatalException &error)
{
   std::lock_guard<std::mutex> guard(keptLock_);
   if (!hasKept_) {
      hasKept_ = true;
      kept_ = error;
   }
   PlatEvent_Set(sequenceDone_);
}

void
CHtmlUI::RaiseKept()
{
   std::lock_guard<std::mutex> guard(keptLock_);
   if (hasKept_) {
      // Cleared before the throw, so each kept error is raised once.
      hasKept_ = false;
      throw CFatalException(kept_);
   }
}

void
CHtmlUI::TaskProgSetDirection(int32_t direction)
{
   // 0x1FF, for example, reaches the page as 255.
   CallJavaScriptFunction(u"TaskProgSetDirection", CStr::Format(u"%d", direction & 0xFF));
}

void
CHtmlUI::TaskProgSetMax(int64_t maximum)
{
   if (maximum <= 0) {
      maximum = 1;
   }
   // Whole-number division: a maximum of 250 gives a step of 2, and one below 100 gives 0, so that
   // any positive amount is reported at once.
   step_ = maximum / 100;
   CallJavaScriptFunction(u"TaskProgSetMax", CStr::Format(u"%I64d", static_cast<long long>(maximum)));
}

void
CHtmlUI::TaskProgIncr(int64_t amount)
{
   pending_ += amount;
   // Strictly more than the step: with a step of 2, amounts of 1, 1 and 1 are sent as one call
   // with 3. This keeps a large package from making a page call, with its wait for the UI thread,
   // for every block.
   if (pending_ > step_) {
      CallJavaScriptFunction(u"TaskProgIncr", CStr::Format(u"%I64d", static_cast<long long>(pending_)));
      pending_ = 0;
   }
}

bool
TaskProgSetTitle(void *context, const char16_t *title, uint64_t amount, uint64_t total)
{
   CHtmlUI *ui = static_cast<CHtmlUI *>(context);
   if (ui == nullptr) {
      return true;
   }
   // An amount of 0 marks the start of an entry: the title goes first, then the maximum, which
   // also sets the step for the blocks that follow.
   if (amount == 0) {
      ui->CallJavaScriptFunction(u"TaskProgSetTitle", CString(title != nullptr ? title : u""));
      ui->TaskProgSetMax(static_cast<int64_t>(total));
   } else {
      ui->TaskProgIncr(static_cast<int64_t>(amount));
   }
   return true;
}
