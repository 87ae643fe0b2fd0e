/*
 * marlitUtil.cpp --
 *
 *    Host paths and the test switch of the deployment-package library.
 *    The library is linked into a shared library that takes the
 *    platform's path mapping and code-page conversion from the program
 *    that loads it.
 */
#include "imgcust/marlit/marlit.h"
#include "imgcust/marlit/marlitInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/codeset.h"
#include "platform/platPath.h"

std::string
MarlitHostPath(const std::string &local)
{
   char *utf8 = nullptr;
   if (local.empty() || !CodeSet_CurrentToUtf8Alloc(local.data(), local.size(), &utf8, nullptr)) {
      return "";
   }
   char *host = PlatPath_ToHost(utf8);
   free(utf8);
   if (host == nullptr) {
      return "";
   }
   std::string out = host;
   free(host);
   while (out.size() > 1 && out.back() == '/') {
      out.pop_back();
   }
   return out;
}

void
MarlitTestSwitch(const char *operation)
{
   const char *spec = getenv("PQ_MARLIT_THROW");
   size_t n = strlen(operation);
   if (spec == nullptr || strncmp(spec, operation, n) != 0 || spec[n] != ':') {
      return;
   }
   std::string kind = spec + n + 1;
   std::string text = std::string(operation) + " refused by the test switch";
   if (kind == "MissingParam") {
      throw GuestCust::SysprepConfigGenerator::MissingParam(text);
   } else if (kind == "FileAccessError") {
      throw GuestCust::SysprepConfigGenerator::FileAccessError(text);
   } else if (kind == "InvalidParam") {
      throw GuestCust::SysprepConfigGenerator::InvalidParam(text);
   } else if (kind == "MarlitError") {
      throw MarlitError(text);
   }
}
