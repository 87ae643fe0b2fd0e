/*
 * postDebugProps.h --
 *
 *    CPostDebugProps: the page of what happens when debugging ends (the
 *    post-debug page) or recording ends (the post-record page): a command
 *    line and the termination mode of the machine, on template 126 with
 *    its list box 1041.
 */
#pragma once

#include "halden/configPage.h"

enum : uint32_t {
   IDD_POST_DEBUG_PROPS = 126,
   IDC_POST_DEBUG_LIST = 1041,
   IDC_POST_TERM_MODE = 1004,
   IDC_POST_COMMAND_LINE = 1009,
};

class CPostDebugProps : public CConfigPage {
public:
   /* Live debugging: 8, 9; recording: 17, 18. */
   CPostDebugProps(CConfigMgr *configMgr, uint32_t cmdLineId, uint32_t termModeId);

   HRESULT LoadProperties(CConfiguration *pConfig) override;
   HRESULT SaveProperties(CConfiguration *pConfig = nullptr) override;

   IProperty *CmdLineItem() const { return m_propCmdLine; }
   IProperty *TermModeItem() const { return m_propTermMode; }

protected:
   void OnInitPage() override;
   bool OnRowCommand(uint32_t id, uint32_t code) override;

private:
   IProperty *m_propCmdLine = nullptr;
   uint32_t m_cmdLineId;
   IProperty *m_propTermMode = nullptr;
   uint32_t m_termModeId;
};

/*
 * The handlers both pre- and post-debug pages share: a pick list's choice
 * or typed text (an option other than the selected one is taken, a text
 * that is none of the options is put back), and a command line typed or
 * edited in its dialog (a change in letter case only is no change).
 */
class CPageRows {
public:
   /* Gives the text to take, or false when nothing is taken (a refused text is put back). */
   static bool PickListText(IProperty *item, uint32_t code, std::u16string *taken);
   static bool CommandLineText(IProperty *item, const std::u16string &text, std::u16string *taken);
};
