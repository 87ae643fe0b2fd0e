/*
 * sslCertChain.cpp --
 *
 *    The certificate chain engine over OpenSSL's X509 verification.
 *
 *    The binding's table has no entry points for a verification outside a
 *    handshake, so the few this needs are looked up once in the crypto
 *    library the binding loaded (found from the address of an entry point
 *    it resolved by name); nothing is loaded here.
 *
 *    A check collects every error OpenSSL's verification reports (its
 *    callback answers "go on" each time) with the depth it was found at:
 *    errors at depth 0 belong to the certificate itself (the chain's
 *    first element), every error to the chain's overall status.
 */
#include "ssl/sslCertChain.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/win32u.h"
#include "platform/platDynLib.h"
#include "platform/platTrust.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"

namespace {

/* OpenSSL's numbers used here. */
enum {
   NID_COMMON_NAME = 13,
   NID_SUBJECT_ALT_NAME = 85,
   GEN_DNS = 2,
};

/* GENERAL_NAME's layout: a type and a union of pointers. */
struct SSLGeneralName {
   int type;
   void *value;
};

typedef int (*SSLStoreVerifyCb)(int ok, X509_STORE_CTX *ctx);

/* The verification entry points beyond the binding's table. */
struct SSLChainEntryPoints {
   bool resolved = false;
   bool ok = false;
   X509_STORE *(*storeNew)(void) = nullptr;
   void (*storeFree)(X509_STORE *) = nullptr;
   int (*storeLoadFile)(X509_STORE *, const char *) = nullptr;
   int (*storeLoadPath)(X509_STORE *, const char *) = nullptr;
   X509_STORE_CTX *(*ctxNew)(void) = nullptr;
   void (*ctxFree)(X509_STORE_CTX *) = nullptr;
   int (*ctxInit)(X509_STORE_CTX *, X509_STORE *, X509 *, void *) = nullptr;
   void (*ctxSetVerifyCb)(X509_STORE_CTX *, SSLStoreVerifyCb) = nullptr;
   int (*verifyCert)(X509_STORE_CTX *) = nullptr;
};

std::mutex chainLock;
SSLChainEntryPoints chainEntryPoints;

template <typename Fn>
void
Resolve(PlatModule module, const char *name, Fn *slot, bool *ok)
{
   *slot = reinterpret_cast<Fn>(PlatDynLib_GetProc(module, name));
   if (*slot == nullptr) {
      Log_Warning("SSLCertChain: the crypto library lacks %s\n", name);
      *ok = false;
   }
}

/* The entry points, resolved on first use; NULL when the engine cannot run. */
const SSLChainEntryPoints *
ChainEntryPoints(void)
{
   std::lock_guard<std::mutex> guard(chainLock);
   SSLChainEntryPoints &ep = chainEntryPoints;
   if (ep.resolved) {
      return ep.ok ? &ep : nullptr;
   }
   if (!SSLIsInitialised() || SSLGetResolution(SSLEP_d2i_X509) != SSL_RESOLVED_BY_NAME) {
      Log_Warning("SSLCertChain: the OpenSSL binding is not initialised\n");
      return nullptr;
   }
   ep.resolved = true;
   PlatModule crypto = Win32U_GetModuleHandleFromAddress(sslEntryPoints[SSLEP_d2i_X509].function);
   bool ok = crypto != nullptr;
   if (ok) {
      Resolve(crypto, "X509_STORE_new", &ep.storeNew, &ok);
      Resolve(crypto, "X509_STORE_free", &ep.storeFree, &ok);
      Resolve(crypto, "X509_STORE_load_file", &ep.storeLoadFile, &ok);
      Resolve(crypto, "X509_STORE_load_path", &ep.storeLoadPath, &ok);
      Resolve(crypto, "X509_STORE_CTX_new", &ep.ctxNew, &ok);
      Resolve(crypto, "X509_STORE_CTX_free", &ep.ctxFree, &ok);
      Resolve(crypto, "X509_STORE_CTX_init", &ep.ctxInit, &ok);
      Resolve(crypto, "X509_STORE_CTX_set_verify_cb", &ep.ctxSetVerifyCb, &ok);
      Resolve(crypto, "X509_verify_cert", &ep.verifyCert, &ok);
   }
   ep.ok = ok;
   return ok ? &ep : nullptr;
}

/* The errors one verification reports (the callback runs on the verifying thread). */
struct SSLChainErrors {
   std::vector<std::pair<int, int>> found;   /* (error, depth) */
};
thread_local SSLChainErrors *chainErrors;

int
SSLChainVerifyCb(int ok, X509_STORE_CTX *ctx)
{
   if (!ok && chainErrors != nullptr) {
      chainErrors->found.emplace_back(X509_STORE_CTX_get_error(ctx),
                                      X509_STORE_CTX_get_error_depth(ctx));
   }
   return 1;   /* collect every error */
}

X509 *
DecodeCertificate(const uint8_t *der, int32_t length)
{
   if (der == nullptr || length <= 0) {
      return nullptr;
   }
   const unsigned char *p = der;
   return d2i_X509(nullptr, &p, length);
}

/* An ASN.1 string as a new UTF-8 string, or NULL. */
char *
Asn1ToUtf8(ASN1_STRING *value)
{
   unsigned char *utf8 = nullptr;
   int n = value != nullptr ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
   if (n < 0 || utf8 == nullptr) {
      return nullptr;
   }
   char *copy = static_cast<char *>(malloc((size_t)n + 1));
   if (copy != nullptr) {
      memcpy(copy, utf8, (size_t)n);
      copy[n] = '\0';
   }
   CRYPTO_free(utf8, __FILE__, __LINE__);
   return copy;
}

}  // namespace

uint32_t
SSLCertChain_TrustBitsOf(int verifyError)
{
   switch (verifyError) {
   case 0: return CERT_TRUST_NO_ERROR;
   case 9:    /* X509_V_ERR_CERT_NOT_YET_VALID */
   case 10:   /* X509_V_ERR_CERT_HAS_EXPIRED */
   case 13:   /* X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD */
   case 14:   /* X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD */
      return CERT_TRUST_IS_NOT_TIME_VALID;
   case 4:    /* X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE */
   case 6:    /* X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY */
   case 7:    /* X509_V_ERR_CERT_SIGNATURE_FAILURE */
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
   case 18:   /* X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT */
   case 19:   /* X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN */
   case 27:   /* X509_V_ERR_CERT_UNTRUSTED */
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
   case 2:    /* X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT */
   case 20:   /* X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY */
   case 21:   /* X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE */
   case 22:   /* X509_V_ERR_CERT_CHAIN_TOO_LONG */
   case 29:   /* X509_V_ERR_SUBJECT_ISSUER_MISMATCH */
   case 30:   /* X509_V_ERR_AKID_SKID_MISMATCH */
   case 31:   /* X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH */
      return CERT_TRUST_IS_PARTIAL_CHAIN;
   case 23:   /* X509_V_ERR_CERT_REVOKED */
      return CERT_TRUST_IS_REVOKED;
   case 3:    /* X509_V_ERR_UNABLE_TO_GET_CRL */
      return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
   case 26:   /* X509_V_ERR_INVALID_PURPOSE */
   case 32:   /* X509_V_ERR_KEYUSAGE_NO_CERTSIGN */
   case 39:   /* X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE */
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
   case 28:   /* X509_V_ERR_CERT_REJECTED */
      return CERT_TRUST_IS_EXPLICIT_DISTRUST;
   case 24:   /* X509_V_ERR_INVALID_CA */
   case 25:   /* X509_V_ERR_PATH_LENGTH_EXCEEDED */
   case 37:   /* X509_V_ERR_INVALID_NON_CA */
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
   case 34:   /* X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION */
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
   case 41:   /* X509_V_ERR_INVALID_EXTENSION */
      return CERT_TRUST_INVALID_EXTENSION;
   case 42:   /* X509_V_ERR_INVALID_POLICY_EXTENSION */
   case 43:   /* X509_V_ERR_NO_EXPLICIT_POLICY */
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
   case 47:   /* X509_V_ERR_PERMITTED_VIOLATION */
      return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
   case 48:   /* X509_V_ERR_EXCLUDED_VIOLATION */
      return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
   case 49:   /* X509_V_ERR_SUBTREE_MINMAX */
   case 51:   /* X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE */
   case 52:   /* X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX */
   case 53:   /* X509_V_ERR_UNSUPPORTED_NAME_SYNTAX */
      return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
   default:
      /* Anything else means the chain could not be shown to be sound. */
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
   }
}

bool
SSLCertChain_Build(const uint8_t *der, int32_t length, SSLCertChainStatus *status)
{
   *status = SSLCertChainStatus{};
   const SSLChainEntryPoints *ep = ChainEntryPoints();
   if (ep == nullptr) {
      return false;
   }
   X509 *cert = DecodeCertificate(der, length);
   if (cert == nullptr) {
      Log_Warning("SSLCertChain: the certificate cannot be decoded\n");
      SSL_LogError();
      return false;
   }
   char *trustPath = PlatTrust_GetStorePath();
   X509_STORE *store = ep->storeNew();
   X509_STORE_CTX *ctx = ep->ctxNew();
   bool ok = store != nullptr && ctx != nullptr && trustPath != nullptr;
   if (ok) {
      std::error_code ec;
      bool isDir = std::filesystem::is_directory(trustPath, ec);
      bool exists = std::filesystem::exists(trustPath, ec);
      /* A missing store trusts nothing; the chain then ends untrusted. */
      if (exists && (isDir ? ep->storeLoadPath(store, trustPath)
                           : ep->storeLoadFile(store, trustPath)) != 1) {
         Log_Warning("SSLCertChain: cannot read the trust store %s\n", trustPath);
         SSL_LogError();
      }
      ok = ep->ctxInit(ctx, store, cert, nullptr) == 1;
   }
   if (ok) {
      SSLChainErrors errors;
      ep->ctxSetVerifyCb(ctx, SSLChainVerifyCb);
      chainErrors = &errors;
      int verified = ep->verifyCert(ctx);
      chainErrors = nullptr;
      if (verified < 0) {
         ok = false;
      } else {
         status->hasElements = true;
         for (const auto &e : errors.found) {
            uint32_t bits = SSLCertChain_TrustBitsOf(e.first);
            status->chainError |= bits;
            if (e.second == 0) {
               status->firstElementError |= bits;
            }
         }
         if (verified == 0 && status->chainError == 0) {
            status->chainError = status->firstElementError = CERT_TRUST_IS_NOT_SIGNATURE_VALID;
         }
      }
   }
   if (!ok) {
      Log_Warning("SSLCertChain: the chain cannot be built\n");
      SSL_LogError();
      *status = SSLCertChainStatus{};
   }
   if (ctx != nullptr) {
      ep->ctxFree(ctx);
   }
   if (store != nullptr) {
      ep->storeFree(store);
   }
   free(trustPath);
   X509_free(cert);
   return ok;
}

char *
SSLCertChain_GetDnsName(const uint8_t *der, int32_t length)
{
   X509 *cert = DecodeCertificate(der, length);
   if (cert == nullptr) {
      return nullptr;
   }
   char *name = nullptr;
   bool failed = false;
   GENERAL_NAMES *alt =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_SUBJECT_ALT_NAME, nullptr, nullptr));
   if (alt != nullptr) {
      const OPENSSL_STACK *stack = reinterpret_cast<const OPENSSL_STACK *>(alt);
      int n = sk_num(stack);
      for (int i = 0; i < n && name == nullptr && !failed; i++) {
         const SSLGeneralName *gn = static_cast<const SSLGeneralName *>(sk_value(stack, i));
         if (gn != nullptr && gn->type == GEN_DNS) {
            name = Asn1ToUtf8(static_cast<ASN1_STRING *>(gn->value));
            failed = name == nullptr;
         }
      }
      GENERAL_NAMES_free(alt);
   }
   if (name == nullptr && !failed) {
      X509_NAME *subject = X509_get_subject_name(cert);
      int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_COMMON_NAME, -1)
                                     : -1;
      if (index >= 0) {
         name = Asn1ToUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
         failed = name == nullptr;
      } else {
         name = strdup("");
      }
   }
   X509_free(cert);
   return failed ? nullptr : name;
}
