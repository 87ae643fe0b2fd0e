/*
 * iLibDoubleSupport.h --
 *
 *    What the add-in's tests of the debugger control library share: the
 *    library double (test/haldenILibDouble.cpp, "tovi.dll"), loaded once
 *    per program with the program's own window calls handed to it, and
 *    the product's installation recorded in the registry with the double
 *    where the add-in looks for the library.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platDynLib.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "platform/platWindow.h"

typedef intptr_t (*ILibDoubleWindowCall)(PlatHwnd, uint32_t, uintptr_t, intptr_t);

/* The double's own exports (see the double's head comment). */
struct ILibDouble {
   PlatModule library = nullptr;
   void (*setWindowCalls)(ILibDoubleWindowCall, ILibDoubleWindowCall) = nullptr;
   void (*script)(int32_t, int32_t) = nullptr;
   char *(*takeCalls)(void) = nullptr;
   bool (*postSignal)(uint32_t, void *) = nullptr;
   void (*setResult)(const char *, int32_t) = nullptr;
   void (*setAnswers)(uint32_t, const char *, int32_t) = nullptr;
   bool (*message)(uint32_t, uintptr_t, intptr_t, bool) = nullptr;
   bool (*postProcessStarted)(const char *) = nullptr;

   /* The calls since the last take, one a line. */
   std::string Calls() const
   {
      char *calls = takeCalls != nullptr ? takeCalls() : nullptr;
      std::string out = calls != nullptr ? calls : "";
      free(calls);
      return out;
   }
};

/* The double at path, loaded once per program (the add-in's loads find the same library). */
inline ILibDouble *
ILibDouble_Load(const char *path)
{
   auto *made = new ILibDouble();
   made->library = PlatDynLib_Load(path);
   auto get = [&](const char *name) { return PlatDynLib_GetProc(made->library, name); };
   made->setWindowCalls = reinterpret_cast<void (*)(ILibDoubleWindowCall, ILibDoubleWindowCall)>(
      get("ILibDouble_SetWindowCalls"));
   made->script = reinterpret_cast<void (*)(int32_t, int32_t)>(get("ILibDouble_Script"));
   made->takeCalls = reinterpret_cast<char *(*)(void)>(get("ILibDouble_TakeCalls"));
   made->postSignal = reinterpret_cast<bool (*)(uint32_t, void *)>(get("ILibDouble_PostSignal"));
   made->setResult = reinterpret_cast<void (*)(const char *, int32_t)>(get("ILibDouble_SetResult"));
   made->setAnswers =
      reinterpret_cast<void (*)(uint32_t, const char *, int32_t)>(get("ILibDouble_SetAnswers"));
   made->message =
      reinterpret_cast<bool (*)(uint32_t, uintptr_t, intptr_t, bool)>(get("ILibDouble_Message"));
   made->postProcessStarted =
      reinterpret_cast<bool (*)(const char *)>(get("ILibDouble_PostProcessStarted"));
   if (made->setWindowCalls != nullptr) {
      made->setWindowCalls(
         [](PlatHwnd h, uint32_t m, uintptr_t w, intptr_t l) { return PlatWnd_Send(h, m, w, l); },
         [](PlatHwnd h, uint32_t m, uintptr_t w, intptr_t l) {
            return static_cast<intptr_t>(PlatWnd_Post(h, m, w, l));
         });
   }
   return made;
}

inline const ILibDouble &
ILibDouble_Get()
{
   static ILibDouble *d = ILibDouble_Load(HALDEN_ILIB_DOUBLE);
   return *d;
}

/* The product's install path in the registry as type, and the library (the double) where it leads. */
inline void
ILibDouble_Install(const std::u16string &path, uint32_t type = REG_SZ,
                   const char *library = HALDEN_ILIB_DOUBLE)
{
   HKEY key = nullptr;
   ASSERT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "Software\\Pelqar, Inc.\\Pelqar Benchra", nullptr,
                               0, KEY_ALL_ACCESS, &key, nullptr),
             0);
   std::vector<uint8_t> data;
   for (char16_t c : path + u'\0') {
      data.push_back(static_cast<uint8_t>(c));
      data.push_back(static_cast<uint8_t>(c >> 8));
   }
   ASSERT_EQ(PlatReg_SetValue(key, "InstallPath", type, data.data(),
                              static_cast<uint32_t>(data.size())),
             0);
   PlatReg_CloseKey(key);
   PlatPath_CreateDirectory("C:\\Pelqar");
   PlatPath_CreateDirectory("C:\\Pelqar\\Tarnwick");
   char *host = PlatPath_ToHost("C:\\Pelqar\\Tarnwick\\tovi.dll");
   ASSERT_NE(host, nullptr);
   unlink(host);
   ASSERT_EQ(symlink(library, host), 0);
   free(host);
}
