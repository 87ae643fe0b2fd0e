/*
 * sslTestLog.h --
 *
 *    Test support of the ssl and crypto modules: the process log written
 *    to a file in a private temporary root, so that tests can read what
 *    was logged since a mark.
 */
#pragma once

#include <string>

#include "log/log.h"
#include "testsupport/tempRoot.h"

/* The log file of the test program, set up on first use. */
inline const std::string &
SSLTestLogPath(void)
{
   static TempRoot *root = new TempRoot();   /* lives as long as the process */
   static std::string path = [] {
      std::string p = root->path("ssl-test.log");
      Log_Init(p.c_str(), nullptr, nullptr, "ssltest", "1");
      Log_DisableThrottling();
      return p;
   }();
   return path;
}

/* The text logged since construction. */
class SSLLogCapture {
public:
   SSLLogCapture() : mark_(TestSupport_ReadFile(SSLTestLogPath()).size()) {}
   std::string Text() const { return TestSupport_ReadFile(SSLTestLogPath()).substr(mark_); }
   bool Has(const std::string &text) const { return Text().find(text) != std::string::npos; }
   size_t Count(const std::string &text) const
   {
      std::string all = Text();
      size_t n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
         n++;
      }
      return n;
   }

private:
   size_t mark_;
};
