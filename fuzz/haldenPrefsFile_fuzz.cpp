// Fuzz target: the add-in's per-user preferences file loaded by its file
// handler, every part of its vocabulary read.
#include <fstream>
#include <string>

#include "fuzzTemp.h"
#include "halden/prefFileHandler.h"
#include "halden/utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string path = FuzzTemp_Dir("haldenPrefsFile") + "/halden-prefs.xml";
   {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
   }
   CPrefFileHandler handler;
   if (handler.LoadPrefFile(TextFromUtf8(path.c_str())) != S_OK) {
      return 0;
   }
   PrefMap prefs;
   (void)handler.GetPrefs(&prefs);
   ShortcutMap shortcuts;
   handler.GetShortcuts(shortcuts);
   int16_t visible = 0;
   int32_t v[6] = {};
   (void)handler.GetToolbar(&visible, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
   std::u16string credentials;
   (void)handler.GetEncryptedUserData(u"56 4d aa", credentials);
   return 0;
}
