/*
 * CFolderPackage.cpp --
 *
 *    Files of a folder served as package entries, copied 1 MiB at a time.
 */
#include "bootstrapper/CFolderPackage.h"

#include <vector>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platPath.h"

namespace {

constexpr uint32_t kBlock = 1048576;

/* Only a plain file name names a file directly in the folder. */
bool
IsPlainName(const char16_t *name)
{
   CString text(name);
   return !text.empty() && text.find_first_of(u"\\/") == CString::npos && text != u"." &&
          text != u"..";
}

/* Closes a file handle on every way out. */
struct FileCloser {
   PlatFile *file;
   ~FileCloser()
   {
      if (file != nullptr) {
         PlatFile_Close(file);
      }
   }
};

}  // namespace

CFolderPackage::CFolderPackage() : folder_(CPath::GetKnownPath(CPath::KNOWN_TEMP)) {}

void
CFolderPackage::SetFolder(const CString &path)
{
   CString full;
   if (!CPath::MakeFull(path, full) || !CPath::IsDirectory(full) || !CPath::IsAvailable(full)) {
      throw CFatalException(2, u"folder", u"CFolderPackage::SetFolder", PlatError_GetLast());
   }
   CMutexLock guard(lock_);
   folder_ = full;
}

void
CFolderPackage::GetFile(const char16_t *name, PlatFile *output, PackageProgressCallback progress,
                        void *context)
{
   CMutexLock guard(lock_);
   if (name == nullptr) {
      GetLog()->LogError(u"%s: filename can not be null", u"CFolderPackage::GetFile");
      throw CFatalException(2, u"file", u"CFolderPackage::GetFile", PlatError_GetLast());
   }
   if (!FileExists(name)) {
      GetLog()->LogError(u"CFolderPackage::GetFile: File %s does not exist", name);
      throw CFatalException(3, name, PlatError_GetLast());
   }
   CString source = CPath::AppendFileName(folder_, name);
   uint64_t size = GetFileSize(name);
   if (progress != nullptr && !progress(context, name, 0, size)) {
      throw CFatalException(29, PlatError_GetLast());
   }
   FileCloser in{PlatFile_Create(CStr::ToUtf8(source).c_str(), PLAT_GENERIC_READ,
                                 PLAT_FILE_SHARE_READ, PLAT_OPEN_EXISTING,
                                 PLAT_FILE_FLAG_SEQUENTIAL_SCAN)};
   if (in.file == nullptr) {
      throw CFatalException(16, source, PlatError_GetLast());
   }
   std::vector<uint8_t> block(kBlock);
   uint32_t got = 0;
   do {
      if (!PlatFile_Read(in.file, block.data(), kBlock, &got)) {
         throw CFatalException(14, source, PlatError_GetLast());
      }
      uint32_t written = 0;
      if (got != 0 && (!PlatFile_Write(output, block.data(), got, &written) || written != got)) {
         throw CFatalException(15, name, PlatError_GetLast());
      }
      /* A count of 0 would announce a new entry: the read at the end of
       * a file of whole blocks reports nothing. */
      if (got != 0 && progress != nullptr && !progress(context, name, got, size)) {
         throw CFatalException(29, PlatError_GetLast());
      }
   } while (got == kBlock);
}

CDelimString
CFolderPackage::GetAllFilenames()
{
   CMutexLock guard(lock_);
   CDelimString list;
   PlatFindData data;
   std::string pattern = CStr::ToUtf8(CPath::AppendFileName(folder_, u"*.*"));
   PlatFind *find = PlatPath_FindFirst(pattern.c_str(), &data);
   if (find == nullptr) {
      return list;
   }
   do {
      CString fileName(data.fileName);
      if (fileName == u"." || fileName == u".." ||
          (data.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0) {
         continue;
      }
      list.Append(fileName, u',');
   } while (PlatPath_FindNext(find, &data));
   PlatPath_FindClose(find);
   return list;
}

uint64_t
CFolderPackage::GetFileSize(const char16_t *name)
{
   CMutexLock guard(lock_);
   if (name == nullptr) {
      GetLog()->LogError(u"%s: filename can not be null", u"CFolderPackage::GetFileSize");
      throw CFatalException(2, u"file", u"CFolderPackage::GetFileSize", PlatError_GetLast());
   }
   uint64_t size = 0;
   if (!IsPlainName(name)) {
      return 0;
   }
   CPath::GetSize(CPath::AppendFileName(folder_, name), size);
   return size;
}

bool
CFolderPackage::FileExists(const char16_t *name)
{
   CMutexLock guard(lock_);
   if (name == nullptr) {
      GetLog()->LogError(u"%s: filename cannot be null", u"CFolderPackage::FileExists");
      throw CFatalException(2, u"file", u"CFolderPackage::FileExists", PlatError_GetLast());
   }
   if (!IsPlainName(name)) {
      return false;
   }
   CString path = CPath::AppendFileName(folder_, name);
   return CPath::IsFile(path) && CPath::IsAvailable(path);
}
