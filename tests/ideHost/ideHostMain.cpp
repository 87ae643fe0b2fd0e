/*
 * ideHostMain.cpp --
 *
 *    The program ideHost: the stand-in development environment as a
 *    process of its own. It loads the add-in library named on its command
 *    line through the library's entry points, registers it, connects it in
 *    English, prints the add-in's menu and toolbar items with their states,
 *    disconnects it and unregisters it. Exit 0 when every step succeeded.
 *
 *      ideHost <path of halden.dll>
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "err/err.h"
#include "ideHost/ideHost.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"

namespace {

/* CLSID_Connect, as the environment finds it in the registry. */
const CLSID kConnect = {0xFE8DAFE1, 0x6D70, 0x4AF9, {0xB1, 0x91, 0x17, 0x72, 0x38, 0xD7, 0x49, 0x3F}};

int
Fail(const char *step, HRESULT hr)
{
   fprintf(stderr, "ideHost: %s failed (0x%08X)\n", step, static_cast<unsigned>(hr));
   return 1;
}

int
Run(const char *path)
{
   PlatModule dll = PlatDynLib_Load(path);
   if (dll == nullptr) {
      /* Why: the file's own trouble when it has one, else the loader's. */
      uint32_t err = PlatError_GetLast();
      const char *why = access(path, R_OK) != 0 ? strerror(errno)
                        : err == PLATDYNLIB_ERROR_BAD_EXE_FORMAT ? "it is not a loadable library"
                                                                 : Err_CodeToText(err);
      fprintf(stderr, "ideHost: cannot load %s: %s\n", path, why);
      return 1;
   }
   auto reg = reinterpret_cast<HRESULT (*)()>(PlatDynLib_GetProc(dll, "DllRegisterServer"));
   auto unreg = reinterpret_cast<HRESULT (*)()>(PlatDynLib_GetProc(dll, "DllUnregisterServer"));
   auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void **)>(
      PlatDynLib_GetProc(dll, "DllGetClassObject"));
   if (reg == nullptr || unreg == nullptr || getClassObject == nullptr) {
      fprintf(stderr, "ideHost: %s is not an add-in library\n", path);
      return 1;
   }
   HRESULT hr = reg();
   if (hr != S_OK) {
      return Fail("DllRegisterServer", hr);
   }
   IClassFactory *factory = nullptr;
   if ((hr = getClassObject(kConnect, IID_IClassFactory, reinterpret_cast<void **>(&factory))) != S_OK) {
      return Fail("DllGetClassObject", hr);
   }
   _IDTExtensibility2 *addIn = nullptr;
   hr = factory->CreateInstance(nullptr, IID__IDTExtensibility2, reinterpret_cast<void **>(&addIn));
   factory->Release();
   if (hr != S_OK) {
      return Fail("CreateInstance", hr);
   }
   int result = 0;
   {
      PlatComPtr<IdeHostDte> dte = IdeHost_Make<IdeHostDte>();
      dte->commandBars = IdeHost_Make<IdeHostCommandBars>();
      IdeHost_BuildCommandBars(dte->commandBars, 1033);
      PlatComPtr<IdeHostAddIn> record = IdeHost_Make<IdeHostAddIn>();
      hr = addIn->OnConnection(static_cast<IDispatch *>(dte.Get()), 0,
                               static_cast<IDispatch *>(record.Get()), nullptr);
      if (hr != S_OK) {
         result = Fail("OnConnection", hr);
      } else {
         IdeHostControlData *popup = dte->commandBars->menuBar->controls->Find(u"Pelqar");
         IdeHostCommandBar *toolbar = dte->commandBars->Find(u"Pelqar");
         printf("[menu]\n%s[toolbar]\n%s",
                popup != nullptr ? IdeHost_DumpControls(popup->children).c_str() : "",
                toolbar != nullptr ? IdeHost_DumpControls(toolbar->controls).c_str() : "");
         fflush(stdout);
         if ((hr = addIn->OnDisconnection(0, nullptr)) != S_OK) {
            result = Fail("OnDisconnection", hr);
         }
      }
   }
   addIn->Release();
   if ((hr = unreg()) != S_OK && result == 0) {
      result = Fail("DllUnregisterServer", hr);
   }
   /* The library stays loaded to the end: the process ends here. */
   return result;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: ideHost <path of halden.dll>\n");
      return 2;
   }
   return Run(argv[1]);
}
