/*
 * ssl.h --
 *
 *    The run-time binding of OpenSSL. The code base never links OpenSSL:
 *    SSL_Init loads the crypto library ("libeay32.dll" of the system,
 *    OpenSSL 3's libcrypto.so.3 here) and the SSL library ("ssleay32.dll",
 *    libssl.so.3), resolves the table of entry points once, makes
 *    OpenSSL thread-safe, creates the default SSL context and forms the
 *    paths of the product's SSL files. After it, the OpenSSL functions of
 *    ssl/sslWrapper.h may be called under their own names.
 *
 *    Lifecycle: uninitialised until the first SSL_Init, initialised for
 *    the rest of the process; later calls return at once. SSL_Init takes
 *    no lock: a program initialises the binding before its threads use
 *    OpenSSL. Any failure to bind stops the process.
 */
#pragma once

/* The library file names that stand for the system's two OpenSSL libraries. */
#define SSL_CRYPTO_LIBRARY_NAME "libcrypto.so.3"   /* "libeay32.dll" */
#define SSL_SSL_LIBRARY_NAME "libssl.so.3"         /* "ssleay32.dll" */

/*
 * Answers the directory to load the libraries from for (dir, name), as a
 * new string (freed by the binding) or NULL for none.
 */
typedef char *(*SSLDirFunc)(const char *dir, const char *name);

/*
 * Initialises the binding once. The library directory is dirFunc(dir,
 * name) when dirFunc is given, else a copy of dir, else none. The crypto
 * modules pass (NULL, NULL, "libdir").
 */
void SSL_Init(SSLDirFunc dirFunc, const char *dir, const char *name);

/*
 * Undoes SSL_Init when it was done: the locking callbacks, the default
 * context, the locks and the SSL file paths go; the libraries stay loaded
 * and the thread-id callback stays set. A later SSL_Init starts again.
 */
void SSL_Exit(void);

/*
 * Loads the crypto library and then the SSL library from dir (NULL: the
 * program's directory, then the system's) and fills the entry-point
 * table. Stops the process when a library cannot be found.
 */
void SSL_LoadAndResolve(const char *dir);

/* Takes every pending OpenSSL error of the thread and logs each as a warning "SSL Error: %s\n". */
void SSL_LogError(void);
