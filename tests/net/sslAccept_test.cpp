/*
 * sslAccept_test.cpp --
 *
 *    The server side of SSL socket records: a listener of the test hands
 *    each accepted socket to SSLSock_Accept with the process certificate
 *    installed under the product's directory, and "openssl s_client" and
 *    Python's ssl module complete a handshake, see that certificate and
 *    exchange bytes. Also the refusal without a certificate and the retry
 *    that follows, a handshake left half done on a non-blocking socket,
 *    the load through the authorization service's open (no sharing, read
 *    only) and the whole-file read under the load.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "certFixture.h"
#include "childProcess.h"
#include "misc/win32uRegistry.h"
#include "platform/platFile.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "platform/platSocket.h"
#include "productState/productState.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "ssl/sslSock.h"
#include "ssl/sockConn.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"

namespace fs = std::filesystem;

namespace {

/* A Python client: handshake without checks, the peer's SHA-1 fingerprint, one line each way. */
const char *const kPythonClient =
   "import hashlib, socket, ssl, sys\n"
   "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
   "ctx.check_hostname = False\n"
   "ctx.verify_mode = ssl.CERT_NONE\n"
   "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))),\n"
   "                    server_hostname='localhost')\n"
   "der = s.getpeercert(binary_form=True)\n"
   "print('FP ' + ':'.join('%02X' % b for b in hashlib.sha1(der).digest()), flush=True)\n"
   "s.sendall(b'ping\\n')\n"
   "data = b''\n"
   "while not data.endswith(b'\\n'):\n"
   "    chunk = s.recv(100)\n"
   "    if not chunk:\n"
   "        break\n"
   "    data += chunk\n"
   "print('GOT ' + data.decode().strip(), flush=True)\n";

std::string
ReadText(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

/* The first base64 line of a PEM certificate file. */
std::string
FirstPemLine(const std::string &path)
{
   std::istringstream in(ReadText(path));
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind("-----BEGIN", 0) == 0 && std::getline(in, line)) {
         return line;
      }
   }
   return "";
}

std::string
HostPath(const char *path)
{
   char *host = PlatPath_ToHost(path);
   std::string result = host != nullptr ? host : "";
   free(host);
   return result;
}

class SslAcceptTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      root_ = std::make_unique<TempRoot>();
      fs::create_directories(root_->path("certs"));
      ASSERT_TRUE(certs_.Make(root_->path("certs")));
      TestSupport_SetInstallPath("C:\\Pelqar");
      /* The binding forms the certificate paths from this root's installation. */
      SSL_Exit();
      SSL_Init(nullptr, nullptr, nullptr);
      SSL_SetCertificateRequired(true);
      ASSERT_TRUE(Sock_Init());
      certPath_ = HostPath(SSLGetFilePath(SSL_FILE_CERTIFICATE));
      keyPath_ = HostPath(SSLGetFilePath(SSL_FILE_PRIVATE_KEY));
      ASSERT_NE(certPath_.find(root_->path()), std::string::npos) << certPath_;
   }

   void TearDown() override
   {
      SSL_SetCertificateRequired(true);
      SSL_Exit();
      root_.reset();
   }

   void InstallCertificate()
   {
      fs::create_directories(fs::path(certPath_).parent_path());
      fs::copy_file(certs_.selfCert, certPath_, fs::copy_options::overwrite_existing);
      fs::copy_file(certs_.selfKey, keyPath_, fs::copy_options::overwrite_existing);
   }

   /* A listener on 127.0.0.1; its port. */
   int Listen()
   {
      listener_ = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
      EXPECT_GE(listener_, 0);
      EXPECT_EQ(PlatSocket_BindIPv4(listener_, PLAT_INADDR_LOOPBACK, 0), 0);
      EXPECT_EQ(PlatSocket_Listen(listener_, 4), 0);
      return PlatSocket_GetLocalPort(listener_);
   }

   /* The next connection, as a record that owns it; reads give up after 30 s. */
   SSLSock *AcceptOne()
   {
      PlatSocket s = PlatSocket_Accept(listener_);
      EXPECT_GE(s, 0);
      struct timeval limit = {30, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return SSLSock_Alloc(s, true);
   }

   /* A record over one end of a socket pair whose other end never speaks. */
   SSLSock *SilentPair()
   {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      peers_.push_back(fds[1]);
      EXPECT_EQ(PlatSocket_SetNonBlocking(fds[0], true), 0);
      return SSLSock_Alloc(fds[0], true);
   }

   void TearDownSockets()
   {
      for (int fd : peers_) {
         close(fd);
      }
      peers_.clear();
   }

   ~SslAcceptTest() override
   {
      TearDownSockets();
      if (listener_ >= 0) {
         PlatSocket_Close(listener_);
      }
   }

   std::unique_ptr<TempRoot> root_;
   CertFixture certs_;
   std::string certPath_, keyPath_;
   PlatSocket listener_ = -1;
   std::vector<int> peers_;
};

TEST_F(SslAcceptTest, ClientsCompleteAHandshakeSeeTheCertificateAndExchangeBytes)
{
   InstallCertificate();
   int port = Listen();
   ASSERT_GT(port, 0);
   struct Case {
      const char *client;
      std::vector<std::string> argv;
      std::string certLine;   /* what the client prints of the certificate it saw */
      std::string dataLine;   /* what it prints of the bytes the server sent */
   };
   const Case cases[] = {
      {"openssl s_client",
       {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
        "localhost"},
       FirstPemLine(certs_.selfCert),
       "pong"},
      {"python ssl",
       {"python3", "-c", kPythonClient, std::to_string(port)},
       "FP " + CertFixture::Fingerprint(certs_.selfCert),
       "GOT pong"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.client);
      ChildProcess client(c.argv);
      ASSERT_TRUE(client.Started());
      SSLSock *sock = AcceptOne();
      ASSERT_TRUE(SSLSock_Accept(sock));
      EXPECT_EQ(sock->sslActive, 1);
      EXPECT_EQ(sock->lastSSLError, SSLSOCK_SSL_ERROR_NONE);
      EXPECT_EQ(client.WaitForLine(c.certLine), c.certLine);
      ASSERT_TRUE(client.Write("ping\n"));
      char buffer[16] = {};
      ASSERT_EQ(SSLSock_Read(sock, buffer, 5), 5);
      EXPECT_EQ(std::string(buffer, 5), "ping\n");
      ASSERT_EQ(SSLSock_Write(sock, "pong\n", 5), 5);
      EXPECT_EQ(client.WaitForLine(c.dataLine), c.dataLine);
      SSLSock_Free(sock);
      client.Finish();
   }
}

TEST_F(SslAcceptTest, WithoutTheCertificateTheAcceptIsRefusedAndTheNextOneTriesAgain)
{
   SSLSock *sock = SilentPair();
   EXPECT_FALSE(SSLSock_Accept(sock));
   EXPECT_EQ(sock->failed, 1);
   EXPECT_EQ(sock->sslActive, 0);
   char byte;
   EXPECT_EQ(SSLSock_Read(sock, &byte, 1), -1);
   SSLSock_Free(sock);

   /* The failed load left nothing behind: a certificate put there now is used. */
   InstallCertificate();
   sock = SilentPair();
   EXPECT_TRUE(SSLSock_Accept(sock));
   EXPECT_EQ(sock->failed, 0);
   EXPECT_EQ(sock->sslActive, 1);
   /* Non-blocking and the client has not spoken: the handshake waits to read. */
   EXPECT_EQ(sock->lastSSLError, SSLSOCK_SSL_ERROR_WANT_READ);
   SSLSock_Free(sock);
}

TEST_F(SslAcceptTest, ACertificateNotRequiredIsTriedOnceAndTheAcceptsGoOn)
{
   SSL_SetCertificateRequired(false);
   SSLSock *sock = SilentPair();
   EXPECT_TRUE(SSLSock_Accept(sock));
   EXPECT_EQ(sock->failed, 0);
   SSLSock_Free(sock);

   /* No second load: a client still meets a context without a certificate. */
   InstallCertificate();
   int port = Listen();
   ChildProcess client({"python3", "-c", kPythonClient, std::to_string(port)});
   ASSERT_TRUE(client.Started());
   sock = AcceptOne();
   EXPECT_TRUE(SSLSock_Accept(sock));
   EXPECT_NE(sock->lastSSLError, SSLSOCK_SSL_ERROR_NONE);
   SSLSock_Free(sock);
   client.Finish();
   EXPECT_FALSE(client.Saw("FP "));
}

TEST_F(SslAcceptTest, TheSecuredLoadReadsReadOnlyFilesAndNeedsThemUnshared)
{
   InstallCertificate();
   ASSERT_EQ(chmod(certPath_.c_str(), 0444), 0);
   ASSERT_EQ(chmod(keyPath_.c_str(), 0444), 0);
   EXPECT_TRUE(SSL_LoadCertificateSecured());

   /* Another handle on either file, even one that shares everything, refuses the open. */
   for (const std::string *held : {&certPath_, &keyPath_}) {
      SCOPED_TRACE(*held);
      PlatFile *other = PlatFile_Create(held->c_str(), PLAT_GENERIC_READ,
                                        PLAT_FILE_SHARE_READ | PLAT_FILE_SHARE_WRITE,
                                        PLAT_OPEN_EXISTING, 0);
      ASSERT_NE(other, nullptr);
      EXPECT_FALSE(SSL_LoadCertificateSecured());
      PlatFile_Close(other);
   }
   EXPECT_TRUE(SSL_LoadCertificateSecured());

   /* A key that is not the certificate's. */
   fs::copy_file(certs_.leafKey, keyPath_, fs::copy_options::overwrite_existing);
   EXPECT_FALSE(SSL_LoadCertificateSecured());
   EXPECT_FALSE(SSL_LoadCertificateFromFiles());
}

TEST_F(SslAcceptTest, TheWholeFileReadGetsExactlyTheFileOrFails)
{
   InstallCertificate();
   std::string expected = ReadText(certPath_);
   PlatFile *file = PlatFile_Create(certPath_.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(file, nullptr);
   uint8_t *bytes = nullptr;
   uint32_t size = 0;
   ASSERT_TRUE(SSL_ReadWholeFile(file, &bytes, &size));
   EXPECT_EQ(std::string((const char *)bytes, size), expected);
   free(bytes);

   /* From the end the read comes up short: no buffer with bytes never read. */
   EXPECT_FALSE(SSL_ReadWholeFile(file, &bytes, &size));
   EXPECT_EQ(bytes, nullptr);
   EXPECT_EQ(size, 0u);
   EXPECT_EQ(SSL_FileToMemoryBio(file), nullptr);
   PlatFile_Close(file);
}

}  // namespace
