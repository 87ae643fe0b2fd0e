/*
 * sslWrapper.h --
 *
 *    The OpenSSL functions the code base calls, under their own names,
 *    reached through the run-time binding (ssl/ssl.h). OpenSSL itself is
 *    never linked: each function declared here is a call-through that
 *    jumps to the entry point resolved when the binding was initialised
 *    and stops the process, naming the function, when there is none.
 *    Arguments and results pass through untouched, with OpenSSL 3's
 *    meaning.
 *
 *    The types are OpenSSL's, declared here as far as callers need them:
 *    most are opaque; AES_KEY, MD5_CTX, BUF_MEM and RAND_METHOD have OpenSSL's
 *    layout because callers allocate or read them. Do not include
 *    OpenSSL's own headers in a file that includes this one.
 *
 *    The call-throughs have hidden visibility: they never become exports
 *    of a program or shared library, so OpenSSL (and any other library
 *    in the process that uses it) always reaches its own functions.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define SSL_WRAPPER_API __attribute__((visibility("hidden")))

extern "C" {

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct dh_st DH;
typedef struct dsa_st DSA;
typedef struct rsa_st RSA;
typedef struct rsa_meth_st RSA_METHOD;
typedef struct bignum_st BIGNUM;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct X509_name_st X509_NAME;
typedef struct X509_name_entry_st X509_NAME_ENTRY;
typedef struct x509_lookup_st X509_LOOKUP;
typedef struct x509_lookup_method_st X509_LOOKUP_METHOD;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct crypto_ex_data_st CRYPTO_EX_DATA;
typedef struct asn1_string_st ASN1_STRING;
typedef struct engine_st ENGINE;
typedef struct ui_method_st UI_METHOD;
typedef struct PKCS12_st PKCS12;
typedef struct MD5state_st MD5_CTX;
typedef struct MD4state_st MD4_CTX;
typedef struct DES_ks DES_key_schedule;
typedef struct stack_st OPENSSL_STACK;
typedef struct stack_st_GENERAL_NAME GENERAL_NAMES;
typedef struct ossl_init_settings_st OPENSSL_INIT_SETTINGS;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_cipher_st SSL_CIPHER;
typedef struct ssl_session_st SSL_SESSION;

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

/*
 * Hash contexts of the low-level SHA calls: callers allocate them, so they
 * are blocks at least as large and as aligned as OpenSSL's (96 and 112
 * bytes of 32-bit words); only OpenSSL reads them.
 */
typedef struct SHAstate_st {
   uint32_t opaque[32];
} SHA_CTX;
typedef struct SHA256state_st {
   uint32_t opaque[32];
} SHA256_CTX;

typedef unsigned char DES_cblock[8];
typedef const unsigned char const_DES_cblock[8];

/* An expanded AES key, as AES_set_encrypt_key and its kin fill it. */
typedef struct aes_key_st {
   unsigned int rd_key[4 * (14 + 1)];
   int rounds;
} AES_KEY;

/* An MD5 state, as MD5_Init fills it. */
struct MD5state_st {
   unsigned int A, B, C, D;
   unsigned int Nl, Nh;
   unsigned int data[16];
   unsigned int num;
};

/* The memory of a memory BIO (BIO_ctrl with BIO_C_GET_BUF_MEM_PTR). */
typedef struct buf_mem_st {
   size_t length;
   char *data;
   size_t max;
   unsigned long flags;
} BUF_MEM;

/* A random method (RAND_set_rand_method), in OpenSSL's slot order. */
typedef struct rand_meth_st {
   int (*seed)(const void *buf, int num);
   int (*bytes)(unsigned char *buf, int num);
   void (*cleanup)(void);
   int (*add)(const void *buf, int num, double randomness);
   int (*pseudorand)(unsigned char *buf, int num);
   int (*status)(void);
} RAND_METHOD;

typedef int pem_password_cb(char *buf, int size, int rwflag, void *userdata);
typedef void *d2i_of_void(void **a, const unsigned char **pp, long length);
typedef int i2d_of_void(const void *a, unsigned char **pp);
typedef void CRYPTO_EX_new(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl,
                           void *argp);
typedef int CRYPTO_EX_dup(CRYPTO_EX_DATA *to, const CRYPTO_EX_DATA *from, void **fromD, int idx,
                          long argl, void *argp);
typedef void CRYPTO_EX_free(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl,
                            void *argp);

/* Callbacks handed to OpenSSL. */
typedef void (*SSLLockingFn)(int mode, int n, const char *file, int line);
typedef unsigned long (*SSLThreadIdFn)(void);
typedef int (*SSLAddLockFn)(int *pointer, int amount, int type, const char *file, int line);
typedef DH *(*SSLTmpDhFn)(SSL *ssl, int isExport, int keyLength);
typedef void (*SSLProgressCallback)(int p, int n, void *arg);
typedef void (*SSLStackFreeFn)(void *item);
typedef void (*SSLGenericFn)(void);
typedef int (*SSLVerifyFn)(int preverifyOk, X509_STORE_CTX *ctx);
typedef int (*SSLCertVerifyFn)(X509_STORE_CTX *ctx, void *arg);
typedef int (*SSLClientCertFn)(SSL *ssl, X509 **x509, EVP_PKEY **pkey);

/* Constants of the calls above that callers pass. */
enum {
   SSL_NID_SHA1 = 64,                   /* NID_sha1 */
   SSL_RSA_PKCS1_PADDING = 1,
   SSL_RSA_PKCS1_OAEP_PADDING = 4,
   SSL_AES_ENCRYPT = 1,
   SSL_AES_DECRYPT = 0,
   SSL_BIO_C_GET_BUF_MEM_PTR = 115,
   SSL_CTRL_MODE = 33,
   SSL_CTRL_SET_SESS_CACHE_MODE = 44,
   SSL_MODE_AUTO_RETRY = 0x4,
   SSL_SESS_CACHE_OFF = 0,
   SSL_CRYPTO_LOCK = 1,
   SSL_CRYPTO_UNLOCK = 2,
   SSL_FILETYPE_PEM = 1,
};

/*
 * Releases what aesni_set_encrypt_key or aesni_set_decrypt_key put into
 * key (the binding's stand-ins keep an EVP context there) and wipes the
 * key. Harmless on a key the portable calls filled, on a zeroed one and
 * on one already released; every key the two calls filled must be
 * released once.
 */
SSL_WRAPPER_API void SSL_ReleaseAesniKey(AES_KEY *key);

#define SSL_EP(lib, ret, name, params, args) SSL_WRAPPER_API ret name params;
#define SSL_EP_ADDED SSL_EP
#include "ssl/sslEntryPoints.h"
#undef SSL_EP_ADDED
#undef SSL_EP

}  // extern "C"
