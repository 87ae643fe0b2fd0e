/*
 * CHtmlDialog.h --
 *
 *    The window the installer's HTML pages run in: a dialog window of the
 *    platform's window model (so that ShowWindow, SetWindowTextW,
 *    BringWindowToTop, RedrawWindow and IsDialogMessageW on its handle
 *    work as callers expect) shown through a page host (htmlPageHost.h)
 *    that the dialog keeps in step with the window from Pump. Made, driven
 *    and deleted by the UI thread of CHtmlUI; all of its code runs there.
 *
 *    The page-loaded event is reset when a navigation starts and set when
 *    a document has completed; the names of the page functions found are
 *    cached per document. The bridge: a page sets attributes on one of
 *    the eight "DEX_" elements and clicks it; OnClick runs its handler,
 *    which writes its answer into the element before the click returns.
 *
 *    The dialog shows nothing but the built-in empty page and files below
 *    the package manager's output directory (where the payload's pages
 *    are extracted): any other navigation is refused and logged, and the
 *    handlers answer only while such a document is loaded, since
 *    DEX_RunCode runs Lua with the installer's rights.
 *
 *    A fatal error inside a handler never unwinds into the engine: it is
 *    logged and handed to the owner (CHtmlUI::KeepFatal), which raises it
 *    on the thread that waits for the sequence.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "bootstrapper/CString.h"
#include "bootstrapper/htmlPageHost.h"
#include "platform/platEvent.h"

class CHtmlUI;
struct lua_State;

class CHtmlDialog {
public:
   /* Resources of the dialog. */
   enum : int { IDD_HTML_DIALOG = 102, IDR_EMPTY_PAGE = 131 };
   /* Posted to the UI thread: a document completed; a sequence ended
    * (wParam the exit code, lParam the data code). */
   enum : uint32_t { MSG_SEQUENCE_DONE = 0x80C9, MSG_PAGE_LOADED = 0x80CA };

   explicit CHtmlDialog(CHtmlUI *owner);
   ~CHtmlDialog();
   CHtmlDialog(const CHtmlDialog &) = delete;
   CHtmlDialog &operator=(const CHtmlDialog &) = delete;

   void SetHtmlResource(int id) { htmlResource_ = id; }
   /* Creates the modeless dialog of the template (hidden) and loads the
    * HTML resource; false when no window or page host can be made, with
    * the reason in GetFailure. */
   bool Create(int templateId, uintptr_t parent);
   const CString &GetFailure() const { return failure_; }
   uintptr_t GetHwnd() const { return hwnd_; }
   PlatHandle GetPageLoadedEvent() const { return pageLoaded_; }

   void NavigateToFile(const CString &path);
   void CallJScript(const CString &function, const std::vector<CString> &arguments);
   void RunJScript(const CString &function, const CString &argument);

   void SetSequenceState(lua_State *state) { sequenceState_ = state; }
   lua_State *GetSequenceState() const { return sequenceState_; }

   /* Keeps the page host in step with the window and runs one pass of
    * the engine's loop. */
   void Pump();

   /* Called by the page host (htmlPageHost.h). */
   bool AllowNavigation(const CString &address);
   void OnNavigationStarted();
   void OnDocumentComplete(const CString &address);
   void OnClick(const CString &elementId, IHtmlElement &element);

   /* The eight handlers. */
   void GetSetting(IHtmlElement &element);
   void SaveSetting(IHtmlElement &element);
   void GetDriveList(IHtmlElement &element);
   void GetFolderList(IHtmlElement &element);
   void SignalComplete(IHtmlElement &element);
   void RunCode(IHtmlElement &element);
   void Log(IHtmlElement &element);
   void SetWindowTitle(IHtmlElement &element);

   /* Whether address is the built-in page or a file below the output
    * directory (a file URL or a path; a query or fragment is ignored). */
   static bool IsPayloadAddress(const CString &address);

private:
   /* Whether a handler may use the settings now (during a sequence);
    * otherwise the warning line for key. */
   bool SettingsReachable(const char16_t *handler, const CString &key);
   static intptr_t WindowProc(uintptr_t hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

   CHtmlUI *owner_;
   int htmlResource_ = 0;
   uintptr_t hwnd_ = 0;
   std::unique_ptr<IHtmlPageHost> host_;
   PlatHandle pageLoaded_ = 0;
   lua_State *sequenceState_ = nullptr;
   std::unordered_set<CString> functions_;   /* found on the current document */
   CString address_;                         /* of the current document */
   bool payloadDocument_ = false;            /* address_ passes IsPayloadAddress */
   /* What the page host shows, to follow the window's changes. */
   bool shownVisible_ = false;
   std::string shownTitle_;
   uint32_t shownRaises_ = 0;
   CString failure_;   /* why Create failed */
};
