/*
 * sslCertChain.h --
 *
 *    This host's certificate chain engine, in place of Windows' (the
 *    certificate context from DER bytes, CertGetCertificateChain with the
 *    default engine at the current time, CertGetNameString's DNS name).
 *    It is OpenSSL's verification against the trust store the platform
 *    names (platform/platTrust.h), reached through the binding's loaded
 *    libraries, with OpenSSL's verification errors told as Windows' trust
 *    status bits (CERT_TRUST_*).
 *
 *    Only the certificate itself is given: issuers must be in the trust
 *    store (as Windows finds them in its stores). No usage is requested
 *    and revocation is not checked, as the system's chain parameters ask
 *    for neither.
 */
#pragma once

#include <cstdint>

/* Windows' trust error status bits. */
enum : uint32_t {
   CERT_TRUST_NO_ERROR = 0x0,
   CERT_TRUST_IS_NOT_TIME_VALID = 0x1,
   CERT_TRUST_IS_NOT_TIME_NESTED = 0x2,
   CERT_TRUST_IS_REVOKED = 0x4,
   CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8,
   CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10,
   CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20,
   CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40,
   CERT_TRUST_IS_CYCLIC = 0x80,
   CERT_TRUST_INVALID_EXTENSION = 0x100,
   CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x200,
   CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400,
   CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800,
   CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000,
   CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x2000,
   CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000,
   CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000,
   CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000,
   CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x20000,
   CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x40000,
   CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x80000,
   CERT_TRUST_IS_OFFLINE_REVOCATION = 0x1000000,
   CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x2000000,
   CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x4000000,
   CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x8000000,
};

/* What CertGetCertificateChain reports of a chain. */
struct SSLCertChainStatus {
   uint32_t chainError;          /* the chain's overall error status */
   bool hasElements;             /* the first simple chain has elements */
   uint32_t firstElementError;   /* the error status of its first element (the certificate) */
};

/*
 * Builds and checks the chain of a DER certificate. false when the
 * certificate cannot be decoded or the engine cannot run (the reason is
 * logged); the status is then zero.
 */
bool SSLCertChain_Build(const uint8_t *der, int32_t length, SSLCertChainStatus *status);

/*
 * The certificate's DNS name as CertGetNameString(CERT_NAME_DNS_TYPE)
 * gives it: the first DNS name of its subject alternative names, else its
 * subject's common name, else "". A new UTF-8 string, or NULL when the
 * certificate cannot be read.
 */
char *SSLCertChain_GetDnsName(const uint8_t *der, int32_t length);

/* OpenSSL's verification error (X509_V_ERR_*) as trust status bits. */
uint32_t SSLCertChain_TrustBitsOf(int verifyError);
