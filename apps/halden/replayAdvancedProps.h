/*
 * replayAdvancedProps.h --
 *
 *    CReplayAdvancedProps: the page of the instance of the program to
 *    debug in a replay (ask each time, the n-th instance or a process id),
 *    on template 150 with its list box 1058.
 */
#pragma once

#include "halden/configPage.h"

enum : uint32_t {
   IDD_REPLAY_ADVANCED_PROPS = 150,
   IDC_REPLAY_ADVANCED_LIST = 1058,
   IDC_INSTANCE_TO_DEBUG = 1068,
};

class CReplayAdvancedProps : public CConfigPage {
public:
   explicit CReplayAdvancedProps(CConfigMgr *configMgr);

   HRESULT LoadProperties(CConfiguration *pConfig) override;
   HRESULT SaveProperties(CConfiguration *pConfig = nullptr) override;

   IProperty *InstanceItem() const { return m_propInstanceToDebug; }

protected:
   void OnInitPage() override;
   bool OnRowCommand(uint32_t id, uint32_t code) override;

private:
   void OnInstanceChoice();

   IProperty *m_propInstanceToDebug = nullptr;
};

