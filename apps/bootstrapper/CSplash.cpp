/*
 * CSplash.cpp --
 *
 *    The progress window's thread, window procedure and painting.
 */
#include "bootstrapper/CSplash.h"

#include <ctime>
#include <map>

#include "bootstrapper/CFatalException.h"
#include "platform/platError.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

constexpr uint32_t CS_VREDRAW = 0x0001;
constexpr uint32_t CS_HREDRAW = 0x0002;
const char kClassName[] = "CSplash";

/* The window's user data: its CSplash. */
std::mutex gWindowsLock;
std::map<uintptr_t, CSplash *> gWindows;

CSplash *
SplashOf(uintptr_t hwnd)
{
   std::lock_guard<std::mutex> guard(gWindowsLock);
   auto it = gWindows.find(hwnd);
   return it != gWindows.end() ? it->second : nullptr;
}

}  // namespace

CSplash::CSplash(bool silent, void *parent, void *instance)
   : parent_(parent), instance_(instance), silent_(silent)
{
}

CSplash::~CSplash()
{
   Stop();
}

void
CSplash::Start()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   if (thread_.joinable() || silent_) {
      return;
   }
   {
      std::lock_guard<std::mutex> r(readyMutex_);
      readySet_ = false;
   }
   thread_ = std::thread([this] { SplashThreadProc(); });
   std::unique_lock<std::mutex> r(readyMutex_);
   if (!ready_.wait_for(r, std::chrono::milliseconds(5000), [this] { return readySet_; })) {
      r.unlock();
      uint32_t err = PlatError_GetLast();
      thread_.join();   /* the thread ended when its window could not be made */
      throw CFatalException(1, err);
   }
   window_ = readyWindow_;
   threadId_ = readyThreadId_;
   r.unlock();
   startTime_ = static_cast<int64_t>(std::time(nullptr));
   startClock_ = std::chrono::steady_clock::now();
}

void
CSplash::SplashThreadProc()
{
   PlatWndClass windowClass{kClassName, SplashWndProc, CS_HREDRAW | CS_VREDRAW,
                            static_cast<PlatBrush>(COLOR_WINDOW + 1)};
   if (!PlatWnd_RegisterClassEx(&windowClass)) {
      return;
   }
   std::string caption = CStr::ToUtf8(caption_);
   uintptr_t hwnd = PlatWnd_CreateEx(kClassName, caption.c_str(), WS_POPUP | WS_VISIBLE, 0, 0, 1,
                                     1, 0);
   if (hwnd == 0) {
      PlatWnd_UnregisterClass(kClassName);
      return;
   }
   {
      std::lock_guard<std::mutex> guard(gWindowsLock);
      gWindows[hwnd] = this;
   }
   PlatMsg msg;
   PlatMsg_Peek(&msg, 0, 0, 0, 0);
   {
      /* Start holds the lock while it waits: the window goes to it here. */
      std::lock_guard<std::mutex> r(readyMutex_);
      readyWindow_ = hwnd;
      readyThreadId_ = PlatThread_GetCurrentId();
      readySet_ = true;
   }
   ready_.notify_all();
   PlatWnd_InvalidateRect(hwnd, nullptr, false);
   int got;
   while ((got = PlatMsg_Get(&msg, 0, 0, 0)) != 0) {
      if (got == -1) {
         continue;
      }
      PlatWnd_Dispatch(&msg);
   }
   {
      std::lock_guard<std::mutex> guard(gWindowsLock);
      gWindows.erase(hwnd);
   }
   PlatWnd_Destroy(hwnd);
   PlatWnd_UnregisterClass(kClassName);
}

intptr_t
CSplash::SplashWndProc(uintptr_t hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_PAINT) {
      CSplash *splash = SplashOf(hwnd);
      if (splash != nullptr) {
         splash->Paint();
         PlatWnd_ValidateRect(hwnd, nullptr);
         return 0;
      }
   }
   return PlatWnd_DefProc(hwnd, message, wParam, lParam);
}

void
CSplash::Paint()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   if (window_ == 0) {
      return;
   }
   const int32_t width = kBitmapWidth;
   const int32_t height = kBitmapHeight;
   if (textRect_[3] == -1) {
      textRect_[0] = 8;
      textRect_[1] = height - 33;
      textRect_[2] = width - 8;
      textRect_[3] = height - 3;
   }
   PlatPaint paint;
   if (PlatWnd_BeginPaint(window_, &paint) == 0) {
      return;
   }
   paintedText_ = text_;
   paints_++;
   PlatWnd_EndPaint(window_, &paint);
}

void
CSplash::SetText(const CString &text)
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   text_ = text;
   if (thread_.joinable() && window_ != 0) {
      PlatWnd_InvalidateRect(window_, nullptr, false);
   }
}

void
CSplash::Stop()
{
   std::unique_lock<std::recursive_mutex> guard(lock_);
   std::thread thread;
   if (thread_.joinable()) {
      while (std::chrono::steady_clock::now() - startClock_ < std::chrono::seconds(3)) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      PlatMsg_PostThreadMessage(threadId_, WM_QUIT, 0, 0);
      thread = std::move(thread_);
   }
   window_ = 0;
   threadId_ = 0;
   guard.unlock();
   if (thread.joinable()) {
      thread.join();   /* a paint in progress finishes first */
   }
}

bool
CSplash::IsRunning()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   return thread_.joinable();
}

uintptr_t
CSplash::GetWindow()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   return window_;
}

CString
CSplash::GetPaintedText()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   return paintedText_;
}

void
CSplash::GetTextRect(int32_t rect[4])
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   for (int i = 0; i < 4; i++) {
      rect[i] = textRect_[i];
   }
}

int
CSplash::GetPaintCount()
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   return paints_;
}
