/*
 * CPath.cpp --
 *
 *    Path text helpers and file-system tests over the platform path layer.
 */
#include "bootstrapper/CPath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CRegistryHive.h"
#include "file/fileCopy.h"
#include "user/msg.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platFileOps.h"
#include "platform/platOwnFile.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"
#include "platform/platShellFolder.h"
#include "platform/platVolume.h"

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

/* Equal without regard to ASCII case. */
bool
EqualsNoCase(const CString &a, std::u16string_view b)
{
   auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (upper(a[i]) != upper(b[i])) {
         return false;
      }
   }
   return true;
}

/* The shell's folder names in lookup order; "MYDOCUMENTS" is PERSONAL's. */
const struct {
   const char16_t *name;
   int folder;
} kSpecialFolders[] = {
   {u"DESKTOP", CSIDL_DESKTOP},
   {u"INTERNET", CSIDL_INTERNET},
   {u"PROGRAMS", CSIDL_PROGRAMS},
   {u"CONTROLS", CSIDL_CONTROLS},
   {u"PRINTERS", CSIDL_PRINTERS},
   {u"PERSONAL", CSIDL_PERSONAL},
   {u"FAVORITES", CSIDL_FAVORITES},
   {u"STARTUP", CSIDL_STARTUP},
   {u"RECENT", CSIDL_RECENT},
   {u"SENDTO", CSIDL_SENDTO},
   {u"BITBUCKET", CSIDL_BITBUCKET},
   {u"STARTMENU", CSIDL_STARTMENU},
   {u"MYDOCUMENTS", CSIDL_PERSONAL},
   {u"MYMUSIC", CSIDL_MYMUSIC},
   {u"MYVIDEO", CSIDL_MYVIDEO},
   {u"DESKTOPDIRECTORY", CSIDL_DESKTOPDIRECTORY},
   {u"DRIVES", CSIDL_DRIVES},
   {u"NETWORK", CSIDL_NETWORK},
   {u"NETHOOD", CSIDL_NETHOOD},
   {u"FONTS", CSIDL_FONTS},
   {u"TEMPLATES", CSIDL_TEMPLATES},
   {u"COMMON_STARTMENU", CSIDL_COMMON_STARTMENU},
   {u"COMMON_PROGRAMS", CSIDL_COMMON_PROGRAMS},
   {u"COMMON_STARTUP", CSIDL_COMMON_STARTUP},
   {u"COMMON_DESKTOPDIRECTORY", CSIDL_COMMON_DESKTOPDIRECTORY},
   {u"APPDATA", CSIDL_APPDATA},
   {u"PRINTHOOD", CSIDL_PRINTHOOD},
   {u"LOCAL_APPDATA", CSIDL_LOCAL_APPDATA},
   {u"ALTSTARTUP", CSIDL_ALTSTARTUP},
   {u"COMMON_ALTSTARTUP", CSIDL_COMMON_ALTSTARTUP},
   {u"COMMON_FAVORITES", CSIDL_COMMON_FAVORITES},
   {u"INTERNET_CACHE", CSIDL_INTERNET_CACHE},
   {u"COOKIES", CSIDL_COOKIES},
   {u"HISTORY", CSIDL_HISTORY},
   {u"COMMON_APPDATA", CSIDL_COMMON_APPDATA},
   {u"WINDOWS", CSIDL_WINDOWS},
   {u"SYSTEM", CSIDL_SYSTEM},
   {u"PROGRAM_FILES", CSIDL_PROGRAM_FILES},
   {u"MYPICTURES", CSIDL_MYPICTURES},
   {u"PROFILE", CSIDL_PROFILE},
   {u"SYSTEMX86", CSIDL_SYSTEMX86},
   {u"PROGRAM_FILESX86", CSIDL_PROGRAM_FILESX86},
   {u"PROGRAM_FILES_COMMON", CSIDL_PROGRAM_FILES_COMMON},
   {u"PROGRAM_FILES_COMMONX86", CSIDL_PROGRAM_FILES_COMMONX86},
   {u"COMMON_TEMPLATES", CSIDL_COMMON_TEMPLATES},
   {u"COMMON_DOCUMENTS", CSIDL_COMMON_DOCUMENTS},
   {u"COMMON_ADMINTOOLS", CSIDL_COMMON_ADMINTOOLS},
   {u"ADMINTOOLS", CSIDL_ADMINTOOLS},
   {u"CONNECTIONS", CSIDL_CONNECTIONS},
   {u"COMMON_MUSIC", CSIDL_COMMON_MUSIC},
   {u"COMMON_PICTURES", CSIDL_COMMON_PICTURES},
   {u"COMMON_VIDEO", CSIDL_COMMON_VIDEO},
   {u"RESOURCES", CSIDL_RESOURCES},
   {u"RESOURCES_LOCALIZED", CSIDL_RESOURCES_LOCALIZED},
   {u"COMMON_OEM_LINKS", CSIDL_COMMON_OEM_LINKS},
   {u"CDBURN_AREA", CSIDL_CDBURN_AREA},
};

/* The fixed tokens of Expand, tested before the folder names. */
CString
FixedToken(const CString &name, bool *found)
{
   const struct {
      const char16_t *name;
      int kind;   /* -1: the system drive */
   } tokens[] = {
      {u"WINDIR", CPath::KNOWN_WINDOWS},
      {u"WOW64", CPath::KNOWN_SYSTEM},
      {u"SYSTEM32", CPath::KNOWN_SYSTEM},
      {u"SYSTEMDRIVE", -1},
      {u"PROGRAMFILES", CPath::KNOWN_PROGRAM_FILES},
      {u"PROGRAMFILES32", CPath::KNOWN_PROGRAM_FILES},
      {u"PROGRAMFILESCOMMON", CPath::KNOWN_COMMON_FILES},
      {u"PROGRAMFILESCOMMON32", CPath::KNOWN_COMMON_FILES},
   };
   for (const auto &token : tokens) {
      if (!EqualsNoCase(name, token.name)) {
         continue;
      }
      *found = true;
      if (token.kind >= 0) {
         return CPath::GetKnownPath(token.kind);
      }
      char *drive = PlatEnv_Get("SYSTEMDRIVE");
      CString out = drive != nullptr ? CStr::FromUtf8(drive) : CString();
      free(drive);
      return out + u"\\";
   }
   *found = false;
   return CString();
}

/* Expand's components: split at '/' outside double quotes, trimmed of
 * white space and then of their enclosing quotes; empty ones and "" go. */
std::vector<CString>
SplitScriptPath(const CString &path)
{
   std::vector<CString> parts;
   CString current;
   bool quoted = false;
   auto flush = [&] {
      if (!current.empty() && current != u"\"\"") {
         CString part = CStr::Trim(CStr::Trim(current, u" \t\r\n"), u"\"");
         if (!part.empty()) {
            parts.push_back(part);
         }
      }
      current.clear();
   };
   for (char16_t c : path) {
      if (c == u'"') {
         quoted = !quoted;
      }
      if (c == u'/' && !quoted) {
         flush();
      } else {
         current.push_back(c);
      }
   }
   flush();
   return parts;
}

/* The first entry but "." and ".." matching pattern (absolute, or
 * relative to the current directory); empty when none does. */
CString
FirstMatch(const CString &pattern)
{
   PlatFindData data;
   PlatFind *find = PlatPath_FindFirst(CStr::ToUtf8(pattern).c_str(), &data);
   if (find == nullptr) {
      return CString();
   }
   CString match;
   do {
      CString name(data.fileName);
      if (name != u"." && name != u"..") {
         match = name;
         break;
      }
   } while (PlatPath_FindNext(find, &data));
   PlatPath_FindClose(find);
   return match;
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
   if (kind >= KNOWN_PROGRAM_FILES && kind <= KNOWN_COMMON_FILES_ALSO) {
      bool common = kind == KNOWN_COMMON_FILES || kind == KNOWN_COMMON_FILES_ALSO;
      CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
      return AddBackslash(hive.GetString(u"Software\\Microsoft\\Windows\\CurrentVersion",
                                         common ? u"CommonFilesDir" : u"ProgramFilesDir"));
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

CString
CPath::GetSpecialFolder(int folder)
{
   char *path = nullptr;
   if (PlatShellFolder_GetPath(folder, &path) != PLAT_S_OK || path == nullptr) {
      free(path);
      return CString();
   }
   CString out = CStr::FromUtf8(path);
   free(path);
   return AddBackslash(out);
}

CString
CPath::GetSpecialFolderByName(const CString &name)
{
   for (const auto &entry : kSpecialFolders) {
      if (EqualsNoCase(name, entry.name)) {
         return GetSpecialFolder(entry.folder);
      }
   }
   return CString();
}

CString
CPath::Expand(const CString &path)
{
   CString result;
   for (CString component : SplitScriptPath(path)) {
      if (component.size() >= 3 && component.front() == u'%' && component.back() == u'%') {
         CString name = component.substr(1, component.size() - 2);
         bool fixed = false;
         CString folder = FixedToken(name, &fixed);
         if (fixed) {
            component = folder;
         } else if (!(folder = GetSpecialFolderByName(name)).empty()) {
            component = folder;
         }
      } else if (component.find(u'*') != CString::npos) {
         /* An absolute pattern finds what a search from the built
          * directory would, and the current directory stays as it is. */
         CString match = FirstMatch(result + component);
         if (!match.empty()) {
            component = match;
         }
      }
      result += component;
      if (result.empty() || result.back() != u'\\') {
         result.push_back(u'\\');
      }
   }
   return CStr::TrimRight(result, u"\\/");
}

bool
CPath::SetAttributes(const CString &path, uint32_t attributes)
{
   return Exists(path) && PlatFileOps_SetAttributes(CStr::ToUtf8(path).c_str(), attributes);
}

uint64_t
CPath::GetFreeSpace(const CString &path)
{
   uint64_t available = 0;
   CString directory = GetDirectory(path);
   if (directory.empty() ||
       !PlatVolume_GetFreeSpaceEx(CStr::ToUtf8(directory).c_str(), &available, nullptr, nullptr)) {
      return 0;
   }
   return available;
}

bool
CPath::CopyTo(const CString &source, const CString &target, bool replace)
{
   std::string from = ToHost(source);
   std::string to = ToHost(target);
   if (from.empty() || to.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   bool copied = File_Copy(from.c_str(), to.c_str(), replace);
   uint32_t err = PlatError_GetLast();
   Msg_Reset(false);   /* the installer reports through its own errors */
   if (!copied) {
      PlatError_SetLast(err);
      return false;
   }
   /* The copy keeps the source's permissions (a program stays runnable),
    * set on the copy itself: never on what a link put at its name leads to. */
   struct stat st;
   struct stat made;
   int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd >= 0) {
      if (stat(from.c_str(), &st) == 0 && fstat(fd, &made) == 0 && S_ISREG(made.st_mode) &&
          made.st_uid == geteuid()) {
         fchmod(fd, st.st_mode & 07777);
      }
      close(fd);
   }
   return true;
}

bool
CPath::CopyToDescriptor(const CString &source, int fd)
{
   std::string from = ToHost(source);
   int in = from.empty() ? -1 : open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   struct stat st;
   if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (in >= 0) {
         close(in);
      }
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return false;
   }
   char buffer[65536];
   bool ok = true;
   for (ssize_t got; ok && (got = read(in, buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
         ok = errno == EINTR;
         continue;
      }
      for (ssize_t done = 0; ok && done < got;) {
         ssize_t put = write(fd, buffer + done, static_cast<size_t>(got - done));
         ok = put > 0 || (put < 0 && errno == EINTR);
         done += put > 0 ? put : 0;
      }
   }
   if (!ok) {
      PlatError_SetFromErrno();
   }
   close(in);
   return ok;
}

int
CPath::OpenOwnFile(const CString &directory, const CString &name, OwnFile own, CString &chosen)
{
   std::string host = ToHost(AppendFileName(directory, name));
   if (host.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return -1;
   }
   PlatOwnFileReuse reuse = own == OWN_APPEND     ? PLATOWNFILE_APPEND
                            : own == OWN_TRUNCATE ? PLATOWNFILE_TRUNCATE
                                                  : PLATOWNFILE_SKIP;
   char used[NAME_MAX + 1];
   int fd = PlatOwnFile_Open(host.c_str(), reuse, used, sizeof used);
   if (fd < 0) {
      PlatError_SetFromErrno();
      return -1;
   }
   chosen = AppendFileName(directory, CStr::FromUtf8(used));
   return fd;
}

int
CPath::OpenOwnPath(const CString &path, OwnFile own)
{
   std::string host = ToHost(path);
   if (host.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return -1;
   }
   int fd = PlatOwnFile_OpenPath(host.c_str(), own == OWN_APPEND     ? PLATOWNFILE_APPEND
                                               : own == OWN_TRUNCATE ? PLATOWNFILE_TRUNCATE
                                                                     : PLATOWNFILE_SKIP);
   if (fd < 0) {
      PlatError_SetFromErrno();
   }
   return fd;
}

bool
CPath::IsOwnFile(const CString &path)
{
   std::string host = ToHost(path);
   struct stat st;
   return !host.empty() && lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == geteuid();
}

bool
CPath::GetSize(const CString &path, uint64_t &size)
{
   PlatFileAttributeData data;
   size = 0;
   if (!PlatFile_GetAttributesEx(CStr::ToUtf8(path).c_str(), &data) ||
       (data.attributes & PLAT_FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
   }
   size = data.fileSize;
   return true;
}
