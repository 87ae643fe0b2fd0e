/*
 * platDataProtect.cpp --
 *
 *    CryptProtectData / CryptUnprotectData over AES-256-GCM of the loaded
 *    libcrypto, under the machine's or the user's key file. The key file is written
 *    privately (a temporary file of mode 0600 in the same directory) and
 *    then linked into place, so that processes racing to make it all end
 *    up with the one that was linked first, and nobody ever reads a key
 *    that is only partly written.
 */
#include "platform/platDataProtect.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platByteOrder.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platRoot.h"

namespace {

enum : uint32_t {
   KEY_BYTES = 32,
   NONCE_BYTES = 12,
   TAG_BYTES = 16,
   HEADER_BYTES = 12,       /* magic, scope, description length */
   SCOPE_MACHINE = 1,
   SCOPE_USER = 2,
   /* EVP_CIPHER_CTX_ctrl commands of GCM. */
   GCM_SET_IVLEN = 0x9,
   GCM_GET_TAG = 0x10,
   GCM_SET_TAG = 0x11,
};

const char kMagic[4] = {'P', 'Q', 'D', 'P'};

/* The few libcrypto calls, bound once. */
struct Evp {
   void *(*ctxNew)(void);
   void (*ctxFree)(void *);
   const void *(*aes256gcm)(void);
   int (*encInit)(void *, const void *, void *, const uint8_t *, const uint8_t *);
   int (*encUpdate)(void *, uint8_t *, int *, const uint8_t *, int);
   int (*encFinal)(void *, uint8_t *, int *);
   int (*decInit)(void *, const void *, void *, const uint8_t *, const uint8_t *);
   int (*decUpdate)(void *, uint8_t *, int *, const uint8_t *, int);
   int (*decFinal)(void *, uint8_t *, int *);
   int (*ctrl)(void *, int, int, void *);
};

std::once_flag evpOnce;
Evp evp;
bool evpBound;

void
BindEvp(void)
{
   void *lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
   if (lib == nullptr) {
      return;
   }
   const struct {
      void **slot;
      const char *name;
   } names[] = {
      {(void **)&evp.ctxNew, "EVP_CIPHER_CTX_new"},
      {(void **)&evp.ctxFree, "EVP_CIPHER_CTX_free"},
      {(void **)&evp.aes256gcm, "EVP_aes_256_gcm"},
      {(void **)&evp.encInit, "EVP_EncryptInit_ex"},
      {(void **)&evp.encUpdate, "EVP_EncryptUpdate"},
      {(void **)&evp.encFinal, "EVP_EncryptFinal_ex"},
      {(void **)&evp.decInit, "EVP_DecryptInit_ex"},
      {(void **)&evp.decUpdate, "EVP_DecryptUpdate"},
      {(void **)&evp.decFinal, "EVP_DecryptFinal_ex"},
      {(void **)&evp.ctrl, "EVP_CIPHER_CTX_ctrl"},
   };
   for (const auto &n : names) {
      if ((*n.slot = dlsym(lib, n.name)) == nullptr) {
         return;   /* the library stays loaded; nothing is bound */
      }
   }
   evpBound = true;
}

/* The Windows error of a failed file call on the key. */
uint32_t
KeyError(int err)
{
   return err == EACCES || err == EPERM || err == EROFS ? ERROR_ACCESS_DENIED
                                                       : PlatError_FromErrno(err);
}

bool
ReadKey(const std::string &path, uint8_t key[KEY_BYTES], uint32_t *error)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : KeyError(errno);
      return false;
   }
   size_t done = 0;
   while (done < KEY_BYTES) {
      ssize_t n = read(fd, key + done, KEY_BYTES - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      done += (size_t)n;
   }
   close(fd);
   if (done != KEY_BYTES) {
      explicit_bzero(key, KEY_BYTES);
      *error = ERROR_INVALID_DATA;
      return false;
   }
   return true;
}

bool
RandomBytes(uint8_t *buffer, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = getrandom(buffer + done, length - done, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

/* Makes the key file: a private temporary file linked to its name. */
bool
MakeKey(const std::string &dir, const std::string &path, const char *file, uint32_t *error)
{
   std::string temp = dir + "/." + file + ".XXXXXX";
   std::vector<char> name(temp.begin(), temp.end());
   name.push_back('\0');
   int fd = mkstemp(name.data());   /* mode 0600 */
   if (fd < 0) {
      *error = KeyError(errno);
      return false;
   }
   uint8_t key[KEY_BYTES];
   bool ok = RandomBytes(key, sizeof key) && write(fd, key, sizeof key) == (ssize_t)sizeof key &&
             fsync(fd) == 0;
   explicit_bzero(key, sizeof key);
   int saved = errno;
   close(fd);
   if (ok && link(name.data(), path.c_str()) != 0 && errno != EEXIST) {
      ok = false;
      saved = errno;
   }
   unlink(name.data());
   if (!ok) {
      *error = KeyError(saved);
   }
   return ok;
}

/*
 * The key of a scope, made when there is none yet: the machine's under
 * "protect", the effective user's under "users/<user>/protect".
 */
bool
ScopeKey(uint32_t scope, uint8_t key[KEY_BYTES], uint32_t *error)
{
   std::string relative = "protect";
   const char *file = "machine.key";
   if (scope == SCOPE_USER) {
      char *user = PlatHostFacts_GetUserName();
      if (user == nullptr) {
         *error = ERROR_ACCESS_DENIED;
         return false;
      }
      relative = std::string("users/") + user + "/protect";
      free(user);
      file = "user.key";
   }
   uint32_t saved = PlatError_GetLast();
   char *dirText = PlatRoot_EnsureDir(relative.c_str());
   uint32_t dirError = PlatError_GetLast();
   PlatError_SetLast(saved);
   if (dirText == nullptr) {
      *error = dirError == ERROR_SUCCESS ? (uint32_t)ERROR_ACCESS_DENIED : dirError;
      return false;
   }
   std::string dir = dirText;
   free(dirText);
   std::string path = dir + "/" + file;
   if (ReadKey(path, key, error)) {
      return true;
   }
   if (*error != ERROR_FILE_NOT_FOUND) {
      return false;
   }
   return MakeKey(dir, path, file, error) && ReadKey(path, key, error);
}

size_t
WideLength(const char16_t *text)
{
   size_t n = 0;
   while (text != nullptr && text[n] != 0) {
      n++;
   }
   return n;
}

void
PutU32(std::vector<uint8_t> *out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out->push_back((uint8_t)(v >> (8 * i)));
   }
}

/* Starts an AES-256-GCM context in either direction with the associated data. */
bool
StartGcm(void *ctx, bool encrypt, const uint8_t *key, const uint8_t *nonce, const uint8_t *aad,
         size_t aadLength, const PlatDataBlob *entropy)
{
   auto init = encrypt ? evp.encInit : evp.decInit;
   auto update = encrypt ? evp.encUpdate : evp.decUpdate;
   int n = 0;
   if (init(ctx, evp.aes256gcm(), nullptr, nullptr, nullptr) != 1 ||
       evp.ctrl(ctx, GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
       init(ctx, nullptr, nullptr, key, nonce) != 1 ||
       update(ctx, nullptr, &n, aad, (int)aadLength) != 1) {
      return false;
   }
   if (entropy != nullptr && entropy->cbData > 0 &&
       update(ctx, nullptr, &n, entropy->pbData, (int)entropy->cbData) != 1) {
      return false;
   }
   return true;
}

/* The common checks of both calls; false with the thread's last error set. */
bool
Prepare(const PlatDataBlob *in, const PlatDataBlob *entropy, void *reserved, void *prompt,
        PlatDataBlob *out)
{
   if (in == nullptr || out == nullptr || reserved != nullptr || prompt != nullptr ||
       (in->cbData > 0 && in->pbData == nullptr) ||
       (entropy != nullptr && entropy->cbData > 0 && entropy->pbData == nullptr) ||
       in->cbData > 0x7FFFFFF0u || (entropy != nullptr && entropy->cbData > 0x7FFFFFF0u)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   std::call_once(evpOnce, BindEvp);
   if (!evpBound) {
      PlatError_SetLast(ERROR_MOD_NOT_FOUND);
      return false;
   }
   return true;
}

/* The scope's key; false with the thread's last error set. */
bool
TakeKey(uint32_t scope, uint8_t key[KEY_BYTES])
{
   uint32_t error = ERROR_SUCCESS;
   if (!ScopeKey(scope, key, &error)) {
      PlatError_SetLast(error);
      return false;
   }
   return true;
}

}  // namespace

bool
PlatDataProtect_Protect(const PlatDataBlob *in, const char16_t *description,
                        const PlatDataBlob *entropy, void *reserved, void *prompt,
                        uint32_t flags, PlatDataBlob *out)
{
   uint32_t scope = (flags & PLAT_CRYPTPROTECT_LOCAL_MACHINE) != 0 ? SCOPE_MACHINE : SCOPE_USER;
   uint8_t key[KEY_BYTES];
   if (!Prepare(in, entropy, reserved, prompt, out) || !TakeKey(scope, key)) {
      return false;
   }
   size_t descBytes = (WideLength(description) + 1) * sizeof(char16_t);
   std::vector<uint8_t> blob(kMagic, kMagic + 4);
   PutU32(&blob, scope);
   PutU32(&blob, (uint32_t)descBytes);
   const uint8_t *desc = (const uint8_t *)description;
   const char16_t empty = 0;
   if (description == nullptr) {
      desc = (const uint8_t *)&empty;
   }
   blob.insert(blob.end(), desc, desc + descBytes);
   size_t aadLength = blob.size();
   blob.resize(aadLength + NONCE_BYTES + in->cbData + TAG_BYTES);
   uint8_t *nonce = blob.data() + aadLength;
   uint8_t *cipher = nonce + NONCE_BYTES;
   bool ok = RandomBytes(nonce, NONCE_BYTES);
   void *ctx = ok ? evp.ctxNew() : nullptr;
   int n = 0, tail = 0;
   ok = ctx != nullptr && StartGcm(ctx, true, key, nonce, blob.data(), aadLength, entropy) &&
        (in->cbData == 0 || evp.encUpdate(ctx, cipher, &n, in->pbData, (int)in->cbData) == 1) &&
        evp.encFinal(ctx, cipher + n, &tail) == 1 &&
        evp.ctrl(ctx, GCM_GET_TAG, TAG_BYTES, cipher + in->cbData) == 1;
   if (ctx != nullptr) {
      evp.ctxFree(ctx);
   }
   explicit_bzero(key, sizeof key);
   if (!ok) {
      PlatError_SetLast(ERROR_GEN_FAILURE);
      return false;
   }
   out->pbData = (uint8_t *)malloc(blob.size());
   if (out->pbData == nullptr) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return false;
   }
   memcpy(out->pbData, blob.data(), blob.size());
   out->cbData = (uint32_t)blob.size();
   return true;
}

bool
PlatDataProtect_Unprotect(const PlatDataBlob *in, char16_t **description,
                          const PlatDataBlob *entropy, void *reserved, void *prompt,
                          uint32_t flags, PlatDataBlob *out)
{
   (void)flags;   /* the blob names its own scope */
   if (!Prepare(in, entropy, reserved, prompt, out)) {
      return false;
   }
   const uint8_t *p = in->pbData;
   size_t size = in->cbData;
   uint32_t descBytes = size >= HEADER_BYTES ? PlatByteOrder_GetLE32(p + 8) : 0;
   uint32_t scope = size >= HEADER_BYTES ? PlatByteOrder_GetLE32(p + 4) : 0;
   if (size < HEADER_BYTES + NONCE_BYTES + TAG_BYTES || memcmp(p, kMagic, 4) != 0 ||
       (scope != SCOPE_MACHINE && scope != SCOPE_USER) || descBytes < 2 || descBytes % 2 != 0 ||
       descBytes > size - HEADER_BYTES - NONCE_BYTES - TAG_BYTES ||
       p[HEADER_BYTES + descBytes - 1] != 0 || p[HEADER_BYTES + descBytes - 2] != 0) {
      PlatError_SetLast(ERROR_INVALID_DATA);
      return false;
   }
   uint8_t key[KEY_BYTES];
   if (!TakeKey(scope, key)) {
      return false;
   }
   size_t aadLength = HEADER_BYTES + descBytes;
   const uint8_t *nonce = p + aadLength;
   const uint8_t *cipher = nonce + NONCE_BYTES;
   size_t plainLength = size - aadLength - NONCE_BYTES - TAG_BYTES;
   uint8_t *plain = (uint8_t *)malloc(plainLength > 0 ? plainLength : 1);
   void *ctx = plain != nullptr ? evp.ctxNew() : nullptr;
   int n = 0, tail = 0;
   std::vector<uint8_t> tag(cipher + plainLength, cipher + plainLength + TAG_BYTES);
   bool ok = ctx != nullptr && StartGcm(ctx, false, key, nonce, p, aadLength, entropy) &&
             (plainLength == 0 ||
              evp.decUpdate(ctx, plain, &n, cipher, (int)plainLength) == 1) &&
             evp.ctrl(ctx, GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
             evp.decFinal(ctx, plain + n, &tail) == 1;
   if (ctx != nullptr) {
      evp.ctxFree(ctx);
   }
   explicit_bzero(key, sizeof key);
   if (!ok) {
      if (plain != nullptr) {
         explicit_bzero(plain, plainLength);
      }
      free(plain);
      PlatError_SetLast(plain == nullptr ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA);
      return false;
   }
   if (description != nullptr) {
      *description = (char16_t *)malloc(descBytes);
      if (*description == nullptr) {
         explicit_bzero(plain, plainLength);
         free(plain);
         PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
         return false;
      }
      memcpy(*description, p + HEADER_BYTES, descBytes);
   }
   out->pbData = plain;
   out->cbData = (uint32_t)plainLength;
   return true;
}
