/*
 * policyLegacy_test.cpp --
 *
 *    Tests of machines of the first managed-VM release, over fixtures
 *    this test makes with the base library's dictionaries, key safes and
 *    key locators: the policy file's migration, configurations that open
 *    with the obfuscation or script key alone or with the legacy
 *    passphrase, a backup configuration under the first-time password,
 *    and the upgrade from undo points (its disk renames, a machine already
 *    upgraded, a first snapshot that cannot be taken, and a whole upgrade
 *    of an undoable disk whose redo log holds the machine's latest data).
 */
#include "policy/policyTestUtil.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keyLocator.h"
#include "misc/base64.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "user/utilKiosk.h"

namespace {

class PolicyLegacyTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      config_ = root_.path("vm.qor");
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_MVMTID, "master-7", POLICY_PROP_END), 0);
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &userRing_));
   }
   void TearDown() override
   {
      KeyLocator_FreeState(userRing_);
      PolicyPath_Reset();
      PolicyTest::TearDown();
   }

   /* A dictionary of the entries written to path, rekeyed with cache (NULL: clear). */
   static void Write(const std::string &path, const std::string &text, KeySafeUserRing *cache)
   {
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(dict, text.c_str(), 0, false));
      if (cache != nullptr) {
         ASSERT_TRUE(Dictionary_Rekey(dict, cache));
      }
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Destroy(dict);
   }

   static bool OpensWith(const std::string &path, KeyLocatorState *ring, KeySafeUserRing *cache)
   {
      Dictionary *dict = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(dict, path.c_str(), ring, cache, 0) &&
                Dictionary_IsEncrypted(dict);
      Dictionary_Destroy(dict);
      return ok;
   }

   static std::string Entry(const std::string &path, KeyLocatorState *ring, KeySafeUserRing *cache,
                            const char *name)
   {
      Dictionary *dict = Dictionary_Create();
      std::string value = "(unopened)";
      if (Dictionary_LoadAndUnlock(dict, path.c_str(), ring, cache, 0)) {
         char *v = Dictionary_GetStringFmt(dict, "(none)", "%s", name);
         value = v != nullptr ? v : "(none)";
         free(v);
      }
      Dictionary_Destroy(dict);
      return value;
   }

   static KeySafeUserRing *Passphrase(const char *password)
   {
      KeySafeUserRing *cache = nullptr;
      EXPECT_EQ(PolicyLegacyGetPassphraseRing(password, nullptr, &cache), 0);
      return cache;
   }

   /* The machine managed: a policy file beside the configuration, the cache primed. */
   void PrimeMachine()
   {
      ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm.pqpl"), "header.x = \"1\"\n"));
      ASSERT_TRUE(TestSupport_WriteFile(config_, "policy.vm.managedVM = \"TRUE\"\n"));
      ASSERT_TRUE(PolicyPath_Init(config_.c_str()));
      ASSERT_TRUE(PolicyPath_IsManagedVM(nullptr));
      ASSERT_EQ(mkdir(root_.path("Jexa Resources").c_str(), 0755), 0);
   }

   std::string config_;
   KeyLocatorState *userRing_ = nullptr;
};

TEST_F(PolicyLegacyTest, TheLegacyPolicyFileIsMigratedIntoTheCurrentProperties)
{
   std::string legacy = root_.path("vm-legacy.pqpl");
   KeySafeUserRing *keys = PolicyTest_MakeKeyRing(legacy);
   ASSERT_NE(keys, nullptr);
   struct Case {
      const char *text;
      int result;
      const char *auth;      /* NULL: not migrated */
   } cases[] = {
      {"support.version = \"1\"\nauthentication.keyLocator = \"explicit\"\n"
       "encryption.encrypted = \"TRUE\"\n", 0, "password"},
      {"support.version = \"1\"\nauthentication.keyLocator = \"ldap\"\n"
       "encryption.encrypted = \"TRUE\"\nencryption.configProtected = \"TRUE\"\n", 0, "none"},
      {"support.version = \"1\"\nauthentication.keyLocator = \"explicit\"\n", 0, "none"},
      {"support.version = \"1\"\nauthentication.keyLocator = \"script\"\n"
       "encryption.configProtected = \"TRUE\"\n", 0, "script"},
      {"support.version = \"1\"\nauthentication.keyLocator = \"\"\n"
       "encryption.encrypted = \"TRUE\"\n", 0, "none"},
      {"support.version = \"2\"\nauthentication.keyLocator = \"explicit\"\n", POLICY_BAD_VALUE,
       nullptr},
      {"support.version = \"1\"\nauthentication.keyLocator = \"smartcard\"\n"
       "encryption.encrypted = \"TRUE\"\n", POLICY_BAD_VALUE, nullptr},
      {"support.version = \"1\"\n", POLICY_BAD_VALUE, nullptr},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_CURRENT_AUTH, "ad",
                                     POLICY_PROP_NEEDS_UPGRADE, 0, POLICY_PROP_END),
                0);
      Write(legacy, c.text, keys);
      EXPECT_EQ(PolicyLegacyMigrateFields(policy_, legacy.c_str(), nullptr, keys), c.result) << c.text;
      char *auth = nullptr, *format = nullptr;
      bool upgrade = false, finalized = false, revert = true, compressed = true;
      ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_CURRENT_AUTH, &auth,
                                     POLICY_PROP_NEEDS_UPGRADE, &upgrade, POLICY_PROP_FINALIZED,
                                     &finalized, POLICY_PROP_REVERT_TO_INSTALL, &revert, 109,
                                     &compressed, 110, &format, POLICY_PROP_END),
                0);
      EXPECT_STREQ(auth, c.auth != nullptr ? c.auth : "ad") << c.text;
      EXPECT_EQ(upgrade, c.auth != nullptr) << c.text;
      if (c.auth != nullptr) {
         EXPECT_TRUE(finalized);
         EXPECT_FALSE(revert);
         EXPECT_FALSE(compressed);
         EXPECT_STREQ(format, "flat");
         EXPECT_TRUE(PolicyTest_Exists(policyFile_));
      }
      free(auth);
      free(format);
   }
   /* A file in the clear and one that does not open. */
   Write(legacy, "support.version = \"1\"\nauthentication.keyLocator = \"\"\n", nullptr);
   EXPECT_EQ(PolicyLegacyMigrateFields(policy_, legacy.c_str(), nullptr, keys), POLICY_BAD_KEYS);
   EXPECT_EQ(PolicyLegacyMigrateFields(policy_, root_.path("absent.pqpl").c_str(), nullptr, keys),
             POLICY_FILE_ERROR);
   KeySafeUserRing_Destroy(keys);
}

TEST_F(PolicyLegacyTest, AConfigurationUnderTheObfuscationKeyOpensWithoutAPassword)
{
   PrimeMachine();
   KeySafeUserRing *obfuscation = PolicyTest_MakeKeyRing(config_);
   ASSERT_NE(obfuscation, nullptr);
   Write(config_, "displayName = \"Desk\"\nconfig.version = \"7\"\n", obfuscation);
   KeySafeUserRing_Destroy(obfuscation);

   PolicyAuthInfo *none = Policy_AuthInfoNew(POLICY_AUTH_NONE);
   char *message = nullptr;
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, none, nullptr, nullptr,
                                    nullptr, &message),
             0);
   EXPECT_EQ(message, nullptr);
   /* The keys found are the user ring's now, and the master identifier is in the file. */
   EXPECT_EQ(Entry(config_, userRing_, nullptr, "policy.vm.mvmtid"), "master-7");
   Policy_AuthInfoFree(none);
}

TEST_F(PolicyLegacyTest, AConfigurationUnderTheScriptKeyOpensWhenTheScriptIsTheOneSigned)
{
   PrimeMachine();
   std::string script = root_.path("auth.sh");
   ASSERT_TRUE(TestSupport_WriteFile(script, "#!/bin/sh\necho legacy-secret-42\n"));
   std::string output = TestSupport_RunCommand("/bin/sh '" + script + "'");
   ASSERT_EQ(output, "legacy-secret-42\n");
   /* The key as Python derives it from the output with the legacy salt. */
   std::string hex = TestSupport_RunCommand(
      "python3 -c \"import hashlib,sys; sys.stdout.write(hashlib.pbkdf2_hmac('sha1', "
      "b'legacy-secret-42\\n', bytes.fromhex('a36612fd4e80b935'), 16, 16).hex())\"");
   ASSERT_EQ(hex.size(), 32u);
   uint8_t bytes[16];
   for (int i = 0; i < 16; i++) {
      bytes[i] = (uint8_t)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16);
   }
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, bytes, sizeof bytes, &key), 0);

   std::string digest = TestSupport_RunCommand("sha1sum '" + script + "' | cut -c1-40 | xxd -r -p | base64 -w0");
   std::string command = "/bin/sh " + script;
   const char *parts[] = {script.c_str(), command.c_str(), "20"};
   char *combined = Util_EncodeStringList(parts, 3);
   KeyLocator *locator = nullptr;
   ASSERT_EQ(KeyLocator_Create(KEYLOCATOR_TYPE_SCRIPT, &locator), 0);
   KeyLocatorIndirect fields = {};
   fields.type = KEYLOCATOR_TYPE_SCRIPT;
   fields.identifier = "legacy-script";
   fields.scriptFirst = combined;
   fields.scriptData = digest.c_str();
   fields.scriptDataLength = digest.size() + 1;
   ASSERT_EQ(KeyLocator_SetIndirect(locator, &fields), 0);
   KeySafeUserRing *keys = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&keys), 0);
   ASSERT_EQ(KeySafeUserRing_AddLocator(keys, locator, key), 0);
   Write(config_, "displayName = \"Desk\"\n", keys);

   PolicyAuthInfo *none = Policy_AuthInfoNew(POLICY_AUTH_NONE);
   char *message = nullptr;
   LogCapture runLog;
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, none, nullptr, nullptr,
                                    nullptr, &message),
             0)
      << runLog.Text();
   EXPECT_EQ(message, nullptr);
   EXPECT_TRUE(OpensWith(config_, userRing_, nullptr));

   /* A script that is not the one signed is not run: nothing opens. */
   KeyLocator_FreeState(userRing_);
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &userRing_));
   Write(config_, "displayName = \"Desk\"\n", keys);
   ASSERT_TRUE(TestSupport_WriteFile(script, "#!/bin/sh\necho legacy-secret-42 \n"));
   LogCapture log;
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, none, nullptr, nullptr,
                                    nullptr, &message),
             POLICY_BAD_KEYS);
   EXPECT_TRUE(log.Has("failed hash check")) << log.Text();
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("An internal error occured while performing"),
             std::string::npos)
      << message;
   free(message);

   KeySafeUserRing_Destroy(keys);
   KeyLocator_Destroy(locator);
   CryptoKey_Release(key);
   free(combined);
   Policy_AuthInfoFree(none);
}

TEST_F(PolicyLegacyTest, ABackupUnderTheFirstTimePasswordAsksForItAndIsRekeyedWithIt)
{
   PrimeMachine();
   KeySafeUserRing *current = Passphrase("new-pw");
   KeySafeUserRing *first = Passphrase("old-pw");
   Write(config_, "displayName = \"Desk\"\n", current);
   std::string backup = root_.path("vm.qor.sav");
   Write(backup, "displayName = \"Desk before\"\n", first);

   PolicyAuthInfo *info = Policy_AuthInfoNewPassword("new-pw");
   char *message = nullptr;
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, info, nullptr, nullptr,
                                    nullptr, &message),
             POLICY_NEEDS_FIRST_PASSWORD);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("You need to provide the first timepassword you used."),
             std::string::npos)
      << message;
   free(message);
   message = nullptr;
   EXPECT_FALSE(OpensWith(backup, nullptr, current));

   /* A wrong current password. */
   PolicyAuthInfo *wrong = Policy_AuthInfoNewPassword("nope");
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, wrong, nullptr, nullptr,
                                    nullptr, &message),
             POLICY_WRONG_KEY);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("The password that you entered is invalid."),
             std::string::npos)
      << message;
   free(message);
   message = nullptr;

   PolicyAuthInfo *firstInfo = Policy_AuthInfoNewPassword("old-pw");
   EXPECT_EQ(Policy_UnlockLegacyMVM(policy_, config_.c_str(), userRing_, info, firstInfo, nullptr,
                                    nullptr, &message),
             0);
   EXPECT_EQ(message, nullptr);
   EXPECT_TRUE(OpensWith(backup, nullptr, current));
   EXPECT_EQ(Entry(backup, nullptr, current, "policy.vm.mvmtid"), "master-7");
   EXPECT_EQ(Entry(backup, nullptr, current, "displayName"), "Desk before");

   Policy_AuthInfoFree(info);
   Policy_AuthInfoFree(wrong);
   Policy_AuthInfoFree(firstInfo);
   KeySafeUserRing_Destroy(current);
   KeySafeUserRing_Destroy(first);
}

/* Every file below dir with its SHA-1, as find and sha1sum list them. */
std::string
Fingerprint(const std::string &dir)
{
   return TestSupport_RunCommand("cd '" + dir + "' && find . -type f | sort | xargs -d '\\n' sha1sum");
}

TEST_F(PolicyLegacyTest, AnUpgradedConfigurationIsLeftAloneAndRedoLogsTakeTheNewNames)
{
   ASSERT_TRUE(TestSupport_WriteFile(config_, "config.version = \"8\"\nide0:0.present = \"TRUE\"\n"
                                               "ide0:0.mode = \"sideways\"\n"));
   std::string before = Fingerprint(root_.path());
   int32_t uid = 5;
   EXPECT_EQ(PolicyLegacyUpgradeToMSNAP(config_.c_str(), nullptr, &uid), 0);
   EXPECT_EQ(uid, -1);
   EXPECT_EQ(Fingerprint(root_.path()), before);

   /* A mode this release does not know changes nothing. */
   ASSERT_TRUE(TestSupport_WriteFile(config_, "config.version = \"7\"\nide0:0.present = \"TRUE\"\n"
                                               "ide0:0.mode = \"sideways\"\n"));
   before = Fingerprint(root_.path());
   EXPECT_EQ(PolicyLegacyUpgradeToMSNAP(config_.c_str(), nullptr, &uid), POLICY_BAD_VALUE);
   EXPECT_EQ(Fingerprint(root_.path()), before);

   ASSERT_TRUE(TestSupport_WriteFile(root_.path("disk.dezi.REDO_a1"), "redo"));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("nvram"), "nv"));
   ASSERT_TRUE(TestSupport_WriteFile(
      config_, "config.version = \"7\"\nide0:0.present = \"TRUE\"\nide0:0.fileName = \"disk.pqdk\"\n"
               "ide0:0.deviceType = \"ata-hardDisk\"\nide0:0.mode = \"non-persistent\"\n"
               "ide0:0.redo = \"disk.dezi.REDO_a1\"\nundopoint.action = \"keep\"\n"
               "undopoint.protected = \"TRUE\"\n"));
   EXPECT_EQ(PolicyLegacyUpgradeToMSNAP(config_.c_str(), nullptr, &uid), 0);
   EXPECT_EQ(uid, -1);
   EXPECT_TRUE(PolicyTest_Exists(root_.path("disk-REDO_a1.dezi")));
   EXPECT_FALSE(PolicyTest_Exists(root_.path("disk.dezi.REDO_a1")));
   EXPECT_TRUE(PolicyTest_Exists(root_.path("vm.nvram")));
   EXPECT_FALSE(PolicyTest_Exists(root_.path("nvram")));
   struct Want {
      const char *name;
      const char *value;
   } wants[] = {
      {"ide0:0.redo", "disk-REDO_a1.dezi"}, {"ide0:0.deviceType", "disk"},
      {"ide0:0.mode", "independent-nonpersistent"}, {"nvram", "vm.nvram"},
      {"snapshot.action", "keep"}, {"snapshot.protected", "TRUE"}, {"config.version", "8"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(Entry(config_, nullptr, nullptr, w.name), w.value) << w.name;
   }
}

TEST_F(PolicyLegacyTest, AFirstSnapshotThatCannotBeTakenLeavesTheMachineAsItWas)
{
   /*
    * Undo state (the undo point's saved configuration) over a disk whose
    * file is gone: the snapshot cannot be taken.
    */
   std::string dir = root_.path("machine");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   std::string config = dir + "/vm.qor";
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/nvram", "nv"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/disk.dezi.REDO_b2", "redo"));
   std::string text = "config.version = \"7\"\nide0:0.present = \"TRUE\"\n"
                      "ide0:0.fileName = \"gone.pqdk\"\nide0:0.mode = \"persistent\"\n"
                      "ide0:0.redo = \"disk.dezi.REDO_b2\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(config, text));
   ASSERT_TRUE(TestSupport_WriteFile(config + ".sav", text));
   std::string before = Fingerprint(dir);
   ASSERT_NE(before, "");
   LogCapture log;
   int32_t uid = 5;
   EXPECT_EQ(PolicyLegacyUpgradeToMSNAP(config.c_str(), nullptr, &uid), POLICY_FILE_ERROR);
   EXPECT_EQ(uid, -1);
   EXPECT_TRUE(log.Has("Couldn't take first snapshot")) << log.Text();
   EXPECT_EQ(Fingerprint(dir), before);
}

/* The first sectors of a disk as the disk library reads it through its chain. */
std::string
ReadDisk(const std::string &path, uint64_t sectors)
{
   DiskLibHandle *h = nullptr;
   if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_FOLLOW_PARENTS, nullptr,
                    &h) != 0) {
      return "";
   }
   std::string data(sectors * 512, '\0');
   DiskLibError err = DiskLib_ReadSectors(h, 0, sectors, data.data(), nullptr, nullptr);
   DiskLib_Close(h);
   return err == 0 ? data : "";
}

TEST_F(PolicyLegacyTest, AnUndoableDiskIsUpgradedOntoItsRedoLogUnderAFirstSnapshot)
{
   ASSERT_TRUE(DiskLib_Init());
   std::string dir = root_.path("machine");
   ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
   /* The base disk holds 'a' everywhere; its redo log (the undo point's changes) 'b' in sector 1. */
   std::string base = dir + "/disk.pqdk";
   DiskLibCreateParams p = {};
   p.adapter = 1;
   p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   p.path = base.c_str();
   p.capacity = 8;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(base.c_str(), 0, nullptr, &h), 0u);
   std::string a(8 * 512, 'a');
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, 8, a.data(), nullptr, nullptr), 0u);
   std::string redo = dir + "/disk.dezi.REDO_c3";
   DiskLibCreateParams cp = {};
   cp.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   cp.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   cp.path = redo.c_str();
   ASSERT_EQ(DiskLib_CreateChild(h, &cp), 0u);
   DiskLib_Close(h);
   ASSERT_EQ(DiskLib_Open(redo.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   std::string b(512, 'b');
   ASSERT_EQ(DiskLib_WriteSectors(h, 1, 1, b.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
   std::string latest = a;
   latest.replace(512, 512, b);
   ASSERT_TRUE(ReadDisk(redo, 8) == latest);

   std::string config = dir + "/vm.qor";
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/nvram", "nv"));
   ASSERT_TRUE(TestSupport_WriteFile(
      config, "config.version = \"7\"\nvirtualHW.version = \"4\"\nscsi0.present = \"TRUE\"\n"
              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pqdk\"\n"
              "scsi0:0.mode = \"undoable\"\nscsi0:0.redo = \"disk.dezi.REDO_c3\"\n"));
   /* The host services read each machine's own configuration file. */
   Undopoint_SetUseConfigDictionary(true);
   int32_t uid = -1;
   int result = PolicyLegacyUpgradeToMSNAP(config.c_str(), nullptr, &uid);
   Undopoint_SetUseConfigDictionary(false);
   ASSERT_EQ(result, 0);
   EXPECT_GE(uid, 0);

   /* The machine runs on the renamed redo log; the first snapshot holds the base disk. */
   struct Want {
      const char *name;
      const char *value;
   } wants[] = {
      {"config.version", "8"},
      {"scsi0:0.mode", "persistent"},
      {"scsi0:0.fileName", "disk-REDO_c3.dezi"},
      {"scsi0:0.redo", "(none)"},
      {"scsi0:0.deviceType", "disk"},
      {"nvram", "vm.nvram"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(Entry(config, nullptr, nullptr, w.name), w.value) << w.name;
   }
   EXPECT_TRUE(ReadDisk(dir + "/disk-REDO_c3.dezi", 8) == latest);
   EXPECT_TRUE(ReadDisk(base, 8) == a);
   EXPECT_EQ(TestSupport_ReadFile(dir + "/vm.nvram"), "nv");
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(config.c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 1);
   Snapshot_FreeTree(tree);
   /*
    * What the snapshot was taken from is gone (the saved configuration, its
    * copy, the snapshot's own disk, the old NVRAM); the snapshot keeps its
    * configuration file.
    */
   EXPECT_EQ(TestSupport_RunCommand("cd '" + dir + "' && ls | sort | tr '\\n' ' '"),
             "disk-REDO_c3.dezi disk.pqdk vm.nvram vm.pqsd vm.qor vm.qor.sav-Snapshot1.pqsn ");
   DiskLib_Exit();
}

}  // namespace
