/*
 * instanceDlg.h --
 *
 *    The prompt "Process Instance to Debug for" (template 1076): shown for
 *    each new instance of the watched process during a replay, it answers
 *    101 (debug and remember), 102 (debug this one), 103 (skip) or
 *    IDCANCEL (end the debugging; also Escape and the close box).
 */
#pragma once

#include <cstdint>
#include <string>

#include "halden/smallDlgs.h"

enum : uint32_t {
   IDD_ASK_INSTANCE = 1076,
   IDC_ASK_INSTANCE_NUMBER = 1077,
   IDC_ASK_INSTANCE_PROCESS = 1078,
   IDC_ASK_DEBUG_REMEMBER = 1079,
   IDC_ASK_DEBUG_THIS = 1080,
   IDC_ASK_SKIP = 1081,
};

enum : intptr_t {
   ASK_INSTANCE_DEBUG_REMEMBER = 101,
   ASK_INSTANCE_DEBUG_THIS = 102,
   ASK_INSTANCE_SKIP = 103,
};

/* Adds the prompt's template to the process's resources. */
void InstanceDlg_AddResources(void);

class CAskInstanceToDebugDlg : public CSmallDlg {
public:
   CAskInstanceToDebugDlg(int32_t instance, const std::u16string &processName,
                          const std::u16string &targetName)
      : CSmallDlg(IDD_ASK_INSTANCE), m_instance(instance), m_processName(processName),
        m_targetName(targetName)
   {
   }

   /*
    * Fills a label's format: its one "%d" with the number, or its one
    * "%s" with the text (never read as a format itself); "%%" is a '%'.
    */
   static std::u16string FillLabel(const std::u16string &format, int32_t number,
                                   const std::u16string &text);

protected:
   intptr_t OnInitDialog() override;
   bool OnCommand(uint32_t id, uint32_t code) override;
   void OnOK() override {}   /* there is no OK: Enter presses the default button */

private:
   const int32_t m_instance;
   const std::u16string m_processName;
   const std::u16string m_targetName;
};
