/*
 * platRegistryWriter.cpp --
 *
 *    A second process for the registry tests: waits for one byte on its
 *    standard input (so that several writers start together), then
 *    creates HKLM\SOFTWARE\Race again and again and sets COUNT values
 *    "PREFIX-<i>" = i (REG_DWORD) in it, plus one sub-key "PREFIX".
 *
 *    usage: platRegistryWriter PREFIX COUNT
 *    Exit status 0 when every call succeeded, else 1 (the failure on stderr).
 */
#include "platform/platRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int
main(int argc, char **argv)
{
   if (argc != 3) {
      fprintf(stderr, "usage: %s PREFIX COUNT\n", argv[0]);
      return 2;
   }
   std::string prefix = argv[1];
   int count = atoi(argv[2]);
   char go;
   if (read(0, &go, 1) != 1) {
      fprintf(stderr, "no start signal\n");
      return 1;
   }
   for (int i = 0; i < count; i++) {
      HKEY key;
      int32_t err = PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, nullptr);
      if (err != 0) {
         fprintf(stderr, "create %d: %d\n", i, (int)err);
         return 1;
      }
      std::string name = prefix + "-" + std::to_string(i);
      uint32_t v = (uint32_t)i;
      err = PlatReg_SetValue(key, name.c_str(), REG_DWORD, (const uint8_t *)&v, sizeof v);
      if (err == 0 && i == count / 2) {
         HKEY sub;
         err = PlatReg_CreateKey(key, prefix.c_str(), nullptr, 0, KEY_ALL_ACCESS, &sub, nullptr);
         if (err == 0) {
            PlatReg_CloseKey(sub);
         }
      }
      PlatReg_CloseKey(key);
      if (err != 0) {
         fprintf(stderr, "set %d: %d\n", i, (int)err);
         return 1;
      }
   }
   return 0;
}
