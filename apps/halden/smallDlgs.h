/*
 * smallDlgs.h --
 *
 *    The add-in's small modal input dialogs, each on its own template and
 *    run over the caller's window: the name of a new configuration
 *    (CNewConfigDlg, newConfigDlg.cpp), guest login credentials
 *    (CPasswdDlg), the guest program path (CGuestCmdLineDlg), a host
 *    directory (CHostSearchPathDlg), an instance number or process id
 *    (CInstanceToDebugDlg) and a command list (CCmdLineDlg). Each ends
 *    with IDOK or IDCANCEL (-1 when its template is missing) and hands
 *    its result back through the members or references named below.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platDialog.h"
#include "platform/platWndLib.h"

class CConfigMgr;

enum : uint32_t {
   IDD_GUEST_CMDLINE = 118,
   IDD_NEW_CONFIG = 121,
   IDD_CMDLINE = 127,
   IDD_PASSWD = 134,
   IDD_HOST_SEARCH_PATH = 152,
   IDD_INSTANCE_TO_DEBUG = 1069,

   IDS_NEW_CONFIG_EMPTY = 135,
   IDS_NEW_CONFIG_EXISTS = 136,
   IDS_DEFAULT_SETTINGS = 138,
   IDS_PASSWD_ACCEPT_EMPTY_TITLE = 575,

   IDC_NEW_CONFIG_NAME = 1026,
   IDC_NEW_CONFIG_COPY = 1028,
   IDC_CMDLINE_EDIT = 1043,
   IDC_PASSWD_USER = 1047,
   IDC_PASSWD_PASSWORD = 1048,
   IDC_REMEMBER_CHECK = 1049,
   IDC_PASSWD_MESSAGE = 1050,
   IDC_INSTANCE_ORDER_TEXT = 1070,
   IDC_INSTANCE_ORDER_LABEL = 1071,
   IDC_INSTANCE_ORDER_EDIT = 1072,
   IDC_INSTANCE_PID_TEXT = 1073,
   IDC_INSTANCE_PID_LABEL = 1074,
   IDC_INSTANCE_PID_EDIT = 1075,
   IDC_HOST_PATH_EDIT = 1096,
   IDC_HOST_PATH_BROWSE = 1097,
   IDC_HOST_PATH_MESSAGE = 1098,
};

/* Adds the six templates to the process's resources. */
void SmallDlgs_AddResources(void);

/* The style of the small dialogs' templates (HaldenDialogTemplate). */
inline constexpr uint32_t kSmallDlgStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
/* Overwrites a text's characters before it is emptied (it held a secret). */
void SmallDlgs_Wipe(std::u16string &text);
void SmallDlgs_Wipe(std::string &text);


/* The common frame: runs its template modally and routes the messages. */
class CSmallDlg : public PlatDialogImpl {
public:
   explicit CSmallDlg(uint32_t templateId) : m_templateId(templateId) {}
   intptr_t DoModal(PlatHwnd owner);
   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

protected:
   /* WM_INITDIALOG's answer: TRUE leaves the focus to the dialog. */
   virtual intptr_t OnInitDialog() = 0;
   /* A WM_COMMAND; false leaves it to OnOK and OnCancel (clicks of IDOK and IDCANCEL). */
   virtual bool OnCommand(uint32_t, uint32_t) { return false; }
   virtual void OnOK() = 0;
   /* Closes with IDCANCEL. */
   virtual void OnCancel() { EndDialog(IDCANCEL); }
   PlatHwnd Item(int32_t id) const { return PlatWnd_GetDlgItem(m_hWnd, id); }

private:
   uint32_t m_templateId;
};

/* The name of a new configuration and the configuration to copy. */
class CNewConfigDlg : public CSmallDlg {
public:
   explicit CNewConfigDlg(CConfigMgr *cfgMgr) : CSmallDlg(IDD_NEW_CONFIG), m_cfgMgr(cfgMgr) {}

protected:
   intptr_t OnInitDialog() override;
   void OnOK() override;

private:
   CConfigMgr *m_cfgMgr;
};

/* Guest login credentials. */
class CPasswdDlg : public CSmallDlg {
public:
   CPasswdDlg(const std::u16string &userName, bool remember, const std::u16string &message,
              bool rememberEnabled, bool acceptEmpty)
      : CSmallDlg(IDD_PASSWD), m_userName(userName), m_message(message), m_remember(remember),
        m_rememberEnabled(rememberEnabled), m_acceptEmpty(acceptEmpty)
   {
   }
   ~CPasswdDlg() override;

   const std::u16string &GetUserName() const { return m_userName; }
   const std::u16string &GetPassword() const { return m_password; }
   bool GetRemember() const { return m_remember; }
   /* A user name was entered, or an empty one is accepted. */
   bool Succeeded() const { return !m_userName.empty() || m_acceptEmpty; }

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override;
   void OnCancel() override;

private:
   std::u16string m_userName;
   std::u16string m_password;   /* wiped when the dialog goes */
   std::u16string m_message;
   bool m_remember;
   bool m_rememberEnabled;
   bool m_acceptEmpty;
};

/* The path of the program to run in the guest; edits the caller's text on OK. */
class CGuestCmdLineDlg : public CSmallDlg {
public:
   explicit CGuestCmdLineDlg(std::u16string &text) : CSmallDlg(IDD_GUEST_CMDLINE), m_text(text) {}

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override;

private:
   std::u16string &m_text;
};

/* A directory on the host; the do-not-display flag whichever button closed it. */
class CHostSearchPathDlg : public CSmallDlg {
public:
   CHostSearchPathDlg(const std::u16string &title, const std::u16string &message)
      : CSmallDlg(IDD_HOST_SEARCH_PATH), m_title(title), m_message(message)
   {
   }
   const std::u16string &GetPath() const { return m_path; }
   bool GetDoNotDisplay() const { return m_doNotDisplay; }

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override;

private:
   std::u16string m_title;
   std::u16string m_message;
   std::u16string m_path;
   bool m_doNotDisplay = false;
};

/* An instance order number (orderMode) or a process id, as digits. */
class CInstanceToDebugDlg : public CSmallDlg {
public:
   explicit CInstanceToDebugDlg(bool orderMode) : CSmallDlg(IDD_INSTANCE_TO_DEBUG), m_orderMode(orderMode) {}
   const std::u16string &GetText() const { return m_text; }

protected:
   intptr_t OnInitDialog() override;
   void OnOK() override;

private:
   bool m_orderMode;
   std::u16string m_text;
};

/* A ';'-separated command list, edited one command a line. */
class CCmdLineDlg : public CSmallDlg {
public:
   explicit CCmdLineDlg(std::u16string &text) : CSmallDlg(IDD_CMDLINE), m_text(text) {}

   /* The list as lines (CR LF between), and lines back as the list. */
   static std::u16string ToLines(const std::u16string &list);
   static std::u16string FromLines(const std::u16string &lines);

protected:
   intptr_t OnInitDialog() override;
   void OnOK() override;

private:
   std::u16string &m_text;
};
