/*
 * toviDll.cpp --
 *
 *    The debugger control library as the shared library "tovi.dll": the
 *    module's objects linked whole, with tovi.map naming the exports.
 *    This file only gives the library a source of its own.
 */

#include "lib/tovi/tovi.h"
