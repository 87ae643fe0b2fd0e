/*
 * platShellFolder.cpp --
 *
 *    Special folders under the machine root: one table row per folder id,
 *    naming where the folder stands (per user, machine-wide, below the
 *    users' shared profile, or a drive-form path of drive C).
 */
#include "platform/platShellFolder.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platPath.h"
#include "platform/platRoot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum PlatShellFolderPlace {
   PLACE_USER,     /* $PELQAR_ROOT/users/<user>/below */
   PLACE_MACHINE,  /* $PELQAR_ROOT/below */
   PLACE_DRIVE,    /* the drive-form path below, as GetWindowsDirectoryW gives its kind */
   PLACE_VIRTUAL,  /* no file-system folder: the shell fails */
};

struct PlatShellFolderRow {
   int id;
   PlatShellFolderPlace place;
   const char *below;
};

#define ROAMING "AppData/Roaming/Microsoft/Windows/"
#define COMMON "ProgramData/Microsoft/Windows/"

const PlatShellFolderRow shellFolders[] = {
   {CSIDL_DESKTOP, PLACE_USER, "Desktop"},
   {CSIDL_INTERNET, PLACE_VIRTUAL, nullptr},
   {CSIDL_PROGRAMS, PLACE_USER, ROAMING "Start Menu/Programs"},
   {CSIDL_CONTROLS, PLACE_VIRTUAL, nullptr},
   {CSIDL_PRINTERS, PLACE_VIRTUAL, nullptr},
   {CSIDL_PERSONAL, PLACE_USER, "Documents"},
   {CSIDL_FAVORITES, PLACE_USER, "Favorites"},
   {CSIDL_STARTUP, PLACE_USER, ROAMING "Start Menu/Programs/Startup"},
   {CSIDL_RECENT, PLACE_USER, ROAMING "Recent"},
   {CSIDL_SENDTO, PLACE_USER, ROAMING "SendTo"},
   {CSIDL_BITBUCKET, PLACE_VIRTUAL, nullptr},
   {CSIDL_STARTMENU, PLACE_USER, ROAMING "Start Menu"},
   {CSIDL_MYMUSIC, PLACE_USER, "Music"},
   {CSIDL_MYVIDEO, PLACE_USER, "Videos"},
   {CSIDL_DESKTOPDIRECTORY, PLACE_USER, "Desktop"},
   {CSIDL_DRIVES, PLACE_VIRTUAL, nullptr},
   {CSIDL_NETWORK, PLACE_VIRTUAL, nullptr},
   {CSIDL_NETHOOD, PLACE_USER, ROAMING "Network Shortcuts"},
   {CSIDL_FONTS, PLACE_DRIVE, "C:\\Windows\\Fonts"},
   {CSIDL_TEMPLATES, PLACE_USER, ROAMING "Templates"},
   {CSIDL_COMMON_STARTMENU, PLACE_MACHINE, COMMON "Start Menu"},
   {CSIDL_COMMON_PROGRAMS, PLACE_MACHINE, COMMON "Start Menu/Programs"},
   {CSIDL_COMMON_STARTUP, PLACE_MACHINE, COMMON "Start Menu/Programs/Startup"},
   {CSIDL_COMMON_DESKTOPDIRECTORY, PLACE_MACHINE, "users/Public/Desktop"},
   {CSIDL_APPDATA, PLACE_USER, "AppData/Roaming"},
   {CSIDL_PRINTHOOD, PLACE_USER, ROAMING "Printer Shortcuts"},
   {CSIDL_LOCAL_APPDATA, PLACE_USER, "AppData/Local"},
   {CSIDL_ALTSTARTUP, PLACE_USER, ROAMING "Start Menu/Programs/Startup"},
   {CSIDL_COMMON_ALTSTARTUP, PLACE_MACHINE, COMMON "Start Menu/Programs/Startup"},
   {CSIDL_COMMON_FAVORITES, PLACE_USER, "Favorites"},
   {CSIDL_INTERNET_CACHE, PLACE_USER, "AppData/Local/Microsoft/Windows/Temporary Internet Files"},
   {CSIDL_COOKIES, PLACE_USER, ROAMING "Cookies"},
   {CSIDL_HISTORY, PLACE_USER, "AppData/Local/Microsoft/Windows/History"},
   {CSIDL_COMMON_APPDATA, PLACE_MACHINE, "ProgramData"},
   {CSIDL_WINDOWS, PLACE_DRIVE, "C:\\Windows"},
   {CSIDL_SYSTEM, PLACE_DRIVE, "C:\\Windows\\System32"},
   {CSIDL_PROGRAM_FILES, PLACE_DRIVE, "C:\\Program Files"},
   {CSIDL_MYPICTURES, PLACE_USER, "Pictures"},
   {CSIDL_PROFILE, PLACE_USER, ""},
   {CSIDL_SYSTEMX86, PLACE_DRIVE, "C:\\Windows\\System32"},
   {CSIDL_PROGRAM_FILESX86, PLACE_DRIVE, "C:\\Program Files"},
   {CSIDL_PROGRAM_FILES_COMMON, PLACE_DRIVE, "C:\\Program Files\\Common Files"},
   {CSIDL_PROGRAM_FILES_COMMONX86, PLACE_DRIVE, "C:\\Program Files\\Common Files"},
   {CSIDL_COMMON_TEMPLATES, PLACE_MACHINE, COMMON "Templates"},
   {CSIDL_COMMON_DOCUMENTS, PLACE_MACHINE, "users/Public/Documents"},
   {CSIDL_COMMON_ADMINTOOLS, PLACE_MACHINE, COMMON "Start Menu/Programs/Administrative Tools"},
   {CSIDL_ADMINTOOLS, PLACE_USER, ROAMING "Start Menu/Programs/Administrative Tools"},
   {CSIDL_CONNECTIONS, PLACE_VIRTUAL, nullptr},
   {CSIDL_COMMON_MUSIC, PLACE_MACHINE, "users/Public/Music"},
   {CSIDL_COMMON_PICTURES, PLACE_MACHINE, "users/Public/Pictures"},
   {CSIDL_COMMON_VIDEO, PLACE_MACHINE, "users/Public/Videos"},
   {CSIDL_RESOURCES, PLACE_DRIVE, "C:\\Windows\\Resources"},
   {CSIDL_RESOURCES_LOCALIZED, PLACE_DRIVE, "C:\\Windows\\Resources\\0409"},
   {CSIDL_COMMON_OEM_LINKS, PLACE_MACHINE, "ProgramData/OEM Links"},
   {CSIDL_CDBURN_AREA, PLACE_USER, "AppData/Local/Microsoft/Windows/Burn/Burn"},
};

#undef ROAMING
#undef COMMON

/* mkdir -p of a host path (0755); the last error on a failure. */
bool
PlatShellFolderMakeHostDirs(const std::string &host)
{
   for (size_t at = 1; at <= host.size(); at++) {
      if (at != host.size() && host[at] != '/') {
         continue;
      }
      std::string part = host.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
         PlatError_SetFromErrno();
         return false;
      }
   }
   struct stat st;
   if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   return true;
}

uint32_t
PlatShellFolderFailure(void)
{
   uint32_t err = PlatError_GetLast();
   return PlatShellFolder_HresultFromWin32(err != 0 ? err : ERROR_GEN_FAILURE);
}

}  // namespace

uint32_t
PlatShellFolder_GetPath(int folder, char **path)
{
   *path = nullptr;
   const PlatShellFolderRow *row = nullptr;
   for (const PlatShellFolderRow &r : shellFolders) {
      if (r.id == (folder & ~CSIDL_FLAG_MASK)) {
         row = &r;
         break;
      }
   }
   if (row == nullptr) {
      return PLAT_E_INVALIDARG;
   }
   if (row->place == PLACE_VIRTUAL) {
      return PLAT_E_FAIL;
   }

   if (row->place == PLACE_DRIVE) {
      char *host = PlatPath_ToHost(row->below);
      if (host == nullptr) {
         return PlatShellFolderFailure();
      }
      bool made = PlatShellFolderMakeHostDirs(host);
      free(host);
      if (!made) {
         return PlatShellFolderFailure();
      }
      *path = strdup(row->below);
      return *path != nullptr ? PLAT_S_OK : PlatShellFolder_HresultFromWin32(ERROR_NOT_ENOUGH_MEMORY);
   }

   std::string rel = row->below;
   if (row->place == PLACE_USER) {
      char *user = PlatHostFacts_GetUserName();
      if (user == nullptr) {
         return PlatShellFolderFailure();
      }
      rel = std::string("users/") + user + (rel.empty() ? "" : "/" + rel);
      free(user);
      /* "users" is everyone's; a user's own folders are theirs only. */
      char *users = PlatRoot_EnsureDir("users");
      if (users == nullptr) {
         return PlatShellFolderFailure();
      }
      free(users);
   }
   *path = row->place == PLACE_USER ? PlatRoot_EnsurePrivateDir(rel.c_str())
                                    : PlatRoot_EnsureDir(rel.c_str());
   if (*path == nullptr) {
      return PlatShellFolderFailure();
   }
   return PLAT_S_OK;
}
