/*
 * CUsageCmd.cpp --
 *
 *    The help text.
 */
#include "bootstrapper/CUsageCmd.h"

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/errorReporting.h"
#include "bootstrapper/stringTable.h"

namespace {

CString
Entry(uint32_t id, uint16_t language)
{
   CString text;
   LoadLocalizedString(text, GetAppContext()->instance, id, language);
   return text;
}

}  // namespace

CString
CUsageCmd::BuildText(const CString &program, uint16_t language)
{
   CString text = CPath::GetFileName(CStr::Trim(program, u"\"")) + u" " + Entry(2000, language) +
                  u"\n";
   text += u"\n" + Entry(2001, language) + u"\n";
   for (uint32_t id = 2002; id <= 2005; id++) {
      text += u"\t" + Entry(id, language) + u"\n";
   }
   text += u"\n" + Entry(2006, language) + u"\n";
   for (uint32_t id = 2007; id <= 2023; id++) {
      text += u"\t" + Entry(id, language) + u"\n";
   }
   return text;
}

void
CUsageCmd::Do()
{
   CAppContext *context = GetAppContext();
   CString program = context->commandLine != nullptr ? context->commandLine->GetProgram() : CString();
   CString text = BuildText(program, context->languageId);
   if (!context->silent) {
      ShowMessageBox(text, MESSAGE_BOX_INFORMATION);
   }
   GetLog()->LogText(3, text);
}
