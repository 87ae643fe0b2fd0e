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
      HaldenDialogTemplate("Process Instance to Debug for", kSmallDlgStyle, 270, 66,
                         {
                            {IDC_ASK_INSTANCE_NUMBER, "STATIC", 0, 7, 7, 256, 8,
                             "The Pelqar replay debugging session has encountered instance number %d"},
                            {IDC_ASK_INSTANCE_PROCESS, "STATIC", 0, 7, 19, 256, 8, "of process - '%s'."},
                            {IDC_ASK_DEBUG_REMEMBER, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 7, 45, 74, 14,
                             "Debug And &Remember"},
                            {IDC_ASK_DEBUG_THIS, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 85, 45, 60, 14,
                             "&Debug This"},
                            {IDC_ASK_SKIP, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 149, 45, 50, 14, "&Skip"},
                            {IDCANCEL, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 213, 45, 50, 14, "Cancel"},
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
   const PlatDlgTemplate *t = PlatDlg_FindTemplate(IDD_ASK_INSTANCE);
   std::u16string caption = TextFromUtf8(t != nullptr ? t->caption.c_str() : "");
   SetWindowText16(m_hWnd, caption + u" '" + m_targetName + u"'");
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
