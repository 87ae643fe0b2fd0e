/*
 * soapSspi_test.cpp --
 *
 *    The SSPI tokens of the login: the platform's "secur32.dll" table over
 *    GSSAPI (the NTLM package's first token, the output buffer's bound,
 *    packages it does not know) and the token producer's rounds. They run
 *    in this program, whose leak checker knows the NTLM mechanism's
 *    OpenSSL leftovers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/platDynLib.h"
#include "platform/platSspi.h"
#include "soapclient/soapClientInt.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

namespace {

SecurityFunctionTableA *
Table()
{
   PlatModule module = PlatDynLib_Load("SECUR32.DLL");
   EXPECT_NE(module, nullptr);
   auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
      PlatDynLib_GetProc(module, "InitSecurityInterfaceA"));
   EXPECT_NE(init, nullptr);
   return init != nullptr ? init() : nullptr;
}

TEST(PlatSspi, TheNtlmPackageMakesItsFirstTokenWithinTheBuffer)
{
   TempRoot root;
   std::string users = root.path("users");
   std::ofstream(users) << "DOM:someone:pw\n";
   ScopedEnv env("NTLM_USER_FILE", users.c_str());
   SecurityFunctionTableA *table = Table();
   ASSERT_NE(table, nullptr);

   CredHandle credentials = {~(uintptr_t)0, ~(uintptr_t)0};
   TimeStamp expiry;
   char ntlm[] = "NTLM";
   ASSERT_EQ(table->AcquireCredentialsHandleA(nullptr, ntlm, SECPKG_CRED_OUTBOUND, nullptr,
                                              nullptr, nullptr, nullptr, &credentials, &expiry),
             SEC_E_OK);
   struct Case {
      uint32_t size;
      SECURITY_STATUS status;
   } cases[] = {{8, SEC_E_BUFFER_TOO_SMALL}, {12000, SEC_I_CONTINUE_NEEDED}};
   for (const Case &c : cases) {
      std::vector<char> bytes(c.size);
      SecBuffer out = {c.size, SECBUFFER_TOKEN, bytes.data()};
      SecBufferDesc desc = {SECBUFFER_VERSION, 1, &out};
      CtxtHandle context = {~(uintptr_t)0, ~(uintptr_t)0};
      uint32_t attributes = 0;
      EXPECT_EQ(table->InitializeSecurityContextA(&credentials, nullptr, nullptr, 0x81C, 0,
                                                  SECURITY_NATIVE_DREP, nullptr, 0, &context,
                                                  &desc, &attributes, &expiry),
                c.status)
         << c.size;
      if (c.status == SEC_I_CONTINUE_NEEDED) {
         ASSERT_GE(out.cbBuffer, 8u);
         EXPECT_EQ(memcmp(bytes.data(), "NTLMSSP\0", 8), 0);
      } else {
         EXPECT_EQ(out.cbBuffer, 0u);
      }
      EXPECT_EQ(table->DeleteSecurityContext(&context), SEC_E_OK);
      EXPECT_EQ(context.dwLower, ~(uintptr_t)0);
   }
   EXPECT_EQ(table->CompleteAuthToken(nullptr, nullptr), SEC_E_OK);
   EXPECT_EQ(table->FreeCredentialsHandle(&credentials), SEC_E_OK);
   EXPECT_EQ(table->FreeCredentialsHandle(&credentials), SEC_E_INVALID_HANDLE);
}

TEST(PlatSspi, UnknownPackagesAndInboundUseAreRefused)
{
   SecurityFunctionTableA *table = Table();
   ASSERT_NE(table, nullptr);
   CredHandle credentials = {~(uintptr_t)0, ~(uintptr_t)0};
   char other[] = "Digest", ntlm[] = "NTLM";
   EXPECT_EQ(table->AcquireCredentialsHandleA(nullptr, other, SECPKG_CRED_OUTBOUND, nullptr,
                                              nullptr, nullptr, nullptr, &credentials, nullptr),
             SEC_E_SECPKG_NOT_FOUND);
   EXPECT_EQ(table->AcquireCredentialsHandleA(nullptr, ntlm, 1, nullptr, nullptr, nullptr,
                                              nullptr, &credentials, nullptr),
             SEC_E_NO_CREDENTIALS);
}

TEST(SoapSspi, TwoRoundsAtMostAndOnlyBase64FromTheServer)
{
   TempRoot root;
   std::string users = root.path("users");
   std::ofstream(users) << "DOM:someone:pw\n";
   ScopedEnv env("NTLM_USER_FILE", users.c_str());
   SoapSspi *sspi = soap_sspi_new("NTLM");
   char *token = nullptr;
   ASSERT_TRUE(soap_sspi_next_token(sspi, &token));
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(strncmp(token, "TlRMTVNTUAAB", 12), 0) << token; /* "NTLMSSP\0", message 1 */
   free(token);
   EXPECT_FALSE(soap_sspi_set_server_token(sspi, "not base64 !"));
   /* A challenge that is no NTLM message fails the second round; no third is made. */
   ASSERT_TRUE(soap_sspi_set_server_token(sspi, "AAAA"));
   EXPECT_FALSE(soap_sspi_next_token(sspi, &token));
   EXPECT_EQ(token, nullptr);
   EXPECT_FALSE(soap_sspi_next_token(sspi, &token));
   soap_sspi_free(sspi);
}

} // namespace
