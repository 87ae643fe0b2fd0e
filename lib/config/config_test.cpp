/*
 * config_test.cpp --
 *
 *    Tests of the configuration layers: a machine root with a locked
 *    "settings.ini", host and user "config.ini", a ".qor" file and
 *    command-line settings; which layer answers each name and what each
 *    typed getter reads; locked names; default entries; the merged view
 *    and staging; the preference reads once the layers are installed.
 */
#include "config/config.h"
#include "config/configInt.h"
#include "config/preference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "file/file.h"
#include "log/log.h"
#include "config/testHelpers/configFixture.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

class ConfigLayersTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteMachineFile("settings.ini", "locked.name = \"fromLocked\"\n"
                                       "shared.bool = \"TRUE\"\n");
      WriteMachineFile("config.ini", "host.long = \"42\"\n"
                                     "shared.bool = \"FALSE\"\n"
                                     "user.over = \"host\"\n"
                                     "host.double = \"2.5\"\n"
                                     "pref.only = \"host\"\n");
      WriteUserFile("config.ini", "user.over = \"user\"\n"
                                  "user.int64 = \"1234567890123\"\n"
                                  "user.triple = \"auto\"\n");
      WriteQor("config.version = \"8\"\n"
               "virtualHW.version = \"7\"\n"
               "vm.string = \"fromFile\"\n"
               "cmd.beats = \"file\"\n"
               "shared.bool = \"FALSE\"\n"
               "pref.only = \"file\"\n"
               "vm.choice = \"MEDIUM\"\n");
      Config_ParseSetting("cmd.beats=cmdline", false);
      Config_ParseSetting("cmd.noequals", false);
      Config_ParseSetting("cmd.two=a=b", false);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      int old = Config_SetCurrentLayer(CONFIG_LAYER_BUILTIN);
      Config_SetLong(5, "builtin.long");
      Config_SetCurrentLayer(old);
   }
};

TEST_F(ConfigLayersTest, EachNameIsAnsweredByTheFirstLayerThatHoldsIt)
{
   enum Kind { STRING, BOOL, LONG, INT64, DOUBLE, TRIPLE };
   static const struct {
      const char *name;
      Kind kind;
      const char *expected;  /* the value as text */
      int layer;
   } cases[] = {
      {"locked.name", STRING, "fromLocked", CONFIG_LAYER_LOCKED},
      {"shared.bool", BOOL, "1", CONFIG_LAYER_LOCKED},
      {"cmd.beats", STRING, "cmdline", CONFIG_LAYER_OVERRIDES},
      {"cmd.noequals", STRING, "", CONFIG_LAYER_OVERRIDES},
      {"cmd.two", STRING, "a=b", CONFIG_LAYER_OVERRIDES},
      {"vm.string", STRING, "fromFile", CONFIG_LAYER_VM},
      {"virtualHW.version", LONG, "7", CONFIG_LAYER_VM},
      {"user.over", STRING, "user", CONFIG_LAYER_USER_DEFAULTS},
      {"user.int64", INT64, "1234567890123", CONFIG_LAYER_USER_DEFAULTS},
      {"user.triple", TRIPLE, "-1", CONFIG_LAYER_USER_DEFAULTS},
      {"host.long", LONG, "42", CONFIG_LAYER_HOST_DEFAULTS},
      {"host.double", DOUBLE, "2.5", CONFIG_LAYER_HOST_DEFAULTS},
      {"builtin.long", LONG, "5", CONFIG_LAYER_BUILTIN},
   };
   for (const auto &c : cases) {
      std::string got;
      switch (c.kind) {
      case STRING: {
         char *s = Config_GetString("default", "%s", c.name);
         got = s != nullptr ? s : "(null)";
         free(s);
         break;
      }
      case BOOL:
         got = std::to_string(Config_GetBool(false, "%s", c.name));
         break;
      case LONG:
         got = std::to_string(Config_GetLong(5, "%s", c.name));
         break;
      case INT64:
         got = std::to_string(Config_GetInt64(0, "%s", c.name));
         break;
      case DOUBLE: {
         char buf[32];
         snprintf(buf, sizeof buf, "%g", Config_GetDouble(0, "%s", c.name));
         got = buf;
         break;
      }
      case TRIPLE:
         got = std::to_string(Config_GetTriple(0, "%s", c.name));
         break;
      }
      EXPECT_EQ(got, c.expected) << c.name;
      EXPECT_EQ(AnsweringLayer(c.name), c.layer) << c.name;
   }
   const char *const choices[] = {"low", "medium", "high", nullptr};
   char *choice = Config_GetEnum("low", choices, "vm.%s", "choice");
   EXPECT_STREQ(choice, "medium");
   free(choice);
   EXPECT_STREQ(Config_GetAsText("cmd.beats"), "cmdline");
   EXPECT_EQ(Config_GetAsText("no.such.name"), nullptr);
}

TEST_F(ConfigLayersTest, ALockedNameRefusesEverySetter)
{
   posted.clear();
   Config_SetUntyped("x", "locked.name");
   Config_SetString("x", "locked.%s", "name");
   Config_SetPlainString("x", "locked.name");
   Config_SetBool(false, "shared.bool");
   Config_SetPlainBool(false, "shared.bool");
   Config_SetLong(1, "locked.name");
   Config_SetPlainLong(1, "locked.name");
   Config_SetInt64(1, "locked.name");
   ASSERT_EQ(posted.size(), 8u);
   for (const auto &p : posted) {
      EXPECT_EQ(p.severity, MSG_ERROR);
      EXPECT_EQ(p.id, "msg.config.locked");
   }
   char *s = Config_GetString(nullptr, "locked.name");
   EXPECT_STREQ(s, "fromLocked");
   free(s);
   EXPECT_TRUE(Config_GetBool(false, "shared.bool"));
   EXPECT_FALSE(Dictionary_HasEntry(Config_GetMainDict(), "locked.name"));
}

TEST_F(ConfigLayersTest, AnAbsentNameBecomesADefaultEntryThatIsNeverWritten)
{
   EXPECT_EQ(Config_GetLong(77, "absent.long"), 77);
   EXPECT_TRUE(Dictionary_HasEntry(Config_GetMainDict(), "absent.long"));
   EXPECT_TRUE(Config_IsDefault("absent.long"));
   /* The first default is recorded: a later reader with another default gets it. */
   EXPECT_EQ(Config_GetLong(78, "absent.long"), 77);
   EXPECT_TRUE(Config_IsDefault("absent.long"));
   char *text = Config_GetString("first", "absent.string");
   EXPECT_STREQ(text, "first");
   free(text);
   text = Config_GetString("second", "absent.string");
   EXPECT_STREQ(text, "first");
   free(text);
   EXPECT_FALSE(Config_IsDefault("vm.string"));

   std::string before = TestSupport_ReadFile(QorPath());
   Config_SetString("changed", "vm.string");
   ASSERT_TRUE(Config_Write());
   std::string after = TestSupport_ReadFile(QorPath());
   EXPECT_EQ(after.find("absent.long"), std::string::npos);
   EXPECT_NE(after.find("vm.string = \"changed\""), std::string::npos);
}

TEST_F(ConfigLayersTest, ANameReachesTheSameEntryHoweverItsFormatSpellsIt)
{
   /* Formatted, as it is, through "%s" alone, in another case. */
   Config_SetLong(11, "%s.%d", "spelled", 3);
   EXPECT_EQ(Config_GetLong(0, "spelled.3"), 11);
   EXPECT_EQ(Config_GetLong(0, "%s", "SPELLED.3"), 11);
   EXPECT_FALSE(Config_IsDefault("Spelled.3"));
   /* A literal '%' is formatted: "100%%" names "100%". */
   Config_SetLong(12, "ratio.100%%");
   EXPECT_EQ(Config_GetLong(0, "%s", "ratio.100%"), 12);
   /* Names longer than the name buffer are cut to it on every road. */
   std::string longName(1100, 'n');
   Config_SetLong(13, "%s", longName.c_str());
   EXPECT_EQ(Config_GetLong(0, longName.c_str()), 13);
   EXPECT_EQ(Config_GetLong(0, "%s", longName.substr(0, 1023).c_str()), 13);
   EXPECT_EQ(Config_GetLong(0, "%s%s", longName.substr(0, 1000).c_str(), longName.c_str()), 13);
}

TEST_F(ConfigLayersTest, TheSameCommandLineNameTwiceKeepsTheFirst)
{
   posted.clear();
   Config_ParseSetting("cmd.beats=second", false);
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].id, "msg.config.duplicate");
   EXPECT_STREQ(Config_GetAsText("cmd.beats"), "cmdline");
   Config_ParseSetting("cmd.beats=third", true);
   EXPECT_STREQ(Config_GetAsText("cmd.beats"), "third");
}

TEST_F(ConfigLayersTest, SetEffectiveChangesTheLayerThatHoldsTheName)
{
   Dictionary *overrides = ConfigGetState()->layers[CONFIG_LAYER_OVERRIDES];
   Dictionary *vm = Config_GetMainDict();
   static const struct {
      const char *name;
      const char *value;
      bool inOverrides;
      bool inFile;
   } cases[] = {
      {"cmd.beats", "newCmd", true, true},      /* both hold it: both change */
      {"vm.string", "newFile", false, true},
      {"overrides.fresh", "o", true, false},    /* the override prefix stays an override */
      {"fresh.name", "f", false, true},
   };
   for (const auto &c : cases) {
      Config_SetEffective(c.name, c.value);
      EXPECT_EQ(Dictionary_HasEntry(overrides, c.name), c.inOverrides) << c.name;
      EXPECT_EQ(Dictionary_HasEntry(vm, c.name), c.inFile) << c.name;
      if (c.inOverrides) {
         EXPECT_STREQ(Dictionary_GetAsString(overrides, c.name), c.value) << c.name;
      }
      if (c.inFile) {
         EXPECT_STREQ(Dictionary_GetAsString(vm, c.name), c.value) << c.name;
      }
   }
   /* The same value without regard to case changes nothing. */
   Config_SetEffective("vm.string", "NEWFILE");
   EXPECT_STREQ(Dictionary_GetAsString(vm, "vm.string"), "newFile");
}

TEST_F(ConfigLayersTest, AStagingCommitReachesTheFileLayerAndEmptiesTheBatch)
{
   int before = Config_SetCurrentLayer(CONFIG_LAYER_VM);
   Config_BeginStaging();
   Config_SetString("staged", "vm.string");
   Config_SetLong(9, "staged.long");
   EXPECT_STREQ(Config_GetAsText("vm.string"), "staged");   /* layer 2 is searched first */
   EXPECT_STREQ(Dictionary_GetAsString(Config_GetMainDict(), "vm.string"), "fromFile");
   Config_CommitStaging();
   Dictionary *staging = ConfigGetState()->layers[CONFIG_LAYER_STAGING];
   EXPECT_EQ(Dictionary_GetCount(staging), 0);
   EXPECT_EQ(Config_SetCurrentLayer(CONFIG_LAYER_VM), CONFIG_LAYER_VM);
   EXPECT_STREQ(Dictionary_GetAsString(Config_GetMainDict(), "vm.string"), "staged");
   EXPECT_EQ(Config_GetLong(0, "staged.long"), 9);

   Config_BeginStaging();
   Config_SetString("aborted", "vm.string");
   Config_AbortStaging();
   EXPECT_STREQ(Config_GetAsText("vm.string"), "staged");
   EXPECT_EQ(Config_SetCurrentLayer(before), CONFIG_LAYER_VM);
}

TEST_F(ConfigLayersTest, UnsetAndIterate)
{
   Config_Unset("CMD.BEATS");   /* from every layer: the override and the file */
   EXPECT_EQ(Config_GetAsText("cmd.beats"), nullptr);
   Config_UnsetPrefix("vm.");
   EXPECT_EQ(Config_GetAsText("vm.string"), nullptr);

   std::vector<std::string> names;
   Config_IterateEffective(
      [](const char *name, const char *, int, void *data) {
         static_cast<std::vector<std::string> *>(data)->push_back(name);
      },
      &names, false);
   EXPECT_NE(std::find(names.begin(), names.end(), "cmd.two"), names.end());
   EXPECT_NE(std::find(names.begin(), names.end(), "config.version"), names.end());
   EXPECT_EQ(std::find(names.begin(), names.end(), "host.long"), names.end());
}

TEST_F(ConfigLayersTest, PreferenceReadsComeFromLockedUserAndHostLayersOnly)
{
   /* The file says "file", the host defaults "host": the file never answers. */
   char *s = Preference_GetStringValue("pref.only", "none");
   EXPECT_STREQ(s, "host");
   free(s);
   s = Config_GetPrefStringCopy("none", "cmd.beats");
   EXPECT_STREQ(s, "none");
   free(s);
   EXPECT_TRUE(Config_GetPrefBool(false, "shared.bool"));
   EXPECT_EQ(Config_GetPrefLong(0, "host.long"), 42);
   EXPECT_FALSE(Dictionary_HasEntry(ConfigGetState()->layers[CONFIG_LAYER_LOCKED], "nothing"));
   EXPECT_EQ(Config_GetPrefLong(3, "nothing"), 3);
   EXPECT_TRUE(Config_IsDefault("nothing"));
}

TEST_F(ConfigLayersTest, ATextReadLeavesTheTypedGetterWorking)
{
   /* A value of the file read first as text still answers its typed getter. */
   char *s = Config_GetString("none", "shared.bool");
   EXPECT_STREQ(s, "TRUE");
   free(s);
   EXPECT_TRUE(Config_GetBool(false, "shared.bool"));
   s = Config_GetString("none", "host.long");
   EXPECT_STREQ(s, "42");
   free(s);
   EXPECT_EQ(Config_GetLong(0, "host.long"), 42);
}

/*
 * The process stores some settings as texts and reads them typed (a
 * configuration request's strings, the snapshot library's records): the
 * typed getter answers the stored text's value without a warning, while a
 * malformed value of a file still posts one.
 */
TEST_F(ConfigLayersTest, ATextTheProcessStoredAnswersItsTypedGetterQuietly)
{
   posted.clear();
   Config_SetString("FALSE", "stored.bool");
   Config_SetString("8", "stored.long");
   Config_SetString("1234567890123", "stored.int64");
   Config_SetString("often", "stored.bad");
   EXPECT_FALSE(Config_GetBool(true, "stored.bool"));
   EXPECT_EQ(Config_GetLong(0, "stored.long"), 8);
   EXPECT_EQ(Config_GetInt64(0, "stored.int64"), 1234567890123);
   EXPECT_TRUE(Config_GetBool(true, "stored.bad"));
   EXPECT_EQ(Config_GetLong(3, "stored.bad"), 3);
   EXPECT_TRUE(posted.empty()) << posted[0].id;
   /* Still the texts the process stored. */
   char *s = Config_GetString(nullptr, "stored.bool");
   EXPECT_STREQ(s, "FALSE");
   free(s);
   /*
    * The roaming library's combine turns a boolean off and later puts the
    * session's own value back as the text it held; the setting's reader
    * then sees that value, not its default.
    */
   Config_SetPlainBool(false, "roamingVM.useBackgroundSync");
   Config_SetPlainString("FALSE", "roamingVM.useBackgroundSync");
   EXPECT_FALSE(Config_GetPlainBool(true, "roamingVM.useBackgroundSync"));
   EXPECT_TRUE(posted.empty()) << posted[0].id;
   /* The file's own malformed value keeps its warning. */
   WriteQor("config.version = \"8\"\nvirtualHW.version = \"7\"\nfile.bool = \"often\"\n");
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_TRUE(Config_GetBool(true, "file.bool"));
   ASSERT_EQ(posted.size(), 1u);
   EXPECT_EQ(posted[0].id, "msg.dictionary.notBoolean");
}

/*
 * A value the process stored typed answers the getters of the other
 * types through its text: read as text it is that text, and a 32-bit
 * number reads as the same 64-bit one.
 */
TEST_F(ConfigLayersTest, ATypedValueTheProcessStoredAnswersTheOtherGetters)
{
   posted.clear();
   Config_SetLong(-5, "stored.long");
   Config_SetBool(true, "stored.bool");
   Config_SetInt64(1234567890123, "stored.int64");
   Config_SetLong(7, "stored.seven");
   static const struct {
      const char *name;
      const char *text;
   } texts[] = {
      {"stored.long", "-5"},
      {"stored.bool", "true"},
      {"stored.int64", "1234567890123"},
   };
   for (const auto &c : texts) {
      char *s = Config_GetString("default", c.name);
      EXPECT_STREQ(s, c.text) << c.name;
      free(s);
   }
   EXPECT_EQ(Config_GetInt64(0, "stored.long"), -5);
   EXPECT_EQ(Config_GetInt64(0, "stored.seven"), 7);
   EXPECT_EQ(Config_GetLong(0, "stored.int64"), 0) << "too large for 32 bits: the default";
   /* The entries keep their own types and values. */
   EXPECT_EQ(Config_GetLong(0, "stored.long"), -5);
   EXPECT_TRUE(Config_GetBool(false, "stored.bool"));
   EXPECT_EQ(Config_GetInt64(0, "stored.int64"), 1234567890123);
   EXPECT_TRUE(posted.empty()) << posted[0].id;
}

TEST_F(ConfigFixture, ACaptureSeesTheFixturesLog)
{
   LogCapture log;
   Log_Message("CONFIG-TEST: a line of this test\n");
   EXPECT_TRUE(log.Has("CONFIG-TEST: a line of this test")) << log.Text();
}

TEST_F(ConfigFixture, BeforeTheLayersAreInstalledGettersAnswerFromThePreferences)
{
   WriteMachineFile("config.ini", "host.long = \"42\"\n");
   Preference_DisablePolling();
   ASSERT_TRUE(Preference_Init());
   EXPECT_EQ(Config_GetLong(0, "host.long"), 42);
   EXPECT_EQ(Config_GetLong(5, "absent"), 5);
   Preference_Exit();
}

}  // namespace

namespace {

void
CollectEntry(const char *name, const char *value, int, void *data)
{
   static_cast<std::vector<std::string> *>(data)->push_back(std::string(name) + "=" + value);
}

}  // namespace

TEST_F(ConfigLayersTest, LookupsOfOneLayerOrTheFirstThatHoldsTheName)
{
   static const struct {
      int layer;
      const char *name;
      const char *value;  /* NULL: unset there */
   } cases[] = {
      {CONFIG_LAYER_NONE, "cmd.beats", "cmdline"},
      {CONFIG_LAYER_VM, "cmd.beats", "file"},
      {CONFIG_LAYER_OVERRIDES, "vm.string", nullptr},
      {CONFIG_LAYER_NONE, "not.anywhere", nullptr},
      {CONFIG_LAYER_LOCKED, "locked.name", "fromLocked"},
      {-1, "cmd.beats", nullptr},
      {CONFIG_NUM_LAYERS + 1, "cmd.beats", nullptr},
   };
   for (const auto &c : cases) {
      const char *value = "untouched";
      EXPECT_EQ(Config_LookupValue(c.layer, c.name, &value), c.value != nullptr) << c.name;
      if (c.value != nullptr) {
         EXPECT_STREQ(value, c.value) << c.name;
      } else {
         EXPECT_EQ(value, nullptr) << c.name;
      }
   }
   const char *value = nullptr;
   EXPECT_FALSE(Config_LookupValue(CONFIG_LAYER_NONE, "not.anywhere", &value));
}

TEST_F(ConfigLayersTest, ACopyFromTheFileSkipsWhatTheFileHoldsExceptGuestVariables)
{
   int previous = Config_SetCurrentLayer(CONFIG_LAYER_OVERRIDES);
   Config_CopyFromFile("vm.string", "fromFile");
   Config_CopyFromFile("vm.choice", "LARGE");
   Config_CopyFromFile(CONFIG_GUESTVAR_PREFIX "x", "1");
   Config_CopyFromFile(CONFIG_GUESTVAR_PREFIX "x", "1");
   std::string longName = CONFIG_GUESTVAR_PREFIX + std::string(2000, 'n');
   Config_CopyFromFile(longName.c_str(), "long");
   Config_SetCurrentLayer(previous);

   const char *value = nullptr;
   EXPECT_FALSE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, "vm.string", &value));
   ASSERT_TRUE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, "vm.choice", &value));
   EXPECT_STREQ(value, "LARGE");
   ASSERT_TRUE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, CONFIG_GUESTVAR_PREFIX "x", &value));
   EXPECT_STREQ(value, "1");
   ASSERT_TRUE(Config_LookupValue(CONFIG_LAYER_OVERRIDES, longName.c_str(), &value));
   EXPECT_STREQ(value, "long");
   EXPECT_FALSE(Config_LookupValue(CONFIG_LAYER_VM, CONFIG_GUESTVAR_PREFIX "x", &value));
}

TEST_F(ConfigLayersTest, IteratingTheFileReadsItAsItIsOnDisk)
{
   Config_SetString("changed", "vm.string");   /* in memory only */
   std::vector<std::string> entries;
   EXPECT_EQ(Config_IterateFile(CollectEntry, &entries, 0), 7);
   std::sort(entries.begin(), entries.end());
   EXPECT_EQ(entries, (std::vector<std::string>{"cmd.beats=file", "config.version=8",
                                                "pref.only=file", "shared.bool=FALSE",
                                                "virtualHW.version=7", "vm.choice=MEDIUM",
                                                "vm.string=fromFile"}));
   Config_SetFile(nullptr);
   entries.clear();
   EXPECT_EQ(Config_IterateFile(CollectEntry, &entries, 0), 0);
   EXPECT_TRUE(entries.empty());
}
