/*
 * ruxError.cpp --
 *
 *    The client's texts of its error codes (tamblor/ruxError.h): a code's
 *    name, its localized text (made once per row and kept) and the
 *    client's one line for a failure. The row lookups sit with the table,
 *    so that a module that only reads rows does not bring these functions
 *    (whose names the automation wrapper's forwarding stubs share) along.
 */
#include "tamblor/ruxError.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "platform/platThread.h"
#include "user/msg.h"

const char *
Rux_GetErrorText(RuxError error, const char * /* locale */)
{
   static std::mutex lock;
   size_t rows = 0;
   const RuxErrorEntry *table = Rux_ErrorTable(&rows);
   static auto *texts = new std::vector<char *>(rows, nullptr);
   const RuxErrorEntry *entry = Rux_FindErrorEntry(error);
   size_t row = (size_t)(entry - table);
   std::lock_guard<std::mutex> guard(lock);
   char *&text = (*texts)[row];
   if (text == nullptr) {
      text = Msg_LocalizeCopy(entry->message);
   }
   return text;
}

const char *
Rux_GetErrorKind(RuxError error)
{
   return Rux_FindErrorEntry(error)->name;
}

uint32_t
RuxUtilCurrentThread(void)
{
   return PlatThread_GetCurrentId();
}

RuxError
RuxUtil_LogError(RuxError error, const char *function, int line, const char *file,
                 uint32_t thread, const char *format, ...)
{
   const char *name = "";
   const char *text = "";
   if (error != RUX_OK) {
      name = Rux_GetErrorKind(error);
      text = Rux_GetErrorText(error, nullptr);
   }
   char *extra = nullptr;
   if (format != nullptr && *format != '\0') {
      va_list args;
      va_start(args, format);
      if (vasprintf(&extra, format, args) < 0) {
         extra = nullptr;
      }
      va_end(args);
      if (extra != nullptr) {
         text = extra;
      }
   }
   Log_Message("RUX: [%u] %s:%d %s in %s: %s\n", thread, file ? file : "", line, name,
               function ? function : "", text);
   free(extra);
   return error;
}
