/*
 * iniWriter.cpp --
 *
 *    A second process for the INI test: waits for one byte on standard
 *    input (the start signal that lets two writers begin together), then
 *    writes keys PREFIX0 ... PREFIX<count - 1> into section "S" of the file
 *    through CIniFile and exits 0 (the fatal error's id when one ends it).
 *
 *    Usage: bootstrapperIniWriter PATH PREFIX COUNT
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CIniFile.h"

int
main(int argc, char **argv)
{
   if (argc != 4) {
      return 2;
   }
   char c;
   if (read(0, &c, 1) != 1) {
      return 2;
   }
   try {
      CIniFile ini;
      ini.Open(CStr::FromUtf8(argv[1]));
      int count = atoi(argv[3]);
      for (int i = 0; i < count; i++) {
         ini.SetValue(u"S", CStr::FromUtf8(argv[2] + std::to_string(i)), u"v");
      }
   } catch (const CFatalException &e) {
      return e.GetErrorId();
   }
   return 0;
}
