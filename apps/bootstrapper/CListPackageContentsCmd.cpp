/*
 * CListPackageContentsCmd.cpp --
 *
 *    Listing a package through the process's package manager.
 */
#include "bootstrapper/CListPackageContentsCmd.h"

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPackageManager.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/errorReporting.h"
#include "platform/platError.h"

CListPackageContentsCmd::CListPackageContentsCmd()
   : splash_(GetAppContext()->silent != 0, GetAppContext()->uiWindow, GetAppContext()->instance)
{
}

void
CListPackageContentsCmd::Do()
{
   splash_.SetText(u"Generating list of files...");
   splash_.Start();
   CAppContext *context = GetAppContext();
   CPackageManager *manager = context->packageManager;
   if (manager == nullptr) {
      throw CFatalException(7, PlatError_GetLast());
   }
   CString text = CStr::Format(u"%s contains:\n", CPath::GetFileName(packagePath_).c_str());
   CLog *log = GetLog();
   log->LogText(3, text);
   manager->AddPackage(packagePath_);
   CDelimString names = manager->GetAllFilenames();
   CString name;
   bool any = false;
   for (names.First(name); !names.AtEnd(); names.Next(name)) {
      any = true;
      uint64_t size = manager->GetFileSize(name);
      CString line = CStr::Format(u"Filename: %s; Filesize: %0.3f KB\r\n", name.c_str(),
                                  static_cast<double>(size) / 1000.0);
      log->LogText(3, line);
      text += line;
   }
   if (!any) {
      log->LogText(3, u"No Files");
      text += u"No Files";
   }
   if (context->silent == 0) {
      ShowMessageBox(text, 0);
   }
   splash_.Stop();
}
