/*
 * CPackCmd.cpp --
 *
 *    Building an installer from a base program and the manifests of the
 *    configuration file.
 */
#include "bootstrapper/CPackCmd.h"

#include <unistd.h>

#include "bootstrapper/CAppContext.h"
#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CConfigurationFile.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/stringTable.h"
#include "platform/platError.h"
#include "platform/platPath.h"

namespace {

constexpr int kLogNotice = 0;

CConfigurationFile &
Configuration()
{
   CConfigurationFile *config = GetAppContext()->configuration;
   if (config == nullptr) {
      throw CFatalException(7, PlatError_GetLast());
   }
   return *config;
}

const CCommandLine &
Line()
{
   const CCommandLine *line = GetAppContext()->commandLine;
   if (line == nullptr) {
      throw CFatalException(7, PlatError_GetLast());
   }
   return *line;
}

bool
EqualNoCase(const CString &a, const CString &b)
{
   return CBzipPackage::LowerName(a) == CBzipPackage::LowerName(b);
}

}  // namespace

CPackCmd::CPackCmd()
   : splash_(GetAppContext()->silent != 0, GetAppContext()->uiWindow, GetAppContext()->instance)
{
}

void
CPackCmd::Do()
{
   splash_.Start();
   /* The copy is a file of our own, 0600 (so writable: attributes
    * normal), in place of an older copy of ours; another user's file at
    * the name is left alone and the copy takes the next free name. */
   CString directory = CPath::GetKnownPath(CPath::KNOWN_TEMP);
   CString name = CPath::GetFileName(configurationFile_);
   int fd = CPath::OpenOwnFile(directory, name, CPath::OWN_TRUNCATE, workingCopy_);
   if (fd < 0) {
      throw CFatalException(16, CPath::AppendFileName(directory, name), PlatError_GetLast());
   }
   bool copied = CPath::CopyToDescriptor(configurationFile_, fd);
   close(fd);
   if (!copied) {
      /* As a copy that never came: the configuration's open reports it. */
      CPath::Delete(workingCopy_);
   }
   CConfigurationFile &config = Configuration();
   config.GetFile().Open(workingCopy_);
   config.SetBuiltInVariables();
   MergeCommandLineOverridesWithConfigDB();
   PrepareOutputFile(packagePath_);
   GetLog()->Log(kLogNotice, u"CPackCmd::Do: Opening output package '%s'", outputPath_.c_str());
   output_.OpenPackage(outputPath_, 1);
   prepared_ = true;
   {
      CMutexLock guard(output_.GetLock());
      output_.SetCompress(true);
   }
   PackSection(u"Manifest.zip");
   {
      CMutexLock guard(output_.GetLock());
      output_.SetCompress(false);
   }
   PackSection(u"Manifest.raw");
   output_.ClosePackage();
   splash_.SetText(u"Packing...\ncomplete.");
   complete_ = true;
   splash_.Stop();
}

void
CPackCmd::Undo()
{
   if (prepared_ && !complete_) {
      output_.ClosePackage();
      CPath::Delete(outputPath_);
   }
}

/*
 * Each item name=value: the value is everything after the first '=' (a
 * value may hold '=' itself, as a URL does); a name with ':' names its
 * section and key.
 */
void
CPackCmd::MergeCommandLineOverridesWithConfigDB()
{
   CString overrides = Line().GetValue(Options::var);
   GetLog()->LogInfo(u"CPackCmd::MergeCommandLineOverridesWithConfigDB: Merging command line "
                     u"overrides with Configuration Database, overrides: '%s'",
                     overrides.c_str());
   CDelimString list(overrides);
   CString item;
   for (list.First(item); !list.AtEnd(); list.Next(item)) {
      item = CDelimString::Clean(item);
      size_t eq = item.find(u'=');
      CString name = item.substr(0, eq);
      CString value = eq == CString::npos ? CString() : item.substr(eq + 1);
      size_t colon = name.find(u':');
      if (!name.empty() && colon != CString::npos) {
         Configuration().SetIn(name.substr(0, colon), name.substr(name.rfind(u':') + 1), value);
      } else {
         Configuration().SetIn(u"Data Store", name, value);
      }
   }
}

CString
CPackCmd::GetOutputFile()
{
   CString out = u"Setup.exe";
   if (!Line().GetValue(Options::pack).empty()) {
      ResolvePathArgument(out, Options::pack.shortName, Options::pack.longName, CString());
      if (CPath::IsDirectory(out)) {
         out = CPath::AppendFileName(out, u"Setup.exe");
      }
   }
   CString full;
   if (!CPath::MakeFull(out, full) || CPath::IsDirectory(full) ||
       (CPath::Exists(full) && !CPath::IsWritable(full))) {
      uint32_t err = PlatError_GetLast();
      GetLog()->LogError(u"Pack: invalid output file '%s'", out.c_str());
      throw CFatalException(3, out, err);
   }
   return full;
}

void
CPackCmd::PrepareOutputFile(const CString &baseFile)
{
   outputPath_ = GetOutputFile();
   GetLog()->Log(kLogNotice, u"CPackCmd::PrepareOutputFile: Base File: %s, Output File: %s",
                 baseFile.c_str(), outputPath_.c_str());
   if (EqualNoCase(baseFile, outputPath_)) {
      GetLog()->LogError(u"CPackCmd::PrepareOutputFile: the base and destination files are the "
                         u"same");
      throw CFatalException(6, outputPath_, PlatError_GetLast());
   }
   if (baseFile.empty() || Line().HasOption(Options::NoBase)) {
      return;
   }
   if (CPath::Exists(outputPath_) && !CPath::Delete(outputPath_)) {
      GetLog()->LogError(u"CPackCmd::PrepareOutputFile: Failed to delete the destination file");
      throw CFatalException(15, outputPath_, PlatError_GetLast());
   }
   CString directory = CPath::GetDirectory(outputPath_);
   if (!directory.empty() && !CPath::Exists(directory)) {
      CPath::CreateDirectories(directory);
   }
   if (!CPath::CopyTo(baseFile, outputPath_, true)) {
      uint32_t err = PlatError_GetLast();
      GetLog()->LogError(u"CPackCmd::PrepareOutputFile: Failed to copy the base file to the "
                         u"destination file");
      throw CFatalException(16, outputPath_, err);
   }
   CPath::SetAttributes(outputPath_, PLAT_FILE_ATTRIBUTE_NORMAL);
   prepared_ = true;
}

void
CPackCmd::PackSection(const CString &section)
{
   CConfigurationFile &config = Configuration();
   CDelimString keys = config.GetFile().GetKeys(section, CString());
   CString key;
   for (keys.First(key); !keys.AtEnd(); keys.Next(key)) {
      key = CDelimString::Clean(key);
      CString path = config.GetValue(section, key, CString());
      if (path.empty()) {
         path = key;
      }
      CString full;
      if (!CPath::MakeFull(path, full) || !CPath::Exists(full) || CPath::IsDirectory(full)) {
         uint32_t err = PlatError_GetLast();
         GetLog()->LogError(u"Pack: Unable to find file %s, path %s", key.c_str(), path.c_str());
         throw CFatalException(3, path, u" ", err);
      }
      ShowPackingProgress(full);
      if (output_.AddFile(full, nullptr, nullptr) == 52) {
         GetLog()->LogWarning(u"Pack: file %s's filename conflicts with another file in the "
                              u"package, and was not packed",
                              full.c_str());
      }
      GetLog()->LogInfo(u"Pack: packed: %s", full.c_str());
   }
}

void
CPackCmd::ShowPackingProgress(const CString &path)
{
   CString text;
   LoadLocalizedString(text, GetAppContext()->instance, 901, GetAppContext()->languageId);
   splash_.SetText(text + u"\n" + path);
}
