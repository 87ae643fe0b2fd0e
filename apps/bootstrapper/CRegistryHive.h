/*
 * CRegistryHive.h --
 *
 *    The installer's way into the registry: one root key and one access
 *    mask; key paths below the root separated by '\'. Unexpected failures
 *    are fatal errors 31 (open), 32 (no root), 34 (delete), 35 (read) and
 *    36 (write) with the key or value name and the registry status.
 */
#pragma once

#include <cstdint>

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
   /* Empty when the value does not exist; text up to its first zero. */
   CString GetString(const CString &key, const CString &name);
   /* A REG_SZ with its terminating zero. */
   void SetString(const CString &key, const CString &name, const CString &value);
   void DeleteValue(const CString &key, const CString &name);

private:
   HKEY root_;
   uint32_t access_;
};
