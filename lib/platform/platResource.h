/*
 * platResource.h --
 *
 *    Module resources as FindResourceW, LoadResource, LoadIconW and
 *    LoadStringW give them. A program here carries no resource section:
 *    its resources are a table compiled into it (or added by tests), kept
 *    per process and shared by every module handle, so the module argument
 *    is accepted and ignored.
 *
 *    A resource name or type is a UTF-8 text or a small integer: a value
 *    below 0x10000 passed as a pointer (MAKEINTRESOURCE) is an identifier,
 *    compared as a number and never read as text. Texts compare without
 *    case, as Windows compares resource names.
 *
 *    A loaded library may carry its own string table (a language
 *    satellite does): an exported array PLATRESOURCE_MODULE_STRINGS of
 *    PlatResourceModuleString, ended by an entry of id 0. LoadStringW of
 *    such a module reads that table alone; every other module handle
 *    reads the process's table.
 *
 *    Failures leave 1813 (no such type), 1814 (no such name) or 1815 (no
 *    such string) as the last error.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platDynLib.h"

enum : uint32_t {
   ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
   ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
   PLATRESOURCE_ERROR_NO_STRING = 1815,
};

/* Resource types the system names by number. */
enum : uint32_t {
   PLAT_RT_ICON = 3,
   PLAT_RT_STRING = 6,
   PLAT_RT_RCDATA = 10,
   PLAT_RT_GROUP_ICON = 14,
};

/* A found resource: its bytes stay valid for the life of the process. */
struct PlatResource {
   const void *data;
   size_t size;
};

/* MAKEINTRESOURCE: an identifier in a name or type argument. */
inline const char *
PlatResource_Id(uint32_t id)
{
   return reinterpret_cast<const char *>(static_cast<uintptr_t>(id));
}

/* Whether a name or type argument is an identifier rather than a text. */
inline bool
PlatResource_IsId(const char *nameOrId)
{
   return reinterpret_cast<uintptr_t>(nameOrId) < 0x10000;
}

/* One string of a library's own table (UTF-8). */
struct PlatResourceModuleString {
   uint32_t id;
   const char *text;
};
/* The exported name of a library's own string table. */
#define PLATRESOURCE_MODULE_STRINGS "PlatResourceModuleStrings"

/* Adds (or replaces) a resource of the process's table; the bytes are copied. */
void PlatResource_Add(const char *type, const char *name, const void *data, size_t size);
/* Removes a resource of the process's table (tests); its bytes stay valid. */
void PlatResource_Remove(const char *type, const char *name);

/* Adds (or replaces) string id of the process's string table (UTF-8 in). */
void PlatResource_AddString(uint32_t id, const char *text);

/*
 * Forgets what LoadStringW remembered of a module's own string table
 * (whether it has one, and where): PlatDynLib_Free calls it before the
 * library can go.
 */
void PlatResource_ForgetModule(PlatModule module);

/* An icon handle (HICON). */
typedef uintptr_t PlatIcon;

/* The system's icons (IDI_*), as LoadIconW takes them with no module. */
enum : uint32_t {
   IDI_APPLICATION = 32512,
   IDI_HAND = 32513,
   IDI_QUESTION = 32514,
   IDI_EXCLAMATION = 32515,
   IDI_ASTERISK = 32516,
   IDI_INFORMATION = 32516,
   IDI_WINLOGO = 32517,
   IDI_SHIELD = 32518,
};

/*
 * LoadIconW: with no module, one of the system's icons above (the same
 * handle each time); with a module, an icon group resource of the
 * process's table (RT_GROUP_ICON) by name. 0 with 1814 when there is none.
 */
PlatIcon PlatResource_LoadIcon(PlatModule module, const char *name);

/* FindResourceW: the resource, or NULL with 1813 or 1814. */
const PlatResource *PlatResource_Find(PlatModule module, const char *name, const char *type);

/*
 * LoadStringW: copies string id into buffer (size UTF-16 units with the
 * terminator, cut to fit) and returns the units copied without it; 0 with
 * 1815 when there is no such string, 0 with 87 for a buffer of no size.
 */
int PlatResource_LoadString(PlatModule module, uint32_t id, char16_t *buffer, int size);
