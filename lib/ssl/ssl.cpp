/*
 * ssl.cpp --
 *
 *    The OpenSSL binding: finding and loading the two libraries, SSL_Init
 *    (thread safety, the default SSL context, the product's SSL file
 *    paths), the callbacks handed to OpenSSL and SSL_LogError.
 *
 *    States: uninitialised --SSL_Init--> initialised --SSL_Exit-->
 *    uninitialised (the flag is set only at the very end of a successful
 *    SSL_Init). The libraries stay loaded for the life of the process.
 */
#include "ssl/ssl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "platform/platPath.h"
#include "platform/platProcess.h"
#include "platform/platThread.h"
#include "ssl/sslInt.h"
#include "string/str.h"
#include "user/w32util.h"
#include "sync/syncMutex.h"

namespace {

/*
 * The system's path separator. Paths are formed in the system's syntax
 * and turned into host paths where they are opened (PlatDynLib_Load,
 * SSLOpenFileBIO), where '\\' and '/' both separate components.
 */
const char SSL_PATH_SEP = '\\';

/* OpenSSL 3's bug work-arounds (SSL_OP_ALL); single DH use and "no SSLv2" are implied. */
const uint64_t SSL_OPTIONS_WORKAROUNDS = 0x80000850ull;

/* The product's SSL files, relative to the installation directory. */
const char *const sslFileNames[] = {
   "\\ssl\\voz.crt",
   "\\ssl\\voz.key",
   "\\ssl\\dh512.pem",
   "\\ssl\\dh1024.pem",
};

struct SSLState {
   PlatModule cryptoLibrary = nullptr;
   PlatModule sslLibrary = nullptr;
   volatile uint8_t initialised = 0;
   SyncMutex *locks = nullptr;
   int numLocks = 0;
   SSL_CTX *defaultContext = nullptr;
   int exDataIndex = -1;
   char *paths[4] = {};
   std::mutex dhLock;             /* the two cached DH parameter objects */
   DH *dh512 = nullptr;
   DH *dh1024 = nullptr;
};

SSLState sslState;

/* A new formatted path; a failure is the out-of-memory stop. */
char *
SSLFormatPath(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *path = Str_FormatAllocV(nullptr, fmt, args);
   va_end(args);
   if (path == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return path;
}

/* Tries one candidate path (consumed); the module or NULL. */
PlatModule
SSLTryLoad(char *path)
{
   PlatModule module = PlatDynLib_Load(path);
   free(path);
   return module;
}

/* The full path of the running program, or NULL after logging why not. */
char *
SSLGetModulePath(void)
{
   char *path = Win32U_GetModuleFileName(nullptr);
   if (path == nullptr) {
      Log_Warning("%s: GetModuleFileName failed: %d\n", "SSLGetModulePath",
                  (int)PlatError_GetLast());
   }
   return path;
}

/* The installation directory joined with rel; rel alone when the join gives nothing. */
char *
SSLInstallPathWith(const char *rel)
{
   char *path = W32Util_GetInstallPathWith(rel);
   if (path == nullptr || *path == '\0') {
      free(path);
      path = SSLFormatPath("%s", rel);
   }
   return path;
}

/* Creates the default context the SSL socket layer uses. */
void
SSLNewDefaultContext(void)
{
   SSL_CTX *ctx = SSL_CTX_new(SSLv23_method());
   if (ctx == nullptr) {
      SSL_LogError();
      Panic("Error Starting Up Default SSL context\n");
   }
   /*
    * The old options word (0x01100FFF: work-arounds, single DH use, no
    * SSLv2) has other meanings in OpenSSL 3; its equivalent is OpenSSL 3's
    * work-around set. The security level stays OpenSSL's default.
    */
   (void)SSL_CTX_set_options(ctx, SSL_OPTIONS_WORKAROUNDS);
   (void)SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
   (void)SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
   SSL_CTX_set_quiet_shutdown(ctx, 1);
   (void)SSL_CTX_set_cipher_list(ctx, "AES256-SHA,AES128-SHA");
   SSL_CTX_set_tmp_dh_callback(ctx, SSLTmpDHCallback);
   sslState.defaultContext = ctx;
   sslState.exDataIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
}

/* Reads one DH parameter file; NULL (logged) when it cannot be opened or read. */
DH *
SSLReadDHParams(const char *path)
{
   BIO *bio = SSLOpenFileBIO(path, "r");
   if (bio == nullptr) {
      Log_Message("Error opening DH parameter file\n");
      return nullptr;
   }
   DH *dh = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
   if (dh == nullptr) {
      Log_Message("Error reading DH parameter file\n");
   }
   BIO_free(bio);
   return dh;
}

}  // namespace

PlatModule
SSLLoadSharedLibrary(const char *dir, const char *fileName)
{
   const char sep = SSL_PATH_SEP;
   PlatModule module = nullptr;

   if (dir != nullptr) {
      module = SSLTryLoad(SSLFormatPath("%s%clib%c%s-i386%c%s", dir, sep, sep, fileName, sep,
                                        fileName));
      if (module == nullptr) {
         module = SSLTryLoad(SSLFormatPath("%s%clib%c%s%c%s", dir, sep, sep, fileName, sep,
                                           fileName));
      }
      if (module == nullptr) {
         module = SSLTryLoad(SSLFormatPath("%s%clib%c%s", dir, sep, sep, fileName));
      }
      if (module == nullptr) {
         module = SSLTryLoad(SSLFormatPath("%s%c%s", dir, sep, fileName));
      }
   }
   if (module == nullptr) {
      char *program = SSLGetModulePath();
      const char *last = program != nullptr ? strrchr(program, '/') : nullptr;
      const char *lastBackslash = program != nullptr ? strrchr(program, '\\') : nullptr;
      if (lastBackslash != nullptr && (last == nullptr || lastBackslash > last)) {
         last = lastBackslash;
      }
      if (last != nullptr) {
         int len = (int)(last - program);
         module = SSLTryLoad(SSLFormatPath("%*.*s%c%s", len, len, program, sep, fileName));
         if (module == nullptr) {
            module = SSLTryLoad(SSLFormatPath("%*.*s%clibdir%clib%c%s%c%s", len, len, program, sep,
                                              sep, sep, fileName, sep, fileName));
         }
      }
      free(program);
   }
   if (module == nullptr) {
      /* Where the system's loader finds a system library. */
      module = PlatDynLib_Load(fileName);
   }
   if (module == nullptr) {
      Panic("SSLLoadSharedLibrary: Failed to load library %s:%d\n", fileName,
            (int)PlatError_GetLast());
   }
   return module;
}

void
SSL_LoadAndResolve(const char *dir)
{
   sslState.cryptoLibrary = SSLLoadSharedLibrary(dir, SSL_CRYPTO_LIBRARY_NAME);
   sslState.sslLibrary = SSLLoadSharedLibrary(dir, SSL_SSL_LIBRARY_NAME);
   SSLResolveEntryPoints(sslState.cryptoLibrary, sslState.sslLibrary);
}

void
SSL_Init(SSLDirFunc dirFunc, const char *dir, const char *name)
{
   if (sslState.initialised) {
      return;
   }

   char *libDir = nullptr;
   if (dirFunc != nullptr) {
      libDir = dirFunc(dir, name);
   } else if (dir != nullptr) {
      libDir = MEM_STRDUP_OR_DIE(dir);
   }
   SSL_LoadAndResolve(libDir);
   free(libDir);

   (void)SSL_library_init();
   SSL_load_error_strings();
   (void)RAND_status();

   int n = CRYPTO_num_locks();
   if (n < 0) {
      n = 0;
   }
   sslState.locks = (SyncMutex *)MEM_CALLOC_OR_DIE(n > 0 ? (size_t)n : 1, sizeof(SyncMutex));
   for (int i = 0; i < n; i++) {
      if (!SyncMutex_Init(&sslState.locks[i], nullptr)) {
         Panic("SSL_Init: cannot create OpenSSL lock %d\n", i);
      }
   }
   sslState.numLocks = n;

   CRYPTO_set_locking_callback(SSLLockingCallback);
   CRYPTO_set_id_callback(SSLThreadIdCallback);
   CRYPTO_set_add_lock_callback(SSLAddLockCallback);

   SSLNewDefaultContext();

   for (int i = 0; i < 4; i++) {
      sslState.paths[i] = SSLInstallPathWith(sslFileNames[i]);
   }

   sslState.initialised = 1;
}

void
SSL_Exit(void)
{
   if (!sslState.initialised) {
      return;
   }
   int n = CRYPTO_num_locks();
   CRYPTO_set_locking_callback(nullptr);
   SSL_CTX_free(sslState.defaultContext);
   sslState.defaultContext = nullptr;
   SSLResetCertificateState();
   CRYPTO_set_add_lock_callback(nullptr);
   CRYPTO_set_locking_callback(nullptr);
   if (n > sslState.numLocks) {
      n = sslState.numLocks;
   }
   for (int i = 0; i < n; i++) {
      SyncMutex_Destroy(&sslState.locks[i]);
   }
   free(sslState.locks);
   sslState.locks = nullptr;
   sslState.numLocks = 0;
   sslState.initialised = 0;
   for (int i = 0; i < 4; i++) {
      free(sslState.paths[i]);
      sslState.paths[i] = nullptr;
   }
}

void
SSL_LogError(void)
{
   unsigned long code;
   while ((code = ERR_get_error()) != 0) {
      Log_Warning("SSL Error: %s\n", ERR_error_string(code, nullptr));
   }
}

BIO *
SSLOpenFileBIO(const char *utf8Path, const char *mode)
{
   /*
    * OpenSSL opens files through the narrow run-time calls. On Windows
    * the name must first be put in the current code page (or its short
    * form); this host's narrow calls take UTF-8, so the host form of the
    * path is the name for every path.
    */
   if (utf8Path == nullptr) {
      return nullptr;
   }
   char *host = PlatPath_ToHost(utf8Path);
   if (host == nullptr) {
      return nullptr;
   }
   BIO *bio = BIO_new_file(host, mode);
   free(host);
   return bio;
}

void
SSLLockingCallback(int mode, int n, const char *file, int line)
{
   (void)file;
   (void)line;
   uint32_t lastError = PlatError_GetLast();
   int savedErrno = errno;
   if (sslState.initialised && n >= 0 && n < sslState.numLocks) {
      if (mode & SSL_CRYPTO_LOCK) {
         SyncMutex_Lock(&sslState.locks[n]);
      } else if (mode & SSL_CRYPTO_UNLOCK) {
         SyncMutex_Unlock(&sslState.locks[n]);
      }
   }
   errno = savedErrno;
   PlatError_SetLast(lastError);
}

unsigned long
SSLThreadIdCallback(void)
{
   return (unsigned long)PlatThread_GetCurrentId();
}

int
SSLAddLockCallback(int *pointer, int amount, int type, const char *file, int line)
{
   (void)type;
   (void)file;
   (void)line;
   return __atomic_add_fetch(pointer, amount, __ATOMIC_SEQ_CST);
}

DH *
SSLTmpDHCallback(SSL *ssl, int isExport, int keyLength)
{
   (void)ssl;
   (void)isExport;
   std::lock_guard<std::mutex> guard(sslState.dhLock);
   /*
    * Only a missing object is read again: one already handed out may be
    * in use by a handshake on another thread, so it is never replaced.
    */
   if (sslState.dh512 == nullptr) {
      sslState.dh512 = SSLReadDHParams(sslState.paths[SSL_FILE_DH512]);
   }
   if (sslState.dh1024 == nullptr) {
      sslState.dh1024 = SSLReadDHParams(sslState.paths[SSL_FILE_DH1024]);
   }
   return keyLength == 512 ? sslState.dh512 : sslState.dh1024;
}

bool
SSLIsInitialised(void)
{
   return sslState.initialised != 0;
}

SSL_CTX *
SSLGetDefaultContext(void)
{
   return sslState.defaultContext;
}

int
SSLGetExDataIndex(void)
{
   return sslState.exDataIndex;
}

int
SSLGetNumLocks(void)
{
   return sslState.numLocks;
}

const char *
SSLGetFilePath(SSLFile which)
{
   if ((int)which < 0 || (int)which >= 4) {
      return nullptr;
   }
   return sslState.paths[which];
}
