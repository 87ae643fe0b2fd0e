/*
 * toolsSend.cpp --
 *
 *    Host-to-guest commands in their least form (see toolsSend.h).
 */
#include "qor/toolsSend.h"

#include "log/log.h"

void *
ToolsSend_Number(const char *command, int32_t argument)
{
   Log_Message("TOOLS: no guest tools to send \"%s %d\" to.\n", command, argument);
   return nullptr;
}
