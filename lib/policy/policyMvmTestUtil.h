/*
 * policyMvmTestUtil.h --
 *
 *    Shared by the tests of managed machines as the host services open
 *    them: a real machine (configuration, NVRAM, one sparse disk) in a
 *    private root with its policy file, obfuscation key and resources
 *    directory beside it, protected by the real VM encryptor with the keys
 *    of its authentication type, and a policy state without a file of its
 *    own over the policy tree (saved through the primed machine paths).
 */
#pragma once

#include "policy/policyTestUtil.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "disklib/diskLib.h"
#include "keyLocator/keyLocator.h"
#include "user/msg.h"
#include "vmencryptor/vmencryptor.h"
#include "vmencryptor/vmencryptorTestMachine.h"

/* A message text formatted and localized as the policy layer forms its messages. */
inline std::string
PolicyMvmTest_Localized(const char *idFmt, ...)
{
   va_list args;
   va_start(args, idFmt);
   char *text = Msg_VFormat(idFmt, args);
   va_end(args);
   std::string s = text;
   free(text);
   return s;
}

/* The first line a shell command prints, without its line end. */
inline std::string
PolicyMvmTest_Command(const std::string &command)
{
   FILE *p = popen(command.c_str(), "r");
   char line[512] = "";
   if (p == nullptr || fgets(line, sizeof line, p) == nullptr) {
      line[0] = '\0';
   }
   if (p != nullptr) {
      pclose(p);
   }
   std::string text = line;
   while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
   }
   return text;
}

/* A progress callback that records the last text. */
inline bool
PolicyMvmTest_Progress(void *data, const char *text, int)
{
   if (data != nullptr && text != nullptr) {
      *static_cast<std::string *>(data) = text;
   }
   return true;
}

class PolicyMvmTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      VMEncryptor_SetDiskOps(nullptr);
      Policy_DestroyState(policy_);
      policy_ = nullptr;
      ASSERT_EQ(Policy_CreateState(ctx_, kBase, nullptr, &policy_), 0);
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &ring_));
      dir_ = root_.path("m" + std::to_string(machines_++));
      VMEncryptorTest_WriteMachine(dir_, std::string(1024, 'n'), std::string(64 * 512, 'd'));
      config_ = dir_ + "/vm.qor";
      policyFile_ = dir_ + "/vm.pqpl";
      resources_ = dir_ + "/Jexa Resources";
      ASSERT_TRUE(TestSupport_WriteFile(policyFile_, "header.support.mvmtid = \"m\"\n"));
      obfuscation_ = PolicyTest_MakeKeyRing(policyFile_);
      ASSERT_NE(obfuscation_, nullptr);
      ASSERT_EQ(mkdir(resources_.c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/jexa.sig", "\n"));
      ASSERT_TRUE(PolicyPath_Init(config_.c_str()));
      ASSERT_TRUE(PolicyPath_IsManagedVM(nullptr));
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(keys_);
      KeySafeUserRing_Destroy(obfuscation_);
      KeyLocator_FreeState(ring_);
      keys_ = nullptr;
      obfuscation_ = nullptr;
      ring_ = nullptr;
      PolicyPath_Reset();
      DiskLib_Exit();
      PolicyTest::TearDown();
   }

   /*
    * The properties of an activated standalone machine at a crypto level
    * ("clear" or "encrypted") whose authentication type (in force and in
    * the policy set) is auth, saved to its policy file.
    */
   void Standalone(const char *level, const char *auth)
   {
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_MVMTID, "master-1", POLICY_PROP_PKG_CRYPTO,
                                     level, POLICY_PROP_RUNTIME_CRYPTO, level,
                                     POLICY_PROP_CURRENT_AUTH, auth, POLICY_PROP_POLICY_AUTH,
                                     auth, POLICY_PROP_SETUP_AUTH,
                                     strcmp(auth, "password") == 0 ? "token" : "none",
                                     POLICY_PROP_NEEDS_ACTIVATION, 0, POLICY_PROP_HEADER_VERSION,
                                     4, POLICY_PROP_SIG_CHECKING, "none", POLICY_PROP_END),
                0);
      if (strcmp(auth, "script") == 0) {
         Script("script");
      }
      ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
      ASSERT_EQ(PolicySetComponentEncryptionForRuntime(policy_, POLICY_COMPONENT_SIGNATURES), 0);
   }

   /*
    * The script settings (in force and policy set: they exist while the
    * type is script) of a script that prints output.
    */
   void Script(const char *output)
   {
      for (const char *side : {"policySet/authentication", "metadata/currentAuthentication"}) {
         std::string base = std::string(side) + "/auth/script/windows/";
         Set(base + "prefix", "/bin/sh \"");
         Set(base + "path", "auth.sh");
         Set(base + "suffix", "\"");
         Set(base + "timeout", "20");
      }
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/auth.sh",
                                        std::string("#!/bin/sh\nprintf '") + output + "'\n"));
   }

   /* The machine's files encrypted (state 3) under keys (kept in keys_). */
   void Encrypt(KeySafeUserRing *keys)
   {
      KeySafeUserRing_Destroy(keys_);
      keys_ = keys;
      ASSERT_EQ(VMEncryptor_ReencryptVM(config_.c_str(), VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED, 0,
                                        nullptr, nullptr, keys_, nullptr, nullptr),
                0);
   }

   KeySafeUserRing *PasswordKeys(const char *password)
   {
      PolicyAuthInfo *info = Policy_AuthInfoNewPassword(password);
      KeySafeUserRing *cache = nullptr;
      EXPECT_EQ(PolicySetupPassphraseRing(nullptr, info, &cache), 0);
      Policy_AuthInfoFree(info);
      return cache;
   }

   std::string Message(char **message)
   {
      std::string text = *message != nullptr ? *message : "";
      free(*message);
      *message = nullptr;
      return text;
   }

   int machines_ = 0;            /* a fresh directory for each SetUp of one test */
   std::string dir_;
   std::string config_;
   std::string resources_;
   KeySafeUserRing *obfuscation_ = nullptr;
   KeySafeUserRing *keys_ = nullptr;
   KeyLocatorState *ring_ = nullptr;
   std::string progress_;
};
