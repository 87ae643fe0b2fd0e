/*
 * cryptoKeyText.cpp --
 *
 *    Keys as text and in files. A symmetric key's text is the plain key
 *    form ("type=key:cipher=AES-128:key=<Base64>"), wrapped under a
 *    password when one is given; RSA and DSA keys are PEM text (their
 *    ciphers' export and import operations).
 *
 *    Key files: the text and one LF. A key written without a password is
 *    readable and writable by its owner only (mode 0600, also when the
 *    file existed before), since it holds the key in clear.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoPass.h"
#include "crypto/dictCrypto.h"
#include "log/log.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platPath.h"

namespace {

// Keys are turned into text and back, and the file functions wrap that conversion with reading and
// writing. Export takes the cipher's own exportKey where it has one, and otherwise builds the
// plain key form and wraps it if a password is given. Import tries the key-text form first and
// then each distinct PEM importer; wrapped text is unwrapped and sent through CryptoKey_Import
// again. Buffers that held key text are wiped before they are freed, on the failure paths too.
const size_t CRYPTO_KEY_FILE_LIMIT = (size_t)4 << 30;   /* files must be smaller */

// On success the caller owns *text, which holds the key in clear.
CryptoError
CryptoKeyExportPlain(const CryptoKey *key, char **text, size_t *length)
{
   DictCrypto *list = nullptr;
   CryptoError err = DictCrypto_Create(&list);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   DictCrypto_SetString(list, "type", "key");
   DictCrypto_SetString(list, "cipher", key->cipher->name);
   err = DictCrypto_SetBase64Field(list, "key", key->bytes, key->length);
   // The two SetString calls return nothing that is checked here, so their failures are picked up
   // from the list. This must come before the text is made, or a field could be missing from it.
   if (DictCrypto_HasError(list)) {
      err = CRYPTO_ERROR_NOMEM;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = DictCrypto_ToText(list, false, text, length);
   }
   DictCrypto_Destroy(list);
   return err;
}

CryptoError
ImportEncryptedKey(const char *password, const char *text, size_t length, CryptoKey **key)
{
   if (password == nullptr) {
      Log_Message("ImportEncryptedKey: cannot import encrypted key without password\n");
      return CRYPTO_ERROR_NEED_PASSWORD;
   }
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   CryptoError err = Crypto_PasswordUnwrapData(password, strlen(password), text, length, &plain,
                                               &plainLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The unwrapped text may be in any form CryptoKey_Import knows. The null password means that
      // a second wrapped layer is not opened, which also ends the recursion.
      err = CryptoKey_Import((const char *)plain, plainLength, nullptr, key);
   }
   // The unwrapped key is in clear, so it is wiped whatever the import returned.
   Mem_WipeFree(plain, plainLength);
   return err;
}

/* The key-text form: plain ("key") or wrapped ("wrappedData"); 2 for anything else. */
CryptoError
CryptoKeyImportText(const char *text, size_t length, const char *password, CryptoKey **key)
{
   DictCrypto *list = nullptr;
   CryptoError err = DictCrypto_FromText(text, length, &list);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = DictCrypto_FindField(list, "type");
   if (strcmp(type, "wrappedData") == 0) {
      // Gets the whole original text rather than the parsed list, as unwrapping works from the
      // text.
      err = ImportEncryptedKey(password, text, length, key);
   } else if (strcmp(type, "key") == 0) {
      const CryptoCipher *cipher = nullptr;
      err = CryptoCipher_FromString(DictCrypto_FindField(list, "cipher"), &cipher);
      uint8_t *bytes = nullptr;
      size_t bytesLength = 0;
      // Each step runs only if the one before succeeded, and all of them fall through to the same
      // cleanup.
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = DictCrypto_GetBase64Field(list, "key", &bytes, &bytesLength);
      }
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoKey_Create(cipher, bytes, bytesLength, key);
      }
      // CryptoKey_Create copied the bytes, so the decoded buffer is wiped on success as well.
      Mem_WipeFree(bytes, bytesLength);
   } else {
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   DictCrypto_Destroy(list);
   return err;
}

/* Opens a key file (a path in either syntax) as a host descriptor; -1 with the last error. */
int
CryptoOpenKeyFile(const char *path, int crtFlags, int mode)
{
   char *host = PlatPath_ToHost(path);
   if (host == nullptr) {
      return -1;
   }
   // Binary mode keeps the bytes as written, with no newline translation, and the no-inherit flag
   // keeps the descriptor from child processes.
   int fd = PlatCrt_Open(host, crtFlags | CRT_O_BINARY | CRT_O_NOINHERIT, mode);
   free(host);
   return fd;
}

/* Writes all of the bytes; false with errno set. */
bool
CryptoWriteAll(int fd, const char *data, size_t length)
{
   while (length > 0) {
      // write may accept only part: if 60 of 100 bytes go out, the next round starts at data + 60
      // with 40 left. An interrupted call is simply repeated.
      ssize_t done = write(fd, data, length);
      if (done < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      data += done;
      length -= (size_t)done;
   }
   return true;
}

}  // namespace

CryptoError
CryptoKey_Export(const CryptoKey *key, const char *password, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   // Ciphers with their own export handle the password themselves; the rest use the plain key form
   // below.
   if (key->cipher->exportKey != nullptr) {
      return key->cipher->exportKey(key, password, text, length);
   }
   char *plain = nullptr;
   size_t plainLength = 0;
   CryptoError err = CryptoKeyExportPlain(key, &plain, &plainLength);
   // Without a password the plain text itself is the result and passes to the caller, so it is not
   // wiped here.
   if (err != CRYPTO_ERROR_SUCCESS || password == nullptr) {
      *text = plain;
      *length = plainLength;
      return err;
   }
   err = Crypto_PasswordWrapData(password, strlen(password), (const uint8_t *)plain, plainLength,
                                 text, length);
   // Only the wrapped text leaves this function; the clear one is wiped even if wrapping failed.
   Mem_WipeFree(plain, plainLength);
   return err;
}

CryptoError
CryptoKey_Import(const char *text, size_t length, const char *password, CryptoKey **key)
{
   *key = nullptr;
   // Goes first, and any failure, whatever its code, moves on to the PEM importers.
   CryptoError err = CryptoKeyImportText(text, length, password, key);
   if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   /*
    * The PEM importers in registry order. Ciphers of one family share an
    * importer (it picks the cipher from the key's size), so each importer
    * runs once.
    */
   CryptoError (*tried[8])(const char *, size_t, const char *, CryptoKey **) = {};
   size_t triedCount = 0;
   for (size_t i = 0; i < cryptoCipherCount; i++) {
      auto import = cryptoCiphers[i]->import;
      if (import == nullptr) {
         continue;
      }
      bool again = false;
      // Importers are compared by function pointer. When four ciphers share one, the first runs it
      // and the other three are skipped.
      for (size_t j = 0; j < triedCount; j++) {
         again = again || tried[j] == import;
      }
      if (again) {
         continue;
      }
      // Guards the array; its eight slots match the eight ciphers in the registry.
      if (triedCount < sizeof tried / sizeof tried[0]) {
         tried[triedCount++] = import;
      }
      // err is overwritten by each attempt, so when none succeeds the caller gets the result of
      // the last importer run.
      err = import(text, length, password, key);
      if (err == CRYPTO_ERROR_SUCCESS) {
         return err;
      }
   }
   *key = nullptr;
   return err;
}

CryptoError
CryptoKey_ExportToFile(const CryptoKey *key, const char *password, const char *path)
{
   char *text = nullptr;
   size_t length = 0;
   // Runs before the file is opened, because opening truncates it: a key that cannot be exported
   // leaves an existing file as it was.
   CryptoError err = CryptoKey_Export(key, password, &text, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   bool clear = password == nullptr;
   // The mode is subject to the umask, so 0666 becomes 0644 under a umask of 022.
   int fd = CryptoOpenKeyFile(path, CRT_O_WRONLY | CRT_O_CREAT | CRT_O_TRUNC, clear ? 0600 : 0666);
   if (fd < 0) {
      Log_Message("CryptoKey_ExportToFile: cannot open \"%s\" for writing: error %d\n", path,
                  (int)PlatError_GetLast());
      Mem_WipeFree(text, length);
      return CRYPTO_ERROR_IOERROR;
   }
   err = CRYPTO_ERROR_SUCCESS;
   // The mode given at opening applies only to a file it creates. An existing one keeps its old
   // permissions until this call, which therefore comes before any key byte is written.
   if (clear && fchmod(fd, 0600) != 0) {
      Log_Message("CryptoKey_ExportToFile: cannot make \"%s\" private: error %d\n", path,
                  (int)PlatError_SetFromErrno());
      err = CRYPTO_ERROR_IOERROR;
   }
   // Skipped if the permissions could not be set, so the key is then not written. The LF follows
   // only once the text is out in full.
   if (err == CRYPTO_ERROR_SUCCESS &&
       (!CryptoWriteAll(fd, text, length) || !CryptoWriteAll(fd, "\n", 1))) {
      Log_Message("CryptoKey_ExportToFile: cannot write \"%s\": error %d\n", path,
                  (int)PlatError_SetFromErrno());
      err = CRYPTO_ERROR_IOERROR;
   }
   // close runs on every path and can itself report a failed write. Its error counts only if
   // nothing failed earlier, so the first error is the one returned.
   if (close(fd) != 0 && err == CRYPTO_ERROR_SUCCESS) {
      Log_Message("CryptoKey_ExportToFile: cannot close \"%s\": error %d\n", path,
                  (int)PlatError_SetFromErrno());
      err = CRYPTO_ERROR_IOERROR;
   }
   Mem_WipeFree(text, length);
   return err;
}

CryptoError
CryptoKey_ImportFromFile(const char *path, const char *password, CryptoKey **key)
{
   *key = nullptr;
   int fd = CryptoOpenKeyFile(path, CRT_O_RDONLY, 0);
   if (fd < 0) {
      Log_Message("CryptoKey_ImportFromFile: cannot open \"%s\": error %d\n", path,
                  (int)PlatError_GetLast());
      return CRYPTO_ERROR_IOERROR;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Log_Message("CryptoKey_ImportFromFile: cannot get the size of \"%s\": error %d\n", path,
                  (int)PlatError_SetFromErrno());
      close(fd);
      return CRYPTO_ERROR_IOERROR;
   }
   // The sign is tested first, as a negative size would turn huge in the cast. A file of exactly 4
   // GiB is already refused.
   if (st.st_size < 0 || (uint64_t)st.st_size >= CRYPTO_KEY_FILE_LIMIT) {
      Log_Message("CryptoKey_ImportFromFile: \"%s\" is too large\n", path);
      close(fd);
      return CRYPTO_ERROR_IOERROR;
   }
   size_t size = (size_t)st.st_size;
   // One byte more than the file, for the terminator set after reading.
   char *buffer = (char *)malloc(size + 1);
   if (buffer == nullptr) {
      close(fd);
      return CRYPTO_ERROR_NOMEM;
   }
   size_t got = 0;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   while (got < size) {
      ssize_t done = read(fd, buffer + got, size - got);
      if (done < 0 && errno == EINTR) {
         continue;
      }
      // A result of 0 means the file ended before the size fstat gave, for instance because it was
      // shortened meanwhile. That counts as an I/O error and is logged with error 0, since errno
      // says nothing about it.
      if (done <= 0) {
         Log_Message("CryptoKey_ImportFromFile: cannot read \"%s\": error %d\n", path,
                     done < 0 ? (int)PlatError_SetFromErrno() : 0);
         err = CRYPTO_ERROR_IOERROR;
         break;
      }
      got += (size_t)done;
   }
   close(fd);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The terminator is not counted in size, but the LF that CryptoKey_ExportToFile appends is,
      // so the importers see it as part of the text.
      buffer[size] = '\0';
      err = CryptoKey_Import(buffer, size, password, key);
   }
   // Covers the whole allocation, including what a failed read had already stored.
   Mem_WipeFree(buffer, size + 1);
   return err;
}
