/*
 * haldenLogHolder.cpp --
 *
 *    Another instance of the add-in, as far as its log goes: opens the
 *    add-in's log, prints the file it took (an empty line when none) and
 *    holds it until its standard input ends, then closes it.
 */
#include <cstdio>
#include <string>

#include <unistd.h>

#include "halden/utils.h"
#include "platform/platComObj.h"

int
main()
{
   OpenLog();
   std::string name = PlatCom_BstrToUtf8(GetLogFileName().c_str());
   printf("%s\n", name.c_str());
   fflush(stdout);
   char buffer[64];
   while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
   }
   CloseLog();
   return 0;
}
