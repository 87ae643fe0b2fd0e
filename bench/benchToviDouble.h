/*
 * benchToviDouble.h --
 *
 *    The implementation-library double of this build (tests/ruxImplDouble,
 *    or the one named by PELQAR_RUX_IMPL_DOUBLE) made the automation
 *    wrapper's developer library under a temporary machine root of the
 *    benchmark's own, as the debugger control library's benchmarks use it.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchBuildPath.h"
#include "benchTmpDir.h"
#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "platform/platDynLib.h"
#include "ruxImplDouble/ruxImplDouble.h"

struct BenchToviDouble {
   std::string root;      /* removed with the object */
   std::string error;     /* empty when the double is installed */
   PlatModule module = nullptr;

   BenchToviDouble()
   {
      std::string dbl = BenchBuildPath("PELQAR_RUX_IMPL_DOUBLE",
                                       "tests/ruxImplDouble/ruxImplDouble.so");
      std::string templ = BenchTmpDir() + "/tovi-XXXXXX";
      if (access(dbl.c_str(), R_OK) != 0 || mkdtemp(templ.data()) == nullptr) {
         error = "no double at " + dbl + " or no temporary directory";
         return;
      }
      root = templ;
      setenv("PELQAR_ROOT", root.c_str(), 1);
      std::string dev = root + "/dev";
      mkdir(dev.c_str(), 0755);
      if (symlink(dbl.c_str(), (dev + "/rux.dll").c_str()) != 0) {
         error = "no link to the double";
         return;
      }
      setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dev.c_str(), 1);
      module = PlatDynLib_Load(dbl.c_str());
      if (module == nullptr) {
         error = "the double does not load";
      }
   }
   ~BenchToviDouble()
   {
      if (!root.empty()) {
         std::error_code ec;
         std::filesystem::remove_all(root, ec);
      }
   }
   template <typename Fn>
   Fn Get(const char *name)
   {
      return module != nullptr ? reinterpret_cast<Fn>(PlatDynLib_GetProc(module, name)) : nullptr;
   }
};
