/*
 * sslAesni.cpp --
 *
 *    The binding's stand-ins for the AES-NI entry points (aesni_set_encrypt_key,
 *    aesni_set_decrypt_key, aesni_ecb_encrypt, aesni_cbc_encrypt), which
 *    OpenSSL 3 no longer exports. They go through the EVP interface of the
 *    loaded libcrypto, which takes the processor's AES instructions; the
 *    bytes are those of the portable AES calls.
 *
 *    A key the stand-ins set holds, in its schedule block, a marker and a
 *    pointer to a SSLAesniKey: one CBC and one ECB context of the key's
 *    direction, without padding. SSL_ReleaseAesniKey frees them. A key
 *    without the marker (filled by the portable calls) goes to the
 *    portable calls.
 *
 *    An AES_KEY is shared read-only by its callers, possibly on several
 *    threads at once, while an EVP context is not: a call takes the key's
 *    contexts when no other call holds them and works on a copy of them
 *    otherwise, so concurrent calls stay correct.
 */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "misc/panic.h"
#include "ssl/sslInt.h"

namespace {

const uint64_t SSL_AESNI_MARKER = 0x45564541534e4931ull;   /* "EVEASNI1" */

struct SSLAesniKey {
   std::atomic<bool> busy{false};
   EVP_CIPHER_CTX *cbc = nullptr;
   EVP_CIPHER_CTX *ecb = nullptr;
};

/* What the stand-ins keep at the start of an AES_KEY's schedule. */
struct SSLAesniSlot {
   uint64_t marker;
   SSLAesniKey *key;
};
static_assert(sizeof(SSLAesniSlot) <= sizeof(((AES_KEY *)nullptr)->rd_key),
              "the slot fits the schedule");

SSLAesniKey *
SSLAesniKeyOf(const AES_KEY *key)
{
   SSLAesniSlot slot;
   memcpy(&slot, key->rd_key, sizeof slot);
   return slot.marker == SSL_AESNI_MARKER ? slot.key : nullptr;
}

void
SSLAesniFree(SSLAesniKey *k)
{
   if (k != nullptr) {
      EVP_CIPHER_CTX_free(k->cbc);
      EVP_CIPHER_CTX_free(k->ecb);
      delete k;
   }
}

/* One context of the mode ("CBC" or "ECB") for the key bytes and direction, or NULL. */
EVP_CIPHER_CTX *
SSLAesniContext(const unsigned char *userKey, int bits, const char *mode, int enc)
{
   char name[16];
   snprintf(name, sizeof name, "AES-%d-%s", bits, mode);
   EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
   EVP_CIPHER_CTX *ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
   static const unsigned char zeroIv[16] = {};
   if (ctx != nullptr && (EVP_CipherInit_ex(ctx, cipher, nullptr, userKey, zeroIv, enc) != 1 ||
                          EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
   }
   EVP_CIPHER_free(cipher);
   return ctx;
}

/* As AES_set_encrypt_key: 0, -1 for a NULL argument, -2 for a bad size or no context. */
int
SSLAesniSetKey(const unsigned char *userKey, int bits, AES_KEY *key, int enc)
{
   if (userKey == nullptr || key == nullptr) {
      return -1;
   }
   if (bits != 128 && bits != 192 && bits != 256) {
      return -2;
   }
   SSLAesniKey *k = new (std::nothrow) SSLAesniKey();
   if (k == nullptr) {
      return -2;
   }
   k->cbc = SSLAesniContext(userKey, bits, "CBC", enc);
   k->ecb = SSLAesniContext(userKey, bits, "ECB", enc);
   if (k->cbc == nullptr || k->ecb == nullptr) {
      SSLAesniFree(k);
      return -2;
   }
   memset(key, 0, sizeof *key);
   SSLAesniSlot slot = {SSL_AESNI_MARKER, k};
   memcpy(key->rd_key, &slot, sizeof slot);
   key->rounds = bits / 32 + 6;
   return 0;
}

/*
 * Runs length bytes (whole blocks) through one of the key's contexts,
 * with iv as the chaining value when iv is not NULL. The context is the
 * key's own when free, else a copy made for this call.
 */
void
SSLAesniRun(SSLAesniKey *k, bool cbc, const unsigned char *in, unsigned char *out, size_t length,
            const unsigned char *iv)
{
   EVP_CIPHER_CTX *own = cbc ? k->cbc : k->ecb;
   EVP_CIPHER_CTX *ctx = own;
   bool holdsOwn = !k->busy.exchange(true, std::memory_order_acquire);
   if (!holdsOwn) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr || EVP_CIPHER_CTX_copy(ctx, own) != 1) {
         Panic("SSL wrapper: cannot copy an AES context\n");
      }
   }
   bool ok = iv == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
   const size_t maxStep = (size_t)1 << 30;
   for (size_t done = 0; ok && done < length;) {
      size_t step = length - done < maxStep ? length - done : maxStep;
      int outLength = 0;
      ok = EVP_CipherUpdate(ctx, out + done, &outLength, in + done, (int)step) == 1 &&
           (size_t)outLength == step;
      done += step;
   }
   if (holdsOwn) {
      k->busy.store(false, std::memory_order_release);
   } else {
      EVP_CIPHER_CTX_free(ctx);
   }
   if (!ok) {
      /* Whole blocks through a context made at key setup: EVP cannot refuse them. */
      Panic("SSL wrapper: the AES context failed\n");
   }
}

}  // namespace

int
SSLAesniSetEncryptKey(const unsigned char *userKey, int bits, AES_KEY *key)
{
   return SSLAesniSetKey(userKey, bits, key, SSL_AES_ENCRYPT);
}

int
SSLAesniSetDecryptKey(const unsigned char *userKey, int bits, AES_KEY *key)
{
   return SSLAesniSetKey(userKey, bits, key, SSL_AES_DECRYPT);
}

void
SSLAesniEcbEncrypt(const unsigned char *in, unsigned char *out, size_t length,
                   const AES_KEY *key, int enc)
{
   length -= length % 16;
   SSLAesniKey *k = SSLAesniKeyOf(key);
   if (k == nullptr) {
      for (size_t done = 0; done < length; done += 16) {
         AES_ecb_encrypt(in + done, out + done, key, enc);
      }
      return;
   }
   SSLAesniRun(k, false, in, out, length, nullptr);
}

void
SSLAesniCbcEncrypt(const unsigned char *in, unsigned char *out, size_t length,
                   const AES_KEY *key, unsigned char *ivec, int enc)
{
   SSLAesniKey *k = SSLAesniKeyOf(key);
   if (k == nullptr) {
      AES_cbc_encrypt(in, out, length, key, ivec, enc);
      return;
   }
   /* Whole blocks only, as every caller passes; the chaining value moves on as the portable call's. */
   length -= length % 16;
   if (length == 0) {
      return;
   }
   unsigned char next[16];
   if (enc != SSL_AES_ENCRYPT) {
      memcpy(next, in + length - 16, 16);   /* before an in-place decryption overwrites it */
   }
   SSLAesniRun(k, true, in, out, length, ivec);
   memcpy(ivec, enc == SSL_AES_ENCRYPT ? out + length - 16 : next, 16);
}

extern "C" SSL_WRAPPER_API void
SSL_ReleaseAesniKey(AES_KEY *key)
{
   if (key == nullptr) {
      return;
   }
   SSLAesniFree(SSLAesniKeyOf(key));
   memset(key, 0, sizeof *key);
}
