/*
 * sslCheck.cpp --
 *
 *    Certificate checks of SSL handshakes: thumbprints, the verify
 *    callback, the problem mask of the chain engine and its description
 *    in the check record.
 *
 *    Problem mask: the chain engine's trust status bits map onto 64
 *    problem bits through table A (the chain's overall status) and table
 *    B (the certificate's own element); a name that differs from the
 *    record's host adds low 0x2; a certificate or chain that cannot be
 *    made is high 0x8 alone. Any problem refuses the server: only the
 *    caller's pinned thumbprint accepts a certificate with problems.
 */
#include "ssl/sslSock.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log/log.h"
#include "misc/mem.h"
#include "ssl/sslCertChain.h"
#include "ssl/ssl.h"
#include "ssl/sslInt.h"
#include "string/str.h"

namespace {

// The append code measures these strings at run time, while the static asserts below fix the
// heading at 47 characters and the separator at 4. Rewording either to another length stops the
// build until its assert is changed too.
const char SSL_CHECK_HEADING[] = "The certificate of the server was not accepted:";   /* 47 */
const char SSL_CHECK_SEPARATOR[] = "\n - ";                                          /* 4 */
const char SSL_CHECK_GENERIC[] = "The certificate has another problem.";
const char SSL_CHECK_DEFAULT[] = "The certificate could not be verified.";
// The most text bytes errorText may hold, which leaves its last byte for the terminator.
const size_t SSL_CHECK_TEXT_MAX = SSL_CHECK_TEXT_SIZE - 1;

static_assert(sizeof SSL_CHECK_HEADING - 1 == 47, "the heading has 47 characters");
static_assert(sizeof SSL_CHECK_SEPARATOR - 1 == 4, "the separator has 4 characters");

// One row pairs a status bit with the problem bit it raises. MapTrust tests and clears trustBit as
// a whole, so a row should hold a single bit. The problem values of tables A and B do not overlap,
// which lets the mask tell a chain problem from one of the certificate itself.
struct SSLTrustMap {
   uint32_t trustBit;
   uint64_t problem;
};

/* Table A: the chain's overall error status. */
const SSLTrustMap sslTableA[] = {
   {CERT_TRUST_IS_NOT_TIME_VALID, SSL_PROBLEM_LOW(0x4)},
   {CERT_TRUST_IS_NOT_TIME_NESTED, SSL_PROBLEM_LOW(0x8)},
   {CERT_TRUST_IS_REVOKED, SSL_PROBLEM_LOW(0x10)},
   {CERT_TRUST_IS_NOT_SIGNATURE_VALID, SSL_PROBLEM_LOW(0x20)},
   {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, SSL_PROBLEM_LOW(0x40)},
   {CERT_TRUST_IS_UNTRUSTED_ROOT, SSL_PROBLEM_LOW(0x80)},
   {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, SSL_PROBLEM_LOW(0x100)},
   {CERT_TRUST_IS_CYCLIC, SSL_PROBLEM_LOW(0x200)},
   {CERT_TRUST_IS_EXPLICIT_DISTRUST, SSL_PROBLEM_LOW(0x400)},
   {CERT_TRUST_INVALID_EXTENSION, SSL_PROBLEM_LOW(0x800)},
   {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, SSL_PROBLEM_LOW(0x1000)},
   {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, SSL_PROBLEM_LOW(0x2000)},
   {CERT_TRUST_INVALID_NAME_CONSTRAINTS, SSL_PROBLEM_LOW(0x4000)},
   {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, SSL_PROBLEM_LOW(0x8000)},
   {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, SSL_PROBLEM_LOW(0x10000)},
   {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, SSL_PROBLEM_LOW(0x20000)},
   {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, SSL_PROBLEM_LOW(0x40000)},
   {CERT_TRUST_IS_OFFLINE_REVOCATION, SSL_PROBLEM_LOW(0x80000)},
   {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, SSL_PROBLEM_LOW(0x100000)},
   {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, SSL_PROBLEM_LOW(0x200000)},
   {CERT_TRUST_IS_PARTIAL_CHAIN, SSL_PROBLEM_LOW(0x80000000)},
   {CERT_TRUST_CTL_IS_NOT_TIME_VALID, SSL_PROBLEM_HIGH(0x1)},
   {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, SSL_PROBLEM_HIGH(0x2)},
   {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, SSL_PROBLEM_HIGH(0x4)},
};

/* Table B: the certificate's own element; its other bits (0x100 through 0x8000000) as in table A. */
const SSLTrustMap sslTableB[] = {
   {CERT_TRUST_IS_NOT_TIME_VALID, SSL_PROBLEM_LOW(0x400000)},
   {CERT_TRUST_IS_NOT_TIME_NESTED, SSL_PROBLEM_LOW(0x800000)},
   {CERT_TRUST_IS_REVOKED, SSL_PROBLEM_LOW(0x1000000)},
   {CERT_TRUST_IS_NOT_SIGNATURE_VALID, SSL_PROBLEM_LOW(0x2000000)},
   {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, SSL_PROBLEM_LOW(0x4000000)},
   {CERT_TRUST_IS_UNTRUSTED_ROOT, SSL_PROBLEM_LOW(0x8000000)},
   {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, SSL_PROBLEM_LOW(0x10000000)},
   {CERT_TRUST_IS_CYCLIC, SSL_PROBLEM_LOW(0x20000000)},
   {CERT_TRUST_IS_EXPLICIT_DISTRUST, SSL_PROBLEM_LOW(0x40000000)},
};
// The range of the second pass over the element status, which reuses table A for the bits table B
// has no row for. Bits 0x1 through 0x80 lie below it because table B gives them problem bits of
// their own.
const uint32_t SSL_TABLE_B_SHARED_FIRST = 0x100;
const uint32_t SSL_TABLE_B_SHARED_LAST = 0x8000000;

/* Maps a status through a table, each bit once (the bits mapped leave *status). */
uint64_t
MapTrust(uint32_t *status, const SSLTrustMap *table, size_t count, uint32_t first = 0,
         uint32_t last = 0xFFFFFFFFu)
{
   uint64_t mask = 0;
   for (size_t i = 0; i < count; i++) {
      uint32_t bit = table[i].trustBit;
      // Clearing a mapped bit lets passes be chained on one status: a later table cannot report it
      // again. An element status of 0x4000000 becomes low 0x40000000 through table B. Were it left
      // set, the following pass through table A, whose range includes it, would add low 0x400 as
      // well.
      if ((*status & bit) != 0 && bit >= first && bit <= last) {
         mask |= table[i].problem;
         *status &= ~bit;
      }
   }
   return mask;
}

struct SSLProblemText {
   uint64_t bit;
   const char *text;
};

// Row order does not matter, since SSLCheckDescribe walks the mask by bit number and searches here
// for each one. A problem without a row is still reported, with the generic sentence, and its bit
// number goes to the log.
const SSLProblemText sslProblemTexts[] = {
   {SSL_PROBLEM_LOW(0x2), "The certificate was issued for another host name."},
   {SSL_PROBLEM_LOW(0x4), "The certificate has expired or is not yet valid."},
   {SSL_PROBLEM_LOW(0x8), "The validity periods of the certificate chain do not nest."},
   {SSL_PROBLEM_LOW(0x10), "The certificate has been revoked."},
   {SSL_PROBLEM_LOW(0x20), "A signature in the certificate chain is not valid."},
   {SSL_PROBLEM_LOW(0x40), "The certificate is not valid for this use."},
   {SSL_PROBLEM_LOW(0x80), "The certificate chain ends in a root that is not trusted."},
   {SSL_PROBLEM_LOW(0x100), "The revocation status of the certificate is unknown."},
   {SSL_PROBLEM_LOW(0x200), "The certificate chain is cyclic."},
   {SSL_PROBLEM_LOW(0x400), "The certificate is explicitly distrusted."},
   {SSL_PROBLEM_LOW(0x80000000), "The certificate chain is incomplete."},
   {SSL_PROBLEM_HIGH(0x1), "A certificate trust list has expired."},
   {SSL_PROBLEM_HIGH(0x2), "A certificate trust list has a signature that is not valid."},
   {SSL_PROBLEM_HIGH(0x4), "A certificate trust list is not valid for this use."},
};

}  // namespace

// Writes the SHA-1 digest as upper-case hex pairs with a separator between them. On failure the
// result is false and out, if it has any room, is an empty string. A short buffer is not a
// failure: the text then ends after the last whole pair that fits.
bool
SSLCertThumbprint(X509 *cert, char *out, size_t size)
{
   if (out == nullptr || size == 0) {
      return false;
   }
   out[0] = '\0';
   unsigned char md[64];
   unsigned int mdLength = 0;
   if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &mdLength) != 1 ||
       mdLength > sizeof md) {
      return false;
   }
   static const char hex[] = "0123456789ABCDEF";
   size_t pos = 0;
   for (unsigned int i = 0; i < mdLength; i++) {
      // The first byte needs two characters, later ones three with their separator, and the test
      // adds one for the terminator. With size 6 the first byte brings pos to 2, the second passes
      // as 2 + 3 + 1 = 6 and brings it to 5, and the third stops the loop.
      size_t need = i == 0 ? 2 : 3;
      if (pos + need + 1 > size) {
         break;
      }
      if (i > 0) {
         out[pos++] = SSL_THUMBPRINT_SEPARATOR;
      }
      out[pos++] = hex[md[i] >> 4];
      out[pos++] = hex[md[i] & 0xF];
   }
   out[pos] = '\0';
   return true;
}

// Takes a DER copy and the thumbprint of a certificate, so the result does not depend on the X509
// staying alive. The caller owns it and releases it with SSLCertInfo_Free. NULL means there was no
// certificate, or it could not be encoded or hashed.
SSLCertInfo *
SSLCertInfo_Create(X509 *cert)
{
   if (cert == nullptr) {
      return nullptr;
   }
   // With a null output pointer i2d_X509 only returns the encoded size, which sizes the buffer for
   // the second call.
   int length = i2d_X509(cert, nullptr);
   if (length <= 0) {
      Log_Warning("SSLCertInfo_Create: cannot encode the certificate\n");
      SSL_LogError();
      return nullptr;
   }
   SSLCertInfo *info = static_cast<SSLCertInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *info));
   info->der = static_cast<uint8_t *>(MEM_ALLOC_OR_DIE((size_t)length));
   info->thumbprint = static_cast<char *>(MEM_CALLOC_OR_DIE(1, SSL_THUMBPRINT_SIZE));
   // i2d_X509 moves the pointer it is given past the bytes written. Passing a copy keeps info->der
   // at the start of the allocation, where free needs it.
   unsigned char *p = info->der;
   info->length = i2d_X509(cert, &p);
   if (info->length != length || !SSLCertThumbprint(cert, info->thumbprint, SSL_THUMBPRINT_SIZE)) {
      Log_Warning("SSLCertInfo_Create: cannot read the certificate\n");
      SSLCertInfo_Free(info);
      return nullptr;
   }
   return info;
}

void
SSLCertInfo_Free(SSLCertInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->der);
   free(info->thumbprint);
   free(info);
}

// Adds one problem to errorText, putting the heading first when the text is still empty, so
// callers clear errorText before a new check. The first problem starts at offset 47 + 4 = 51. Text
// that does not fit is cut without an error.
void
SSLCheckAppendText(SSLCheckRecord *check, const char *text)
{
   char *out = check->errorText;
   // Terminating the last byte first keeps strlen inside the buffer whatever it held before.
   out[SSL_CHECK_TEXT_MAX] = '\0';
   size_t len = strlen(out);
   auto append = [&](const char *piece) {
      size_t room = SSL_CHECK_TEXT_MAX - len;
      size_t n = strlen(piece);
      if (n > room) {
         // The cut is made at a character boundary so that the text stays valid UTF-8. The count
         // returned must not exceed room, as memcpy and the terminator rely on it.
         n = Str_TrimToUtf8Boundary(room, piece);
      }
      memcpy(out + len, piece, n);
      len += n;
      out[len] = '\0';
   };
   if (len == 0) {
      append(SSL_CHECK_HEADING);
   }
   // The separator goes in whole or not at all, and only if at least one byte is left for the text
   // after it.
   if (SSL_CHECK_TEXT_MAX - len > strlen(SSL_CHECK_SEPARATOR)) {
      append(SSL_CHECK_SEPARATOR);
   }
   append(text);
}

// Returns the problem mask, where zero means the certificate passed. The name is compared only if
// the record has a host name. The trust bits are added after a name mismatch too, so one call can
// report several problems.
uint64_t
SSLCheckWithWindows(const uint8_t *der, int32_t length, SSLCheckRecord *check)
{
   SSLCertChainStatus status;
   if (!SSLCertChain_Build(der, length, &status)) {
      Log_Warning("SSLCheckWithWindows: cannot build the certificate chain\n");
      return SSL_PROBLEM_NO_CHAIN;
   }
   uint64_t mask = 0;
   if (check->hostName[0] != '\0') {
      char *dnsName = SSLCertChain_GetDnsName(der, length);
      if (dnsName == nullptr) {
         Log_Warning("SSLCheckWithWindows: cannot read the certificate's DNS name\n");
         mask = SSL_PROBLEM_NO_CHAIN;
      } else {
         /* A name too long for the system's 512-byte buffer cannot be the host's. */
         bool fits = strlen(dnsName) < sizeof check->hostName;
         if (!fits || strcasecmp(dnsName, check->hostName) != 0) {
            Log_Warning("SSLCheckWithWindows: the certificate is for \"%s\", not \"%s\"\n",
                        fits ? dnsName : "(a name too long)", check->hostName);
            mask |= SSL_PROBLEM_NAME_MISMATCH;
         }
         free(dnsName);
      }
   }
   const size_t countA = sizeof sslTableA / sizeof sslTableA[0];
   uint32_t chain = status.chainError;
   mask |= MapTrust(&chain, sslTableA, countA);
   // For an expired certificate with 0x1 in both statuses, the chain gives low 0x4 and the element
   // low 0x400000. Without elements, firstElementError is not looked at.
   if (status.hasElements) {
      uint32_t element = status.firstElementError;
      mask |= MapTrust(&element, sslTableB, sizeof sslTableB / sizeof sslTableB[0]);
      mask |= MapTrust(&element, sslTableA, countA, SSL_TABLE_B_SHARED_FIRST,
                       SSL_TABLE_B_SHARED_LAST);
   }
   return mask;
}

// Returns true with an empty errorText when there is no problem; otherwise false, with one
// sentence for each problem bit, lowest first. An expired certificate with low 0x4 and low
// 0x400000 set yields the expiry sentence and then the generic one, since the second bit has no
// text.
bool
SSLCheckDescribe(const uint8_t *der, int32_t length, SSLCheckRecord *check)
{
   check->errorText[0] = '\0';
   uint64_t mask = SSLCheckWithWindows(der, length, check);
   if (mask == 0) {
      return true;
   }
   bool added = false;
   for (int bit = 0; bit < 64; bit++) {
      uint64_t b = 1ull << bit;
      if ((mask & b) == 0) {
         continue;
      }
      const char *text = nullptr;
      for (const SSLProblemText &t : sslProblemTexts) {
         if (t.bit == b) {
            text = t.text;
         }
      }
      if (text == nullptr) {
         Log_Message("SSLCheckDescribe: certificate problem bit %d\n", bit);
         text = SSL_CHECK_GENERIC;
      }
      SSLCheckAppendText(check, text);
      added = true;
   }
   if (!added) {
      SSLCheckAppendText(check, SSL_CHECK_DEFAULT);
   }
   Log_Warning("%s: %s\n", "SSLCheckDescribe", check->errorText);
   /* Only a pinned thumbprint accepts a certificate with problems. */
   return false;
}

// Judges one certificate and leaves the outcome in the record. A matching pin accepts it before
// any chain or name check and leaves the record's thumbprint as it was. A pin that differs does
// not refuse by itself: the full check decides.
bool
SSLVerifyCertificate(SSLCheckRecord *check, X509 *cert)
{
   check->errorText[0] = '\0';
   X509_NAME *issuer = cert != nullptr ? X509_get_issuer_name(cert) : nullptr;
   X509_NAME *subject = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
   // This compares the issuer and subject names only, not the signature. It is set before the pin
   // test, so it holds for pinned certificates as well.
   check->selfSigned = issuer != nullptr && subject != nullptr && X509_NAME_cmp(issuer, subject) == 0;
   check->failed = 0;

   char thumbprint[SSL_THUMBPRINT_SIZE];
   if (!SSLCertThumbprint(cert, thumbprint, sizeof thumbprint)) {
      Log_Warning("SSLVerifyCertificate: cannot compute the certificate's thumbprint\n");
      check->failed = 1;
      return false;
   }
   // The thumbprint field serves as input and output, and thumbprintIsResult tells which. OpenSSL
   // may call the verify callback more than once for the same certificate; without the flag, the
   // second call would take the thumbprint stored by the first for a pin and accept the
   // certificate. Letter case is ignored, but the separators must match.
   if (!check->thumbprintIsResult && check->thumbprint[0] != '\0' &&
       strncasecmp(thumbprint, check->thumbprint, SSL_THUMBPRINT_SIZE) == 0) {
      return true;   /* the caller pinned this certificate */
   }
   // The server's thumbprint replaces a pin that did not match, and is stored whether or not the
   // check below succeeds.
   Str_CopyBounded(check->thumbprint, thumbprint, sizeof check->thumbprint);
   check->thumbprintIsResult = 1;
   SSLCertInfo *info = SSLCertInfo_Create(cert);
   if (info == nullptr) {
      Log_Warning("SSLVerifyCertificate: cannot read the certificate\n");
      check->failed = 1;
      return false;
   }
   check->failed = !SSLCheckDescribe(info->der, info->length, check);
   SSLCertInfo_Free(info);
   return !check->failed;
}

// OpenSSL calls this during the handshake, and a return of 0 stops the verification. The record
// must be attached to the SSL object under SSLGetExDataIndex beforehand; without it every
// certificate is refused, issuers included.
int
SSLVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
   (void)preverifyOk;   /* OpenSSL's own verdict is not consulted */
   SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
   SSLCheckRecord *check =
      ssl != nullptr ? static_cast<SSLCheckRecord *>(SSL_get_ex_data(ssl, SSLGetExDataIndex()))
                     : nullptr;
   if (check == nullptr) {
      Log_Warning("SSLVerifyCallback: no check record\n");
      return 0;
   }
   /*
    * Only the server's own certificate is judged: its chain check covers
    * the issuers, which would otherwise also be held to the host name.
    */
   if (X509_STORE_CTX_get_error_depth(storeCtx) != 0) {
      // Returning 1 lets OpenSSL go on towards depth 0, even past an error it found in an issuer.
      return 1;
   }
   X509 *cert = X509_STORE_CTX_get_current_cert(storeCtx);
   return SSLVerifyCertificate(check, cert) ? 1 : 0;
}
