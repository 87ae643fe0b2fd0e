/*
 * tlsFixture.h --
 *
 *    Test support: a fixture for tests that make TLS connections with the
 *    certificates of a CertFixture: a temporary root, the certificates in
 *    it, the SSL binding and sockets initialised, and the chain engine
 *    pointed at the fixture's trust store until the test ends.
 *    Header-only; its users link pq_ssl and pq_testprocess.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "certFixture.h"
#include "platform/platTrust.h"
#include "ssl/sockConn.h"
#include "ssl/ssl.h"
#include "testsupport/tempRoot.h"

class TlsFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      root_ = std::make_unique<TempRoot>();
      ASSERT_TRUE(certs_.Make(root_->path()));
      SSL_Init(nullptr, nullptr, nullptr);
      ASSERT_TRUE(Sock_Init());
      PlatTrust_SetStorePath(certs_.trustDir.c_str());
   }

   /* Subclasses end their own peers first, then call this. */
   void TearDown() override
   {
      PlatTrust_SetStorePath(nullptr);
      root_.reset();
   }

   std::unique_ptr<TempRoot> root_;
   CertFixture certs_;
};
