/*
 * policySetup_test.cpp --
 *
 *    Set-up and encryption validation of managed machines made by the real
 *    VM encryptor and snapshot library: the encryption action and disk
 *    operation tables, the run-time crypto set-up carried out on a machine
 *    whose files the encryptor then accepts with the run-time keys, the
 *    set-up snapshots (and none for a pocket deployment), and the
 *    validation's verdicts on a tampered policy file, keys that do not open
 *    the configuration, a legacy machine and a managed-VDI instance.
 */
#include "policy/policyMvmTestUtil.h"
#include "policy/policyInt.h"

#include <string>

#include "snapshot/snapshot.h"
#include "user/msg.h"

namespace {

// Adds two helpers to the managed-machine fixture. The fixture supplies policy_, config_, ring_
// and keys_, and the tests change these between steps, so both helpers read their current values
// at each call. Validate takes its user keys as an argument, because several tests validate with
// keys other than keys_.
class PolicySetupTest : public PolicyMvmTest {
protected:
   // Runs the whole validation and turns its optional text into a string. The text pointer starts
   // as null, and the table test of faults relies on a validation that reports nothing giving an
   // empty string here.
   int Validate(KeySafeUserRing *keys, std::string *message)
   {
      char *text = nullptr;
      int rc = PolicyValidateMVMEncryption(policy_, config_.c_str(), keys, ring_, &text);
      *message = Message(&text);
      return rc;
   }

   // Counts the machine's snapshots, opening the tree with keys_. A tree that cannot be read gives
   // -1, which no expected count equals, so a read failure cannot pass for "no snapshots".
   int SnapshotCount()
   {
      SnapshotTree *tree = nullptr;
      if (Snapshot_GetTree(config_.c_str(), nullptr, keys_, &tree) != 0) {
         return -1;
      }
      // The count has to be copied out before the tree that holds it is freed.
      int n = tree->numEntries;
      Snapshot_FreeTree(tree);
      return n;
   }
};


TEST_F(PolicySetupTest, TheEncryptionActionAndDiskOperationFollowTheLevelsAndDiskType)
{
   // The mode follows the run-time level alone: clear gives 0, partial 2 and encrypted 3. The
   // action depends on the pair: 0 when both are clear, 1 from clear to a higher level, 2 from
   // encrypted to clear, and 3 when both are the same level above clear. So "clear" to "partial"
   // expects action 1 with mode 2.
   const struct {
      const char *pkg;
      const char *runtime;
      int action;
      int mode;
   } levels[] = {
      {"clear", "clear", 0, 0},
      {"partial", "partial", 3, 2},
      {"encrypted", "encrypted", 3, 3},
      {"clear", "encrypted", 1, 3},
      {"clear", "partial", 1, 2},
      {"encrypted", "clear", 2, 0},
   };
   for (const auto &l : levels) {
      SCOPED_TRACE(std::string(l.pkg) + " " + l.runtime);
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_PKG_CRYPTO, l.pkg,
                                     POLICY_PROP_RUNTIME_CRYPTO, l.runtime,
                                     POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 1, POLICY_PROP_END),
                0);
      // Both start at -1, a value found nowhere in the table, so a call that succeeds without
      // writing its results still fails the comparison.
      int action = -1, mode = -1;
      EXPECT_EQ(PolicyGetEncryptionAction(policy_, &action, &mode), 0);
      EXPECT_EQ(action, l.action);
      EXPECT_EQ(mode, l.mode);
   }
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 0, POLICY_PROP_END),
             0);
   // With the run-time set-up flag off there is no action to choose, and the call must report 15
   // even though the levels left by the last row are valid.
   int action = 0, mode = 0;
   EXPECT_EQ(PolicyGetEncryptionAction(policy_, &action, &mode), 15);

   // A flat target asks for TO_FLAT whether or not the source is compressed. For the sparse types
   // the operation is NONE when the compression already matches the target, and a progress text
   // exists only when there is work to do. Data is left without rekeying in one row only: a
   // compressed source that stays compressed.
   const struct {
      int type;
      bool compressed;
      int operation;
      bool rekeyData;
      bool text;
   } disks[] = {
      {POLICY_DISK_FLAT, false, POLICY_DISK_OP_TO_FLAT, true, true},
      {POLICY_DISK_FLAT, true, POLICY_DISK_OP_TO_FLAT, true, true},
      {POLICY_DISK_SPARSE, true, POLICY_DISK_OP_UNCOMPRESS, true, true},
      {POLICY_DISK_SPARSE, false, POLICY_DISK_OP_NONE, true, false},
      {POLICY_DISK_SPARSE_COMPRESSED, true, POLICY_DISK_OP_NONE, false, false},
      {POLICY_DISK_SPARSE_COMPRESSED, false, POLICY_DISK_OP_COMPRESS, true, true},
   };
   for (const auto &d : disks) {
      int op = -1;
      // Starts as the opposite of the expected flag, so an output left unwritten shows up as a
      // mismatch in each row.
      bool rekey = !d.rekeyData;
      const char *text = nullptr;
      EXPECT_EQ(PolicyGetDiskOperation(d.type, d.compressed, &op, &rekey, &text), 0);
      EXPECT_EQ(op, d.operation) << d.type << d.compressed;
      EXPECT_EQ(rekey, d.rekeyData) << d.type << d.compressed;
      EXPECT_EQ(text != nullptr, d.text) << d.type << d.compressed;
   }
   int op = 0;
   bool rekey = false;
   const char *text = nullptr;
   // Type 7 is none of the disk types in the table and must be refused with 16 instead of falling
   // into a default operation.
   EXPECT_EQ(PolicyGetDiskOperation(7, false, &op, &rekey, &text), 16);
   const struct {
      const char *name;
      int result;
      int type;
   } names[] = {{"flat", 0, 0}, {"sparse", 0, 1}, {"sparseCompressed", 0, 2}};
   for (const auto &n : names) {
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_DEPLOYED_DISK_FORMAT, n.name,
                                     POLICY_PROP_END),
                0);
      // 9 is outside the expected types 0 to 2, so the comparison proves that the name was really
      // converted.
      int type = 9;
      EXPECT_EQ(PolicyGetDeployedDiskType(policy_, &type), n.result) << n.name;
      EXPECT_EQ(type, n.type) << n.name;
   }
}

TEST_F(PolicySetupTest, TheRunTimeCryptoSetUpLeavesFilesTheEncryptorAcceptsWithTheRunTimeKeys)
{
   const struct {
      const char *pkg;
      const char *runtime;
      bool startEncrypted;
      const char *progress;
   } cases[] = {
      {"clear", "encrypted", false, "@&!*@*@(msg.policy.encryptingMVM)Encrypting your %s..."},
      {"encrypted", "encrypted", true, "@&!*@*@(msg.policy.encryptingMVM)Encrypting your %s..."},
      {"encrypted", "clear", true, "@&!*@*@(msg.policy.decryptingMVM)Decrypting your %s..."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.pkg) + " to " + c.runtime);
      // Each case needs a fresh machine, since the set-up rewrites its files and policy. The
      // framework has already run SetUp before the body and runs TearDown after it, so tearing
      // down first and building again keeps the calls paired.
      TearDown();
      SetUp();
      Standalone(c.runtime, "password");
      KeySafeUserRing *keys = PasswordKeys("secret");
      if (c.startEncrypted) {
         Encrypt(keys);
      } else {
         // The rest of the loop uses keys_ in both branches. Encrypt is not called for a machine
         // that starts in the clear, so the ring is stored here by hand.
         keys_ = keys;
      }
      // Standalone was given only the run-time level; the package level is set here. Together with
      // the flag for pending set-up, the pair selects the row being tried, for instance
      // "encrypted" to "clear" for a decryption.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_PKG_CRYPTO, c.pkg,
                                     POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 1,
                                     POLICY_PROP_DEPLOYED_DISK_FORMAT, "sparse", POLICY_PROP_END),
                0);
      char *message = nullptr;
      EXPECT_EQ(PolicyDoMVMCrypto(policy_, config_.c_str(), ring_, keys_, PolicyMvmTest_Progress,
                                  &progress_, &message),
                0)
         << (message ? message : "");
      free(message);
      char *product = Policy_GetProductMsgName();
      char *expected = Msg_FormatAlloc(c.progress, product);
      // The text gathered by the callback is compared with the message formatted for the same
      // product name. Going from encrypted to encrypted is still announced as encrypting, because
      // the files are given the run-time protection again.
      EXPECT_EQ(progress_, expected);
      free(expected);
      free(product);
      // A machine that ends in the clear is validated without user keys and with level 0; the
      // others need keys_ and level 2.
      bool clear = std::string(c.runtime) == "clear";
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), clear ? nullptr : keys_,
                                                     ring_),
                0);
      EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), clear ? nullptr : keys_,
                                                      clear ? 0 : 2),
                0);
      // The finished set-up must also clear its own flag, or the next start would find the same
      // work pending.
      EXPECT_EQ(Get("metadata/needsRuntimeCryptoSetup"), "0");
      std::string text;
      EXPECT_EQ(Validate(clear ? nullptr : keys_, &text), 0) << text;
   }
}

TEST_F(PolicySetupTest, SetUpSnapshotsAreRecordedAndAPocketDeploymentTakesNone)
{
   for (bool pocket : {false, true}) {
      SCOPED_TRACE(pocket ? "pocket" : "standard");
      TearDown();
      SetUp();
      Standalone("clear", "none");
      // Both snapshot identifiers start at -1, meaning none recorded, and reverting to the
      // installed state is on. The two passes of the loop differ only in the pocket flag, so any
      // difference in snapshots comes from it.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_REVERT_TO_INSTALL, 1,
                                     POLICY_PROP_REVERT_SNAPSHOT_UID, -1,
                                     POLICY_PROP_CRYPTO_SNAPSHOT_UID, -1, POLICY_PROP_POCKET,
                                     pocket ? 1 : 0, POLICY_PROP_DEPLOYED_DISK_FORMAT,
                                     "sparseCompressed", POLICY_PROP_END),
                0);
      char *message = nullptr;
      EXPECT_EQ(PolicyDealWithSetupSnapshots(policy_, config_.c_str(), ring_, nullptr, &message),
                0)
         << (message ? message : "");
      free(message);
      // Zero satisfies neither the pocket expectation of -1 nor the standard one of a positive
      // identifier, so the values checked for revert must come from the policy.
      int32_t revert = 0, crypto = 0;
      ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_REVERT_SNAPSHOT_UID, &revert,
                                     POLICY_PROP_CRYPTO_SNAPSHOT_UID, &crypto, POLICY_PROP_END),
                0);
      EXPECT_EQ(SnapshotCount(), pocket ? 0 : 1);
      if (pocket) {
         EXPECT_EQ(revert, -1);
         EXPECT_EQ(crypto, -1);
         continue;
      }
      EXPECT_GT(revert, 0);
      // One snapshot serves both purposes: the two properties hold the same identifier, which
      // agrees with the count of 1 above.
      EXPECT_EQ(crypto, revert);
      SnapshotTree *tree = nullptr;
      ASSERT_EQ(Snapshot_GetTree(config_.c_str(), nullptr, nullptr, &tree), 0u);
      EXPECT_STREQ(tree->entries[0].displayName, "Jexa Setup Snapshot");
      EXPECT_STREQ(tree->entries[0].description, "Taken Automatically During Jexa Setup");
      Snapshot_FreeTree(tree);
      /* Both recorded: a second pass takes nothing. */
      EXPECT_EQ(PolicyDealWithSetupSnapshots(policy_, config_.c_str(), ring_, nullptr, &message),
                0);
      free(message);
      EXPECT_EQ(SnapshotCount(), 1);
   }
   EXPECT_EQ(Policy_RecordSnapshotUID(policy_, 3, 5), 15);
}

TEST_F(PolicySetupTest, ValidationTurnsEachFaultIntoItsMessage)
{
   const char kBadPolicyFile[] =
      "@&!*@*@(msg.policy.validateMVMEncryption.badPolicyFile)The policy file appears to have "
      "been tampered with or corrupted";
   const char kBadConfigFile[] =
      "@&!*@*@(msg.policy.validateMVMEncryption.badConfigFile)The config file appears to have "
      "been tampered with or corrupted";
   const char kBadPassword[] =
      "@&!*@*@(msg.policy.authenticateMVM.badPassword)The password that you entered is invalid.";
   enum Kind { CLEAR_POLICY_FILE, WRONG_KEYS, WRONG_KEYS_SERVER, LEGACY, TARPO };
   // The same wrong keys give two verdicts. Normally they mean a mistyped password, result 18, but
   // when the policy uses a server there is no password to blame, and the result is 9 with the
   // message about the config file. The last two kinds must pass with no message at all.
   const struct {
      Kind kind;
      int result;
      const char *message;   /* NULL: none */
   } cases[] = {
      {CLEAR_POLICY_FILE, 9, kBadPolicyFile},
      {WRONG_KEYS, 18, kBadPassword},
      {WRONG_KEYS_SERVER, 9, kBadConfigFile},
      {LEGACY, 0, nullptr},
      {TARPO, 0, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.kind);
      TearDown();
      SetUp();
      if (c.kind == LEGACY) {
         // The legacy machine gets a bare configuration and is never passed to Encrypt, which is
         // why it is validated with null keys below.
         ASSERT_TRUE(TestSupport_WriteFile(config_, "config.version = \"7\"\n"));
         Standalone("clear", "none");
      } else {
         Standalone("encrypted", "password");
         Encrypt(PasswordKeys("secret"));
      }
      // This ring belongs to the loop and is separate from the one handed to Encrypt, although
      // both come from the same password. It is destroyed at the end of each case.
      KeySafeUserRing *keys = c.kind == LEGACY ? nullptr : PasswordKeys("secret");
      if (c.kind == CLEAR_POLICY_FILE) {
         // Rewrites the policy file at level 0 after the machine was encrypted, so the file no
         // longer has the protection that its own policy asks for.
         ASSERT_EQ(PolicyEncryptComponentToLevel(0, obfuscation_, policyFile_.c_str()), 0);
      } else if (c.kind == WRONG_KEYS || c.kind == WRONG_KEYS_SERVER) {
         KeySafeUserRing_Destroy(keys);
         keys = PasswordKeys("other");
         // Set directly in the loaded state and not saved, so the policy file itself stays as
         // Encrypt left it and only the choice of verdict changes.
         policy_->usesServer = c.kind == WRONG_KEYS_SERVER;
      } else if (c.kind == TARPO) {
         ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_TARPO, 1, POLICY_PROP_END), 0);
         ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
         // The unlink must succeed, which proves that the signature file existed. Validation is
         // then expected to pass without it for this kind of machine.
         ASSERT_EQ(unlink((resources_ + "/jexa.sig").c_str()), 0);
      }
      std::string message;
      EXPECT_EQ(Validate(keys, &message), c.result);
      EXPECT_EQ(message, c.message != nullptr ? PolicyMvmTest_Localized(c.message) : "");
      KeySafeUserRing_Destroy(keys);
   }
}

}  // namespace

namespace {

TEST_F(PolicySetupTest, AStandaloneActivationHandsTheMachineToTheUsersPassword)
{
   Standalone("encrypted", "password");
   // Activation and run-time set-up are both pending. Reverting to the install is off and no
   // crypto snapshot is recorded, so the positive identifier expected at the end can only come
   // from the set-up call.
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_NEEDS_ACTIVATION, 1,
                                  POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 1,
                                  POLICY_PROP_REVERT_TO_INSTALL, 0,
                                  POLICY_PROP_CRYPTO_SNAPSHOT_UID, -1,
                                  POLICY_PROP_DEPLOYED_DISK_FORMAT, "sparseCompressed",
                                  POLICY_PROP_END),
             0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   Encrypt(PasswordKeys("package"));
   // Two passwords take part: "package" opens the machine as delivered, and "mine" is the one that
   // must open it afterwards.
   PolicyAuthInfo *activation = Policy_AuthInfoNewPassword("package");
   PolicyAuthInfo *runtime = Policy_AuthInfoNewPassword("mine");
   char *message = nullptr;
   // Capture has to begin before the set-up, so that a failure can print the log lines written
   // during the call.
   LogCapture log;
   EXPECT_EQ(Policy_SetupMVM(policy_, config_.c_str(), ring_, activation, runtime,
                             PolicyMvmTest_Progress, &progress_, &message),
             0)
      << (message ? message : "") << log.Text();
   free(message);
   KeySafeUserRing *mine = PasswordKeys("mine");
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), mine, 2), 0);
   // The package keys must have stopped working. 18 is the same result that the table of faults
   // expects for a wrong password.
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys_, 2), 18);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), mine, ring_), 0);
   EXPECT_EQ(Get("metadata/needsActivation"), "0");
   EXPECT_EQ(Get("metadata/needsRuntimeCryptoSetup"), "0");
   EXPECT_EQ(Get("metadata/currentAuthentication/auth"), "password");
   int32_t crypto = -1;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_CRYPTO_SNAPSHOT_UID, &crypto,
                                  POLICY_PROP_END),
             0);
   EXPECT_GT(crypto, 0);

   /* Activated: the next set-up authenticates with the user's password. */
   std::string text;
   EXPECT_EQ(Validate(mine, &text), 0) << text;
   KeySafeUserRing_Destroy(mine);
   Policy_AuthInfoFree(activation);
   Policy_AuthInfoFree(runtime);
}

}  // namespace
