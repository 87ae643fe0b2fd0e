/*
 * policyServer_test.cpp --
 *
 *    The policy layer's link to the management server against the
 *    stand-in server of tests/jexaServer in a second process, scripted per
 *    case: every client status as a policy result and message, a lost
 *    server tolerated while the policy cache is valid (the packed session
 *    imported) and not after, the refresh committed only when the server
 *    answered, pool addresses written into the machine's configuration
 *    (and a malformed one refused), the host report, and server-managed
 *    authentication with the instance key kept for offline use.
 */
#include "policy/policyMvmTestUtil.h"
#include "policy/policyInt.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "jexaServer/jexaFakeServer.h"
#include "user/msg.h"

namespace {

const char kOpen[] =
   "'openSession': [0, 'sid-1', {'ldap': {'directoryAuth': 0, 'usesLDAP': 0, "
   "'directoryFlag': 0, 'domain': ''}, 'serverVersion': 10}]";

std::string
InstanceInfo(int flags, int64_t relativeExpiry)
{
   std::string info = "{'uuid': 'i-1', 'packageId': 'p-1', 'text1': '', 'templateId': 't-1',"
                      " 'text2a': '', 'text2b': '', 'text2c': '', 'number1': 0,"
                      " 'time1': i64(0), 'time2': i64(0), 'time3': i64(0), 'time4': i64(0),"
                      " 'number2': 0, 'usePkgValidDates': 0, 'pkgValidFrom': i64(0),"
                      " 'pkgValidUntil': i64(0), 'relativeExpiry': i64(" +
                      std::to_string(relativeExpiry) + "), 'flags': " + std::to_string(flags) +
                      ",";
   for (char c = 'a'; c <= 'f'; c++) {
      info += std::string(" 'text3") + c + "': '',";
   }
   info += " 'number3': 0, 'preview': 0,";
   for (char c = 'a'; c <= 'i'; c++) {
      info += std::string(" 'text4") + c + "': '',";
   }
   return info + "}";
}


/*
 * What Python says of this host: its name and first IPv4 address that is
 * not 127.0.0.1 (none is sent as '').
 */
std::string
PythonHostInfo()
{
   return PolicyMvmTest_Command(
      "python3 -c \"import socket\n"
      "h = socket.gethostname()\n"
      "a = [i[4][0] for i in socket.getaddrinfo(h, None, socket.AF_INET)"
      " if i[4][0] != '127.0.0.1']\n"
      "print(\\\"{hostname: '%s', address: '%s'}\\\" % (h, a[0] if a else ''))"
      "\"");
}

class PolicyServerTest : public PolicyMvmTest {
protected:
   void SetUp() override
   {
      PolicyMvmTest::SetUp();
      ASSERT_TRUE(JexaSc_Init(nullptr));
      ASSERT_TRUE(JexaFakeServer_Shared().Running());   /* afresh, or again after a stop */
      Standalone("clear", "none");
      policy_->usesServer = true;
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_USE_SERVER, 1, POLICY_PROP_SERVER_HOST,
                                     "127.0.0.1", POLICY_PROP_SERVER_PORT, server_.port(),
                                     POLICY_PROP_SERVER_SECURE, 0, POLICY_PROP_PACKAGE_ID, "p-1",
                                     POLICY_PROP_INSTANCE_ID, "i-1", POLICY_PROP_CACHE_MINUTES,
                                     -1, POLICY_PROP_END),
                0);
   }
   void TearDown() override { PolicyMvmTest::TearDown(); }

   /* The session opened (and packed into "metadata/session"); the requests forgotten. */
   void Open()
   {
      ASSERT_TRUE(server_.Answer(std::string("{") + kOpen + "}"));
      char *message = nullptr;
      ASSERT_EQ(PolicyServerStartSession(policy_, &message), 0) << (message ? message : "");
      free(message);
      server_.Requests();
   }

   /* The stopped server started again on a new port; the session reopened there. */
   void Restart()
   {
      ASSERT_FALSE(server_.Running());
      ASSERT_TRUE(JexaFakeServer_Shared().Running());
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_SERVER_PORT, server_.port(),
                                     POLICY_PROP_SERVER_CONNECTED, 1, POLICY_PROP_END),
                0);
      PolicyServerEndSession(policy_);
      Open();
   }

   /* The machine encrypted under a new instance key; the key's exported text. */
   std::string EncryptWithInstanceKey()
   {
      CryptoKey *key = PolicyCreateRandomKey();
      char *keyText = nullptr;
      size_t keyLength = 0;
      KeySafeUserRing *keys = nullptr;
      EXPECT_EQ(PolicyExportKey(key, &keyText, &keyLength), 0);
      EXPECT_EQ(KeySafeUserRing_Create(&keys), 0);
      EXPECT_EQ(PolicyAddKeyToCache(keys, key), 0);
      CryptoKey_Release(key);
      Encrypt(keys);
      std::string text = keyText != nullptr ? keyText : "";
      PolicyWipeFree(keyText);
      return text;
   }

   /*
    * An activated machine of the authentication type at the encrypted level,
    * encrypted under a new instance key, its session open; the key's text.
    */
   std::string EncryptedMachine(const char *auth)
   {
      EXPECT_EQ(Policy_SetProperties(policy_, POLICY_PROP_PKG_CRYPTO, "encrypted",
                                     POLICY_PROP_RUNTIME_CRYPTO, "encrypted",
                                     POLICY_PROP_CURRENT_AUTH, auth, POLICY_PROP_POLICY_AUTH,
                                     auth, POLICY_PROP_UPDATE_FREQUENCY, 60, POLICY_PROP_END),
                0);
      EXPECT_EQ(Policy_SavePolicyFile(policy_), 0);
      EXPECT_EQ(PolicySetComponentEncryptionForRuntime(policy_, POLICY_COMPONENT_SIGNATURES), 0);
      std::string keyText = EncryptWithInstanceKey();
      Open();
      return keyText;
   }

   bool Connected()
   {
      bool connected = false;
      EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_SERVER_CONNECTED, &connected,
                                     POLICY_PROP_END),
                0);
      return connected;
   }

   /* The program's server (after a test stopped it, SetUp starts it again). */
   JexaFakeServer &server_ = JexaFakeServer_Shared();
};

TEST_F(PolicyServerTest, EveryClientStatusBecomesAResultAndAMessage)
{
   const struct {
      int code;
      int status;
      const char *message;   /* a piece of the message; "" none */
   } cases[] = {
      {0, 0, ""},
      {4, 19, "incompatible with this version"},
      {6, 20, ""},
      {10, 18, "The credentials that you entered are invalid."},
      {11, 19, "Your user account is disabled."},
      {12, 19, "has been locked out."},
      {13, 19, "Your user account has expired."},
      {14, 26, "You must change your password"},
      {15, 26, "Your password is expired."},
      {18, 19, "The Jexa virtual machine for this Jexa instance no longer exists"},
      {19, 19, "The package for this Jexa instance no longer exists"},
      {20, 18, "The activation credentials that you entered are invalid."},
      {21, 19, "This Jexa instance no longer exists"},
      {32, 18, "The activation credentials that you entered are invalid."},
      {37, 19, "The MAC pool for this Jexa has been exhausted."},
      {38, 27, "unable to contact its Jexa Management Server."},
      {39, 30, "appears to have been tampered with."},
      {25, 19, "?"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      char *message = nullptr;
      EXPECT_EQ(PolicyHandleJexaScError(policy_, c.code, false, 0, &message), c.status);
      std::string text = Message(&message);
      if (c.message[0] == '?') {
         EXPECT_EQ(text, PolicyMvmTest_Localized(JexaSc_ErrorMsg(c.code)));
      } else if (c.message[0] == '\0') {
         EXPECT_EQ(text, "");
      } else {
         EXPECT_NE(text.find(c.message), std::string::npos) << text;
      }
      EXPECT_EQ(Connected(), !PolicyJexaScIsConnectionError(c.code));
   }
   for (int code : {1, 3, 4, 5, 6, 38, 40, 46, 47, 100}) {
      EXPECT_TRUE(PolicyJexaScIsConnectionError(code)) << code;
   }
   for (int code : {0, 2, 7, 20, 37, 39}) {
      EXPECT_FALSE(PolicyJexaScIsConnectionError(code)) << code;
   }

   /* Code 30 by the instance's flags. */
   const struct {
      int32_t flags;
      int status;
      bool message;
   } flags[] = {{0, 0, false}, {1, 21, true}, {2, 22, true}, {4, 23, false}};
   for (const auto &f : flags) {
      char *message = nullptr;
      EXPECT_EQ(PolicyHandleJexaScError(policy_, 30, false, f.flags, &message), f.status);
      EXPECT_EQ(message != nullptr, f.message) << f.flags;
      if (f.flags == 2) {
         char *expired = PolicyExpirationMessage(policy_, false);
         EXPECT_STREQ(message, expired);
         free(expired);
      }
      free(message);
   }

   /* A password change demanded of an activated machine sets its policy effect. */
   for (bool pending : {true, false}) {
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_NEEDS_ACTIVATION, pending ? 1 : 0,
                                     POLICY_PROP_NEEDS_PW_CHANGE, 0, POLICY_PROP_END),
                0);
      char *message = nullptr;
      EXPECT_EQ(PolicyHandleJexaScError(policy_, 14, false, 0, &message), 26);
      free(message);
      bool effect = !pending;
      ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_NEEDS_PW_CHANGE, &effect,
                                     POLICY_PROP_END),
                0);
      EXPECT_EQ(effect, !pending);
   }
}

TEST_F(PolicyServerTest, ALostServerIsToleratedWhileTheCacheIsValid)
{
   /* A packed session of an earlier open, then a server that is gone. */
   Open();
   std::string packed = Get("metadata/session");
   ASSERT_NE(packed.find("sid-1"), std::string::npos);
   PolicyServerEndSession(policy_);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_SESSION, packed.c_str(), POLICY_PROP_END),
             0);
   server_.Stop();

   LogCapture log;
   char *message = nullptr;
   EXPECT_EQ(PolicyServerStartSession(policy_, &message), 0);
   EXPECT_EQ(message, nullptr);
   EXPECT_TRUE(log.Has("PolicyHandleJexaScError: Suppressed jexasc error 38 because cache is "
                       "still valid."));
   ASSERT_NE(policy_->session, nullptr);
   EXPECT_STREQ(policy_->session->sessionId, "sid-1");
   EXPECT_FALSE(Connected());

   /* The cache ran out an hour ago. */
   PolicyServerEndSession(policy_);
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_CACHE_MINUTES, 60, POLICY_PROP_CACHE_EXPIRE,
                                  Policy_GetCurrentTimeSec() - 3600, POLICY_PROP_SESSION,
                                  packed.c_str(), POLICY_PROP_END),
             0);
   EXPECT_EQ(PolicyServerStartSession(policy_, &message), 27);
   std::string text = Message(&message);
   EXPECT_NE(text.find("has been unable to contact its Jexa Management Server for 2 hour(s)"),
             std::string::npos)
      << text;
}

TEST_F(PolicyServerTest, ARefreshIsCommittedOnlyWhenTheServerAnswered)
{
   Open();
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_UPDATE_FREQUENCY, 60, POLICY_PROP_END), 0);
   std::string answers = std::string("{") + kOpen +
                         ", 'policySetRetrieve': [0, 'policySet.updateFrequency = \"7\"\\n"
                         "policySet.hotFix.enabled = \"1\"\\n', '', {'instType': 2, "
                         "'authType': 2, 'useInstanceLimit': 0, 'instanceLimit': 0, "
                         "'usePerUserInstanceLimit': 0, 'perUserInstanceLimit': 0, "
                         "'mvmtExpirationType': 0, 'mvmtExpirationStart': i64(0), "
                         "'mvmtExpirationEnd': i64(0), 'mvmtExpirationReserved': i64(0)}],"
                         " 'instanceInfo': [0, " +
                         InstanceInfo(1 << 16, 3600) + "]}";
   ASSERT_TRUE(server_.Answer(answers));
   char *message = nullptr;
   LogCapture log;
   EXPECT_EQ(PolicyServerGetAllPolicies(policy_, &message), 0) << (message ? message : "")
                                                               << log.Text();
   free(message);
   EXPECT_EQ(Get("policySet/updateFrequency"), "7");
   EXPECT_EQ(Get("policySet/activation/auth"), "token");
   EXPECT_EQ(Get("policySet/authentication/auth"), "password");
   bool reset = false;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_PASSWORD_RESET, &reset, POLICY_PROP_END),
             0);
   EXPECT_TRUE(reset);
   int64_t validTill = 0;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_VALID_TILL, &validTill, POLICY_PROP_END),
             0);
   EXPECT_GE(validTill, Policy_GetCurrentTimeSec() + 3590);
   std::vector<std::string> requests = server_.Requests();
   ASSERT_EQ(requests.size(), 2u);
   EXPECT_EQ(requests[0], "jexa.policySetRetrieve ['sid-1', 'p-1', 'i-1', 0]");
   EXPECT_EQ(requests[1], "jexa.instanceInfo ['sid-1', 'i-1']");

   /* A server that is gone: the transaction is discarded, the cached set stays. */
   server_.Stop();
   EXPECT_EQ(PolicyServerGetAllPolicies(policy_, &message), 0);
   free(message);
   EXPECT_EQ(Get("policySet/updateFrequency"), "7");
   EXPECT_FALSE(Connected());
   EXPECT_TRUE(Vmdb_NotInTransaction(Policy_GetVmdbCtx(policy_)));

   /* A server that refuses the set: nothing of the failed refresh is kept. */
   Restart();
   ASSERT_TRUE(server_.Answer("{'policySetRetrieve': [0, '', '', {'instType': 7, 'authType': 2,"
                              " 'useInstanceLimit': 0, 'instanceLimit': 0,"
                              " 'usePerUserInstanceLimit': 0, 'perUserInstanceLimit': 0,"
                              " 'mvmtExpirationType': 0, 'mvmtExpirationStart': i64(0),"
                              " 'mvmtExpirationEnd': i64(0), 'mvmtExpirationReserved': i64(0)}]}"));
   EXPECT_EQ(PolicyServerGetAllPolicies(policy_, &message), 16);
   EXPECT_NE(Message(&message).find("An internal error occured while retrieving the policies"),
             std::string::npos);
   EXPECT_EQ(Get("policySet/updateFrequency"), "7");
}

TEST_F(PolicyServerTest, APoolAddressIsWrittenToTheFirstAdapterWithoutOne)
{
   Open();
   struct Case {
      const char *adapters;     /* configuration lines */
      const char *answer;       /* instanceGetMACAddress */
      int result;
      const char *written;      /* ethernet0.address afterwards; NULL none */
      size_t requests;
   } cases[] = {
      {"ethernet0.present = \"TRUE\"\n", "[0, '00:50:56:3f:00:01']", 0, "00:50:56:3f:00:01", 1},
      {"ethernet0.present = \"TRUE\"\n", "[24]", 0, nullptr, 1},
      {"ethernet0.present = \"TRUE\"\n", "[0, '00:50:56:3f:00:1ff']", 19, nullptr, 1},
      {"ethernet0.present = \"TRUE\"\n", "[0, '00:50:56:3f:00']", 19, nullptr, 1},
      {"ethernet0.present = \"TRUE\"\nethernet0.address = \"00:50:56:00:00:09\"\n"
       "ethernet1.present = \"TRUE\"\n",
       "[0, '00:50:56:3f:00:02']", 0, "00:50:56:00:00:09", 0},
   };
   std::string base = TestSupport_ReadFile(config_);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.answer);
      ASSERT_TRUE(TestSupport_WriteFile(config_, base + c.adapters));
      std::string before = TestSupport_ReadFile(config_);
      ASSERT_TRUE(server_.Answer(std::string("{'instanceGetMACAddress': ") + c.answer + "}"));
      char *mac = nullptr;
      char *message = nullptr;
      EXPECT_EQ(PolicySetMACAddress(policy_, config_.c_str(), nullptr, nullptr, ring_, &mac,
                                    &message),
                c.result);
      std::string text = Message(&message);
      EXPECT_EQ(server_.Requests().size(), c.requests);
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, config_.c_str(), 0));
      char *address = Dictionary_GetStringFmt(dict, nullptr, "ethernet0.address");
      char *type = Dictionary_GetStringFmt(dict, nullptr, "ethernet0.addressType");
      char *second = Dictionary_GetStringFmt(dict, nullptr, "ethernet1.address");
      EXPECT_STREQ(address, c.written);
      EXPECT_EQ(second, nullptr);
      if (c.requests == 1 && c.written != nullptr) {
         EXPECT_STREQ(type, "static");
         EXPECT_STREQ(mac, c.written);
      } else {
         EXPECT_EQ(mac, nullptr);
         if (c.written == nullptr) {
            EXPECT_EQ(TestSupport_ReadFile(config_), before);
         }
      }
      if (c.result != 0) {
         EXPECT_NE(text.find("MAC address"), std::string::npos) << text;
      }
      free(address);
      free(type);
      free(second);
      free(mac);
      Dictionary_Destroy(dict);
   }
}

TEST_F(PolicyServerTest, TheServerLearnsThisHostsNameAndFirstAddress)
{
   Open();
   ASSERT_TRUE(server_.Answer("{'instanceSetHostInfo': [0]}"));
   EXPECT_EQ(PolicyServerSetHostInfo(policy_, "i-1"), 0);
   std::vector<std::string> requests = server_.Requests();
   ASSERT_EQ(requests.size(), 1u);
   EXPECT_EQ(requests[0], "jexa.instanceSetHostInfo ['sid-1', 'i-1', " + PythonHostInfo() + "]");
}

TEST_F(PolicyServerTest, AServerManagedMachineAuthenticatesWithTheInstanceKey)
{
   for (const char *auth : {"none", "password"}) {
      SCOPED_TRACE(auth);
      TearDown();
      SetUp();
      std::string keyText = EncryptedMachine(auth);
      ASSERT_TRUE(server_.Answer("{'instanceGetStatus': [0, 0], 'instanceGetKey': [0, '" + keyText +
                                 "'], 'instanceVerify': [0]}"));
      PolicyAuthInfo *info = strcmp(auth, "password") == 0 ? Policy_AuthInfoNewPassword("pw")
                                                           : Policy_AuthInfoNew(0);
      char *message = nullptr;
      KeySafeUserRing *got = nullptr;
      EXPECT_EQ(PolicyAuthenticateMVM(policy_, config_.c_str(), ring_, info, 3,
                                      PolicyMvmTest_Progress, &progress_, &got, &message),
                0)
         << (message ? message : "");
      EXPECT_EQ(Message(&message), "");
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), got, 2), 0);
      KeySafeUserRing_Destroy(got);
      got = nullptr;
      std::vector<std::string> requests = server_.Requests();
      ASSERT_EQ(requests.size(), 3u);
      EXPECT_EQ(requests[1].rfind("jexa.instanceGetKey ['sid-1', ", 0), 0u) << requests[1];
      EXPECT_NE(Get("metadata/cache/instanceData"), "");

      /* Offline with a valid cache the kept instance key opens the machine. */
      server_.Stop();
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_SERVER_CONNECTED, 0, POLICY_PROP_END),
                0);
      EXPECT_EQ(PolicyAuthenticateMVM(policy_, config_.c_str(), ring_, info, 3,
                                      PolicyMvmTest_Progress, &progress_, &got, &message),
                0)
         << (message ? message : "");
      free(message);
      message = nullptr;
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), got, 2), 0);
      KeySafeUserRing_Destroy(got);
      got = nullptr;

      /* A wrong password refused by the server. */
      if (strcmp(auth, "password") == 0) {
         Restart();
         ASSERT_TRUE(server_.Answer("{'instanceGetStatus': [0, 0], 'instanceGetKey': [10]}"));
         EXPECT_EQ(PolicyAuthenticateMVM(policy_, config_.c_str(), ring_, info, 3,
                                         PolicyMvmTest_Progress, &progress_, &got, &message),
                   18);
         EXPECT_EQ(Message(&message),
                   PolicyMvmTest_Localized("@&!*@*@(msg.policy.authenticateMVM.badPassword)The password that "
                             "you entered is invalid."));
         EXPECT_EQ(got, nullptr);
      }
      Policy_AuthInfoFree(info);
   }
}

TEST_F(PolicyServerTest, InitializationOpensTheSessionAndRefreshesThePolicies)
{
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_UPDATE_FREQUENCY, 60, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   ASSERT_TRUE(server_.Answer(std::string("{") + kOpen +
                              ", 'policySetRetrieve': [0, 'policySet.updateFrequency = \"9\"\\n"
                              "', '', {'instType': 0, 'authType': 0, 'useInstanceLimit': 0,"
                              " 'instanceLimit': 0, 'usePerUserInstanceLimit': 0,"
                              " 'perUserInstanceLimit': 0, 'mvmtExpirationType': 0,"
                              " 'mvmtExpirationStart': i64(0), 'mvmtExpirationEnd': i64(0),"
                              " 'mvmtExpirationReserved': i64(0)}], 'instanceInfo': [0, " +
                              InstanceInfo(0, -1) + "]}"));
   char *message = nullptr;
   EXPECT_EQ(Policy_InitPolicies(policy_, nullptr, policyFile_.c_str(), ring_, obfuscation_,
                                 &message),
             0)
      << (message ? message : "");
   free(message);
   std::vector<std::string> requests = server_.Requests();
   ASSERT_EQ(requests.size(), 3u);
   EXPECT_EQ(requests[0], "jexa.openSession [10]");
   EXPECT_EQ(requests[2], "jexa.instanceInfo ['sid-1', 'i-1']");
   EXPECT_EQ(Get("policySet/updateFrequency"), "9");
   EXPECT_NE(Get("metadata/session").find("sid-1"), std::string::npos);
   EXPECT_TRUE(Connected());

   /* An activated instance that never contacts its server runs on its cached policies. */
   PolicyServerEndSession(policy_);
   EXPECT_EQ(server_.Requests(), std::vector<std::string>{"jexa.closeSession ['sid-1']"});
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_UPDATE_FREQUENCY, -1, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   EXPECT_EQ(Policy_InitPolicies(policy_, nullptr, policyFile_.c_str(), ring_, obfuscation_,
                                 &message),
             0);
   free(message);
   EXPECT_TRUE(server_.Requests().empty());
   EXPECT_EQ(policy_->session, nullptr);
}

TEST_F(PolicyServerTest, ActivationCreatesTheInstanceAndHandsTheMachineToTheRunTimeKeys)
{
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_PKG_CRYPTO, "encrypted",
                                  POLICY_PROP_RUNTIME_CRYPTO, "encrypted",
                                  POLICY_PROP_CURRENT_AUTH, "none", POLICY_PROP_POLICY_AUTH,
                                  "password", POLICY_PROP_SETUP_AUTH, "token",
                                  POLICY_PROP_NEEDS_ACTIVATION, 1, POLICY_PROP_INSTANCE_ID, "",
                                  POLICY_PROP_END),
             0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   ASSERT_EQ(PolicySetComponentEncryptionForRuntime(policy_, POLICY_COMPONENT_SIGNATURES), 0);
   /* The package is encrypted under the key the server holds for the instance. */
   std::string keyText = EncryptWithInstanceKey();
   Open();
   ASSERT_TRUE(server_.Answer("{'instanceCreate': [0, 'i-9', '" + keyText +
                              "'], 'instanceSetHostInfo': [0], 'instanceChangePassword': [0],"
                              " 'instanceInfo': [0, " +
                              InstanceInfo(0, -1) + "]}"));
   PolicyAuthInfo *activation = Policy_AuthInfoNewPassword("invite");
   PolicyAuthInfo *runtime = Policy_AuthInfoNewPassword("mine");
   KeySafeUserRing *keys = nullptr;
   char *message = nullptr;
   EXPECT_EQ(PolicyActivateMVM(policy_, config_.c_str(), ring_, activation, runtime,
                               PolicyMvmTest_Progress, &progress_, &keys, &message),
             0)
      << (message ? message : "");
   free(message);
   std::vector<std::string> requests = server_.Requests();
   ASSERT_EQ(requests.size(), 4u);
   EXPECT_EQ(requests[0].rfind("jexa.instanceCreate ['sid-1', {type: 3, token: {token: "
                               "'invite'}}, 'p-1', '",
                               0),
             0u)
      << requests[0];
   EXPECT_EQ(requests[1].rfind("jexa.instanceSetHostInfo ['sid-1', 'i-9', ", 0), 0u);
   EXPECT_EQ(requests[2], "jexa.instanceChangePassword ['sid-1', 'i-9', '', 'mine']");
   EXPECT_EQ(requests[3], "jexa.instanceInfo ['sid-1', 'i-9']");
   EXPECT_EQ(Get("metadata/instanceid"), "i-9");
   EXPECT_EQ(Get("metadata/needsActivation"), "0");
   EXPECT_EQ(Get("metadata/currentAuthentication/auth"), "password");
   ASSERT_NE(keys, nullptr);
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys, 2), 0);
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys_, 2), 18);
   KeySafeUserRing_Destroy(keys);

   /* Offline, the run-time key kept under the user's password opens the machine. */
   server_.Stop();
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_SERVER_CONNECTED, 0, POLICY_PROP_END), 0);
   EXPECT_EQ(PolicyAuthenticateMVM(policy_, config_.c_str(), ring_, runtime, 3,
                                   PolicyMvmTest_Progress, &progress_, &keys, &message),
             0)
      << (message ? message : "");
   free(message);
   ASSERT_NE(keys, nullptr);
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys, 2), 0);
   KeySafeUserRing_Destroy(keys);
   Policy_AuthInfoFree(activation);
   Policy_AuthInfoFree(runtime);
}

TEST_F(PolicyServerTest, APasswordChangeGoesToTheServerAndReKeysTheKeptInstanceKey)
{
   std::string keyText = EncryptedMachine("password");
   ASSERT_TRUE(server_.Answer("{'instanceGetStatus': [0, 0], 'instanceGetKey': [0, '" + keyText +
                              "'], 'instanceChangePassword': [0]}"));
   PolicyAuthInfo *oldAuth = Policy_AuthInfoNewPassword("old");
   PolicyAuthInfo *newAuth = Policy_AuthInfoNewPassword("new");
   EXPECT_TRUE(Policy_CanChangePassword(policy_));
   bool rekey = true;
   char *message = nullptr;
   EXPECT_EQ(Policy_ChangePassword(policy_, oldAuth, newAuth, &rekey, &message), 0)
      << (message ? message : "");
   free(message);
   EXPECT_FALSE(rekey);
   std::vector<std::string> requests = server_.Requests();
   ASSERT_EQ(requests.size(), 3u);
   EXPECT_EQ(requests[1], "jexa.instanceGetKey ['sid-1', {type: 2, password: {password: 'old'}}, "
                          "'i-1']");
   EXPECT_EQ(requests[2], "jexa.instanceChangePassword ['sid-1', 'i-1', 'old', 'new']");

   /* The kept instance key now opens with the new password only. */
   KeySafeUserRing *keys = nullptr;
   EXPECT_EQ(PolicyServerGetKeyFromCache(policy_, newAuth, ring_, &keys), 0);
   ASSERT_NE(keys, nullptr);
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys, 2), 0);
   KeySafeUserRing_Destroy(keys);
   keys = nullptr;
   EXPECT_EQ(PolicyServerGetKeyFromCache(policy_, oldAuth, ring_, &keys), 18);
   EXPECT_EQ(keys, nullptr);

   /* A server that refuses the old password changes nothing. */
   ASSERT_TRUE(server_.Answer("{'instanceGetStatus': [0, 0], 'instanceGetKey': [10]}"));
   EXPECT_EQ(Policy_ChangePassword(policy_, oldAuth, newAuth, &rekey, &message), 18);
   EXPECT_NE(Message(&message).find("The credentials that you entered are invalid."),
             std::string::npos);
   EXPECT_EQ(PolicyServerGetKeyFromCache(policy_, newAuth, ring_, &keys), 0);
   KeySafeUserRing_Destroy(keys);
   Policy_AuthInfoFree(oldAuth);
   Policy_AuthInfoFree(newAuth);
}

}  // namespace
