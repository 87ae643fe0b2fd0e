/*
 * CPackageManager.cpp --
 *
 *    Files by name from the installer's packages, extracted once.
 */
#include "bootstrapper/CPackageManager.h"

#include <unicode/uregex.h>

#include <functional>
#include <set>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CFolderPackage.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/stopSignals.h"
#include "platform/platError.h"
#include "platform/platFile.h"

namespace {

bool
EqualNoCase(const CString &a, const CString &b)
{
   return CBzipPackage::LowerName(a) == CBzipPackage::LowerName(b);
}

void
ForEach(CDelimString list, const std::function<void(const CString &)> &f)
{
   CString item;
   for (list.First(item); !list.AtEnd(); list.Next(item)) {
      f(item);
   }
}

}  // namespace

CPackageManager::CPackageManager() : outputDirectory_(CPath::GetKnownPath(CPath::KNOWN_TEMP))
{
   lock_.Create(nullptr, false, CString());
}

CPackageManager::~CPackageManager()
{
   CloseOutputFile();
   for (PackagePair_t &pair : packages_) {
      delete pair.package;
   }
}

void
CPackageManager::CloseOutputFile()
{
   if (outputFile_ != nullptr) {
      PlatFile_Close(outputFile_);
      outputFile_ = nullptr;
   }
}

void
CPackageManager::RecordExtractedFile(CPackageManager *manager, const CString &name,
                                     const CString &path)
{
   manager->extracted_[CBzipPackage::LowerName(name)] = path;
}

void
CPackageManager::AddPackage(const CString &path)
{
   CMutexLock guard(&lock_);
   for (const PackagePair_t &pair : packages_) {
      if (EqualNoCase(pair.path, path)) {
         return;
      }
   }
   IPackage *package = nullptr;
   if (CPath::IsDirectory(path)) {
      CFolderPackage *folder = new CFolderPackage;
      try {
         folder->SetFolder(path);
      } catch (...) {
         delete folder;
         throw;
      }
      package = folder;
   } else if (CPath::IsFile(path)) {
      CBzipPackage *container = new CBzipPackage;
      try {
         container->OpenPackage(path, 0);
      } catch (...) {
         delete container;
         throw;
      }
      package = container;
   } else {
      return;
   }
   packages_.push_back({path, package});
}

void
CPackageManager::SetOutputDirectory(const CString &directory)
{
   CMutexLock guard(&lock_);
   CString full;
   if (!CPath::MakeFull(directory, full) || CPath::IsFile(full)) {
      GetLog()->LogError(u"CPackageManager::SetOutputDirectory: %s is not a valid directory",
                         directory.c_str());
      return;
   }
   if (!CPath::Exists(full)) {
      try {
         CPath::CreateDirectories(full);
         created_ = true;
      } catch (const CFatalException &) {
         /* not made: reported as unusable below */
      }
   }
   if (!CPath::IsWritable(full)) {
      GetLog()->LogError(u"CPackageManager::SetOutputDirectory: %s is read only, and thus not a "
                         u"valid directory",
                         full.c_str());
      return;
   }
   outputDirectory_ = full;
}

CString
CPackageManager::GetFile(const CString &name, PackageProgressCallback progress, void *context)
{
   CMutexLock guard(&lock_);
   GetLog()->LogInfo(u"CPackageManager::GetFile: %s", name.c_str());
   auto done = extracted_.find(CBzipPackage::LowerName(name));
   if (done != extracted_.end()) {
      return done->second;
   }
   CString target = CPath::AppendFileName(outputDirectory_, CPath::GetFileName(name));
   if (CPath::Exists(target)) {
      if (CPath::IsDirectory(target)) {
         throw CFatalException(16, target, 1006);
      }
      CPath::Delete(target);
   }
   for (PackagePair_t &pair : packages_) {
      if (!pair.package->FileExists(name.c_str())) {
         continue;
      }
      uint64_t size = pair.package->GetFileSize(name.c_str());
      if (size >= CPath::GetFreeSpace(target)) {
         throw CFatalException(17, PlatError_GetLast());
      }
      record_(this, name, target);
      CloseOutputFile();
      outputFile_ = PlatFile_Create(CStr::ToUtf8(target).c_str(), PLAT_GENERIC_WRITE,
                                    PLAT_FILE_SHARE_READ, PLAT_CREATE_ALWAYS,
                                    PLAT_FILE_FLAG_WRITE_THROUGH | PLAT_FILE_FLAG_SEQUENTIAL_SCAN);
      if (outputFile_ == nullptr) {
         throw CFatalException(16, target, PlatError_GetLast());
      }
      try {
         pair.package->GetFile(name.c_str(), outputFile_, progress, context);
      } catch (...) {
         CloseOutputFile();
         throw;
      }
      CloseOutputFile();
      return target;
   }
   CFatalException missing(3, name, PlatError_GetLast());
   /* Not a damaged package: a program file that holds none (the bare
    * program, never packed), the search folders aside. */
   for (PackagePair_t &pair : packages_) {
      if (CPath::IsFile(pair.path) && pair.package->GetAllFilenames().GetText().empty()) {
         missing.SetReason(pair.path + u" holds no installation package: it is the bare "
                           u"installer program (its pack command, /p, makes an installer)");
      }
   }
   throw missing;
}

uint64_t
CPackageManager::GetFileSize(const CString &name)
{
   CMutexLock guard(&lock_);
   auto done = extracted_.find(name);
   uint64_t size = 0;
   if (done != extracted_.end() && CPath::GetSize(done->second, size)) {
      return size;
   }
   for (PackagePair_t &pair : packages_) {
      if (pair.package->FileExists(name.c_str())) {
         IPackage *holder = pair.package;
         guard.Unlock();
         return holder->GetFileSize(name.c_str());
      }
   }
   return 0;
}

bool
CPackageManager::FileExists(const CString &name)
{
   CMutexLock guard(&lock_);
   if (extracted_.count(name) != 0) {
      return true;
   }
   for (PackagePair_t &pair : packages_) {
      if (pair.package->FileExists(name.c_str())) {
         return true;
      }
   }
   return false;
}

CDelimString
CPackageManager::GetAllFilenames()
{
   CMutexLock guard(&lock_);
   std::set<CString> names;
   for (const auto &entry : extracted_) {
      names.insert(CBzipPackage::LowerName(entry.first));
   }
   for (PackagePair_t &pair : packages_) {
      ForEach(pair.package->GetAllFilenames(),
              [&](const CString &item) { names.insert(CBzipPackage::LowerName(item)); });
   }
   CDelimString list;
   for (const CString &name : names) {
      list.Append(name, u',');
   }
   return list;
}

CDelimString
CPackageManager::GetMatchingFilenames(const CString &pattern)
{
   CMutexLock guard(&lock_);
   CDelimString result;
   UErrorCode status = U_ZERO_ERROR;
   URegularExpression *regex =
      uregex_open(reinterpret_cast<const UChar *>(pattern.c_str()),
                  static_cast<int32_t>(pattern.size()), UREGEX_CASE_INSENSITIVE, nullptr, &status);
   if (U_FAILURE(status)) {
      if (regex != nullptr) {
         uregex_close(regex);
      }
      return result;
   }
   ForEach(GetAllFilenames(), [&](const CString &name) {
      UErrorCode s = U_ZERO_ERROR;
      uregex_setText(regex, reinterpret_cast<const UChar *>(name.c_str()),
                     static_cast<int32_t>(name.size()), &s);
      if (U_SUCCESS(s) && uregex_find(regex, 0, &s) && U_SUCCESS(s)) {
         result.Append(name, u',');
      }
   });
   uregex_close(regex);
   return result;
}

void
CPackageManager::ExtractPackage(const CString &path, PackageProgressCallback progress,
                                void *context)
{
   CMutexLock guard(&lock_);
   AddPackage(path);
   for (PackagePair_t &pair : packages_) {
      if (EqualNoCase(pair.path, path)) {
         ForEach(pair.package->GetAllFilenames(),
                 [&](const CString &name) { GetFile(name, progress, context); });
         return;
      }
   }
}

void
CPackageManager::AdoptOutputDirectory()
{
   created_ = !outputDirectory_.empty();
   SetStopCleanupDirectory(created_ ? outputDirectory_ : CString());
}

void
CPackageManager::Cleanup()
{
   CMutexLock guard(&lock_);
   CloseOutputFile();
   for (PackagePair_t &pair : packages_) {
      delete pair.package;
   }
   packages_.clear();
   for (const auto &entry : extracted_) {
      CPath::Delete(entry.second);
   }
   extracted_.clear();
   CString temp = CPath::GetKnownPath(CPath::KNOWN_TEMP);
   if (created_ && outputDirectory_ != temp) {
      CPath::DeleteDirectory(outputDirectory_, 3);
      SetStopCleanupDirectory(CString());
      created_ = false;
      outputDirectory_ = temp;
   }
}
