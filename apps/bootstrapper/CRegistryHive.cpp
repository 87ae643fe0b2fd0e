/*
 * CRegistryHive.cpp --
 *
 *    Registry keys and values below one root.
 */
#include "bootstrapper/CRegistryHive.h"

#include <vector>

#include "bootstrapper/CFatalException.h"
#include "platform/platError.h"

CRegistryHive::CRegistryHive(HKEY root, uint32_t access) : root_(root), access_(access)
{
   if (root == nullptr) {
      throw CFatalException(32, PlatError_GetLast());
   }
}

bool
CRegistryHive::KeyExists(const CString &key)
{
   HKEY handle;
   if (PlatReg_OpenKey(root_, CStr::ToUtf8(key).c_str(), 0, access_, &handle) != ERROR_SUCCESS) {
      return false;
   }
   PlatReg_CloseKey(handle);
   return true;
}

HKEY
CRegistryHive::OpenKey(const CString &key)
{
   HKEY handle;
   int32_t status = PlatReg_OpenKey(root_, CStr::ToUtf8(key).c_str(), 0, access_, &handle);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(31, key, static_cast<uint32_t>(status));
   }
   return handle;
}

HKEY
CRegistryHive::OpenOrCreateKey(const CString &key)
{
   HKEY handle;
   int32_t status = PlatReg_CreateKey(root_, CStr::ToUtf8(key).c_str(), nullptr, 0, access_,
                                      &handle, nullptr);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(33, key, static_cast<uint32_t>(status));
   }
   return handle;
}

bool
CRegistryHive::ValueExists(const CString &key, const CString &name)
{
   HKEY handle;
   if (PlatReg_OpenKey(root_, CStr::ToUtf8(key).c_str(), 0, access_, &handle) != ERROR_SUCCESS) {
      return false;
   }
   uint32_t size = 0;
   int32_t status = PlatReg_QueryValue(handle, CStr::ToUtf8(name).c_str(), nullptr, nullptr, &size);
   PlatReg_CloseKey(handle);
   if (status == ERROR_SUCCESS) {
      return true;
   }
   if (status == ERROR_FILE_NOT_FOUND) {
      return false;
   }
   throw CFatalException(35, name, static_cast<uint32_t>(status));
}

CString
CRegistryHive::GetString(const CString &key, const CString &name)
{
   if (!ValueExists(key, name)) {
      return CString();
   }
   HKEY handle = OpenKey(key);
   std::string utf8 = CStr::ToUtf8(name);
   uint32_t size = 0;
   int32_t status = PlatReg_QueryValue(handle, utf8.c_str(), nullptr, nullptr, &size);
   std::vector<uint8_t> data(size + 2, 0);
   if (status == ERROR_SUCCESS) {
      status = PlatReg_QueryValue(handle, utf8.c_str(), nullptr, data.data(), &size);
   }
   PlatReg_CloseKey(handle);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(35, name, static_cast<uint32_t>(status));
   }
   CString text;
   for (size_t i = 0; i + 1 < size; i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) {
         break;
      }
      text.push_back(c);
   }
   return text;
}

void
CRegistryHive::SetString(const CString &key, const CString &name, const CString &value)
{
   std::vector<uint8_t> data;
   for (char16_t c : value) {
      data.push_back(static_cast<uint8_t>(c & 0xFF));
      data.push_back(static_cast<uint8_t>(c >> 8));
   }
   data.push_back(0);
   data.push_back(0);
   HKEY handle = OpenOrCreateKey(key);
   int32_t status = PlatReg_SetValue(handle, CStr::ToUtf8(name).c_str(), REG_SZ, data.data(),
                                     static_cast<uint32_t>(data.size()));
   PlatReg_CloseKey(handle);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(36, name, static_cast<uint32_t>(status));
   }
}

void
CRegistryHive::DeleteValue(const CString &key, const CString &name)
{
   if (!ValueExists(key, name)) {
      return;
   }
   HKEY handle = OpenKey(key);
   int32_t status = PlatReg_DeleteValue(handle, CStr::ToUtf8(name).c_str());
   PlatReg_CloseKey(handle);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(34, name, static_cast<uint32_t>(status));
   }
}
