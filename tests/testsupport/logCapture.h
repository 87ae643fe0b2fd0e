/*
 * logCapture.h --
 *
 *    Test support: the process log of a test program written to a file in
 *    a private machine root that lives as long as the process, and a
 *    capture of what was logged since a mark. Header-only, so that only
 *    the test programs that use it need the log module.
 */
#pragma once

#include <string>

#include "log/log.h"
#include "testsupport/tempRoot.h"

/* The log file of the test program, opened (as name) on first use. */
inline const std::string &
TestLog_Path(const char *name = "test.log")
{
   static TempRoot root;   /* removed when the process exits */
   static std::string path = [name] {
      std::string p = root.path(name);
      Log_Init(p.c_str(), nullptr, nullptr, "test", "1");
      Log_DisableThrottling();
      return p;
   }();
   return path;
}

/* The text logged since construction. */
class LogCapture {
public:
   LogCapture() : mark_(TestSupport_ReadFile(TestLog_Path()).size()) {}
   std::string Text() const { return TestSupport_ReadFile(TestLog_Path()).substr(mark_); }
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
