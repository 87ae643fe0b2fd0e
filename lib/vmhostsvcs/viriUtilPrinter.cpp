/*
 * viriUtilPrinter.cpp --
 *
 *    The host's printers in the utility table ("util/printer"): the
 *    spooler's level-2 list of local printers and connections, the user's
 *    default printer (through the printer library) and sharing a printer.
 *    All three run in the VMDB callback, as the service.
 *
 *    The spooler calls follow its buffer protocol: a first call without a
 *    buffer that fails with 122 and tells the size, then the call that
 *    fills a buffer of that size. Every failure is logged with the name
 *    of the function and the system's text of the Windows error.
 */
#include <cstdlib>
#include <string>
#include <strings.h>

#include "err/err.h"
#include "log/log.h"
#include "platform/platError.h"
#include "platform/platSpooler.h"
#include "unicode/unicode.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* The last Windows error and its system text. */
struct LastError {
   LastError() : code(PlatError_GetLast()), text(VIRITake(Err_Win32ErrorText(code))) {}
   int code;
   std::string text;
};

/* UTF-16 text of the spooler in UTF-8 ("" for none). */
std::string
PrinterUtf8(const char16_t *text)
{
   return VIRITake(text != nullptr ? Unicode_AllocWithUTF16(text) : nullptr);
}

/* Writes one printer as a new element of "out/#/" below the operation element. */
VmdbError
PublishPrinter(VmdbCtx *ctx, const PlatPrinterInfo2 &info)
{
   char element[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_NewArrayIndex(ctx, "out/#", element);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, element);
   }
   bool shared = (info.attributes & PLATSPOOLER_ATTRIBUTE_SHARED) != 0;
   if (err >= 0) {
      err = Vmdb_Set(ctx, "printerName", PrinterUtf8(info.printerName).c_str());
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "isLocal", (info.attributes & PLATSPOOLER_ATTRIBUTE_LOCAL) != 0);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "isShared", shared);
   }
   if (err >= 0 && shared) {
      err = Vmdb_Set(ctx, "shareName", PrinterUtf8(info.shareName).c_str());
   }
   VmdbError back = Vmdb_SetCurrentPath(ctx, "../../");
   return err < 0 ? err : back;
}

}  // namespace

void
VIRICbUtilPrinterEnumPrinters(VmdbCtx *ctx, const char *opPath)
{
   static const char kWho[] = "VIRICbUtilPrinterEnumPrinters";
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   bool local = VIRIGetFlag(ctx, "in/enumLocal");
   bool network = VIRIGetFlag(ctx, "in/enumNetwork");
   uint32_t flags = 0;
   if (network) {
      flags |= PLATSPOOLER_ENUM_CONNECTIONS;
   }
   if (local) {
      flags |= PLATSPOOLER_ENUM_LOCAL;
   }
   uint32_t needed = 0, count = 0;
   if (PlatSpooler_EnumPrinters(flags, nullptr, 2, nullptr, 0, &needed, &count)) {
      Log_Message("%s: No printers of type %s%s%s found.\n", kWho, local ? "Local" : "",
                  local && network ? " or " : "", network ? "Network" : "");
      VIRICmdSetDone(ctx, opPath);
      return;
   }
   LastError first;
   if (first.code != ERROR_INSUFFICIENT_BUFFER) {
      Log_Message("%s: Unexpected error %d: %s\n", kWho, first.code, first.text.c_str());
      VIRICmdReportResult(nullptr, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   uint8_t *buffer = static_cast<uint8_t *>(malloc(needed));
   if (buffer == nullptr) {
      Log_Message("%s: Failed to allocate %d bytes of memory\n", kWho, (int)needed);
      VIRICmdReportResult(nullptr, opPath, VMDB_E_NO_MEMORY, ctx);
      return;
   }
   if (!PlatSpooler_EnumPrinters(flags, nullptr, 2, buffer, needed, &needed, &count)) {
      LastError second;
      Log_Message("%s: Failed to enumerate printers %d: %s\n", kWho, second.code,
                  second.text.c_str());
      free(buffer);
      VIRICmdReportResult(nullptr, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   Log_Warning("Got %d printers, %d bytes\n", (int)count, (int)needed);
   const auto *printers = reinterpret_cast<const PlatPrinterInfo2 *>(buffer);
   VmdbError err = VMDB_S_OK;
   for (uint32_t i = 0; i < count && err >= 0; i++) {
      err = PublishPrinter(ctx, printers[i]);
   }
   free(buffer);
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilPrinterGetDefaultPrinter(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   char *name = Printer_GetDefault();
   if (name == nullptr) {
      Log_Message("%s: Failed to get default printer\n", "VIRICbUtilPrinterGetDefaultPrinter");
      VIRICmdReportResult(nullptr, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   VmdbError err = Vmdb_Set(ctx, "out/printerName", name);
   free(name);
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

void
VIRICbUtilPrinterSharePrinter(VmdbCtx *ctx, const char *opPath)
{
   if (!VIRIEnterOp(ctx, opPath)) {
      return;
   }
   std::string printer = VIRIGetText(ctx, "in/printerName");
   std::string share = VIRIGetText(ctx, "in/shareName");
   VIRICmdReportResult(nullptr, opPath, VIRICbSharePrinter(share.c_str(), printer.c_str()), ctx);
}

VmdbError
VIRICbSharePrinter(const char *shareName, const char *printerName)
{
   static const char kWho[] = "VIRICbSharePrinter";
   char16_t *share = Unicode_ToUtf16(shareName);
   char16_t *name = Unicode_ToUtf16(printerName);
   PlatPrinterDefaults defaults = {nullptr, nullptr, PLATSPOOLER_ALL_ACCESS};
   PlatPrinter *printer = nullptr;
   bool opened = name != nullptr && PlatSpooler_OpenPrinter(name, &printer, &defaults);
   free(name);
   if (!opened) {
      LastError e;
      Log_Message("%s: Failed to open printer %d: %s\n", kWho, e.code, e.text.c_str());
      free(share);
      return VMDB_E_FAIL;
   }
   VmdbError result = VMDB_S_OK;
   uint8_t *buffer = nullptr;
   uint32_t needed = 0;
   if (PlatSpooler_GetPrinter(printer, 2, nullptr, 0, &needed)) {
      Log_Message("%s: Succeeded with zero byte buffer\n", kWho);
      result = VMDB_E_FAIL;
   } else if (PlatError_GetLast() != ERROR_INSUFFICIENT_BUFFER) {
      LastError e;
      Log_Message("%s: Failed to GetPrinterW %d: %s\n", kWho, e.code, e.text.c_str());
      result = VMDB_E_FAIL;
   } else if ((buffer = static_cast<uint8_t *>(malloc(needed))) == nullptr) {
      Log_Message("%s: Failed to allocate %d bytes of memory\n", kWho, (int)needed);
      result = VMDB_E_NO_MEMORY;
   } else if (!PlatSpooler_GetPrinter(printer, 2, buffer, needed, &needed)) {
      LastError e;
      Log_Message("%s: Failed to GetPrinterW %d: %s\n", kWho, e.code, e.text.c_str());
      result = VMDB_E_FAIL;
   } else {
      auto *info = reinterpret_cast<PlatPrinterInfo2 *>(buffer);
      /* The spooler shares a queue under the queue's own name only. */
      std::string kept = PrinterUtf8(info->shareName);
      if (share != nullptr && share[0] != u'\0' && strcasecmp(kept.c_str(), shareName) != 0) {
         Log_Message("%s: %s is shared as %s, not %s\n", kWho, printerName, kept.c_str(),
                     shareName);
      }
      info->attributes |= PLATSPOOLER_ATTRIBUTE_SHARED;
      info->securityDescriptor = nullptr;   /* the printer's security stays as it is */
      info->shareName = share;
      if (!PlatSpooler_SetPrinter(printer, 2, buffer, 0)) {
         LastError e;
         Log_Message("%s: Failed to SetPrinterW %d: %s\n", kWho, e.code, e.text.c_str());
         result = VMDB_E_FAIL;
      }
   }
   free(buffer);
   free(share);
   if (!PlatSpooler_ClosePrinter(printer)) {
      LastError e;
      Log_Message("%s: Failed to ClosePrinter %d: %s\n", kWho, e.code, e.text.c_str());
      result = VMDB_E_FAIL;
   }
   return result;
}
