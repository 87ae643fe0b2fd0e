/*
 * platShellFolder.h --
 *
 *    The shell's special folders (SHGetFolderPathW) under the machine root.
 *    Per-user folders stand below $PELQAR_ROOT/users/<user> (<user> the
 *    login name of the process's user), machine-wide ones below
 *    $PELQAR_ROOT (ProgramData, users/Public); for example:
 *
 *       CSIDL_APPDATA         $PELQAR_ROOT/users/<user>/AppData/Roaming
 *       CSIDL_LOCAL_APPDATA   $PELQAR_ROOT/users/<user>/AppData/Local
 *       CSIDL_COMMON_APPDATA  $PELQAR_ROOT/ProgramData
 *       CSIDL_PERSONAL        $PELQAR_ROOT/users/<user>/Documents
 *       CSIDL_PROFILE         $PELQAR_ROOT/users/<user>
 *
 *    The folders of the system's own tree are drive-form paths of drive C,
 *    as GetWindowsDirectoryW gives them: CSIDL_WINDOWS "C:\Windows",
 *    CSIDL_SYSTEM "C:\Windows\System32", CSIDL_PROGRAM_FILES
 *    "C:\Program Files", CSIDL_PROGRAM_FILES_COMMON
 *    "C:\Program Files\Common Files", CSIDL_FONTS, CSIDL_RESOURCES.
 *    The folders exist on every Windows machine, so they are created when
 *    first asked for, with or without CSIDL_FLAG_CREATE. The shell's
 *    virtual folders (no file-system path: CSIDL_INTERNET, CSIDL_CONTROLS,
 *    CSIDL_PRINTERS, CSIDL_BITBUCKET, CSIDL_DRIVES, CSIDL_NETWORK,
 *    CSIDL_CONNECTIONS) fail with PLAT_E_FAIL, as they do on Windows.
 */
#pragma once

#include <cstdint>

enum {
   CSIDL_DESKTOP = 0x0000,
   CSIDL_INTERNET = 0x0001,
   CSIDL_PROGRAMS = 0x0002,
   CSIDL_CONTROLS = 0x0003,
   CSIDL_PRINTERS = 0x0004,
   CSIDL_PERSONAL = 0x0005,
   CSIDL_FAVORITES = 0x0006,
   CSIDL_STARTUP = 0x0007,
   CSIDL_RECENT = 0x0008,
   CSIDL_SENDTO = 0x0009,
   CSIDL_BITBUCKET = 0x000A,
   CSIDL_STARTMENU = 0x000B,
   CSIDL_MYMUSIC = 0x000D,
   CSIDL_MYVIDEO = 0x000E,
   CSIDL_DESKTOPDIRECTORY = 0x0010,
   CSIDL_DRIVES = 0x0011,
   CSIDL_NETWORK = 0x0012,
   CSIDL_NETHOOD = 0x0013,
   CSIDL_FONTS = 0x0014,
   CSIDL_TEMPLATES = 0x0015,
   CSIDL_COMMON_STARTMENU = 0x0016,
   CSIDL_COMMON_PROGRAMS = 0x0017,
   CSIDL_COMMON_STARTUP = 0x0018,
   CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019,
   CSIDL_APPDATA = 0x001A,
   CSIDL_PRINTHOOD = 0x001B,
   CSIDL_LOCAL_APPDATA = 0x001C,
   CSIDL_ALTSTARTUP = 0x001D,
   CSIDL_COMMON_ALTSTARTUP = 0x001E,
   CSIDL_COMMON_FAVORITES = 0x001F,
   CSIDL_INTERNET_CACHE = 0x0020,
   CSIDL_COOKIES = 0x0021,
   CSIDL_HISTORY = 0x0022,
   CSIDL_COMMON_APPDATA = 0x0023,
   CSIDL_WINDOWS = 0x0024,
   CSIDL_SYSTEM = 0x0025,
   CSIDL_PROGRAM_FILES = 0x0026,
   CSIDL_MYPICTURES = 0x0027,
   CSIDL_PROFILE = 0x0028,
   CSIDL_SYSTEMX86 = 0x0029,
   CSIDL_PROGRAM_FILESX86 = 0x002A,
   CSIDL_PROGRAM_FILES_COMMON = 0x002B,
   CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C,
   CSIDL_COMMON_TEMPLATES = 0x002D,
   CSIDL_COMMON_DOCUMENTS = 0x002E,
   CSIDL_COMMON_ADMINTOOLS = 0x002F,
   CSIDL_ADMINTOOLS = 0x0030,
   CSIDL_CONNECTIONS = 0x0031,
   CSIDL_COMMON_MUSIC = 0x0035,
   CSIDL_COMMON_PICTURES = 0x0036,
   CSIDL_COMMON_VIDEO = 0x0037,
   CSIDL_RESOURCES = 0x0038,
   CSIDL_RESOURCES_LOCALIZED = 0x0039,
   CSIDL_COMMON_OEM_LINKS = 0x003A,
   CSIDL_CDBURN_AREA = 0x003B,
   CSIDL_FLAG_CREATE = 0x8000,
   CSIDL_FLAG_MASK = 0xFF00,
};

/* HRESULTs of the shell folder call. */
enum : uint32_t {
   PLAT_S_OK = 0,
   PLAT_E_UNEXPECTED = 0x8000FFFFu,
   PLAT_E_FAIL = 0x80004005u,
   PLAT_E_INVALIDARG = 0x80070057u,
};

/* HRESULT_FROM_WIN32. */
static inline uint32_t
PlatShellFolder_HresultFromWin32(uint32_t err)
{
   return err == 0 ? 0 : (err & 0xFFFFu) | 0x80070000u;
}

/*
 * SHGetFolderPathW: the folder's path as a new string in *path (free()).
 * Returns PLAT_S_OK, PLAT_E_INVALIDARG for a folder id the shell does not
 * know, PLAT_E_FAIL for a virtual folder, or the HRESULT of the error that
 * kept it from being made.
 */
uint32_t PlatShellFolder_GetPath(int folder, char **path);
