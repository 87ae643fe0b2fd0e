/*
 * CRegistryHive.cpp --
 *
 *    Registry keys and values below one root.
 */
#include "bootstrapper/CRegistryHive.h"

#include <cstdlib>
#include <vector>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/COperationModule.h"
#include "bootstrapper/CSystemInfo.h"
#include "platform/platError.h"

namespace {

CString
Utf16Text(const uint8_t *data, uint32_t size)
{
   CString text;
   for (uint32_t i = 0; i + 1 < size; i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) {
         break;
      }
      text.push_back(c);
   }
   return text;
}

}  // namespace

CRegistryHive::CRegistryHive(HKEY root, uint32_t access) : root_(root), access_(access)
{
   if (root == nullptr) {
      throw CFatalException(32, PlatError_GetLast());
   }
   is64_ = CSystemInfo().IsWow64();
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
   HKEY handle = OpenKey(key);
   std::string utf8 = CStr::ToUtf8(name);
   uint32_t size = 0;
   int32_t status = PlatReg_QueryValue(handle, utf8.c_str(), nullptr, nullptr, &size);
   std::vector<uint8_t> data(size + 2, 0);
   if (status == ERROR_SUCCESS) {
      status = PlatReg_QueryValue(handle, utf8.c_str(), nullptr, data.data(), &size);
   }
   PlatReg_CloseKey(handle);
   if (status == ERROR_FILE_NOT_FOUND) {
      return CString();
   }
   if (status != ERROR_SUCCESS) {
      throw CFatalException(35, name, static_cast<uint32_t>(status));
   }
   return Utf16Text(data.data(), size);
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

uint32_t
CRegistryHive::GetDword(const CString &key, const CString &name)
{
   HKEY handle = OpenKey(key);
   uint32_t value = 0;
   uint32_t size = sizeof value;
   int32_t status = PlatReg_QueryValue(handle, CStr::ToUtf8(name).c_str(), nullptr,
                                       reinterpret_cast<uint8_t *>(&value), &size);
   PlatReg_CloseKey(handle);
   if (status == ERROR_FILE_NOT_FOUND) {
      return 0;
   }
   if (status != ERROR_SUCCESS) {
      throw CFatalException(35, name, static_cast<uint32_t>(status));
   }
   return value;
}

void
CRegistryHive::CreateKey(const CString &key, uint32_t options)
{
   if (KeyExists(key) || key.empty()) {
      return;
   }
   CString path = key;
   if (path.back() == u'\\') {
      path.pop_back();
   }
   size_t split = path.rfind(u'\\');
   CString parent = split == CString::npos ? path : path.substr(0, split);
   CString child = split == CString::npos ? path : path.substr(split + 1);
   if (split != CString::npos) {
      CreateKey(parent, options);
   }
   HKEY parentKey = OpenKey(parent);
   HKEY created;
   int32_t status = PlatReg_CreateKey(parentKey, CStr::ToUtf8(child).c_str(), nullptr, options,
                                      access_, &created, nullptr);
   PlatReg_CloseKey(parentKey);
   if (status != ERROR_SUCCESS) {
      throw CFatalException(33, child, static_cast<uint32_t>(status));
   }
   PlatReg_CloseKey(created);
}

void
CRegistryHive::DeleteKey(const CString &key)
{
   if (key.empty()) {
      throw CFatalException(2, u"Key", PlatError_GetLast());
   }
   if (!KeyExists(key)) {
      return;
   }
   CDelimString subKeys = GetSubKeys(key);
   CString item;
   for (subKeys.First(item); !subKeys.AtEnd(); subKeys.Next(item)) {
      DeleteKey(key + u"\\" + CDelimString::Clean(item));
   }
   CDelimString names = GetValueNames(key);
   for (names.First(item); !names.AtEnd(); names.Next(item)) {
      CString name = CDelimString::Clean(item);
      if (ValueExists(key, name)) {
         HKEY handle = OpenKey(key);
         int32_t status = PlatReg_DeleteValue(handle, CStr::ToUtf8(name).c_str());
         PlatReg_CloseKey(handle);
         if (status != ERROR_SUCCESS) {
            throw CFatalException(34, name, static_cast<uint32_t>(status));
         }
      }
   }
   int32_t status;
   if (is64_) {
      COperationModule advapi(u"ADVAPI32.DLL", 0);
      using DeleteKeyEx = int32_t (*)(HKEY, const char16_t *, uint32_t, uint32_t);
      DeleteKeyEx call;
      try {
         call = reinterpret_cast<DeleteKeyEx>(advapi.GetProc("RegDeleteKeyExW"));
      } catch (const CFatalException &) {
         throw CFatalException(34, key, 0);
      }
      status = call(root_, key.c_str(), access_, 0);
      advapi.Free();
   } else {
      status = PlatReg_DeleteKey(root_, CStr::ToUtf8(key).c_str());
   }
   if (status != ERROR_SUCCESS) {
      throw CFatalException(34, key, u" ", static_cast<uint32_t>(status));
   }
}

namespace {

/* Opens key and calls step with the index 0, 1, ... until it answers
 * false; nothing when the key does not open. */
template <typename Step>
void
Enumerate(HKEY root, const CString &key, uint32_t access, Step step)
{
   HKEY handle;
   if (PlatReg_OpenKey(root, CStr::ToUtf8(key).c_str(), 0, access, &handle) != ERROR_SUCCESS) {
      return;
   }
   for (uint32_t i = 0; step(handle, i); i++) {
   }
   PlatReg_CloseKey(handle);
}

}  // namespace

namespace {

/* The names of the key's sub-keys, or of its values. */
CDelimString
NamesOf(HKEY root, const CString &key, uint32_t access, bool values)
{
   CDelimString list;
   Enumerate(root, key, access, [&](HKEY handle, uint32_t i) {
      char *name = nullptr;
      int32_t status = values ? PlatReg_EnumValue(handle, i, &name, nullptr, nullptr, nullptr)
                              : PlatReg_EnumKey(handle, i, &name, nullptr, nullptr);
      if (status != ERROR_SUCCESS) {
         return false;
      }
      list.Append(CStr::FromUtf8(name));
      free(name);
      return true;
   });
   return list;
}

}  // namespace

CDelimString
CRegistryHive::GetSubKeys(const CString &key)
{
   return NamesOf(root_, key, access_, false);
}

CDelimString
CRegistryHive::GetValueNames(const CString &key)
{
   return NamesOf(root_, key, access_, true);
}

CDelimString
CRegistryHive::GetStringValues(const CString &key)
{
   CDelimString list;
   std::vector<uint8_t> data(16384);
   Enumerate(root_, key, access_, [&](HKEY handle, uint32_t i) {
      char *name = nullptr;
      uint32_t type = 0;
      uint32_t size = static_cast<uint32_t>(data.size());
      if (PlatReg_EnumValue(handle, i, &name, &type, data.data(), &size) != ERROR_SUCCESS) {
         free(name);
         return false;
      }
      if (type == REG_SZ) {
         list.Append(CStr::FromUtf8(name) + u"=" + Utf16Text(data.data(), size));
      }
      free(name);
      return true;
   });
   return list;
}
