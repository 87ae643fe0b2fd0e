/*
 * wmiRefresher.cpp --
 *
 *    The WMI high-performance refresher and the two attribute readers
 *    (see wmi.h). The refresher's objects are the host's processors; a
 *    refresh reads their times from the procfs "stat" file, whose "cpuN"
 *    lines give clock ticks of user, nice, system, idle, iowait, irq,
 *    softirq and steal time. The properties, in 100 ns units:
 *
 *       UserTime NiceTime SystemTime      IdleTime IOWaitTime InterruptTime
 *       BusyTime (all but idle and iowait) WaitTime (idle + iowait)
 *       Timestamp_Sys100NS (every column)
 */
#include "uuid/wmi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/platDevNode.h"
#include "string/str.h"
#include "uuid/wmiInt.h"

namespace {

enum : uint32_t {
   WMI_E_FAILED = 0x80041001u,           /* WBEM_E_FAILED */
   WMI_E_INVALID_PARAMETER = 0x80041008u,
   WMI_E_INVALID_OBJECT_PATH = 0x8004103Au,
   WMI_E_TYPE_MISMATCH = 0x80041005u,
};

const char16_t *const kProperties[] = {
   u"UserTime", u"NiceTime", u"SystemTime", u"IdleTime", u"IOWaitTime", u"InterruptTime",
   u"BusyTime", u"WaitTime", u"Timestamp_Sys100NS",
};
constexpr int32_t kPropertyCount = sizeof kProperties / sizeof kProperties[0];

}  // namespace

struct WmiRefresher;

struct WmiHiPerfObject {
   WmiRefresher *owner;                   /* NULL once the refresher is released */
   uint32_t processor;
   bool valid;                            /* the last refresh found the processor */
   uint64_t values[kPropertyCount];
};

struct WmiRefresher {
   std::vector<WmiHiPerfObject *> objects;   /* added through the configuration; not owned */
};

struct WmiRefresherConfig {
   WmiRefresher *refresher;
};

const WmiNamespace *
WmiHostPerfNamespace(void)
{
   static const WmiNamespace perf{WMI_HOSTPERF_NAMESPACE, {}};
   return &perf;
}

bool
WMI_CreateRefresher(WmiRefresher **refresher, WmiRefresherConfig **config)
{
   if (refresher == nullptr || config == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_CreateRefresher: failed to create the refresher: 0x%08x 0x%08x",
              WMI_E_POINTER, 0u);
      return false;
   }
   *refresher = new WmiRefresher;
   *config = new WmiRefresherConfig{*refresher};
   return true;
}

bool
WMI_AddRefresherObject(WmiServices *services, WmiRefresherConfig *config, const char16_t *path,
                       WmiHiPerfObject **object)
{
   *object = nullptr;
   if (services == nullptr || config == nullptr || path == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_AddRefresherObject: failed to add the object: 0x%08x",
              WMI_E_POINTER);
      return false;
   }
   /* WMI_HOSTPERF_CLASS.Name="<n>" of the host's namespace only. */
   std::u16string p = path;
   std::u16string prefix = std::u16string(WMI_HOSTPERF_CLASS) + u".Name=\"";
   bool ok = services->nameSpace == WmiHostPerfNamespace() && p.size() > prefix.size() + 1 &&
             WmiSameName(p.substr(0, prefix.size()), prefix.c_str()) && p.back() == u'"';
   uint32_t processor = 0;
   for (size_t k = prefix.size(); ok && k + 1 < p.size(); k++) {
      ok = p[k] >= u'0' && p[k] <= u'9' && processor < 100000;
      processor = processor * 10 + (uint32_t)(p[k] - u'0');
   }
   if (!ok) {
      WMI_Log(WMI_LOG_ERROR, "WMI_AddRefresherObject: failed to add the object: 0x%08x '%S'",
              WMI_E_INVALID_OBJECT_PATH, path);
      return false;
   }
   *object = new WmiHiPerfObject{config->refresher, processor, false, {}};
   config->refresher->objects.push_back(*object);
   return true;
}

bool
WMI_GetPropertyHandle(WmiHiPerfObject *object, const char16_t *property, int32_t *handle)
{
   if (object != nullptr && property != nullptr) {
      for (int32_t i = 0; i < kPropertyCount; i++) {
         if (WmiSameName(kProperties[i], property)) {
            *handle = i;
            return true;
         }
      }
   }
   WMI_Log(WMI_LOG_ERROR, "WMI_GetPropertyHandle: failed to get a property handle: 0x%08x",
           object == nullptr || property == nullptr ? (uint32_t)WMI_E_POINTER : (uint32_t)WMI_E_NOT_FOUND);
   return false;
}

bool
WMI_ReadQwordProperty(WmiHiPerfObject *object, int32_t handle, uint64_t *value)
{
   if (object == nullptr || handle < 0 || handle >= kPropertyCount || !object->valid) {
      WMI_Log(WMI_LOG_ERROR, "WMI_ReadQwordProperty: failed to read a property: 0x%08x",
              object == nullptr ? (uint32_t)WMI_E_POINTER : (uint32_t)WMI_E_INVALID_PARAMETER);
      return false;
   }
   *value = object->values[handle];
   return true;
}

bool
WMI_Refresh(WmiRefresher *refresher)
{
   char *path = PlatDevNode_ProcfsPath("stat");
   std::ifstream in(path != nullptr ? path : "");
   free(path);
   if (refresher == nullptr || !in) {
      WMI_Log(WMI_LOG_ERROR, "WMI_Refresh: failed to refresh: 0x%08x",
              refresher == nullptr ? (uint32_t)WMI_E_POINTER : (uint32_t)WMI_E_FAILED);
      return false;
   }
   std::vector<std::vector<uint64_t>> lines;   /* "cpuN" columns, N in file order */
   for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
         continue;   /* the summary line "cpu " and everything else */
      }
      std::istringstream fields(line.substr(line.find(' ')));
      std::vector<uint64_t> columns;
      unsigned long long v;
      while (fields >> v) {
         columns.push_back(v);
      }
      columns.resize(8, 0);
      lines.push_back(columns);
   }
   long hz = sysconf(_SC_CLK_TCK);
   uint64_t unit = hz > 0 ? 10000000ull / (uint64_t)hz : 100000ull;   /* ticks to 100 ns */
   for (WmiHiPerfObject *o : refresher->objects) {
      o->valid = o->processor < lines.size();
      if (!o->valid) {
         continue;
      }
      const std::vector<uint64_t> &c = lines[o->processor];
      uint64_t total = 0;
      for (uint64_t v : c) {
         total += v;
      }
      uint64_t idle = c[3] + c[4];
      const uint64_t values[kPropertyCount] = {c[0], c[1], c[2], c[3], c[4], c[5],
                                               total - idle, idle, total};
      for (int32_t i = 0; i < kPropertyCount; i++) {
         o->values[i] = values[i] * unit;
      }
   }
   return true;
}

bool
WMI_GetStringArrayAttribute(WmiObject *object, const char16_t *name, char ***array)
{
   *array = nullptr;
   if (object == nullptr || name == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_GetStringArrayAttribute: bad arguments: 0x%08x", WMI_E_POINTER);
      return false;
   }
   WmiValue value;
   if (!GetWMIObjectAttribute(object, &value, name)) {
      return false;
   }
   if (value.type != WMI_VT_ARRAY_BSTR) {
      WMI_Log(WMI_LOG_ERROR, "WMI_GetStringArrayAttribute: '%S' is not an array of strings: %d",
              name, (int)value.type);
      return false;
   }
   char **out = static_cast<char **>(calloc(value.texts.size() + 2, sizeof(char *)));
   if (out == nullptr) {
      WMI_Log(WMI_LOG_ERROR, "WMI_GetStringArrayAttribute: out of memory for '%S'", name);
      return false;
   }
   for (size_t i = 0; i < value.texts.size(); i++) {
      out[i] = Str_FormatAlloc(nullptr, "%S", value.texts[i].c_str());
      if (out[i] == nullptr) {
         WMI_Log(WMI_LOG_ERROR, "WMI_GetStringArrayAttribute: failed to convert '%S'", name);
         for (size_t k = 0; k < i; k++) {
            free(out[k]);
         }
         free(out);
         return false;
      }
   }
   *array = out;
   return true;
}

bool
WMI_GetIntegerAttribute(WmiObject *object, const char16_t *name, int32_t *value)
{
   WmiValue v;
   if (!GetWMIObjectAttribute(object, &v, name)) {
      return false;
   }
   switch (v.type) {
   case WMI_VT_I4:
      *value = v.number;
      return true;
   case WMI_VT_UI4:
   case WMI_VT_I8:
      *value = (int32_t)(uint32_t)(uint64_t)v.wide;
      return true;
   case WMI_VT_BOOL:
      *value = v.flag ? 1 : 0;
      return true;
   case WMI_VT_BSTR: {
      char *text = Str_FormatAlloc(nullptr, "%S", v.text.c_str());
      bool ok = text != nullptr && text[0] != '\0';
      long parsed = 0;
      if (ok) {
         char *end;
         errno = 0;
         parsed = strtol(text, &end, 10);
         ok = *end == '\0' && errno == 0 && parsed >= INT32_MIN && parsed <= INT32_MAX;
      }
      free(text);
      if (!ok) {
         WMI_Log(WMI_LOG_ERROR, "WMI_GetIntegerAttribute: '%S' is not a number", name);
         return false;
      }
      *value = (int32_t)parsed;
      return true;
   }
   default:
      WMI_Log(WMI_LOG_ERROR, "WMI_GetIntegerAttribute: unsupported type %d of attribute '%S'",
              (int)v.type, name);
      return false;
   }
}

void
WMI_ReleaseRefresher(WmiRefresher *refresher)
{
   if (refresher != nullptr) {
      for (WmiHiPerfObject *o : refresher->objects) {
         o->owner = nullptr;
      }
   }
   delete refresher;
}

void
WMI_ReleaseRefresherConfig(WmiRefresherConfig *config)
{
   delete config;
}

void
WMI_ReleaseHiPerfObject(WmiHiPerfObject *object)
{
   if (object != nullptr && object->owner != nullptr) {
      std::vector<WmiHiPerfObject *> &list = object->owner->objects;
      list.erase(std::remove(list.begin(), list.end(), object), list.end());
   }
   delete object;
}
