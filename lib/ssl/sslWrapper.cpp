/*
 * sslWrapper.cpp --
 *
 *    The entry-point table and the call-through functions of the OpenSSL
 *    binding, and the resolution of the table against the two loaded
 *    libraries.
 *
 *    Every call-through costs one pointer test and one indirect jump. An
 *    entry point that stayed unresolved is no error until code calls it;
 *    then the process stops with a message naming it.
 *
 *    OpenSSL 3 no longer exports some of the names of the table. Each of
 *    them gets what OpenSSL 3 has in its place: the function that
 *    replaced it under a new name (EVP_PKEY_size is EVP_PKEY_get_size),
 *    or a function of the binding that does what OpenSSL 3 does for it
 *    (the lock callbacks are gone, so setting them does nothing; the
 *    string and algorithm loaders became OPENSSL_init_crypto options).
 *    Names with no successor (SSLv2, SSLv3, SHA-0) stay unresolved.
 */
#include "ssl/sslInt.h"

#include "misc/panic.h"

SSLEntryPoint sslEntryPoints[SSL_ENTRY_POINT_COUNT] = {
#define SSL_EP(lib, ret, name, params, args) {#name, SSL_LIBRARY_##lib, nullptr},
#define SSL_EP_ADDED(lib, ret, name, params, args)
#include "ssl/sslEntryPoints.h"
#undef SSL_EP
#undef SSL_EP_ADDED
#define SSL_EP(lib, ret, name, params, args)
#define SSL_EP_ADDED(lib, ret, name, params, args) {#name, SSL_LIBRARY_##lib, nullptr},
#include "ssl/sslEntryPoints.h"
#undef SSL_EP
#undef SSL_EP_ADDED
};

/* The call-throughs. */
#define SSL_EP(lib, ret, name, params, args)                                            \
   extern "C" SSL_WRAPPER_API ret name params                                           \
   {                                                                                    \
      typedef ret(*SSLFn) params;                                                       \
      SSLFn fn = reinterpret_cast<SSLFn>(sslEntryPoints[SSLEP_##name].function);        \
      if (__builtin_expect(fn == nullptr, 0)) {                                         \
         Panic("SSL wrapper: invoked uninitialized function " #name "!\n");             \
      }                                                                                 \
      return fn args;                                                                   \
   }
#define SSL_EP_ADDED SSL_EP
#include "ssl/sslEntryPoints.h"
#undef SSL_EP_ADDED
#undef SSL_EP

namespace {

/* OPENSSL_init_crypto and OPENSSL_init_ssl options. */
enum : uint64_t {
   SSL_INIT_LOAD_CRYPTO_STRINGS = 0x00000002,
   SSL_INIT_ADD_ALL_CIPHERS = 0x00000004,
   SSL_INIT_ADD_ALL_DIGESTS = 0x00000008,
   SSL_INIT_LOAD_SSL_STRINGS = 0x00200000,
};

/* Classes of CRYPTO_get_ex_new_index. */
enum {
   SSL_EX_INDEX_SSL = 0,
   SSL_EX_INDEX_X509 = 3,
   SSL_EX_INDEX_RSA = 9,
};

/*
 * The binding's stand-ins for names OpenSSL 3 dropped. Each has the
 * signature of the name it stands for.
 */

/* OpenSSL 3 keeps its locks itself; CRYPTO_num_locks() is the constant 1. */
int SSLShimNumLocks(void) { return 1; }

void SSLShimSetLockingCallback(SSLLockingFn) {}
void SSLShimSetIdCallback(SSLThreadIdFn) {}
void SSLShimSetAddLockCallback(SSLAddLockFn) {}
void SSLShimNothing(void) {}

int
SSLShimRsaGetExNewIndex(long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
                        CRYPTO_EX_free *freeFunc)
{
   return CRYPTO_get_ex_new_index(SSL_EX_INDEX_RSA, argl, argp, newFunc, dupFunc, freeFunc);
}

int
SSLShimX509GetExNewIndex(long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
                         CRYPTO_EX_free *freeFunc)
{
   return CRYPTO_get_ex_new_index(SSL_EX_INDEX_X509, argl, argp, newFunc, dupFunc, freeFunc);
}

int
SSLShimSslGetExNewIndex(long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
                        CRYPTO_EX_free *freeFunc)
{
   return CRYPTO_get_ex_new_index(SSL_EX_INDEX_SSL, argl, argp, newFunc, dupFunc, freeFunc);
}

/* Built without the entropy-gathering daemon: RAND_egd answers -1. */
int SSLShimRandEgd(const char *) { return -1; }

void SSLShimAddAllCiphers(void) { (void)OPENSSL_init_crypto(SSL_INIT_ADD_ALL_CIPHERS, nullptr); }

void
SSLShimAddAllAlgorithms(void)
{
   (void)OPENSSL_init_crypto(SSL_INIT_ADD_ALL_CIPHERS | SSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

void
SSLShimLoadCryptoStrings(void)
{
   (void)OPENSSL_init_crypto(SSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

/* The context "init" calls became resets of a context made by *_new. */
void SSLShimCipherCtxInit(EVP_CIPHER_CTX *ctx) { (void)EVP_CIPHER_CTX_cleanup(ctx); }
void SSLShimMdCtxInit(EVP_MD_CTX *ctx) { (void)EVP_MD_CTX_cleanup(ctx); }

int SSLShimLibraryInit(void) { return OPENSSL_init_ssl(0, nullptr); }

void
SSLShimLoadErrorStrings(void)
{
   (void)OPENSSL_init_ssl(SSL_INIT_LOAD_SSL_STRINGS | SSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

/* What an unexported name gets: another name of its library, or a stand-in. */
struct SSLReplacement {
   int index;
   const char *name;
   void *function;
};

#define SSL_BY_NAME(entry, other) {SSLEP_##entry, other, nullptr}
#define SSL_BY_BINDING(entry, fn) {SSLEP_##entry, nullptr, reinterpret_cast<void *>(fn)}

const SSLReplacement sslReplacements[] = {
   SSL_BY_BINDING(CRYPTO_num_locks, SSLShimNumLocks),
   SSL_BY_NAME(EVP_PKEY_size, "EVP_PKEY_get_size"),
   SSL_BY_NAME(EVP_CIPHER_CTX_cleanup, "EVP_CIPHER_CTX_reset"),
   SSL_BY_NAME(BUF_strlcpy, "OPENSSL_strlcpy"),
   SSL_BY_BINDING(RSA_get_ex_new_index, SSLShimRsaGetExNewIndex),
   SSL_BY_BINDING(X509_get_ex_new_index, SSLShimX509GetExNewIndex),
   SSL_BY_NAME(EVP_MD_CTX_cleanup, "EVP_MD_CTX_reset"),
   /* The AES-NI entry points were exports of old builds; EVP takes the AES instructions now. */
   SSL_BY_BINDING(aesni_set_encrypt_key, SSLAesniSetEncryptKey),
   SSL_BY_BINDING(aesni_set_decrypt_key, SSLAesniSetDecryptKey),
   SSL_BY_BINDING(aesni_ecb_encrypt, SSLAesniEcbEncrypt),
   SSL_BY_BINDING(aesni_cbc_encrypt, SSLAesniCbcEncrypt),
   SSL_BY_NAME(EVP_MD_size, "EVP_MD_get_size"),
   SSL_BY_NAME(EVP_CIPHER_iv_length, "EVP_CIPHER_get_iv_length"),
   SSL_BY_NAME(EVP_CIPHER_CTX_block_size, "EVP_CIPHER_CTX_get_block_size"),
   SSL_BY_NAME(SSLeay, "OpenSSL_version_num"),
   SSL_BY_NAME(sk_num, "OPENSSL_sk_num"),
   SSL_BY_NAME(sk_value, "OPENSSL_sk_value"),
   SSL_BY_BINDING(RAND_egd, SSLShimRandEgd),
   SSL_BY_BINDING(CRYPTO_set_locking_callback, SSLShimSetLockingCallback),
   SSL_BY_BINDING(CRYPTO_set_id_callback, SSLShimSetIdCallback),
   SSL_BY_BINDING(CRYPTO_set_add_lock_callback, SSLShimSetAddLockCallback),
   SSL_BY_NAME(sk_pop_free, "OPENSSL_sk_pop_free"),
   SSL_BY_BINDING(OpenSSL_add_all_ciphers, SSLShimAddAllCiphers),
   SSL_BY_BINDING(OPENSSL_add_all_algorithms_noconf, SSLShimAddAllAlgorithms),
   SSL_BY_BINDING(ERR_load_crypto_strings, SSLShimLoadCryptoStrings),
   SSL_BY_BINDING(EVP_CIPHER_CTX_init, SSLShimCipherCtxInit),
   SSL_BY_BINDING(EVP_MD_CTX_init, SSLShimMdCtxInit),
   SSL_BY_BINDING(ERR_free_strings, SSLShimNothing),
   SSL_BY_BINDING(EVP_cleanup, SSLShimNothing),
   SSL_BY_BINDING(CRYPTO_cleanup_all_ex_data, SSLShimNothing),
   SSL_BY_NAME(SSL_get_peer_certificate, "SSL_get1_peer_certificate"),
   SSL_BY_BINDING(SSL_library_init, SSLShimLibraryInit),
   SSL_BY_NAME(SSLv23_method, "TLS_method"),
   SSL_BY_BINDING(SSL_get_ex_new_index, SSLShimSslGetExNewIndex),
   SSL_BY_NAME(SSLv23_client_method, "TLS_client_method"),
   SSL_BY_BINDING(SSL_load_error_strings, SSLShimLoadErrorStrings),
};

#undef SSL_BY_NAME
#undef SSL_BY_BINDING

SSLResolution sslResolutions[SSL_ENTRY_POINT_COUNT];

}  // namespace

void
SSLResolveEntryPoints(PlatModule cryptoLibrary, PlatModule sslLibrary)
{
   auto libraryOf = [&](int index) {
      return sslEntryPoints[index].library == SSL_LIBRARY_CRYPTO ? cryptoLibrary : sslLibrary;
   };
   for (int i = 0; i < SSL_ENTRY_POINT_COUNT; i++) {
      sslEntryPoints[i].function = PlatDynLib_GetProc(libraryOf(i), sslEntryPoints[i].name);
      sslResolutions[i] = sslEntryPoints[i].function != nullptr ? SSL_RESOLVED_BY_NAME
                                                                 : SSL_RESOLVED_UNRESOLVED;
   }
   for (const SSLReplacement &r : sslReplacements) {
      if (sslEntryPoints[r.index].function != nullptr) {
         continue;
      }
      if (r.name != nullptr) {
         sslEntryPoints[r.index].function = PlatDynLib_GetProc(libraryOf(r.index), r.name);
         if (sslEntryPoints[r.index].function != nullptr) {
            sslResolutions[r.index] = SSL_RESOLVED_BY_REPLACEMENT;
         }
      } else {
         sslEntryPoints[r.index].function = r.function;
         sslResolutions[r.index] = SSL_RESOLVED_BY_BINDING;
      }
   }
}

SSLResolution
SSLGetResolution(int index)
{
   if (index < 0 || index >= SSL_ENTRY_POINT_COUNT) {
      return SSL_RESOLVED_UNRESOLVED;
   }
   return sslResolutions[index];
}
