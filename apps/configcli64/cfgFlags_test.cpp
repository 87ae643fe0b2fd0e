/*
 * cfgFlags_test.cpp --
 *
 *    The product directory with its sibling fallbacks, the flags and the
 *    commands that switch them.
 */
#include "configcli64/configcliTestUtil.h"

#include <cstring>

namespace {

void
InstallSibling(const char *name, const std::string &directory)
{
   ASSERT_TRUE(WriteValue(std::string(CLI_INSTALL_ROOT "\\") + name, CLI_VALUE_PRODUCT_DIR,
                          REG_SZ, WideBytes(directory)));
}

std::string
ProductDir(uint32_t capacity = CLI_PATH_CHARS, int32_t *result = nullptr)
{
   char16_t buffer[CLI_PATH_CHARS] = {};
   int32_t r = Capture([&] { return Cfg_GetProductDir(buffer, &capacity); }).result;
   if (result != nullptr) {
      *result = r;
   }
   if (!r) {
      return "(failed)";
   }
   char *text = Cli_Narrow(buffer);
   std::string s = text;
   free(text);
   EXPECT_EQ(capacity, s.size() + 1);
   return s;
}

}  // namespace

TEST(ConfigcliFlags, ProductDirectoryBackslash)
{
   TempRoot root;
   Cfg_ResetSiblingCache();
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes("/opt/p")));
   EXPECT_EQ(ProductDir(), "/opt/p\\");
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes("/opt/p\\")));
   EXPECT_EQ(ProductDir(), "/opt/p\\");
   /* Filling the buffer without the backslash fails, with no fallback to a sibling. */
   InstallSibling(CLI_SIBLING_C, "/sib/c");
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes("/opt/q")));
   EXPECT_EQ(ProductDir(7), "(failed)");
   EXPECT_EQ(ProductDir(8), "/opt/q\\");
   /* An empty or unterminated value falls back to the siblings. */
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, WideBytes("")));
   EXPECT_EQ(ProductDir(), "/sib/c\\");
   ASSERT_TRUE(WriteValue(CLI_TOOL_KEY, CLI_VALUE_PRODUCT_DIR, REG_SZ, std::string("/\0x\0", 4)));
   EXPECT_EQ(ProductDir(), "/sib/c\\");
}

TEST(ConfigcliFlags, SiblingOrder)
{
   const struct {
      std::vector<const char *> installed;
      const char *expected;
   } cases[] = {
      {{CLI_SIBLING_B, CLI_SIBLING_D}, "/sib/" CLI_SIBLING_D "\\"},
      {{CLI_SIBLING_A, CLI_SIBLING_C}, "/sib/" CLI_SIBLING_A "\\"},
      {{CLI_SIBLING_C}, "/sib/" CLI_SIBLING_C "\\"},
      {{}, "(failed)"},
   };
   for (const auto &c : cases) {
      TempRoot root;
      Cfg_ResetSiblingCache();
      for (const char *name : c.installed) {
         InstallSibling(name, std::string("/sib/") + name);
      }
      EXPECT_EQ(ProductDir(), c.expected);
   }
   Cfg_ResetSiblingCache();
}

TEST(ConfigcliFlags, SecondDirectory)
{
   TempRoot root;
   char16_t buffer[CLI_PATH_CHARS];
   uint32_t capacity = CLI_PATH_CHARS;
   EXPECT_EQ(Capture([&] { return Cfg_GetSecondDir(buffer, &capacity); }).result, 0);
   ASSERT_TRUE(WriteValue(CLI_INSTALL_ROOT "\\" CLI_SECOND_PRODUCT, CLI_VALUE_PRODUCT_DIR,
                          REG_DWORD, "abcd"));
   EXPECT_EQ(Capture([&] { return Cfg_GetSecondDir(buffer, &capacity); }).result, 0);
   InstallSibling(CLI_SECOND_PRODUCT, "/two");
   Captured r = Capture([] { return Cmd_ExecuteLine("dir second"); });
   EXPECT_EQ(r.result, 1);
   LogLevels levels(CLILOG_INFO);
   r = Capture([] { return Cmd_ExecuteLine("dir sec"); });
   EXPECT_NE(r.err.find("/two\\"), std::string::npos) << r.err;
}

TEST(ConfigcliFlags, FlagsAndTheirCommands)
{
   TempRoot root;
   EXPECT_EQ(Capture(Cfg_GetFlag4).result, 1) << "flag 4 is on when absent";
   EXPECT_EQ(Capture(Cfg_GetFlag2).result, 0);
   ASSERT_TRUE(WriteDword(CLI_TOOL_KEY, CLI_VALUE_FLAG4, 0));
   EXPECT_EQ(Capture(Cfg_GetFlag4).result, 0);
   ASSERT_TRUE(WriteDword(CLI_TOOL_KEY, CLI_VALUE_FLAG1, 9));
   EXPECT_EQ(Capture(Cfg_GetFlag1).result, 1);

   const struct {
      const char *line;
      int32_t result;
      const char *value;
      uint32_t stored;   /* ~0: not written */
   } cases[] = {
      {"toggle aut o", 1, CLI_VALUE_FLAG4, 1},      /* one letter is the on-word */
      {"toggle autostart OFF", 1, CLI_VALUE_FLAG4, 0},
      {"toggle au on", 0, CLI_VALUE_FLAG4, 0},      /* below the keyword's minimum */
      {"toggle autostart maybe", 0, CLI_VALUE_FLAG4, 0},
      {"toggle autostart", 0, CLI_VALUE_FLAG4, 0},
      {"options pr on", 1, CLI_VALUE_FLAG3, 1},
      {"options ve on", 1, CLI_VALUE_FLAG2, 1},
      {"options verbose off", 1, CLI_VALUE_FLAG2, 0},
      {"options p on", 0, CLI_VALUE_FLAG3, 1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      Captured r = RunLine(c.line);
      EXPECT_EQ(r.result, c.result);
      uint32_t number = 0xFFFFFFFFu;
      auto value = ReadValue(CLI_TOOL_KEY, c.value);
      if (value.first == REG_DWORD) {
         memcpy(&number, value.second.data(), 4);
      }
      EXPECT_EQ(number, c.stored);
   }
   EXPECT_EQ(Capture(Cfg_GetFlag2).result, 0);
   EXPECT_EQ(Capture(Cfg_GetFlag3).result, 1);
}
