/*
 * cfgStore_test.cpp --
 *
 *    The registry store: object names, value writers and readers,
 *    deletions, and the access list of the keys the tool creates.
 */
#include "configcli64/configcliTestUtil.h"

#include <sys/stat.h>

#include <cstring>

#include "testsupport/otherUser.h"

TEST(ConfigcliStore, ParsesObjectNames)
{
   const struct {
      const char *name;
      int32_t number;
      bool message;
   } cases[] = {
      {"pqnet0", 0, false},
      {"pqnet214748364", 214748364, false},
      {"pqnet2147483640", -1, false},
      {"pqnet", -1, false},
      {"pqnet1a", -1, false},
      {"pqnet-1", -1, false},
      {"PQNET7", 7, false},
      {"subnet12", 12, false},
      {"SubNet3", 3, false},
      {"pqne", -1, true},
      {"other5", -1, true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Captured r = Capture([&] { return Cmd_ParseObjectName(c.name); });
      EXPECT_EQ(r.result, c.number);
      EXPECT_EQ(!r.err.empty(), c.message) << r.err;
   }
   EXPECT_EQ(Cmd_ParseNumber("65535"), 65535);
   EXPECT_EQ(Cmd_ParseNumber("+1"), -1);
   EXPECT_EQ(Cmd_ParseNumber(""), -1);
   EXPECT_EQ(Cmd_ParseNumber(nullptr), -1);
}

TEST(ConfigcliStore, WritesAndReadsValues)
{
   TempRoot root;
   uint16_t small = 7;
   Captured r = Capture([&] {
      return Cfg_SetValue(nullptr, nullptr, "Small", false, &small, 2);
   });
   EXPECT_EQ(r.result, 0);
   EXPECT_NE(r.err.find("not 2"), std::string::npos) << r.err;
   EXPECT_FALSE(KeyExists(CLI_TOOL_KEY)) << "refused before anything was opened";

   /* A three-character text is 8 bytes of REG_SZ through either writer. */
   Capture([] { return Cfg_SetString("pqnet2", "Host", "Text", "abc"); });
   auto text = ReadValue(CLI_TOOL_KEY "\\pqnet2\\Host", "Text");
   EXPECT_EQ(text.first, REG_SZ);
   EXPECT_EQ(text.second, WideBytes("abc"));
   Capture([] { return Cfg_SetProductDir(u"abc", 4); });
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR).second, WideBytes("abc"));

   Capture([] { return Cfg_SetDword(nullptr, nullptr, "Number", 0x12345678); });
   auto number = ReadValue(CLI_TOOL_KEY, "Number");
   EXPECT_EQ(number.first, REG_DWORD);
   EXPECT_EQ(number.second, std::string("\x78\x56\x34\x12", 4));

   uint32_t got = 0;
   EXPECT_EQ(Capture([&] { return Cfg_GetDword(nullptr, nullptr, "Number", &got); }).result, 1);
   EXPECT_EQ(got, 0x12345678u);
   char buffer[100];
   uint32_t length = sizeof buffer;
   EXPECT_EQ(Capture([&] {
                return Cfg_GetText(nullptr, nullptr, "Number", buffer, &length);
             }).result, 1);
   EXPECT_STREQ(buffer, "305419896");
   length = sizeof buffer;
   EXPECT_EQ(Capture([&] { return Cfg_GetString("pqnet2", "Host", "Text", buffer, &length); })
                .result, 1);
   EXPECT_STREQ(buffer, "abc");
   EXPECT_EQ(length, 4u);
   length = sizeof buffer;
   EXPECT_EQ(Capture([&] {
                return Cfg_GetTextOrNumber("pqnet2", nullptr, "Absent", 42, true, buffer,
                                           &length);
             }).result, 1);
   EXPECT_STREQ(buffer, "42");
   length = 2;
   EXPECT_EQ(Capture([&] {
                return Cfg_GetTextOrNumber("pqnet2", nullptr, "Absent", 42, true, buffer,
                                           &length);
             }).result, 0);
   /* A number is not read from text. */
   EXPECT_EQ(Capture([&] { return Cfg_GetDword("pqnet2", "Host", "Text", &got); }).result, 0);
}

TEST(ConfigcliStore, TextReadsEndInsideTheirBuffer)
{
   TempRoot root;
   /* 100 units without a terminator, and a binary value of odd length. */
   std::string unterminated;
   for (int i = 0; i < 100; i++) {
      unterminated += "x";
      unterminated.push_back('\0');
   }
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, "Long", REG_SZ, unterminated));
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, "Binary", REG_BINARY, "abc"));
   char buffer[200];
   uint32_t length = sizeof buffer;
   EXPECT_EQ(Capture([&] { return Cfg_GetText(nullptr, nullptr, "Long", buffer, &length); })
                .result, 1);
   EXPECT_EQ(strlen(buffer), 99u);
   length = sizeof buffer;
   EXPECT_EQ(Capture([&] { return Cfg_GetText(nullptr, nullptr, "Binary", buffer, &length); })
                .result, 1);
   EXPECT_STREQ(buffer, "\xe6\x89\xa1") << "\"ab\" is the unit U+6261, the odd byte is dropped";
}

TEST(ConfigcliStore, Deletes)
{
   TempRoot root;
   EXPECT_EQ(Capture([] { return Cfg_DeleteEntry("pqnet1", nullptr, nullptr, "Nothing"); })
                .result, 1);
   EXPECT_EQ(Capture([] { return Cfg_DeleteEntry("pqnet1", "Host", nullptr, nullptr); }).result,
             1);
   EXPECT_EQ(Capture([] { return Cfg_DeleteEntry("bogus", nullptr, nullptr, nullptr); }).result,
             0);
   Capture([] { return Cfg_SetString("pqnet1", nullptr, "Address", "10.0.0.1"); });
   Capture([] { return Cfg_SetString(nullptr, nullptr, "Loose", "x"); });
   EXPECT_EQ(Capture([] { return Cfg_DeleteEntry(nullptr, nullptr, nullptr, "Nothing"); }).result,
             1);
   Captured r = Capture([] { return Cfg_DeleteEntry(nullptr, nullptr, nullptr, "Loose"); });
   EXPECT_EQ(r.result, 1);
   EXPECT_NE(r.out.find("deleted"), std::string::npos);
   EXPECT_EQ(Capture([] { return Cfg_DeleteEntry(nullptr, nullptr, nullptr, nullptr); }).result,
             0) << "the tool key still has an object key";
   EXPECT_EQ(Capture([] { return Cfg_DeleteAll(false); }).result, 0);
   EXPECT_TRUE(KeyExists(CLI_TOOL_KEY "\\pqnet1"));
   ASSERT_TRUE(WriteDword(CLI_SERVICE_KEY, "x", 1));
   ASSERT_TRUE(WriteDword(CLI_TOOL_KEY "\\pqnet4\\" CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB3, "x", 1));
   EXPECT_EQ(Capture([] { return Cfg_DeleteAll(true); }).result, 1);
   EXPECT_FALSE(KeyExists(CLI_TOOL_KEY));
   EXPECT_FALSE(KeyExists(CLI_SERVICE_KEY));
}

namespace {

/* The entries of a key's DACL as (SID text, rights). */
std::vector<std::pair<std::string, uint32_t>>
KeyAcl(const std::string &path)
{
   std::vector<std::pair<std::string, uint32_t>> entries;
   HKEY key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) {
      return entries;
   }
   alignas(8) uint8_t sd[512];
   uint32_t size = sizeof sd;
   int32_t status = PlatReg_GetKeySecurity(key, PLAT_DACL_SECURITY_INFORMATION, sd, &size);
   PlatReg_CloseKey(key);
   uint32_t daclOffset;
   memcpy(&daclOffset, sd + 16, 4);
   if (status != 0 || daclOffset == 0) {
      return entries;
   }
   const PlatAcl *acl = (const PlatAcl *)(sd + daclOffset);
   for (uint32_t i = 0; i < acl->aceCount; i++) {
      uint8_t type;
      uint32_t mask;
      const void *sid;
      PlatAccess_GetAce(acl, i, &type, &mask, &sid);
      char *text = PlatAccess_SidToString(sid);
      entries.push_back({text, mask});
      free(text);
   }
   return entries;
}

}  // namespace

TEST(ConfigcliStore, CreatedKeysCarryTheToolsAccessList)
{
   TempRoot root;
   Capture([] { return Cfg_SetString("pqnet3", nullptr, "Address", "10.1.1.1"); });
   const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"S-1-1-0", KEY_READ}, {"S-1-5-32-544", KEY_ALL_ACCESS}, {"S-1-5-18", KEY_ALL_ACCESS}};
   EXPECT_EQ(KeyAcl(CLI_TOOL_KEY), expected);
   EXPECT_EQ(KeyAcl(CLI_TOOL_KEY "\\pqnet3"), expected);

   /*
    * Another account reads the key and may not write to it: the registry's
    * files are open to it, so that only the key's own access list decides
    * (the root itself stays its owner's to write).
    */
   ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
   TestSupport_RunCommand("chmod -R a+rwX '" + root.path("registry") + "' '" + root.path("run") +
                          "'");
   int verdict = TestSupport_RunAsNobody({}, [] {
      HKEY key;
      if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY "\\pqnet3", 0, KEY_READ, &key) != 0) {
         return 1;
      }
      PlatReg_CloseKey(key);
      int32_t status =
         PlatReg_OpenKey(HKEY_LOCAL_MACHINE, CLI_TOOL_KEY "\\pqnet3", 0, KEY_SET_VALUE, &key);
      return status == ERROR_ACCESS_DENIED ? 0 : 2;
   });
   EXPECT_EQ(verdict, 0);

   /* Without a list the key is made all the same, with default security. */
   Cfg_BreakAccessList(true);
   Captured r = Capture([] { return Cfg_SetString("pqnet4", nullptr, "Address", "10.1.1.2"); });
   Cfg_BreakAccessList(false);
   EXPECT_EQ(r.result, 1);
   EXPECT_NE(r.out.find("without a security descriptor"), std::string::npos) << r.out;
   EXPECT_TRUE(KeyAcl(CLI_TOOL_KEY "\\pqnet4").empty());
   EXPECT_EQ(ReadValue(CLI_TOOL_KEY "\\pqnet4", "Address").second, WideBytes("10.1.1.2"));
}
