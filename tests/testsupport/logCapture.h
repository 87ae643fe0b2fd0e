/*
 * logCapture.h --
 *
 *    Test support: the process log of a test program written to a file in
 *    a private machine root that lives as long as the process, and a
 *    capture of what was logged since a mark. Header-only, so that only
 *    the test programs that use it need the log module.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <unistd.h>

#include "log/log.h"
#include "testsupport/tempRoot.h"

/*
 * Where the test log's root is made. Inside a test's root it would go when
 * that test ends, so it is made at the top (or, in a child process, inside
 * the parent process's log root, which goes when the parent's does); a test
 * that is running keeps its own root in PELQAR_ROOT and PQ_TEMPROOT_PARENT.
 */
class TestLogRootPlace {
public:
   TestLogRootPlace()
   {
      Save("PELQAR_ROOT", &root_, &hadRoot_);
      Save("PQ_TEMPROOT_PARENT", &parent_, &hadParent_);
      const char *logParent = getenv("PQ_TESTLOG_PARENT");
      if (logParent != nullptr) {
         setenv("PQ_TEMPROOT_PARENT", logParent, 1);
      } else {
         unsetenv("PQ_TEMPROOT_PARENT");
      }
   }
   /* Called once the log's root exists: a running test's root is current again. */
   void Restore(const std::string &logRoot) const
   {
      setenv("PQ_TESTLOG_PARENT", logRoot.c_str(), 1);
      RestoreVar("PELQAR_ROOT", root_, hadRoot_);
      RestoreVar("PQ_TEMPROOT_PARENT", parent_, hadParent_);
   }

private:
   /* Unset again when it was: else every later root would be made inside the log's. */
   static void RestoreVar(const char *var, const std::string &value, bool had)
   {
      if (had) {
         setenv(var, value.c_str(), 1);
      } else {
         unsetenv(var);
      }
   }
   static void Save(const char *var, std::string *value, bool *had)
   {
      const char *v = getenv(var);
      *had = v != nullptr;
      *value = v != nullptr ? v : "";
   }
   std::string root_, parent_;
   bool hadRoot_ = false, hadParent_ = false;
};

/* Size at which the test log starts a new file (bytes). */
constexpr uint64_t kTestLogRotateSize = 256ull << 20;

/* Makes the file at path the process log, as the test log is. */
inline void
TestLog_Open(const std::string &path)
{
   Log_Init(path.c_str(), nullptr, nullptr, "test", "1");
   /*
    * A test that logs in a loop that never ends fills at most two files
    * of kTestLogRotateSize (the log and its one old copy), not the disk.
    */
   Log_SetParams(true, false, 1, kTestLogRotateSize, false);
   Log_DisableThrottling();
}

/* The log file of the test program, opened (as name) on first use. */
inline const std::string &
TestLog_Path(const char *name = "test.log")
{
   static TestLogRootPlace place;
   static TempRoot root;   /* removed when the process exits */
   static std::string path = [name] {
      place.Restore(root.path());
      std::string p = root.path(name);
      TestLog_Open(p);
      return p;
   }();
   return path;
}

/*
 * The file the process log writes to now: the one a fixture opened (the
 * configuration fixture's, say), else the test log, opened on first use.
 */
inline std::string
TestLog_CurrentPath()
{
   const char *open = Log_GetFileName();
   if (open != nullptr && access(open, F_OK) == 0) {
      Log_DisableThrottling();
      return open;
   }
   /*
    * No log, or the one of an earlier test's fixture whose root is gone:
    * the test log again (the process log would write into nothing).
    */
   const std::string &path = TestLog_Path();
   open = Log_GetFileName();
   if (open == nullptr || path != open) {
      TestLog_Open(path);
   }
   return path;
}

/* The text logged since construction (to the process log, or to the log file at path). */
class LogCapture {
public:
   LogCapture() : LogCapture(TestLog_CurrentPath()) {}
   explicit LogCapture(std::string path)
      : path_(std::move(path)), mark_(TestSupport_ReadFile(path_).size())
   {
   }
   /* After a rotation (the file shorter than the mark) the new file whole. */
   std::string Text() const
   {
      std::string all = TestSupport_ReadFile(path_);
      return all.size() >= mark_ ? all.substr(mark_) : all;
   }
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
   std::string path_;
   size_t mark_;
};
