/*
 * deleteOnExit.cpp --
 *
 *    The installer's removal of its own file at exit: a batch file in the
 *    temporary directory that deletes the file until it is gone, started
 *    through the shell so that it outlives the installer. The batch is a
 *    file of the user's own (CPath::OpenOwnFile), another name when
 *    someone else holds "pqDeleteOnExit.bat".
 */
#include "bootstrapper/wWinMain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bootstrapper/CLog.h"
#include "bootstrapper/CPath.h"
#include "misc/win32u.h"
#include "platform/platCodePage.h"
#include "platform/platShell.h"

namespace {

/* Text in the ANSI code page, as a text-mode file of the C run time gets it. */
std::string
ToAnsi(const CString &text)
{
   if (text.empty()) {
      return std::string();
   }
   int bytes = PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, 0, text.data(), (int)text.size(),
                                                nullptr, 0, nullptr, nullptr);
   std::string out(bytes > 0 ? bytes : 0, '\0');
   if (bytes > 0) {
      PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, 0, text.data(), (int)text.size(), out.data(),
                                       bytes, nullptr, nullptr);
   }
   return out;
}

}  // namespace

CString
DeleteOnExitScript(const CString &own)
{
   /* The command processor expands '%' in every line: the path's own
    * percent signs are doubled so that the batch names exactly this file. */
   CString quoted = u"\"" + CStr::Replace(own, u"%", u"%%") + u"\"";
   return u":try_again\r\n"
          u"IF NOT EXIST " + quoted + u" GOTO last_breath\r\n"
          u"DEL /Q /F " + quoted + u"\r\n"
          u"ECHO file still exists >> %temp%\\pqDeleteOnExit.log\r\n"
          u"GOTO try_again\r\n"
          u":last_breath\r\n";
}

void
DeleteFileOnExitOf(const CString &own)
{
   CString directory = CPath::GetKnownPath(CPath::KNOWN_TEMP);
   if (!CPath::IsDirectory(directory)) {
      return;   /* nowhere to write the batch: the file stays */
   }
   /* A batch of our own, which nobody else can have written (the
    * interpreter checks that again before it reads it). */
   CString batch;
   int fd = CPath::OpenOwnFile(directory, u"pqDeleteOnExit.bat", CPath::OWN_TRUNCATE, batch);
   FILE *file = fd < 0 ? nullptr : fdopen(fd, "wb");
   if (file == nullptr) {
      if (fd >= 0) {
         close(fd);
      }
      return;
   }
   std::string bytes = ToAnsi(DeleteOnExitScript(own));
   bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
   if (fclose(file) != 0 || !written) {
      return;
   }
   uintptr_t result = PlatShell_Execute(nullptr, nullptr, CStr::ToUtf8(batch).c_str(), "",
                                        nullptr, 0 /* SW_HIDE */);
   if (result <= 32) {
      GetLog()->LogError(u"DeleteFileOnExit: Shell execute failed");
   }
}

void
DeleteFileOnExit()
{
   char *own = Win32U_GetModuleFileName(nullptr);
   if (own == nullptr) {
      GetLog()->LogError(u"DeleteFileOnExit: Unable to find module file name");
      return;
   }
   CString path = CStr::FromUtf8(own);
   free(own);
   DeleteFileOnExitOf(path);
}
