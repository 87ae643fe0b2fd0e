/*
 * platSpooler.cpp --
 *
 *    The spooler's default-printer and connection calls over a backend
 *    table, CUPS by default. The Windows buffer protocol (a first call
 *    that fails with 122 and tells the size, a second that fills the
 *    buffer) is kept here, so that every backend only names printers.
 */
#include "platform/platSpooler.h"

#include <cups/cups.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platError.h"

namespace {

/* A destination's Windows name: "name" or "name/instance". */
std::string
PlatSpoolerDestName(const cups_dest_t *dest)
{
   std::string name = dest->name;
   if (dest->instance != nullptr) {
      name += "/";
      name += dest->instance;
   }
   return name;
}

/* Splits "name/instance" into the queue and the instance ("" when none). */
std::string
PlatSpoolerSplitName(const char *name, std::string *instance)
{
   const char *slash = strchr(name, '/');
   if (slash == nullptr) {
      instance->clear();
      return name;
   }
   *instance = slash + 1;
   return std::string(name, slash - name);
}

char *
CupsGetDefault(uint32_t *error)
{
   /* LPDEST and PRINTER, the user's and the system's lpoptions, then the server's default. */
   cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
   if (dest == nullptr) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   char *name = strdup(PlatSpoolerDestName(dest).c_str());
   cupsFreeDests(1, dest);
   if (name == nullptr) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
   }
   return name;
}

bool
CupsSetDefault(const char *name, uint32_t *error)
{
   std::string instance;
   std::string queue = PlatSpoolerSplitName(name, &instance);
   cups_dest_t *dests = nullptr;
   int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
   cups_dest_t *chosen =
      cupsGetDest(queue.c_str(), instance.empty() ? nullptr : instance.c_str(), count, dests);
   if (chosen == nullptr) {
      cupsFreeDests(count, dests);
      *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
      return false;
   }
   for (int i = 0; i < count; i++) {
      dests[i].is_default = &dests[i] == chosen;
   }
   bool ok = cupsSetDests2(CUPS_HTTP_DEFAULT, count, dests) == 0;
   cupsFreeDests(count, dests);
   if (!ok) {
      *error = ERROR_ACCESS_DENIED;
   }
   return ok;
}

bool
CupsConnect(const char *name, uint32_t *error)
{
   std::string instance;
   std::string queue = PlatSpoolerSplitName(name, &instance);
   cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(),
                                        instance.empty() ? nullptr : instance.c_str());
   if (dest == nullptr) {
      *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
      return false;
   }
   cupsFreeDests(1, dest);
   return true;
}

const PlatSpoolerBackend cupsBackend = {CupsGetDefault, CupsSetDefault, CupsConnect};
std::atomic<const PlatSpoolerBackend *> spoolerBackend{&cupsBackend};

bool
PlatSpoolerFail(uint32_t error)
{
   PlatError_SetLast(error);
   return false;
}

} // namespace

void
PlatSpooler_SetBackend(const PlatSpoolerBackend *backend)
{
   spoolerBackend = backend != nullptr ? backend : &cupsBackend;
}

bool
PlatSpooler_GetDefaultPrinter(char *buffer, uint32_t *size)
{
   if (size == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   uint32_t error = ERROR_FILE_NOT_FOUND;
   char *name = spoolerBackend.load()->getDefault(&error);
   if (name == nullptr) {
      return PlatSpoolerFail(error);
   }
   size_t needed = strlen(name) + 1;
   if (buffer == nullptr || *size < needed) {
      *size = (uint32_t)needed;
      free(name);
      return PlatSpoolerFail(ERROR_INSUFFICIENT_BUFFER);
   }
   memcpy(buffer, name, needed);
   *size = (uint32_t)needed;
   free(name);
   return true;
}

bool
PlatSpooler_SetDefaultPrinter(const char *name)
{
   if (name == nullptr || *name == '\0') {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   uint32_t error = ERROR_INVALID_FUNCTION;
   return spoolerBackend.load()->setDefault(name, &error) || PlatSpoolerFail(error);
}

bool
PlatSpooler_AddPrinterConnection(const char *name)
{
   if (name == nullptr || *name == '\0') {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   uint32_t error = ERROR_INVALID_FUNCTION;
   return spoolerBackend.load()->connect(name, &error) || PlatSpoolerFail(error);
}
