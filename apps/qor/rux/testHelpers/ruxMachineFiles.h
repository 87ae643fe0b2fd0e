/*
 * ruxMachineFiles.h --
 *
 *    Test support of the automation server's tests that need the
 *    machine's files: a configuration and a snapshot database written
 *    into a temporary root, the configuration loaded.
 */
#pragma once

#include "config/config.h"
#include "testsupport/tempRoot.h"

namespace ruxtest {

inline bool
LoadMachineFiles(const TempRoot &root)
{
   Config_InstallLayers(nullptr);
   return TestSupport_WriteFile(root.path("vm.qor"), "config.version = \"8\"\n") &&
          TestSupport_WriteFile(root.path("vm.pqsd"), "snapshot.lastUID = \"0\"\n") &&
          Config_Load(root.path("vm.qor").c_str());
}

}  // namespace ruxtest
