/*
 * platDialog.cpp --
 *
 *    Dialogs from templates, their default procedure, keyboard handling
 *    and modal runs, and the input driver of tests (platform/platDialog.h).
 *    A dialog's state is a record in one table by window, made at the
 *    dialog window's WM_CREATE and dropped at its WM_NCDESTROY; only the
 *    owner thread touches it.
 *
 *    A modal run:
 *
 *       created --(WM_INITDIALOG answered)--> running
 *       running --(PlatDlg_End)--> ended --(loop sees it)--> destroyed
 *       running --(script returned, nothing left to serve)--> ended (-1)
 */
#include "platform/platDialog.h"
#include "platform/platControlsInt.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/platError.h"
#include "platform/platGdi.h"
#include "platform/platMsgQueue.h"

namespace {

const char kDialogClass[] = "#32770";

/* Set while a modal run makes its dialog. */
thread_local bool creatingModal = false;

struct Dialog {
   PlatDlgProc proc = nullptr;
   intptr_t msgResult = 0;
   bool modal = false;
   bool ended = false;
   intptr_t result = 0;
   PlatFont font = 0;
};

struct DialogTable {
   std::mutex lock;
   std::unordered_map<PlatHwnd, std::unique_ptr<Dialog>> dialogs;
   std::unordered_map<uint32_t, PlatDlgTemplate> templates;
   PlatDlgScript script = nullptr;
   void *scriptContext = nullptr;
};

DialogTable &
Dialogs()
{
   static DialogTable *table = new DialogTable;   /* lives to the end of the process */
   return *table;
}

Dialog *
FindDialog(PlatHwnd hwnd)
{
   DialogTable &t = Dialogs();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.dialogs.find(hwnd);
   return it != t.dialogs.end() ? it->second.get() : nullptr;
}

/* Messages whose answer is the procedure's own return value, not DWLP_MSGRESULT. */
bool
ReturnsDirectly(uint32_t message)
{
   return message == WM_INITDIALOG;
}

intptr_t
DialogWndProc(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   if (message == WM_CREATE) {
      DialogTable &t = Dialogs();
      std::lock_guard<std::mutex> guard(t.lock);
      auto d = std::make_unique<Dialog>();
      d->proc = reinterpret_cast<PlatDlgProc>(lParam);
      d->modal = creatingModal;
      t.dialogs[hwnd] = std::move(d);
   }
   Dialog *d = FindDialog(hwnd);
   intptr_t answer = 0;
   if (d != nullptr && d->proc != nullptr && message != WM_CREATE) {
      d->msgResult = 0;
      PlatDlgProc proc = d->proc;
      answer = proc(hwnd, message, wParam, lParam);
      d = FindDialog(hwnd);   /* the procedure may have destroyed the dialog */
      if (ReturnsDirectly(message)) {
         return answer;
      }
      if (answer != 0) {
         return d == nullptr ? answer : d->msgResult;
      }
   }
   if (message == WM_NCDESTROY) {
      PlatFont font = 0;
      {
         DialogTable &t = Dialogs();
         std::lock_guard<std::mutex> guard(t.lock);
         auto it = t.dialogs.find(hwnd);
         if (it != t.dialogs.end()) {
            font = it->second->font;
            t.dialogs.erase(it);
         }
      }
      if (font != 0) {
         PlatGdi_DeleteObject(font);
      }
      return 0;
   }
   return PlatDlg_DefProc(hwnd, message, wParam, lParam);
}

/* The controls that Tab walks: enabled visible children with WS_TABSTOP, pages entered. */
void
TabStops(PlatHwnd parent, std::vector<PlatHwnd> *out)
{
   for (PlatHwnd child : PlatWnd_GetChildren(parent)) {
      uint32_t style = PlatWnd_GetStyle(child);
      if ((style & WS_VISIBLE) == 0 || (style & WS_DISABLED) != 0) {
         continue;
      }
      if (PlatDlg_IsDialog(child)) {
         TabStops(child, out);
      } else if ((style & WS_TABSTOP) != 0) {
         out->push_back(child);
      }
   }
}

/* The outermost dialog that holds the window (itself included); 0 for none. */
PlatHwnd
DialogOf(PlatHwnd hwnd)
{
   PlatHwnd found = 0;
   for (int depth = 0; depth < 64 && hwnd != 0; depth++) {
      if (PlatDlg_IsDialog(hwnd)) {
         found = hwnd;
      }
      if ((PlatWnd_GetStyle(hwnd) & WS_CHILD) == 0) {
         break;
      }
      hwnd = PlatWnd_GetParent(hwnd);
   }
   return found;
}

void
SendCommand(PlatHwnd dialog, int32_t id)
{
   PlatHwnd control = PlatWnd_GetDlgItem(dialog, id);
   PlatWnd_Send(dialog, WM_COMMAND, PlatCtl_CommandParam(static_cast<uint32_t>(id), BN_CLICKED),
                static_cast<intptr_t>(control));
}

}  // namespace

void
PlatDlgRegisterClass(void)
{
   PlatWndClass cls = {kDialogClass, DialogWndProc, 0, COLOR_BTNFACE + 1};
   PlatWnd_RegisterClassEx(&cls);
}

bool
PlatDlg_IsDialog(PlatHwnd hwnd)
{
   return FindDialog(hwnd) != nullptr;
}

void
PlatDlg_AddTemplate(uint32_t id, const PlatDlgTemplate &dialogTemplate)
{
   DialogTable &t = Dialogs();
   std::lock_guard<std::mutex> guard(t.lock);
   t.templates[id] = dialogTemplate;
}

const PlatDlgTemplate *
PlatDlg_FindTemplate(uint32_t id)
{
   DialogTable &t = Dialogs();
   std::lock_guard<std::mutex> guard(t.lock);
   auto it = t.templates.find(id);
   if (it == t.templates.end()) {
      PlatError_SetLast(1813);   /* ERROR_RESOURCE_TYPE_NOT_FOUND */
      return nullptr;
   }
   return &it->second;   /* templates are never removed, only replaced in place */
}

void
PlatDlg_SetMsgResult(PlatHwnd dialog, intptr_t result)
{
   Dialog *d = FindDialog(dialog);
   if (d != nullptr) {
      d->msgResult = result;
   }
}

intptr_t
PlatDlg_DefProc(PlatHwnd dialog, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
   switch (message) {
   case WM_CLOSE:
      SendCommand(dialog, IDCANCEL);
      return 0;
   case DM_GETDEFID: {
      for (PlatHwnd child : PlatWnd_GetChildren(dialog)) {
         if ((PlatWnd_Send(child, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) != 0) {
            return PlatMakeLong(PlatWnd_GetDlgCtrlID(child), DC_HASDEFID);
         }
      }
      return PlatMakeLong(IDOK, DC_HASDEFID);
   }
   case WM_GETFONT: {
      Dialog *d = FindDialog(dialog);
      return d != nullptr ? static_cast<intptr_t>(d->font) : 0;
   }
   case WM_INITDIALOG:
      return 1;
   default:
      return PlatWnd_DefProc(dialog, message, wParam, lParam);
   }
}

PlatHwnd
PlatDlg_Create(const PlatDlgTemplate *dialogTemplate, PlatHwnd parent, PlatDlgProc proc,
               intptr_t initParam)
{
   if (dialogTemplate == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return 0;
   }
   PlatCtlRegisterSystemClasses();
   const PlatDlgTemplate &tpl = *dialogTemplate;
   uint32_t style = tpl.style;
   int32_t x = PlatDlg_UnitsToX(tpl.x), y = PlatDlg_UnitsToY(tpl.y);
   int32_t cx = PlatDlg_UnitsToX(tpl.cx), cy = PlatDlg_UnitsToY(tpl.cy);
   if ((style & WS_CHILD) == 0 && (style & DS_CENTER) != 0) {
      PlatRect work = {};
      if (PlatSys_GetWorkArea(&work)) {
         x = work.left + (work.right - work.left - cx) / 2;
         y = work.top + (work.bottom - work.top - cy) / 2;
      }
   }
   PlatHwnd hwnd = PlatWnd_CreateChild(kDialogClass, tpl.caption.c_str(), style & ~WS_VISIBLE, x,
                                       y, cx, cy, parent, 0, reinterpret_cast<intptr_t>(proc));
   if (hwnd == 0) {
      return 0;
   }
   PlatLogFont logFont;
   logFont.lfHeight = -(tpl.pointSize * 96 / 72);
   logFont.lfFaceName = tpl.fontFace;
   PlatFont font = PlatGdi_CreateFontIndirect(&logFont);
   if (Dialog *d = FindDialog(hwnd)) {
      d->font = font;
   }
   PlatHwnd first = 0;
   for (const PlatDlgItemTemplate &item : tpl.items) {
      PlatHwnd child = PlatWnd_CreateChild(
         item.className.c_str(), item.text.c_str(), item.style | WS_CHILD | WS_VISIBLE,
         PlatDlg_UnitsToX(item.x), PlatDlg_UnitsToY(item.y), PlatDlg_UnitsToX(item.cx),
         PlatDlg_UnitsToY(item.cy), hwnd, item.id, 0);
      if (child == 0) {
         PlatWnd_Destroy(hwnd);
         return 0;
      }
      PlatWnd_Send(child, WM_SETFONT, font, 0);
      if (first == 0 && (item.style & WS_TABSTOP) != 0 && (item.style & WS_DISABLED) == 0) {
         first = child;
      }
   }
   intptr_t focus = PlatWnd_Send(hwnd, WM_INITDIALOG, first, initParam);
   if (!PlatWnd_IsWindow(hwnd)) {
      return 0;
   }
   if (focus != 0 && first != 0) {
      PlatWnd_SetFocus(first);
   }
   if ((style & WS_VISIBLE) != 0) {
      PlatWnd_Show(hwnd, SW_SHOW);
   }
   return hwnd;
}

bool
PlatDlg_End(PlatHwnd dialog, intptr_t result)
{
   Dialog *d = FindDialog(dialog);
   if (d == nullptr) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return false;
   }
   d->ended = true;
   d->result = result;
   if (!d->modal) {
      PlatWnd_Destroy(dialog);
   } else {
      PlatWnd_Show(dialog, SW_HIDE);
   }
   return true;
}

void
PlatDlg_SetModalScript(PlatDlgScript script, void *context)
{
   DialogTable &t = Dialogs();
   std::lock_guard<std::mutex> guard(t.lock);
   t.script = script;
   t.scriptContext = context;
}

intptr_t
PlatDlg_RunModal(const PlatDlgTemplate *dialogTemplate, PlatHwnd owner, PlatDlgProc proc,
                 intptr_t initParam)
{
   bool ownerWasEnabled = owner != 0 && PlatWnd_IsEnabled(owner);
   PlatHwnd previousActive = PlatWnd_GetActiveWindow();
   PlatDlgTemplate tpl = dialogTemplate != nullptr ? *dialogTemplate : PlatDlgTemplate{};
   tpl.style &= ~(WS_CHILD | WS_VISIBLE);
   if (dialogTemplate == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return -1;
   }
   if (ownerWasEnabled) {
      PlatWnd_Enable(owner, false);
   }
   /* Marked modal from its WM_CREATE, so that an EndDialog in WM_INITDIALOG ends the run. */
   creatingModal = true;
   PlatHwnd hwnd = PlatDlg_Create(&tpl, owner, proc, initParam);
   creatingModal = false;
   Dialog *d = hwnd != 0 ? FindDialog(hwnd) : nullptr;
   if (d == nullptr) {
      if (ownerWasEnabled) {
         PlatWnd_Enable(owner, true);
      }
      return -1;
   }
   bool endedEarly = d->ended;
   if (!endedEarly) {
      PlatWnd_Show(hwnd, SW_SHOW);
      PlatWnd_SetActiveWindow(hwnd);
   }
   PlatDlgScript script = nullptr;
   void *context = nullptr;
   {
      DialogTable &t = Dialogs();
      std::lock_guard<std::mutex> guard(t.lock);
      script = t.script;
      context = t.scriptContext;
   }
   if (script != nullptr) {
      if (!d->ended) {
         PlatInput_Pump();
         script(context, hwnd);
         PlatInput_Pump();
      }
      d = FindDialog(hwnd);
      if (d != nullptr && !d->ended) {
         d->ended = true;
         d->result = -1;
      }
   } else {
      while (d != nullptr && !d->ended) {
         PlatMsg msg;
         int got = PlatMsg_Get(&msg, 0, 0, 0);
         if (got <= 0) {
            if (got == 0) {
               PlatMsg_PostQuit(static_cast<int>(msg.wParam));
            }
            d->ended = true;
            d->result = -1;
            break;
         }
         bool taken = false;
         if (msg.message == WM_KEYDOWN && msg.hwnd != 0 && DialogOf(msg.hwnd) == hwnd) {
            taken = PlatDlg_HandleKey(hwnd, static_cast<uint32_t>(msg.wParam), false);
         }
         if (!taken) {
            PlatWnd_Dispatch(&msg);
         }
         d = FindDialog(hwnd);
      }
   }
   intptr_t result = d != nullptr ? d->result : -1;
   if (ownerWasEnabled) {
      PlatWnd_Enable(owner, true);
   }
   if (PlatWnd_IsWindow(hwnd)) {
      PlatWnd_Destroy(hwnd);
   }
   PlatWnd_SetActiveWindow(owner != 0 ? owner : previousActive);
   return result;
}

bool
PlatDlg_HandleKey(PlatHwnd dialog, uint32_t vk, bool shift)
{
   PlatHwnd focus = PlatWnd_GetFocus();
   uint32_t code = focus != 0 ? static_cast<uint32_t>(PlatWnd_Send(focus, WM_GETDLGCODE, vk, 0)) : 0;
   if ((code & DLGC_WANTALLKEYS) != 0) {
      return false;
   }
   switch (vk) {
   case VK_RETURN: {
      if (focus != 0 && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0 &&
          PlatWnd_IsChild(dialog, focus)) {
         PlatHwnd holder = PlatWnd_GetParent(focus);
         int32_t id = PlatWnd_GetDlgCtrlID(focus);
         PlatWnd_Send(holder, WM_COMMAND, PlatCtl_CommandParam(id, BN_CLICKED),
                      static_cast<intptr_t>(focus));
         return true;
      }
      intptr_t def = PlatWnd_Send(dialog, DM_GETDEFID, 0, 0);
      SendCommand(dialog, PlatHiWord(def) == DC_HASDEFID ? PlatLoWord(def) : IDOK);
      return true;
   }
   case VK_ESCAPE:
      SendCommand(dialog, IDCANCEL);
      return true;
   case VK_TAB: {
      if ((code & DLGC_WANTTAB) != 0) {
         return false;
      }
      std::vector<PlatHwnd> stops;
      TabStops(dialog, &stops);
      if (stops.empty()) {
         return true;
      }
      size_t at = stops.size();
      for (size_t i = 0; i < stops.size(); i++) {
         if (stops[i] == focus || PlatWnd_IsChild(stops[i], focus)) {
            at = i;
         }
      }
      size_t next = at == stops.size() ? 0
                    : shift              ? (at + stops.size() - 1) % stops.size()
                                         : (at + 1) % stops.size();
      PlatWnd_SetFocus(stops[next]);
      return true;
   }
   default:
      return false;
   }
}

/* ---- The input driver ----------------------------------------------- */

namespace {

void
Press(uint32_t vk, bool shift)
{
   PlatHwnd focus = PlatWnd_GetFocus();
   if (focus == 0) {
      return;
   }
   PlatHwnd dialog = DialogOf(focus);
   if (dialog != 0 && PlatDlg_HandleKey(dialog, vk, shift)) {
      PlatInput_Pump();
      return;
   }
   PlatWnd_Send(focus, WM_KEYDOWN, vk, 1);
   PlatInput_Pump();
   PlatHwnd now = PlatWnd_GetFocus();
   if (now != 0) {
      PlatWnd_Send(now, WM_KEYUP, vk, static_cast<intptr_t>(0xC0000001u));
      PlatInput_Pump();
   }
}

void
Mouse(PlatHwnd hwnd, uint32_t message, int32_t x, int32_t y, uintptr_t keys)
{
   if (PlatWnd_IsWindow(hwnd)) {
      PlatWnd_Send(hwnd, message, keys, PlatMakeLong(x, y));
      PlatInput_Pump();
   }
}

const uintptr_t MK_LBUTTON = 0x0001;

}  // namespace

void
PlatInput_Key(uint32_t vk)
{
   Press(vk, false);
}

void
PlatInput_ShiftKey(uint32_t vk)
{
   Press(vk, true);
}

void
PlatInput_Char(char16_t ch)
{
   PlatHwnd focus = PlatWnd_GetFocus();
   if (focus != 0) {
      PlatWnd_Send(focus, WM_CHAR, ch, 1);
      PlatInput_Pump();
   }
}

void
PlatInput_Type(const std::u16string &text)
{
   for (char16_t ch : text) {
      PlatInput_Char(ch);
   }
}

void
PlatInput_MouseMove(PlatHwnd hwnd, int32_t x, int32_t y)
{
   Mouse(hwnd, WM_MOUSEMOVE, x, y, 0);
}

void
PlatInput_ButtonDown(PlatHwnd hwnd, int32_t x, int32_t y)
{
   Mouse(hwnd, WM_LBUTTONDOWN, x, y, MK_LBUTTON);
}

void
PlatInput_ButtonUp(PlatHwnd hwnd, int32_t x, int32_t y)
{
   Mouse(hwnd, WM_LBUTTONUP, x, y, 0);
}

void
PlatInput_Click(PlatHwnd hwnd, int32_t x, int32_t y)
{
   PlatInput_ButtonDown(hwnd, x, y);
   PlatInput_ButtonUp(hwnd, x, y);
}

void
PlatInput_DoubleClick(PlatHwnd hwnd, int32_t x, int32_t y)
{
   PlatInput_Click(hwnd, x, y);
   Mouse(hwnd, WM_LBUTTONDBLCLK, x, y, MK_LBUTTON);
   PlatInput_ButtonUp(hwnd, x, y);
}

void
PlatInput_Pump(void)
{
   /* Bounded: a window that never validates its update would otherwise keep this going. */
   for (int served = 0; served < 10000; served++) {
      PlatMsg msg;
      if (!PlatMsg_Peek(&msg, 0, 0, 0, PM_REMOVE)) {
         return;
      }
      if (msg.message == WM_QUIT) {
         PlatMsg_PostQuit(static_cast<int>(msg.wParam));
         return;
      }
      PlatWnd_Dispatch(&msg);
   }
}
