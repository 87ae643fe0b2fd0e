/*
 * platShellFolder.h --
 *
 *    The shell's special folders (SHGetFolderPathW) under the machine root:
 *
 *       CSIDL_APPDATA         $PELQAR_ROOT/users/<user>/AppData/Roaming
 *       CSIDL_LOCAL_APPDATA   $PELQAR_ROOT/users/<user>/AppData/Local
 *       CSIDL_COMMON_APPDATA  $PELQAR_ROOT/ProgramData
 *       CSIDL_PERSONAL        $PELQAR_ROOT/users/<user>/Documents
 *
 *    <user> is the login name of the process's user. The folders exist on
 *    every Windows machine, so they are created when first asked for,
 *    with or without CSIDL_FLAG_CREATE.
 */
#pragma once

#include <cstdint>

enum {
   CSIDL_PERSONAL = 0x0005,
   CSIDL_APPDATA = 0x001A,
   CSIDL_LOCAL_APPDATA = 0x001C,
   CSIDL_COMMON_APPDATA = 0x0023,
   CSIDL_FLAG_CREATE = 0x8000,
   CSIDL_FLAG_MASK = 0xFF00,
};

/* HRESULTs of the shell folder call. */
enum : uint32_t {
   PLAT_S_OK = 0,
   PLAT_E_UNEXPECTED = 0x8000FFFFu,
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
 * Returns PLAT_S_OK, PLAT_E_INVALIDARG for a folder id this host does not
 * stand in for, or the HRESULT of the error that kept it from being made.
 */
uint32_t PlatShellFolder_GetPath(int folder, char **path);
