/*
 * configFile_test.cpp --
 *
 *    Tests of the ".qor" file in the configuration layers: a rewrite
 *    that changes only the changed lines (checked with diff), the
 *    version checks, an encrypted file unlocked through the process key
 *    ring and written back encrypted, the keys the file names, and a
 *    rewrite that fails part way (the file-size limit of the process cuts
 *    it) leaving the old file byte for byte.
 */
#include "config/config.h"
#include "config/configInt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "config/testHelpers/configFixture.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"

namespace {

const char kFixture[] = "# A machine of the tests\r\n"
                        ".encoding = \"UTF-8\"\r\n"
                        "config.version = \"8\"\r\n"
                        "virtualHW.version = \"7\"\r\n"
                        "\r\n"
                        "memsize = \"512\"\r\n"
                        "displayName = \"Test machine\"   # kept as written\r\n"
                        "ide0:0.present = \"TRUE\"\r\n";

class ConfigFileTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      Config_InstallLayers(nullptr);
   }

   /* The output of diff between two files. */
   std::string Diff(const std::string &a, const std::string &b)
   {
      std::string out = root_.path("diff.out");
      std::string cmd = "diff '" + a + "' '" + b + "' > '" + out + "'";
      EXPECT_NE(system(cmd.c_str()), -1);
      return TestSupport_ReadFile(out);
   }
};

TEST_F(ConfigFileTest, ARewriteChangesOnlyTheChangedLines)
{
   WriteQor(kFixture);
   std::string fixture = root_.path("fixture.qor");
   ASSERT_TRUE(TestSupport_WriteFile(fixture, kFixture));
   ASSERT_TRUE(Config_Load(QorPath().c_str()));

   /* Unchanged: nothing is written. */
   ASSERT_TRUE(Config_Write());
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), kFixture);

   EXPECT_EQ(Config_GetLong(0, "memsize"), 512);
   EXPECT_FALSE(Config_GetBool(false, "never.set"));   /* a default entry: never written */
   Config_SetLong(1024, "memsize");
   Config_SetString("yes", "added.setting");
   ASSERT_TRUE(Config_Write());
   EXPECT_EQ(Diff(fixture, QorPath()), "6c6\n"
                                        "< memsize = \"512\"\r\n"
                                        "---\n"
                                        "> memsize = \"1024\"\r\n"
                                        "8a9\n"
                                        "> added.setting = \"yes\"\r\n");
}

TEST_F(ConfigFileTest, AWriteOfWhatTheFileHoldsAlreadyLeavesTheFileAlone)
{
   WriteQor(kFixture);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   Config_SetLong(1024, "memsize");
   ASSERT_TRUE(Config_Write());
   std::string written = TestSupport_ReadFile(QorPath());
   ASSERT_NE(written, kFixture);

   /* Set back in time: a rewrite would give the file the time of now. */
   struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
   ASSERT_EQ(0, utimes(QorPath().c_str(), past));
   Config_SetLong(1024, "memsize");
   ASSERT_TRUE(Config_Write());
   struct stat st;
   ASSERT_EQ(0, stat(QorPath().c_str(), &st));
   EXPECT_EQ(1000000000, st.st_mtime);
   EXPECT_EQ(written, TestSupport_ReadFile(QorPath()));

   /* A change is written, and so is a file that no longer holds the text. */
   Config_SetLong(2048, "memsize");
   ASSERT_TRUE(Config_Write());
   EXPECT_NE(std::string::npos, TestSupport_ReadFile(QorPath()).find("memsize = \"2048\"\r\n"));
   Config_SetLong(1024, "memsize");
   ASSERT_TRUE(Config_Write());
   EXPECT_EQ(written, TestSupport_ReadFile(QorPath()));
}

TEST_F(ConfigFileTest, VersionsThatAreTooNewOrMissingAreRefused)
{
   static const struct {
      const char *text;
      bool loads;
      const char *msgId;
   } cases[] = {
      {"config.version = \"8\"\nvirtualHW.version = \"7\"\n", true, nullptr},
      {"config.version = \"8\"\n", true, nullptr},
      {"config.version = \"9\"\nvirtualHW.version = \"7\"\n", false, "msg.config.tooNew"},
      {"config.version = \"8\"\nvirtualHW.version = \"8\"\n", false, "msg.config.tooNew"},
      {"config.version = \"8\"\nvirtualHW.version = \"-1\"\n", false, "msg.config.tooNew"},
      {"virtualHW.version = \"7\"\nmemsize = \"4\"\n", false, "msg.config.noVersion"},
   };
   for (const auto &c : cases) {
      posted.clear();
      WriteQor(c.text);
      EXPECT_EQ(Config_Load(QorPath().c_str()), c.loads) << c.text;
      if (c.loads) {
         EXPECT_TRUE(posted.empty()) << c.text;
         char *name = Config_GetFileNameCopy();
         EXPECT_NE(name, nullptr);
         free(name);
      } else {
         ASSERT_EQ(posted.size(), 1u) << c.text;
         EXPECT_EQ(posted[0].id, c.msgId) << c.text;
         EXPECT_EQ(Dictionary_GetCount(Config_GetMainDict()), 0) << c.text;
         EXPECT_EQ(Config_GetFileNameCopy(), nullptr) << c.text;
      }
   }
}

TEST_F(ConfigFileTest, AProductVersionOverrideSetsBothVersions)
{
   WriteQor("config.version = \"4\"\nvirtualHW.version = \"3\"\n");
   Config_ParseSetting(CONFIG_VERSION_OVERRIDE "=7.1", false);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_STREQ(Dictionary_GetAsString(Config_GetMainDict(), "config.version"), "7.1");
   EXPECT_EQ(Config_GetLong(0, "virtualHW.version"), 3);
   EXPECT_LT(Config_CompareVersion("8"), 0);
}

TEST_F(ConfigFileTest, AnEncryptedFileLoadsThroughTheKeyRingAndIsWrittenEncrypted)
{
   /* The key is learnt by a key ring whose text the process is started with. */
   KeyLocatorState *source = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &source));
   KeyLocator_EnableCache(source);
   const CryptoCipher *aes;
   CryptoKey *key;
   KeySafeUserRing *ring;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddServerKey(ring, key, source), 0);
   CryptoKey_Release(key);

   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "config.version = \"8\"\nmemsize = \"4096\"\n", 0,
                                         false));
   const char *shown = "Shown";
   Dictionary_SetEntry(d, &shown, DICT_STRING | DICT_FLAG_PLAIN, "displayName");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   File_CreateDirHierarchy(root_.path("vm").c_str());
   ASSERT_TRUE(Dictionary_Write(d, QorPath().c_str()));
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);

   static char *ringText;
   static size_t ringLength;
   ASSERT_EQ(KeyLocator_ExportCache(source, &ringText, &ringLength), 0);
   KeyLocator_FreeState(source);

   Config_Exit();
   ConfigProcessOps ops{};
   ops.startKeyRing = [](const char **text, size_t *length) {
      *text = ringText;
      *length = ringLength;
      return true;
   };
   ASSERT_TRUE(Config_CreateKeyRing());
   Config_InstallLayers(&ops);
   ASSERT_TRUE(Config_ImportKeyRing());
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_EQ(Config_GetLong(0, "memsize"), 4096);
   char *plain = Config_GetPlainString(nullptr, "displayName");
   EXPECT_STREQ(plain, "Shown");
   free(plain);

   Config_SetLong(8192, "memsize");
   ASSERT_TRUE(Config_Write());
   std::string onDisk = TestSupport_ReadFile(QorPath());
   EXPECT_EQ(onDisk.find("memsize"), std::string::npos) << onDisk;
   EXPECT_NE(onDisk.find("encryption.keySafe"), std::string::npos);
   EXPECT_NE(onDisk.find("displayName"), std::string::npos);

   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   EXPECT_EQ(Config_GetLong(0, "memsize"), 8192);

   /* Without the key ring the file does not load. */
   Config_Exit();
   Config_DestroyKeyRing();
   Config_InstallLayers(nullptr);
   EXPECT_FALSE(Config_Load(QorPath().c_str()));
   Msg_Reset(false);
   memset(ringText, 0, ringLength);
   free(ringText);
}

TEST_F(ConfigFileTest, TheFilesKeysAreKeptUntilAnotherFileIsSet)
{
   const CryptoCipher *aes;
   CryptoKey *key;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   char *keyText = nullptr;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoKey_Export(key, nullptr, &keyText, &keyLength), 0);
   CryptoKey_Release(key);
   WriteQor(std::string("config.version = \"8\"\ndataFileKey = \"") + keyText + "\"\n");
   memset(keyText, 0, keyLength);
   free(keyText);

   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   CryptoKey *loaded = Config_GetCryptoKey();
   ASSERT_NE(loaded, nullptr);
   EXPECT_NE(Config_GetKeyCache(), nullptr);
   EXPECT_NE(Config_GetAllKeysCache(), nullptr);
   EXPECT_TRUE(Config_SetFile(QorPath().c_str()));
   EXPECT_EQ(Config_GetCryptoKey(), loaded);
   EXPECT_TRUE(Config_SetFile(nullptr));
   EXPECT_EQ(Config_GetCryptoKey(), nullptr);
   EXPECT_EQ(Config_GetKeyCache(), nullptr);
}

TEST_F(ConfigFileTest, ARewriteThatFailsPartWayLeavesTheOldFile)
{
   WriteQor(kFixture);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   ASSERT_TRUE(Config_IsFileWritable());
   Config_SetString(std::string(8192, 'x').c_str(), "long.value");

   /* The process may not grow a file beyond 1 KB: the rewrite stops part way. */
   struct rlimit old;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
   struct rlimit small = old;
   small.rlim_cur = 1024;
   sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
   bool written = Config_Write();
   setrlimit(RLIMIT_FSIZE, &old);
   signal(SIGXFSZ, oldHandler);

   EXPECT_FALSE(written);
   EXPECT_TRUE(Msg_HasPending());
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), kFixture);

   /* Without the limit the next write succeeds. */
   Msg_Reset(false);
   ASSERT_TRUE(Config_Write());
   EXPECT_NE(TestSupport_ReadFile(QorPath()).find("long.value"), std::string::npos);
}

TEST_F(ConfigFileTest, WritingIsSkippedWhenForbiddenAndFailsWithoutAFile)
{
   EXPECT_FALSE(Config_Write());
   EXPECT_FALSE(Config_IsFileWritable());
   WriteQor(kFixture);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   Config_ParseSetting(CONFIG_NO_WRITE "=TRUE", false);
   Config_SetLong(1, "memsize");
   EXPECT_TRUE(Config_Write());
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), kFixture);
}

TEST(ConfigDictionaryAdditions, PlainInt64AndModified)
{
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "a = \"1\"\nbig = \"9000000000\"\n", 0, false));
   EXPECT_FALSE(Dictionary_IsModified(d));
   EXPECT_EQ(Dictionary_GetPlainInt64(d, 5, "big"), 9000000000LL);
   EXPECT_EQ(Dictionary_GetPlainInt64(d, 5, "absent.%d", 1), 5);
   EXPECT_TRUE(Dictionary_IsEntryDefault(d, "absent.1"));
   EXPECT_FALSE(Dictionary_IsModified(d));   /* a default entry is no change */
   Dictionary_SetPlainInt64(d, 7, "counter");
   EXPECT_TRUE(Dictionary_IsModified(d));
   Dictionary_Destroy(d);

   d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "a = \"1\"\n", 0, false));
   Dictionary_Unset(d, "a");
   EXPECT_TRUE(Dictionary_IsModified(d));    /* a removed line is a change too */
   Dictionary_Destroy(d);
}

}  // namespace
