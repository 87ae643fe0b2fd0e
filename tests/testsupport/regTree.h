/*
 * regTree.h --
 *
 *    Test support: a key tree of the platform's registry as text, for
 *    comparing trees before and after a copy, save or restore. One line
 *    per key, parents first and sub-keys in name order: its path below
 *    the top key ("." for the top), " sd <size>:" and its security
 *    descriptor's bytes after the header, then each value in order as
 *    " name=type:bytes". A key that cannot be read is "<path> (unreadable)".
 *    Header only.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "platform/platAccessControl.h"
#include "platform/platRegistry.h"

inline std::string
TestSupport_RegTree(HKEY root, const std::string &path, size_t top = std::string::npos)
{
   if (top == std::string::npos) {
      top = path.size();
   }
   std::string out = "." + path.substr(top);
   HKEY key;
   if (PlatReg_OpenKey(root, path.c_str(), 0, KEY_READ, &key) != 0) {
      return out + " (unreadable)\n";
   }
   alignas(8) uint8_t sd[512];
   uint32_t size = sizeof sd;
   if (PlatReg_GetKeySecurity(key, PLAT_DACL_SECURITY_INFORMATION, sd, &size) == 0) {
      out += " sd " + std::to_string(size) + ":" + std::string((const char *)sd + 20, size - 20);
   }
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      uint8_t data[512];
      uint32_t type = 0, dataSize = sizeof data;
      if (PlatReg_EnumValue(key, i, &name, &type, data, &dataSize) != 0) {
         break;
      }
      out += " " + std::string(name) + "=" + std::to_string(type) + ":" +
             std::string((const char *)data, dataSize);
      free(name);
   }
   out += "\n";
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      if (PlatReg_EnumKey(key, i, &name, nullptr, nullptr) != 0) {
         break;
      }
      out += TestSupport_RegTree(root, path + "\\" + name, top);
      free(name);
   }
   PlatReg_CloseKey(key);
   return out;
}
