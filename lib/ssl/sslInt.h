/*
 * sslInt.h --
 *
 *    Declarations shared inside the ssl module (the binding, the table of
 *    call-throughs, the SSL socket layer) and its tests.
 */
#pragma once

#include <cstdint>

#include "platform/platDynLib.h"
#include "ssl/sslWrapper.h"

/* The library an entry point is resolved from. */
enum SSLLibrary {
   SSL_LIBRARY_CRYPTO = 0,   /* "libeay32.dll" */
   SSL_LIBRARY_SSL = 1,      /* "ssleay32.dll" */
};

/* One entry of the table: the pointer is NULL while the name is unresolved. */
struct SSLEntryPoint {
   const char *name;
   SSLLibrary library;
   void *function;
};

/*
 * Indices into the table: the listed entry points (in the order of
 * sslEntryPoints.h) and then the added OpenSSL 3 names.
 */
enum SSLEntryIndex {
#define SSL_EP(lib, ret, name, params, args) SSLEP_##name,
#define SSL_EP_ADDED(lib, ret, name, params, args)
#include "ssl/sslEntryPoints.h"
#undef SSL_EP
#undef SSL_EP_ADDED
   SSL_ENTRY_POINTS_LISTED,
   SSL_ENTRY_ADDED_BEFORE_FIRST = SSL_ENTRY_POINTS_LISTED - 1,
#define SSL_EP(lib, ret, name, params, args)
#define SSL_EP_ADDED(lib, ret, name, params, args) SSLEP_##name,
#include "ssl/sslEntryPoints.h"
#undef SSL_EP
#undef SSL_EP_ADDED
   SSL_ENTRY_POINT_COUNT
};

extern SSLEntryPoint sslEntryPoints[SSL_ENTRY_POINT_COUNT];

/*
 * Fills the table from the two loaded libraries: each name from its own
 * library; a name the library does not export gets its OpenSSL 3
 * replacement (another exported name, or a function of the binding that
 * does what OpenSSL 3 does in its place), or stays unresolved.
 */
void SSLResolveEntryPoints(PlatModule cryptoLibrary, PlatModule sslLibrary);

/* How an entry point was resolved, for the tests and the documentation. */
enum SSLResolution {
   SSL_RESOLVED_UNRESOLVED = 0,
   SSL_RESOLVED_BY_NAME = 1,        /* the library exports the name */
   SSL_RESOLVED_BY_REPLACEMENT = 2, /* another name of the library */
   SSL_RESOLVED_BY_BINDING = 3,     /* a function of the binding */
};
SSLResolution SSLGetResolution(int index);

/*
 * The binding's AES-NI stand-ins over EVP (sslAesni.cpp), with the
 * signatures of aesni_set_encrypt_key, aesni_set_decrypt_key,
 * aesni_ecb_encrypt and aesni_cbc_encrypt.
 */
int SSLAesniSetEncryptKey(const unsigned char *userKey, int bits, AES_KEY *key);
int SSLAesniSetDecryptKey(const unsigned char *userKey, int bits, AES_KEY *key);
void SSLAesniEcbEncrypt(const unsigned char *in, unsigned char *out, size_t length,
                        const AES_KEY *key, int enc);
void SSLAesniCbcEncrypt(const unsigned char *in, unsigned char *out, size_t length,
                        const AES_KEY *key, unsigned char *ivec, int enc);

/* Loads one library (search order in ssl.cpp); does not return when none is found. */
PlatModule SSLLoadSharedLibrary(const char *dir, const char *fileName);

/*
 * Opens a file BIO for a UTF-8 path (either syntax); NULL when the path
 * is no file path or the open fails.
 */
BIO *SSLOpenFileBIO(const char *utf8Path, const char *mode);

/* The callbacks handed to OpenSSL. */
void SSLLockingCallback(int mode, int n, const char *file, int line);
unsigned long SSLThreadIdCallback(void);
int SSLAddLockCallback(int *pointer, int amount, int type, const char *file, int line);
DH *SSLTmpDHCallback(SSL *ssl, int isExport, int keyLength);

/* State the SSL socket layer reads (valid once SSL_Init has returned). */
bool SSLIsInitialised(void);
SSL_CTX *SSLGetDefaultContext(void);
int SSLGetExDataIndex(void);
int SSLGetNumLocks(void);

/* The product's SSL files. */
enum SSLFile {
   SSL_FILE_CERTIFICATE = 0,   /* "/ssl/voz.crt" */
   SSL_FILE_PRIVATE_KEY = 1,   /* "/ssl/voz.key" */
   SSL_FILE_DH512 = 2,         /* "/ssl/dh512.pem" */
   SSL_FILE_DH1024 = 3,        /* "/ssl/dh1024.pem" */
};
const char *SSLGetFilePath(SSLFile which);

/* Forgets that the process certificate was loaded (its context is gone). */
void SSLResetCertificateState(void);
