/*
 * CIniFile.cpp --
 *
 *    INI files under their named mutex.
 */
#include "bootstrapper/CIniFile.h"

#include <vector>

#include "bootstrapper/CBzipPackage.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/IPackage.h"
#include "platform/platError.h"
#include "platform/platProfile.h"

const char16_t CIniFile::kSentinel[] = u"DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD";

CIniFile::~CIniFile()
{
   Close();
}

void
CIniFile::Open(const CString &path)
{
   Close();
   path_ = path;
   CString full;
   bool valid = CPath::MakeFull(path, full);
   if (valid) {
      path_ = full;
   }
   if (!valid || !CPath::Exists(path_) || CPath::IsDirectory(path_)) {
      GetLog()->LogError(u"CIniFile: %s is an invalid file", path.c_str());
      throw CFatalException(3, path, ERROR_FILE_NOT_FOUND);
   }
   opened_ = true;
   writable_ = CPath::IsWritable(path_);
   try {
      mutex_.Create(nullptr, false, u"CINIFILE_" + CPath::GetFileName(path));
   } catch (...) {
      opened_ = false;
      writable_ = false;
      throw;
   }
   GetLog()->LogInfo(u"CIniFile: Opened ini file %s, %s", path_.c_str(),
                     writable_ ? u"writable" : u"readonly");
}

void
CIniFile::Close()
{
   if (!opened_) {
      return;
   }
   CMutexLock guard(&mutex_);
   GetLog()->LogInfo(u"CIniFile: Closing ini file %s", path_.c_str());
   opened_ = false;
   writable_ = false;
   path_.clear();
   guard.Unlock();
   mutex_.Close();
}

CDelimString
CIniFile::GetKeys(const CString &section, const CString &prefix)
{
   if (!opened_) {
      throw CFatalException(4, u"CIniFile::GetKeys", u"INI", PlatError_GetLast());
   }
   CMutexLock guard(&mutex_);
   std::string path = CStr::ToUtf8(path_);
   std::vector<char16_t> buffer(8192);
   uint32_t got;
   while ((got = PlatProfile_GetString(section.c_str(), nullptr, u"", buffer.data(),
                                       static_cast<uint32_t>(buffer.size()), path.c_str())) ==
          buffer.size() - 2) {
      buffer.resize(buffer.size() * 2);
   }
   CDelimString list;
   CString lowPrefix = CBzipPackage::LowerName(prefix);
   for (uint32_t at = 0; at < got && buffer[at] != 0;) {
      CString name(buffer.data() + at);
      at += static_cast<uint32_t>(name.size()) + 1;
      if (CBzipPackage::LowerName(name.substr(0, lowPrefix.size())) == lowPrefix) {
         list.Append(name, u',');
      }
   }
   guard.Unlock();
   GetLog()->LogDebug(u"CIniFile: Section %s has keys %s", section.c_str(), list.GetText().c_str());
   return list;
}

bool
CIniFile::GetValue(const CString &section, const CString &key, CString &value)
{
   if (!opened_) {
      throw CFatalException(4, u"CIniFile::GetValue", u"INI", PlatError_GetLast());
   }
   CMutexLock guard(&mutex_);
   std::string path = CStr::ToUtf8(path_);
   std::vector<char16_t> buffer(256);
   uint32_t got;
   while ((got = PlatProfile_GetString(section.c_str(), key.c_str(), kSentinel, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()), path.c_str())) +
             1 ==
          buffer.size()) {
      buffer.resize(buffer.size() * 2);
   }
   guard.Unlock();
   value.assign(buffer.data(), got);
   if (value == kSentinel) {
      value.clear();
      GetLog()->LogDebug(u"CIniFile: %s:%s does not exist", section.c_str(), key.c_str());
      return false;
   }
   GetLog()->LogDebug(u"CIniFile: Got %s:%s = %s", section.c_str(), key.c_str(), value.c_str());
   return true;
}

void
CIniFile::SetValue(const CString &section, const CString &key, const CString &value)
{
   if (!opened_) {
      throw CFatalException(4, u"CIniFile::SetValue", u"INI", PlatError_GetLast());
   }
   if (!writable_) {
      throw CFatalException(15, path_, ERROR_ACCESS_DENIED);
   }
   CMutexLock guard(&mutex_);
   bool ok = PlatProfile_WriteString(section.c_str(), key.c_str(), value.c_str(),
                                     CStr::ToUtf8(path_).c_str());
   uint32_t err = PlatError_GetLast();
   guard.Unlock();
   if (ok) {
      GetLog()->LogDebug(u"CIniFile: Set %s:%s to %s", section.c_str(), key.c_str(), value.c_str());
      return;
   }
   GetLog()->LogError(u"CIniFile: Failed to set %s:%s to %s, error %d", section.c_str(),
                      key.c_str(), value.c_str(), static_cast<int>(err));
   throw CFatalException(15, path_, err);
}
