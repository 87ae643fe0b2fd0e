/*
 * scopedEnv.h --
 *
 *    Test support: an environment variable set (or, with NULL, removed)
 *    for one scope and put back as it was when the scope ends.
 */
#pragma once

#include <cstdlib>
#include <string>

class ScopedEnv {
public:
   ScopedEnv(const char *name, const char *value) : name_(name)
   {
      const char *old = getenv(name);
      had_ = old != nullptr;
      if (had_) {
         old_ = old;
      }
      Put(value);
   }
   ~ScopedEnv() { Put(had_ ? old_.c_str() : nullptr); }
   ScopedEnv(const ScopedEnv &) = delete;
   ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
   void Put(const char *value)
   {
      if (value != nullptr) {
         setenv(name_.c_str(), value, 1);
      } else {
         unsetenv(name_.c_str());
      }
   }

   std::string name_;
   std::string old_;
   bool had_;
};
