/*
 * CRegistryHive.h --
 *
 *    The installer's way into the registry: one root key and one access
 *    mask; key paths below the root separated by '\'. Unexpected failures
 *    are fatal errors 31 (open), 32 (no root), 34 (delete), 35 (read) and
 *    36 (write) with the key or value name and the registry status.
 *    Lists are CDelimStrings with ',' (a name holding one is quoted).
 *    Every operation opens and closes what it needs.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CString.h"
#include "platform/platRegistry.h"

class CRegistryHive {
public:
   CRegistryHive(HKEY root, uint32_t access);

   bool KeyExists(const CString &key);
   /* The caller closes the handle (PlatReg_CloseKey). */
   HKEY OpenKey(const CString &key);
   /* The key, created with every missing parent, opened. */
   HKEY OpenOrCreateKey(const CString &key);
   bool ValueExists(const CString &key, const CString &name);
   /* Empty when the value does not exist (fatal error 31 when the key
    * does not); text up to its first zero. */
   CString GetString(const CString &key, const CString &name);
   /* A REG_SZ with its terminating zero. */
   void SetString(const CString &key, const CString &name, const CString &value);
   void DeleteValue(const CString &key, const CString &name);
   /* 0 when the value does not exist (31 when the key does not). */
   uint32_t GetDword(const CString &key, const CString &name);

   /* Creates key after its missing parents (a single component's parent is
    * itself, so it must exist); fatal error 33 when a child cannot be made. */
   void CreateKey(const CString &key, uint32_t options);
   /* The key with every sub-key and value; nothing when it does not open. */
   void DeleteKey(const CString &key);

   CDelimString GetSubKeys(const CString &key);
   CDelimString GetValueNames(const CString &key);
   /* name=data of each REG_SZ value. */
   CDelimString GetStringValues(const CString &key);

   bool Is64BitWindows() const { return is64_; }

private:
   HKEY root_;
   uint32_t access_;
   bool is64_ = false;
};
