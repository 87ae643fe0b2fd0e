/*
 * runSoap_test.cpp --
 *
 *    scripts/run-soap as the README gives it: the recorded-answer server
 *    over TLS and soapHost against it, once with the server's CA trusted
 *    (the session runs through and ends Disconnected), once with the
 *    certificate rejected (the login fails, exit 1). Each run is bounded.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/tempRoot.h"

namespace {

std::string
RunSoap(const std::string &options, int *status)
{
   TempRoot root;
   std::string out = root.path("out");
   std::string command = "cd '" PQ_SOURCE_DIR "' && BUILD_DIR='" PQ_BUILD_DIR
                         "' PELQAR_ROOT='" + root.path() + "' timeout 120 scripts/run-soap " +
                         options + " >'" + out + "' 2>&1; echo $? >'" + out + ".status'";
   TestSupport_RunCommand(command);
   *status = std::stoi("0" + TestSupport_ReadFile(out + ".status"));
   return TestSupport_ReadFile(out);
}

TEST(RunSoap, TheSessionRunsThroughAndARejectedCertificateFailsIt)
{
   int status = -1;
   std::string out = RunSoap("", &status);
   EXPECT_EQ(status, 0) << out;
   size_t a = out.find("Connecting\n"), b = out.find("Connected\n"),
          c = out.find("Disconnecting\n"), d = out.find("Disconnected\n", c);
   ASSERT_NE(a, std::string::npos) << out;
   ASSERT_NE(b, std::string::npos) << out;
   ASSERT_NE(c, std::string::npos) << out;
   ASSERT_NE(d, std::string::npos) << out;
   EXPECT_LT(a, b);
   EXPECT_LT(b, c);

   out = RunSoap("--reject-certificate", &status);
   EXPECT_EQ(status, 1) << out;
   EXPECT_NE(out.find("Login failed: kind 0 status 0"), std::string::npos) << out;
   EXPECT_EQ(out.find("Connected\n"), std::string::npos) << out;
}

} // namespace
