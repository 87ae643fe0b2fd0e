/*
 * platControls.h --
 *
 *    The system controls of the window model (platform/platWindow.h) as
 *    models that answer their messages: "STATIC", "BUTTON", "EDIT" and
 *    "LISTBOX". They are registered with the window model the first time
 *    a window is made or a class procedure is asked for, so that a program
 *    creates them by name as it would on Windows and may superclass or
 *    subclass them. Nothing is rendered: a control keeps its state (text,
 *    selection, rows, check and pressed state), tells its parent what the
 *    system would (WM_COMMAND notices, WM_DRAWITEM, WM_MEASUREITEM,
 *    WM_DELETEITEM) and tests read the state back through the messages.
 *    The drop-down list "COMBOBOX" is in platform/platTreeView.h, the
 *    status bar in platform/platStatusBar.h.
 *
 *    - "STATIC": a text; WM_GETDLGCODE gives DLGC_STATIC. With SS_ICON it
 *      holds an icon (STM_SETICON gives the one it had, STM_GETICON).
 *      Painting sends the parent WM_CTLCOLORSTATIC (the context and the
 *      control), as the system does before it draws a static; the
 *      brush answered is kept (PlatCtl_GetStaticBrush).
 *    - "BUTTON": push and default push buttons, check boxes (auto ones
 *      toggle), owner-drawn buttons (WM_DRAWITEM to the parent when
 *      painted, with ODS_SELECTED while pressed). A left button pressed
 *      on it takes the focus and presses it; released over it, it sends
 *      BN_CLICKED; BM_CLICK does both; Space clicks the focused button.
 *    - "EDIT": the window text is the edit text. Characters go in at the
 *      caret over the selection (ES_NUMBER refuses other than digits with
 *      a beep; EM_LIMITTEXT bounds the length; ES_READONLY refuses every
 *      change with a beep), Backspace, Delete, Left,
 *      Right, Home and End act on the caret and the selection; every
 *      change sends EN_UPDATE and then EN_CHANGE to the parent, the focus
 *      EN_SETFOCUS and EN_KILLFOCUS. ES_PASSWORD gives '*' as the
 *      password character (EM_GETPASSWORDCHAR). A text set from outside
 *      (SetWindowText) puts the caret at 0 without notices.
 *    - "LISTBOX": rows of text (with LBS_HASSTRINGS, or when not owner
 *      drawn) or of item data only (owner drawn without strings), heights
 *      measured at insertion with WM_MEASUREITEM for LBS_OWNERDRAWVARIABLE
 *      (the item height otherwise, 16 pixels until set); WM_DELETEITEM for
 *      every row of an owner-drawn list that goes; WM_DRAWITEM for each
 *      row when an owner-drawn list paints; a click or Up and Down select
 *      a row and, with LBS_NOTIFY, send LBN_SELCHANGE (a click on a row
 *      always does, a key only when the selection moved; LBN_DBLCLK on a
 *      double click). LB_FINDSTRINGEXACT compares without regard to case
 *      (item data of a list without strings). Rows start at the top of the
 *      client area (no scrolling is modelled).
 *
 *    Strings of the list messages are UTF-16 (char16_t), as the program
 *    passes them.
 */
#pragma once

#include <cstdint>

#include "platform/platWindow.h"

/* WM_GETDLGCODE answers. */
inline constexpr uint32_t DLGC_WANTARROWS = 0x0001;
inline constexpr uint32_t DLGC_WANTTAB = 0x0002;
inline constexpr uint32_t DLGC_WANTALLKEYS = 0x0004;
inline constexpr uint32_t DLGC_HASSETSEL = 0x0008;
inline constexpr uint32_t DLGC_DEFPUSHBUTTON = 0x0010;
inline constexpr uint32_t DLGC_UNDEFPUSHBUTTON = 0x0020;
inline constexpr uint32_t DLGC_WANTCHARS = 0x0080;
inline constexpr uint32_t DLGC_STATIC = 0x0100;
inline constexpr uint32_t DLGC_BUTTON = 0x2000;

/* Static styles and messages; the parent's colour notice of statics. */
inline constexpr uint32_t SS_ICON = 0x0003;
inline constexpr uint32_t SS_TYPEMASK = 0x001F;
inline constexpr uint32_t STM_SETICON = 0x0170;
inline constexpr uint32_t STM_GETICON = 0x0171;
inline constexpr uint32_t WM_CTLCOLORSTATIC = 0x0138;

/* The brush the parent answered to the static's last WM_CTLCOLORSTATIC (0 before any). */
uintptr_t PlatCtl_GetStaticBrush(PlatHwnd hwnd);

/* Button styles, messages and notices. */
inline constexpr uint32_t BS_PUSHBUTTON = 0x0;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32_t BS_CHECKBOX = 0x2;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x3;
inline constexpr uint32_t BS_OWNERDRAW = 0xB;
inline constexpr uint32_t BS_TYPEMASK = 0xF;
inline constexpr uint32_t BM_GETCHECK = 0x00F0;
inline constexpr uint32_t BM_SETCHECK = 0x00F1;
inline constexpr uint32_t BM_GETSTATE = 0x00F2;
inline constexpr uint32_t BM_SETSTATE = 0x00F3;
inline constexpr uint32_t BM_SETSTYLE = 0x00F4;
inline constexpr uint32_t BM_CLICK = 0x00F5;
inline constexpr uint32_t BST_UNCHECKED = 0;
inline constexpr uint32_t BST_CHECKED = 1;
inline constexpr uint32_t BST_PUSHED = 4;
inline constexpr uint32_t BN_CLICKED = 0;

/* Edit styles, messages and notices. */
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_PASSWORD = 0x0020;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32_t ES_READONLY = 0x0800;   /* typing, Backspace and Delete beep and change nothing */
inline constexpr uint32_t ES_WANTRETURN = 0x1000;   /* a multi-line edit here always takes Enter */
inline constexpr uint32_t ES_NUMBER = 0x2000;
inline constexpr uint32_t EM_GETSEL = 0x00B0;
inline constexpr uint32_t EM_SETSEL = 0x00B1;
inline constexpr uint32_t EM_SCROLLCARET = 0x00B7;
inline constexpr uint32_t EM_LIMITTEXT = 0x00C5;
inline constexpr uint32_t EM_SETPASSWORDCHAR = 0x00CC;
inline constexpr uint32_t EM_GETPASSWORDCHAR = 0x00D2;
inline constexpr uint32_t EM_SETMARGINS = 0x00D3;
inline constexpr uint32_t EM_GETMARGINS = 0x00D4;
inline constexpr uint32_t EC_LEFTMARGIN = 0x0001;
inline constexpr uint32_t EC_RIGHTMARGIN = 0x0002;
inline constexpr uint32_t EN_SETFOCUS = 0x0100;
inline constexpr uint32_t EN_KILLFOCUS = 0x0200;
inline constexpr uint32_t EN_CHANGE = 0x0300;
inline constexpr uint32_t EN_UPDATE = 0x0400;

/* List-box styles, messages and notices. */
inline constexpr uint32_t LBS_NOTIFY = 0x0001;
inline constexpr uint32_t LBS_SORT = 0x0002;
inline constexpr uint32_t LBS_OWNERDRAWFIXED = 0x0010;
inline constexpr uint32_t LBS_OWNERDRAWVARIABLE = 0x0020;
inline constexpr uint32_t LBS_HASSTRINGS = 0x0040;
inline constexpr uint32_t LBS_NOINTEGRALHEIGHT = 0x0100;
inline constexpr uint32_t LB_ADDSTRING = 0x0180;
inline constexpr uint32_t LB_INSERTSTRING = 0x0181;
inline constexpr uint32_t LB_DELETESTRING = 0x0182;
inline constexpr uint32_t LB_RESETCONTENT = 0x0184;
inline constexpr uint32_t LB_SETCURSEL = 0x0186;
inline constexpr uint32_t LB_GETCURSEL = 0x0188;
inline constexpr uint32_t LB_GETTEXT = 0x0189;
inline constexpr uint32_t LB_GETTEXTLEN = 0x018A;
inline constexpr uint32_t LB_GETCOUNT = 0x018B;
inline constexpr uint32_t LB_SELECTSTRING = 0x018C;
inline constexpr uint32_t LB_DIR = 0x018D;
inline constexpr uint32_t LB_GETTOPINDEX = 0x018E;
inline constexpr uint32_t LB_FINDSTRING = 0x018F;
inline constexpr uint32_t LB_SETTOPINDEX = 0x0197;
inline constexpr uint32_t LB_GETITEMRECT = 0x0198;
inline constexpr uint32_t LB_GETITEMDATA = 0x0199;
inline constexpr uint32_t LB_SETITEMDATA = 0x019A;
inline constexpr uint32_t LB_SETITEMHEIGHT = 0x01A0;
inline constexpr uint32_t LB_GETITEMHEIGHT = 0x01A1;
inline constexpr uint32_t LB_FINDSTRINGEXACT = 0x01A2;
inline constexpr uint32_t LB_SETLOCALE = 0x01A5;
inline constexpr uint32_t LB_GETLOCALE = 0x01A6;
inline constexpr uint32_t LB_ITEMFROMPOINT = 0x01A9;
inline constexpr uint32_t LBN_SELCHANGE = 1;
inline constexpr uint32_t LBN_DBLCLK = 2;
inline constexpr intptr_t LB_ERR = -1;
inline constexpr intptr_t LB_ERRSPACE = -2;

/* Combo-box messages and notices (answered by windows that act as combo boxes). */
inline constexpr uint32_t CB_GETEDITSEL = 0x0140;
inline constexpr uint32_t CB_LIMITTEXT = 0x0141;
inline constexpr uint32_t CB_SETEDITSEL = 0x0142;
inline constexpr uint32_t CB_ADDSTRING = 0x0143;
inline constexpr uint32_t CB_DELETESTRING = 0x0144;
inline constexpr uint32_t CB_DIR = 0x0145;
inline constexpr uint32_t CB_GETCOUNT = 0x0146;
inline constexpr uint32_t CB_GETCURSEL = 0x0147;
inline constexpr uint32_t CB_GETLBTEXT = 0x0148;
inline constexpr uint32_t CB_GETLBTEXTLEN = 0x0149;
inline constexpr uint32_t CB_INSERTSTRING = 0x014A;
inline constexpr uint32_t CB_RESETCONTENT = 0x014B;
inline constexpr uint32_t CB_FINDSTRING = 0x014C;
inline constexpr uint32_t CB_SELECTSTRING = 0x014D;
inline constexpr uint32_t CB_SETCURSEL = 0x014E;
inline constexpr uint32_t CB_GETITEMDATA = 0x0150;
inline constexpr uint32_t CB_SETITEMDATA = 0x0151;
inline constexpr uint32_t CB_SETITEMHEIGHT = 0x0153;
inline constexpr uint32_t CB_GETITEMHEIGHT = 0x0154;
inline constexpr uint32_t CB_FINDSTRINGEXACT = 0x0158;
inline constexpr uint32_t CB_SETLOCALE = 0x0159;
inline constexpr uint32_t CB_GETLOCALE = 0x015A;
inline constexpr uint32_t CB_GETTOPINDEX = 0x015B;
inline constexpr uint32_t CB_SETTOPINDEX = 0x015C;
inline constexpr uint32_t CB_MSGMAX = 0x0162;
inline constexpr uint32_t CBN_SELCHANGE = 1;
inline constexpr uint32_t CBN_KILLFOCUS = 4;
inline constexpr uint32_t CBN_EDITCHANGE = 5;

/* Owner-draw records. */
inline constexpr uint32_t ODT_LISTBOX = 2;
inline constexpr uint32_t ODT_BUTTON = 4;
inline constexpr uint32_t ODA_DRAWENTIRE = 1;
inline constexpr uint32_t ODS_SELECTED = 0x0001;
inline constexpr uint32_t ODS_DISABLED = 0x0004;
inline constexpr uint32_t ODS_FOCUS = 0x0010;
struct PlatMeasureItem {
   uint32_t CtlType;
   uint32_t CtlID;
   uint32_t itemID;
   uint32_t itemWidth;
   uint32_t itemHeight;
   uintptr_t itemData;
};
struct PlatDrawItem {
   uint32_t CtlType;
   uint32_t CtlID;
   uint32_t itemID;   /* -1 (as unsigned) for an empty list */
   uint32_t itemAction;
   uint32_t itemState;
   PlatHwnd hwndItem;
   PlatDc hDC;
   PlatRect rcItem;
   uintptr_t itemData;
};
struct PlatDeleteItem {
   uint32_t CtlType;
   uint32_t CtlID;
   uint32_t itemID;
   PlatHwnd hwndItem;
   uintptr_t itemData;
};

/* The header of WM_NOTIFY's record. */
struct PlatNmHdr {
   PlatHwnd hwndFrom;
   uintptr_t idFrom;
   int32_t code;
};

/* Makes WM_COMMAND's wParam of an id and a notice. */
inline uintptr_t
PlatCtl_CommandParam(uint32_t id, uint32_t code)
{
   return (id & 0xFFFF) | (static_cast<uintptr_t>(code & 0xFFFF) << 16);
}
