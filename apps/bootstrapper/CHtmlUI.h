/*
 * CHtmlUI.h --
 *
 *    The installer's HTML user interface, one per run, kept in the
 *    context's HTML UI field and never deleted. It owns the UI thread,
 *    which owns the dialog (CHtmlDialog.h), and hands that thread its
 *    requests through a queue: load a page, set the title, call a page
 *    function (with or without acknowledgement), start a UI sequence. A UI
 *    sequence calls the page's "StartUISequence" and blocks its caller
 *    until the page signals completion with an exit code and a data code.
 *
 *      no thread --Create (the built-in page has loaded)--> running
 *      running --SetHtmlFile (page loaded)--> running, payload page
 *      running --StartSequence--> sequence (the page may run Lua through
 *          the caller's state while the caller waits) --complete--> running
 *      running --Destroy (WM_QUIT)--> no thread      (Create may follow)
 *      running --WM_QUIT forwarded, or the dialog fails--> thread ended
 *          (a waiting Create or StartSequence raises error 45; Create's
 *          says why when the dialog could not be made)
 *
 *    The public operations may be called from any thread but the UI
 *    thread and are serialised by the UI lock (recursive); the queue lock
 *    guards only the queue and is never held while waiting. The UI thread
 *    never takes the UI lock. A requester resets the acknowledge event
 *    under the queue lock before it queues, so an earlier request's
 *    acknowledgement cannot end its wait. In a silent run every operation
 *    only writes its debug line.
 *
 *    The task-progress reports ride on CallJavaScriptFunction; their
 *    counters are used by the thread that runs the script only.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CString.h"
#include "platform/platEvent.h"

class CHtmlDialog;
struct lua_State;

class CHtmlUI {
public:
   /* Queue codes of the requests (the UI thread's messages of the same
    * numbers are dropped). */
   enum : uint32_t {
      UI_NAVIGATE = 0x80C8,
      UI_SET_TITLE = 0x80CB,
      UI_CALL_SCRIPT = 0x80CC,
      UI_CALL_SCRIPT_ACK = 0x80CD,
      UI_START_SEQUENCE = 0x80CE,
   };

   CHtmlUI();
   ~CHtmlUI();
   CHtmlUI(const CHtmlUI &) = delete;
   CHtmlUI &operator=(const CHtmlUI &) = delete;

   void Create();
   void Show();
   void Hide();
   void Destroy();
   void SetWindowTitle(const CString &title);
   void SetHtmlFile(const CString &file);
   /* Returns once the page completed the sequence; the results are in
    * GetExitCode and GetDataCode. An exit code of 0 raises error 29. */
   void StartSequence(const CString &name, lua_State *state);
   /* Calls the page function with the argument and waits for the UI
    * thread to have made the call. When the UI lock stays busy for 10 ms
    * the call is dropped without a line. */
   void CallJavaScriptFunction(const CString &function, const CString &argument);

   /* "TaskProgSetDirection" with the low 8 bits of direction. */
   void TaskProgSetDirection(int32_t direction);
   /* "TaskProgSetMax" with maximum (1 when it is 0 or less); from then on
    * a piece is reported once it passes a hundredth of maximum. */
   void TaskProgSetMax(int64_t maximum);
   /* Adds amount to what is pending and reports the pending amount to
    * "TaskProgIncr" once it passes the step; what stays pending after the
    * last piece is never reported. */
   void TaskProgIncr(int64_t amount);

   int32_t GetExitCode() const { return exitCode_.load(); }
   int32_t GetDataCode() const { return dataCode_.load(); }
   const CString &GetPageAddress() const { return pageAddress_; }
   /* The dialog's window while the dialog exists, else 0. */
   uintptr_t GetWindow() const { return hwnd_.load(); }
   /* The UI thread's id while it runs (0 before the first Create and
    * after Destroy). */
   uint32_t GetThreadId() const { return threadId_.load(); }

   /* Divides every time-out of 15 s and more by divisor (tests). */
   void SetTimeDivisor(uint32_t divisor) { divisor_ = divisor == 0 ? 1 : divisor; }

   /* Called on the UI thread by the dialog: a fatal error of a page
    * handler, raised by the waiting StartSequence. */
   void KeepFatal(const CFatalException &error);

   /* The UI thread's entry (its argument the CHtmlUI); returns 0. */
   static uint32_t UiThreadProc(void *ui);

private:
   struct UiCommand {
      uint32_t code;
      CString one;
      CString two;
   };

   /* Whether the thread was started and its dialog exists. */
   bool HasDialog() const { return thread_ != 0 && hwnd_.load() != 0; }
   /* Whether the current page has loaded, waiting up to 50 ms. */
   bool PageLoaded();
   /* Queues a request; resets event first (under the queue lock). */
   void Queue(uint32_t code, const CString &one, const CString &two, PlatHandle event);
   /* Waits for event or the UI thread's end; true for the event. */
   bool WaitForUi(PlatHandle event, uint32_t ms, bool forwardQuit);
   uint32_t Scaled(uint32_t ms) const { return ms / divisor_ > 0 ? ms / divisor_ : 1; }
   void RunThread();
   void Execute(const UiCommand &command);
   /* Raises the fatal error a page handler kept, if any. */
   void RaiseKept();

   std::atomic<int32_t> exitCode_{0};
   std::atomic<int32_t> dataCode_{0};
   std::mutex queueLock_;
   std::deque<UiCommand> queue_;
   CString pageFile_;
   CString pageAddress_;
   CString title_;
   std::atomic<CHtmlDialog *> dialog_{nullptr};
   std::atomic<uintptr_t> hwnd_{0};
   CMutexHandle uiLock_;
   PlatHandle thread_ = 0;
   /* Set by Destroy: the thread ends as soon as it can, also when it was
    * still starting and had no queue for the WM_QUIT yet. */
   std::atomic<bool> quitAsked_{false};
   std::atomic<uint32_t> threadId_{0};
   uint32_t creatorThreadId_ = 0;
   PlatHandle acknowledge_ = 0;
   PlatHandle sequenceDone_ = 0;
   /* A handle of the dialog's page-loaded event, made by the UI thread
    * before it acknowledges its start, so the requesters can test it
    * whatever becomes of the dialog. */
   std::atomic<PlatHandle> pageLoaded_{0};
   lua_State *sequenceState_ = nullptr;
   bool navigating_ = false;   /* UI thread: a navigate request waits for its document */
   std::mutex keptLock_;   /* guards kept_, hasKept_ and createFailure_ */
   CString createFailure_;   /* why the UI thread could not make its dialog */
   bool hasKept_ = false;
   CFatalException kept_{0, 0};
   uint32_t divisor_ = 1;
   int64_t step_ = 0;
   int64_t pending_ = 0;
};

/* The package manager's progress function with a CHtmlUI as context: a new
 * entry (amount 0) sets the page's title and maximum, a block moves its
 * progress on. A null context does nothing. Always true (go on). */
bool TaskProgSetTitle(void *context, const char16_t *title, uint64_t amount, uint64_t total);
