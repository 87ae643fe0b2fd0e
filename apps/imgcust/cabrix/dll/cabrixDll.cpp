/*
 * cabrixDll.cpp --
 *
 *    The shared library "libcabrix.so": the generator and the
 *    deployment-package library linked whole; its one export,
 *    Cabrix_Generate, lives in cabrixGenerate.cpp. The base library's,
 *    the platform layer's and VMDB's functions come from the program
 *    that loads it.
 */
#include "imgcust/cabrix/cabrix.h"
