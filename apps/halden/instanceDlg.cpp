/*
 * instanceDlg.cpp --
 *
 *    The process instance prompt (halden/instanceDlg.h). Its two labels
 *    hold formats in the template; they are filled without a fixed
 *    buffer, the process name always as an argument.
 */
#include "halden/instanceDlg.h"

#include "halden/dialogTemplate.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"

void
InstanceDlg_AddResources(void)
{
   PlatDlg_AddTemplate(
      IDD_ASK_INSTANCE,
      HaldenDialogTemplate("Process Instance to Debug for", kSmallDlgStyle, 300, 50,
                         {
                            {IDC_ASK_INSTANCE_NUMBER, "STATIC", 0, 5, 5, 295, 10,
                             "The Pelqar replay debugging session has encountered instance number %d"},
                            {IDC_ASK_INSTANCE_PROCESS, "STATIC", 0, 5, 15, 295, 10, "of process - '%s'."},
                            {IDC_ASK_DEBUG_REMEMBER, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 5, 30, 100, 14,
                             "Debug And &Remember"},
                            {IDC_ASK_DEBUG_THIS, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 115, 30, 60, 14,
                             "&Debug This"},
                            {IDC_ASK_SKIP, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 185, 30, 50, 14, "&Skip"},
                            {IDCANCEL, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 245, 30, 50, 14, "Cancel"},
                         }));
}

std::u16string
CAskInstanceToDebugDlg::FillLabel(const std::u16string &format, int32_t number,
                                  const std::u16string &text)
{
   std::u16string out;
   for (size_t i = 0; i < format.size(); i++) {
      if (format[i] != u'%' || i + 1 >= format.size()) {
         out += format[i];
         continue;
      }
      char16_t spec = format[++i];
      if (spec == u'd') {
         std::string digits = std::to_string(number);
         out.append(digits.begin(), digits.end());
      } else if (spec == u's') {
         out += text;
      } else if (spec == u'%') {
         out += u'%';
      } else {
         out += u'%';
         out += spec;
      }
   }
   return out;
}

intptr_t
CAskInstanceToDebugDlg::OnInitDialog()
{
   /* The title the template gave the dialog, so that a translated one keeps its wording. */
   SetWindowText16(m_hWnd, WindowText16(m_hWnd) + u" '" + m_targetName + u"'");
   PlatHwnd number = Item(IDC_ASK_INSTANCE_NUMBER);
   SetWindowText16(number, FillLabel(WindowText16(number), m_instance, u""));
   PlatHwnd process = Item(IDC_ASK_INSTANCE_PROCESS);
   SetWindowText16(process, FillLabel(WindowText16(process), 0, m_processName));
   PlatWnd_SetForeground(m_hWnd);
   return 1;
}

bool
CAskInstanceToDebugDlg::OnCommand(uint32_t id, uint32_t code)
{
   if (code != BN_CLICKED) {
      return false;
   }
   switch (id) {
   case IDC_ASK_DEBUG_REMEMBER:
      EndDialog(ASK_INSTANCE_DEBUG_REMEMBER);
      return true;
   case IDC_ASK_DEBUG_THIS:
      EndDialog(ASK_INSTANCE_DEBUG_THIS);
      return true;
   case IDC_ASK_SKIP:
      EndDialog(ASK_INSTANCE_SKIP);
      return true;
   default:
      return false;
   }
}
