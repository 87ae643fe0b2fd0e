/*
 * CHtmlUI.cpp --
 *
 *    The HTML user interface's page calls and the task-progress arithmetic
 *    over them.
 */
#include "bootstrapper/CHtmlUI.h"

#include <utility>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CLog.h"
#include "platform/platEvent.h"

namespace {

/* Gives the UI lock back also when the page caller raises a fatal error. */
class UiLockHeld {
public:
   explicit UiLockHeld(CMutexHandle &lock) : lock_(lock) {}
   ~UiLockHeld() { lock_.Release(); }
   UiLockHeld(const UiLockHeld &) = delete;
   UiLockHeld &operator=(const UiLockHeld &) = delete;

private:
   CMutexHandle &lock_;
};

}  // namespace

CHtmlUI::CHtmlUI()
{
   uiLock_.Create(nullptr, false, CString());
}

void
CHtmlUI::CallJavaScriptFunction(const CString &function, const CString &argument)
{
   if (GetAppContext()->silent != 0) {
      GetLog()->LogDebug(u"%s: UI Operations disabled in silent mode",
                         u"CHtmlUI::CallJavaScriptFunction");
      return;
   }
   if (!uiLock_.Wait(10)) {
      return;
   }
   UiLockHeld held(uiLock_);
   if (pageCaller_) {
      pageCaller_(function, argument);
   }
}

void
CHtmlUI::SetPageCaller(PageCaller caller)
{
   if (!uiLock_.Wait(INFINITE)) {
      return;
   }
   UiLockHeld held(uiLock_);
   pageCaller_ = std::move(caller);
}

void
CHtmlUI::TaskProgSetDirection(int32_t direction)
{
   CallJavaScriptFunction(u"TaskProgSetDirection", CStr::Format(u"%d", direction & 0xFF));
}

void
CHtmlUI::TaskProgSetMax(int64_t maximum)
{
   if (maximum <= 0) {
      maximum = 1;
   }
   step_ = maximum / 100;
   CallJavaScriptFunction(u"TaskProgSetMax", CStr::Format(u"%I64d", static_cast<long long>(maximum)));
}

void
CHtmlUI::TaskProgIncr(int64_t amount)
{
   pending_ += amount;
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
   if (amount == 0) {
      ui->CallJavaScriptFunction(u"TaskProgSetTitle", CString(title != nullptr ? title : u""));
      ui->TaskProgSetMax(static_cast<int64_t>(total));
   } else {
      ui->TaskProgIncr(static_cast<int64_t>(amount));
   }
   return true;
}
