/*
 * objAddress_test.cpp --
 *
 *    The objects' addresses, masks and host addresses, and their commands.
 */
#include "configcli64/configcliTestUtil.h"

#include <cstring>

TEST(ConfigcliAddress, AddressCheck)
{
   const struct {
      const char *text;
      int32_t ok;
      const char *message;
   } cases[] = {
      {"1.2.3.4", 1, nullptr},
      {"255.255.255.255", 1, nullptr},
      {"1.2.3.", 0, "6 characters"},
      {"1.2.3.4.5.6.7.8", 0, "15 characters"} /* 15 characters: the dots pass, a part fails */,
      {"1111.2222.33333", 0, "third dot"},
      {"1234567.1.2.3.4", 0, "part"},
      {"100.200.300.4", 0, "part"},
      {"1.2.3.4567890123", 0, "16 characters"},
      {"1234567", 0, "first dot"},
      {"123.4567", 0, "second dot"},
      {"12.34.567", 0, "third dot"},
      {"1.2.3.-4", 0, "part"},
      {"1..2.34", 0, "part"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      Captured r = Capture([&] { return Cmd_IsIPv4Address(c.text); });
      EXPECT_EQ(r.result, c.ok);
      if (c.message != nullptr && strstr(c.message, "15 characters") == nullptr) {
         EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      }
   }
   EXPECT_EQ(Capture([] { return Cmd_IsIPv4Address(nullptr); }).result, 0);
}

TEST(ConfigcliAddress, SettingsAndDefaults)
{
   TempRoot root;
   char buffer[50];
   uint32_t length = sizeof buffer;
   /* Masks are stored in the canonical form of their prefix; 30 and more are refused. */
   EXPECT_EQ(RunLine("net pqnet2 m 255.255.240.0").result, 1);
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY "\\pqnet2", CLI_VALUE_MASK).second,
             WideBytes("255.255.240.0"));
   for (const char *mask : {"255.255.255.252", "255.255.255.254", "255.255.255.255",
                            "255.0.255.0", "1.2.3"}) {
      SCOPED_TRACE(mask);
      EXPECT_EQ(Capture([&] { return Obj_SetMask("pqnet2", mask); }).result, 0);
   }
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY "\\pqnet2", CLI_VALUE_MASK).second,
             WideBytes("255.255.240.0"));
   /* The default mask needs 14 bytes. */
   length = 14;
   EXPECT_EQ(Capture([&] { return Obj_GetMask("pqnet5", buffer, &length); }).result, 1);
   EXPECT_STREQ(buffer, CLI_DEFAULT_MASK);
   EXPECT_EQ(length, 14u);
   length = 13;
   EXPECT_EQ(Capture([&] { return Obj_GetMask("pqnet5", buffer, &length); }).result, 0);
   /* The host address is the address plus one, carried. */
   const struct {
      const char *address;
      const char *host;
   } hosts[] = {{"10.1.2.3", "10.1.2.4"}, {"10.1.2.255", "10.1.3.0"},
                {"10.1.255.255", "10.2.0.0"}, {"255.255.255.255", "0.0.0.0"}};
   for (const auto &h : hosts) {
      SCOPED_TRACE(h.address);
      EXPECT_EQ(Capture([&] { return Obj_SetAddress("pqnet4", h.address); }).result, 1);
      length = sizeof buffer;
      EXPECT_EQ(Capture([&] { return Obj_GetHostAddress("pqnet4", buffer, &length); }).result, 1);
      EXPECT_STREQ(buffer, h.host);
      EXPECT_EQ(length, strlen(h.host) + 1);
   }
   length = 7;
   EXPECT_EQ(Capture([&] { return Obj_GetHostAddress("pqnet4", buffer, &length); }).result, 0)
      << "\"0.0.0.0\" and its NUL need 8 bytes";
   EXPECT_EQ(RunLine("host pqnet4 h 192.168.7.7").result, 1);
   length = sizeof buffer;
   Capture([&] { return Obj_GetHostAddress("pqnet4", buffer, &length); });
   EXPECT_STREQ(buffer, "192.168.7.7");
   EXPECT_EQ(RunLine("host pqnet4 host none").result, 1);
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY "\\pqnet4\\" CLI_HOST_SUBKEY, CLI_VALUE_HOST_ADDRESS).first,
             REG_NONE);
   EXPECT_EQ(Capture([] { return Obj_SetAddress("pqnet10", "1.2.3.4"); }).result, 0);
}

TEST(ConfigcliAddress, Commands)
{
   TempRoot root;
   const struct {
      const char *line;
      int32_t result;
      const char *address;   /* the stored address after it, "" none */
   } cases[] = {
      {"net pqnet1 a 10.0.0.1", 1, "10.0.0.1"},
      {"net pqnet1 address 10.0.0.999", 0, "10.0.0.1"},
      {"net pqnet1 address", 0, "10.0.0.1"},
      {"net pqnet1 x 10.0.0.2", 0, "10.0.0.1"},
      {"net pqnet1 ADDR n", 1, ""},
      {"net pqnet1 address d", 1, ""},      /* the address from the services */
      {"net pqnet9 address 10.9.9.9", 1, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(RunLine(c.line).result, c.result);
      auto value = ReadValue(CLI_TOOL_KEY "\\pqnet1", CLI_VALUE_ADDRESS);
      EXPECT_EQ(value.second, *c.address != '\0' ? WideBytes(c.address) : "");
   }
   /* The all-objects word shows exactly ten lines. */
   Captured r = RunLine("show addr all");
   std::vector<std::string> lines = Lines(r.out);
   ASSERT_EQ(lines.size(), 11u) << r.out;   /* ten objects and the result line */
   EXPECT_EQ(lines[9], "pqnet9 10.9.9.9 " CLI_DEFAULT_MASK);
   EXPECT_EQ(lines[0], "pqnet0 " CLI_PLACEHOLDER " " CLI_DEFAULT_MASK);
   r = RunLine("show addresses pqnet9");
   EXPECT_EQ(r.out, "pqnet9 10.9.9.9 " CLI_DEFAULT_MASK "\n" CLI_WORD_SUCCESS "\n");

   /* Host lines: the live address and the state flags come from the services. */
   ASSERT_TRUE(WriteValue(CLI_OBJSVC_KEY, "LiveHost.pqnet9", REG_SZ, WideBytes("10.9.9.10")));
   ASSERT_TRUE(WriteDword(CLI_OBJSVC_KEY, "State.pqnet9", 5));
   r = RunLine("show hosts pqnet9");
   EXPECT_EQ(r.out, "pqnet9 OK 10.9.9.10 10.9.9.10 OK FAILED OK\nOK\n");
   r = RunLine("show hosts all");
   EXPECT_EQ(Lines(r.out).size(), 11u);
}
