/*
 * platWndLib.h --
 *
 *    A small C++ window library over the window model (platform/
 *    platWindow.h, platform/platDialog.h) for the class-based programs:
 *
 *    - PlatWindowImpl: a window object with one message handler,
 *      ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId),
 *      which answers true for a message it handled (result set) and false
 *      to let the default run: the base class's procedure for a
 *      superclass (a class registered over a system class), the window's
 *      earlier procedure for a subclassed window, PlatWnd_DefProc
 *      otherwise. mapId is 0 for the object's own window.
 *    - PlatContainedWindow: a window of a system class owned by another
 *      object, whose messages reach the owner's handler first with the
 *      contained window's map id (its "alternate message map").
 *    - PlatDialogImpl: a dialog object over a template, run modally or
 *      made as a child page; its handler answers the dialog's messages.
 *    - Final message: once a window of a PlatWindowImpl has had
 *      WM_NCDESTROY, OnFinalMessage runs (an object may delete itself
 *      there).
 *    - Reflection: PlatWndLib_ReflectNotifications hands WM_COMMAND,
 *      WM_NOTIFY, WM_DRAWITEM, WM_MEASUREITEM and WM_DELETEITEM back to
 *      the child that sent them, as the message plus OCM__BASE.
 *    - PlatBitmapButton: an owner-drawn button that draws the image of its
 *      state from a shared image list (a state without an image of its
 *      own falls back to the normal one), its edges and its focus, keeps
 *      its tool-tip text, and sends BN_CLICKED when released over it.
 *
 *    Everything runs on the thread that owns the windows.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/platDialog.h"
#include "platform/platImageList.h"
#include "platform/platWindow.h"

/* The object every library window answers through. */
class PlatMessageMap {
public:
   virtual ~PlatMessageMap() = default;
   virtual bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam, intptr_t &result, uint32_t mapId) = 0;
};

class PlatWindowImpl : public PlatMessageMap {
public:
   PlatWindowImpl() = default;
   PlatWindowImpl(const PlatWindowImpl &) = delete;
   PlatWindowImpl &operator=(const PlatWindowImpl &) = delete;
   ~PlatWindowImpl() override;

   /*
    * Registers className (once) over baseClass (NULL: a class of its own)
    * and makes a window of it; 0 when it cannot be made.
    */
   PlatHwnd Create(const char *className, const char *baseClass, PlatHwnd parent,
                   const PlatRect &rect, const char *text, uint32_t style, int32_t id = 0);
   /* Subclasses an existing window; false when it is bound already. */
   bool SubclassWindow(PlatHwnd hwnd);
   /* Gives the window back its earlier procedure. */
   PlatHwnd UnsubclassWindow();

   /* The default processing of the current message. */
   intptr_t DefWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
   /* Called after the window's last message; the window handle is 0 by then. */
   virtual void OnFinalMessage(PlatHwnd hwnd);

   PlatHwnd m_hWnd = 0;

private:
   friend intptr_t PlatWndLibThunk(PlatHwnd, uint32_t, uintptr_t, intptr_t);
   PlatWndProc m_superProc = nullptr;   /* the default: base class or earlier procedure */
};

class PlatContainedWindow {
public:
   PlatContainedWindow(PlatMessageMap *owner, uint32_t mapId) : m_owner(owner), m_mapId(mapId) {}
   PlatContainedWindow(const PlatContainedWindow &) = delete;
   PlatContainedWindow &operator=(const PlatContainedWindow &) = delete;

   /* Makes a window of the system class as a child of the parent, bound to the owner's map. */
   PlatHwnd Create(const char *className, PlatHwnd parent, const PlatRect &rect,
                   const char *text, uint32_t style, int32_t id = 0);
   /* Binds an existing window. */
   bool SubclassWindow(PlatHwnd hwnd);
   intptr_t DefWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);

   PlatHwnd m_hWnd = 0;

private:
   friend intptr_t PlatWndLibContainedThunk(PlatHwnd, uint32_t, uintptr_t, intptr_t);
   PlatMessageMap *m_owner;
   uint32_t m_mapId;
   PlatWndProc m_superProc = nullptr;
};

class PlatDialogImpl : public PlatMessageMap {
public:
   PlatDialogImpl() = default;
   PlatDialogImpl(const PlatDialogImpl &) = delete;
   PlatDialogImpl &operator=(const PlatDialogImpl &) = delete;
   ~PlatDialogImpl() override = default;

   /* Runs the dialog of the template modally; the result of EndDialog, -1 when it cannot run. */
   intptr_t DoModal(const PlatDlgTemplate *dialogTemplate, PlatHwnd owner, intptr_t initParam = 0);
   /* Makes the dialog (a child page when the template has WS_CHILD). */
   PlatHwnd Create(const PlatDlgTemplate *dialogTemplate, PlatHwnd parent, intptr_t initParam = 0);
   bool EndDialog(intptr_t result);

   PlatHwnd m_hWnd = 0;

private:
   friend intptr_t PlatWndLibDialogThunk(PlatHwnd, uint32_t, uintptr_t, intptr_t);
};

/*
 * Sends a notice back to the child that sent it (the message plus
 * OCM__BASE); true with its result when the message is one that is
 * reflected and its child exists.
 */
bool PlatWndLib_ReflectNotifications(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam, intptr_t &result);

/* Bitmap-button extended styles. */
inline constexpr uint32_t BMPBTN_AUTO3D_SINGLE = 0x00000004;
inline constexpr uint32_t BMPBTN_SHAREIMAGELISTS = 0x00000008;

class PlatBitmapButton : public PlatWindowImpl {
public:
   enum { kNormal = 0, kPushed = 1, kFocusOrHover = 2, kDisabled = 3, kStates = 4 };

   explicit PlatBitmapButton(uint32_t extendedStyle = BMPBTN_AUTO3D_SINGLE)
      : m_extendedStyle(extendedStyle)
   {
   }
   ~PlatBitmapButton() override;
   /* Takes over a button of a dialog (its style becomes owner-drawn). */
   bool SubclassWindow(PlatHwnd hwnd);
   void SetImageList(PlatImageList imageList) { m_imageList = imageList; }
   /* The image of each state; -1 leaves a state without an image of its own. */
   void SetImages(int32_t normal, int32_t pushed = -1, int32_t focus = -1, int32_t disabled = -1);
   void SetToolTipText(const std::u16string &text) { m_toolTip = text; }
   const std::u16string &GetToolTipText() const { return m_toolTip; }
   /* The image drawn for the state (the normal image when the state has none). */
   int32_t ImageOf(int state) const;

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

private:
   void Draw(const PlatDrawItem &item);

   uint32_t m_extendedStyle;
   PlatImageList m_imageList = 0;
   int32_t m_images[kStates] = {-1, -1, -1, -1};
   std::u16string m_toolTip;
};
