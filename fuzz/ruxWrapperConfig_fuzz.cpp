// Fuzz target: the automation wrapper's configuration text (the version
// table of "ruxwrapper-config.txt") parsed into rows; every row kept must
// be whole: a known host and IPC type, an installed version that fits its
// field, and a directory that is one line without blanks at either end.
#include "lib/ruxWrapper/ruxWrapper.h"
#include "fuzzInput.h"
#include <cstdlib>
#include <cstring>

static bool
Blank(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text = FuzzText(data, size);
   RuxWrapperVersionInfo *list = nullptr;
   RuxWrapper_ParseConfig(text.data(), &list);
   while (list != nullptr) {
      RuxWrapperVersionInfo *row = list;
      list = row->next;
      const char *dir = row->implDirectory;
      size_t dirLength = dir != nullptr ? strlen(dir) : 0;
      if (row->hostType < 2 || row->hostType > 10 || row->ipcType < 0 || row->ipcType > 3 ||
          strnlen(row->installedVersion, sizeof row->installedVersion) >=
             sizeof row->installedVersion ||
          dirLength == 0 || Blank(dir[0]) || Blank(dir[dirLength - 1]) ||
          strchr(dir, '\n') != nullptr || row->usable || row->libraryPath != nullptr) {
         abort();
      }
      free(row->implDirectory);
      free(row);
   }
   return 0;
}
