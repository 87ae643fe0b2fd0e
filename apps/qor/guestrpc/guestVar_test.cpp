/*
 * guestVar_test.cpp --
 *
 *    Tests of the guest variables: the result codes and the size limit
 *    over a machine file that holds two variables already, and the VMDB
 *    mirror both ways with a client in a second process.
 */
#include "qor/guestrpc/guestVar.h"

#include "qor/tools/toolsPeerFixture.h"

#include <cstdlib>
#include <string>

namespace {

/* Two variables in the file: each counts its name, its value and 2. */
const char kFileVars[] = GUESTVAR_PREFIX "fromFile = \"abc\"\n" GUESTVAR_PREFIX "second = \"12345\"\n";
constexpr size_t kFileTotal = (sizeof GUESTVAR_PREFIX - 1 + 8 + 3 + 2) +
                              (sizeof GUESTVAR_PREFIX - 1 + 6 + 5 + 2);

std::string
Value(const std::string &name)
{
   char *value = nullptr;
   size_t length = 0;
   if (GuestVar_Get(name.c_str(), &value, &length) != GUESTVAR_OK) {
      return "<unset>";
   }
   std::string text(value, length);
   free(value);
   return text;
}

class GuestVarTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   std::string ConfigText() override { return ToolsFixture::ConfigText() + kFileVars; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
   }
   void TearDown() override
   {
      GuestVar_Exit();
      GuestVar_Clear();
      ToolsFixture::TearDown();
   }
};

TEST_F(GuestVarTest, ResultCodesOfSets)
{
   ASSERT_TRUE(GuestVar_Init());
   static const struct {
      const char *name;
      const char *value;
      int result;
   } cases[] = {
      {GUESTVAR_PREFIX "color", "blue", GUESTVAR_OK},
      {GUESTVAR_PREFIX "color", "", GUESTVAR_OK},
      {GUESTVAR_PREFIX, "x", GUESTVAR_BAD_NAME},
      {GUESTVAR_PREFIX "a/b", "x", GUESTVAR_BAD_NAME},
      {GUESTVAR_PREFIX "/", "x", GUESTVAR_BAD_NAME},
      {"other.name", "x", GUESTVAR_BAD_NAME},
      {"GUESTVARS.upper", "x", GUESTVAR_BAD_NAME},
      {GUESTVAR_PREFIX "bad", "\xff", GUESTVAR_BAD_VALUE},
      {GUESTVAR_PREFIX "bad", "ok \xc3\xa9", GUESTVAR_OK},
      {GUESTVAR_PREFIX "bad", "cut \xc3", GUESTVAR_BAD_VALUE},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(GuestVar_Set(c.name, c.value), c.result) << c.name << " = " << c.value;
   }
   EXPECT_EQ(Value(GUESTVAR_PREFIX "bad"), "ok \xc3\xa9");
   EXPECT_EQ(Value(GUESTVAR_PREFIX "fromFile"), "abc");
   EXPECT_EQ(Value(GUESTVAR_PREFIX "absent"), "<unset>");
   char *value = nullptr;
   size_t length = 7;
   EXPECT_EQ(GuestVar_Get("other.name", &value, &length), GUESTVAR_BAD_NAME);
   EXPECT_EQ(value, nullptr);

   static const struct {
      int code;
      const char *text;
   } texts[] = {
      {0, ""},
      {1, GUESTVAR_TEXT_TOO_LARGE},
      {2, GUESTVAR_TEXT_BAD_NAME},
      {3, GUESTVAR_TEXT_BAD_VALUE},
      {4, GUESTVAR_TEXT_NOT_SET},
      {5, GUESTVAR_TEXT_STORE_FAILED},
      {6, GUESTVAR_TEXT_UNKNOWN},
      {-1, GUESTVAR_TEXT_UNKNOWN},
   };
   for (const auto &t : texts) {
      const char *text = nullptr;
      GuestVar_ResultText(t.code, &text, &length);
      EXPECT_STREQ(text, t.text);
      EXPECT_EQ(length, strlen(t.text));
   }
}

TEST_F(GuestVarTest, TheFilesVariablesCountAndTheDefaultLimitHolds)
{
   ASSERT_TRUE(GuestVar_Init());
   EXPECT_EQ(GuestVar_TotalSize(), kFileTotal);

   /* "big" filling the limit exactly is stored; one byte more is refused. */
   const std::string big = GUESTVAR_PREFIX "big";
   size_t room = GUESTVAR_DEFAULT_LIMIT - kFileTotal - big.size() - 2;
   EXPECT_EQ(GuestVar_Set(big.c_str(), std::string(room + 1, 'x').c_str()), GUESTVAR_TOO_LARGE);
   EXPECT_EQ(Value(big), "<unset>");
   EXPECT_EQ(GuestVar_Set(big.c_str(), std::string(room, 'x').c_str()), GUESTVAR_OK);
   EXPECT_EQ(GuestVar_TotalSize(), (size_t)GUESTVAR_DEFAULT_LIMIT);
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "one", "1"), GUESTVAR_TOO_LARGE);
   /* A file variable growing passes the limit too; replacements that shrink never do. */
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "fromFile", "abcd"), GUESTVAR_TOO_LARGE);
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "fromFile", "ab"), GUESTVAR_OK);
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "fromFile", "ab"), GUESTVAR_OK);
   EXPECT_EQ(GuestVar_Set(big.c_str(), std::string(room - 20, 'y').c_str()), GUESTVAR_OK);
   EXPECT_EQ(GuestVar_TotalSize(), (size_t)GUESTVAR_DEFAULT_LIMIT - 21);
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "one", "1"), GUESTVAR_OK);
   EXPECT_EQ(GuestVar_TotalSize(), (size_t)GUESTVAR_DEFAULT_LIMIT - 5);
   EXPECT_EQ(Value(GUESTVAR_PREFIX "fromFile"), "ab");

   /* The variables stay out of the file. */
   ASSERT_TRUE(Config_Save());
   std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_EQ(file.find(GUESTVAR_PREFIX "big"), std::string::npos);
   EXPECT_NE(file.find(GUESTVAR_PREFIX "fromFile = \"abc\""), std::string::npos);
}

TEST_F(GuestVarTest, ALimitSettingOfZeroOrBelowMeansNone)
{
   for (const char *setting : {"0", "-5"}) {
      Config_SetUntyped(setting, GUESTVAR_SETTING_LIMIT);
      ASSERT_TRUE(GuestVar_Init());
      EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "huge",
                             std::string(GUESTVAR_DEFAULT_LIMIT + 1, 'h').c_str()),
                GUESTVAR_OK)
         << setting;
      GuestVar_Exit();
   }
   Config_SetUntyped("40", GUESTVAR_SETTING_LIMIT);
   ASSERT_TRUE(GuestVar_Init());
   /* The file's variables make 46 already: nothing new fits, a shorter value does. */
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "z", ""), GUESTVAR_TOO_LARGE);
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "second", "1"), GUESTVAR_OK);
   Config_Unset(GUESTVAR_SETTING_LIMIT);
   GuestVar_Exit();
   ASSERT_TRUE(GuestVar_Init());
}

class GuestVarPeerTest : public ToolsPeerFixture {
protected:
   bool StartService() override { return false; }
   std::string ConfigText() override { return ToolsFixture::ConfigText() + kFileVars; }
   void SetUp() override
   {
      ToolsPeerFixture::SetUp();
      ASSERT_EQ("ready", Line());
      ASSERT_TRUE(GuestVar_Init());
   }
   void TearDown() override
   {
      GuestVar_Exit();
      GuestVar_Clear();
      ToolsPeerFixture::TearDown();
   }
   static std::string Element(const std::string &own)
   {
      return std::string("/vm/#1/") + GUESTVAR_VMDB_PATH + "#" + own + "/";
   }
   /* Serves the tree until the variable holds value (30 s at most). */
   static bool WaitForValue(const std::string &name, const std::string &value)
   {
      uint64_t end = Hostinfo_SystemTimerUs() + 30000000;
      while (Value(name) != value) {
         if (Hostinfo_SystemTimerUs() >= end) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
         usleep(1000);
      }
      return true;
   }
};

TEST_F(GuestVarPeerTest, SetsReachTheClientAndTheClientsChangesComeBack)
{
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "color", "blue"), GUESTVAR_OK);
   /* A new variable republishes the whole mirror, the file's variables with it. */
   EXPECT_EQ(PeerWaits(Element("color"), "blue"), "ok");
   EXPECT_EQ(PeerGets(Element("fromFile")), "abc");
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "color", "red"), GUESTVAR_OK);
   EXPECT_EQ(PeerWaits(Element("color"), "red"), "ok");

   /* The same value again leaves the self-change flag clear: the client's next change counts. */
   EXPECT_EQ(GuestVar_Set(GUESTVAR_PREFIX "color", "red"), GUESTVAR_OK);
   size_t before = GuestVar_TotalSize();
   EXPECT_EQ(Say("set " + Element("color") + " green!"), "ok");
   ASSERT_TRUE(WaitForValue(GUESTVAR_PREFIX "color", "green!"));
   EXPECT_EQ(GuestVar_TotalSize(), before + 3);
   const char *held = nullptr;
   ASSERT_TRUE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, GUESTVAR_PREFIX "color", &held));
   EXPECT_STREQ(held, "green!");

   /* A file variable changed by the client takes the new value in layer 1. */
   EXPECT_EQ(Say("set " + Element("second") + " 1"), "ok");
   ASSERT_TRUE(WaitForValue(GUESTVAR_PREFIX "second", "1"));
   EXPECT_EQ(GuestVar_TotalSize(), before + 3 - 4);

   /* A node for a variable the configuration lacks creates nothing. */
   EXPECT_EQ(Say("set " + Element("unknown") + " x"), "ok");
   EXPECT_EQ(Say("set " + Element("second") + " 22"), "ok");
   ASSERT_TRUE(WaitForValue(GUESTVAR_PREFIX "second", "22"));
   EXPECT_EQ(Value(GUESTVAR_PREFIX "unknown"), "<unset>");
   EXPECT_FALSE(Config_LookupValue(CONFIG_LAYER_NONE, GUESTVAR_PREFIX "unknown", &held));
   EXPECT_EQ(GuestVar_TotalSize(), before + 3 - 3);
}

}  // namespace
