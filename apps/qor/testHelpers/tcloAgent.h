/*
 * tcloAgent.h --
 *
 *    Test support: the guest's command agent on a "TCLO" channel, spoken
 *    through a guest double: its handshake and the fetch of its next
 *    command. Header-only.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qor/guestrpc/guestrpcConst.h"
#include "testsupport/guestDouble.h"

/* The agent's handshake: "reset" answers its first poll, then it announces name. */
inline void
TcloAgent_Attach(GuestDouble &agent, const char *name)
{
   EXPECT_EQ(agent.Ask(""), GUESTRPC_TCLO_RESET);
   EXPECT_TRUE(agent.Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + name));
}

/* The agent's next command, unanswered ("" when none is given: it polled once more). */
inline std::string
TcloAgent_Next(GuestDouble &agent)
{
   std::string command;
   if (!agent.Take(&command)) {
      agent.Send("");
      if (!agent.Take(&command)) {
         return "";
      }
   }
   return command;
}
