/*
 * CUnpackCmd.cpp --
 *
 *    Extracting a package. Entry names come from the file: only their
 *    file-name part names the target, so no entry lands outside the
 *    extraction directory.
 */
#include "bootstrapper/CUnpackCmd.h"

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platError.h"
#include "platform/platFile.h"

CUnpackCmd::CUnpackCmd()
   : splash_(GetAppContext()->silent != 0, GetAppContext()->uiWindow, GetAppContext()->instance)
{
   extractionDirectory_ = GetExtractionDirectory();
}

CString
CUnpackCmd::GetExtractionDirectory()
{
   CString dir;
   ResolvePathArgument(dir, Options::extract.shortName, Options::extract.longName, CString());
   if (CPath::Exists(dir) && (CPath::IsFile(dir) || !CPath::IsWritable(dir))) {
      uint32_t err = PlatError_GetLast();
      GetLog()->LogError(u"Invalid extraction directory '%s' was provided", dir.c_str());
      throw CFatalException(5, dir, err);
   }
   return dir;
}

void
CUnpackCmd::Do()
{
   splash_.SetText(u"Extracting package contents...");
   splash_.Start();
   if (!CPath::Exists(extractionDirectory_)) {
      CPath::CreateDirectories(extractionDirectory_);
   }
   strippedCopy_ = CPath::AppendFileName(extractionDirectory_, CPath::GetFileName(packagePath_));
   if (!CPath::CopyTo(packagePath_, strippedCopy_, true) ||
       !CPath::SetAttributes(strippedCopy_, PLAT_FILE_ATTRIBUTE_NORMAL)) {
      uint32_t err = PlatError_GetLast();
      GetLog()->LogError(u"Unpack: Failed to create copy of package");
      throw CFatalException(16, strippedCopy_, err);
   }
   CDelimString names;
   {
      CBzipPackage copy;
      copy.OpenPackage(strippedCopy_, 1);
      names = copy.GetAllFilenames();
      CString name;
      for (names.First(name); !names.AtEnd(); names.Next(name)) {
         copy.RemoveFile(name.c_str());
      }
      copy.ClosePackage();
   }
   CBzipPackage package;
   package.OpenPackage(packagePath_, 0);
   CString name;
   for (names.First(name); !names.AtEnd(); names.Next(name)) {
      CString target = CPath::AppendFileName(extractionDirectory_, CPath::GetFileName(name));
      PlatFile *file = PlatFile_Create(CStr::ToUtf8(target).c_str(), PLAT_GENERIC_WRITE,
                                       PLAT_FILE_SHARE_READ, PLAT_CREATE_ALWAYS,
                                       PLAT_FILE_FLAG_WRITE_THROUGH |
                                          PLAT_FILE_FLAG_SEQUENTIAL_SCAN);
      if (file == nullptr) {
         throw CFatalException(16, target, u" ", PlatError_GetLast());
      }
      try {
         package.GetFile(name.c_str(), file, nullptr, nullptr);
      } catch (...) {
         PlatFile_Close(file);
         throw;
      }
      PlatFile_Close(file);
   }
   package.ClosePackage();
   splash_.Stop();
}
