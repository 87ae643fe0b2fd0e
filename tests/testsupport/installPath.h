/*
 * installPath.h --
 *
 *    Test support: the product's installation directory recorded in the
 *    registry of the current machine root, as an installer records it, so
 *    that what lives "under the installation" (the SSL files, say) is found
 *    below the test's root. Header only: its users link the registry and
 *    product-state modules.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "misc/win32uRegistry.h"
#include "platform/platRegistry.h"
#include "productState/productState.h"

/* Records dir as the product's "InstallPath". */
inline void
TestSupport_SetInstallPath(const std::string &dir)
{
   HKEY key = nullptr;
   ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductState_GetRegistryKey(), 0, nullptr,
                                   0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
             0);
   ASSERT_EQ(Win32U_RegSetValueEx(key, "InstallPath", 0, REG_SZ, (const uint8_t *)dir.c_str(),
                                  (uint32_t)dir.size()),
             0);
   PlatReg_CloseKey(key);
}
