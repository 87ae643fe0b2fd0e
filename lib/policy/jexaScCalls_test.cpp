/*
 * jexaScCalls_test.cpp --
 *
 *    The management-server client's calls against the stand-in server of
 *    tests/jexaServer in a second process, over HTTP and over TLS with a
 *    certificate made by openssl: the requests the server logged, the
 *    results in the out records, the server's statuses, transport faults,
 *    list replies and the certificate pin.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <vector>

#include "jexaServer/jexaFakeServer.h"
#include "policy/jexaScInt.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

const char kServerInfo[] =
   "{'ldap': {'directoryAuth': 1, 'usesLDAP': 1, 'directoryFlag': 0, 'domain': 'corp.example'},"
   " 'serverVersion': 10}";

class JexaScCallsTest : public testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(JexaSc_Init(nullptr));
      ASSERT_TRUE(JexaFakeServer_Shared().Running());   /* afresh, or again after a stop */
      ASSERT_EQ(JexaSc_SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                     server_.port(), false, &session_),
                0);
   }
   void TearDown() override
   {
      JexaSc_FreeSession(session_);
   }

   /* Opens the session as "sid-1" and forgets the request. */
   void Open()
   {
      ASSERT_TRUE(server_.Answer(std::string("{'openSession': [0, 'sid-1', ") + kServerInfo +
                                 "]}"));
      int32_t version = JEXASC_PROTOCOL_VERSION;
      ASSERT_EQ(JexaSc_OpenSession(session_, &version), 0);
      server_.Requests();
   }

   /* The one request the server logged since the last look. */
   std::string Request()
   {
      std::vector<std::string> r = server_.Requests();
      return r.size() == 1 ? r[0] : "(" + std::to_string(r.size()) + " requests)";
   }

   TempRoot root_;
   /* The program's server (after a test stopped it, SetUp starts it again). */
   JexaFakeServer &server_ = JexaFakeServer_Shared();
   JexaScSession *session_ = nullptr;
};

TEST_F(JexaScCallsTest, OpeningStoresTheSessionAndTheServerInformation)
{
   /* Without a session id nothing is sent. */
   EXPECT_EQ(JexaSc_InstanceVerify(session_, "i-1"), 6);
   EXPECT_TRUE(server_.Requests().empty());

   ASSERT_TRUE(server_.Answer("{'openSession': [4, 12]}"));
   int32_t version = 10;
   EXPECT_EQ(JexaSc_OpenSession(session_, &version), 4);
   EXPECT_EQ(version, 12);
   EXPECT_EQ(session_->sessionId, nullptr);
   EXPECT_EQ(Request(), "jexa.openSession [10]");

   Open();
   EXPECT_STREQ(session_->sessionId, "sid-1");
   const JexaScServerInfo *info = JexaSc_ServerInfo(session_);
   EXPECT_EQ(info->directoryAuth, 1);
   EXPECT_EQ(info->usesLDAP, 1);
   EXPECT_EQ(info->directoryFlag, 0);
   EXPECT_STREQ(info->domain, "corp.example");
   EXPECT_EQ(info->serverVersion, 10);

   /* A second open is refused before anything is sent, and the id is kept. */
   version = 10;
   EXPECT_EQ(JexaSc_OpenSession(session_, &version), 7);
   EXPECT_TRUE(server_.Requests().empty());
   EXPECT_STREQ(session_->sessionId, "sid-1");

   /* The session survives packing: another command calls without opening. */
   char *packed = JexaSc_SessionSerialize(session_);
   JexaScSession *other = JexaSc_SessionDeserialize(packed);
   free(packed);
   ASSERT_NE(other, nullptr);
   EXPECT_EQ(JexaSc_InstanceVerify(other, "i-9"), 0);
   EXPECT_EQ(Request(), "jexa.instanceVerify ['sid-1', 'i-9']");
   JexaSc_FreeSession(other);

   ASSERT_TRUE(server_.Answer("{}"));
   EXPECT_EQ(JexaSc_CloseSession(session_), 0);
   EXPECT_EQ(Request(), "jexa.closeSession ['sid-1']");
   EXPECT_EQ(session_->sessionId, nullptr);
}

TEST_F(JexaScCallsTest, CallsWithoutResultsSendTheirParametersInOrder)
{
   Open();
   JexaScIdName idName = {const_cast<char *>("t-1"), const_cast<char *>("Template")};
   JexaScPackage package = {const_cast<char *>("p-1"), const_cast<char *>("t-1"),
                            const_cast<char *>("Pkg"), 1, -2, (int64_t)1 << 40,
                            nullptr, 0, 1};
   JexaScAccessEntry entry = {const_cast<char *>("S-1-5"), const_cast<char *>("alice"), 0, 1, 3};
   JexaScUserData value = {const_cast<char *>("ignored"), const_cast<char *>("k"),
                           const_cast<char *>("v"), 1};
   JexaScAuthPolicy policy = {2, 3, 1, 5, 0, 0, 2, 100, 200, -1};
   JexaScHostInfo host = {const_cast<char *>("pc"), const_cast<char *>("10.0.0.2")};
   JexaScAuthToken *creds = JexaSc_AuthTokenNewCredentials("bob", "pw", "corp");
   JexaScAuthToken *password = JexaSc_AuthTokenNewPassword("old");
   JexaScAuthToken *token = JexaSc_AuthTokenNewToken("tk");
   const std::string pkg = "{uuid: 'p-1', templateId: 't-1', name: 'Pkg', usePkgValidDates: 1, "
                           "pkgValidFrom: i64(-2), pkgValidUntil: i64(1099511627776), key: '', "
                           "disabled: 0, preview: 1}";
   struct {
      const char *call;
      JexaScStatus (*run)(JexaScSession *, const void *);
      const void *arg;
      std::string logged;
   } cases[] = {
      {"registerTemplate",
       [](JexaScSession *s, const void *a) {
          return JexaSc_RegisterTemplate(s, static_cast<const JexaScIdName *>(a));
       },
       &idName, "['sid-1', {uuid: 't-1', name: 'Template'}]"},
      {"jexaDestroy", [](JexaScSession *s, const void *) { return JexaSc_JexaDestroy(s, "t-1"); },
       nullptr, "['sid-1', 't-1']"},
      {"jexaDestroyPreview",
       [](JexaScSession *s, const void *) { return JexaSc_JexaDestroyPreview(s, "t-2"); }, nullptr,
       "['sid-1', 't-2']"},
      {"packageCreate",
       [](JexaScSession *s, const void *a) {
          return JexaSc_PackageCreate(s, static_cast<const JexaScPackage *>(a));
       },
       &package, "['sid-1', " + pkg + "]"},
      {"packageUpdate",
       [](JexaScSession *s, const void *a) {
          return JexaSc_PackageUpdate(s, static_cast<const JexaScPackage *>(a));
       },
       &package, "['sid-1', " + pkg + "]"},
      {"accessAdd",
       [](JexaScSession *s, const void *a) {
          return JexaSc_AccessAdd(s, "t-1", static_cast<const JexaScAccessEntry *>(a));
       },
       &entry,
       "['sid-1', 't-1', {data: 'S-1-5', name: 'alice', type: 0, useInstanceLimit: 1, "
       "instanceLimit: 3}]"},
      {"accessRemove",
       [](JexaScSession *s, const void *) { return JexaSc_AccessRemove(s, "t-1", "S-1-5"); },
       nullptr, "['sid-1', 't-1', 'S-1-5']"},
      {"policySetStore",
       [](JexaScSession *s, const void *a) {
          return JexaSc_PolicySetStore(s, "t-1", "vm = 1", nullptr,
                                       static_cast<const JexaScAuthPolicy *>(a));
       },
       &policy,
       "['sid-1', 't-1', 'vm = 1', '', {instType: 2, authType: 3, useInstanceLimit: 1, "
       "instanceLimit: 5, usePerUserInstanceLimit: 0, perUserInstanceLimit: 0, "
       "mvmtExpirationType: 2, mvmtExpirationStart: i64(100), mvmtExpirationEnd: i64(200), "
       "mvmtExpirationReserved: i64(-1)}]"},
      {"policySetPublish",
       [](JexaScSession *s, const void *) { return JexaSc_PolicySetPublish(s, "t-1"); }, nullptr,
       "['sid-1', 't-1']"},
      {"userDataAddByJexa",
       [](JexaScSession *s, const void *a) {
          return JexaSc_UserDataAddByJexa(s, "t-1", static_cast<const JexaScUserData *>(a));
       },
       &value, "['sid-1', 't-1', {id: '', name: 'k', value: 'v', type: 1}]"},
      {"userDataAdd",
       [](JexaScSession *s, const void *a) {
          return JexaSc_UserDataAdd(s, "p-1", static_cast<const JexaScUserData *>(a));
       },
       &value, "['sid-1', 'p-1', {id: '', name: 'k', value: 'v', type: 1}]"},
      {"authenticateManager",
       [](JexaScSession *s, const void *a) {
          return JexaSc_AuthenticateManager(s, static_cast<const JexaScAuthToken *>(a));
       },
       creds, "['sid-1', {type: 1, ldap: {name: 'bob', password: 'pw', domain: 'corp'}}]"},
      {"authenticateManager",
       [](JexaScSession *s, const void *) { return JexaSc_AuthenticateManager(s, nullptr); },
       nullptr, "['sid-1', {type: 0}]"},
      {"instanceVerify",
       [](JexaScSession *s, const void *) { return JexaSc_InstanceVerify(s, "i-1"); }, nullptr,
       "['sid-1', 'i-1']"},
      {"instanceChangePassword",
       [](JexaScSession *s, const void *) {
          return JexaSc_InstanceChangePassword(s, "i-1", "old", "new");
       },
       nullptr, "['sid-1', 'i-1', 'old', 'new']"},
      {"instanceChangeCredentials",
       [](JexaScSession *s, const void *a) {
          return JexaSc_InstanceChangeCredentials(s, "i-1", static_cast<const JexaScAuthToken *>(a),
                                                  "new");
       },
       password, "['sid-1', 'i-1', {type: 2, password: {password: 'old'}}, 'new']"},
      {"instanceSetHostInfo",
       [](JexaScSession *s, const void *a) {
          return JexaSc_InstanceSetHostInfo(s, "i-1", static_cast<const JexaScHostInfo *>(a));
       },
       &host, "['sid-1', 'i-1', {hostname: 'pc', address: '10.0.0.2'}]"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.call);
      ASSERT_TRUE(server_.Answer(std::string("{'") + c.call + "': [0]}"));
      EXPECT_EQ(c.run(session_, c.arg), 0);
      EXPECT_EQ(Request(), std::string("jexa.") + c.call + " " + c.logged);
      /* The server's own status comes back as it is. */
      ASSERT_TRUE(server_.Answer(std::string("{'") + c.call + "': [27]}"));
      EXPECT_EQ(c.run(session_, c.arg), 27);
      server_.Requests();
   }
   ASSERT_TRUE(server_.Answer("{'instanceGetKey': [0, 'key-text']}"));
   char *key = nullptr;
   EXPECT_EQ(JexaSc_InstanceGetKey(session_, token, "i-1", &key), 0);
   EXPECT_STREQ(key, "key-text");
   free(key);
   EXPECT_EQ(Request(), "jexa.instanceGetKey ['sid-1', {type: 3, token: {token: 'tk'}}, 'i-1']");
   JexaSc_FreeAuthToken(creds);
   JexaSc_FreeAuthToken(password);
   JexaSc_FreeAuthToken(token);
}

TEST_F(JexaScCallsTest, ResultsReachTheOutRecords)
{
   Open();
   ASSERT_TRUE(server_.Answer(
      "{'packageInfo': [0, {'uuid': 'p-1', 'templateId': 't-1', 'name': 'Pkg',"
      " 'usePkgValidDates': 1, 'pkgValidFrom': i64(-5), 'pkgValidUntil': i64(1 << 40),"
      " 'key': 'k', 'disabled': 0, 'preview': 1}],"
      " 'sslCertsRetrieve': [0, '-----BEGIN CERTIFICATE-----'],"
      " 'instanceCreate': [0, 'i-7', 'key-7'],"
      " 'instanceGetStatus': [0, 5],"
      " 'instanceGetMACAddress': [0, '00:50:56:01:02:03'],"
      " 'policySetRetrieve': [0, 'vm', 'host', {'instType': 1, 'authType': 2,"
      "   'useInstanceLimit': 0, 'instanceLimit': 0, 'usePerUserInstanceLimit': 1,"
      "   'perUserInstanceLimit': 2, 'mvmtExpirationType': 1, 'mvmtExpirationStart': i64(7),"
      "   'mvmtExpirationEnd': i64(8), 'mvmtExpirationReserved': i64(9)}]}"));
   JexaScPackage package;
   EXPECT_EQ(JexaSc_PackageInfo(session_, "p-1", &package), 0);
   EXPECT_EQ(Request(), "jexa.packageInfo ['sid-1', 'p-1']");
   EXPECT_STREQ(package.templateId, "t-1");
   EXPECT_EQ(package.pkgValidFrom, -5);
   EXPECT_EQ(package.pkgValidUntil, (int64_t)1 << 40);
   EXPECT_STREQ(package.key, "k");
   EXPECT_EQ(package.preview, 1);
   JexaSc_FreePackage(&package);

   char *text = nullptr;
   EXPECT_EQ(JexaSc_SslCertsRetrieve(session_, &text), 0);
   EXPECT_STREQ(text, "-----BEGIN CERTIFICATE-----");
   free(text);

   JexaScAuthToken *token = JexaSc_AuthTokenNewToken("tk");
   char *instance = nullptr;
   char *key = nullptr;
   EXPECT_EQ(JexaSc_InstanceCreate(session_, token, "p-1", nullptr, &instance, &key), 0);
   EXPECT_STREQ(instance, "i-7");
   EXPECT_STREQ(key, "key-7");
   free(instance);
   free(key);
   JexaSc_FreeAuthToken(token);

   int32_t flags = 0;
   EXPECT_EQ(JexaSc_InstanceGetStatus(session_, "i-7", &flags), 0);
   EXPECT_EQ(flags, JEXASC_INSTANCE_REVOKED | JEXASC_INSTANCE_REPLACED);
   char *mac = nullptr;
   EXPECT_EQ(JexaSc_InstanceGetMACAddress(session_, "i-7", &mac), 0);
   EXPECT_STREQ(mac, "00:50:56:01:02:03");
   free(mac);

   char *vm = nullptr;
   char *host = nullptr;
   JexaScAuthPolicy policy;
   EXPECT_EQ(JexaSc_PolicySetRetrieve(session_, "p-1", "i-7", &vm, &host, &policy), 0);
   EXPECT_STREQ(vm, "vm");
   EXPECT_STREQ(host, "host");
   EXPECT_EQ(policy.perUserInstanceLimit, 2);
   EXPECT_EQ(policy.reserved, 9);
   free(vm);
   free(host);
   server_.Requests();

   /* A status other than 0 reads no results. */
   ASSERT_TRUE(server_.Answer("{'instanceGetStatus': [21, 'not', 'read']}"));
   EXPECT_EQ(JexaSc_InstanceGetStatus(session_, "i-8", &flags), 21);
   EXPECT_EQ(flags, -1);
}

TEST_F(JexaScCallsTest, InstanceInformationIsReadMemberByMember)
{
   Open();
   std::string info = "{'uuid': 'i-1', 'packageId': 'p-1', 'text1': 'a', 'templateId': 't-1',"
                      " 'text2a': '', 'text2b': '', 'text2c': '', 'number1': 1,"
                      " 'time1': i64(1), 'time2': i64(2), 'time3': i64(3), 'time4': i64(4),"
                      " 'number2': 2, 'usePkgValidDates': 1, 'pkgValidFrom': i64(10),"
                      " 'pkgValidUntil': i64(20), 'relativeExpiry': i64(-1), 'flags': 65536,";
   for (char c = 'a'; c <= 'f'; c++) {
      info += std::string(" 'text3") + c + "': '',";
   }
   info += " 'number3': 3, 'preview': 0,";
   for (char c = 'a'; c <= 'i'; c++) {
      info += std::string(" 'text4") + c + "': '" + c + "',";
   }
   info += "}";
   ASSERT_TRUE(server_.Answer("{'instanceInfo': [0, " + info + "]}"));
   JexaScInstanceInfo record;
   EXPECT_EQ(JexaSc_InstanceInfo(session_, "i-1", &record), 0);
   EXPECT_STREQ(record.templateId, "t-1");
   EXPECT_EQ(record.times[3], 4);
   EXPECT_EQ(record.relativeExpiry, -1);
   EXPECT_EQ(record.flags, JEXASC_INSTANCE_PASSWORD_RESET);
   EXPECT_STREQ(record.text4[8], "i");
   JexaSc_FreeInstanceInfo(&record);

   /* A 64-bit member of 4 bytes, a missing member: 2 and nothing handed out. */
   const char *bad[] = {"'time2': i64(2)", "'flags': 65536,"};
   const char *with[] = {"'time2': raw(b'\\x02\\0\\0\\0')", ""};
   for (size_t i = 0; i < 2; i++) {
      std::string broken = info;
      broken.replace(broken.find(bad[i]), strlen(bad[i]), with[i]);
      ASSERT_TRUE(server_.Answer("{'instanceInfo': [0, " + broken + "]}"));
      EXPECT_EQ(JexaSc_InstanceInfo(session_, "i-1", &record), 2) << bad[i];
      EXPECT_EQ(record.uuid, nullptr);
      EXPECT_EQ(record.packageId, nullptr);
   }
}

TEST_F(JexaScCallsTest, ListRepliesAndTheirCounts)
{
   Open();
   const char entry[] = "{'data': 'S-1', 'name': 'g', 'type': 1, 'useInstanceLimit': 0,"
                        " 'instanceLimit': 0}";
   const char value[] = "{'id': 'u1', 'name': 'n', 'value': 'v', 'type': 0}";
   ASSERT_TRUE(server_.Answer(std::string("{'accessQuery': [0, 2, ") + entry + ", " + entry +
                              "], 'userDataList': [0, 1, " + value +
                              "], 'userDataListByJexa': [0, 0]}"));
   JexaScAccessEntry *entries = nullptr;
   int32_t count = 0;
   EXPECT_EQ(JexaSc_AccessQuery(session_, "t-1", 1, &entries, &count), 0);
   EXPECT_EQ(Request(), "jexa.accessQuery ['sid-1', 't-1', 1]");
   ASSERT_EQ(count, 2);
   EXPECT_STREQ(entries[1].data, "S-1");
   EXPECT_EQ(entries[1].type, 1);
   JexaSc_FreeNameValueArray(entries, count);

   JexaScUserData *values = nullptr;
   EXPECT_EQ(JexaSc_UserDataList(session_, "p-1", &values, &count), 0);
   ASSERT_EQ(count, 1);
   EXPECT_STREQ(values[0].id, "u1");
   EXPECT_STREQ(values[0].value, "v");
   JexaSc_FreeUserDataArray(values, count);

   values = reinterpret_cast<JexaScUserData *>(1);
   EXPECT_EQ(JexaSc_UserDataListByJexa(session_, "t-1", &values, &count), 0);
   EXPECT_EQ(values, nullptr);
   EXPECT_EQ(count, 0);

   /* A count beyond the items the reply holds is refused before anything is made. */
   ASSERT_TRUE(server_.Answer(std::string("{'accessQuery': [0, 3, ") + entry + ", " + entry +
                              "], 'userDataList': [0, 2147483647]}"));
   entries = reinterpret_cast<JexaScAccessEntry *>(1);
   EXPECT_EQ(JexaSc_AccessQuery(session_, "t-1", 1, &entries, &count), 2);
   EXPECT_EQ(entries, nullptr);
   EXPECT_EQ(JexaSc_UserDataList(session_, "p-1", &values, &count), 2);
   EXPECT_EQ(values, nullptr);
   /* A record that cannot be read. */
   ASSERT_TRUE(server_.Answer("{'accessQuery': [0, 1, {'data': 'S-1'}]}"));
   EXPECT_EQ(JexaSc_AccessQuery(session_, "t-1", 1, &entries, &count), 2);
   EXPECT_EQ(entries, nullptr);
}

TEST_F(JexaScCallsTest, FaultsAndRepliesThatCannotBeRead)
{
   Open();
   struct {
      const char *answer;
      JexaScStatus status;
      const char *log;
   } cases[] = {
      {"['not a status']", 2, nullptr},
      {"[]", 2, nullptr},
      {"Fault(3, 'no such method')", 38, "no such method"},
      {"'close'", 41, "Empty reply from server"},
      {"'oversize'", 42, "over the size limit"},
      {"'garbage'", 5, "could not be parsed"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.answer);
      ASSERT_TRUE(server_.Answer(std::string("{'instanceVerify': ") + c.answer + "}"));
      LogCapture log;
      EXPECT_EQ(JexaSc_InstanceVerify(session_, "i-1"), c.status);
      if (c.log != nullptr) {
         EXPECT_TRUE(log.Has(c.log)) << log.Text();
      }
   }
   /* A result of the wrong type: 2, and the out strings are cleared. */
   ASSERT_TRUE(server_.Answer("{'instanceCreate': [0, 'i-1', 7]}"));
   char *instance = reinterpret_cast<char *>(1);
   char *key = reinterpret_cast<char *>(1);
   EXPECT_EQ(JexaSc_InstanceCreate(session_, nullptr, "p-1", "k", &instance, &key), 2);
   EXPECT_EQ(instance, nullptr);
   EXPECT_EQ(key, nullptr);
   /* Missing arguments: 5 and nothing sent. */
   server_.Requests();
   EXPECT_EQ(JexaSc_InstanceVerify(session_, nullptr), 5);
   EXPECT_EQ(JexaSc_PackageInfo(session_, "p", nullptr), 5);
   EXPECT_EQ(JexaSc_InstanceVerify(nullptr, "i"), 5);
   JexaScAuthToken incomplete = {JEXASC_TOKEN_PASSWORD, nullptr, nullptr, nullptr, nullptr};
   EXPECT_EQ(JexaSc_AuthenticateManager(session_, &incomplete), 5);
   EXPECT_TRUE(server_.Requests().empty());

   /*
    * A parameter the library refuses (text that is not UTF-8) ends the call
    * before anything is sent: the new password never goes out in the old
    * one's place.
    */
   {
      LogCapture log;
      EXPECT_EQ(JexaSc_InstanceChangePassword(session_, "i-1", "\xff\xfe", "new"), 5);
      EXPECT_TRUE(log.Has("could not build the parameters")) << log.Text();
      EXPECT_TRUE(server_.Requests().empty());
   }

   /* No server listening any more: unreachable. */
   server_.Stop();
   EXPECT_EQ(JexaSc_InstanceVerify(session_, "i-1"), 38);
}

/* A self-signed certificate and its key made by openssl in dir. */
bool
MakeCertificate(const std::string &dir)
{
   std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                     " -keyout '" + dir + "/key.pem' -out '" + dir + "/jexa.crt' -days 2"
                     " -subj /CN=jexa.test >/dev/null 2>&1";
   return system(cmd.c_str()) == 0;
}

std::vector<uint8_t>
Sha1Of(const std::string &path)
{
   std::string cmd = "sha1sum '" + path + "'";
   FILE *p = popen(cmd.c_str(), "r");
   char line[256] = "";
   if (p != nullptr) {
      if (fgets(line, sizeof line, p) == nullptr) {
         line[0] = '\0';
      }
      pclose(p);
   }
   std::vector<uint8_t> bytes;
   for (size_t i = 0; i < 40 && line[i] != '\0'; i += 2) {
      bytes.push_back((uint8_t)strtoul(std::string(line + i, 2).c_str(), nullptr, 16));
   }
   return bytes;
}

TEST(JexaScTls, APinnedCertificateIsVerifiedAndItsChangeStopsEveryCall)
{
   ASSERT_TRUE(JexaSc_Init(nullptr));
   TempRoot root;
   ASSERT_TRUE(MakeCertificate(root.path()));
   JexaFakeServer server;
   ASSERT_TRUE(server.Start(root.path(), root.path("jexa.crt"), root.path("key.pem")));
   std::string cert = root.path("jexa.crt");
   std::vector<uint8_t> hash = Sha1Of(cert);
   ASSERT_EQ(hash.size(), 20u);

   /* Pinned: the peer must chain to the file. */
   JexaScSession *pinned = nullptr;
   ASSERT_EQ(JexaSc_SessionCreate(cert.c_str(), hash.data(), 20, nullptr, nullptr, nullptr,
                                  "127.0.0.1", server.port(), true, &pinned),
             0);
   ASSERT_TRUE(server.Answer(std::string("{'openSession': [0, 'sid-t', ") + kServerInfo +
                             "], 'instanceVerify': [0]}"));
   int32_t version = 10;
   EXPECT_EQ(JexaSc_OpenSession(pinned, &version), 0);
   EXPECT_EQ(JexaSc_InstanceVerify(pinned, "i-1"), 0);
   EXPECT_EQ(server.Requests().size(), 2u);

   /* Without a pin the peer is not verified. */
   JexaScSession *plain = nullptr;
   ASSERT_EQ(JexaSc_SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                  server.port(), true, &plain),
             0);
   version = 10;
   EXPECT_EQ(JexaSc_OpenSession(plain, &version), 0);
   server.Requests();

   /* A pin to another certificate: the peer fails verification. */
   TempRoot other;
   ASSERT_TRUE(MakeCertificate(other.path()));
   std::string otherCert = other.path("jexa.crt");
   std::vector<uint8_t> otherHash = Sha1Of(otherCert);
   JexaScSession *wrong = nullptr;
   ASSERT_EQ(JexaSc_SessionCreate(otherCert.c_str(), otherHash.data(), 20, nullptr, nullptr,
                                  nullptr, "127.0.0.1", server.port(), true, &wrong),
             0);
   version = 10;
   EXPECT_EQ(JexaSc_OpenSession(wrong, &version), 38);
   server.Requests();

   /* The pinned file changed by one byte: 39 from every call, nothing sent. */
   std::string text = TestSupport_ReadFile(cert);
   text[text.size() / 2] ^= 1;
   ASSERT_TRUE(TestSupport_WriteFile(cert, text));
   EXPECT_EQ(JexaSc_InstanceVerify(pinned, "i-1"), 39);
   EXPECT_EQ(JexaSc_CloseSession(pinned), 39);
   char *out = nullptr;
   EXPECT_EQ(JexaSc_SslCertsRetrieve(pinned, &out), 39);
   EXPECT_TRUE(server.Requests().empty());
   JexaSc_FreeSession(pinned);
   JexaSc_FreeSession(plain);
   JexaSc_FreeSession(wrong);
}

}  // namespace
