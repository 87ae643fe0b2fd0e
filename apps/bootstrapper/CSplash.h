/*
 * CSplash.h --
 *
 *    The progress window of the pack, extract and list commands: a pop-up
 *    window of class "CSplash" on a thread of its own (its own message
 *    loop), showing one line of text, kept for at least three seconds once
 *    started. Silent runs make no thread and no window.
 *
 *      not started --Start (thread, window ready within 5 s, else fatal 1)-->
 *      running --Stop (after 3 s since Start; WM_QUIT)--> stopped
 *
 *    The lock guards every field; the owning command calls Start, SetText
 *    and Stop, the window thread paints.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bootstrapper/CString.h"
#include "platform/platGdi.h"

class CSplash {
public:
   CSplash(bool silent, void *parent, void *instance);
   ~CSplash();
   CSplash(const CSplash &) = delete;
   CSplash &operator=(const CSplash &) = delete;

   void Start();
   void SetText(const CString &text);
   void Stop();

   /* Observers for tests: whether the window thread runs, the window, and
    * the text and rectangle of the last paint. */
   bool IsRunning();
   uintptr_t GetWindow();
   CString GetPaintedText();
   void GetTextRect(int32_t rect[4]);
   int GetPaintCount();


private:
   static intptr_t SplashWndProc(uintptr_t hwnd, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam);
   void SplashThreadProc();
   void Paint();

   std::recursive_mutex lock_;
   std::thread thread_;
   uint32_t threadId_ = 0;
   std::mutex readyMutex_;
   std::condition_variable ready_;
   bool readySet_ = false;
   uintptr_t readyWindow_ = 0;
   uint32_t readyThreadId_ = 0;
   int64_t startTime_ = 0;
   std::chrono::steady_clock::time_point startClock_;
   uintptr_t window_ = 0;
   void *parent_;
   void *instance_;
   CString caption_ = u"Pelqar Setup";
   CString text_;
   int32_t textRect_[4] = {-1, -1, -1, -1};
   CString fontFace_ = u"Tahoma";
   int32_t fontSize_ = 50;
   uint32_t textColour_ = 0x00646464;
   bool silent_;
   PlatBitmap bitmap_ = 0;   /* resource 130; its size is the window's */

   CString paintedText_;
   int paints_ = 0;
};
