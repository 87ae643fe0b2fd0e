/*
 * jexaScSession_test.cpp --
 *
 *    Tests of the management-server client's records and binding: packed
 *    sessions in both layouts, status texts, authentication tokens, the
 *    certificate pin against sha1sum, and the library load (a directory
 *    layout, the system's copy, a library that lacks an entry point).
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/jexaScInt.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "user/utilKiosk.h"

namespace {

std::string
Packed(const std::vector<std::string> &fields)
{
   std::vector<const char *> list;
   for (const std::string &f : fields) {
      list.push_back(f.c_str());
   }
   char *text = Util_EncodeStringList(list.data(), list.size());
   std::string r = text;
   free(text);
   return r;
}

std::vector<std::string>
OlderFields()
{
   return {"JexaSessV1:pq", "sid", "http://h:1/jexa/xmlrpc", "", "", "0", "", "", "", "1", "0",
           "corp", "1", "3", "4"};
}

TEST(JexaScSession, ASessionSurvivesPackingWithHashesAndEmptyStrings)
{
   const uint8_t hash[20] = {0x23, 0, 0xff, 0x23};
   JexaScSession *s = nullptr;
   ASSERT_EQ(JexaSc_SessionNew("/p/jexa.crt", hash, 20, "", nullptr, nullptr,
                               "https://h#1:443/jexa/xmlrpc", &s),
             0);
   s->sessionId = strdup("");
   s->serverInfo = {1, 1, 0, strdup("co#rp##"), 11, -3, 7};
   char *text = JexaSc_SessionSerialize(s);
   ASSERT_NE(text, nullptr);
   std::string packed = text;
   EXPECT_EQ(packed.find('\0'), std::string::npos);
   size_t escapes = 0;
   for (size_t at = packed.find("#23"); at != std::string::npos; at = packed.find("#23", at + 1)) {
      escapes++;
   }
   EXPECT_EQ(escapes, 4u);   /* one per '#' of the url and the domain */
   JexaScSession *back = JexaSc_SessionDeserialize(text);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(back->sessionId, nullptr);
   EXPECT_STREQ(back->url, "https://h#1:443/jexa/xmlrpc");
   EXPECT_STREQ(back->caCertPath, "/p/jexa.crt");
   ASSERT_EQ(back->certHashLength, 20);
   EXPECT_EQ(memcmp(back->certHash, hash, 20), 0);
   EXPECT_EQ(back->clientCertPath, nullptr);
   EXPECT_STREQ(back->serverInfo.domain, "co#rp##");
   EXPECT_EQ(back->serverInfo.directoryAuth, 1);
   EXPECT_EQ(back->serverInfo.usesLDAP, 1);
   EXPECT_EQ(back->serverInfo.directoryFlag, 0);
   EXPECT_EQ(back->serverInfo.serverVersion, 11);
   EXPECT_EQ(back->serverInfo.reserved1, -3);
   EXPECT_EQ(back->serverInfo.reserved2, 7);
   EXPECT_FALSE(back->connected);
   char *again = JexaSc_SessionSerialize(back);
   EXPECT_STREQ(again, text);
   free(again);
   free(text);
   JexaSc_FreeSession(back);
   JexaSc_FreeSession(s);
   EXPECT_EQ(JexaSc_SessionSerialize(nullptr), nullptr);
}

TEST(JexaScSession, TheTwoLayoutsAndTheirFieldCounts)
{
   std::vector<std::string> older = OlderFields();
   JexaScSession *s = JexaSc_SessionDeserialize(Packed(older).c_str());
   ASSERT_NE(s, nullptr);
   EXPECT_EQ(s->serverInfo.serverVersion, 10);
   EXPECT_STREQ(s->sessionId, "sid");
   EXPECT_STREQ(s->serverInfo.domain, "corp");
   JexaSc_FreeSession(s);

   struct {
      const char *what;
      std::vector<std::string> fields;
   } refused[] = {
      {"older tag with 16 fields", [] { auto f = OlderFields(); f.push_back("12"); return f; }()},
      {"current tag with 15 fields", [] { auto f = OlderFields(); f[0] = "JexaSessV2:pq"; return f; }()},
      {"another tag", [] { auto f = OlderFields(); f[0] = "JexaSessV3:pq"; return f; }()},
      {"a hash that does not decode", [] { auto f = OlderFields(); f[4] = "**"; return f; }()},
      {"no url", [] { auto f = OlderFields(); f[2] = ""; f[3] = "/c"; return f; }()},
   };
   for (const auto &r : refused) {
      LogCapture log;
      EXPECT_EQ(JexaSc_SessionDeserialize(Packed(r.fields).c_str()), nullptr) << r.what;
      EXPECT_TRUE(log.Has("JexaSc_SessionDeserialize")) << r.what;
   }
   EXPECT_EQ(JexaSc_SessionDeserialize(""), nullptr);
   EXPECT_EQ(JexaSc_SessionDeserialize(nullptr), nullptr);
}

TEST(JexaScSession, AStoredKeyPasswordIsReadButNeverPackedAgain)
{
   std::vector<std::string> fields = OlderFields();
   fields[0] = "JexaSessV2:pq";
   fields[7] = "/k/client.key";
   fields[8] = "s3cret";
   fields.push_back("12");
   JexaScSession *s = JexaSc_SessionDeserialize(Packed(fields).c_str());
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s->clientKeyPassword, "s3cret");
   EXPECT_EQ(s->serverInfo.serverVersion, 12);
   char *text = JexaSc_SessionSerialize(s);
   size_t count = 0;
   char **back = Util_DecodeStringList(text, &count);
   ASSERT_EQ(count, 16u);
   EXPECT_STREQ(back[7], "/k/client.key");
   EXPECT_STREQ(back[8], "");
   EXPECT_EQ(std::string(text).find("s3cret"), std::string::npos);
   for (size_t i = 0; i < count; i++) {
      free(back[i]);
   }
   free(back);
   free(text);
   JexaSc_FreeSession(s);
}

TEST(JexaScSession, NewSessionsRefuseIncompleteArguments)
{
   const uint8_t hash[20] = {};
   JexaScSession *s = reinterpret_cast<JexaScSession *>(1);
   struct {
      const char *ca;
      const uint8_t *hash;
      const char *key;
      const char *password;
      const char *url;
   } cases[] = {
      {"/c.crt", nullptr, nullptr, nullptr, "u"},
      {nullptr, nullptr, nullptr, "pw", "u"},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(JexaSc_SessionNew(c.ca, c.hash, 20, nullptr, c.key, c.password, c.url, &s), 5);
      EXPECT_EQ(s, nullptr);
   }
   EXPECT_EQ(JexaSc_SessionNew(nullptr, hash, 20, nullptr, nullptr, nullptr, "u", nullptr), 5);
   EXPECT_EQ(JexaSc_SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "h", 0, false, &s),
             5);
   JexaSc_FreeSession(nullptr);
}

TEST(JexaScStatus, TextsAndMessagesOfEveryRow)
{
   for (int code = 0; code < JEXASC_STATUS_COUNT; code++) {
      const char *msg = JexaSc_ErrorMsg(code);
      const char *text = JexaSc_ErrorText(code);
      ASSERT_NE(msg, nullptr) << code;
      std::string id = "@&!*@*@(msg.jexasc.status." + std::to_string(code) + ")";
      EXPECT_EQ(std::string(msg).rfind(id, 0), 0u) << code;
      EXPECT_STREQ(text, msg + id.size()) << code;
   }
   EXPECT_EQ(JexaSc_ErrorMsg(47), nullptr);
   EXPECT_EQ(JexaSc_ErrorText(47), nullptr);
   EXPECT_EQ(JexaSc_ErrorText(-1), nullptr);
   EXPECT_STREQ(JexaScRowText("Plain row (no marker)."), "Plain row (no marker).");
   EXPECT_STREQ(JexaScRowText("@&!*@*@x(id)text"), "@&!*@*@x(id)text");
}

TEST(JexaScTokens, TokensNeedTheirStrings)
{
   JexaScAuthToken *creds = JexaSc_AuthTokenNewCredentials("u", "p", nullptr);
   JexaScAuthToken *password = JexaSc_AuthTokenNewPassword("p");
   JexaScAuthToken *token = JexaSc_AuthTokenNewToken("t");
   for (JexaScAuthToken *t : {creds, password, token}) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(JexaSc_AuthTokenCheck(t), 0);
   }
   EXPECT_EQ(JexaSc_AuthTokenNewCredentials("u", nullptr, "d"), nullptr);
   EXPECT_EQ(JexaSc_AuthTokenNewPassword(nullptr), nullptr);
   EXPECT_EQ(JexaSc_AuthTokenNewToken(nullptr), nullptr);
   EXPECT_EQ(JexaSc_AuthTokenCheck(nullptr), 0);
   free(creds->user);
   creds->user = nullptr;
   EXPECT_EQ(JexaSc_AuthTokenCheck(creds), 5);
   JexaScAuthToken odd = {9, nullptr, nullptr, nullptr, nullptr};
   LogCapture log;
   EXPECT_EQ(JexaSc_AuthTokenCheck(&odd), 5);
   EXPECT_TRUE(log.Has("unknown token type 9"));
   JexaSc_FreeAuthToken(creds);
   JexaSc_FreeAuthToken(password);
   JexaSc_FreeAuthToken(token);
}

/* The SHA-1 of a file as sha1sum prints it. */
std::string
Sha1sum(const std::string &path)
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
   return std::string(line, strcspn(line, " "));
}

std::vector<uint8_t>
FromHex(const std::string &hex)
{
   std::vector<uint8_t> bytes;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
   }
   return bytes;
}

TEST(JexaScPin, TheFileMustMatchItsSha1)
{
   TempRoot root;
   std::string cert = root.path("jexa.crt");
   ASSERT_TRUE(TestSupport_WriteFile(cert, std::string(3000, 'c')));
   std::vector<uint8_t> hash = FromHex(Sha1sum(cert));
   ASSERT_EQ(hash.size(), 20u);
   EXPECT_EQ(JexaScCheckCertFile(cert.c_str(), hash.data(), 20), 0);
   EXPECT_EQ(JexaScCheckCertFile(cert.c_str(), hash.data(), 19), 39);
   EXPECT_EQ(JexaScCheckCertFile(root.path("none").c_str(), hash.data(), 20), 39);
   ASSERT_TRUE(TestSupport_WriteFile(cert, std::string(2999, 'c') + "d"));
   LogCapture log;
   EXPECT_EQ(JexaScCheckCertFile(cert.c_str(), hash.data(), 20), 39);
   EXPECT_TRUE(log.Has("does not match its pinned hash"));
}

bool
CopyFile(const std::string &from, const std::string &to)
{
   std::string data = TestSupport_ReadFile(from);
   return !data.empty() && TestSupport_WriteFile(to, data);
}

TEST(JexaScBinding, TheLibraryIsFoundInADirectoryLayoutAndThroughTheSystem)
{
   TempRoot root;
   const std::string name = "libxmlrpc_client.so.3";
   std::string real = "/usr/lib/x86_64-linux-gnu/" + name;
   if (TestSupport_ReadFile(real).empty()) {
      GTEST_SKIP() << "no system client library";
   }
   ASSERT_EQ(system(("mkdir -p '" + root.path("lib/" + name) + "'").c_str()), 0);
   std::string copy = root.path("lib/" + name + "/" + name);
   ASSERT_TRUE(CopyFile(real, copy));
   void *found = JexaScLoadLibraryFromDirs(name.c_str(), root.path().c_str());
   ASSERT_NE(found, nullptr);
   char *path = Win32U_GetModuleFileName(found);
   EXPECT_STREQ(path, copy.c_str());
   free(path);
   PlatDynLib_Free(found);

   LogCapture log;
   void *system = JexaScLoadLibraryFromDirs(name.c_str(), root.path("empty").c_str());
   ASSERT_NE(system, nullptr);
   EXPECT_TRUE(log.Has("could not load '" + root.path("empty") + "/" + name + "'"));
   EXPECT_TRUE(log.Has("JexaScLoadLibraryFromDirs: trying"));
   PlatDynLib_Free(system);
   EXPECT_EQ(JexaScLoadLibraryFromDirs("libnothing-here.so.9", nullptr), nullptr);
}

TEST(JexaScBinding, AClientWithoutOneEntryPointNeverLoads)
{
   TempRoot root;
   ASSERT_TRUE(CopyFile(PQ_JEXA_STUB, root.path("libxmlrpc_client.so.3")));
   ASSERT_TRUE(JexaSc_Init(nullptr));
   for (int attempt = 0; attempt < 2; attempt++) {
      LogCapture log;
      testing::internal::CaptureStdout();
      EXPECT_FALSE(JexaScLoadXmlRpc(root.path().c_str()));
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find("xmlrpc_client_call2"), std::string::npos) << out;
      EXPECT_TRUE(log.Has("entry point xmlrpc_client_call2 not found"));
   }
   /* The table in use is left as it was. */
   EXPECT_NE(gJexaScXmlRpc.call2, nullptr);
   EXPECT_NE(gJexaScXmlRpc.envInit, nullptr);
}

TEST(JexaScBinding, ASuccessfulLoadHappensOnce)
{
   LogCapture log;
   ASSERT_TRUE(JexaSc_Init(nullptr));
   ASSERT_TRUE(JexaSc_Init(nullptr));
   std::string text = log.Text();
   size_t first = text.find("JexaSc_Init: loading");
   EXPECT_EQ(text.find("JexaSc_Init: loading", first == std::string::npos ? 0 : first + 1),
             std::string::npos);
   EXPECT_NE(gJexaScXmlRpc.call2, nullptr);
}

}  // namespace
