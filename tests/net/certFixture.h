/*
 * certFixture.h --
 *
 *    Test support: certificates made with the openssl command in a test's
 *    directory: a test CA (put into a trust store directory of its own,
 *    which the chain engine is pointed at), a server certificate for
 *    "localhost" that it signed, an expired one it signed, a self-signed
 *    one for "localhost", and an expired self-signed one.
 */
#pragma once

#include <string>

struct CertFixture {
   std::string dir;
   std::string trustDir;     /* holds the CA under its hash name */
   std::string caCert, caKey;
   std::string leafCert, leafKey;          /* localhost, signed by the CA */
   std::string expiredCert, expiredKey;    /* localhost, signed by the CA, expired */
   std::string selfCert, selfKey;          /* localhost, self-signed */
   std::string selfExpiredCert, selfExpiredKey;

   /* Makes everything under dir; false when a command failed. */
   bool Make(const std::string &directory);

   /* The SHA-1 fingerprint openssl prints for a certificate ("AB:CD:..."). */
   static std::string Fingerprint(const std::string &cert);
};
