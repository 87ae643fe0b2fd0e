/*
 * CLog.cpp --
 *
 *    The log file, its banners and its level-tagged lines.
 */
#include "bootstrapper/CLog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "bootstrapper/CCommandLine.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/firstUse.h"
#include "bootstrapper/stringTable.h"
#include "platform/platError.h"
#include "platform/platEvent.h"

namespace {

CString
TimeStamp()
{
   time_t now = time(nullptr);
   struct tm local;
   char buf[32];
   if (localtime_r(&now, &local) == nullptr ||
       strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local) == 0) {
      return CString();
   }
   return CStr::FromUtf8(buf);
}

void
WriteUtf16(FILE *file, const CString &text)
{
   std::string bytes;
   bytes.reserve(text.size() * 2);
   for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
   }
   (void)fwrite(bytes.data(), 1, bytes.size(), file);
}

/* A format below 65536 is a string-table id of the installer's module. */
CString
ResolveFormat(const char16_t *format)
{
   uintptr_t value = reinterpret_cast<uintptr_t>(format);
   if (value < 65536) {
      CString text;
      LoadLocalizedString(text, nullptr, static_cast<uint32_t>(value), 1033);
      return text;
   }
   return format;
}

}  // namespace

CLog::CLog()
{
   try {
      mutex_.Create(nullptr, false, u"CLog_LogMutex");
   } catch (const CFatalException &) {
      /* Lines are then written without a mutex. */
   }
}

CLog::~CLog()
{
   if (file_ != nullptr) {
      CloseFile();
   }
   mutex_.Close();
}

void
CLog::OpenFile(const CString &path)
{
   OpenStream(path, -1);
}

/* OpenFile, for a file already open as fd when fd is not -1 (the stream takes it). */
void
CLog::OpenStream(const CString &path, int fd)
{
   mutex_.Wait(INFINITE);
   if (file_ != nullptr) {
      if (fd >= 0) {
         close(fd);
      }
      mutex_.Release();
      return;
   }
   path_ = path;
   std::string host = CPath::ToHost(path);
   if (fd >= 0) {
      file_ = fdopen(fd, "ab");
      if (file_ == nullptr) {
         PlatError_SetFromErrno();
         close(fd);
      }
   } else if (!host.empty()) {
      /* A named log may stand where other users write too: the same rule
       * as the default log's, for this one name (a link, another's file,
       * a hard link to a file elsewhere is refused, never written). */
      fd = CPath::OpenOwnPath(path, CPath::OWN_APPEND);
      file_ = fd >= 0 ? fdopen(fd, "ab") : nullptr;
      if (fd >= 0 && file_ == nullptr) {
         PlatError_SetFromErrno();
         close(fd);
      }
   }
   if (file_ == nullptr) {
      uint32_t err = PlatError_GetLast();
      mutex_.Release();
      throw CFatalException(16, path, err);
   }
   open_.store(true);
   WriteUtf16(file_, CString(1, u'\xFEFF'));
   fflush(file_);
   CString name = u"CLog_" + CPath::GetFileName(path);
   mutex_.Release();
   mutex_.Close();
   mutex_.Create(nullptr, false, name);
}

void
CLog::OpenDefault()
{
   mutex_.Wait(INFINITE);
   if (file_ != nullptr) {
      mutex_.Release();
      return;
   }
   CString directory = CPath::GetKnownPath(CPath::KNOWN_TEMP);
   if (!CPath::IsDirectory(directory)) {
      mutex_.Release();
      throw CFatalException(38, directory, PlatError_GetLast());
   }
   CString name = CStr::Format(u"pqsetup.%s.log", TimeStamp().c_str());
   mutex_.Release();
   /* The temporary directory is everyone's: the log goes into a file of
    * our own (appended to when an earlier run of ours made it), never
    * into whatever another user put at the name. */
   CString path;
   int fd = CPath::OpenOwnFile(directory, name, CPath::OWN_APPEND, path);
   if (fd < 0) {
      throw CFatalException(16, CPath::AppendFileName(directory, name), PlatError_GetLast());
   }
   OpenStream(path, fd);
   WriteBanner(u"Begin", 30);
}

void
CLog::WriteBanner(const char16_t *word, int blanks)
{
   CString rule(65, u'=');
   LogText(3, rule);
   LogText(3, CString(blanks, u' ') + word);
   LogText(3, rule);
}

void
CLog::CloseFile()
{
   if (file_ == nullptr) {
      return;
   }
   WriteBanner(u"End", 31);
   mutex_.Wait(INFINITE);
   fclose(file_);
   file_ = nullptr;
   open_.store(false);
   mutex_.Release();
}

void
CLog::VLogAt(int level, const char16_t *format, va_list args)
{
   if (format == nullptr || !Wants(level)) {
      return;
   }
   CString resolved = ResolveFormat(format);
   LogV(level, resolved.c_str(), args);
}

#define CLOG_VARIADIC(level)                                                                      \
   va_list args;                                                                                  \
   va_start(args, format);                                                                        \
   VLogAt(level, format, args);                                                                   \
   va_end(args)

void CLog::Log(int level, const char16_t *format, ...) { CLOG_VARIADIC(level); }
void CLog::LogError(const char16_t *format, ...) { CLOG_VARIADIC(1); }
void CLog::LogWarning(const char16_t *format, ...) { CLOG_VARIADIC(2); }
void CLog::LogInfo(const char16_t *format, ...) { CLOG_VARIADIC(3); }
void CLog::LogDebug(const char16_t *format, ...) { CLOG_VARIADIC(5); }
void CLog::LogSevere(const char16_t *format, ...) { CLOG_VARIADIC(4); }

#undef CLOG_VARIADIC

void CLog::SetLevel(int level) { level_ = level; }
int CLog::GetLevel() { return level_; }
CString CLog::GetPath() { return path_; }

void
CLog::LogText(int level, const CString &text)
{
   if (!Wants(level)) {
      return;
   }
   mutex_.Wait(INFINITE);
   if (file_ != nullptr && level <= level_) {
      WriteLine(level, text);
   }
   mutex_.Release();
}

void
CLog::LogV(int level, const char16_t *format, va_list args)
{
   if (format == nullptr || !Wants(level)) {
      return;
   }
   mutex_.Wait(INFINITE);
   if (file_ != nullptr && level <= level_ && format != nullptr) {
      WriteLine(level, CStr::FormatV(format, args));
   }
   mutex_.Release();
}

bool
CLog::Wants(int level) const
{
   return open_.load(std::memory_order_acquire) && level <= level_.load(std::memory_order_relaxed);
}

/* The caller holds the log mutex and has an open file. */
void
CLog::WriteLine(int level, const CString &message)
{
   CString text = CStr::Remove(CStr::Remove(message, u'\r'), u'\n');
   WriteUtf16(file_, TimeStamp() + u":" + GetLevelName(level) + u" " + text + u"\r\n");
   fflush(file_);
}

const char16_t *
CLog::GetLevelName(int level)
{
   switch (level) {
   case 0: return u"NOTICE ";
   case 1: return u"ERROR**";
   case 2: return u"WARNING";
   case 3: return u"INFO   ";
   case 4: return u"**ERROR**";
   case 5: return u"DEBUG  ";
   default: return u"";
   }
}

CLog *
GetLog()
{
   static std::atomic<int> spin{0};
   static CLog *log = nullptr;
   CLog *made = FirstUse(spin, log);
   if (made == nullptr) {
      /* No memory for the log: a log without a file drops every line. */
      static CLog dropping;
      return &dropping;
   }
   return made;
}

void
InitializeLog(const CCommandLine &commandLine)
{
   CLog *log = GetLog();
   CString path;
   if (commandLine.HasOption(Options::log)) {
      path = CStr::Trim(commandLine.GetValue(Options::log), u"\"");
   } else if (commandLine.HasOption(Options::verbose)) {
      path = CStr::Trim(commandLine.GetValue(Options::verbose), u"\"");
   }
   CString full;
   bool usable = !path.empty() && CPath::MakeFull(path, full) && !CPath::IsDirectory(full) &&
                 (CPath::Exists(full) ? CPath::IsWritable(full)
                                      : CPath::IsWritable(CPath::GetDirectory(full)));
   if (usable) {
      log->OpenFile(full);
   } else {
      log->OpenDefault();
   }
   if (commandLine.HasOption(Options::verbose)) {
      log->SetLevel(3);
   }
   if (commandLine.HasOption(Options::debug)) {
      log->SetLevel(5);
   }
}
