/*
 * objAddress.cpp --
 *
 *    The three IPv4 settings of each object: its address and mask in the
 *    object's key (the mask always in the canonical form of its prefix
 *    length), and its host address in the host sub-key, which defaults
 *    to the address plus one. With them the commands that set, clear and
 *    show them, and the comparison with the live host address.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platError.h"

namespace {

const char *
Shown(const char *text)
{
   return text != nullptr ? text : CLI_PLACEHOLDER;
}

/* One to three decimal digits giving 0 to 255. */
bool
AddrPartOk(const char *part)
{
   size_t n = strlen(part);
   if (n == 0 || n > 3) {
      return false;
   }
   int value = 0;
   for (size_t i = 0; i < n; i++) {
      if (part[i] < '0' || part[i] > '9') {
         return false;
      }
      value = value * 10 + (part[i] - '0');
   }
   return value <= 255;
}

/* The object number of a name when it is 0 to 9, else -1 (logged). */
int32_t
AddrObjectNumber(const char *object)
{
   if (object == nullptr) {
      CliLog_Print(CLILOG_ERROR, "no object");
      return -1;
   }
   int32_t number = Cmd_ParseObjectName(object);
   if (number < 0 || number >= CLI_OBJECT_COUNT) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" names no object", object);
      return -1;
   }
   return number;
}

int32_t
AddrSet(const char *name, const char *object, const char *subKey, const char *valueName,
        const char *text)
{
   CliScope scope(name);
   CliLog_Print(CLILOG_TRACE, "%s %s", Shown(object), Shown(text));
   if (AddrObjectNumber(object) < 0) {
      return 0;
   }
   if (text == nullptr) {
      CliLog_Print(CLILOG_OUTPUT, "clearing %s of %s", valueName, object);
      return Cfg_DeleteEntry(object, subKey, nullptr, valueName);
   }
   if (!Cmd_IsIPv4Address(text)) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is no IPv4 address", text);
      return 0;
   }
   return Cfg_SetAddress(object, subKey, valueName, text);
}

int32_t
AddrGet(const char *name, const char *object, const char *subKey, const char *valueName,
        char *buffer, uint32_t *length)
{
   CliScope scope(name);
   CliLog_Print(CLILOG_TRACE, "%s %p %u", Shown(object), (void *)buffer,
                length != nullptr ? *length : 0);
   if (object == nullptr || buffer == nullptr || length == nullptr) {
      CliLog_Print(CLILOG_ERROR, "%s: missing arguments", name);
      return 0;
   }
   if (AddrObjectNumber(object) < 0) {
      return 0;
   }
   return Cfg_GetString(object, subKey, valueName, buffer, length);
}

const char *
Word(int32_t on)
{
   return on ? CLI_WORD_SUCCESS : CLI_WORD_FAILURE;
}

}  // namespace

bool
Cmd_IsAllObjects(const CmdNode *node)
{
   return node != nullptr && strcasecmp(node->name, CLI_ALL_OBJECTS) == 0;
}

void
Cmd_ForNodeObjects(const CmdNode *node, void (*fn)(const char *object))
{
   if (!Cmd_IsAllObjects(node)) {
      fn(node != nullptr ? node->name : CLI_PLACEHOLDER);
      return;
   }
   for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
      char name[CLI_OBJECT_NAME_CHARS];
      Cfg_ObjectName(i, name, sizeof name);
      fn(name);
   }
}

int32_t
Cmd_IsIPv4Address(const char *text)
{
   if (text == nullptr) {
      CliLog_Print(CLILOG_ERROR, "no address");
      return 0;
   }
   size_t n = strlen(text);
   if (n < 7 || n > 15) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" has %zu characters, not 7 to 15", text, n);
      return 0;
   }
   char copy[25] = {};
   memcpy(copy, text, n);
   char *dots[3];
   char *from = copy;
   static const char *const which[3] = {"first", "second", "third"};
   for (int i = 0; i < 3; i++) {
      dots[i] = strchr(from, '.');
      if (dots[i] == nullptr) {
         CliLog_Print(CLILOG_ERROR, "\"%s\" lacks its %s dot", text, which[i]);
         return 0;
      }
      *dots[i] = '\0';
      from = dots[i] + 1;
   }
   if (!AddrPartOk(copy) || !AddrPartOk(dots[0] + 1) || !AddrPartOk(dots[1] + 1) ||
       !AddrPartOk(dots[2] + 1)) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" has a part that is not 0 to 255", text);
      return 0;
   }
   return 1;
}

int32_t
Cfg_SetAddress(const char *object, const char *subKey, const char *valueName,
               const char *address)
{
   if (object == nullptr || valueName == nullptr || address == nullptr) {
      CliLog_Print(CLILOG_ERROR, "cannot set an address (object %s, value %s, text %s)",
                   Shown(object), Shown(valueName), Shown(address));
      return 0;
   }
   if (!Cmd_IsIPv4Address(address)) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is no IPv4 address", address);
      return 0;
   }
   /* The narrow text widened and stored with its NUL: Cfg_SetString's write. */
   return Cfg_SetString(object, subKey, valueName, address);
}

int32_t
Obj_SetAddress(const char *object, const char *text)
{
   return AddrSet("Obj_SetAddress", object, nullptr, CLI_VALUE_ADDRESS, text);
}

int32_t
Obj_SetHostAddress(const char *object, const char *text)
{
   return AddrSet("Obj_SetHostAddress", object, CLI_HOST_SUBKEY, CLI_VALUE_HOST_ADDRESS, text);
}

int32_t
Obj_SetMask(const char *object, const char *text)
{
   CliScope scope("Obj_SetMask");
   CliLog_Print(CLILOG_TRACE, "%s %s", Shown(object), Shown(text));
   if (AddrObjectNumber(object) < 0) {
      return 0;
   }
   if (text == nullptr) {
      CliLog_Print(CLILOG_OUTPUT, "clearing the mask of %s", object);
      return Cfg_DeleteEntry(object, nullptr, nullptr, CLI_VALUE_MASK);
   }
   if (!Cmd_IsIPv4Address(text)) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is no mask", text);
      return 0;
   }
   const ObjSvc *svc = ObjSvc_Get();
   int32_t prefix = svc->maskToPrefix(text);
   if (prefix >= 30 || prefix < 0) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is no usable mask", text);
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "prefix length %d", prefix);
   char canonical[25] = {};
   uint32_t length = sizeof canonical;
   if (!svc->prefixToMask(prefix, canonical, &length)) {
      CliLog_Print(CLILOG_ERROR, "cannot form the mask of prefix %d", prefix);
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "mask %s", canonical);
   return Cfg_SetAddress(object, nullptr, CLI_VALUE_MASK, canonical);
}

int32_t
Obj_GetAddress(const char *object, char *buffer, uint32_t *length)
{
   return AddrGet("Obj_GetAddress", object, nullptr, CLI_VALUE_ADDRESS, buffer, length);
}

int32_t
Obj_GetMask(const char *object, char *buffer, uint32_t *length)
{
   uint32_t given = length != nullptr ? *length : 0;
   if (AddrGet("Obj_GetMask", object, nullptr, CLI_VALUE_MASK, buffer, length)) {
      CliLog_Print(CLILOG_INFO, "mask of %s: %s", object, buffer);
      return 1;
   }
   if (buffer == nullptr || length == nullptr) {
      return 0;
   }
   if (given >= sizeof CLI_DEFAULT_MASK) {
      CliLog_Print(CLILOG_DETAIL, "%s has the default mask", Shown(object));
      memcpy(buffer, CLI_DEFAULT_MASK, sizeof CLI_DEFAULT_MASK);
      *length = sizeof CLI_DEFAULT_MASK;
      return 1;
   }
   CliLog_Print(CLILOG_ERROR, "no room for the default mask in %u bytes", given);
   return 0;
}

int32_t
Obj_GetHostAddress(const char *object, char *buffer, uint32_t *length)
{
   uint32_t given = length != nullptr ? *length : 0;
   if (AddrGet("Obj_GetHostAddress", object, CLI_HOST_SUBKEY, CLI_VALUE_HOST_ADDRESS, buffer,
               length)) {
      CliLog_Print(CLILOG_INFO, "host address of %s: %s", object, buffer);
      return 1;
   }
   if (buffer == nullptr || length == nullptr || AddrObjectNumber(object) < 0) {
      return 0;
   }
   CliLog_Print(CLILOG_DETAIL, "%s has no host address: its address plus one", object);
   char address[25] = {};
   uint32_t addressLength = sizeof address;
   if (!Obj_GetAddress(object, address, &addressLength)) {
      CliLog_Print(CLILOG_ERROR, "%s has no address", object);
      return 0;
   }
   struct in_addr a;
   char next[INET_ADDRSTRLEN];
   if (inet_pton(AF_INET, address, &a) != 1) {
      CliLog_Print(CLILOG_ERROR, "cannot read the address \"%s\"", address);
      return 0;
   }
   a.s_addr = htonl(ntohl(a.s_addr) + 1);
   if (inet_ntop(AF_INET, &a, next, sizeof next) == nullptr) {
      CliLog_Print(CLILOG_ERROR, "cannot print the host address");
      return 0;
   }
   size_t n = strlen(next);
   if (n + 1 > given) {
      CliLog_Print(CLILOG_ERROR, "no room for the host address in %u bytes", given);
      return 0;
   }
   memcpy(buffer, next, n + 1);
   *length = (uint32_t)n + 1;
   return 1;
}

int32_t
Obj_IsHostAddressLive(const char *object)
{
   CliScope scope("Obj_IsHostAddressLive");
   CliLog_Print(CLILOG_TRACE, "%s", Shown(object));
   if (AddrObjectNumber(object) < 0) {
      return 0;
   }
   char live[25] = {}, configured[25] = {};
   uint32_t liveLength = sizeof live, configuredLength = sizeof configured;
   if (!ObjSvc_Get()->liveAddress(object, live, &liveLength)) {
      CliLog_Print(CLILOG_ERROR, "no live host address for %s", object);
      return 0;
   }
   if (!Obj_GetHostAddress(object, configured, &configuredLength)) {
      CliLog_Print(CLILOG_ERROR, "no host address for %s", object);
      return 0;
   }
   live[sizeof live - 1] = '\0';
   CliLog_Print(CLILOG_INFO, "%s: live %s, configured %s", object, live, configured);
   if (strcmp(live, configured) == 0) {
      CliLog_Print(CLILOG_DETAIL, "%s: the host address is live", object);
      return 1;
   }
   CliLog_Print(CLILOG_DETAIL, "%s: the host address is not live", object);
   return 0;
}

/* ---- Commands ---- */

int32_t
Cmd_ObjectAddress(const CmdNode *node, char *args)
{
   const char *object = node != nullptr ? node->name : nullptr;
   CliLog_Print(CLILOG_OUTPUT, "%s %s", Shown(object), Shown(args));
   char *which, *value;
   Cmd_SplitWords(args, &which, &value, (char **)nullptr);
   if (*which == '\0' || *value == '\0') {
      CliLog_Print(CLILOG_ERROR, "usage: %s|%s <address>|%s|%s", CLI_KW_ADDRESS, CLI_KW_MASK,
                   CLI_KW_ALTERNATIVE, CLI_KW_CLEAR);
      return 0;
   }
   int32_t done = 0;
   if (Cmd_Matches(which, CLI_KW_ADDRESS, 1)) {
      if (Cmd_Matches(value, CLI_KW_ALTERNATIVE, 1)) {
         CliLog_Print(CLILOG_DETAIL, "%s: the address from the services", Shown(object));
         done = ObjSvc_Get()->addressOp(object, 0) != 0;
      } else if (Cmd_Matches(value, CLI_KW_CLEAR, 1)) {
         CliLog_Print(CLILOG_DETAIL, "%s: clearing the address", Shown(object));
         done = Obj_SetAddress(object, nullptr);
      } else {
         CliLog_Print(CLILOG_DETAIL, "%s: address %s", Shown(object), value);
         done = Obj_SetAddress(object, value);
      }
   } else if (Cmd_Matches(which, CLI_KW_MASK, 1)) {
      bool clear = Cmd_Matches(value, CLI_KW_CLEAR, 1);
      CliLog_Print(CLILOG_DETAIL, "%s: mask %s", Shown(object), clear ? CLI_KW_CLEAR : value);
      done = Obj_SetMask(object, clear ? nullptr : value);
   } else {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is neither %s nor %s", which, CLI_KW_ADDRESS,
                   CLI_KW_MASK);
   }
   CliLog_Print(CLILOG_OUTPUT, "%s", Word(done));
   return done ? 1 : 0;
}

int32_t
Cmd_ObjectHostAddress(const CmdNode *node, char *args)
{
   const char *object = node != nullptr ? node->name : nullptr;
   CliLog_Print(CLILOG_OUTPUT, "%s %s", Shown(object), Shown(args));
   char *which, *value;
   Cmd_SplitWords(args, &which, &value, (char **)nullptr);
   if (*which == '\0' || *value == '\0') {
      CliLog_Print(CLILOG_ERROR, "usage: %s <address>|%s", CLI_KW_HOST, CLI_KW_CLEAR);
      return 0;
   }
   int32_t done = 0;
   if (!Cmd_Matches(which, CLI_KW_HOST, 1)) {
      CliLog_Print(CLILOG_ERROR, "\"%s\" is not %s", which, CLI_KW_HOST);
   } else if (Cmd_Matches(value, CLI_KW_CLEAR, 1)) {
      done = Obj_SetHostAddress(object, nullptr);
   } else {
      done = Obj_SetHostAddress(object, value);
   }
   CliLog_Print(CLILOG_OUTPUT, "%s", Word(done));
   return done ? 1 : 0;
}

void
Obj_PrintAddressLine(const char *object, int sink)
{
   char address[50] = {}, mask[50] = {};
   uint32_t addressLength = sizeof address, maskLength = sizeof mask;
   if (!Obj_GetAddress(object, address, &addressLength)) {
      snprintf(address, sizeof address, "%s", CLI_PLACEHOLDER);
   }
   if (!Obj_GetMask(object, mask, &maskLength)) {
      snprintf(mask, sizeof mask, "%s", CLI_PLACEHOLDER);
   }
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s", object, address, mask);
}

void
Obj_PrintHostLine(const char *object, int sink)
{
   int32_t live = Obj_IsHostAddressLive(object);
   char configured[50] = {}, current[50] = {};
   uint32_t configuredLength = sizeof configured, currentLength = sizeof current;
   if (!Obj_GetHostAddress(object, configured, &configuredLength)) {
      snprintf(configured, sizeof configured, "%s", CLI_PLACEHOLDER);
   }
   if (!ObjSvc_Get()->liveAddress(object, current, &currentLength)) {
      snprintf(current, sizeof current, "%s", CLI_PLACEHOLDER);
   }
   current[sizeof current - 1] = '\0';
   int32_t first = 0, second = 0, third = 0;
   ObjSvc_Get()->state(object, &first, &second, &third);
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s %s %s", object, Word(first), configured,
                  current, Word(live), Word(second), Word(third));
}

int32_t
Cmd_ShowAddresses(const CmdNode *node, char *)
{
   CliLog_Print(CLILOG_INFO, "addresses of %s", node != nullptr ? node->name : CLI_PLACEHOLDER);
   Cmd_ForNodeObjects(node,
                      [](const char *object) { Obj_PrintAddressLine(object, CLILOG_SINK_LOG); });
   return 1;
}

int32_t
Cmd_ShowHostAddresses(const CmdNode *node, char *)
{
   CliLog_Print(CLILOG_INFO, "host addresses of %s",
                node != nullptr ? node->name : CLI_PLACEHOLDER);
   Cmd_ForNodeObjects(node, [](const char *object) { Obj_PrintHostLine(object, CLILOG_SINK_LOG); });
   return 1;
}
