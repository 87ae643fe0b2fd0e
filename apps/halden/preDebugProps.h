/*
 * preDebugProps.h --
 *
 *    CPreDebugProps: the page of what happens before debugging starts
 *    (the pre-debug page: start mode, files to copy, command line) or
 *    before recording starts (the pre-record page: base snapshot, files to
 *    copy, command line), on template 120 with its list box 1024. The
 *    pre-record page offers the snapshots of the machine the replay
 *    general page shows and lists them again when that machine changed.
 */
#pragma once

#include "halden/configPage.h"

class CGeneralProps;

enum : uint32_t {
   IDD_PRE_DEBUG_PROPS = 120,
   IDC_PRE_DEBUG_LIST = 1024,
   IDC_PRE_START = 1007,
   IDC_PRE_COPY_FILES = 1008,
   IDC_PRE_COMMAND_LINE = 1009,
};

class CPreDebugProps : public CConfigPage {
public:
   /* Live debugging: 7, 5, 6; recording: 14, 15, 16. */
   CPreDebugProps(CConfigMgr *configMgr, uint32_t startId, uint32_t copyFilesId, uint32_t cmdLineId);

   HRESULT LoadProperties(CConfiguration *pConfig) override;
   HRESULT SaveProperties(CConfiguration *pConfig = nullptr) override;
   /* The replay general page whose machine the pre-record page lists the snapshots of. */
   void SetReplayGeneralPage(CGeneralProps *page) { m_replayGeneralProps = page; }

   IProperty *StartItem() const { return m_propStartMode; }
   IProperty *CopyFilesItem() const { return m_propCopyFiles; }
   IProperty *CmdLineItem() const { return m_propCmdLine; }

protected:
   void OnInitPage() override;
   bool OnRowCommand(uint32_t id, uint32_t code) override;
   void OnShowPage() override;

private:
   bool Recording() const { return m_startId == PROP_BASE_SNAPSHOT_FOR_RECORDING; }
   HRESULT CreateStartModeRemote();
   HRESULT CreateAndUpdateSnapshot();
   IProperty *CreateBrowseRow(uint32_t propId, uint32_t commandId, const char *propText,
                              const char *member);
   void OnStartChoice(uint32_t code);
   void OnCopyFilesText();
   void OnCmdLineText();
   void OnBrowse(IProperty *item, bool copyFiles);
   /* The start item's stored value of a shown text. */
   std::u16string StartStoredValue(const std::u16string &shown) const;

   IProperty *m_propStartMode = nullptr;
   IProperty *m_propCopyFiles = nullptr;
   IProperty *m_propCmdLine = nullptr;
   uint32_t m_startId, m_copyFilesId, m_cmdLineId;
   std::u16string m_vmPath;   /* the replay machine the start item last listed */
   CGeneralProps *m_replayGeneralProps = nullptr;
   CConfiguration *m_shownConfig = nullptr;   /* the last one loaded; the active one before */
};
