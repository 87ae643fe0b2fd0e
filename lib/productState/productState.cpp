/*
 * productState.cpp --
 *
 *    Product state: the set values or the built-in defaults, and the texts
 *    built from them. One mutex guards the state; texts once handed out
 *    are never freed (a later ProductState_Set makes new ones), so
 *    callers may keep the pointers.
 */
#include "productState/productState.h"
#include "misc/escape.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifndef PQ_PRODUCT_VERSION
#define PQ_PRODUCT_VERSION "1.0.0"
#endif
#ifndef PQ_BUILD_NUMBER
#define PQ_BUILD_NUMBER 1
#endif
#ifndef PQ_PRODUCT_CODE
#define PQ_PRODUCT_CODE 1
#endif

struct ProductStateData {
   uint32_t product = PQ_PRODUCT_CODE;
   const char *name = "Pelqar Benchra";
   const char *version = PQ_PRODUCT_VERSION;
   uint32_t buildNumber = PQ_BUILD_NUMBER;
   int64_t capabilities = 1;
   bool buildNumberSet = false;
   /* Built texts; NULL until first asked for after the last change. */
   const char *registryKey = nullptr;
   const char *buildString = nullptr;
   const char *fullVersion = nullptr;
   const char *nameVersion = nullptr;
};

static std::mutex productStateLock;
static ProductStateData productState;

/*
 * A text that lives for the life of the process: every one made is kept
 * in this list, so that a text replaced by ProductState_Set stays valid
 * (and reachable) for whoever still holds it.
 */
static std::mutex productStateKeptLock;
static std::vector<char *> *productStateKept = new std::vector<char *>;   /* never destroyed */

static const char *
ProductStateKeep(char *text)
{
   if (text == nullptr) {
      MEM_ALLOC_PANIC();
   }
   std::lock_guard<std::mutex> guard(productStateKeptLock);
   productStateKept->push_back(text);
   return text;
}

const char *
ProductState_GetName(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.name;
}

const char *
ProductState_GetVersion(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.version;
}

uint32_t
ProductState_GetBuildNumber(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.buildNumber;
}

uint32_t
ProductState_GetProduct(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.product;
}

bool
ProductState_IsProduct(uint64_t mask, bool answerWhenUnset)
{
   uint32_t product = ProductState_GetProduct();
   return product == 0 ? answerWhenUnset : (product & mask) != 0;
}

bool
ProductState_IsCapable(uint64_t mask)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return ((uint64_t)productState.capabilities & mask) != 0;
}

int64_t
ProductState_GetCapabilities(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.capabilities;
}

bool
ProductState_IsBuildNumberSet(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return productState.buildNumberSet;
}

void
ProductState_Reset(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   productState = ProductStateData();
}

void
ProductState_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber,
                 int64_t capabilities)
{
   /* Copies made outside the lock; the old texts stay for their holders. */
   const char *nameCopy = name != nullptr ? ProductStateKeep(strdup(name)) : nullptr;
   const char *versionCopy = version != nullptr ? ProductStateKeep(strdup(version)) : nullptr;
   std::lock_guard<std::mutex> guard(productStateLock);
   productState.product = product;
   if (nameCopy != nullptr) {
      productState.name = nameCopy;
   }
   if (versionCopy != nullptr) {
      productState.version = versionCopy;
   }
   productState.buildNumber = buildNumber;
   productState.buildNumberSet = true;
   productState.capabilities = capabilities;
   productState.registryKey = nullptr;
   productState.buildString = nullptr;
   productState.fullVersion = nullptr;
   productState.nameVersion = nullptr;
}

char *
ProductState_GetRegistryKeyFor(const char *productName)
{
   char *key = Str_FormatAlloc(nullptr, "SOFTWARE\\Pelqar, Inc.\\%s", productName);
   if (key == nullptr) {
      MEM_ALLOC_PANIC();
   }
   return key;
}

const char *
ProductState_GetRegistryKey(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   if (productState.registryKey == nullptr) {
      productState.registryKey =
         ProductStateKeep(ProductState_GetRegistryKeyFor(productState.name));
   }
   return productState.registryKey;
}

/* The build string; the lock is held. */
static const char *
ProductStateBuildString(void)
{
   if (productState.buildString == nullptr) {
      productState.buildString =
         ProductStateKeep(Str_FormatAlloc(nullptr, "build-%05u", productState.buildNumber));
   }
   return productState.buildString;
}

const char *
ProductState_GetBuildString(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   return ProductStateBuildString();
}

const char *
ProductState_GetFullVersion(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   if (productState.fullVersion == nullptr) {
      productState.fullVersion = ProductStateKeep(
         Str_FormatAlloc(nullptr, "%s %s", productState.version, ProductStateBuildString()));
   }
   return productState.fullVersion;
}

const char *
ProductState_GetNameVersion(void)
{
   std::lock_guard<std::mutex> guard(productStateLock);
   if (productState.nameVersion == nullptr) {
      productState.nameVersion = ProductStateKeep(
         Str_FormatAlloc(nullptr, "%s %s", productState.name, productState.version));
   }
   return productState.nameVersion;
}

/* A text value with ';' and '#' escaped as '#' and two upper-case hex digits. */
static std::string
ProductStateEscape(const char *text)
{
   static const char hex[] = "0123456789ABCDEF";
   std::string out;
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      if (*p == ';' || *p == '#') {
         out += '#';
         out += hex[*p >> 4];
         out += hex[*p & 0xF];
      } else {
         out += (char)*p;
      }
   }
   return out;
}

char *
ProductState_Serialize(uint32_t mask)
{
   ProductStateData s;
   {
      std::lock_guard<std::mutex> guard(productStateLock);
      s = productState;
   }
   std::string out;
   char num[32];
   if ((mask & PRODUCTSTATE_FLAG_PRODUCT) != 0) {
      Str_FormatToBuffer(num, sizeof num, "%u", s.product);
      out += std::string("product=") + num + ";";
   }
   if ((mask & PRODUCTSTATE_FLAG_NAME) != 0) {
      out += "name=" + ProductStateEscape(s.name) + ";";
   }
   if ((mask & PRODUCTSTATE_FLAG_VERSION) != 0) {
      out += "version=" + ProductStateEscape(s.version) + ";";
   }
   if ((mask & PRODUCTSTATE_FLAG_BUILDNUMBER) != 0) {
      Str_FormatToBuffer(num, sizeof num, "%u", s.buildNumber);
      out += std::string("buildnumber=") + num + ";";
   }
   if ((mask & PRODUCTSTATE_FLAG_CAPABILITIES) != 0) {
      Str_FormatToBuffer(num, sizeof num, "%I64u", (uint64_t)s.capabilities);
      out += std::string("capabilities=") + num + ";";
   }
   return MEM_STRDUP_OR_DIE(out.c_str());
}

/* A whole decimal number that fits max; false otherwise. */
static bool
ProductStateParse(const std::string &text, uint64_t max, uint64_t *value)
{
   if (text.empty() || text.size() > 20) {
      return false;
   }
   uint64_t v = 0;
   for (char c : text) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - (uint64_t)(c - '0')) / 10) {
         return false;
      }
      v = v * 10 + (uint64_t)(c - '0');
   }
   if (v > max) {
      return false;
   }
   *value = v;
   return true;
}

uint32_t
ProductState_Deserialize(const char *text)
{
   ProductStateData s;
   {
      std::lock_guard<std::mutex> guard(productStateLock);
      s = productState;
   }
   uint32_t product = s.product;
   uint32_t buildNumber = s.buildNumber;
   int64_t capabilities = s.capabilities;
   std::string name, version;
   uint32_t found = 0;
   const char *p = text != nullptr ? text : "";
   while (*p != '\0') {
      const char *eq = strchr(p, '=');
      const char *end = eq != nullptr ? strchr(eq + 1, ';') : nullptr;
      if (end == nullptr) {
         break;
      }
      std::string key(p, (size_t)(eq - p));
      size_t length = 0;
      char *raw = Escape_Decode('#', eq + 1, (size_t)(end - eq - 1), &length);
      if (raw == nullptr) {
         MEM_ALLOC_PANIC();
      }
      std::string value(raw, length);
      free(raw);
      uint64_t n = 0;
      if (key == "product" && ProductStateParse(value, UINT32_MAX, &n)) {
         product = (uint32_t)n;
         found |= PRODUCTSTATE_FLAG_PRODUCT;
      } else if (key == "name") {
         name = value;
         found |= PRODUCTSTATE_FLAG_NAME;
      } else if (key == "version") {
         version = value;
         found |= PRODUCTSTATE_FLAG_VERSION;
      } else if (key == "buildnumber" && ProductStateParse(value, UINT32_MAX, &n)) {
         buildNumber = (uint32_t)n;
         found |= PRODUCTSTATE_FLAG_BUILDNUMBER;
      } else if (key == "capabilities" && ProductStateParse(value, UINT64_MAX, &n)) {
         capabilities = (int64_t)n;
         found |= PRODUCTSTATE_FLAG_CAPABILITIES;
      }
      p = end + 1;
   }
   ProductState_Set(product, (found & PRODUCTSTATE_FLAG_NAME) != 0 ? name.c_str() : nullptr,
                    (found & PRODUCTSTATE_FLAG_VERSION) != 0 ? version.c_str() : nullptr,
                    buildNumber, capabilities);
   return found;
}
