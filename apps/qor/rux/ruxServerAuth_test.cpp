/*
 * ruxServerAuth_test.cpp --
 *
 *    Authentication and credentials against independent references:
 *    requests signed by Python's hmac (SHA-256, keyed with the machine
 *    key's bytes) through the real transport on an encrypted machine,
 *    the keyed hash against RFC 4231, value texts against coreutils
 *    base64, and credentials encrypted as a client does under the key
 *    that opcode 83 returned, forwarded as the name-and-password block.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../../../tests/net/childProcess.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "file/file.h"
#include "misc/base64.h"
#include "qor/rux/ruxServerAuth.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

std::string
Hex(const uint8_t *bytes, size_t length)
{
   std::string out;
   char two[3];
   for (size_t i = 0; i < length; i++) {
      snprintf(two, sizeof two, "%02x", bytes[i]);
      out += two;
   }
   return out;
}

std::vector<uint8_t>
FromHex(const std::string &hex)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
   }
   return out;
}

/* The output of a shell command, its last newline removed. */
std::string
Shell(const std::string &command)
{
   std::string out;
   FILE *p = popen(command.c_str(), "r");
   if (p == nullptr) {
      return out;
   }
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
      out.append(buffer, n);
   }
   pclose(p);
   if (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

/* Fills the trailer (session id, sequence) and signs with Python's hmac under keyHex. */
void
Sign(std::vector<uint8_t> &m, const std::string &keyHex, uint32_t idLow, uint32_t idHigh,
     uint32_t sequence)
{
   uint32_t trailer = RuxServer_TrailerOffset(m.data());
   RuxServerMsg_PutU32(m.data(), trailer, idLow);
   RuxServerMsg_PutU32(m.data(), trailer + 4, idHigh);
   RuxServerMsg_PutU32(m.data(), trailer + 8, sequence);
   std::string digest =
      Shell("python3 -c 'import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
          "bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest())' " +
          keyHex + " " + Hex(m.data(), trailer + 12));
   std::vector<uint8_t> d = FromHex(digest);
   ASSERT_EQ(d.size(), 32u);
   memcpy(m.data() + trailer + 12, d.data(), 32);
}

class RuxAuthTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      ServerUp(true);
      RuxServer_ForgetAnonAccount();
   }
   void TearDown() override
   {
      RuxServer_OverrideOpcode(84, nullptr, 0);
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      RuxServer_ForgetAnonAccount();
      Poll_Exit();
      Config_SetFile(nullptr);
      Config_Exit();
   }
   /* Loads a machine whose configuration has a key; its bytes in hex. */
   std::string EncryptedMachine()
   {
      const CryptoCipher *aes = nullptr;
      CryptoKey *key = nullptr;
      EXPECT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      EXPECT_EQ(CryptoKey_Generate(aes, &key), 0);
      char *text = nullptr;
      size_t length = 0;
      EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
      CryptoKey_Release(key);
      std::string path = root_.path("vm.qor");
      EXPECT_TRUE(TestSupport_WriteFile(
         path, std::string("config.version = \"8\"\ndataFileKey = \"") + text + "\"\n"));
      Mem_WipeFree(text, length);
      EXPECT_TRUE(Config_Load(path.c_str()));
      const uint8_t *bytes = nullptr;
      size_t n = 0;
      EXPECT_NE(Config_GetCryptoKey(), nullptr);
      CryptoKey_GetBytes(Config_GetCryptoKey(), &bytes, &n);
      return Hex(bytes, n);
   }

   TempRoot root_;
   RunningVm vm_;
};

/* A connection read by the transport (header, body, checks) as a client's would be. */
struct TransportConnection : PairConnection {
   TransportConnection() : PairConnection(true)
   {
      SockConn_SetErrorFn(conn->socket, RuxServer_OnSocketError, conn);
      RuxServer_ReadNextHeader(conn);
   }
   std::vector<uint8_t> Exchange(const std::vector<uint8_t> &m)
   {
      EXPECT_EQ(send(peer, m.data(), m.size(), 0), (ssize_t)m.size());
      return Read();
   }
};

TEST_F(RuxAuthTest, SignedRequestsPassAndABadDigestLeavesTheSequence)
{
   std::string key = EncryptedMachine();
   TransportConnection tc;
   const uint32_t AUTH = RUX_REQFLAG_SIGNED;

   /* The session id, any id in the trailer: the sequence starts at 5. */
   std::vector<uint8_t> m = Request(174, 1, {}, 1, AUTH);
   Sign(m, key, 0, 0, 5);
   std::vector<uint8_t> reply = tc.Exchange(m);
   ASSERT_EQ(reply.size(), 59u);
   EXPECT_EQ(Error(reply), 0u);
   uint32_t lo = RuxServerMsg_GetU32(reply.data(), 51);
   uint32_t hi = RuxServerMsg_GetU32(reply.data(), 55);
   EXPECT_TRUE(lo != 0 || hi != 0);
   EXPECT_TRUE(tc.conn->authenticated);

   struct {
      const char *what;
      uint32_t opcode;
      uint32_t sequence;
      bool wrongId;
      bool flip;
      uint32_t error;
   } steps[] = {
      {"next in sequence", 5, 6, false, false, RUX_E_UNRECOGNIZED_COMMAND},
      {"a flipped byte", 5, 7, false, true, RUX_E_AUTHENTICATION_FAIL},
      {"the same number again", 5, 7, false, false, RUX_E_UNRECOGNIZED_COMMAND},
      {"another session id", 5, 8, true, false, RUX_E_AUTHENTICATION_FAIL},
      {"174 with another id", 174, 8, true, false, 0},
      {"a number skipped", 5, 10, false, false, RUX_E_AUTHENTICATION_FAIL},
   };
   uint32_t cookie = 10;
   for (const auto &s : steps) {
      SCOPED_TRACE(s.what);
      m = Request(s.opcode, ++cookie, {1, 2, 3, 4}, 1, AUTH);
      Sign(m, key, s.wrongId ? lo + 1 : lo, hi, s.sequence);
      if (s.flip) {
         m[52] ^= 0x40;
      }
      reply = tc.Exchange(m);
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), s.error);
   }
   /* Not authenticated at all: 10000, exempt opcodes too. */
   reply = tc.Exchange(Request(174, 99));
   EXPECT_EQ(Error(reply), RUX_E_INVALID_MESSAGE_HEADER);
}

TEST_F(RuxAuthTest, TheKeyedHashMeetsRfc4231)
{
   struct {
      std::string key, data, digest;
   } vectors[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
   };
   const CryptoKeyedHash *hmac = nullptr;
   ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-256", &hmac), 0);
   for (const auto &v : vectors) {
      uint8_t out[32];
      ASSERT_EQ(CryptoKeyedHash_Compute(hmac, v.key.data(), v.key.size(), v.data.data(),
                                        v.data.size(), out, sizeof out),
                0);
      EXPECT_EQ(Hex(out, sizeof out), v.digest);
   }
}

TEST_F(RuxAuthTest, ValueTextsAgreeWithBase64AndBadEscapesDoNotDecode)
{
   char *t = RuxText_Encode(3, "abc", false);
   EXPECT_STREQ(t, "YWJj");
   free(t);
   t = RuxText_Encode(3, "abc", true);
   EXPECT_STREQ(t, "aYWJj");
   free(t);
   std::string sample = "name with spaces\tand \"quotes\" 'too'\r\n\\";
   t = RuxText_Encode(sample.size(), sample.data(), false);
   EXPECT_EQ(t, Shell("python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' " +
                      Hex((const uint8_t *)sample.data(), sample.size()) + " | base64 -w0"));
   size_t length = 0;
   uint8_t *back = RuxText_Decode(t, false, &length);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(std::string((char *)back, length), sample);
   free(back);
   free(t);
   for (const char *bad : {"YWJj\\", "YW\\8Jj", "YW\\0Jj", "Y*Jj"}) {
      EXPECT_EQ(RuxText_Decode(bad, false, &length), nullptr) << bad;
   }
   /* Escapes decode: a space in the Base64 text is "\4" (then skipped as a blank). */
   back = RuxText_Decode("YW\\4Jj", false, &length);
   ASSERT_NE(back, nullptr);
   EXPECT_EQ(std::string((char *)back, length), "abc");
   free(back);
   char *s = RuxText_DecodeString("aYWJj");
   EXPECT_STREQ(s, "abc");
   free(s);
   EXPECT_EQ(RuxText_DecodeString("YWJj"), nullptr);
   char *name = nullptr, *password = nullptr;
   char *cred = RuxCred_Encode("user", nullptr);
   ASSERT_TRUE(RuxCred_Decode(cred, &name, &password));
   EXPECT_STREQ(name, "user");
   EXPECT_STREQ(password, "");
   free(cred);
   free(name);
   free(password);
}

std::vector<uint8_t> captured;

RuxError
Capture(RuxServerRequest *request, const uint8_t *message)
{
   captured.assign(message, message + RuxServerMsg_GetU32(message, 6));
   EXPECT_EQ(request->credentialState, (uint32_t)RUX_CREDSTATE_ATTACHED);
   return 0;
}

/* The client's side: the record sealed under the key, in Base64 with its NUL. */
std::vector<uint8_t>
Seal(CryptoKey *key, const std::vector<uint8_t> &record)
{
   const CryptoKeyedHash *sha1 = nullptr;
   EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &sha1), 0);
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   EXPECT_EQ(CryptoKey_EncryptWithMAC(key, sha1, record.data(), record.size(), &sealed,
                                      &sealedLength),
             0);
   char *text = nullptr;
   EXPECT_TRUE(Base64_EasyEncode(sealed, sealedLength, &text));
   std::vector<uint8_t> block(text, text + strlen(text) + 1);
   free(text);
   free(sealed);
   return block;
}

std::vector<uint8_t>
Record(const std::string &name, const std::string &password)
{
   std::vector<uint8_t> r = Words({(uint32_t)name.size(), (uint32_t)password.size()});
   r.insert(r.end(), name.begin(), name.end());
   r.push_back(0);
   r.insert(r.end(), password.begin(), password.end());
   r.push_back(0);
   return r;
}

TEST_F(RuxAuthTest, ACredentialUnderTheSessionKeyIsForwardedAsNameAndPassword)
{
   RuxServer_OverrideOpcode(84, Capture, RUX_OP_FORWARD);
   PairConnection pc(true);
   /* Type 1 before any session key: 3001. */
   Deliver(pc.conn, Request(84, 1, {}, 1, 0, 1, {'x', 0}));
   EXPECT_EQ(Error(pc.Read()), RUX_E_UNRECOGNIZED_COMMAND);

   /* Opcode 83: 70 bytes are too short, 71 with kind 1 give the key. */
   std::vector<uint8_t> body(16, 0);
   body.push_back(1);
   body.push_back(0);
   body.push_back(0);
   Deliver(pc.conn, Request(83, 2, body));
   EXPECT_EQ(Error(pc.Read()), RUX_E_INVALID_MESSAGE_BODY);
   body.push_back(0);
   Deliver(pc.conn, Request(83, 3, body));
   std::vector<uint8_t> reply = pc.Read();
   ASSERT_GE(reply.size(), 67u);
   EXPECT_EQ(Error(reply), 0u);
   uint32_t keyLength = RuxServerMsg_GetU32(reply.data(), 59);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 63), 1u);
   ASSERT_EQ(reply.size(), 67u + keyLength);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Import((const char *)reply.data() + 67, keyLength, nullptr, &key), 0);

   Deliver(pc.conn, Request(84, 4, Words({7}), 1, 0, 1, Seal(key, Record("alice", "s3cret"))));
   EXPECT_EQ(RuxServer_CountPending(), 1);   /* the capture keeps it pending */
   ASSERT_FALSE(captured.empty());
   uint32_t credLength = RuxServerMsg_GetU32(captured.data(), 18);
   const uint8_t *block = captured.data() + 51 + 4;
   EXPECT_EQ(RuxServerMsg_GetU32(block, 0), 5u);
   EXPECT_EQ(RuxServerMsg_GetU32(block, 4), 6u);
   std::string text((const char *)block + 8);
   EXPECT_EQ(credLength, text.size() + 9);
   EXPECT_EQ(RuxServerMsg_GetU32(captured.data(), 6), 51u + 4u + credLength);
   char *name = nullptr, *password = nullptr;
   ASSERT_TRUE(RuxCred_Decode(text.c_str(), &name, &password));
   EXPECT_STREQ(name, "alice");
   EXPECT_STREQ(password, "s3cret");
   Util_ZeroFreeString(name);
   Util_ZeroFreeString(password);

   struct {
      const char *what;
      std::vector<uint8_t> cred;
      uint32_t error;
   } bad[] = {
      {"a 7-byte record", Seal(key, std::vector<uint8_t>(7, 1)), RUX_E_INVALID_MESSAGE_BODY},
      {"lengths past the record", Seal(key, Words({100, 0, 0})), RUX_E_INVALID_MESSAGE_BODY},
      {"no NUL at the stated length", Seal(key, Words({1, 0, 0x4141})), RUX_E_INVALID_ARG},
      {"an empty name", Seal(key, Record("", "pw")), RUX_E_GUEST_USER_PERMISSIONS},
      {"no NUL at the end", {'Y', 'W', 'J', 'j'}, RUX_E_INVALID_MESSAGE_HEADER},
      {"not Base64", {'*', '*', 0}, RUX_E_INVALID_MESSAGE_HEADER},
   };
   uint32_t cookie = 10;
   for (const auto &b : bad) {
      SCOPED_TRACE(b.what);
      captured.clear();
      Deliver(pc.conn, Request(84, ++cookie, {}, 1, 0, 1, b.cred));
      reply = pc.Read();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), b.error);
      EXPECT_TRUE(captured.empty());
   }
   CryptoKey_Release(key);
}

TEST_F(RuxAuthTest, TheAnonymousAccount)
{
   RuxServer_OverrideOpcode(84, Capture, RUX_OP_FORWARD);
   PairConnection pc(true);
   struct {
      const char *what;
      bool allowed;
      const char *name;
      uint32_t type;
      uint32_t error;
   } cases[] = {
      {"not allowed", false, "guest", 0, RUX_E_ANON_GUEST_OPERATIONS_PROHIBITED},
      {"no account", true, "", 2, RUX_E_MISSING_ANON_GUEST_ACCOUNT},
      {"type 3", true, "guest", 3, RUX_E_LOGIN_TYPE_NOT_SUPPORTED},
      {"type 9", true, "guest", 9, RUX_E_LOGIN_TYPE_NOT_SUPPORTED},
      {"the account", true, "guest", 0, 0},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetBool(c.allowed, "rux.anonGuestOperations");
      Config_SetString(c.name, "rux.anonGuestAccount.name");
      Config_SetString("pw", "rux.anonGuestAccount.password");
      RuxServer_ForgetAnonAccount();
      captured.clear();
      Deliver(pc.conn, Request(84, ++cookie, {}, 1, 0, c.type));
      if (c.error != 0) {
         EXPECT_EQ(Error(pc.Read()), c.error);
         continue;
      }
      ASSERT_FALSE(captured.empty());
      EXPECT_EQ(RuxServerMsg_GetU32(captured.data(), 47), 1u);   /* now type 1 */
      char *name = nullptr, *password = nullptr;
      ASSERT_TRUE(RuxCred_Decode((const char *)captured.data() + 51 + 8, &name, &password));
      EXPECT_STREQ(name, "guest");
      EXPECT_STREQ(password, "pw");
      free(name);
      free(password);
   }
}

}  // namespace
