/*
 * haldenTestSatellite.cpp --
 *
 *    A language satellite of the add-in as the tests make one: a library
 *    that carries nothing but a string table of its own.
 */
#include "platform/platResource.h"

extern "C" __attribute__((visibility("default")))
const PlatResourceModuleString PlatResourceModuleStrings[] = {
   {137, "デバッガー"},
   {320, "デバッガー アドインのログ"},
   {573, "このホスト"},
   {574, "リモート マシン"},
   {0, nullptr},
};
