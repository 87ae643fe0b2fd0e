/*
 * authdServer.h --
 *
 *    Starts the authorization service's test server with its pipe for a
 *    test and waits until it is ready.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "childProcess.h"

inline std::unique_ptr<ChildProcess>
AuthdServer_StartWithPipe(std::vector<std::string> args)
{
   args.insert(args.begin(), "--pipe");
   args.insert(args.begin(), AUTHD_TEST_SERVER);
   auto server = std::make_unique<ChildProcess>(args);
   EXPECT_TRUE(server->Started());
   EXPECT_EQ(server->WaitForLine("READY"), "READY");
   return server;
}
