/*
 * guestVar.cpp --
 *
 *    The in-memory store of the guest-visible variables.
 */
#include "qor/hostio/guestVar.h"

#include "unicode/unicode.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> &
Store()
{
   static std::map<std::string, std::string> store;
   return store;
}

bool
HasPrefix(const char *name)
{
   return name != nullptr && strncmp(name, GUESTVAR_PREFIX, strlen(GUESTVAR_PREFIX)) == 0;
}

size_t
TotalSize()
{
   size_t total = 0;
   for (const auto &[name, value] : Store()) {
      total += name.size() + value.size();
   }
   return total;
}

}  // namespace

int
GuestVar_Get(const char *fullName, char **value, size_t *length)
{
   *value = nullptr;
   *length = 0;
   if (!HasPrefix(fullName)) {
      return GUESTVAR_BAD_NAME;
   }
   auto it = Store().find(fullName);
   if (it == Store().end()) {
      return GUESTVAR_NOT_SET;
   }
   *value = strdup(it->second.c_str());
   if (*value == nullptr) {
      return GUESTVAR_STORE_FAILED;
   }
   *length = it->second.size();
   return GUESTVAR_OK;
}

int
GuestVar_Set(const char *fullName, const char *value)
{
   if (!HasPrefix(fullName)) {
      return GUESTVAR_BAD_NAME;
   }
   const char *rest = fullName + strlen(GUESTVAR_PREFIX);
   if (*rest == '\0' || strchr(rest, '/') != nullptr) {
      return GUESTVAR_BAD_NAME;
   }
   size_t valueLength = strlen(value);
   if (!Unicode_IsBufferValid(value, static_cast<UnicodeIndex>(valueLength),
                              STRING_ENCODING_UTF8)) {
      return GUESTVAR_BAD_VALUE;
   }
   auto it = Store().find(fullName);
   size_t old = it == Store().end() ? 0 : it->first.size() + it->second.size();
   if (TotalSize() - old + strlen(fullName) + valueLength > GUESTVAR_TOTAL_MAX) {
      return GUESTVAR_TOO_LARGE;
   }
   Store()[fullName] = value;
   return GUESTVAR_OK;
}

void
GuestVar_StatusText(int status, const char **text, size_t *length)
{
   static const char *const texts[] = {
      "", "Too much data", "Invalid name", "Invalid value", "No value found", "Store failed",
   };
   *text = status >= 0 && status <= GUESTVAR_STORE_FAILED ? texts[status] : "Unknown status";
   *length = strlen(*text);
}

void
GuestVar_Clear(void)
{
   Store().clear();
}
