/*
 * aboutDlg.h --
 *
 *    The add-in's About box: the product line, the version and the paths
 *    of the two logs a problem report needs (the add-in's own and the
 *    debugger control library's).
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/smallDlgs.h"

enum : int32_t {
   IDI_ADDIN = 128,
   IDD_ABOUT = 129,
   IDC_ABOUT_ADDIN_LOG = 1045,
   IDC_ABOUT_LIBRARY_LOG = 1056,
};

/* Adds the About box's template to the process's resources. */
void AboutDlg_AddResources(void);

class CAboutDlg : public CSmallDlg {
public:
   /* libraryLog: the library's log path, empty while it has reported none. */
   explicit CAboutDlg(const std::u16string &libraryLog) : CSmallDlg(IDD_ABOUT), m_libraryLog(libraryLog) {}

protected:
   intptr_t OnInitDialog() override;
   void OnOK() override { EndDialog(IDOK); }

private:
   const std::u16string m_libraryLog;
};
