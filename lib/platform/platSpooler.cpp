/*
 * platSpooler.cpp --
 *
 *    The spooler's calls over a backend table, CUPS by default. The
 *    Windows buffer protocol (a first call that fails with 122 and tells
 *    the size, a second that fills the buffer), the level-2 records and
 *    the printer handles are kept here, so that every backend only lists
 *    queues and names printers.
 */
#include "platform/platSpooler.h"

#include <cups/cups.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/platCodePage.h"
#include "platform/platError.h"
#include "platform/platPath.h"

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
   // The first slash separates the parts, as a CUPS queue name cannot contain one: "lab/duplex"
   // gives "lab" and "duplex".
   const char *slash = strchr(name, '/');
   if (slash == nullptr) {
      instance->clear();
      return name;
   }
   *instance = slash + 1;
   return std::string(name, slash - name);
}

// The result is a malloc'd string that PlatSpooler_GetDefaultPrinter releases with free, so every
// backend's getDefault has to allocate in the same way.
char *
CupsGetDefault(uint32_t *error)
{
   /* LPDEST and PRINTER, the user's and the system's lpoptions, then the server's default. */
   cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
   if (dest == nullptr) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
   }
   // Copied before cupsFreeDests, which releases the strings that the name is built from.
   char *name = strdup(PlatSpoolerDestName(dest).c_str());
   cupsFreeDests(1, dest);
   if (name == nullptr) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
   }
   return name;
}

// Reads the whole destination list, moves the default mark and writes the list back. The full list
// has to be passed, because cupsSetDests2 saves the user's destinations from what it is given.
bool
CupsSetDefault(const char *name, uint32_t *error)
{
   std::string instance;
   std::string queue = PlatSpoolerSplitName(name, &instance);
   cups_dest_t *dests = nullptr;
   int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
   // An empty instance is passed as NULL, which means the queue itself; "lab" and "lab/" therefore
   // choose the same destination.
   cups_dest_t *chosen =
      cupsGetDest(queue.c_str(), instance.empty() ? nullptr : instance.c_str(), count, dests);
   if (chosen == nullptr) {
      cupsFreeDests(count, dests);
      *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
      return false;
   }
   // chosen points into dests, so comparing addresses marks exactly one entry and clears the mark
   // on the previous default.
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

// Only checks that the destination can be found; nothing is added or remembered. A CUPS queue that
// can be named can be used without a connection step.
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

/* A CUPS option of a destination, or NULL. */
const char *
CupsOption(const cups_dest_t *dest, const char *name)
{
   return cupsGetOption(name, dest->num_options, dest->options);
}

/* The destination's "printer-type" bits (cups_ptype_t). */
unsigned long
CupsType(const cups_dest_t *dest)
{
   const char *type = CupsOption(dest, "printer-type");
   // Base 0 accepts decimal as well as "0x" text. A missing option counts as 0, so the queue is
   // taken for a local printer, not a class.
   return type != nullptr ? strtoul(type, nullptr, 0) : 0;
}

// Hands each destination to visit as a PlatSpoolerQueue whose texts point into name and dests.
// They last only for that one call, so the visitor must copy what it keeps; options that are not
// set arrive as NULL.
bool
CupsEnumerate(PlatSpoolerVisitFn visit, void *data, uint32_t *)
{
   /* Without a reachable server there are no queues, as there is no default. */
   cups_dest_t *dests = nullptr;
   int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
   for (int i = 0; i < count; i++) {
      const cups_dest_t *d = &dests[i];
      std::string name = PlatSpoolerDestName(d);
      const char *shared = CupsOption(d, "printer-is-shared");
      // The initializers are positional and must follow the member order of PlatSpoolerQueue.
      PlatSpoolerQueue queue = {
         name.c_str(),
         CupsOption(d, "printer-info"),
         CupsOption(d, "printer-location"),
         CupsOption(d, "printer-make-and-model"),
         CupsOption(d, "device-uri"),
         (CupsType(d) & (CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED)) != 0,
         shared != nullptr && strcasecmp(shared, "true") == 0,
         d->is_default != 0,
      };
      visit(&queue, data);
   }
   cupsFreeDests(count, dests);
   return true;
}

/*
 * Sets the queue's "printer-is-shared" as lpadmin does: a
 * CUPS-Add-Modify-Printer (or -Class) request to the server's "/admin/".
 */
bool
CupsSetShared(const char *name, bool shared, uint32_t *error)
{
   // The instance is split off but not used: sharing belongs to the queue, so "lab/duplex" changes
   // "lab" for all its instances.
   std::string instance;
   std::string queue = PlatSpoolerSplitName(name, &instance);
   cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
   if (dest == nullptr) {
      *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
      return false;
   }
   // Read before dest is freed; it selects both the operation and the path, "/printers/lab" or
   // "/classes/lab".
   bool isClass = (CupsType(dest) & CUPS_PRINTER_CLASS) != 0;
   cupsFreeDests(1, dest);
   char uri[HTTP_MAX_URI];
   httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                    isClass ? "/classes/%s" : "/printers/%s", queue.c_str());
   ipp_t *request =
      ippNewRequest(isClass ? IPP_OP_CUPS_ADD_MODIFY_CLASS : IPP_OP_CUPS_ADD_MODIFY_PRINTER);
   ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
   ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                cupsUser());
   ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-shared", shared ? 1 : 0);
   ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));   /* frees request */
   // The outcome is taken from the library's last status, not from the response, so no other CUPS
   // call may come in between.
   ipp_status_t status = cupsLastError();
   // The successful IPP codes sit at the low end of the range, so a success with remarks, such as
   // ignored attributes, also counts.
   if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      return true;
   }
   switch (status) {
   case IPP_STATUS_ERROR_NOT_FOUND:
      *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
      break;
   case IPP_STATUS_ERROR_FORBIDDEN:
   case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
   case IPP_STATUS_ERROR_NOT_AUTHORIZED:
      *error = ERROR_ACCESS_DENIED;
      break;
   // Everything else, an unreachable server included, becomes the general failure.
   default:
      *error = ERROR_GEN_FAILURE;
      break;
   }
   return false;
}

const PlatSpoolerBackend cupsBackend = {CupsGetDefault, CupsSetDefault, CupsConnect,
                                        CupsEnumerate, CupsSetShared};
// Atomic, so that PlatSpooler_SetBackend can swap the table while other threads are in a call.
// Only the pointer is exchanged; a call already running goes on with the table it loaded.
std::atomic<const PlatSpoolerBackend *> spoolerBackend{&cupsBackend};

// Always returns false, so that callers can record the error and leave in one statement, or chain
// it behind a backend call with ||.
bool
PlatSpoolerFail(uint32_t error)
{
   PlatError_SetLast(error);
   return false;
}

/* One queue as the layer keeps it between the backend's call and the record. */
struct SpoolerQueue {
   // Owned copies, because the backend's texts end with the visit.
   std::string name, comment, location, driver, port;
   bool remote = false;
   bool shared = false;
   bool isDefault = false;
};

/* The name of the queue itself: "queue" of "queue/instance". */
std::string
SpoolerQueueName(const std::string &name)
{
   return name.substr(0, name.find('/'));
}

std::u16string
SpoolerToUtf16(const std::string &text)
{
   // One unit more than the text leaves room for a terminator; pop_back removes it again.
   std::u16string wide(PlatPath_Utf16Length(text.c_str()) + 1, u'\0');
   PlatPath_Utf8ToUtf16(text.c_str(), text.size(), wide.data(), wide.size());
   wide.pop_back();
   return wide;
}

/* UTF-16 text (NULL: empty) in UTF-8. */
std::string
SpoolerToUtf8(const char16_t *text)
{
   if (text == nullptr || text[0] == u'\0') {
      return std::string();
   }
   // The length -1 makes the conversion count the terminating NUL, so "lab" reports 4 bytes. The
   // second call fills the buffer and pop_back drops the NUL. If sizing fails, the single
   // placeholder byte is dropped instead and the result is empty.
   int bytes =
      PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
   std::string out(bytes > 0 ? (size_t)bytes : 1, '\0');
   if (bytes > 0) {
      PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, text, -1, out.data(), bytes, nullptr,
                                       nullptr);
   }
   out.pop_back();
   return out;
}

/* All queues of the backend; false with its error. */
bool
SpoolerList(std::vector<SpoolerQueue> *queues, uint32_t *error)
{
   // Loaded once, so that the null check and the call use the same table even if the backend is
   // swapped in between.
   const PlatSpoolerBackend *backend = spoolerBackend.load();
   // A backend without enumerate has no queues, which is a success; SpoolerFind then ends with
   // 1801.
   if (backend->enumerate == nullptr) {
      return true;
   }
   // Without captures, so that it converts to a plain function pointer; the vector travels through
   // data.
   auto visit = [](const PlatSpoolerQueue *q, void *data) {
      auto *out = static_cast<std::vector<SpoolerQueue> *>(data);
      // NULL texts become empty strings, so later code need not tell the two apart.
      auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
      out->push_back({text(q->name), text(q->comment), text(q->location), text(q->driver),
                      text(q->port), q->remote, q->shared, q->isDefault});
   };
   return backend->enumerate(visit, queues, error);
}

/* The queue named name (without regard to case); false with 1801 or the backend's error. */
bool
SpoolerFind(const std::string &name, SpoolerQueue *found, uint32_t *error)
{
   std::vector<SpoolerQueue> queues;
   // *error is left as the backend set it. Callers preset it, which covers a backend that fails
   // without giving a reason.
   if (!SpoolerList(&queues, error)) {
      return false;
   }
   for (SpoolerQueue &q : queues) {
      // The first match wins, and the caller receives the spooler's own spelling: "LAB" finds
      // "lab".
      if (strcasecmp(q.name.c_str(), name.c_str()) == 0) {
         *found = std::move(q);
         return true;
      }
   }
   *error = PLATSPOOLER_ERROR_INVALID_PRINTER_NAME;
   return false;
}

/* The texts of one record, in the order of PlatPrinterInfo2's pointers. */
std::vector<std::u16string>
SpoolerRecordTexts(const SpoolerQueue &q)
{
   // SpoolerPack pairs these by index with its fields array, so both orders must change together.
   // The second text, the share name, is the queue without its instance.
   return {SpoolerToUtf16(q.name),   SpoolerToUtf16(SpoolerQueueName(q.name)),
           SpoolerToUtf16(q.port),   SpoolerToUtf16(q.driver),
           SpoolerToUtf16(q.comment), SpoolerToUtf16(q.location)};
}

/*
 * Packs the queues' records into buffer (the records, then their texts):
 * *needed is the size of all of them; 122 when they do not fit.
 */
bool
SpoolerPack(const std::vector<SpoolerQueue> &queues, uint8_t *buffer, uint32_t size,
            uint32_t *needed)
{
   std::vector<std::vector<std::u16string>> texts;
   // Sizes everything before writing. A queue "lab" with no other texts needs its record plus 12
   // units: 4 for the name, 4 for the share name and 1 for each of the four empty texts, 24 bytes
   // in all.
   size_t total = queues.size() * sizeof(PlatPrinterInfo2);
   for (const SpoolerQueue &q : queues) {
      texts.push_back(SpoolerRecordTexts(q));
      for (const std::u16string &t : texts.back()) {
         total += (t.size() + 1) * sizeof(char16_t);
      }
   }
   *needed = (uint32_t)total;
   // With no queues even a null buffer succeeds, and *needed stays 0.
   if (total == 0) {
      return true;
   }
   // *needed is already set, so the caller can allocate that much and call again. Nothing has been
   // written to the buffer by then.
   if (buffer == nullptr || size < total) {
      return PlatSpoolerFail(ERROR_INSUFFICIENT_BUFFER);
   }
   auto *records = reinterpret_cast<PlatPrinterInfo2 *>(buffer);
   // The texts start right behind the last record. The records point into this same buffer, so it
   // must be aligned for PlatPrinterInfo2, and the caller must keep it in place as long as the
   // records are used.
   auto *strings = reinterpret_cast<char16_t *>(buffer + queues.size() * sizeof(PlatPrinterInfo2));
   for (size_t i = 0; i < queues.size(); i++) {
      char16_t **fields[] = {&records[i].printerName, &records[i].shareName,
                             &records[i].portName,    &records[i].driverName,
                             &records[i].comment,     &records[i].location};
      for (size_t f = 0; f < texts[i].size(); f++) {
         const std::u16string &t = texts[i][f];
         // Copies the NUL too, matching the size() + 1 units counted in total.
         memcpy(strings, t.c_str(), (t.size() + 1) * sizeof(char16_t));
         *fields[f] = strings;
         strings += t.size() + 1;
      }
      records[i].securityDescriptor = nullptr;
      // Each queue is either network or local, never both; shared and default are added on top.
      uint32_t attributes =
         queues[i].remote ? PLATSPOOLER_ATTRIBUTE_NETWORK : PLATSPOOLER_ATTRIBUTE_LOCAL;
      if (queues[i].shared) {
         attributes |= PLATSPOOLER_ATTRIBUTE_SHARED;
      }
      if (queues[i].isDefault) {
         attributes |= PLATSPOOLER_ATTRIBUTE_DEFAULT;
      }
      records[i].attributes = attributes;
   }
   return true;
}

} // namespace

// The handle behind PlatSpooler_OpenPrinter. It keeps no queue data: PlatSpooler_GetPrinter and
// PlatSpooler_SetPrinter look the name up again, so they see the current state, and a queue
// removed meanwhile fails with 1801.
struct PlatPrinter {
   std::string name;   /* as the spooler spells it */
   uint32_t access;
};

// NULL brings back the CUPS table. The table is not copied, so it must outlive its use. enumerate
// and setShared may be null; getDefault, setDefault and connect are called without a check and
// must be present.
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
   // Preset for a backend that returns no name without giving a reason.
   uint32_t error = ERROR_FILE_NOT_FOUND;
   char *name = spoolerBackend.load()->getDefault(&error);
   if (name == nullptr) {
      return PlatSpoolerFail(error);
   }
   // Counted in bytes with the NUL, so "lab" needs 4. *size receives this number on success as
   // well as on error 122.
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
   // PlatSpoolerFail runs only when the backend returned false; a success leaves the last error
   // alone.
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

bool
PlatSpooler_EnumPrinters(uint32_t flags, const char16_t *name, uint32_t level, uint8_t *buffer,
                         uint32_t size, uint32_t *needed, uint32_t *returned)
{
   // Both outputs are checked before either is written, then zeroed, so that the later refusals
   // leave defined counts.
   if (needed == nullptr || returned == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   *needed = 0;
   *returned = 0;
   // Only the backend's own queues can be listed, so naming a server is refused.
   if (name != nullptr && name[0] != u'\0') {
      return PlatSpoolerFail(ERROR_INVALID_NAME);
   }
   if (level != 2) {
      return PlatSpoolerFail(PLATSPOOLER_ERROR_INVALID_LEVEL);
   }
   if ((flags & ~(PLATSPOOLER_ENUM_LOCAL | PLATSPOOLER_ENUM_CONNECTIONS)) != 0) {
      return PlatSpoolerFail(ERROR_INVALID_FLAGS);
   }
   std::vector<SpoolerQueue> all, chosen;
   uint32_t error = ERROR_GEN_FAILURE;
   // Flags of 0 are valid but select nothing: the backend is not asked, and the call succeeds with
   // no records.
   if (flags != 0 && !SpoolerList(&all, &error)) {
      return PlatSpoolerFail(error);
   }
   for (SpoolerQueue &q : all) {
      // A remote queue answers to the connections flag and any other to the local flag; with both
      // flags every queue is chosen.
      if ((flags & (q.remote ? PLATSPOOLER_ENUM_CONNECTIONS : PLATSPOOLER_ENUM_LOCAL)) != 0) {
         chosen.push_back(std::move(q));
      }
   }
   // When the buffer is too small, *needed holds the size and *returned stays 0. The list is read
   // anew by each call, so a queue added between the sizing call and the next can lead to 122
   // again.
   if (!SpoolerPack(chosen, buffer, size, needed)) {
      return false;
   }
   *returned = (uint32_t)chosen.size();
   return true;
}

bool
PlatSpooler_OpenPrinter(const char16_t *name, PlatPrinter **printer,
                        const PlatPrinterDefaults *defaults)
{
   if (printer == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   *printer = nullptr;
   // NULL and an empty name both become empty and are refused below; there is no handle for the
   // server itself.
   std::string utf8 = SpoolerToUtf8(name);
   SpoolerQueue queue;
   uint32_t error = ERROR_GEN_FAILURE;
   if (utf8.empty()) {
      return PlatSpoolerFail(PLATSPOOLER_ERROR_INVALID_PRINTER_NAME);
   }
   if (!SpoolerFind(utf8, &queue, &error)) {
      return PlatSpoolerFail(error);
   }
   *printer = new (std::nothrow) PlatPrinter{
      // The requested access is only recorded here; PlatSpooler_SetPrinter is where it is tested.
      queue.name, defaults != nullptr ? defaults->desiredAccess : PLATSPOOLER_ACCESS_USE};
   // The nothrow new gives NULL when memory runs out, which becomes an error code instead of an
   // exception.
   return *printer != nullptr || PlatSpoolerFail(ERROR_NOT_ENOUGH_MEMORY);
}

bool
PlatSpooler_GetPrinter(PlatPrinter *printer, uint32_t level, uint8_t *buffer, uint32_t size,
                       uint32_t *needed)
{
   if (printer == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_HANDLE);
   }
   if (needed == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   *needed = 0;
   if (level != 2) {
      return PlatSpoolerFail(PLATSPOOLER_ERROR_INVALID_LEVEL);
   }
   // A list of one, so that SpoolerPack serves this call with the same layout and the same sizing
   // rule as PlatSpooler_EnumPrinters.
   std::vector<SpoolerQueue> one(1);
   uint32_t error = ERROR_GEN_FAILURE;
   if (!SpoolerFind(printer->name, &one[0], &error)) {
      return PlatSpoolerFail(error);
   }
   return SpoolerPack(one, buffer, size, needed);
}

bool
PlatSpooler_SetPrinter(PlatPrinter *printer, uint32_t level, const uint8_t *info,
                       uint32_t command)
{
   if (printer == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_HANDLE);
   }
   if (level != 2) {
      return PlatSpoolerFail(PLATSPOOLER_ERROR_INVALID_LEVEL);
   }
   // Only a plain update of the record, command 0, is carried out.
   if (info == nullptr || command != 0) {
      return PlatSpoolerFail(ERROR_INVALID_PARAMETER);
   }
   if ((printer->access & PLATSPOOLER_ACCESS_ADMINISTER) == 0) {
      return PlatSpoolerFail(ERROR_ACCESS_DENIED);
   }
   const auto *record = reinterpret_cast<const PlatPrinterInfo2 *>(info);
   // Read afresh, so that the record is compared with the queue as it is now. The usual caller
   // fills the record with PlatSpooler_GetPrinter, flips the shared bit and passes it back.
   SpoolerQueue queue;
   uint32_t error = ERROR_GEN_FAILURE;
   if (!SpoolerFind(printer->name, &queue, &error)) {
      return PlatSpoolerFail(error);
   }
   /* Only sharing can change; anything else asked of the record cannot be done. */
   if (record->securityDescriptor != nullptr || SpoolerToUtf8(record->comment) != queue.comment ||
       SpoolerToUtf8(record->location) != queue.location ||
       SpoolerToUtf8(record->driverName) != queue.driver ||
       SpoolerToUtf8(record->portName) != queue.port) {
      return PlatSpoolerFail(ERROR_NOT_SUPPORTED);
   }
   bool share = (record->attributes & PLATSPOOLER_ATTRIBUTE_SHARED) != 0;
   // Comes before the checks below, so that handing back an unchanged record succeeds even for a
   // remote queue or a backend without setShared.
   if (share == queue.shared) {
      return true;
   }
   const PlatSpoolerBackend *backend = spoolerBackend.load();
   if (queue.remote || backend->setShared == nullptr) {
      return PlatSpoolerFail(ERROR_NOT_SUPPORTED);
   }
   return backend->setShared(queue.name.c_str(), share, &error) || PlatSpoolerFail(error);
}

bool
PlatSpooler_ClosePrinter(PlatPrinter *printer)
{
   if (printer == nullptr) {
      return PlatSpoolerFail(ERROR_INVALID_HANDLE);
   }
   // Releases what PlatSpooler_OpenPrinter allocated; the handle must not be used or closed again.
   delete printer;
   return true;
}
