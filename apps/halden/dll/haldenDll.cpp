/*
 * haldenDll.cpp --
 *
 *    The shared library "halden.dll": the add-in module linked whole; its
 *    entry point and exports live in haldenModule.cpp.
 */
#include "halden/haldenModule.h"
