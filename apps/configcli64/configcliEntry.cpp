/*
 * configcliEntry.cpp --
 *
 *    The program configcli64: WinMain with the narrow command line that a
 *    Windows program receives, after its program token.
 */
#include "configcli64/configcli.h"

#include <cctype>
#include <cstdlib>

#include "platform/platProcess.h"

int
main(void)
{
   char *line = PlatProcess_GetCommandLine();
   char *p = line != nullptr ? line : (char *)"";
   /* The program token: quoted as a whole, or up to white space. */
   while (isspace((unsigned char)*p)) {
      p++;
   }
   if (*p == '"') {
      p++;
      while (*p != '\0' && *p != '"') {
         p++;
      }
      if (*p == '"') {
         p++;
      }
   } else {
      while (*p != '\0' && !isspace((unsigned char)*p)) {
         p++;
      }
   }
   int code = WinMain(nullptr, nullptr, p, 1);
   free(line);
   return code;
}
