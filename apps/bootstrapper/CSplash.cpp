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
#include "platform/platResource.h"
#include "platform/platThread.h"
#include "platform/platWindow.h"

namespace {

constexpr uint32_t CS_VREDRAW = 0x0001;
constexpr uint32_t CS_HREDRAW = 0x0002;
const char kClassName[] = "CSplash";

constexpr uint32_t kBitmapId = 130;
constexpr uint32_t kIconId = 129;

/*
 * The installer's picture resources: bitmap 130, one 24-bit pixel of red
 * 103, green 152, blue 199 (BITMAPINFOHEADER, then the pixel's row padded
 * to 4 bytes), and icon group 129. Added once unless present already.
 */
void
AddPictureResources()
{
   static std::once_flag once;
   std::call_once(once, [] {
      if (PlatResource_Find(nullptr, PlatResource_Id(kBitmapId), PlatResource_Id(2)) == nullptr) {
         const uint8_t bitmap[44] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                                     0,  0, 0, 0, 4, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,
                                     0,  0, 0, 0, 0, 0, 0, 0, 199, 152, 103, 0};
         PlatResource_Add(PlatResource_Id(2), PlatResource_Id(kBitmapId), bitmap, sizeof bitmap);
      }
      if (PlatResource_Find(nullptr, PlatResource_Id(kIconId),
                            PlatResource_Id(PLAT_RT_GROUP_ICON)) == nullptr) {
         const uint8_t group[6] = {0, 0, 1, 0, 0, 0};   /* an icon directory of no images */
         PlatResource_Add(PlatResource_Id(PLAT_RT_GROUP_ICON), PlatResource_Id(kIconId), group,
                          sizeof group);
      }
   });
}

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
   AddPictureResources();
   bitmap_ = PlatGdi_LoadBitmap(PlatResource_Id(kBitmapId));
}

CSplash::~CSplash()
{
   Stop();
   if (bitmap_ != 0) {
      PlatGdi_DeleteObject(bitmap_);
   }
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
   /* A topmost pop-up (WS_EX_TOPMOST | WS_POPUP | WS_CLIPCHILDREN), hidden
    * until its first paint places it. */
   uintptr_t hwnd = PlatWnd_CreateEx(kClassName, caption.c_str(), WS_POPUP, 0, 0, 1, 1, 0);
   if (hwnd == 0) {
      PlatWnd_UnregisterClass(kClassName);
      return;
   }
   PlatWnd_SetPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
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
   PlatWnd_Post(hwnd, WM_PAINT, 0, 0);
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
   int32_t width = 0, height = 0;
   PlatGdi_GetBitmapSize(bitmap_, &width, &height);
   if (!PlatWnd_IsVisible(window_)) {
      /* The window takes the bitmap's size at the centre of the work area. */
      PlatRect area;
      if (!PlatSys_GetWorkArea(&area)) {
         area = PlatRect{0, 0, PlatSys_GetSystemMetrics(0), PlatSys_GetSystemMetrics(1)};
      }
      int32_t cx = (area.right - area.left) / 2;
      int32_t cy = (area.bottom - area.top) / 2;
      PlatWnd_SetPos(window_, 0, cx - width / 2, cy - height / 2, width, height,
                     SWP_NOZORDER | SWP_SHOWWINDOW);
      PlatWnd_Show(window_, SW_SHOWNOACTIVATE);
      PlatWnd_SetForeground(window_);
   }
   if (textRect_[3] == -1) {
      textRect_[0] = 8;
      textRect_[1] = height - 33;
      textRect_[2] = width - 8;
      textRect_[3] = height - 3;
   }
   PlatPaint paint;
   PlatDc dc = PlatWnd_BeginPaint(window_, &paint);
   if (dc == 0) {
      return;
   }
   PlatGdi_SetBkMode(dc, PLATGDI_TRANSPARENT);
   PlatGdi_DrawStateBitmap(dc, bitmap_, 0, 0);
   PlatFont font = PlatGdi_CreatePointFont(fontFace_.c_str(), fontSize_);
   PlatGdi_SetTextColor(dc, textColour_);
   PlatGdi_SelectFont(dc, font);
   PlatRect rect{textRect_[0], textRect_[1], textRect_[2], textRect_[3]};
   PlatGdi_DrawText(dc, text_.c_str(), -1, &rect, DT_NOPREFIX | DT_WORDBREAK | DT_VCENTER);
   paintedText_ = text_;
   paints_++;
   PlatWnd_EndPaint(window_, &paint);
   PlatGdi_DeleteObject(font);
}

void
CSplash::SetText(const CString &text)
{
   std::lock_guard<std::recursive_mutex> guard(lock_);
   text_ = text;
   if (thread_.joinable() && window_ != 0) {
      PlatWnd_InvalidateRect(window_, nullptr, false);
      PlatWnd_Post(window_, WM_PAINT, 0, 0);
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
