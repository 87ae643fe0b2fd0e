/*
 * configPage.h --
 *
 *    What the configuration dialog's seven property pages share: a child
 *    dialog whose list box becomes its property list, bound rows whose
 *    configuration properties carry the modified marks, the change notice
 *    to the dialog (WM_APP+1, wParam 1), the selected row's name and
 *    description in the dialog's controls 1018 and 1019, the focus taken
 *    over from the page tree, and Enter and Escape passed on to the
 *    dialog. Each page class adds its rows, its handlers and its
 *    LoadProperties and SaveProperties.
 *
 *    The modal dialogs a page opens (command lines, guest command, process
 *    instance, shared folders, the configuration editors, the guest login
 *    prompt) and the protection of the remote passcode are reached through
 *    one table, ConfigPages_Services(), so that the add-in's dialogs are
 *    called where they exist and tests can answer in their place.
 *
 *    Everything runs on the environment's user-interface thread.
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/configuration.h"
#include "halden/propertyList.h"
#include "platform/platWndLib.h"

class CConfigMgr;

/* The page's change notice and the dialog's description controls. */
inline constexpr uint32_t WM_CONFIG_CHANGED = 0x8001;   /* WM_APP + 1 */
inline constexpr int32_t IDC_DESC_TITLE = 1018;
inline constexpr int32_t IDC_DESC_TEXT = 1019;

/* The dialogs and services a page calls. Each dialog answers IDOK or IDCANCEL. */
struct ConfigPageServices {
   /* The command-line dialog on *text (replaced on IDOK). */
   intptr_t (*editCommandLine)(PlatHwnd owner, std::u16string *text);
   /* The guest command dialog on *path (replaced on IDOK). */
   intptr_t (*editGuestCommand)(PlatHwnd owner, std::u16string *path);
   /* The process instance dialog: an order number, or a process id; the digits on IDOK. */
   intptr_t (*askInstance)(PlatHwnd owner, bool processId, std::u16string *digits);
   /* The shared folders dialog on *list. */
   intptr_t (*editSharedFolders)(PlatHwnd owner, std::u16string *list);
   /* The new-configuration dialog and the configuration editor on the manager. */
   intptr_t (*newConfig)(PlatHwnd owner, CConfigMgr *manager);
   intptr_t (*editConfigs)(PlatHwnd owner, CConfigMgr *manager);
   /* The guest login prompt for a machine; true when credentials were entered (*userName). */
   bool (*setGuestCredentials)(PlatHwnd owner, const std::u16string &vmUuid,
                               const std::u16string &vmName, std::u16string *userName);
   /* The protected text of a user name and password, and back (false for a text that is not one). */
   std::u16string (*encryptUserData)(const std::u16string &user, const std::u16string &password);
   bool (*decryptUserData)(const std::u16string &data, std::u16string *user,
                           std::u16string *password);
};

/* The process's table; its entries can be replaced (tests, the add-in core). */
ConfigPageServices &ConfigPages_Services(void);
/* Puts back the add-in's own entries. */
void ConfigPages_ResetServices(void);

class CConfigPage : public PlatDialogImpl {
public:
   /* source: the reporting file's name; listId: the page's list box. */
   CConfigPage(CConfigMgr *configMgr, const char *source, int32_t listId);
   ~CConfigPage() override;

   /* Makes the page on its template as a hidden child of the dialog; 0 on failure. */
   PlatHwnd CreatePage(uint32_t templateId, PlatHwnd parent);
   void SetTreeWindow(PlatHwnd tree) { m_treeWnd = tree; }

   virtual HRESULT LoadProperties(CConfiguration *pConfig) = 0;
   /* Writes the marked rows into their own properties (NULL) or into pConfig's. */
   virtual HRESULT SaveProperties(CConfiguration *pConfig = nullptr) = 0;

   CPropertyListCtrl &Grid() { return m_grid; }

   bool ProcessWindowMessage(PlatHwnd hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam,
                             intptr_t &result, uint32_t mapId) override;

protected:
   /* The page's building (WM_INITDIALOG), after the list is attached. */
   virtual void OnInitPage() = 0;
   /* A row's WM_COMMAND (command id, notice); true when the page handled it. */
   virtual bool OnRowCommand(uint32_t id, uint32_t code) = 0;
   /* The page is being shown: the description (pages add their refreshes). */
   virtual void OnShowPage();

   /* ReportFailure of text from this page's source, E_FAIL, alert set. */
   void Report(const char *text, int line) const;
   /* The selected row's item (none selected: row 0 when firstWhenNone); reported when beyond the rows. */
   void ShowSelectedDescription(bool firstWhenNone);
   /* The bound property's name and description into the dialog's controls 1018 and 1019. */
   HRESULT ShowDescription(IProperty *prop);
   void NotifyChanged();
   /* The row's value becomes text, its property is marked and the dialog told. */
   void Accept(IProperty *item, const std::u16string &text);
   void SetRowValue(IProperty *item, const std::u16string &text);
   /* Deletes a row of the list (when it is there); the item goes with it. */
   void DeleteRow(IProperty *&item);
   /* The SaveProperties step of one row: the marked value into its own or pConfig's property. */
   HRESULT SaveRow(IProperty *item, const char *member, CConfiguration *pConfig,
                   const std::u16string &value, int line);

   static CConfigProperty *Binding(IProperty *item)
   {
      return item != nullptr ? static_cast<CConfigProperty *>(item->GetBinding()) : nullptr;
   }
   /* The row's value as text (CopyValueTo), and its display text. */
   static std::u16string ValueOf(IProperty *item);
   static std::u16string DisplayOf(IProperty *item);
   /* The text of the row's open editor; the row value when it has none. */
   static std::u16string EditorText(IProperty *item);
   static void SetEditorText(IProperty *item, const std::u16string &text);

   CConfigMgr *m_configMgr;
   PlatHwnd m_treeWnd = 0;
   CPropertyListCtrl m_grid;

private:
   std::u16string m_source;
   int32_t m_listId;
};

#define PAGE_REPORT(text) Report((text), __LINE__)
