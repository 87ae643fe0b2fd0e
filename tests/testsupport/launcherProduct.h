/*
 * launcherProduct.h --
 *
 *    Test support: the product text ("-#") that a launcher of this build
 *    gives the VM process, so that the process takes the test for one of
 *    its own launchers. Header-only; its users link the productState
 *    module.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "productState/productState.h"

inline std::string
TestSupport_LauncherProduct(void)
{
   char *own = ProductState_Serialize(PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                                      PRODUCTSTATE_FLAG_VERSION);
   std::string text = own != nullptr ? own : "";
   free(own);
   return text + "buildnumber=" + std::to_string(ProductState_GetBuildNumber()) + ";";
}
