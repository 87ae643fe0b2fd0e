/*
 * smallDlgs.cpp --
 *
 *    The small input dialogs (halden/smallDlgs.h) but the new
 *    configuration dialog (newConfigDlg.cpp): their templates, the common
 *    frame and five of the dialogs. Secrets: the password's buffers are
 *    overwritten before they are freed.
 */
#include "halden/smallDlgs.h"

#include <cstring>
#include <string_view>

#include "halden/copyFileDlg.h"
#include "halden/dialogTemplate.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"
#include "platform/platComObj.h"
#include "platform/platTreeView.h"

namespace {

// Horizontal scrolling lets an entry be longer than its field, which paths and command lines often
// are.
const uint32_t kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
const uint32_t kButton = BS_PUSHBUTTON | WS_TABSTOP;
const uint32_t kDefault = BS_DEFPUSHBUTTON | WS_TABSTOP;
// The automatic style flips the mark itself, so the dialogs just read the state and never set it
// on a click.
const uint32_t kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

}  // namespace

void
SmallDlgs_Wipe(std::u16string &text)
{
   // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
   // again. The length is in bytes: 8 characters take 16. The wipe must come before clear, which
   // sets the size to 0 and would leave nothing to overwrite.
   explicit_bzero(text.data(), text.size() * sizeof(char16_t));
   text.clear();
}

void
SmallDlgs_Wipe(std::string &text)
{
   // One byte per unit here, so the size is already the byte count. An empty string wipes nothing.
   explicit_bzero(text.data(), text.size());
   text.clear();
}

void
SmallDlgs_AddResources(void)
{
   // A row gives id, class, style, position, size and text; -1 marks a label that no code
   // addresses. The layout keeps a margin of 7: the Cancel button starts at 143, is 50 wide and
   // ends at 193 of 200.
   PlatDlg_AddTemplate(IDD_NEW_CONFIG,
                       HaldenDialogTemplate("New Configuration", kSmallDlgStyle, 200, 82,
                                    {
                                       {-1, "STATIC", 0, 7, 7, 186, 8, "Configuration &name:"},
                                       {IDC_NEW_CONFIG_NAME, "EDIT", kEdit, 7, 17, 186, 14, ""},
                                       {-1, "STATIC", 0, 7, 36, 186, 8, "Copy Settings from:"},
                                       {IDC_NEW_CONFIG_COPY, "COMBOBOX",
                                        static_cast<uint32_t>(CBS_DROPDOWNLIST | CBS_SORT) | WS_VSCROLL | WS_TABSTOP, 7,
                                        46, 186, 60, ""},
                                       {IDOK, "BUTTON", kDefault, 89, 64, 50, 14, "OK"},
                                       {IDCANCEL, "BUTTON", kButton, 143, 64, 50, 14, "Cancel"},
                                    }));
   // The message starts empty and is filled in by OnInitDialog, which can also replace the
   // caption. The password field shows masks instead of characters.
   PlatDlg_AddTemplate(IDD_PASSWD,
                       HaldenDialogTemplate("Guest Login Credentials", kSmallDlgStyle, 220, 138,
                                    {
                                       {IDC_PASSWD_MESSAGE, "STATIC", 0, 7, 40, 206, 24, ""},
                                       {-1, "STATIC", 0, 7, 70, 60, 8, "&User name:"},
                                       {IDC_PASSWD_USER, "EDIT", kEdit, 70, 68, 143, 14, ""},
                                       {-1, "STATIC", 0, 7, 88, 60, 8, "&Password:"},
                                       {IDC_PASSWD_PASSWORD, "EDIT", kEdit | ES_PASSWORD, 70, 86,
                                        143, 14, ""},
                                       {IDC_REMEMBER_CHECK, "BUTTON", kCheck, 70, 104, 143, 10,
                                        "&Remember password"},
                                       {IDOK, "BUTTON", kDefault, 109, 118, 50, 14, "OK"},
                                       {IDCANCEL, "BUTTON", kButton, 163, 118, 50, 14, "Cancel"},
                                    }));
   // OK starts disabled in the template; OnInitDialog enables it when there is already a text to
   // accept.
   PlatDlg_AddTemplate(
      IDD_GUEST_CMDLINE,
      HaldenDialogTemplate("Guest command", kSmallDlgStyle, 260, 62,
                   {
                      {-1, "STATIC", 0, 7, 7, 246, 8,
                       "Enter the path in the virtual machine to the executable to run when "
                       "debugging:"},
                      {IDC_CMDLINE_EDIT, "EDIT", kEdit, 7, 19, 246, 14, ""},
                      {IDOK, "BUTTON", kDefault | WS_DISABLED, 149, 41, 50, 14, "OK"},
                      {IDCANCEL, "BUTTON", kButton, 203, 41, 50, 14, "Cancel"},
                   }));
   // Caption and message are empty because the dialog supplies both. The Ignore button carries
   // IDCANCEL, so it takes the ordinary cancel path.
   PlatDlg_AddTemplate(
      IDD_HOST_SEARCH_PATH,
      HaldenDialogTemplate("", kSmallDlgStyle, 260, 104,
                   {
                      {IDC_HOST_PATH_MESSAGE, "STATIC", 0, 7, 7, 246, 24, ""},
                      {-1, "STATIC", 0, 7, 34, 246, 8,
                       "&Enter the path where it is located on the host."},
                      {IDC_HOST_PATH_EDIT, "EDIT", kEdit, 7, 46, 190, 14, ""},
                      {IDC_HOST_PATH_BROWSE, "BUTTON", kButton, 203, 46, 50, 14, "&Browse..."},
                      {IDC_REMEMBER_CHECK, "BUTTON", kCheck, 7, 66, 246, 10,
                       "&Do not display this dialog again."},
                      {IDOK, "BUTTON", kDefault, 149, 83, 50, 14, "OK"},
                      {IDCANCEL, "BUTTON", kButton, 203, 83, 50, 14, "&Ignore"},
                   }));
   // Holds two sets of controls in the same places, one for the creation order and one for the
   // process ID; both edit fields are at 80, 23. OnInitDialog hides one set, so a control added to
   // one needs its place in that list too.
   PlatDlg_AddTemplate(
      IDD_INSTANCE_TO_DEBUG,
      HaldenDialogTemplate("Process Instance to Debug", kSmallDlgStyle, 200, 74,
                   {
                      {IDC_INSTANCE_ORDER_TEXT, "STATIC", 0, 7, 7, 186, 8,
                       "Enter instance creation order number to debug"},
                      {IDC_INSTANCE_ORDER_LABEL, "STATIC", 0, 7, 25, 70, 8, "Instance order:"},
                      {IDC_INSTANCE_ORDER_EDIT, "EDIT", kEdit | ES_NUMBER, 80, 23, 113, 14, ""},
                      {IDC_INSTANCE_PID_TEXT, "STATIC", 0, 7, 7, 186, 8,
                       "Enter process ID of the instance to debug"},
                      {IDC_INSTANCE_PID_LABEL, "STATIC", 0, 7, 25, 70, 8, "Instance process ID:"},
                      {IDC_INSTANCE_PID_EDIT, "EDIT", kEdit | ES_NUMBER, 80, 23, 113, 14, ""},
                      {IDOK, "BUTTON", kDefault, 89, 53, 50, 14, "OK"},
                      {IDCANCEL, "BUTTON", kButton, 143, 53, 50, 14, "Cancel"},
                   }));
   // With the want-return style Enter starts a new line in the field instead of pressing OK.
   PlatDlg_AddTemplate(
      IDD_CMDLINE,
      HaldenDialogTemplate("Command Line", kSmallDlgStyle, 260, 120,
                   {
                      {IDC_CMDLINE_EDIT, "EDIT",
                       ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 7,
                       246, 86, ""},
                      {IDOK, "BUTTON", kDefault, 149, 99, 50, 14, "OK"},
                      {IDCANCEL, "BUTTON", kButton, 203, 99, 50, 14, "Cancel"},
                   }));
}

/* ---- The common frame ---------------------------------------------- */

intptr_t
CSmallDlg::DoModal(PlatHwnd owner)
{
   return HaldenRunDialog(*this, m_templateId, owner);
}

// Sends the start-up message to OnInitDialog and commands to OnCommand, then falls back to OK and
// Cancel. False means not handled and leaves the message to the caller.
bool
CSmallDlg::ProcessWindowMessage(PlatHwnd, uint32_t message, uintptr_t wParam, intptr_t,
                                intptr_t &result, uint32_t)
{
   if (message == WM_INITDIALOG) {
      // The dialog's answer becomes the message's result: 1 lets the system set the first focus, 0
      // says that the dialog has set it itself.
      result = OnInitDialog();
      return true;
   }
   if (message != WM_COMMAND) {
      return false;
   }
   uint32_t id = PlatLoWord(wParam), code = PlatHiWord(wParam);
   result = 0;
   // The derived dialog is asked first, so it can take over OK or Cancel by returning true.
   if (OnCommand(id, code)) {
      return true;
   }
   // The Enter and Esc keys arrive here too: the system's dialog handling turns them into IDOK and
   // IDCANCEL commands with the code of a click.
   if (code == BN_CLICKED && id == static_cast<uint32_t>(IDOK)) {
      OnOK();
      return true;
   }
   if (code == BN_CLICKED && id == static_cast<uint32_t>(IDCANCEL)) {
      OnCancel();
      return true;
   }
   return false;
}

/* ---- CPasswdDlg ---------------------------------------------------- */

CPasswdDlg::~CPasswdDlg()
{
   // Freeing a string does not erase it, so the characters are overwritten before the member's own
   // destructor runs.
   SmallDlgs_Wipe(m_password);
}

intptr_t
CPasswdDlg::OnInitDialog()
{
   PlatWnd_Enable(Item(IDOK), false);
   SetWindowText16(Item(IDC_PASSWD_USER), m_userName);
   /* Setting the text from outside sends no notice: OK follows the name here. */
   PlatWnd_Enable(Item(IDOK), !m_userName.empty());
   // The field starts empty even when m_password holds a value, so an earlier password is not
   // offered again.
   SetWindowText16(Item(IDC_PASSWD_PASSWORD), u"");
   SetWindowText16(Item(IDC_PASSWD_MESSAGE), m_message);
   PlatWnd_Send(Item(IDC_REMEMBER_CHECK), BM_SETCHECK, m_remember ? BST_CHECKED : BST_UNCHECKED, 0);
   PlatWnd_Enable(Item(IDC_REMEMBER_CHECK), m_rememberEnabled);
   if (m_acceptEmpty) {
      SetWindowText16(m_hWnd, LoadResourceString(IDS_PASSWD_ACCEPT_EMPTY_TITLE));
   }
   PlatWnd_SetForeground(m_hWnd);
   return 1;
}

bool
CPasswdDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_PASSWD_USER && code == EN_CHANGE) {
      // Only the name decides: an empty password can be confirmed, an empty name cannot.
      PlatWnd_Enable(Item(IDOK), !WindowText16(Item(IDC_PASSWD_USER)).empty());
      return true;
   }
   return false;
}

void
CPasswdDlg::OnOK()
{
   m_userName = WindowText16(Item(IDC_PASSWD_USER));
   // The old password is wiped before the assignment, which may free or replace its buffer without
   // erasing it.
   SmallDlgs_Wipe(m_password);
   m_password = WindowText16(Item(IDC_PASSWD_PASSWORD));
   m_remember = PlatWnd_Send(Item(IDC_REMEMBER_CHECK), BM_GETCHECK, 0, 0) == BST_CHECKED;
   SetWindowText16(Item(IDC_PASSWD_PASSWORD), u"");   /* no copy stays in the field */
   EndDialog(IDOK);
}

void
CPasswdDlg::OnCancel()
{
   // After a cancel the members hold neither a name nor a password, so a caller that reads them
   // finds nothing left from an earlier use.
   m_userName.clear();
   SmallDlgs_Wipe(m_password);
   m_remember = false;
   SetWindowText16(Item(IDC_PASSWD_PASSWORD), u"");
   EndDialog(IDCANCEL);
}

/* ---- CGuestCmdLineDlg ---------------------------------------------- */

intptr_t
CGuestCmdLineDlg::OnInitDialog()
{
   SetWindowText16(Item(IDC_CMDLINE_EDIT), m_text);
   PlatWnd_Enable(Item(IDOK), !m_text.empty());
   return 1;
}

bool
CGuestCmdLineDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_CMDLINE_EDIT && code == EN_UPDATE) {
      // The update notice comes before the new text is drawn, but the field already returns it, so
      // the button is right at each keystroke.
      PlatWnd_Enable(Item(IDOK), !WindowText16(Item(IDC_CMDLINE_EDIT)).empty());
      return true;
   }
   return false;
}

void
CGuestCmdLineDlg::OnOK()
{
   // Taken as typed, without trimming: a text of blanks counts as non-empty and is accepted.
   m_text = WindowText16(Item(IDC_CMDLINE_EDIT));
   EndDialog(IDOK);
}

/* ---- CHostSearchPathDlg -------------------------------------------- */

intptr_t
CHostSearchPathDlg::OnInitDialog()
{
   SetWindowText16(m_hWnd, m_title);
   SetWindowText16(Item(IDC_HOST_PATH_MESSAGE), m_message);
   // The path field starts empty, so there is nothing to confirm until something is typed or
   // picked.
   PlatWnd_Enable(Item(IDOK), false);
   PlatWnd_SetForeground(m_hWnd);
   return 1;
}

bool
CHostSearchPathDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (id == IDC_HOST_PATH_EDIT && code == EN_CHANGE) {
      PlatWnd_Enable(Item(IDOK), !WindowText16(Item(IDC_HOST_PATH_EDIT)).empty());
      return true;
   }
   if (id == IDC_REMEMBER_CHECK) {
      // Stored at the click and not in OnOK, so the choice also holds when the dialog is closed
      // with Ignore.
      m_doNotDisplay = PlatWnd_Send(Item(IDC_REMEMBER_CHECK), BM_GETCHECK, 0, 0) == BST_CHECKED;
      return true;
   }
   if (id == IDC_HOST_PATH_BROWSE && code == BN_CLICKED) {
      CFolderPicker picker(m_hWnd, nullptr, BIF_RETURNONLYFSDIRS);
      // Leaving the picker without a choice keeps whatever is in the field.
      if (picker.DoModal(m_hWnd) == 1) {
         /* As typed: the field's notice enables OK. */
         SetWindowText16(Item(IDC_HOST_PATH_EDIT), picker.GetFolderPath());
         // The message is sent, not posted, so OnCommand has already updated the OK button when
         // this returns.
         PlatWnd_Send(m_hWnd, WM_COMMAND, PlatCtl_CommandParam(IDC_HOST_PATH_EDIT, EN_CHANGE),
                      static_cast<intptr_t>(Item(IDC_HOST_PATH_EDIT)));
      }
      return true;
   }
   return false;
}

void
CHostSearchPathDlg::OnOK()
{
   m_path = WindowText16(Item(IDC_HOST_PATH_EDIT));
   EndDialog(IDOK);
}

/* ---- CInstanceToDebugDlg ------------------------------------------- */

intptr_t
CInstanceToDebugDlg::OnInitDialog()
{
   std::u16string fullPath, fileName;
   // Without a known executable the template's caption stays. With app.exe it becomes "Process
   // Instance to Debug - app.exe"; the first part is read from the template, so the wording is
   // kept in one place.
   if (GetStartupExecutable(&fullPath, &fileName) == S_OK && !fileName.empty()) {
      const PlatDlgTemplate *t = PlatDlg_FindTemplate(IDD_INSTANCE_TO_DEBUG);
      std::u16string caption = TextFromUtf8(t != nullptr ? t->caption.c_str() : "");
      SetWindowText16(m_hWnd, caption + u" - " + fileName);
   }
   const int32_t hidden[2][3] = {
      {IDC_INSTANCE_PID_TEXT, IDC_INSTANCE_PID_LABEL, IDC_INSTANCE_PID_EDIT},
      {IDC_INSTANCE_ORDER_TEXT, IDC_INSTANCE_ORDER_LABEL, IDC_INSTANCE_ORDER_EDIT},
   };
   // Row 0 holds the process ID controls, which are hidden in order mode; row 1 holds the order
   // controls, hidden otherwise.
   for (int32_t id : hidden[m_orderMode ? 0 : 1]) {
      PlatWnd_Show(Item(id), SW_HIDE);
   }
   PlatWnd_SetFocus(Item(m_orderMode ? IDC_INSTANCE_ORDER_EDIT : IDC_INSTANCE_PID_EDIT));
   // The focus was set just above. Returning 1 would let the system move it to the first control.
   return 0;
}

void
CInstanceToDebugDlg::OnOK()
{
   std::u16string text =
      WindowText16(Item(m_orderMode ? IDC_INSTANCE_ORDER_EDIT : IDC_INSTANCE_PID_EDIT));
   // OK on an empty field closes the dialog as a cancel and leaves m_text unchanged, so a caller
   // that gets IDOK has a non-empty text.
   if (text.empty()) {
      EndDialog(IDCANCEL);
   } else {
      m_text = text;
      EndDialog(IDOK);
   }
}

/* ---- CCmdLineDlg --------------------------------------------------- */

namespace {

/* Joins the non-empty pieces of text between any of the separators. */
std::u16string
Rejoin(const std::u16string &text, std::u16string_view separators, const std::u16string &joint)
{
   std::u16string out;
   size_t at = 0;
   while (at <= text.size()) {
      size_t end = text.find_first_of(separators, at);
      if (end == std::u16string::npos) {
         end = text.size();
      }
      if (end > at) {
         // The joint goes in front of every piece but the first, so the result neither starts nor
         // ends with one.
         if (!out.empty()) {
            out += joint;
         }
         out.append(text, at, end - at);
      }
      at = end + 1;
   }
   return out;
}

}  // namespace

std::u16string
CCmdLineDlg::ToLines(const std::u16string &list)
{
   // "a;b" becomes two lines, in the CR LF form that a multi-line edit field needs to break them.
   return Rejoin(list, u";", u"\r\n");
}

std::u16string
CCmdLineDlg::FromLines(const std::u16string &lines)
{
   // CR and LF are separators each on its own. In "a\r\nb" the empty piece between them is
   // dropped, giving "a;b", and blank lines vanish the same way. A semicolon typed within a line
   // is kept, so the next ToLines splits that line in two.
   return Rejoin(lines, u"\r\n", u";");
}

intptr_t
CCmdLineDlg::OnInitDialog()
{
   SetWindowText16(Item(IDC_CMDLINE_EDIT), ToLines(m_text));
   return 1;
}

void
CCmdLineDlg::OnOK()
{
   // The list is rebuilt from the lines, so empty entries of the original list are gone after OK
   // even if nothing was edited. A cancel leaves m_text as it was.
   m_text = FromLines(WindowText16(Item(IDC_CMDLINE_EDIT)));
   EndDialog(IDOK);
}
