/*
 * CPath.cpp --
 *
 *    Path text helpers and file-system tests over the platform path layer.
 */
#include "bootstrapper/CPath.h"

#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "bootstrapper/CFatalException.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"

namespace {

size_t
LastSeparator(const CString &path)
{
   return path.find_last_of(u"\\/");
}

bool
Stat(const CString &path, struct stat *st)
{
   std::string host = CPath::ToHost(path);
   return !host.empty() && stat(host.c_str(), st) == 0;
}

}  // namespace

std::string
CPath::ToHost(const CString &path)
{
   char *host = PlatPath_ToHost(CStr::ToUtf8(path).c_str());
   std::string out = host != nullptr ? host : "";
   free(host);
   return out;
}

CString
CPath::GetKnownPath(int kind)
{
   if (kind == KNOWN_PROGRAM) {
      char *exe = PlatProcess_GetExePath();
      CString out = exe != nullptr ? CStr::FromUtf8(exe) : CString();
      free(exe);
      return out;
   }
   if (kind == KNOWN_WINDOWS || kind == KNOWN_SYSTEM || kind == KNOWN_SYSTEM_ALSO ||
       kind == KNOWN_CURRENT) {
      char *dir = kind == KNOWN_WINDOWS  ? PlatPath_GetWindowsDirectory()
                  : kind == KNOWN_CURRENT ? PlatPath_GetCurrentDirectory()
                                          : PlatPath_GetSystemDirectory();
      CString out = dir != nullptr ? CStr::FromUtf8(dir) : CString();
      free(dir);
      return AddBackslash(out);
   }
   if (kind == KNOWN_TEMP) {
      /* GetTempPathW: the host's TMPDIR, else /tmp. */
      char *value = PlatEnv_Get("TMPDIR");
      CString out = value != nullptr && *value != '\0' ? CStr::FromUtf8(value) : CString(u"/tmp");
      free(value);
      return AppendFileName(out, CString());
   }
   return CString();
}

CString
CPath::GetFileName(const CString &path)
{
   size_t sep = LastSeparator(path);
   return sep == CString::npos ? path : path.substr(sep + 1);
}

CString
CPath::GetDirectory(const CString &path)
{
   size_t sep = LastSeparator(path);
   return sep == CString::npos ? CString() : path.substr(0, sep);
}

CString
CPath::AppendFileName(const CString &path, const CString &name)
{
   CString out = path;
   if (out.empty() || (out.back() != u'\\' && out.back() != u'/')) {
      /* Windows text keeps its separator; a host path gets the host's. */
      bool windows = out.find(u'\\') != CString::npos ||
                     (out.size() >= 2 && out[1] == u':');
      out.push_back(windows ? u'\\' : u'/');
   }
   return out + name;
}

bool
CPath::MakeFull(const CString &path, CString &out)
{
   if (path.empty()) {
      return false;
   }
   char *full = PlatPath_GetFullPathName(CStr::ToUtf8(path).c_str());
   if (full == nullptr) {
      return false;
   }
   out = CStr::FromUtf8(full);
   free(full);
   return true;
}

bool
CPath::Exists(const CString &path)
{
   struct stat st;
   return Stat(path, &st);
}

bool
CPath::IsDirectory(const CString &path)
{
   struct stat st;
   return Stat(path, &st) && S_ISDIR(st.st_mode);
}

bool
CPath::IsFile(const CString &path)
{
   struct stat st;
   return Stat(path, &st) && !S_ISDIR(st.st_mode);
}

bool
CPath::IsWritable(const CString &path)
{
   /* The read-only attribute of this host: no write bit at all. */
   struct stat st;
   return Stat(path, &st) && (st.st_mode & 0222) != 0;
}

CString
CPath::AddBackslash(const CString &path)
{
   return path.empty() || path.back() == u'\\' ? path : path + u"\\";
}

CString
CPath::Append(const CString &path, const CString &component)
{
   CString base = path == u"/" ? path : AddBackslash(path);
   return AddBackslash(base + CStr::Trim(component, u"\\/"));
}

CString
CPath::GetExtension(const CString &path)
{
   size_t dot = path.rfind(u'.');
   return dot == CString::npos ? path : path.substr(dot + 1);
}

CString
CPath::GetRoot(const CString &path)
{
   return path.size() < 3 ? CString() : path.substr(0, 3);
}

bool
CPath::Delete(const CString &path)
{
   if (!Exists(path)) {
      return true;
   }
   if (IsDirectory(path) || !IsWritable(path)) {
      return false;
   }
   return unlink(ToHost(path).c_str()) == 0;
}

bool
CPath::DeleteDirectory(const CString &path, uint32_t flags)
{
   if (!Exists(path)) {
      return true;
   }
   std::string host = ToHost(path);
   DIR *dir = opendir(host.c_str());
   if (dir == nullptr) {
      PlatError_SetFromErrno();
      return false;
   }
   std::vector<std::string> names;
   for (dirent *e; (e = readdir(dir)) != nullptr;) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
         names.push_back(name);
      }
   }
   closedir(dir);
   bool ok = true;
   for (size_t i = 0; ok && i < names.size(); i++) {
      CString entry = AppendFileName(path, CStr::FromUtf8(names[i]));
      if (IsDirectory(entry)) {
         ok = (flags & 1) != 0 && DeleteDirectory(entry, flags);
      } else if ((flags & 2) != 0) {
         ok = Delete(entry);
      }
   }
   /* An entry left behind keeps the directory: its removal fails. */
   return ok && rmdir(host.c_str()) == 0;
}

CString
CPath::CreateDirectories(const CString &path)
{
   /* '/' separates too: it is this host's separator. A host path's
    * leading '/' is its root and stays. */
   CString built;
   size_t at = 0;
   if (!path.empty() && path[0] == u'/') {
      built = u"/";
      at = 1;
   }
   while (at <= path.size()) {
      size_t end = path.find_first_of(u"\\/", at);
      if (end == CString::npos) {
         end = path.size();
      }
      CString component = CStr::TrimLeft(path.substr(at, end - at), u" \t");
      at = end + 1;
      if (component.empty() || component == u"\"\"") {
         continue;
      }
      built = Append(built, component);
      if (!Exists(built) && !PlatPath_CreateDirectory(CStr::ToUtf8(built).c_str())) {
         throw CFatalException(16, built, PlatError_GetLast());
      }
   }
   return built;
}
