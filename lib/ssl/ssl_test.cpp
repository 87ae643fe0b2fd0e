/*
 * ssl_test.cpp --
 *
 *    Tests of the OpenSSL binding: the table and its OpenSSL 3
 *    replacements, the library search order, the stop on an unresolved
 *    entry point, SSL_Init and the default context, the callbacks, the
 *    DH parameter files and SSL_LogError.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "misc/win32u.h"
#include "misc/win32uRegistry.h"
#include "platform/platError.h"
#include "platform/platThread.h"
#include "productState/productState.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "ssl/sslTestLog.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"
#include "user/w32util.h"

namespace fs = std::filesystem;

namespace {

/* Binds OpenSSL, with the machine root and the log of the test program set up first. */
void
InitBinding(void)
{
   SSLTestLogPath();
   // SSL_Init ignores a repeated call, so each test can start with this helper whether or not an
   // earlier test in the same process has already bound the libraries.
   SSL_Init(nullptr, nullptr, "libdir");
}

/* The real path of a loaded module's file. */
std::string
ModulePath(PlatModule module)
{
   // The name is a heap string that the caller frees. A null name becomes an empty string, because
   // building a std::string from null is undefined; the path comparison then simply fails.
   char *name = Win32U_GetModuleFileName(module);
   std::string result = name != nullptr ? name : "";
   free(name);
   return result;
}

std::string
RealPath(const std::string &path)
{
   // canonical resolves symbolic links and throws when the file does not exist, so a probe must be
   // placed before its path is asked for.
   return fs::canonical(path).string();
}

/* Copies the probe library to dir/relative, making the directories. */
std::string
PlaceProbe(const std::string &dir, const std::string &relative)
{
   fs::path target = fs::path(dir) / relative;
   fs::create_directories(target.parent_path());
   // Each target is a copy with a file of its own. Symbolic links would all resolve to the one
   // probe, and the canonical paths could no longer tell the candidates apart.
   fs::copy_file(SSL_PROBE_PATH, target, fs::copy_options::overwrite_existing);
   return target.string();
}

/* The names OpenSSL 3 has no successor for: they stay unresolved. */
const std::set<std::string> kUnresolvable = {
   "EVP_sha", "SSLv2_method", "SSLv3_method", "SSLv2_client_method", "SSLv3_client_method",
};


/* The entry points the VM process calls; each must reach OpenSSL 3 or the binding's stand-in. */
const char *const kVmProcessEntryPoints[] = {
   "CRYPTO_num_locks", "CRYPTO_set_locking_callback", "CRYPTO_set_id_callback",
   "CRYPTO_set_add_lock_callback", "SSL_library_init", "SSL_load_error_strings",
   "OpenSSL_add_all_ciphers", "RAND_status", "RAND_set_rand_method", "ERR_get_error",
   "ERR_error_string", "SSLv23_method", "SSL_CTX_new", "SSL_CTX_free", "SSL_CTX_ctrl",
   "SSL_CTX_set_cipher_list", "SSL_CTX_set_quiet_shutdown", "SSL_CTX_set_tmp_dh_callback",
   "SSL_get_ex_new_index", "SSL_CTX_use_certificate_file", "SSL_CTX_use_PrivateKey_file",
   "SSL_CTX_use_certificate", "SSL_CTX_use_PrivateKey", "SSL_CTX_check_private_key", "SSL_new",
   "SSL_free", "SSL_set_fd", "SSL_set_accept_state", "SSL_accept", "SSL_read", "SSL_write",
   "SSL_pending", "SSL_shutdown", "SSL_get_error", "BIO_new", "BIO_s_mem", "BIO_write",
   "BIO_read", "BIO_free", "BIO_new_mem_buf", "BIO_new_file", "BIO_f_md", "BIO_push", "BIO_ctrl",
   "PEM_read_bio_DHparams", "PEM_read_bio_X509", "PEM_read_bio_PUBKEY", "PEM_read_bio_PrivateKey",
   "PEM_read_bio_RSAPrivateKey", "PEM_read_bio_RSAPublicKey", "PEM_read_bio_DSAPrivateKey",
   "PEM_write_bio_RSAPublicKey", "PEM_write_bio_PKCS8PrivateKey", "PEM_ASN1_read_bio",
   "PEM_ASN1_write_bio", "X509_free", "RSA_size", "RSA_public_encrypt", "RSA_private_decrypt",
   "RSA_generate_key", "RSA_sign", "RSA_verify", "RSA_free", "DSA_sign", "DSA_verify",
   "DSA_generate_key", "d2i_DSA_PUBKEY", "i2d_DSA_PUBKEY", "DSA_generate_parameters", "DSA_size",
   "DSA_free", "EVP_PKEY_new", "EVP_PKEY_size", "EVP_PKEY_set1_RSA", "EVP_PKEY_set1_DSA",
   "EVP_PKEY_free", "EVP_VerifyFinal", "EVP_sha1", "EVP_aes_128_cbc", "AES_set_encrypt_key",
   "AES_set_decrypt_key", "AES_ecb_encrypt", "AES_cbc_encrypt", "aesni_set_encrypt_key",
   "aesni_set_decrypt_key", "aesni_ecb_encrypt", "aesni_cbc_encrypt", "BN_num_bits",
};
}  // namespace

// Needs no binding: names and libraries are static initialisers of the table, and resolution fills
// in just the function pointers. The table holds the SSL_EP entries first and the SSL_EP_ADDED
// ones after them.
TEST(SSLTable, ListsEachEntryPointOnceInItsLibrary)
{
   EXPECT_EQ(SSL_ENTRY_POINTS_LISTED, 277);
   std::set<std::string> names;
   int crypto = 0;
   for (int i = 0; i < SSL_ENTRY_POINTS_LISTED; i++) {
      EXPECT_TRUE(names.insert(sslEntryPoints[i].name).second) << sslEntryPoints[i].name;
      if (sslEntryPoints[i].library == SSL_LIBRARY_CRYPTO) {
         /* All crypto entries come first. */
         EXPECT_EQ(crypto, i) << sslEntryPoints[i].name;
         crypto++;
      }
   }
   // With 277 listed entries this leaves 69 for the SSL library. Adding or removing a listed entry
   // means adjusting these totals.
   EXPECT_EQ(crypto, 208);
   // Each call-through finds its slot by its SSLEP_ constant, so an enumeration out of step with
   // the table would jump to another function. These two entries spot-check that they agree.
   EXPECT_STREQ(sslEntryPoints[SSLEP_ERR_get_error].name, "ERR_get_error");
   EXPECT_STREQ(sslEntryPoints[SSLEP_SSL_CTX_set_client_cert_cb].name, "SSL_CTX_set_client_cert_cb");
}

TEST(SSLInit, ResolvesEveryEntryPointOrItsOpenSSL3Replacement)
{
   InitBinding();
   int replaced = 0;
   // Runs over the whole table, the added entries included, unlike the test above, which stops at
   // the listed ones.
   for (int i = 0; i < SSL_ENTRY_POINT_COUNT; i++) {
      const char *name = sslEntryPoints[i].name;
      if (kUnresolvable.count(name) != 0) {
         EXPECT_EQ(sslEntryPoints[i].function, nullptr) << name;
         EXPECT_EQ(SSLGetResolution(i), SSL_RESOLVED_UNRESOLVED) << name;
         continue;
      }
      EXPECT_NE(sslEntryPoints[i].function, nullptr) << name;
      // An unresolved entry would be counted here as well, but the null check just before has
      // already failed the test for it.
      if (SSLGetResolution(i) != SSL_RESOLVED_BY_NAME) {
         replaced++;
      }
   }
   /* 41 names are gone from OpenSSL 3; all but the unresolvable ones are replaced. */
   EXPECT_EQ(replaced + (int)kUnresolvable.size(), 41);
   // One or two samples of each way to resolve: the library's own export, another exported name,
   // and a function of the binding.
   EXPECT_EQ(SSLGetResolution(SSLEP_ERR_get_error), SSL_RESOLVED_BY_NAME);
   EXPECT_EQ(SSLGetResolution(SSLEP_EVP_PKEY_size), SSL_RESOLVED_BY_REPLACEMENT);
   EXPECT_EQ(SSLGetResolution(SSLEP_SSLv23_method), SSL_RESOLVED_BY_REPLACEMENT);
   EXPECT_EQ(SSLGetResolution(SSLEP_CRYPTO_num_locks), SSL_RESOLVED_BY_BINDING);
   EXPECT_EQ(SSLGetResolution(SSLEP_SSL_library_init), SSL_RESOLVED_BY_BINDING);
}

TEST(SSLInit, EveryEntryPointOfTheVmProcessResolves)
{
   InitBinding();
   // The count guards the list itself: a name dropped by accident changes it, and the set below
   // catches one entered twice.
   EXPECT_EQ(sizeof kVmProcessEntryPoints / sizeof kVmProcessEntryPoints[0], 88u);
   std::set<std::string> seen;
   for (const char *name : kVmProcessEntryPoints) {
      EXPECT_TRUE(seen.insert(name).second) << name;
      int found = -1;
      for (int i = 0; i < SSL_ENTRY_POINT_COUNT; i++) {
         if (strcmp(sslEntryPoints[i].name, name) == 0) {
            found = i;
         }
      }
      // ASSERT rather than EXPECT, since found is still -1 for a name the table lacks and the next
      // lines would index the table with it.
      ASSERT_GE(found, 0) << name;
      EXPECT_NE(sslEntryPoints[found].function, nullptr) << name;
      EXPECT_NE(SSLGetResolution(found), SSL_RESOLVED_UNRESOLVED) << name;
   }
}

TEST(SSLInit, ReplacementsAnswerAsOpenSSL3Does)
{
   InitBinding();
   EXPECT_EQ(CRYPTO_num_locks(), 1);
   EXPECT_EQ(SSLGetNumLocks(), 1);
   // OpenSSL 3 keeps the major version in the top hexadecimal digit, so 3.0.0 is 0x30000000 and
   // any later release compares greater.
   EXPECT_GE(SSLeay(), 0x30000000ul);
   EXPECT_EQ(RAND_egd("/nonexistent"), -1);
   for (int index : {SSLEP_aesni_set_encrypt_key, SSLEP_aesni_set_decrypt_key,
                     SSLEP_aesni_ecb_encrypt, SSLEP_aesni_cbc_encrypt}) {
      EXPECT_EQ(SSLGetResolution(index), SSL_RESOLVED_BY_BINDING) << sslEntryPoints[index].name;
   }

   /* The old ex-data index calls hand out indices of their classes. */
   EXPECT_GE(RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr), 0);
   EXPECT_GE(X509_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr), 0);

   /* aesni_ecb_encrypt works on a byte count: two blocks equal two single portable calls. */
   AES_KEY key, portable;
   unsigned char raw[16] = {1, 2, 3};
   ASSERT_EQ(aesni_set_encrypt_key(raw, 128, &key), 0);
   ASSERT_EQ(AES_set_encrypt_key(raw, 128, &portable), 0);
   // The first block begins 9, 8, 7 and the second is all zeros, so their ciphertexts differ. A
   // call that handled one block, or encrypted the same block twice, would fail one of the two
   // comparisons.
   unsigned char in[32] = {9, 8, 7}, out[32], one[16], two[16];
   // The length is in bytes: 32 here, which is two blocks of 16. The portable call has no length
   // and does one block at a time.
   aesni_ecb_encrypt(in, out, sizeof in, &key, SSL_AES_ENCRYPT);
   AES_ecb_encrypt(in, one, &portable, SSL_AES_ENCRYPT);
   AES_ecb_encrypt(in + 16, two, &portable, SSL_AES_ENCRYPT);
   EXPECT_EQ(memcmp(out, one, 16), 0);
   EXPECT_EQ(memcmp(out + 16, two, 16), 0);
   // Only the key filled by aesni_set_encrypt_key holds an EVP context that has to be released;
   // the portable key owns nothing.
   SSL_ReleaseAesniKey(&key);
}

TEST(SSLInit, SecondCallDoesNothing)
{
   InitBinding();
   SSL_CTX *ctx = SSLGetDefaultContext();
   const char *cert = SSLGetFilePath(SSL_FILE_CERTIFICATE);
   int index = SSLGetExDataIndex();
   // The directory and the name differ from those of the first call, so a call that acted on its
   // arguments would have something to change.
   SSL_Init(nullptr, "/nonexistent/directory", "other");
   EXPECT_EQ(SSLGetDefaultContext(), ctx);
   // EXPECT_EQ on two char pointers compares addresses, not text, so this asks for the very same
   // string and not for an equal one built anew.
   EXPECT_EQ(SSLGetFilePath(SSL_FILE_CERTIFICATE), cert);
   EXPECT_EQ(SSLGetExDataIndex(), index);
   EXPECT_TRUE(SSLIsInitialised());
}

TEST(SSLExitDeathTest, ExitUndoesInitAndInitStartsAgain)
{
   /*
    * In a child: the other tests of this program share the binding. The
    * log's root is made here first, so that the child's goes inside it and
    * is removed with it (the child leaves by _exit).
    */
   SSLTestLogPath();
   // The child reports by exit code, because a failed expectation there would not reach the
   // parent: 1 means SSL_Exit left something behind, 2 that the second SSL_Init did not bring
   // everything back.
   EXPECT_EXIT(
      {
         InitBinding();
         SSL_Exit();
         if (SSLIsInitialised() || SSLGetDefaultContext() != nullptr ||
             SSLGetFilePath(SSL_FILE_CERTIFICATE) != nullptr) {
            _exit(1);
         }
         SSL_Exit(); /* nothing to undo */
         InitBinding();
         if (!SSLIsInitialised() || SSLGetDefaultContext() == nullptr ||
             SSLGetFilePath(SSL_FILE_CERTIFICATE) == nullptr) {
            _exit(2);
         }
         _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SSLInit, DefaultContextSettings)
{
   InitBinding();
   SSL_CTX *ctx = SSLGetDefaultContext();
   ASSERT_NE(ctx, nullptr);
   EXPECT_GE(SSLGetExDataIndex(), 0);
   /* Setting no mode bits answers the mode. */
   EXPECT_NE(SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, 0, nullptr) & SSL_MODE_AUTO_RETRY, 0);
   // The wrapper header declares only the control that sets the cache mode, 44, so the one that
   // reads it is spelled out here.
   const int getSessCacheMode = 45;
   EXPECT_EQ(SSL_CTX_ctrl(ctx, getSessCacheMode, 0, nullptr), SSL_SESS_CACHE_OFF);

   /* OpenSSL's own accessors (not part of the binding) show what it keeps. */
   void *libssl = dlopen(SSL_SSL_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
   // RTLD_NOLOAD loads nothing and finds only a library already in the process. The accessors
   // therefore look at the copy that made the context; a freshly loaded second copy could not be
   // trusted to read it.
   ASSERT_NE(libssl, nullptr);
   auto getOptions = (uint64_t(*)(const SSL_CTX *))dlsym(libssl, "SSL_CTX_get_options");
   auto getLevel = (int (*)(const SSL_CTX *))dlsym(libssl, "SSL_CTX_get_security_level");
   auto getQuiet = (int (*)(const SSL_CTX *))dlsym(libssl, "SSL_CTX_get_quiet_shutdown");
   ASSERT_TRUE(getOptions && getLevel && getQuiet);
   const uint64_t workArounds = 0x80000850ull;
   // Comparing with the mask itself demands every one of its bits; a test against zero would pass
   // with a single one set.
   EXPECT_EQ(getOptions(ctx) & workArounds, workArounds);
   EXPECT_EQ(getOptions(ctx) & 0x1ull, 0u) << "extended master secret must stay on";
   EXPECT_GE(getLevel(ctx), 1) << "the default security level stays";
   EXPECT_EQ(getQuiet(ctx), 1);
   // Drops just the reference that dlopen took above; the binding's own reference keeps the
   // library loaded.
   dlclose(libssl);
}

TEST(SSLInit, FilePathsWithoutInstallation)
{
   InitBinding();
   // With no installation registered, the install directory contributes nothing and the fixed
   // Windows-syntax suffix is the whole path. CheckDHCallback covers the case with a directory in
   // front.
   EXPECT_STREQ(SSLGetFilePath(SSL_FILE_CERTIFICATE), "\\ssl\\voz.crt");
   EXPECT_STREQ(SSLGetFilePath(SSL_FILE_PRIVATE_KEY), "\\ssl\\voz.key");
   EXPECT_STREQ(SSLGetFilePath(SSL_FILE_DH512), "\\ssl\\dh512.pem");
   EXPECT_STREQ(SSLGetFilePath(SSL_FILE_DH1024), "\\ssl\\dh1024.pem");
}

// The null arguments do no harm, since a call-through tests its table slot before it passes
// anything on.
TEST(SSLWrapperDeathTest, UnboundEntryPointStopsNamingIt)
{
   /* The death test's child runs from the start: nothing is bound there. */
   EXPECT_DEATH(aesni_cbc_encrypt(nullptr, nullptr, 0, nullptr, nullptr, 1),
                "SSL wrapper: invoked uninitialized function aesni_cbc_encrypt!");
   EXPECT_DEATH(ERR_get_error(), "SSL wrapper: invoked uninitialized function ERR_get_error!");
   EXPECT_DEATH(SSL_accept(nullptr), "SSL wrapper: invoked uninitialized function SSL_accept!");
}

TEST(SSLWrapperDeathTest, NameWithoutSuccessorStopsWhenCalled)
{
   // SSL_Init itself succeeds with this name unresolved; the process stops only at the call. The
   // binding is made inside the statement because that runs in the child.
   EXPECT_DEATH(
      {
         InitBinding();
         (void)SSLv2_method();
      },
      "SSL wrapper: invoked uninitialized function SSLv2_method!");
}

class SSLLoadSearchTest : public testing::TestWithParam<int> {};

/*
 * The candidates in search order. Case i puts a copy at candidate i and
 * at every later one; the copy at candidate i must win.
 */
const char *const kCandidates[] = {
   "lib/sslProbe.so-i386/sslProbe.so",
   "lib/sslProbe.so/sslProbe.so",
   "lib/sslProbe.so",
   "sslProbe.so",
};

TEST_P(SSLLoadSearchTest, EarlierCandidateWins)
{
   TempRoot root;
   int first = GetParam();
   std::string wanted;
   // Works from the last candidate down to the wanted one. Case 0 places 3, 1 and 0 and skips 2,
   // because candidate 1 needs lib/sslProbe.so to be a directory; case 2 places 3 and then 2 as a
   // file.
   for (int i = 3; i >= first; i--) {
      if (i == 2) {
         /* "lib/sslProbe.so" as a file cannot coexist with the directories above. */
         if (first < 2) {
            continue;
         }
      }
      std::string placed = PlaceProbe(root.path(), kCandidates[i]);
      if (i == first) {
         wanted = placed;
      }
   }
   PlatModule module = SSLLoadSharedLibrary(root.path().c_str(), "sslProbe.so");
   ASSERT_NE(module, nullptr);
   EXPECT_EQ(ModulePath(module), RealPath(wanted));
   // Calling into the module shows that it was really loaded and relocated, not merely found.
   auto answer = (int (*)(void))PlatDynLib_GetProc(module, "SSLProbe_Answer");
   ASSERT_NE(answer, nullptr);
   EXPECT_EQ(answer(), 42);
   EXPECT_TRUE(PlatDynLib_Free(module));
}

// One case per entry of kCandidates. A new candidate needs a value here, and the loop's start at 3
// and its special case for index 2 have to follow.
INSTANTIATE_TEST_SUITE_P(Candidates, SSLLoadSearchTest, testing::Values(0, 1, 2, 3));

TEST(SSLLoad, WindowsSyntaxDirectoryIsAccepted)
{
   TempRoot root;
   std::string wanted = PlaceProbe(root.path(), "lib/sslProbe.so-i386/sslProbe.so");
   // A decoy at the last place of the search order, so that the nested copy has to win in this
   // syntax too.
   PlaceProbe(root.path(), "sslProbe.so");
   std::string dir = root.path();
   for (char &c : dir) {
      if (c == '/') {
         c = '\\';
      }
   }
   PlatModule module = SSLLoadSharedLibrary(dir.c_str(), "sslProbe.so");
   // The probe also lies beside the test program, so a directory that was not understood could
   // still yield a module. It is the path that tells the two apart.
   EXPECT_EQ(ModulePath(module), RealPath(wanted));
   PlatDynLib_Free(module);
}

TEST(SSLLoad, WithoutDirectoryTheProgramDirectoryIsSearched)
{
   /* The build puts the probe beside the test program. */
   PlatModule module = SSLLoadSharedLibrary(nullptr, "sslProbe.so");
   ASSERT_NE(module, nullptr);
   EXPECT_EQ(ModulePath(module), RealPath(SSL_PROBE_PATH));
   PlatDynLib_Free(module);
}

TEST(SSLLoad, DirectoryWithoutTheLibraryFallsBackToTheProgramDirectory)
{
   TempRoot root;
   PlatModule module = SSLLoadSharedLibrary(root.path().c_str(), "sslProbe.so");
   ASSERT_NE(module, nullptr);
   EXPECT_EQ(ModulePath(module), RealPath(SSL_PROBE_PATH));
   PlatDynLib_Free(module);
}

TEST(SSLLoad, SystemLibraryIsFoundLast)
{
   TempRoot root;
   PlatModule module = SSLLoadSharedLibrary(root.path().c_str(), SSL_CRYPTO_LIBRARY_NAME);
   ASSERT_NE(module, nullptr);
   // Only the file name is compared, since the directory of the system's libraries differs between
   // machines.
   EXPECT_EQ(fs::path(ModulePath(module)).filename(), SSL_CRYPTO_LIBRARY_NAME);
   PlatDynLib_Free(module);
}

TEST(SSLLoad, LoaderErrorsAreWindowsErrors)
{
   TempRoot root;
   std::string notALibrary = root.path("text.so");
   // The file exists but is no shared object, which must give a different error from the absent
   // file below. Each error is read straight after its call, before another call can replace it.
   ASSERT_TRUE(TestSupport_WriteFile(notALibrary, "this is no shared object, just text\n"));
   EXPECT_EQ(PlatDynLib_Load(notALibrary.c_str()), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)PLATDYNLIB_ERROR_BAD_EXE_FORMAT);
   EXPECT_EQ(PlatDynLib_Load(root.path("absent.so").c_str()), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_MOD_NOT_FOUND);

   PlatModule module = PlatDynLib_Load(SSL_PROBE_PATH);
   ASSERT_NE(module, nullptr);
   /* A second load gives the same handle and needs its own free. */
   EXPECT_EQ(PlatDynLib_Load(SSL_PROBE_PATH), module);
   EXPECT_EQ(PlatDynLib_GetProc(module, "NoSuchFunction"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PROC_NOT_FOUND);
   // Two loads are outstanding here. The first free leaves one, so the lookup still works; the
   // second unloads the module; from then on the stale handle is refused with an error by both the
   // free and the lookup.
   EXPECT_TRUE(PlatDynLib_Free(module));
   EXPECT_NE(PlatDynLib_GetProc(module, "SSLProbe_Answer"), nullptr);
   EXPECT_TRUE(PlatDynLib_Free(module));
   EXPECT_FALSE(PlatDynLib_Free(module));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
   EXPECT_EQ(PlatDynLib_GetProc(module, "SSLProbe_Answer"), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
}

TEST(SSLLoadDeathTest, MissingLibraryStopsTheProcess)
{
   // The 126 that ends the expected message is ERROR_MOD_NOT_FOUND, the error of the failed load.
   TempRoot root;
   EXPECT_DEATH(SSLLoadSharedLibrary(root.path().c_str(), "noSuchLibrary.so"),
                "SSLLoadSharedLibrary: Failed to load library noSuchLibrary.so:126");
}

TEST(SSLCallbacks, LockingKeepsTheLastErrorAndLocks)
{
   InitBinding();
   // Arbitrary marker values. OpenSSL may call the lock callback between a caller's failed call
   // and its look at the error, so the callback has to leave both error values as they were.
   PlatError_SetLast(1234);
   errno = 77;
   SSLLockingCallback(SSL_CRYPTO_LOCK, 0, __FILE__, __LINE__);
   EXPECT_EQ(PlatError_GetLast(), 1234u);
   EXPECT_EQ(errno, 77);

   /* Another thread cannot take the lock until it is released. */
   std::atomic<bool> taken{false};
   std::thread other([&] {
      SSLLockingCallback(SSL_CRYPTO_LOCK, 0, __FILE__, __LINE__);
      taken = true;
      SSLLockingCallback(SSL_CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
   });
   // The yields give the other thread time to reach the lock. However the threads are scheduled, a
   // lock that works keeps taken false, so the check cannot fail by bad timing.
   for (int i = 0; i < 1000; i++) {
      std::this_thread::yield();
   }
   EXPECT_FALSE(taken.load());
   // The release has to come before the join, or both threads would wait for each other for good.
   SSLLockingCallback(SSL_CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
   other.join();
   EXPECT_TRUE(taken.load());

   /* A lock number beyond the array is ignored. */
   SSLLockingCallback(SSL_CRYPTO_LOCK, 99, __FILE__, __LINE__);
   EXPECT_EQ(PlatError_GetLast(), 1234u);
}

TEST(SSLCallbacks, AddLockAddsAtomically)
{
   int counter = 5;
   // The callback answers the new value, not the old one: 5 + 3 is 8, then 8 - 8 is 0. That leaves
   // the counter at zero for the threads below.
   EXPECT_EQ(SSLAddLockCallback(&counter, 3, 0, __FILE__, __LINE__), 8);
   EXPECT_EQ(SSLAddLockCallback(&counter, -8, 0, __FILE__, __LINE__), 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 10000; i++) {
            SSLAddLockCallback(&counter, 1, 0, __FILE__, __LINE__);
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   // Eight threads add 1 ten thousand times each, starting from 0; a single lost update would
   // leave less than 80000.
   EXPECT_EQ(counter, 80000);
}

TEST(SSLCallbacks, ThreadIdIsTheCallersId)
{
   EXPECT_EQ(SSLThreadIdCallback(), (unsigned long)PlatThread_GetCurrentId());
   unsigned long other = 0;
   std::thread t([&] { other = SSLThreadIdCallback(); });
   t.join();
   // The calling thread is still alive, so its id cannot have been given to the other thread. The
   // join above makes the write to other visible here.
   EXPECT_NE(other, SSLThreadIdCallback());
}

TEST(SSLLogError, LogsEachQueuedErrorOnce)
{
   InitBinding();
   SSLLogCapture log;
   /* Queue three errors with OpenSSL's own calls (not part of the binding). */
   void *libcrypto = dlopen(SSL_CRYPTO_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
   // The errors must go into the queue of the copy the binding uses, since each loaded copy of the
   // library keeps its own.
   ASSERT_NE(libcrypto, nullptr);
   auto errNew = (void (*)(void))dlsym(libcrypto, "ERR_new");
   auto errSetDebug = (void (*)(const char *, int, const char *))dlsym(libcrypto, "ERR_set_debug");
   auto errSetError = (void (*)(int, int, const char *, ...))dlsym(libcrypto, "ERR_set_error");
   ASSERT_TRUE(errNew && errSetDebug && errSetError);
   for (int i = 0; i < 3; i++) {
      // The order matters: ERR_new opens a fresh record, ERR_set_debug adds the place, and
      // ERR_set_error fills in the library and reason. The reasons 100, 101 and 102 keep the three
      // errors distinct.
      errNew();
      errSetDebug(__FILE__, __LINE__, "test");
      errSetError(6 /* ERR_LIB_EVP */, 100 + i, nullptr);
   }
   dlclose(libcrypto);
   ASSERT_NE(ERR_peek_error(), 0u);
   SSL_LogError();
   EXPECT_EQ(log.Count("SSL Error: error:"), 3u) << log.Text();
   EXPECT_EQ(ERR_peek_error(), 0u);
   SSL_LogError();
   // The total stays at three because the first call emptied the queue. The shorter prefix would
   // also count a line without an error text.
   EXPECT_EQ(log.Count("SSL Error: "), 3u);
}

TEST(SSLOpenFileBIO, OpensUtf8PathsInEitherSyntax)
{
   InitBinding();
   TempRoot root;
   // The two escapes are the UTF-8 bytes of one non-ASCII letter. A hexadecimal escape takes in
   // every hexadecimal digit after it, so it matters that the next letter, s, is not one.
   std::string path = root.path("schl\xc3\xbcssel.pem");
   ASSERT_TRUE(TestSupport_WriteFile(path, "hello"));
   std::string windowsSyntax = path;
   for (char &c : windowsSyntax) {
      if (c == '/') {
         c = '\\';
      }
   }
   BIO *bio = SSLOpenFileBIO(windowsSyntax.c_str(), "r");
   ASSERT_NE(bio, nullptr);
   char buf[16] = {};
   // Reading at most 15 bytes into the zeroed buffer keeps a terminator for the string comparison;
   // the file has 5.
   EXPECT_EQ(BIO_read(bio, buf, sizeof buf - 1), 5);
   EXPECT_STREQ(buf, "hello");
   BIO_free(bio);
   EXPECT_EQ(SSLOpenFileBIO(root.path("missing.pem").c_str(), "r"), nullptr);
   // A failed open can leave errors in this thread's queue, where a later SSL_LogError would
   // report them as its own.
   ERR_clear_error();
   EXPECT_EQ(SSLOpenFileBIO(nullptr, "r"), nullptr);
}

namespace {

const char kDh512[] =
   "-----BEGIN DH PARAMETERS-----\n"
   "MEYCQQCQ4OZ9swDbr8ZCRc8Q2LDjienY3GsJkILNavcv7r780s6hDlyq9vPO2jbM\n"
   "TIsrC3B06Ur/mLK6e3GLV+gNhgwnAgEC\n"
   "-----END DH PARAMETERS-----\n";

const char kDh1024[] =
   "-----BEGIN DH PARAMETERS-----\n"
   "MIGHAoGBAPTnf9HLQZ5Cq8jhBH1AMGZLRlu6W4CPUTMZB4tQja0hFjgtaN98ILR+\n"
   "upFdQHkfbGjZmgm4TAdiUgsIo2qo8Djelg40nm6ZJfy4lKdtgB5xB2k8BBPC9VaR\n"
   "KQH9+lJqWbS8ONCMJDHndiUVYWiq4iVOMfLqp/uFTi5WmyQ7Mmt/AgEC\n"
   "-----END DH PARAMETERS-----\n";

/* In a fresh process: the installed product's DH files through the callback. */
void
CheckDHCallback(void)
{
   SSLLogCapture log;   /* first: the log's root must not hide the registry below */
   TempRoot root;
   std::string install = root.path("install");
   fs::create_directories(install + "/ssl");
   // Has to come before SSL_Init, which sets up the file paths from it. The DH files may appear
   // later, as they are not opened until the callback asks for them.
   TestSupport_SetInstallPath(install);
   SSL_Init(nullptr, nullptr, "libdir");

   char *expected = W32Util_GetInstallPathWith("\\ssl\\dh512.pem");
   if (strcmp(SSLGetFilePath(SSL_FILE_DH512), expected) != 0) {
      fprintf(stderr, "dh512 path %s, expected %s\n", SSLGetFilePath(SSL_FILE_DH512), expected);
      exit(2);
   }
   free(expected);

   /* Only the 512-bit file exists: 512 answers it, every other length nothing. */
   TestSupport_WriteFile(install + "/ssl/dh512.pem", kDh512);
   DH *dh512 = SSLTmpDHCallback(nullptr, 0, 512);
   // The 1024-bit request is the one that logs the open error, because its file is not there yet.
   if (dh512 == nullptr || SSLTmpDHCallback(nullptr, 0, 1024) != nullptr ||
       !log.Has("Error opening DH parameter file")) {
      exit(3);
   }

   /* The missing file is read again at the next call; the one read is kept. */
   TestSupport_WriteFile(install + "/ssl/dh1024.pem", kDh1024);
   DH *dh1024 = SSLTmpDHCallback(nullptr, 1, 1024);
   // Once both sets are read, 512 gives the same pointer as before, while 2048 and 0 both get the
   // 1024-bit set. The binding keeps these objects and hands them out again, so a caller must not
   // free them.
   if (dh1024 == nullptr || dh1024 == dh512 || SSLTmpDHCallback(nullptr, 0, 512) != dh512 ||
       SSLTmpDHCallback(nullptr, 0, 2048) != dh1024 || SSLTmpDHCallback(nullptr, 0, 0) != dh1024) {
      exit(4);
   }
   exit(0);
}

void
CheckUnreadableDHFile(void)
{
   SSLLogCapture log;
   TempRoot root;
   std::string install = root.path("install");
   fs::create_directories(install + "/ssl");
   TestSupport_SetInstallPath(install);
   // The file opens but holds no PEM block, so the log has to show the reading error and not the
   // opening one checked above.
   TestSupport_WriteFile(install + "/ssl/dh512.pem", "not a PEM file\n");
   SSL_Init(nullptr, nullptr, "libdir");
   if (SSLTmpDHCallback(nullptr, 0, 512) != nullptr || !log.Has("Error reading DH parameter file")) {
      exit(3);
   }
   exit(0);
}

}  // namespace

TEST(SSLDHDeathTest, CallbackAnswersByKeyLength)
{
   // A child process is needed because SSL_Init takes effect once per process, and other tests
   // here bind without an installation.
   EXPECT_EXIT(CheckDHCallback(), testing::ExitedWithCode(0), "");
}

TEST(SSLDHDeathTest, UnreadableFileIsLogged)
{
   EXPECT_EXIT(CheckUnreadableDHFile(), testing::ExitedWithCode(0), "");
}
