/*
 * sslSock_test.cpp --
 *
 *    TLS handshakes of SSL socket records against "openssl s_server" on
 *    127.0.0.1 with certificates made for the test: trusted, pinned by
 *    thumbprint, issued for another host, expired, untrusted; the problem
 *    bits and verdict of each, the record's I/O states, thumbprints, the
 *    error text's bounds and the chain engine's trust bits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certFixture.h"
#include "childProcess.h"
#include "platform/platError.h"
#include "platform/platSocket.h"
#include "platform/platTrust.h"
#include "ssl/ssl.h"
#include "ssl/sslCertChain.h"
#include "ssl/sslSock.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"
#include "tlsFixture.h"

namespace {

/* Problem bits as the check reports them. */
const uint64_t NAME = SSL_PROBLEM_LOW(0x2);
// An expired leaf reports this bit together with ELEMENT_TIME, and an untrusted one pairs
// UNTRUSTED_ROOT with ELEMENT_UNTRUSTED_ROOT, so the expected masks below name both of a pair.
const uint64_t TIME = SSL_PROBLEM_LOW(0x4);
const uint64_t UNTRUSTED_ROOT = SSL_PROBLEM_LOW(0x80);
const uint64_t PARTIAL_CHAIN = SSL_PROBLEM_LOW(0x80000000);
const uint64_t ELEMENT_TIME = SSL_PROBLEM_LOW(0x400000);
const uint64_t ELEMENT_UNTRUSTED_ROOT = SSL_PROBLEM_LOW(0x8000000);

// Used to hand a pin over in lower case. The cast to unsigned char matters because tolower is
// undefined for negative values other than EOF, which a plain char above 127 can be.
std::string
Lower(std::string s)
{
   for (char &c : s) {
      c = (char)tolower((unsigned char)c);
   }
   return s;
}

/* A certificate file's DER bytes, read through the binding. */
std::vector<uint8_t>
LoadDer(const std::string &path)
{
   // Stays empty when the file cannot be opened or holds no PEM certificate, so callers have to
   // treat an empty result as a failed load, as Mask does.
   std::vector<uint8_t> der;
   BIO *bio = BIO_new_file(path.c_str(), "r");
   X509 *cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
   if (cert != nullptr) {
      // With a null output i2d_X509 only returns the encoded length. The second call writes the
      // bytes and moves the pointer it is given past them, which is why it gets the copy p.
      int n = i2d_X509(cert, nullptr);
      der.resize((size_t)n);
      unsigned char *p = der.data();
      i2d_X509(cert, &p);
      X509_free(cert);
   }
   if (bio != nullptr) {
      BIO_free(bio);
   }
   return der;
}

class SslSockTest : public TlsFixture {
protected:
   void TearDown() override
   {
      // The server was started with certificate files under the temporary root, so it ends before
      // the base class removes that root.
      server_.reset();
      TlsFixture::TearDown();
   }

   /* Starts s_server with a certificate; the port it listens on. */
   int StartServer(const std::string &cert, const std::string &key)
   {
      // Port 0 lets the system pick a free port, which s_server then names in its ACCEPT line.
      // With -naccept 1 the process serves a single connection, so each handshake needs a server
      // of its own.
      server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
         "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
         "-naccept", "1"});
      EXPECT_TRUE(server_->Started());
      return PortOfLine(server_->WaitForLine("ACCEPT"));
   }

   /* A record over a new connection to the server (owning its socket). */
   SSLSock *ConnectTo(int port)
   {
      PlatSocket s = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
      EXPECT_GE(s, 0);
      EXPECT_EQ(PlatSocket_ConnectIPv4(s, PLAT_INADDR_LOOPBACK, (uint16_t)port), 0);
      // Passing true gives the record the socket, so SSLSock_Free closes it and the tests never
      // close it themselves.
      return SSLSock_Alloc(s, true);
   }

   /* One handshake against a server with cert/key, checked into check. */
   bool Handshake(const std::string &cert, const std::string &key, SSLCheckRecord *check)
   {
      // Covers the life of one connection: start the server, connect, handshake, free the record,
      // stop the server. Only the verdict and whatever was written into check outlive the call;
      // tests that need the record afterwards do these steps by hand.
      int port = StartServer(cert, key);
      EXPECT_GT(port, 0);
      SSLSock *sock = ConnectTo(port);
      bool ok = check != nullptr ? SSLSock_ConnectChecked(sock, check) : SSLSock_Connect(sock);
      SSLSock_Free(sock);
      server_.reset();
      return ok;
   }

   // Runs the certificate check directly on the DER bytes, with no server or handshake, and
   // returns the raw problem mask. The record starts zeroed, so apart from the host name nothing
   // is preset.
   uint64_t Mask(const std::string &cert, const char *host)
   {
      std::vector<uint8_t> der = LoadDer(cert);
      EXPECT_FALSE(der.empty());
      SSLCheckRecord check = {};
      strcpy(check.hostName, host);
      return SSLCheckWithWindows(der.data(), (int32_t)der.size(), &check);
   }

   // At most one server is kept; starting another replaces it.
   std::unique_ptr<ChildProcess> server_;
};

TEST_F(SslSockTest, ProblemBitsOfEachCertificate)
{
   // Masks are compared for equality, so an extra bit fails a case just as a missing one does. For
   // the expired and untrusted certificate the values 0x4, 0x80, 0x400000 and 0x8000000 combine to
   // 0x8400084 inside SSL_PROBLEM_LOW.
   struct Case {
      const char *what;
      std::string cert;
      const char *host;
      uint64_t mask;
   } cases[] = {
      {"trusted", certs_.leafCert, "localhost", 0},
      {"trusted, name in other case", certs_.leafCert, "LOCALHOST", 0},
      {"trusted, no name check", certs_.leafCert, "", 0},
      {"another host", certs_.leafCert, "otherhost", NAME},
      {"expired", certs_.expiredCert, "localhost", TIME | ELEMENT_TIME},
      {"untrusted", certs_.selfCert, "localhost", UNTRUSTED_ROOT | ELEMENT_UNTRUSTED_ROOT},
      {"expired and untrusted", certs_.selfExpiredCert, "localhost",
       TIME | UNTRUSTED_ROOT | ELEMENT_TIME | ELEMENT_UNTRUSTED_ROOT},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Mask(c.cert, c.host), c.mask) << c.what;
   }
   /* Without the CA in the store the issuer is unknown. */
   PlatTrust_SetStorePath((root_->path() + "/no-such-store").c_str());
   // The same leaf gave 0 in the table above. A missing issuer is reported as a partial chain and
   // not as an untrusted root. This comes last because the store path stays changed until TearDown
   // resets it.
   EXPECT_EQ(Mask(certs_.leafCert, "localhost"), PARTIAL_CHAIN) << "no trust store";
}

TEST_F(SslSockTest, ATrustedCertificateIsAcceptedAndCarriesData)
{
   int port = StartServer(certs_.leafCert, certs_.leafKey);
   SSLSock *sock = ConnectTo(port);
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   // Asserted rather than expected, since the writes and reads below make sense only on an
   // accepted connection.
   ASSERT_TRUE(SSLSock_ConnectChecked(sock, &check));
   EXPECT_EQ(check.failed, 0);
   EXPECT_EQ(check.selfSigned, 0);
   EXPECT_STREQ(check.errorText, "");
   // The thumbprint is filled in on success too, not just for a refused certificate.
   EXPECT_EQ(std::string(check.thumbprint), CertFixture::Fingerprint(certs_.leafCert));
   EXPECT_EQ(sock->sslActive, 1);
   // 14 characters and the newline make 15 bytes. The newline ends the line that WaitForLine looks
   // for in the server's output.
   ASSERT_EQ(SSLSock_Write(sock, "hello over tls\n", 15), 15);
   EXPECT_EQ(server_->WaitForLine("hello over tls"), "hello over tls");

   /* Nothing to read yet on a non-blocking socket: would-block, SSL error 2. */
   ASSERT_EQ(PlatSocket_SetNonBlocking(sock->socket, true), 0);
   char buf[16];
   EXPECT_EQ(SSLSock_Read(sock, buf, sizeof buf), -1);
   EXPECT_EQ(PlatError_GetLast(), SSLSOCK_ERROR_WOULD_BLOCK);
   EXPECT_EQ(sock->lastSSLError, SSLSOCK_SSL_ERROR_WANT_READ);
   EXPECT_EQ(SSLSock_Pending(sock), 0);
   SSLSock_Free(sock);
}

TEST_F(SslSockTest, APinnedThumbprintAcceptsAnUntrustedCertificate)
{
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   std::string pin = Lower(CertFixture::Fingerprint(certs_.selfCert));
   // A SHA-1 digest has 20 bytes: 40 hex digits and 19 separators give 59 characters.
   ASSERT_EQ(pin.size(), 59u);
   strcpy(check.thumbprint, pin.c_str());
   EXPECT_TRUE(Handshake(certs_.selfCert, certs_.selfKey, &check));
   EXPECT_EQ(check.failed, 0);
   // The pin changes the verdict, not the finding: the certificate is still reported as
   // self-signed while failed stays 0 and no text is written.
   EXPECT_EQ(check.selfSigned, 1);
   EXPECT_STREQ(check.errorText, "");
   // A thumbprint supplied by the caller keeps counting as the caller's after the check.
   EXPECT_EQ(check.thumbprintIsResult, 0);
}

TEST_F(SslSockTest, ACertificateForAnotherHostIsRefused)
{
   SSLCheckRecord check = {};
   // The name compared is the one in the record, not the loopback address the socket connected to.
   strcpy(check.hostName, "otherhost");
   EXPECT_FALSE(Handshake(certs_.leafCert, certs_.leafKey, &check));
   EXPECT_EQ(check.failed, 1);
   EXPECT_NE(strstr(check.errorText, "another host name"), nullptr) << check.errorText;
   // A refused certificate still leaves its thumbprint in the record, which is what lets a caller
   // pin it later.
   EXPECT_EQ(std::string(check.thumbprint), CertFixture::Fingerprint(certs_.leafCert));
}

TEST_F(SslSockTest, AnExpiredCertificateIsRefused)
{
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   EXPECT_FALSE(Handshake(certs_.expiredCert, certs_.expiredKey, &check));
   EXPECT_EQ(check.failed, 1);
   EXPECT_NE(strstr(check.errorText, "expired"), nullptr) << check.errorText;
}

TEST_F(SslSockTest, AnUntrustedCertificateIsRefused)
{
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   // The certificate is the one the pinning test accepts; here the record carries no thumbprint,
   // so it is refused.
   EXPECT_FALSE(Handshake(certs_.selfCert, certs_.selfKey, &check));
   EXPECT_EQ(check.failed, 1);
   EXPECT_EQ(check.selfSigned, 1);
   EXPECT_NE(strstr(check.errorText, "not trusted"), nullptr) << check.errorText;
}

TEST_F(SslSockTest, AnExpiredUntrustedCertificateIsRefusedNamingBothProblems)
{
   SSLCheckRecord check = {};
   EXPECT_FALSE(Handshake(certs_.selfExpiredCert, certs_.selfExpiredKey, &check));
   EXPECT_EQ(check.failed, 1);
   std::string text = check.errorText;
   // The heading is 47 characters long, colon included. The two searches after it leave the order
   // of the problems open.
   EXPECT_EQ(text.compare(0, 47, "The certificate of the server was not accepted:"), 0) << text;
   EXPECT_NE(text.find("expired"), std::string::npos) << text;
   EXPECT_NE(text.find("not trusted"), std::string::npos) << text;
}

TEST_F(SslSockTest, AThumbprintLeftByAFailedCheckPinsNothing)
{
   // One record goes through all three handshakes on purpose, because the thumbprint and its flag
   // must carry over from one to the next.
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   EXPECT_FALSE(Handshake(certs_.selfCert, certs_.selfKey, &check));
   EXPECT_EQ(check.thumbprintIsResult, 1);
   /* The same record again: the thumbprint it holds is the check's, not the caller's. */
   EXPECT_FALSE(Handshake(certs_.selfCert, certs_.selfKey, &check));
   /* The caller pins it (for instance after the user accepted it). */
   check.thumbprintIsResult = 0;
   // Certificate and thumbprint are the same as in the refused call before; only the cleared flag
   // turns the stored text into a pin.
   EXPECT_TRUE(Handshake(certs_.selfCert, certs_.selfKey, &check));
}

TEST_F(SslSockTest, AHandshakeWithoutACheckRecordStillVerifies)
{
   // A null record makes Handshake take SSLSock_Connect instead of SSLSock_ConnectChecked.
   EXPECT_FALSE(Handshake(certs_.selfCert, certs_.selfKey, nullptr));
   EXPECT_FALSE(Handshake(certs_.expiredCert, certs_.expiredKey, nullptr));
   /* A loopback peer is held to "localhost". */
   EXPECT_TRUE(Handshake(certs_.leafCert, certs_.leafKey, nullptr));
}

TEST_F(SslSockTest, AFailedRecordRefusesAllIO)
{
   // Handshake is not used here because it frees the record, and this test needs the record after
   // its failure.
   int port = StartServer(certs_.selfCert, certs_.selfKey);
   SSLSock *sock = ConnectTo(port);
   SSLCheckRecord check = {};
   ASSERT_FALSE(SSLSock_ConnectChecked(sock, &check));
   EXPECT_EQ(sock->failed, 1);
   char buf[4];
   // A record that never had a handshake passes bytes through in plain, as the next test shows. A
   // failed one must therefore refuse explicitly, or data meant for TLS would go out unencrypted.
   EXPECT_EQ(SSLSock_Read(sock, buf, sizeof buf), -1);
   EXPECT_EQ(PlatError_GetLast(), SSLSOCK_ERROR_FAILED);
   EXPECT_EQ(SSLSock_Write(sock, "x", 1), -1);
   EXPECT_EQ(PlatError_GetLast(), SSLSOCK_ERROR_FAILED);
   SSLSock_Free(sock);
}

TEST_F(SslSockTest, FreeingANonOwningRecordLeavesTheSocketOpen)
{
   int pair[2];
   // A local socket pair is enough, since ownership has nothing to do with TLS.
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   SSLSock *plain = SSLSock_Alloc(pair[0], false);
   EXPECT_EQ(SSLSock_Write(plain, "ab", 2), 2);
   char buf[2];
   EXPECT_EQ(read(pair[1], buf, 2), 2);
   EXPECT_EQ(SSLSock_Free(plain), 0);
   // F_GETFD fails on a descriptor that is not open, so any other answer than -1 shows that the
   // socket survived.
   EXPECT_NE(fcntl(pair[0], F_GETFD), -1);

   SSLSock *owning = SSLSock_Alloc(pair[0], false);
   // Ownership can be taken after the allocation; the record was made with false and still closes
   // the socket when freed.
   SSLSock_SetOwnsSocket(owning);
   EXPECT_EQ(SSLSock_Free(owning), 0);
   EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
   // Only the far end is left to close, because the owning record has already closed pair[0].
   close(pair[1]);
}

TEST_F(SslSockTest, ThumbprintsAreOpenSSLsSha1Fingerprint)
{
   BIO *bio = BIO_new_file(certs_.leafCert.c_str(), "r");
   ASSERT_NE(bio, nullptr);
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   // Freed before the assertion on cert, so a failed parse does not leave the BIO behind.
   BIO_free(bio);
   ASSERT_NE(cert, nullptr);
   char text[SSL_THUMBPRINT_SIZE];
   ASSERT_TRUE(SSLCertThumbprint(cert, text, sizeof text));
   std::string expected = CertFixture::Fingerprint(certs_.leafCert);
   EXPECT_EQ(std::string(text), expected);
   char small[10];
   ASSERT_TRUE(SSLCertThumbprint(cert, small, sizeof small));
   // Ten bytes could hold nine characters, but the text is cut after a whole pair of digits: three
   // pairs with two separators take 8, and a fourth pair would need 11 plus the terminator.
   EXPECT_EQ(std::string(small), expected.substr(0, 8));

   SSLCertInfo *info = SSLCertInfo_Create(cert);
   ASSERT_NE(info, nullptr);
   EXPECT_EQ(std::string(info->thumbprint), expected);
   EXPECT_EQ(std::vector<uint8_t>(info->der, info->der + info->length),
             LoadDer(certs_.leafCert));
   // The info and the X509 are released separately, each by its own function.
   SSLCertInfo_Free(info);
   X509_free(cert);
}

TEST_F(SslSockTest, TheErrorTextStaysWithinItsField)
{
   SSLCheckRecord check = {};
   SSLCheckAppendText(&check, "first");
   // The first append writes the heading, and each problem follows on a line of its own after a
   // dash.
   EXPECT_STREQ(check.errorText, "The certificate of the server was not accepted:\n - first");
   std::string longText(600, 'x');
   SSLCheckAppendText(&check, longText.c_str());
   // 600 characters do not fit, so the text is cut at 511 and the terminator takes the 512th byte.
   // The next append finds no room and changes nothing.
   EXPECT_EQ(strlen(check.errorText), 511u);
   SSLCheckAppendText(&check, "more");
   EXPECT_EQ(strlen(check.errorText), 511u);
}

TEST_F(SslSockTest, VerificationErrorsBecomeTrustBits)
{
   // The mapping is not one to one: 9 and 10 share the time bit, so the error number cannot be
   // recovered from the trust bits.
   EXPECT_EQ(SSLCertChain_TrustBitsOf(0), CERT_TRUST_NO_ERROR);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(10), CERT_TRUST_IS_NOT_TIME_VALID);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(9), CERT_TRUST_IS_NOT_TIME_VALID);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(18), CERT_TRUST_IS_UNTRUSTED_ROOT);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(20), CERT_TRUST_IS_PARTIAL_CHAIN);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(23), CERT_TRUST_IS_REVOKED);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(7), CERT_TRUST_IS_NOT_SIGNATURE_VALID);
   EXPECT_EQ(SSLCertChain_TrustBitsOf(28), CERT_TRUST_IS_EXPLICIT_DISTRUST);
}

TEST_F(SslSockTest, ACertificateThatCannotBeDecodedHasNoChain)
{
   const uint8_t junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
   SSLCheckRecord check = {};
   strcpy(check.hostName, "localhost");
   // The result is exactly this value even though a host name is set, so no name problem is
   // reported beside it.
   EXPECT_EQ(SSLCheckWithWindows(junk, sizeof junk, &check), SSL_PROBLEM_NO_CHAIN);
   // False means refused. A problem without a wording of its own falls under the general text
   // checked next.
   EXPECT_FALSE(SSLCheckDescribe(junk, sizeof junk, &check));
   EXPECT_NE(strstr(check.errorText, "another problem"), nullptr) << check.errorText;
}

}  // namespace
