/*
 * msgLocale.cpp --
 *
 *    Choosing the locale of the messages: loading the message catalogue
 *    "<install dir>\\messages\<locale>\<module>.pqsg", or dropping it.
 *
 *    The locale and module names become components of that path, so a
 *    name that could leave the messages directory (a separator, a drive
 *    colon, "." or "..") is refused like a catalogue that is missing.
 */
#include "user/msgInt.h"

#include "log/log.h"
#include "misc/mem.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "user/w32util.h"

#include <cstdlib>
#include <cstring>

/* Whether a name can stand as one path component. */
static bool
MsgIsPlainComponent(const char *name)
{
   return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 &&
          strcmp(name, "..") != 0 && strpbrk(name, "/\\:") == nullptr;
}

void
Msg_SetLocale(const char *locale, const char *module)
{
   Log_Message("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocale",
               Unicode_EncodingEnumToName(Unicode_GetDefaultEncoding()),
               locale != nullptr ? locale : "NULL");

   if (locale == nullptr) {
      MsgSetCatalogue(nullptr, nullptr);
      return;
   }

   char *installDir = W32Util_GetInstallPath();
   char *path = Str_FormatAllocOrDie(nullptr, "%s%smessages%s%s%s%s.%s", installDir, "\\",
                                     "\\", locale, "\\", module != nullptr ? module : "",
                                     "pqsg");
   MsgCatalogue *catalogue = nullptr;
   if (installDir[0] != '\0' && MsgIsPlainComponent(locale) && MsgIsPlainComponent(module)) {
      catalogue = MsgCatalogueLoad(path);
   }
   free(installDir);

   if (catalogue != nullptr) {
      MsgSetCatalogue(catalogue, MEM_STRDUP_OR_DIE(locale));
   } else {
      Msg_Reset(true);
      if (strncmp(locale, "en", 2) != 0) {
         Log_Warning("Cannot load message dictionary \"%s\".\n", path);
      }
   }
   free(path);
}
