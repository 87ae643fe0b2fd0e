/*
 * viriPrinter.cpp --
 *
 *    The printer library: the spooler's module "Winspool.drv" (or
 *    "Winspool"), loaded when a host-services context is made and freed
 *    with it, and the default-printer query of the "getDefaultPrinter"
 *    utility command. All three calls must resolve for the library to
 *    count as loaded; only GetDefaultPrinterA is called.
 *
 *    The state is process-wide. Contexts are made and released while no
 *    command runs, but a process may hold several at once, so the loads
 *    are counted: the module goes with the last Printer_Cleanup, and a
 *    context released early does not take the default printer from the
 *    others. The lock guards the state; the entry points are read under it.
 */
#include <cstdlib>
#include <mutex>

#include "err/err.h"
#include "log/log.h"
#include "platform/platDynLib.h"
#include "platform/platError.h"
#include "vmhostsvcs/viriInt.h"

namespace {

typedef int (*GetDefaultPrinterFn)(char *buffer, uint32_t *size);
typedef int (*SetDefaultPrinterFn)(const char *name);
typedef int (*AddPrinterConnectionFn)(const char *name);

struct PrinterLibrary {
   PlatModule module;             /* NULL while not loaded */
   uint32_t loads;                /* Printer_Init calls that loaded it, not yet cleaned up */
   GetDefaultPrinterFn getDefault;
   SetDefaultPrinterFn setDefault;
   AddPrinterConnectionFn addConnection;
};

std::mutex printerLock;
PrinterLibrary printer;   /* under printerLock */

/* The system's text of a Windows error. */
std::string
PrinterErrorText(uint32_t error)
{
   return VIRITake(Err_Win32ErrorText(error));
}

void
PrinterClearEntries(void)
{
   printer.getDefault = nullptr;
   printer.setDefault = nullptr;
   printer.addConnection = nullptr;
}

/* Resolves the three calls in order; the first missing one clears them all. */
bool
PrinterResolve(void)
{
   const struct {
      const char *proc;
      const char *label;
      void **slot;
   } entries[] = {
      {"GetDefaultPrinterA", "GetDefaultPrinter", (void **)&printer.getDefault},
      {"SetDefaultPrinterA", "SetDefaultPrinter", (void **)&printer.setDefault},
      {"AddPrinterConnectionA", "AddPrinterConnection", (void **)&printer.addConnection},
   };
   for (const auto &e : entries) {
      *e.slot = PlatDynLib_GetProc(printer.module, e.proc);
      if (*e.slot == nullptr) {
         uint32_t error = PlatError_GetLast();
         Log_Message("Printer_Init: Failed to load %s %d: %s\n", e.label, (int)error,
                     PrinterErrorText(error).c_str());
         PrinterClearEntries();
         return false;
      }
   }
   return true;
}

} // namespace

bool
Printer_Init(void)
{
   std::lock_guard<std::mutex> guard(printerLock);
   if (printer.module != nullptr) {
      printer.loads++;
      return printer.getDefault != nullptr;
   }
   printer.module = PlatDynLib_Load("Winspool.drv");
   if (printer.module == nullptr) {
      uint32_t error = PlatError_GetLast();
      Log_Message("Printer_Init: Failed to load Winspool.drv  %d: %s\n", (int)error,
                  PrinterErrorText(error).c_str());
      Log_Message("Printer_Init: Trying to load Winspool as Winspool.dll...\n");
      printer.module = PlatDynLib_Load("Winspool");
      if (printer.module == nullptr) {
         error = PlatError_GetLast();
         Log_Message("Printer_Init: Failed to load Winspool.dll  %d: %s\n", (int)error,
                     PrinterErrorText(error).c_str());
         Log_Message("Unable to load Winspool, giving up.\n");
         return false;
      }
   }
   printer.loads = 1;
   return PrinterResolve();
}

char *
Printer_GetDefault(void)
{
   GetDefaultPrinterFn getDefault;
   {
      std::lock_guard<std::mutex> guard(printerLock);
      getDefault = printer.getDefault;
   }
   if (getDefault == nullptr) {
      Log_Message("Printer_GetDefault: DLL not loaded\n");
      return nullptr;
   }
   uint32_t size = 0;
   if (getDefault(nullptr, &size)) {
      Log_Message("Printer_GetDefault: Didn't fail with zero buffer\n");
      return nullptr;
   }
   uint32_t error = PlatError_GetLast();
   if (error != ERROR_INSUFFICIENT_BUFFER) {
      Log_Message("Printer_GetDefault: Unexpected failure %d: %s\n", (int)error,
                  PrinterErrorText(error).c_str());
      return nullptr;
   }
   char *buffer = static_cast<char *>(malloc(size > 0 ? size : 1));
   if (buffer == nullptr) {
      Log_Message("Printer_GetDefault: Memory allocation failure\n");
      return nullptr;
   }
   if (!getDefault(buffer, &size)) {
      Log_Message("Printer_GetDefault: Failed to get default printer\n");
      free(buffer);
      return nullptr;
   }
   return buffer;
}

bool
Printer_Cleanup(void)
{
   std::lock_guard<std::mutex> guard(printerLock);
   if (printer.module == nullptr) {
      Log_Message("Printer_Cleanup: Printer library not loaded.\n");
      return false;
   }
   if (--printer.loads > 0) {
      return true;
   }
   PrinterClearEntries();
   PlatModule module = printer.module;
   printer.module = nullptr;
   if (!PlatDynLib_Free(module)) {
      uint32_t error = PlatError_GetLast();
      Log_Message("Printer_Cleanup: Failed to FreeLibrary %d: %s\n", (int)error,
                  PrinterErrorText(error).c_str());
      return false;
   }
   return true;
}
