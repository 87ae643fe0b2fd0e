/*
 * haldenRegistrar.cpp --
 *
 *    Parsing and running registry scripts over the platform registry.
 */
#include "halden/haldenRegistrar.h"

#include <cstdlib>
#include <cstring>

#include "platform/platRegistry.h"

namespace {

struct RegistrarValue {
   std::string name;   /* "" is the default value */
   char type;          /* 's' or 'd' */
   std::string data;
};

struct RegistrarKey {
   HKEY hive;
   std::string path;
   enum { Plain, ForceRemove, NoRemove } flags;
   std::vector<RegistrarValue> values;
};

std::vector<std::string>
RegistrarSplit(const std::string &line, char sep)
{
   std::vector<std::string> fields;
   size_t start = 0;
   for (;;) {
      size_t at = line.find(sep, start);
      fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos
                                                                 : at - start));
      if (at == std::string::npos) {
         return fields;
      }
      start = at + 1;
   }
}

bool
RegistrarReplace(const std::string &text, const HaldenReplacements &replacements,
                 std::string *out)
{
   out->clear();
   for (size_t i = 0; i < text.size(); i++) {
      if (text[i] != '%') {
         *out += text[i];
         continue;
      }
      size_t end = text.find('%', i + 1);
      if (end == std::string::npos) {
         return false;
      }
      std::string name = text.substr(i + 1, end - i - 1);
      if (name.empty()) {
         *out += '%';
      } else {
         bool found = false;
         for (const auto &r : replacements) {
            if (strcasecmp(r.first.c_str(), name.c_str()) == 0) {
               *out += r.second;
               found = true;
               break;
            }
         }
         if (!found) {
            return false;
         }
      }
      i = end;
   }
   return true;
}

std::string
RegistrarUnescape(const std::string &text)
{
   std::string out;
   for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
         out += text[i + 1] == 'r' ? '\r' : '\n';
         i++;
      } else {
         out += text[i];
      }
   }
   return out;
}

bool
RegistrarParse(const std::string &script, const HaldenReplacements &replacements,
               std::vector<RegistrarKey> *keys)
{
   for (std::string line : RegistrarSplit(script, '\n')) {
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      if (line.empty()) {
         continue;
      }
      std::vector<std::string> f = RegistrarSplit(line, '\t');
      if (f[0] == "key" && f.size() == 3) {
         RegistrarKey key;
         if (f[1] == "-") {
            key.flags = RegistrarKey::Plain;
         } else if (f[1] == "ForceRemove") {
            key.flags = RegistrarKey::ForceRemove;
         } else if (f[1] == "NoRemove") {
            key.flags = RegistrarKey::NoRemove;
         } else {
            return false;
         }
         size_t slash = f[2].find('\\');
         std::string hive = f[2].substr(0, slash);
         if (hive == "HKCR") {
            key.hive = HKEY_CLASSES_ROOT;
         } else if (hive == "HKLM") {
            key.hive = HKEY_LOCAL_MACHINE;
         } else if (hive == "HKCU") {
            key.hive = HKEY_CURRENT_USER;
         } else {
            return false;
         }
         if (slash == std::string::npos ||
             !RegistrarReplace(f[2].substr(slash + 1), replacements, &key.path) ||
             key.path.empty()) {
            return false;
         }
         keys->push_back(std::move(key));
      } else if (f[0] == "val" && f.size() == 4 && !keys->empty()) {
         RegistrarValue value;
         value.name = f[1] == "@" ? "" : f[1];
         if (f[2] == "s") {
            value.type = 's';
            if (!RegistrarReplace(RegistrarUnescape(f[3]), replacements, &value.data)) {
               return false;
            }
         } else if (f[2] == "d") {
            char *end;
            value.type = 'd';
            value.data = f[3];
            strtoul(f[3].c_str(), &end, 10);
            if (f[3].empty() || *end != '\0') {
               return false;
            }
         } else {
            return false;
         }
         keys->back().values.push_back(std::move(value));
      } else {
         return false;
      }
   }
   return true;
}

HRESULT
RegistrarWrite(const RegistrarKey &key, bool *forceRemoved)
{
   if (key.flags == RegistrarKey::ForceRemove && !*forceRemoved) {
      int32_t err = PlatReg_DeleteTree(key.hive, key.path.c_str());
      if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
         return PlatCom_HresultFromWin32(err);
      }
      *forceRemoved = true;
   }
   HKEY h;
   int32_t err = PlatReg_CreateKey(key.hive, key.path.c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, &h, nullptr);
   if (err != ERROR_SUCCESS) {
      return PlatCom_HresultFromWin32(err);
   }
   for (const RegistrarValue &v : key.values) {
      const char *name = v.name.empty() ? nullptr : v.name.c_str();
      if (v.type == 's') {
         std::u16string wide = PlatCom_Utf16FromUtf8(v.data.c_str());
         err = PlatReg_SetValue(h, name, REG_SZ, reinterpret_cast<const uint8_t *>(wide.c_str()),
                                static_cast<uint32_t>((wide.size() + 1) * 2));
      } else {
         uint32_t n = static_cast<uint32_t>(strtoul(v.data.c_str(), nullptr, 10));
         uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
         err = PlatReg_SetValue(h, name, REG_DWORD, le, sizeof le);
      }
      if (err != ERROR_SUCCESS) {
         PlatReg_CloseKey(h);
         return PlatCom_HresultFromWin32(err);
      }
   }
   PlatReg_CloseKey(h);
   return S_OK;
}

} // namespace

HRESULT
HaldenRegistrar_Run(const std::string &script, bool doRegister,
                    const HaldenReplacements &replacements)
{
   std::vector<RegistrarKey> keys;
   if (!RegistrarParse(script, replacements, &keys)) {
      return E_INVALIDARG;
   }
   if (doRegister) {
      /* A key named twice is removed only at its first mention. */
      std::vector<bool> removed(keys.size(), false);
      for (size_t i = 0; i < keys.size(); i++) {
         bool done = false;
         for (size_t j = 0; j < i; j++) {
            if (removed[j] && keys[j].hive == keys[i].hive &&
                strcasecmp(keys[j].path.c_str(), keys[i].path.c_str()) == 0) {
               done = true;
            }
         }
         bool force = done;
         HRESULT hr = RegistrarWrite(keys[i], &force);
         removed[i] = force;
         if (FAILED(hr)) {
            return hr;
         }
      }
      return S_OK;
   }
   for (size_t i = keys.size(); i-- > 0;) {
      const RegistrarKey &key = keys[i];
      int32_t err = ERROR_SUCCESS;
      if (key.flags == RegistrarKey::ForceRemove) {
         err = PlatReg_DeleteTree(key.hive, key.path.c_str());
      } else if (key.flags == RegistrarKey::Plain) {
         err = PlatReg_DeleteKey(key.hive, key.path.c_str());
         /* A key that still holds keys of others stays. */
         if (err == ERROR_ACCESS_DENIED) {
            err = ERROR_SUCCESS;
         }
      }
      if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) {
         return PlatCom_HresultFromWin32(err);
      }
   }
   return S_OK;
}
