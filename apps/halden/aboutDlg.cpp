/*
 * aboutDlg.cpp --
 *
 *    The About box (halden/aboutDlg.h) and its template. Both log fields
 *    are read-only; the one of the add-in's log is empty when no log is
 *    open, the library's while the library has reported no log.
 */
#include "halden/aboutDlg.h"

#include "halden/dialogTemplate.h"
#include "halden/propertyItems.h"
#include "halden/utils.h"
#include "platform/platControls.h"

namespace {

constexpr uint32_t ES_READONLY_STYLE = 0x0800;
constexpr uint32_t LOG_FIELD_STYLE = ES_READONLY_STYLE | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

}  // namespace

void
AboutDlg_AddResources(void)
{
   PlatDlg_AddTemplate(
      IDD_ABOUT,
      HaldenDialogTemplate("About Dervasker", kSmallDlgStyle, 200, 131,
                         {
                            {-1, "STATIC", SS_ICON, 7, 8, 32, 32, "#128"},
                            {-1, "STATIC", 0, 50, 8, 140, 20, "Product: Pelqar Integrated Corvane"},
                            {-1, "STATIC", 0, 50, 32, 100, 12, "Version: 2.0"},
                            {-1, "STATIC", 0, 50, 48, 140, 30,
                             "Parts of this product are covered by the legal notices of the Pelqar desktop "
                             "virtual-machine product; see its documentation."},
                            {-1, "STATIC", 0, 50, 80, 36, 18, "Debugger log file:"},
                            {IDC_ABOUT_ADDIN_LOG, "EDIT", LOG_FIELD_STYLE, 85, 81, 110, 14, ""},
                            {-1, "STATIC", 0, 50, 98, 36, 24, "Debug library log file:"},
                            {IDC_ABOUT_LIBRARY_LOG, "EDIT", LOG_FIELD_STYLE, 85, 100, 110, 14, ""},
                            {IDOK, "BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 143, 116, 50, 14, "OK"},
                         }));
}

intptr_t
CAboutDlg::OnInitDialog()
{
   SetWindowText16(Item(IDC_ABOUT_ADDIN_LOG), GetLogFileName());
   SetWindowText16(Item(IDC_ABOUT_LIBRARY_LOG), m_libraryLog);
   return 0;   /* no default focus is set */
}
