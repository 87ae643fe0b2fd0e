/*
 * configCheck_test.cpp --
 *
 *    Configuration rules (the file's lines, the filter by configuration
 *    path, refusals of both kinds, a missing or unreadable file) and the
 *    machine's data files: an encrypted machine's store and state file
 *    hold no run of what was written through them and read back whole
 *    with its keys; snapshots not allowed (kind 9) open a plain machine's
 *    file plainly and refuse an encrypted machine's.
 */
#include "qor/configCheck/configCheck.h"
#include "qor/state/vmDataFile.h"

#include "qor/state/testHelpers/stateFixture.h"

#include "checkpointdumper/dumper.h"
#include "config/testHelpers/configFixture.h"
#include "crypto/crypto.h"
#include "file/encFile.h"
#include "snapshot/configRules.h"
#include "user/w32util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives a fresh AES-128 key in its exported text form, ready for a configuration line. The checks
// are EXPECT and not ASSERT because a fatal assertion can only be used in a function that returns
// void.
std::string
NewKeyText()
{
   const CryptoCipher *aes;
   CryptoKey *key;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   CryptoKey_Release(key);
   std::string out(text, length);
   memset(text, 0, length);
   free(text);
   return out;
}

std::vector<uint8_t>
Known(size_t n)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      // The 14-character text is repeated, each repeat XORed with its own number cut to a byte, so
      // neighbouring repeats differ. Byte 0 is 'k'; byte 14 is 'k' ^ 1 = 'j'.
      v[i] = (uint8_t)("known pattern "[i % 14] ^ (i / 14));
   }
   return v;
}

/* Whether file holds any 16-byte run of pattern. */
bool
HoldsARun(const std::string &file, const std::vector<uint8_t> &pattern)
{
   // Runs are sampled, not tried at each offset: they start at 0, 61, 122 and so on, which makes
   // 3279 samples for 200000 bytes. The bound keeps the last run inside pattern, and a pattern
   // shorter than 16 bytes gives false.
   for (size_t at = 0; at + 16 <= pattern.size(); at += 61) {
      if (file.find(std::string((const char *)pattern.data() + at, 16)) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// The rule set is shared by the whole process, so TearDown frees it before the fixture goes;
// otherwise the next test would run with this test's rules.
class ConfigCheckTest : public StateFixture {
protected:
   void SetUp() override { SetUpMachine(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"); }
   void TearDown() override
   {
      ConfigRules_Free();
      StateFixture::TearDown();
   }
   void WriteRules(const std::string &text)
   {
      char *path = ConfigRules_GetPath();
      WriteAt(path, text);
   }
   // Replaces the running configuration. The rules are freed too, because they were filtered for
   // the configuration loaded before; the rules file itself stays on disk and is read again at the
   // next check. A failed ASSERT_TRUE ends only this helper, not the test that called it.
   void Reload(const std::string &qor)
   {
      ConfigRules_Free();
      Config_Exit();
      WriteQor(qor);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_LoadOrWarn(QorPath().c_str()));
   }
};

TEST_F(ConfigCheckTest, RulesOfTheFile)
{
   // The lines cover a number range, a denied setting, a list of values, a rule for another path,
   // a length limit and an unknown check. The cases below also show that case is ignored in names
   // and listed values: "Serial*" takes in serial0, and "NAT" passes for "nat". The deny rule
   // refuses even "FALSE", as it is about the setting and not its value.
   WriteRules("# limits\n"
              "*  memsize  range 4 4096  \"at most 4 GB\"\n"
              "  *  Serial*.present deny\n"
              "*/machine.qor ethernet*.connectionType oneof nat|hostonly\n"
              "/elsewhere/* displayName deny\n"
              "*  annotation maxlength 8\n"
              "*  future.setting sometest 3\n");
   struct Case {
      const char *name, *value;
      bool ok;
      const char *id;
   } cases[] = {
      {"memsize", "4096", true, ""},
      {"memsize", "8192", false, "config.ruleValue"},
      {"memsize", "lots", false, "config.ruleValue"},
      {"serial0.present", "FALSE", false, "config.ruleSetting"},
      {"ethernet0.connectionType", "NAT", true, ""},
      {"ethernet0.connectionType", "bridged", false, "config.ruleValue"},
      {"displayName", "anything", true, ""},      /* another machine's rule */
      {"annotation", "12345678", true, ""},
      {"annotation", "123456789", false, "config.ruleValue"},
      {"future.setting", "x", true, ""},          /* an unknown check is skipped */
      {"other", "x", true, ""},
   };
   ASSERT_TRUE(ConfigRules_Load());
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + "=" + c.value);
      // Clears what earlier cases left behind, so the list taken below holds only this case's
      // message.
      Msg_Reset(false);
      EXPECT_EQ(ConfigRules_CheckEntry(c.name, c.value), c.ok);
      MsgList *list = Msg_GetAndResetList();
      std::string id = list != nullptr && Msg_LastNodeText(list) != nullptr
                          ? Msg_LastNodeText(list) : "";
      Msg_FreeList(list);
      EXPECT_NE(id.find(c.id), std::string::npos) << id;
      // A refusal must leave a message and an accepted value must leave none.
      EXPECT_EQ(id.empty(), c.ok);
   }
   /* The entries of the configuration are checked together. */
   Reload(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nmemsize = \"2048\"\n");
   // 2048 lies within 4 to 4096, and the rules written at the top of the test are still in force.
   // The second configuration adds only serial1.present, so the refusal comes from the deny rule.
   EXPECT_TRUE(Config_CheckEntries());
   Reload(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nmemsize = \"2048\"\n"
          "serial1.present = \"TRUE\"\n");
   EXPECT_FALSE(Config_CheckEntries());
   Msg_Reset(false);
}

TEST_F(ConfigCheckTest, MissingUnreadableAndEmptyRuleFiles)
{
   /* No file: no rules. */
   EXPECT_TRUE(Config_CheckEntries());
   // Even without a file a set is now held, and ConfigRules_Load would return at once without
   // seeing the file written next.
   ConfigRules_Free();
   /* Only comments: no rules either. */
   WriteRules("# nothing yet\n\n");
   EXPECT_TRUE(Config_CheckEntries());
   ConfigRules_Free();
   /* A line that is no rule: the start is refused, and the set is not loaded again. */
   WriteRules("* memsize range four\n");
   posted.clear();
   EXPECT_FALSE(Config_CheckEntries());
   ASSERT_FALSE(posted.empty());
   EXPECT_EQ(posted.back().id, "config.rulesUnreadable");
   EXPECT_TRUE(ConfigRules_Load());
   EXPECT_TRUE(ConfigRules_CheckEntry("memsize", "99999"));
   /* The library's own results. */
   ConfigRuleSet *set = ConfigRuleSet_Alloc();
   EXPECT_EQ(ConfigRuleSet_Load(set, root_.path("none.txt").c_str(), false), CONFIG_RULES_NONE);
   EXPECT_EQ(ConfigRuleSet_Load(set, root_.path("").c_str(), false), CONFIG_RULES_UNREADABLE);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("strict.txt"), "* a sometest\n"));
   // The last argument makes the load strict. The unknown check "sometest" was skipped in the test
   // above, where ConfigRules_Load passes false; with true the same kind of line makes the file
   // unreadable.
   EXPECT_EQ(ConfigRuleSet_Load(set, root_.path("strict.txt").c_str(), true),
             CONFIG_RULES_UNREADABLE);
   ConfigRuleSet_Free(set);
   /* A configuration that does not load. */
   EXPECT_FALSE(Config_LoadOrWarn(root_.path("missing.qor").c_str()));
   Msg_Reset(false);
}

class VmDataFileTest : public ConfigCheckTest {
protected:
   // Loads a configuration of the given config.version, with a new data file key when encrypted.
   // The closing assertion makes sure the key was really taken up, or really is absent, so that an
   // encrypted case cannot quietly run as a plain one.
   void Machine(bool encrypted, const char *version)
   {
      std::string qor = std::string(".encoding = \"UTF-8\"\nconfig.version = \"") + version +
                        "\"\n";
      if (encrypted) {
         qor += "dataFileKey = \"" + NewKeyText() + "\"\n";
      }
      Reload(qor);
      ASSERT_EQ(Config_GetCryptoKey() != nullptr, encrypted);
   }
};

// The same steps run for both kinds of machine. The plain run is the control: it shows that the
// search does find the pattern in a file that is not encrypted, which gives the encrypted run's
// empty search its meaning.
TEST_F(VmDataFileTest, AnEncryptedMachinesStoreAndStateFileAreEncrypted)
{
   std::vector<uint8_t> known = Known(200000);
   for (bool encrypted : {true, false}) {
      SCOPED_TRACE(encrypted);
      Machine(encrypted, "8");
      /* The store. */
      std::string store = root_.path(encrypted ? "vm/enc.nvram" : "vm/plain.nvram");
      EncFile *f = nullptr;
      ASSERT_EQ(VmDataFile_OpenForNvram(&f, store.c_str(), 0, true), 0);
      size_t done = 0;
      ASSERT_EQ(EncFile_Write(f, known.data(), known.size(), &done), FILEIO_SUCCESS);
      ASSERT_EQ(EncFile_Close(f), 0);
      // The raw bytes are read past EncFile, and only after the close, so this sees what is on
      // disk. Reading back through VmDataFile_Open then shows that the content is whole.
      EXPECT_EQ(HoldsARun(TestSupport_ReadFile(store), known), !encrypted);
      char *cfg = Config_GetFileNameCopy();
      ASSERT_EQ(VmDataFile_Open(cfg, nullptr, nullptr, store.c_str(), true, &f), 0u);
      free(cfg);
      std::vector<uint8_t> back(known.size());
      ASSERT_EQ(EncFile_Read(f, back.data(), back.size(), &done), FILEIO_SUCCESS);
      EXPECT_TRUE(back == known);
      EXPECT_EQ(EncFile_IsEncrypted(f), encrypted);
      EncFile_Close(f);

      /* A state file written and read through the dumper's open function. */
      std::string state = root_.path(encrypted ? "vm/enc.pqss" : "vm/plain.pqss");
      // Begin and end calls nest: save, then group, then block, each closed in reverse order. The
      // restore further down opens the file with the same function and goes through the same
      // levels.
      DumperState *d = Dumper_Create(VmDataFile_DumperOpen, nullptr);
      ASSERT_TRUE(Dumper_BeginSave(d, 1, state.c_str(), false, 0));
      ASSERT_TRUE(Dumper_BeginGroup(d, "store"));
      ASSERT_TRUE(Dumper_BeginWriteBlock(d, "bytes", -1, -1, known.data(), known.size(), 0));
      ASSERT_EQ(Dumper_WriteBlockData(d, known.data(), known.size()), known.size());
      ASSERT_TRUE(Dumper_EndWriteBlock(d));
      ASSERT_TRUE(Dumper_EndGroup(d));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
      free(d);
      EXPECT_EQ(HoldsARun(TestSupport_ReadFile(state), known), !encrypted);
      d = Dumper_Create(VmDataFile_DumperOpen, nullptr);
      ASSERT_EQ(Dumper_BeginRestore(d, state.c_str(), false), DUMPER_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d, "store"));
      uint64_t length = known.size();
      ASSERT_TRUE(Dumper_BeginReadBlock(d, "bytes", -1, -1, &length));
      std::vector<uint8_t> read(known.size());
      ASSERT_EQ(Dumper_ReadBlockData(d, read.data(), read.size()), read.size());
      ASSERT_TRUE(Dumper_EndReadBlock(d));
      Dumper_EndRestoreGroup(d, "store");
      ASSERT_TRUE(Dumper_EndRestore(d, false));
      free(d);
      EXPECT_TRUE(read == known);
   }
}

/* The encrypted layer's own codes start at 12; below are the file layer's results. */
TEST(SnapshotErrorFromEncFileTest, KindByTheLayerThatFailed)
{
   // An error holds the layer's code in its high 32 bits and the layer's kind in its low 32 bits.
   // Code 11 still belongs to the file layer, -1 counts there too with a high half of 0xFFFFFFFF,
   // and 0 stays 0 with no kind added.
   const struct {
      int32_t code;
      uint64_t error;
   } cases[] = {
      {0, 0},
      {FILEIO_CANCELLED, (uint64_t)FILEIO_CANCELLED << 32 | SNAPSHOT_FILEIO},
      {FILEIO_FILE_NOT_FOUND, (uint64_t)FILEIO_FILE_NOT_FOUND << 32 | SNAPSHOT_FILEIO},
      {11, (uint64_t)11 << 32 | SNAPSHOT_FILEIO},
      {ENCFILE_NOT_ENCRYPTED, (uint64_t)ENCFILE_NOT_ENCRYPTED << 32 | SNAPSHOT_ENCFILE},
      {ENCFILE_NEED_KEY, (uint64_t)ENCFILE_NEED_KEY << 32 | SNAPSHOT_ENCFILE},
      {-1, (uint64_t)0xFFFFFFFFu << 32 | SNAPSHOT_FILEIO},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_EQ(SnapshotError_FromEncFile(c.code), c.error);
   }
}

TEST_F(VmDataFileTest, AMissingFileIsAFileErrorAndAForeignOneAnEncryptedFileError)
{
   Machine(true, "8");
   char *cfg = Config_GetFileNameCopy();
   EncFile *f = nullptr;
   std::string missing = root_.path("vm/missing.nvram");
   // Taken apart below: the low half names the layer that failed, the high half its code. f must
   // still be null, so a caller has nothing to close.
   SnapshotError err = VmDataFile_Open(cfg, nullptr, nullptr, missing.c_str(), true, &f);
   EXPECT_EQ(err & 0xFFFFFFFFu, (uint64_t)SNAPSHOT_FILEIO);
   EXPECT_EQ(err >> 32, (uint64_t)FILEIO_FILE_NOT_FOUND);
   EXPECT_EQ(f, nullptr);
   /* A plain file where the encrypted machine expects one of its own. */
   std::string plain = root_.path("vm/plain.bin");
   TestSupport_WriteFile(plain, std::string(64, 'x'));
   err = VmDataFile_Open(cfg, nullptr, nullptr, plain.c_str(), true, &f);
   free(cfg);
   EXPECT_EQ(err & 0xFFFFFFFFu, (uint64_t)SNAPSHOT_ENCFILE);
   // Above 11 means one of the encrypted layer's own codes. The exact code is left open, since the
   // test is about which layer refuses the 64 plain bytes.
   EXPECT_GT(err >> 32, (uint64_t)11);
   EXPECT_EQ(f, nullptr);
}

// Both machines have config.version "7". The plain one gets an open, unencrypted file; the one
// with a key gets SNAPSHOT_VERSION and no file, and VmDataFile_OpenForNvram reports the same
// refusal as 2.
TEST_F(VmDataFileTest, SnapshotsNotAllowedOpenPlainlyOnlyWithoutAKey)
{
   for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted);
      Machine(encrypted, "7");
      std::string path = root_.path("vm/old.nvram");
      char *cfg = Config_GetFileNameCopy();
      EncFile *f = nullptr;
      SnapshotError err = VmDataFile_Open(cfg, nullptr, nullptr, path.c_str(), false, &f);
      free(cfg);
      if (encrypted) {
         EXPECT_EQ(err & 0xFFFFFFFFu, (uint64_t)SNAPSHOT_VERSION);
         EXPECT_EQ(f, nullptr);
         EXPECT_EQ(VmDataFile_OpenForNvram(&f, path.c_str(), 0, true), 2);
      } else {
         ASSERT_EQ(err, 0u);
         ASSERT_NE(f, nullptr);
         EXPECT_FALSE(EncFile_IsEncrypted(f));
         EncFile_Close(f);
      }
   }
   /* No configuration: kind 1. */
   EncFile *f = nullptr;
   // Without a configuration path the call ends in SNAPSHOT_INVAL, with nothing in the high half.
   EXPECT_EQ(VmDataFile_Open(nullptr, nullptr, nullptr, "x", false, &f), (uint64_t)SNAPSHOT_INVAL);
}

}  // namespace
