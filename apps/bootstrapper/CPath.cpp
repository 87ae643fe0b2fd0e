/*
 * CPath.cpp --
 *
 *    Path text helpers and file-system tests over the platform path layer.
 */
#include "bootstrapper/CPath.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/platEnv.h"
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
