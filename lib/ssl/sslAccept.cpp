/*
 * sslAccept.cpp --
 *
 *    The server side of SSL sockets: the accept that puts a record's
 *    socket into server mode with the default context, and the one-time
 *    load of the process certificate and private key into that context,
 *    either by path (OpenSSL reads the files) or through the authorization
 *    service's open and a memory BIO.
 *
 *    The process-wide load state has no lock: accepts on several threads
 *    at the very first use may each load the same certificate and key,
 *    which the context takes again harmlessly; OpenSSL guards its own data.
 */
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "ssl/sslSock.h"
#include "win32auth/win32auth.h"

namespace {

struct SSLCertificateState {
   /* The first load attempt is over (it succeeded, or its failure was accepted). */
   bool loaded = false;
   /* A failed load refuses the connection being accepted. */
   bool required = true;
};

SSLCertificateState sslCertState;

/*
 * OpenSSL reads the certificate files itself unless this process goes
 * through the authorization service, which must then open them for it.
 */
bool
SSLCertificateFromFiles(void)
{
   return !Win32Auth_UseAuthService();
}

/* Clears and frees a buffer that may hold key material. */
void
SSLWipeFree(uint8_t *buffer, uint32_t size)
{
   if (buffer != nullptr) {
      explicit_bzero(buffer, size);
      free(buffer);
   }
}

/*
 * Opens one of the product's SSL files for reading, without sharing, as
 * the authorization service would open it for this process, and reads it
 * whole into a memory BIO. NULL after a warning.
 */
BIO *
SSLOpenSecuredBio(const char *path, const char *what)
{
   PlatFile *file = Win32Auth_OpenSecurable(WIN32AUTH_SECURABLE_DEVICE, path, PLAT_GENERIC_READ,
                                            0 /* no sharing */, PLAT_OPEN_EXISTING,
                                            PLAT_FILE_ATTRIBUTE_READONLY);
   if (file == nullptr) {
      Log_Warning("SSL: cannot open the %s file \"%s\" (error %u)\n", what, path,
                  (unsigned)PlatError_GetLast());
      return nullptr;
   }
   BIO *bio = SSL_FileToMemoryBio(file);
   PlatFile_Close(file);
   if (bio == nullptr) {
      Log_Warning("SSL: cannot read the %s file \"%s\"\n", what, path);
   }
   return bio;
}

}  // namespace

void
SSLResetCertificateState(void)
{
   sslCertState.loaded = false;
}

void
SSL_SetCertificateRequired(bool required)
{
   sslCertState.required = required;
}

bool
SSL_ReadWholeFile(PlatFile *file, uint8_t **buffer, uint32_t *size)
{
   *buffer = nullptr;
   *size = 0;
   uint64_t fileSize = 0;
   if (!PlatFile_GetSize(file, &fileSize) || fileSize >= 0xFFFFFFFFull) {
      return false;
   }
   uint32_t want = (uint32_t)fileSize;
   uint8_t *bytes = static_cast<uint8_t *>(malloc(want > 0 ? want : 1));
   if (bytes == nullptr) {
      Log_Warning("SSL: out of memory reading a file of %u bytes\n", (unsigned)want);
      return false;
   }
   uint32_t done = 0;
   /* A short read would hand bytes that were never read to the parser. */
   if (!PlatFile_Read(file, bytes, want, &done) || done != want) {
      SSLWipeFree(bytes, want);
      return false;
   }
   *buffer = bytes;
   *size = want;
   return true;
}

BIO *
SSL_FileToMemoryBio(PlatFile *file)
{
   BIO *bio = BIO_new(BIO_s_mem());
   if (bio == nullptr) {
      Log_Warning("SSL: cannot make a memory BIO\n");
      return nullptr;
   }
   uint8_t *bytes = nullptr;
   uint32_t size = 0;
   if (!SSL_ReadWholeFile(file, &bytes, &size)) {
      Log_Warning("SSL: cannot read the whole file (error %u)\n", (unsigned)PlatError_GetLast());
      BIO_free(bio);
      return nullptr;
   }
   int written = size <= 0x7FFFFFFFu ? BIO_write(bio, bytes, (int)size) : -1;
   SSLWipeFree(bytes, size);
   if (written <= 0) {
      Log_Warning("SSL: cannot put %u bytes into a memory BIO\n", (unsigned)size);
      BIO_free(bio);
      return nullptr;
   }
   Log_Warning("SSL: read %d bytes into a memory BIO\n", written);
   return bio;
}

bool
SSL_LoadCertificateFromFiles(void)
{
   SSL_CTX *ctx = SSLGetDefaultContext();
   const char *certPath = SSLGetFilePath(SSL_FILE_CERTIFICATE);
   const char *keyPath = SSLGetFilePath(SSL_FILE_PRIVATE_KEY);
   /* OpenSSL opens the files with the narrow run-time calls: host paths. */
   char *certHost = certPath != nullptr ? PlatPath_ToHost(certPath) : nullptr;
   char *keyHost = keyPath != nullptr ? PlatPath_ToHost(keyPath) : nullptr;
   bool ok = false;
   if (certHost == nullptr || SSL_CTX_use_certificate_file(ctx, certHost, SSL_FILETYPE_PEM) != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot use the certificate file \"%s\"\n",
                  certPath != nullptr ? certPath : "");
   } else if (keyHost == nullptr ||
              SSL_CTX_use_PrivateKey_file(ctx, keyHost, SSL_FILETYPE_PEM) != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot use the private key file \"%s\"\n",
                  keyPath != nullptr ? keyPath : "");
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      SSL_LogError();
      Log_Warning("SSL: the private key does not match the certificate\n");
   } else {
      ok = true;
   }
   free(certHost);
   free(keyHost);
   return ok;
}

bool
SSL_LoadCertificateSecured(void)
{
   SSL_CTX *ctx = SSLGetDefaultContext();
   const char *certPath = SSLGetFilePath(SSL_FILE_CERTIFICATE);
   const char *keyPath = SSLGetFilePath(SSL_FILE_PRIVATE_KEY);
   if (certPath == nullptr || keyPath == nullptr) {
      Log_Warning("SSL: the certificate files are not known before the binding is set up\n");
      return false;
   }

   BIO *bio = SSLOpenSecuredBio(certPath, "certificate");
   if (bio == nullptr) {
      return false;
   }
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   if (cert == nullptr) {
      Log_Warning("SSL: \"%s\" holds no PEM certificate\n", certPath);
      return false;
   }
   int used = SSL_CTX_use_certificate(ctx, cert);
   X509_free(cert);   /* the context keeps its own reference */
   if (used != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot use the certificate of \"%s\"\n", certPath);
      return false;
   }

   bio = SSLOpenSecuredBio(keyPath, "private key");
   if (bio == nullptr) {
      return false;
   }
   EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   if (key == nullptr) {
      Log_Warning("SSL: \"%s\" holds no PEM private key\n", keyPath);
      return false;
   }
   used = SSL_CTX_use_PrivateKey(ctx, key);
   EVP_PKEY_free(key);
   if (used != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot use the private key of \"%s\"\n", keyPath);
      return false;
   }

   if (SSL_CTX_check_private_key(ctx) != 1) {
      SSL_LogError();
      Log_Warning("SSL: the private key does not match the certificate\n");
      return false;
   }
   return true;
}

bool
SSLSock_Accept(SSLSock *sock)
{
   return SSLSock_AcceptWithContext(sock, SSLGetDefaultContext());
}

bool
SSLSock_AcceptWithContext(SSLSock *sock, SSL_CTX *ctx)
{
   if (!sslCertState.loaded) {
      bool loaded = SSLCertificateFromFiles() ? SSL_LoadCertificateFromFiles()
                                              : SSL_LoadCertificateSecured();
      if (!loaded && sslCertState.required) {
         /* Left unloaded: the next accept tries again. */
         Log_Warning("SSL: no process certificate; refusing the connection on socket %d\n",
                     sock->socket);
         sock->failed = 1;
         return false;
      }
      sslCertState.loaded = true;
   }

   sock->ssl = SSL_new(ctx);
   if (sock->ssl == nullptr) {
      SSL_LogError();
      Log_Warning("SSL: cannot make a server session for socket %d\n", sock->socket);
      sock->failed = 1;
      return false;
   }
   SSL_set_accept_state(sock->ssl);
   if (SSL_set_fd(sock->ssl, sock->socket) != 1) {
      SSL_LogError();
      Log_Warning("SSL: cannot attach socket %d to its server session\n", sock->socket);
      sock->failed = 1;
      return false;
   }
   sock->lastSSLError = SSL_get_error(sock->ssl, SSL_accept(sock->ssl));
   sock->sslActive = 1;
   return true;
}
