/*
 * ethernetMac.cpp --
 *
 *    The adapter's MAC address and its connection: the address type and
 *    value read from the configuration, the address check against the three
 *    product prefixes, the generated address formed from the machine's UUID
 *    (re-generated when the UUID changed), the configuration written back
 *    and the address published in VMDB; the host network names and kinds.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "config/config.h"
#include "log/log.h"
#include "misc/macAddr.h"
#include "qor/ethernet/ethernet.h"
#include "qor/ethernet/ethernetConsts.h"
#include "qor/vmUuid/vmUuid.h"
#include "qor/vmdbLink/vmVmdbCtx.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"

namespace {

const uint8_t kPrefixA[3] = ETH_PREFIX_A;
const uint8_t kPrefixB[3] = ETH_PREFIX_B;
const uint8_t kPrefixC[3] = ETH_PREFIX_C;

EthernetNameMapperFn nameMapper;

bool
HasPrefix(const uint8_t mac[6], const uint8_t prefix[3])
{
   return memcmp(mac, prefix, 3) == 0;
}

/* The setting's text (owned) or NULL when it is not set. */
char *
ReadText(const char *fmt, int32_t n)
{
   return Config_GetStringOrNull(nullptr, fmt, n);
}

bool
GenerateAddress(int32_t n, uint8_t mac[6])
{
   uint8_t uuid[16];
   if (!VmUuid_Get(uuid)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_NO_UUID, n);
      return false;
   }
   int32_t offset = 10 * n;
   memcpy(mac, kPrefixB, 3);
   mac[3] = uuid[13];
   mac[4] = uuid[14];
   mac[5] = (uint8_t)((uuid[15] + offset) & 0xff);
   char text[18];
   Ethernet_FormatMac(mac, text);
   Config_SetString(text, ETH_SETTING_GENERATED, n);
   Config_SetLong(offset, ETH_SETTING_OFFSET, n);
   return true;
}

/* Whether the stored generated address must be replaced; false in *ok: a failure. */
bool
StoredNeedsNew(int32_t n, const char *text, bool *ok)
{
   *ok = true;
   int32_t offset = Config_GetLong(-1, ETH_SETTING_OFFSET, n);
   if (offset < 0) {
      Msg_PostFmt(MSG_WARNING, ETH_MSG_NO_OFFSET, n);
      return true;
   }
   uint8_t mac[6];
   if (!Ethernet_ParseMac(text, mac)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_ADDRESS, n, text);
      *ok = false;
      return false;
   }
   uint8_t uuid[16];
   if (!VmUuid_Get(uuid)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_NO_UUID, n);
      *ok = false;
      return false;
   }
   if (mac[3] != uuid[13] || mac[4] != uuid[14] || (uint8_t)(mac[5] - offset) != uuid[15]) {
      return true;
   }
   return HasPrefix(mac, kPrefixC);
}

/* The "nic" element of adapter n in the device list gets the type and the address. */
bool
PublishAddress(int32_t n, const char *type, const char *text)
{
   VmdbError rc = VmVmdb_WithCtx("Ethernet_ReadMac", ETH_VMDB_DEVICES, true,
                                [&](VmdbCtx *ctx) -> VmdbError {
      char element[VMDB_PATH_SIZE];
      VmdbError r = Vmdb_GetNextSibling(ctx, ETH_VMDB_DEVICES, element);
      if (r == VMDB_E_NOT_FOUND) {
         return VMDB_S_OK;   /* no device list: nothing to publish into */
      }
      while (r == VMDB_S_OK) {
         char abs[VMDB_PATH_SIZE];
         char path[VMDB_PATH_SIZE + 32];   /* room for the element and its value name */
         char cls[32] = "";
         r = Vmdb_GetAbsPath(ctx, element, abs);
         if (r < 0) {
            return r;
         }
         VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_CLASS);
         int32_t ix = -1;
         if (Vmdb_Get(ctx, path, cls, sizeof cls) >= 0 && strcasecmp(cls, ETH_VMDB_CLASS_NIC) == 0) {
            VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_INDEX);
            if (Vmdb_GetInt(ctx, path, &ix) >= 0 && ix == n) {
               VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_ADDRESS_TYPE);
               r = Vmdb_Set(ctx, path, type);
               if (r >= 0) {
                  VmVmdb_ElementPath(path, sizeof path, abs, ETH_VMDB_ADDRESS);
                  r = Vmdb_Set(ctx, path, text);
               }
               return r < 0 ? r : VMDB_S_OK;
            }
         }
         r = Vmdb_GetNextSibling(ctx, element, element);
      }
      return r < 0 ? r : VMDB_S_OK;
   });
   if (rc < 0) {
      Log_Message("ETHERNET: ethernet%d: publishing the address failed (%d).\n", n, (int)rc);
   }
   return rc >= 0;
}

bool
IsDigits(const char *text)
{
   if (*text == '\0') {
      return false;
   }
   for (; *text != '\0'; text++) {
      if (!isdigit((unsigned char)*text)) {
         return false;
      }
   }
   return true;
}

/* The number text after a host network prefix, or NULL when the name is none. */
const char *
NumberPart(const char *name)
{
   size_t shortLen = strlen(ETH_NET_PREFIX_SHORT);
   if (strncasecmp(name, ETH_NET_PREFIX_SHORT, shortLen) == 0 && IsDigits(name + shortLen)) {
      return name + shortLen;
   }
   size_t longLen = strlen(ETH_NET_PREFIX_LONG);
   if (strncmp(name, ETH_NET_PREFIX_LONG, longLen) == 0 && IsDigits(name + longLen)) {
      return name + longLen;
   }
   return nullptr;
}

/* A connection type or explicit name as a host network name. */
std::string
Normalise(int32_t n, const char *name)
{
   if (strcasecmp(name, ETH_CONN_BRIDGED) == 0) {
      return ETH_NET_BRIDGED;
   }
   if (strcasecmp(name, ETH_CONN_HOSTONLY) == 0) {
      return ETH_NET_HOSTONLY;
   }
   if (strcasecmp(name, ETH_CONN_NAT) == 0) {
      return ETH_NET_NAT;
   }
   if (strlen(name) >= ETH_NET_NAME_MAX || NumberPart(name) == nullptr) {
      Log_Message("ETHERNET: ethernet%d: \"%s\" is not a host network; using %s.\n", n, name,
                  ETH_NET_NAT);
      return ETH_NET_NAT;
   }
   return name;
}

bool
CopyOut(const std::string &value, char *out, size_t size)
{
   if (out == nullptr || size == 0) {
      return true;
   }
   snprintf(out, size, "%s", value.c_str());
   return value.size() < size;
}

/* A network name setting that must be shorter than the limit. */
bool
ReadNetworkName(int32_t n, const char *fmt, std::string *out)
{
   char *text = Config_GetString("", fmt, n);
   bool ok = text != nullptr && text[0] != '\0' && strlen(text) < ETH_NET_NAME_MAX;
   if (ok) {
      *out = text;
   } else {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_NETWORK, n, text != nullptr ? text : "");
   }
   free(text);
   return ok;
}

}  // namespace

void
Ethernet_SetNameMapper(EthernetNameMapperFn fn)
{
   nameMapper = fn;
}

void
Ethernet_FormatMac(const uint8_t mac[6], char out[18])
{
   snprintf(out, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
            mac[5]);
}

bool
Ethernet_ParseMac(const char *text, uint8_t mac[6])
{
   return MacAddr_Parse(text, mac);
}

bool
Ethernet_CheckAddress(int32_t n, const uint8_t mac[6], const char *type)
{
   bool ok = true;
   if (HasPrefix(mac, kPrefixA)) {
      return true;
   }
   if (strcasecmp(type, ETH_TYPE_GENERATED) == 0) {
      ok = HasPrefix(mac, kPrefixB);
   } else if (strcasecmp(type, ETH_TYPE_FIXED) == 0) {
      ok = HasPrefix(mac, kPrefixC) && (mac[3] & 0xC0) == 0x80;
   } else if (Config_GetPrefBool(false, ETH_HOST_SETTING_RESTRICT_STATIC)) {
      Log_Message("ETHERNET: ethernet%d: static addresses are restricted by the host.\n", n);
      ok = HasPrefix(mac, kPrefixC) && (mac[3] & 0xC0) == 0;
   }
   if (!ok) {
      char text[18];
      Ethernet_FormatMac(mac, text);
      Msg_PostFmt(MSG_ERROR, ETH_MSG_INVALID_ADDRESS, n, text, type);
   }
   return ok;
}

bool
Ethernet_ReadMac(EthernetAdapter *adapter)
{
   int32_t n = adapter->number;
   adapter->linkFlag = !Config_GetBool(false, ETH_SETTING_LINK_DOWN, n);
   if (Config_GetBool(false, ETH_SETTING_UNSUPPORTED, n)) {
      Log_Warning("ETHERNET: ethernet%d: the backend setting is not supported.\n", n);
      Msg_PostFmt(MSG_ERROR, ETH_MSG_UNSUPPORTED, n);
      return false;
   }
   bool changed = false;
   char *type = ReadText(ETH_SETTING_ADDRESS_TYPE, n);
   if (type == nullptr) {
      char *address = ReadText(ETH_SETTING_ADDRESS, n);
      type = strdup(address != nullptr ? ETH_TYPE_STATIC : ETH_TYPE_GENERATED);
      free(address);
      Config_SetString(type, ETH_SETTING_ADDRESS_TYPE, n);
      changed = true;
   }
   char *text = nullptr;
   uint8_t mac[6];
   bool haveMac = false;
   bool ok = true;
   if (strcasecmp(type, ETH_TYPE_STATIC) == 0) {
      text = ReadText(ETH_SETTING_ADDRESS, n);
      if (text == nullptr) {
         Msg_PostFmt(MSG_ERROR, ETH_MSG_NO_STATIC, n, n);
         ok = false;
      }
   } else if (strcasecmp(type, ETH_TYPE_GENERATED) == 0) {
      text = ReadText(ETH_SETTING_GENERATED, n);
      bool renew = true;
      if (text != nullptr) {
         renew = StoredNeedsNew(n, text, &ok);
      }
      if (ok && renew) {
         free(text);
         text = nullptr;
         ok = GenerateAddress(n, mac);
         if (ok) {
            text = (char *)malloc(18);
            Ethernet_FormatMac(mac, text);
            haveMac = true;
            changed = true;
         }
      }
   } else if (strcasecmp(type, ETH_TYPE_FIXED) == 0) {
      text = ReadText(ETH_SETTING_GENERATED, n);
      if (text == nullptr) {
         Msg_PostFmt(MSG_ERROR, ETH_MSG_NO_FIXED, n, n);
         ok = false;
      }
   } else {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_TYPE, n, type);
      ok = false;
   }
   if (ok && !haveMac && !Ethernet_ParseMac(text, mac)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_ADDRESS, n, text);
      ok = false;
   }
   if (ok) {
      ok = Ethernet_CheckAddress(n, mac, type);
   }
   if (ok) {
      memcpy(adapter->configuredMac, mac, 6);
      char formatted[18];
      Ethernet_FormatMac(mac, formatted);
      Log_Message("ETHERNET: ethernet%d: address %s (%s).\n", n, formatted, type);
      if (changed && !Config_Save()) {
         Log_Message("ETHERNET: ethernet%d: the configuration could not be saved.\n", n);
      }
      ok = PublishAddress(n, type, formatted);
   }
   free(text);
   free(type);
   return ok;
}

bool
Ethernet_GetConfiguredMac(int32_t n, uint8_t mac[6])
{
   EthernetAdapter probe{};
   probe.number = n;
   if (!Ethernet_ReadMac(&probe)) {
      return false;
   }
   memcpy(mac, probe.configuredMac, 6);
   return true;
}

int32_t
Ethernet_NetworkNumber(const char *name)
{
   size_t longLen = strlen(ETH_NET_PREFIX_LONG);
   if (strncmp(name, ETH_NET_PREFIX_LONG, longLen) == 0 && IsDigits(name + longLen)) {
      return atoi(name + longLen);
   }
   size_t shortLen = strlen(ETH_NET_PREFIX_SHORT);
   if (strncasecmp(name, ETH_NET_PREFIX_SHORT, shortLen) == 0 && IsDigits(name + shortLen)) {
      return atoi(name + shortLen);
   }
   return -1;
}

uint32_t
Ethernet_NetworkKind(const char *name)
{
   const char *number = NumberPart(name);
   if (number == nullptr) {
      return ETH_KIND_NAMED;
   }
   return strcmp(number, "0") == 0   ? ETH_KIND_BRIDGED
          : strcmp(number, "1") == 0 ? ETH_KIND_HOSTONLY
          : strcmp(number, "8") == 0 ? ETH_KIND_NAT
                                     : ETH_KIND_OTHER;
}

bool
Ethernet_GetConnection(int32_t n, char *display, size_t displaySize, char *name, size_t nameSize,
                       uint32_t *kind)
{
   if (!Config_IsDefault(ETH_SETTING_OBSOLETE, n)) {
      Msg_PostFmt(MSG_ERROR, ETH_MSG_OBSOLETE, n, n);
      return false;
   }
   if (Config_GetBool(false, ETH_SETTING_UNCONNECTED, n)) {
      *kind = ETH_KIND_UNCONNECTED;
      CopyOut("", name, nameSize);
      CopyOut(ETH_UNCONNECTED_TEXT, display, displaySize);
      return true;
   }
   std::string chosen;
   char *explicitName = ReadText(ETH_SETTING_NETWORK_NAME, n);
   if (explicitName != nullptr && explicitName[0] != '\0') {
      bool ok = true;
      if (nameMapper != nullptr) {
         char mapped[256];
         ok = nameMapper(explicitName, mapped, sizeof mapped) &&
              strlen(mapped) < ETH_NET_NAME_MAX && NumberPart(mapped) != nullptr;
         if (ok) {
            chosen = mapped;
         } else {
            Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_NETWORK, n, explicitName);
         }
      } else {
         chosen = Normalise(n, explicitName);
      }
      free(explicitName);
      if (!ok) {
         return false;
      }
      *kind = Ethernet_NetworkKind(chosen.c_str());
   } else {
      free(explicitName);
      char *type = Config_GetString(ETH_CONN_BRIDGED, ETH_SETTING_CONNECTION_TYPE, n);
      bool ok = true;
      if (strcasecmp(type, ETH_CONN_BRIDGED) == 0) {
         chosen = ETH_NET_BRIDGED;
         *kind = ETH_KIND_BRIDGED;
      } else if (strcasecmp(type, ETH_CONN_HOSTONLY) == 0) {
         chosen = ETH_NET_HOSTONLY;
         *kind = ETH_KIND_HOSTONLY;
      } else if (strcasecmp(type, ETH_CONN_NAT) == 0) {
         chosen = ETH_NET_NAT;
         *kind = ETH_KIND_NAT;
      } else if (strcasecmp(type, ETH_CONN_CUSTOM) == 0) {
         ok = ReadNetworkName(n, ETH_SETTING_CUSTOM_NAME, &chosen);
         *kind = ETH_KIND_OTHER;
      } else if (strcasecmp(type, ETH_CONN_UUID) == 0) {
         char *text = Config_GetString("", ETH_SETTING_NETWORK_UUID, n);
         uint8_t bytes[16];
         static const uint8_t kZero[16] = {};
         ok = VmUuid_Parse(text, bytes);
         if (ok && memcmp(bytes, kZero, 16) == 0) {
            ok = false;
         }
         if (ok) {
            chosen = text;
            *kind = ETH_KIND_UUID;
         } else {
            Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_NETWORK_UUID, n);
         }
         free(text);
      } else if (strcasecmp(type, ETH_CONN_NAMED) == 0) {
         ok = ReadNetworkName(n, ETH_SETTING_NAMED_NAME, &chosen);
         *kind = ETH_KIND_NAMED;
      } else {
         Msg_PostFmt(MSG_ERROR, ETH_MSG_BAD_CONNECTION, n, type);
         ok = false;
      }
      free(type);
      if (!ok) {
         return false;
      }
   }
   CopyOut(chosen, display, displaySize);
   return CopyOut(chosen, name, nameSize);
}
