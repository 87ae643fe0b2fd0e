/*
 * CHtmlUI.h --
 *
 *    The installer's HTML user interface object, one per run, kept in the
 *    context's HTML UI field and never deleted. Here: the page calls
 *    (CallJavaScriptFunction) and the task-progress reports built on them,
 *    which the file extraction drives through TaskProgSetTitle.
 *
 *    Page calls go through the page caller, the one place that hands a
 *    call to the page: the dialog's thread sets it while its page can take
 *    calls, and a test sets a recorder. Without one a call goes nowhere,
 *    as when no dialog exists.
 *
 *    The progress counters are used by the thread that runs the script
 *    only (the extraction runs there); the UI lock serialises the page
 *    calls of every thread that reaches the object through the context.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CString.h"

class CHtmlUI {
public:
   /* Receives a page function's name and its one text argument. */
   using PageCaller = std::function<void(const CString &function, const CString &argument)>;

   CHtmlUI();
   CHtmlUI(const CHtmlUI &) = delete;
   CHtmlUI &operator=(const CHtmlUI &) = delete;

   /* Calls the page function with the argument. In a silent run it only
    * writes its debug line; when the UI lock stays busy for 10 ms the call
    * is dropped without a line. */
   void CallJavaScriptFunction(const CString &function, const CString &argument);
   /* Replaces the page caller (an empty one drops every call). */
   void SetPageCaller(PageCaller caller);

   /* "TaskProgSetDirection" with the low 8 bits of direction. */
   void TaskProgSetDirection(int32_t direction);
   /* "TaskProgSetMax" with maximum (1 when it is 0 or less); from then on
    * a piece is reported once it passes a hundredth of maximum. */
   void TaskProgSetMax(int64_t maximum);
   /* Adds amount to what is pending and reports the pending amount to
    * "TaskProgIncr" once it passes the step; what stays pending after the
    * last piece is never reported. */
   void TaskProgIncr(int64_t amount);

private:
   CMutexHandle uiLock_;
   PageCaller pageCaller_;
   int64_t step_ = 0;
   int64_t pending_ = 0;
};

/* The package manager's progress function with a CHtmlUI as context: a new
 * entry (amount 0) sets the page's title and maximum, a block moves its
 * progress on. A null context does nothing. Always true (go on). */
bool TaskProgSetTitle(void *context, const char16_t *title, uint64_t amount, uint64_t total);
