/*
 * platDialog.h --
 *
 *    Dialogs of the window model (platform/platWindow.h): a dialog is a
 *    window of the dialog class made from a template held as a record,
 *    whose controls are child windows of the system classes
 *    (platform/platControls.h) or of any registered class.
 *
 *    - Units: the template's dialog units become pixels with fixed base
 *      units of the dialog font: x = du * 6 / 4, y = du * 13 / 8.
 *    - The dialog procedure (DLGPROC) answers TRUE for a message it
 *      handled; the result of such a message is what it set with
 *      PlatDlg_SetMsgResult (DWLP_MSGRESULT), 0 otherwise. Messages it
 *      leaves go to PlatDlg_DefProc.
 *    - WM_INITDIALOG (wParam the first control with WS_TABSTOP, lParam
 *      the caller's parameter) comes once the controls exist, with the
 *      dialog font given to each (WM_SETFONT); a TRUE answer gives the
 *      focus to that control, FALSE leaves the focus where the procedure
 *      put it.
 *    - PlatDlg_DefProc: WM_CLOSE sends WM_COMMAND IDCANCEL; DM_GETDEFID
 *      gives the default push button's id (IDOK without one); WM_GETFONT
 *      the dialog font; the rest as PlatWnd_DefProc.
 *    - Keys (PlatDlg_IsDialogMessage, used by the modal loop and by the
 *      input driver below): unless the focused control answers
 *      WM_GETDLGCODE with DLGC_WANTALLKEYS, Enter sends WM_COMMAND of the
 *      focused push button or the default id, Escape WM_COMMAND IDCANCEL
 *      (with the Cancel button's window when there is one), and Tab (when
 *      the control does not want it) moves the focus to the next or, with
 *      Shift held, the previous enabled visible control with WS_TABSTOP.
 *      Other keys and all characters go to the focused window.
 *    - A modal run (DialogBoxIndirectParam) disables the owner, runs its
 *      own message loop until PlatDlg_End, destroys the dialog, enables
 *      the owner again and gives its result. A dialog made with WS_CHILD
 *      is a child page of its parent (CreateDialogIndirectParam); without
 *      it a modeless pop-up owned by the parent.
 *    - The input driver of tests sends key presses, characters and mouse
 *      input as the system would and then serves what they posted; a
 *      script set with PlatDlg_SetModalScript runs inside every modal run
 *      once the dialog is initialised, and a run whose dialog its script
 *      left open ends with -1 when nothing remains to be served, so that
 *      a test never waits for input that will not come.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platControls.h"
#include "platform/platWindow.h"

inline constexpr int32_t IDOK = 1;
inline constexpr int32_t IDCANCEL = 2;

inline constexpr uint32_t DS_MODALFRAME = 0x80;
inline constexpr uint32_t DS_SETFONT = 0x40;
inline constexpr uint32_t DS_CENTER = 0x0800;
inline constexpr uint32_t DS_CONTROL = 0x0400;
inline constexpr uint32_t WS_CAPTION = 0x00C00000u;
inline constexpr uint32_t DM_GETDEFID = 0x0400; /* WM_USER */
inline constexpr uint32_t DC_HASDEFID = 0x534B;

/* One control of a dialog template; place and size in dialog units. */
struct PlatDlgItemTemplate {
   int32_t id;
   std::string className;
   uint32_t style;   /* WS_CHILD | WS_VISIBLE are added */
   int32_t x, y, cx, cy;
   std::string text;
};

/* A dialog template (DLGTEMPLATE with its items). */
struct PlatDlgTemplate {
   std::string caption;
   std::u16string fontFace;   /* the dialog font's face; the metrics are fixed */
   int32_t pointSize = 8;
   uint32_t style = 0;
   int32_t x = 0, y = 0, cx = 0, cy = 0;
   std::vector<PlatDlgItemTemplate> items;
};

/* Dialog units to pixels. */
inline int32_t PlatDlg_UnitsToX(int32_t du) { return du * 6 / 4; }
inline int32_t PlatDlg_UnitsToY(int32_t du) { return du * 13 / 8; }

/* A dialog procedure: TRUE for a message it handled. */
typedef intptr_t (*PlatDlgProc)(PlatHwnd hwnd, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);

/* Keeps a template under a resource id for the process (a later one replaces it). */
void PlatDlg_AddTemplate(uint32_t id, const PlatDlgTemplate &dialogTemplate);
/* The template kept under the id; NULL with 1813 when there is none. */
const PlatDlgTemplate *PlatDlg_FindTemplate(uint32_t id);

/* CreateDialogIndirectParam: a child page (template style WS_CHILD) or a modeless dialog; 0 on failure. */
PlatHwnd PlatDlg_Create(const PlatDlgTemplate *dialogTemplate, PlatHwnd parent, PlatDlgProc proc,
                        intptr_t initParam);
/* DialogBoxIndirectParam: the result given to PlatDlg_End; -1 when the dialog cannot be made. */
intptr_t PlatDlg_RunModal(const PlatDlgTemplate *dialogTemplate, PlatHwnd owner,
                          PlatDlgProc proc, intptr_t initParam);
/* EndDialog: ends the modal run with the result (a modeless dialog is destroyed). False with 1400. */
bool PlatDlg_End(PlatHwnd dialog, intptr_t result);
/* SetWindowLongPtr(DWLP_MSGRESULT). */
void PlatDlg_SetMsgResult(PlatHwnd dialog, intptr_t result);
/* DefDlgProc (above). */
intptr_t PlatDlg_DefProc(PlatHwnd dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
/* Whether the window is a dialog of this model. */
bool PlatDlg_IsDialog(PlatHwnd hwnd);
/* The dialog's keyboard handling of a key (above); true when the dialog took it. */
bool PlatDlg_HandleKey(PlatHwnd dialog, uint32_t vk, bool shift);

/* ---- The input driver of tests ------------------------------------- */

/* A key pressed and released on the focused window (after the dialog's key handling). */
void PlatInput_Key(uint32_t vk);
/* The same with Shift held (Shift+Tab). */
void PlatInput_ShiftKey(uint32_t vk);
/* A character to the focused window (WM_CHAR, lParam 1). */
void PlatInput_Char(char16_t ch);
/* Each character of a text in turn. */
void PlatInput_Type(const std::u16string &text);
/* Mouse input at a client point of the window. */
void PlatInput_MouseMove(PlatHwnd hwnd, int32_t x, int32_t y);
void PlatInput_ButtonDown(PlatHwnd hwnd, int32_t x, int32_t y);
void PlatInput_ButtonUp(PlatHwnd hwnd, int32_t x, int32_t y);
/* A press and release (a click), and a double click (press, release, WM_LBUTTONDBLCLK, release). */
void PlatInput_Click(PlatHwnd hwnd, int32_t x, int32_t y);
void PlatInput_DoubleClick(PlatHwnd hwnd, int32_t x, int32_t y);
/* Serves the calling thread's posted messages and paints until none is left (bounded). */
void PlatInput_Pump(void);

/* The script run in each modal run once the dialog is initialised (NULL: none). */
typedef void (*PlatDlgScript)(void *context, PlatHwnd dialog);
void PlatDlg_SetModalScript(PlatDlgScript script, void *context);
