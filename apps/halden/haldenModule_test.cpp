/*
 * haldenModule_test.cpp --
 *
 *    The add-in's COM module: registration written to and taken out of
 *    the registry (compared with the whole content it must have), the
 *    class factory's answers, the lock count behind DllCanUnloadNow, and
 *    "halden.dll" loaded as the environment loads it.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "halden/haldenModule.h"
#include "platform/platLocale.h"
#include "platform/platRegistry.h"
#include "testsupport/tempRoot.h"

namespace {

/* Every key below path of hive, with its values, one line each, keys in name order. */
void
DumpKey(HKEY hive, const std::string &path, const std::string &label, std::string *out)
{
   HKEY h;
   if (PlatReg_OpenKey(hive, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
      return;
   }
   *out += "[" + label + "]\n";
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      uint32_t type = 0;
      uint8_t data[1024];
      uint32_t size = sizeof data;
      if (PlatReg_EnumValue(h, i, &name, &type, data, &size) != ERROR_SUCCESS) {
         break;
      }
      std::string line = *name == '\0' ? "@" : std::string("\"") + name + "\"";
      free(name);
      if (type == REG_SZ) {
         std::u16string text(reinterpret_cast<const char16_t *>(data), size / 2);
         while (!text.empty() && text.back() == 0) {
            text.pop_back();
         }
         std::string utf8 = PlatCom_BstrToUtf8(text.c_str());
         std::string shown;
         for (char c : utf8) {
            shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
         }
         line += "=\"" + shown + "\"";
      } else if (type == REG_DWORD && size == 4) {
         char n[32];
         snprintf(n, sizeof n, "=dword:%u", data[0] | data[1] << 8 | data[2] << 16 | (uint32_t)data[3] << 24);
         line += n;
      } else {
         line += "=type" + std::to_string(type);
      }
      *out += line + "\n";
   }
   std::vector<std::string> children;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      if (PlatReg_EnumKey(h, i, &name, nullptr, nullptr) != ERROR_SUCCESS) {
         break;
      }
      children.push_back(name);
      free(name);
   }
   PlatReg_CloseKey(h);
   for (const std::string &child : children) {
      DumpKey(hive, path.empty() ? child : path + "\\" + child, label + "\\" + child, out);
   }
}

std::string
DumpRegistration()
{
   std::string out;
   DumpKey(HKEY_CLASSES_ROOT, "", "HKCR", &out);
   DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\IDE", "HKLM\\SOFTWARE\\IDE", &out);
   return out;
}

/* What registration leaves, for a module at path in folder. */
std::string
ExpectedRegistration(const std::string &path, const std::string &folder)
{
   const std::string clsid = "{FE8DAFE1-6D70-4AF9-B191-177238D7493F}";
   const std::string libid = "{98B718C5-1E60-4EEC-8703-5F393F59101B}";
   return "[HKCR]\n"
          "[HKCR\\CLSID]\n"
          "[HKCR\\CLSID\\" + clsid + "]\n"
          "@=\"Dervasker\"\n"
          "[HKCR\\CLSID\\" + clsid + "\\InprocServer32]\n"
          "@=\"" + path + "\"\n"
          "\"ThreadingModel\"=\"Apartment\"\n"
          "[HKCR\\CLSID\\" + clsid + "\\ProgID]\n"
          "@=\"Dervasker.Connect.1\"\n"
          "[HKCR\\CLSID\\" + clsid + "\\Programmable]\n"
          "[HKCR\\CLSID\\" + clsid + "\\TypeLib]\n"
          "@=\"" + libid + "\"\n"
          "[HKCR\\CLSID\\" + clsid + "\\VersionIndependentProgID]\n"
          "@=\"Dervasker.Connect\"\n"
          "[HKCR\\Dervasker.Connect]\n"
          "@=\"Dervasker\"\n"
          "[HKCR\\Dervasker.Connect\\CLSID]\n"
          "@=\"" + clsid + "\"\n"
          "[HKCR\\Dervasker.Connect\\CurVer]\n"
          "@=\"Dervasker.Connect.1\"\n"
          "[HKCR\\Dervasker.Connect.1]\n"
          "@=\"Dervasker\"\n"
          "[HKCR\\Dervasker.Connect.1\\CLSID]\n"
          "@=\"" + clsid + "\"\n"
          "[HKCR\\TypeLib]\n"
          "[HKCR\\TypeLib\\" + libid + "]\n"
          "[HKCR\\TypeLib\\" + libid + "\\1.0]\n"
          "@=\"Dervasker 1.0 Type Library\"\n"
          "[HKCR\\TypeLib\\" + libid + "\\1.0\\409]\n"
          "[HKCR\\TypeLib\\" + libid + "\\1.0\\409\\win32]\n"
          "@=\"" + path + "\"\n"
          "[HKCR\\TypeLib\\" + libid + "\\1.0\\FLAGS]\n"
          "@=\"0\"\n"
          "[HKCR\\TypeLib\\" + libid + "\\1.0\\HELPDIR]\n"
          "@=\"" + folder + "\"\n"
          "[HKLM\\SOFTWARE\\IDE]\n"
          "[HKLM\\SOFTWARE\\IDE\\AddIns]\n"
          "[HKLM\\SOFTWARE\\IDE\\AddIns\\Dervasker.Connect]\n"
          "\"LoadBehavior\"=dword:1\n"
          "\"CommandLineSafe\"=dword:0\n"
          "\"CommandPreload\"=dword:0\n"
          "\"FriendlyName\"=\"Dervasker\"\n"
          "\"Description\"=\"Dervasker - Integrated Virtual Machine Debugger\"\n"
          "\"AboutBoxDetails\"=\"For more information about Pelqar, see the Pelqar web site at\\r\\n"
          "https://www.pelqar.com\\r\\nCopyright (c) Pelqar. All rights reserved.\"\n"
          "\"AboutBoxIcon\"=\"" + path + ",1\"\n";
}

std::string
FolderOf(const std::string &path)
{
   return path.substr(0, path.find_last_of('/'));
}

TEST(HaldenModuleTest, RegistrationWritesTheKeysAndTwiceTheSame)
{
   TempRoot root;
   const std::string path = HaldenModule_Get()->GetModulePath();
   ASSERT_EQ(DllRegisterServer(), S_OK);
   EXPECT_EQ(DumpRegistration(), ExpectedRegistration(path, FolderOf(path)));

   /* A stray value under an owned key goes: owned keys are deleted before they are written. */
   HKEY h;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, HALDEN_ADDINS_KEY "\\Dervasker.Connect", 0,
                             KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
   const uint8_t one[4] = {1, 0, 0, 0};
   ASSERT_EQ(PlatReg_SetValue(h, "Stray", REG_DWORD, one, 4), ERROR_SUCCESS);
   PlatReg_CloseKey(h);
   ASSERT_EQ(DllRegisterServer(), S_OK);
   EXPECT_EQ(DumpRegistration(), ExpectedRegistration(path, FolderOf(path)));
}

TEST(HaldenModuleTest, UnregistrationLeavesTheEnvironmentsKeys)
{
   TempRoot root;
   /* A neighbour's add-in and class stay too. */
   HKEY h;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, HALDEN_ADDINS_KEY "\\Other.Connect", nullptr, 0,
                               KEY_ALL_ACCESS, &h, nullptr), ERROR_SUCCESS);
   PlatReg_CloseKey(h);
   ASSERT_EQ(DllRegisterServer(), S_OK);
   ASSERT_EQ(DllUnregisterServer(), S_OK);
   EXPECT_EQ(DumpRegistration(), "[HKCR]\n"
                                 "[HKCR\\CLSID]\n"
                                 "[HKCR\\TypeLib]\n"
                                 "[HKLM\\SOFTWARE\\IDE]\n"
                                 "[HKLM\\SOFTWARE\\IDE\\AddIns]\n"
                                 "[HKLM\\SOFTWARE\\IDE\\AddIns\\Other.Connect]\n");
}

TEST(HaldenModuleTest, RegistrationUnderAnotherThreadLocale)
{
   TempRoot root;
   const std::string path = HaldenModule_Get()->GetModulePath();
   /* On a thread of its own, so the test's own locale is untouched. */
   std::thread([&] {
      ASSERT_TRUE(SetThreadLocale(1041));
      EXPECT_EQ(DllRegisterServer(), S_OK);
      EXPECT_EQ(GetThreadLocale(), 1041u);
      EXPECT_EQ(DumpRegistration(), ExpectedRegistration(path, FolderOf(path)));
      EXPECT_EQ(DllUnregisterServer(), S_OK);
      EXPECT_EQ(GetThreadLocale(), 1041u);
   }).join();
}

TEST(HaldenModuleTest, ClassFactory)
{
   const CLSID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
   void *object = reinterpret_cast<void *>(1);
   EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
   EXPECT_EQ(object, nullptr);
   EXPECT_EQ(DllGetClassObject(CLSID_Connect, IID_IClassFactory, nullptr), E_POINTER);

   IClassFactory *first = nullptr;
   IClassFactory *second = nullptr;
   ASSERT_EQ(DllGetClassObject(CLSID_Connect, IID_IClassFactory,
                               reinterpret_cast<void **>(&first)), S_OK);
   ASSERT_EQ(DllGetClassObject(CLSID_Connect, IID_IClassFactory,
                               reinterpret_cast<void **>(&second)), S_OK);
   EXPECT_EQ(first, second);
   void *none = reinterpret_cast<void *>(1);
   EXPECT_EQ(DllGetClassObject(CLSID_Connect, IID_IConnectionPoint, &none), E_NOINTERFACE);
   EXPECT_EQ(none, nullptr);

   /* The add-in object holds the module from its making to its last release. */
   EXPECT_EQ(DllCanUnloadNow(), S_OK);
   IUnknown *addin = nullptr;
   ASSERT_EQ(first->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void **>(&addin)), S_OK);
   EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
   addin->AddRef();
   addin->Release();
   EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
   addin->Release();
   EXPECT_EQ(DllCanUnloadNow(), S_OK);

   ASSERT_EQ(first->CreateInstance(addin, IID_IUnknown, reinterpret_cast<void **>(&addin)),
             CLASS_E_NOAGGREGATION);
   EXPECT_EQ(first->LockServer(true), S_OK);
   EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
   EXPECT_EQ(first->LockServer(false), S_OK);
   EXPECT_EQ(DllCanUnloadNow(), S_OK);
   first->Release();
   second->Release();
}

/* The shared library as the environment loads it: only its four entry points, which work. */
TEST(HaldenModuleTest, SharedLibrary)
{
   TempRoot root;
   void *lib = dlopen(HALDEN_DLL, RTLD_NOW | RTLD_LOCAL);
   ASSERT_NE(lib, nullptr) << dlerror();
   for (const char *name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                            "DllUnregisterServer"}) {
      EXPECT_NE(dlsym(lib, name), nullptr) << name;
   }
   for (const char *name : {"HaldenModule_Get", "HaldenRegistrar_Run", "PlatReg_OpenKey"}) {
      EXPECT_EQ(dlsym(lib, name), nullptr) << name;
   }
   auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
   ASSERT_EQ(reg(), S_OK);
   char resolved[4096];
   ASSERT_NE(realpath(HALDEN_DLL, resolved), nullptr);
   EXPECT_EQ(DumpRegistration(), ExpectedRegistration(resolved, FolderOf(resolved)));
   /* Left loaded: its static objects stay reachable for LeakSanitizer. */
}

} // namespace
