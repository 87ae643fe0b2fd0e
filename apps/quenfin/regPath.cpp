/*
 * regPath.cpp --
 *
 *    The registry-path helpers: one string names a root, a key path and
 *    a value name; names and values cross the registry in UTF-16 through
 *    the UTF-8 wrappers.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "misc/mem.h"
#include "misc/win32uRegistry.h"
#include "quenfin/quenfin.h"

namespace {

const struct {
   const char *name;
   HKEY root;
} kRoots[] = {
   {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
   {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEY_USERS", HKEY_USERS},
   {"HKLM", HKEY_LOCAL_MACHINE},               {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

bool
IsSeparator(char c)
{
   return c == '\\' || c == '/';
}

/* Opens the key of path with access; *valueName new. */
int32_t
OpenPath(const char *path, uint32_t access, HKEY *key, char **valueName)
{
   HKEY root;
   char *keyPath = nullptr;
   int32_t err = RegPath_Parse(path, &root, &keyPath, valueName);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   err = Win32U_RegOpenKeyEx(root, keyPath, 0, access, key);
   free(keyPath);
   if (err != ERROR_SUCCESS) {
      free(*valueName);
      *valueName = nullptr;
   }
   return err;
}

}  // namespace

int32_t
RegPath_Parse(const char *path, HKEY *root, char **keyPath, char **valueName)
{
   *keyPath = nullptr;
   *valueName = nullptr;
   const char *rest = nullptr;
   for (const auto &r : kRoots) {
      size_t n = strlen(r.name);
      if (strncasecmp(path, r.name, n) == 0) {
         *root = r.root;
         rest = path + n;
         break;
      }
   }
   if (rest == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   while (IsSeparator(*rest)) {
      rest++;
   }
   const char *last = nullptr;
   for (const char *p = rest; *p != '\0'; p++) {
      if (IsSeparator(*p)) {
         last = p;
      }
   }
   if (last == nullptr) {
      *keyPath = Mem_StrdupOrDie(-1, "", __FILE__, __LINE__);
      *valueName = Mem_StrdupOrDie(-1, rest, __FILE__, __LINE__);
   } else {
      *keyPath = Mem_StrndupOrDie(-1, rest, (size_t)(last - rest), __FILE__, __LINE__);
      *valueName = Mem_StrdupOrDie(-1, last + 1, __FILE__, __LINE__);
   }
   return ERROR_SUCCESS;
}

int32_t
RegPath_ReadString(const char *path, char **value)
{
   *value = nullptr;
   HKEY key;
   char *name = nullptr;
   int32_t err = OpenPath(path, KEY_READ, &key, &name);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   uint32_t type = 0;
   uint8_t *data = nullptr;
   err = Win32U_QueryRegValueAlloc(key, name, nullptr, &type, &data, nullptr);
   PlatReg_CloseKey(key);
   free(name);
   if (err == ERROR_SUCCESS && type != REG_SZ) {
      free(data);
      return (int32_t)QUENFIN_E_UNEXPECTED;
   }
   *value = reinterpret_cast<char *>(data);
   return err;
}

int32_t
RegPath_WriteString(const char *path, const char *text)
{
   HKEY key;
   char *name = nullptr;
   int32_t err = OpenPath(path, KEY_ALL_ACCESS, &key, &name);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   err = Win32U_RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t *>(text),
                              (uint32_t)strlen(text) + 1);
   PlatReg_CloseKey(key);
   free(name);
   return err;
}

int32_t
RegPath_DeleteValue(HKEY root, const char *keyPath, const char *valueName)
{
   if (keyPath == nullptr || keyPath[0] == '\0' || valueName == nullptr || valueName[0] == '\0') {
      return (int32_t)QUENFIN_E_UNEXPECTED;
   }
   HKEY key;
   int32_t err = Win32U_RegOpenKeyEx(root, keyPath, 0, KEY_ALL_ACCESS, &key);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   err = Win32U_DeleteRegValue(key, valueName);
   PlatReg_CloseKey(key);
   return err;
}
