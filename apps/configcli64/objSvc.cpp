/*
 * objSvc.cpp --
 *
 *    This host's object services (objSvc.h): the project's own table,
 *    answering from the services' key and the objects' group keys, and
 *    through the companion program for the operations it carries out.
 *    Every call is logged at CLILOG_DETAIL with its number and
 *    arguments, so that a run shows what the tool asked for.
 */
#include "configcli64/objSvc.h"
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/settingsRecord.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platError.h"

namespace {

/* ---- Registry helpers ---- */

/* The object's key (with sub, "" for the key itself) below the tool key. */
std::string
SvcObjectPath(const char *object, const char *sub)
{
   std::string path = std::string(CLI_TOOL_KEY "\\") + (object != nullptr ? object : "");
   if (sub != nullptr && *sub != '\0') {
      path += std::string("\\") + sub;
   }
   return path;
}

bool
SvcOpen(const std::string &path, bool create, CliKey *key)
{
   if (create) {
      char16_t wide[CLI_PATH_CHARS];
      return Cli_Widen(path.c_str(), wide, CLI_PATH_CHARS) &&
             Cfg_CreateKey(HKEY_LOCAL_MACHINE, wide, KEY_ALL_ACCESS, &key->h, nullptr) ==
                ERROR_SUCCESS;
   }
   return PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_SET_VALUE,
                          &key->h) == ERROR_SUCCESS ||
          PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key->h) ==
             ERROR_SUCCESS;
}

bool
SvcReadBytes(const std::string &path, const std::string &name, std::string *data,
             uint32_t *type = nullptr)
{
   CliKey key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key.h) != 0) {
      return false;
   }
   uint32_t size = 0, t = 0;
   if (PlatReg_QueryValue(key.h, name.c_str(), &t, nullptr, &size) != 0) {
      return false;
   }
   data->assign(size, '\0');
   if (PlatReg_QueryValue(key.h, name.c_str(), &t, (uint8_t *)data->data(), &size) != 0) {
      return false;
   }
   data->resize(size);
   if (type != nullptr) {
      *type = t;
   }
   return true;
}

bool
SvcReadDword(const std::string &path, const std::string &name, uint32_t *number)
{
   std::string data;
   uint32_t type = 0;
   if (!SvcReadBytes(path, name, &data, &type) || type != REG_DWORD || data.size() != 4) {
      return false;
   }
   memcpy(number, data.data(), 4);
   return true;
}

/* Narrow text of a REG_SZ value (UTF-16LE bytes); false when absent. */
bool
SvcReadText(const std::string &path, const std::string &name, std::string *text)
{
   std::string data;
   if (!SvcReadBytes(path, name, &data)) {
      return false;
   }
   std::u16string wide(data.size() / 2, u'\0');
   memcpy(wide.data(), data.data(), wide.size() * 2);
   wide = wide.c_str();
   char *narrow = Cli_Narrow(wide.c_str());
   *text = narrow != nullptr ? narrow : "";
   free(narrow);
   return true;
}

bool
SvcWrite(const std::string &path, const std::string &name, uint32_t type, const void *data,
         uint32_t size)
{
   CliKey key;
   return SvcOpen(path, true, &key) &&
          PlatReg_SetValue(key.h, name.c_str(), type, (const uint8_t *)data, size) == 0;
}

bool
SvcDelete(const std::string &path, const std::string &name)
{
   CliKey key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key.h) != 0) {
      return true;
   }
   int32_t status = PlatReg_DeleteValue(key.h, name.c_str());
   return status == 0 || status == ERROR_FILE_NOT_FOUND;
}

/* Copies text with its NUL into a caller's buffer of *length bytes. */
int32_t
SvcPut(const std::string &text, char *buffer, uint32_t *length)
{
   if (buffer == nullptr || length == nullptr || text.size() + 1 > *length) {
      return 0;
   }
   memcpy(buffer, text.c_str(), text.size() + 1);
   *length = (uint32_t)text.size() + 1;
   return 1;
}

const char *
Show(const char *s)
{
   return s != nullptr ? s : "null";
}

std::string
ShowWide(const char16_t *s)
{
   if (s == nullptr) {
      return "null";
   }
   char *n = Cli_Narrow(s);
   std::string out = std::string("\"") + n + "\"";
   free(n);
   return out;
}

/* ---- Numbered operations ---- */

/* The stored answer of operation number, 1 and flag 0 without one. */
int32_t
SvcAnswer(int number, int32_t *flag)
{
   uint32_t answer = 1, f = 0;
   SvcReadDword(CLI_OBJSVC_KEY, "Answer" + std::to_string(number), &answer);
   SvcReadDword(CLI_OBJSVC_KEY, "Flag" + std::to_string(number), &f);
   if (flag != nullptr) {
      *flag = (int32_t)f;
   }
   return (int32_t)answer;
}

/* The operations of the done and flag commands, which the companion program carries out. */
bool
SvcByCompanion(int number)
{
   static const int numbers[] = {1,  2,  5,  7,  8,  9,  10, 13, 14, 15, 22, 23,
                                 24, 30, 32, 33, 34, 35, 38, 39, 40, 41, 42, 44};
   for (int n : numbers) {
      if (n == number) {
         return true;
      }
   }
   return false;
}

int32_t
SvcRun(int number, const char *object, int32_t *flag)
{
   if (SvcByCompanion(number) && Tool_HasCompanion()) {
      char16_t operation[16], node[CLI_NODE_NAME_SIZE];
      char text[16];
      snprintf(text, sizeof text, "%d", number);
      Cli_Widen(text, operation, 16);
      bool withNode = object != nullptr && Cli_Widen(object, node, CLI_NODE_NAME_SIZE);
      int32_t success = 0, companionFlag = 0;
      Tool_RunCompanion(CLI_COMPANION_MODE_PRODUCT, operation, withNode ? node : nullptr,
                        &success, &companionFlag);
      if (flag != nullptr) {
         *flag = companionFlag;
      }
      return success;
   }
   return SvcAnswer(number, flag);
}

std::string
SvcInts(const int32_t *values, int count)
{
   std::string out;
   for (int i = 0; i < count; i++) {
      out += (i > 0 ? ", " : "") + std::to_string(values[i]);
   }
   return out;
}

int32_t
SvcOp(int number)
{
   CliLog_Print(CLILOG_DETAIL, "service operation %d()", number);
   return SvcRun(number, nullptr, nullptr);
}

int32_t
SvcOpInts(int number, int32_t a, int32_t b, int32_t c, int argc)
{
   const int32_t v[3] = {a, b, c};
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s)", number, SvcInts(v, argc).c_str());
   return SvcRun(number, nullptr, nullptr);
}

int32_t
SvcOpFlag(int number, int32_t a, int32_t b, int32_t c, int32_t d, int argc, int32_t *flag)
{
   const int32_t v[4] = {a, b, c, d};
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s%sflag)", number,
                SvcInts(v, argc).c_str(), argc > 0 ? ", " : "");
   return SvcRun(number, nullptr, flag);
}

int32_t
SvcOpObject(int number, const char *object, int32_t a, int32_t b, int32_t c, int argc,
            int32_t *flag)
{
   const int32_t v[3] = {a, b, c};
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s%s%s%s)", number, Show(object),
                argc > 0 ? ", " : "", SvcInts(v, argc).c_str(), flag != nullptr ? ", flag" : "");
   return SvcRun(number, object, flag);
}

int32_t
SvcOpObjectText(int number, const char *object, const char16_t *text)
{
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s, %s)", number, Show(object),
                ShowWide(text).c_str());
   return SvcAnswer(number, nullptr);
}

int32_t
SvcOpObjectPair(int number, const char *object, const char *second, int32_t on)
{
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s, %s, %d)", number, Show(object),
                Show(second), on);
   return SvcAnswer(number, nullptr);
}

int32_t
SvcOpText(int number, const char16_t *text)
{
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%s)", number, ShowWide(text).c_str());
   return SvcAnswer(number, nullptr);
}

int svcContext;

void *
SvcOpContext(void)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 72()");
   return SvcAnswer(72, nullptr) != 0 ? &svcContext : nullptr;
}

int32_t
SvcOpCall(const char16_t *first, const char16_t *second, void *context, int32_t *value)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 73(%s, %s, %p, value)", ShowWide(first).c_str(),
                ShowWide(second).c_str(), context);
   return SvcAnswer(73, value);
}

void
SvcOpRelease(void *context)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 74(%p)", context);
}

int32_t
SvcOpSink(int number, int sink)
{
   CliLog_Print(CLILOG_DETAIL, "service operation %d(%d)", number, sink);
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "service report %d", number);
   return SvcAnswer(number, nullptr);
}

int svcHandle;

void *
SvcOpOpenHandle(void)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 79()");
   return SvcAnswer(79, nullptr) != 0 ? &svcHandle : nullptr;
}

int32_t
SvcOpApply(void *handle, const ObjSvcHandleSettings *settings)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 80(%p, {%u, %llu, %llu})", handle,
                settings->full, (unsigned long long)settings->first,
                (unsigned long long)settings->second);
   return SvcAnswer(80, nullptr);
}

int32_t
SvcOpRun(void *handle)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 81(%p)", handle);
   return SvcAnswer(81, nullptr);
}

int32_t
SvcOpCloseHandle(void *handle)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 82(%p)", handle);
   return SvcAnswer(82, nullptr);
}

int32_t
SvcObjectInfo(const char *object, ObjSvcObjectInfo *info)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 84(%s, info)", Show(object));
   bool any = false;
   for (int i = 0; i < 4; i++) {
      uint32_t v = 0;
      any = SvcReadDword(SvcObjectPath(object, nullptr), "Info" + std::to_string(i), &v) || any;
      info->flags[i] = (int32_t)v;
   }
   return any ? 1 : 0;
}

int32_t
SvcLookupAdapter(char *name, ObjSvcLookup *lookup, uint32_t length)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 85(name, {%d, %d, %d, %d}, %u)",
                lookup->selector[0], lookup->selector[1], lookup->selector[2],
                lookup->selector[3], length);
   if (name != nullptr && length > 0) {
      name[0] = '\0';
   }
   return 0;
}

int32_t
SvcCheck(void)
{
   CliLog_Print(CLILOG_DETAIL, "service operation 86()");
   return 1;
}

/* ---- Addresses ---- */

int32_t
SvcLiveAddress(const char *object, char *buffer, uint32_t *length)
{
   CliLog_Print(CLILOG_DETAIL, "service live address(%s)", Show(object));
   std::string text;
   if (object == nullptr || !SvcReadText(CLI_OBJSVC_KEY, std::string("LiveHost.") + object, &text)) {
      return 0;
   }
   return SvcPut(text, buffer, length);
}

int32_t
SvcState(const char *object, int32_t *first, int32_t *second, int32_t *third)
{
   CliLog_Print(CLILOG_DETAIL, "service state(%s)", Show(object));
   uint32_t bits = 0;
   SvcReadDword(CLI_OBJSVC_KEY, std::string("State.") + Show(object), &bits);
   *first = (bits & 1) != 0;
   *second = (bits & 2) != 0;
   *third = (bits & 4) != 0;
   return 1;
}

int32_t
SvcAddressOp(const char *object, int32_t zero)
{
   CliLog_Print(CLILOG_DETAIL, "service address operation(%s, %d)", Show(object), zero);
   return SvcAnswer(0, nullptr);
}

int32_t
SvcMaskToPrefix(const char *mask)
{
   struct in_addr a;
   if (mask == nullptr || inet_pton(AF_INET, mask, &a) != 1) {
      return 99;
   }
   uint32_t m = ntohl(a.s_addr);
   int32_t prefix = __builtin_popcount(m);
   uint32_t canonical = prefix == 0 ? 0 : ~0u << (32 - prefix);
   return m == canonical ? prefix : 99;
}

int32_t
SvcPrefixToMask(int32_t prefix, char *buffer, uint32_t *length)
{
   if (prefix < 0 || prefix > 32) {
      return 0;
   }
   uint32_t m = prefix == 0 ? 0 : ~0u << (32 - prefix);
   char text[32];
   snprintf(text, sizeof text, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
   return SvcPut(text, buffer, length);
}

/* ---- Settings record ---- */

int32_t
SvcRecordLoad(void *buffer, uint32_t size)
{
   CliLog_Print(CLILOG_DETAIL, "service record load(%u)", size);
   std::string data;
   uint32_t type = 0;
   if (!SvcReadBytes(CLI_OBJSVC_KEY, "Record", &data, &type) || data.size() != size) {
      return 0;
   }
   memcpy(buffer, data.data(), size);
   return 1;
}

int32_t
SvcRecordSave(const void *buffer, uint32_t size)
{
   CliLog_Print(CLILOG_DETAIL, "service record save(%u)", size);
   uint32_t answer = 1;
   SvcReadDword(CLI_OBJSVC_KEY, "AnswerSave", &answer);
   return answer != 0 && SvcWrite(CLI_OBJSVC_KEY, "Record", REG_BINARY, buffer, size) ? 1 : 0;
}

int32_t
SvcRecordUpdate(void *buffer, uint32_t size)
{
   (void)buffer;
   CliLog_Print(CLILOG_DETAIL, "service record update(%u)", size);
   uint32_t answer = 1;
   SvcReadDword(CLI_OBJSVC_KEY, "AnswerUpdate", &answer);
   return (int32_t)answer;
}

int32_t
SvcRecordFallback(int32_t one)
{
   CliLog_Print(CLILOG_DETAIL, "service record fallback(%d)", one);
   std::vector<uint8_t> zero(sizeof(SettingsRecord), 0);
   return SvcWrite(CLI_OBJSVC_KEY, "Record", REG_BINARY, zero.data(), (uint32_t)zero.size())
             ? 1 : 0;
}

/* ---- Parameters, pairs and rules ---- */

int32_t
SvcSetParam(const char *sub, const char *object, int32_t number, const char *text,
            uint32_t length)
{
   std::string path = SvcObjectPath(object, sub);
   if (text == nullptr || length == 0) {
      return SvcDelete(path, std::to_string(number)) ? 1 : 0;
   }
   return SvcWrite(path, std::to_string(number), REG_BINARY, text, length) ? 1 : 0;
}

int32_t
SvcGetParam(const char *sub, const char *object, int32_t number, char *buffer, uint32_t *length)
{
   std::string data;
   if (buffer == nullptr || length == nullptr || *length == 0 ||
       !SvcReadBytes(SvcObjectPath(object, sub), std::to_string(number), &data)) {
      return 0;
   }
   /* A text kept without its NUL (a switch) is ended inside the buffer. */
   size_t n = strnlen(data.data(), data.size());
   if (n + 1 > *length) {
      return 0;
   }
   memcpy(buffer, data.data(), n);
   buffer[n] = '\0';
   *length = (uint32_t)n + 1;
   return 1;
}

int32_t
SvcSetParamA(const char *object, int32_t number, const char *text, uint32_t length)
{
   CliLog_Print(CLILOG_DETAIL, "service A parameter(%s, %d, %s, %u)", Show(object), number,
                Show(text), length);
   return SvcSetParam(CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB1, object, number, text, length);
}

int32_t
SvcGetParamA(const char *object, int32_t number, int32_t selector, char *buffer, uint32_t *length)
{
   CliLog_Print(CLILOG_DETAIL, "service A read(%s, %d, %d)", Show(object), number, selector);
   return SvcGetParam(CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB1, object, number, buffer, length);
}

int32_t
SvcSetParamB(const char *object, int32_t number, const char *text, uint32_t length)
{
   CliLog_Print(CLILOG_DETAIL, "service B parameter(%s, %d, %.*s, %u)", Show(object), number,
                (int)(text != nullptr ? length : 4), text != nullptr ? text : "null", length);
   return SvcSetParam(CLI_GROUP2_KEY, object, number, text, length);
}

int32_t
SvcGetParamB(const char *object, int32_t number, int32_t selector, char *buffer, uint32_t *length)
{
   CliLog_Print(CLILOG_DETAIL, "service B read(%s, %d, %d)", Show(object), number, selector);
   return SvcGetParam(CLI_GROUP2_KEY, object, number, buffer, length);
}

int32_t
SvcSetPairA(const char *object, const char *key, const char *value)
{
   CliLog_Print(CLILOG_DETAIL, "service A pair(%s, %s, %s)", Show(object), Show(key),
                Show(value));
   std::string path = SvcObjectPath(object, CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB2);
   if (key == nullptr) {
      /* Clearing: the pair the value word names, or every pair without one. */
      if (value != nullptr && *value != '\0') {
         return SvcDelete(path, value) ? 1 : 0;
      }
      int32_t status = PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, path.c_str());
      return status == 0 || status == ERROR_FILE_NOT_FOUND ? 1 : 0;
   }
   if (*key == '\0' || value == nullptr) {
      return 0;
   }
   char16_t wide[100];
   if (!Cli_Widen(value, wide, 100)) {
      return 0;
   }
   return SvcWrite(path, key, REG_SZ, wide, (uint32_t)(Cli_WideLength(wide) + 1) * 2) ? 1 : 0;
}

int32_t
SvcEnumPairsA(const char *object, uint32_t index, char *key, uint32_t *keyLength, char *value,
              uint32_t *valueLength)
{
   CliKey k;
   std::string path = SvcObjectPath(object, CLI_GROUP1_KEY "\\" CLI_GROUP1_SUB2);
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k.h) != 0) {
      return 0;
   }
   char *name = nullptr;
   if (PlatReg_EnumValue(k.h, index, &name, nullptr, nullptr, nullptr) != 0) {
      return 0;
   }
   std::string text;
   bool ok = SvcReadText(path, name, &text) && SvcPut(name, key, keyLength) &&
             SvcPut(text, value, valueLength);
   free(name);
   return ok ? 1 : 0;
}

int32_t
SvcObjectFlag(const char *object, const char *group)
{
   uint32_t v = 0;
   SvcReadDword(SvcObjectPath(object, group), "Enabled", &v);
   return v != 0 ? 1 : 0;
}

int32_t
SvcObjectFlagA(const char *object)
{
   return SvcObjectFlag(object, CLI_GROUP1_KEY);
}

int32_t
SvcObjectFlagB(const char *object)
{
   return SvcObjectFlag(object, CLI_GROUP2_KEY);
}

std::string
SvcRuleName(const char *kind, int32_t protocolFlag, int32_t port)
{
   return std::string(kind) + (protocolFlag ? ".tcp." : ".udp.") + std::to_string(port);
}

int32_t
SvcSetPortB(const char *object, int32_t protocolFlag, int32_t port, int32_t remove)
{
   CliLog_Print(CLILOG_DETAIL, "service B port(%s, %d, %d, %d)", Show(object), protocolFlag,
                port, remove);
   std::string path = SvcObjectPath(object, CLI_GROUP2_KEY "\\" CLI_GROUP2_SUB1);
   std::string name = SvcRuleName("port", protocolFlag, port);
   if (remove) {
      return SvcDelete(path, name) ? 1 : 0;
   }
   uint32_t one = 1;
   return SvcWrite(path, name, REG_DWORD, &one, 4) ? 1 : 0;
}

int32_t
SvcSetRuleB(const char *object, int32_t protocolFlag, int32_t port, const char *address,
            int32_t port2, const char *text, uint32_t length)
{
   CliLog_Print(CLILOG_DETAIL, "service B rule(%s, %d, %d, %s, %d, %s, %u)", Show(object),
                protocolFlag, port, Show(address), port2, Show(text), length);
   std::string path = SvcObjectPath(object, CLI_GROUP2_KEY "\\" CLI_GROUP2_SUB1);
   std::string name = SvcRuleName("forward", protocolFlag, port);
   if (address == nullptr) {
      return SvcDelete(path, name) ? 1 : 0;
   }
   std::string rule = std::string(address) + "|" + std::to_string(port2) + "|" +
                      (text != nullptr ? std::string(text, strnlen(text, length)) : "");
   char16_t wide[CLI_PATH_CHARS];
   if (!Cli_Widen(rule.c_str(), wide, CLI_PATH_CHARS)) {
      return 0;
   }
   return SvcWrite(path, name, REG_SZ, wide, (uint32_t)(Cli_WideLength(wide) + 1) * 2) ? 1 : 0;
}

/* The index'th rule value of kind and protocol: its port and (for a forward) its text. */
bool
SvcFindRule(const char *object, const char *kind, int32_t protocolFlag, uint32_t index,
            int32_t *port, std::string *rule)
{
   CliKey k;
   std::string path = SvcObjectPath(object, CLI_GROUP2_KEY "\\" CLI_GROUP2_SUB1);
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k.h) != 0) {
      return false;
   }
   std::string prefix = SvcRuleName(kind, protocolFlag, 0);
   prefix.pop_back();
   uint32_t seen = 0;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      if (PlatReg_EnumValue(k.h, i, &name, nullptr, nullptr, nullptr) != 0) {
         return false;
      }
      std::string n = name;
      free(name);
      if (n.compare(0, prefix.size(), prefix) != 0 || seen++ != index) {
         continue;
      }
      *port = atoi(n.c_str() + prefix.size());
      return rule == nullptr || SvcReadText(path, n, rule);
   }
}

int32_t
SvcEnumRulesB(const char *object, int32_t protocolFlag, uint32_t index, int32_t *port,
              char *address, uint32_t *addressLength, int32_t *port2, char *text,
              uint32_t *textLength)
{
   std::string rule;
   if (!SvcFindRule(object, "forward", protocolFlag, index, port, &rule)) {
      return 0;
   }
   size_t a = rule.find('|'), b = rule.find('|', a == std::string::npos ? a : a + 1);
   if (a == std::string::npos || b == std::string::npos) {
      return 0;
   }
   *port2 = atoi(rule.substr(a + 1, b - a - 1).c_str());
   return SvcPut(rule.substr(0, a), address, addressLength) &&
          SvcPut(rule.substr(b + 1), text, textLength);
}

int32_t
SvcEnumPortsB(const char *object, int32_t protocolFlag, uint32_t index, int32_t *port)
{
   return SvcFindRule(object, "port", protocolFlag, index, port, nullptr) ? 1 : 0;
}

uint32_t
SvcServiceState(int which)
{
   static const char *const names[] = {"StateA", "StateB", "StateC"};
   CliLog_Print(CLILOG_DETAIL, "service state of service %d", which);
   uint32_t state = 0;
   if (which >= 0 && which < 3) {
      SvcReadDword(CLI_OBJSVC_KEY, names[which], &state);
   }
   return state;
}

/* ---- Group lists: "header;kind,value,itemkind:data,...;..." ---- */

void
SvcFreeList(ObjSvcList *list)
{
   if (list == nullptr) {
      return;
   }
   for (ObjSvcGroup *g = list->first; g != nullptr;) {
      for (ObjSvcItem *i = g->first; i != nullptr;) {
         ObjSvcItem *nextItem = i->next;
         free(i->data);
         free(i);
         i = nextItem;
      }
      ObjSvcGroup *nextGroup = g->next;
      free(g);
      g = nextGroup;
   }
   free(list);
}

std::vector<std::string>
SvcSplit(const std::string &text, char separator)
{
   std::vector<std::string> parts;
   size_t start = 0;
   for (;;) {
      size_t end = text.find(separator, start);
      parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) {
         return parts;
      }
      start = end + 1;
   }
}

int32_t
SvcGroupList(int32_t object, ObjSvcList **out)
{
   CliLog_Print(CLILOG_DETAIL, "service group list(%d)", object);
   *out = nullptr;
   std::string text;
   SvcReadText(CLI_OBJSVC_KEY, "List." + std::to_string(object), &text);
   ObjSvcList *list = (ObjSvcList *)calloc(1, sizeof *list);
   if (list == nullptr) {
      return 0;
   }
   list->release = SvcFreeList;
   std::vector<std::string> groups = SvcSplit(text, ';');
   list->header = (uint32_t)strtoul(groups[0].c_str(), nullptr, 10);
   ObjSvcGroup **nextGroup = &list->first;
   for (size_t g = 1; g < groups.size(); g++) {
      std::vector<std::string> fields = SvcSplit(groups[g], ',');
      ObjSvcGroup *group = (ObjSvcGroup *)calloc(1, sizeof *group);
      if (group == nullptr) {
         SvcFreeList(list);
         return 0;
      }
      group->kind = (uint32_t)strtoul(fields[0].c_str(), nullptr, 10);
      group->value = fields.size() > 1 ? (uint32_t)strtoul(fields[1].c_str(), nullptr, 10) : 0;
      *nextGroup = group;
      nextGroup = &group->next;
      ObjSvcItem **nextItem = &group->first;
      for (size_t f = 2; f < fields.size(); f++) {
         size_t colon = fields[f].find(':');
         ObjSvcItem *item = (ObjSvcItem *)calloc(1, sizeof *item);
         if (item == nullptr) {
            SvcFreeList(list);
            return 0;
         }
         *nextItem = item;
         nextItem = &item->next;
         item->kind = (uint32_t)strtoul(fields[f].c_str(), nullptr, 10);
         std::string data = colon == std::string::npos ? "" : fields[f].substr(colon + 1);
         if (item->kind == OBJSVC_ITEM_TEXT) {
            item->data = strdup(data.c_str());
         } else if (item->kind == OBJSVC_ITEM_NUMBER1 || item->kind == OBJSVC_ITEM_NUMBER2) {
            uint16_t *n = (uint16_t *)malloc(sizeof *n);
            if (n != nullptr) {
               *n = (uint16_t)strtoul(data.c_str(), nullptr, 10);
            }
            item->data = n;
         }
      }
   }
   *out = list;
   return 1;
}

/* ---- Keys ---- */

int32_t
SvcRepairKeySecurity(const char16_t *parentName, void *root, const char16_t *keyPath,
                     const char16_t *keyName, int32_t one)
{
   CliLog_Print(CLILOG_DETAIL, "service key repair(%s, %s, %s, %d)", ShowWide(parentName).c_str(),
                ShowWide(keyPath).c_str(), ShowWide(keyName).c_str(), one);
   char *path = Cli_Narrow(keyPath);
   HKEY key = nullptr;
   int32_t status = PlatReg_OpenKey((HKEY)root, path, 0, PLATREG_WRITE_DAC, &key);
   free(path);
   if (status != 0) {
      CliLog_Print(CLILOG_DETAIL, "service key repair: cannot open the key (%d)", status);
      return 0;
   }
   status = Cfg_ApplyAccessList(key);
   PlatReg_CloseKey(key);
   return status == 0 ? 1 : 0;
}

int32_t
SvcRelease(const char16_t *keyPath, int32_t flag, int32_t one)
{
   CliLog_Print(CLILOG_DETAIL, "service release(%s, %d, %d)", ShowWide(keyPath).c_str(), flag,
                one);
   return 1;
}

const ObjSvc objSvcTable = {
   SvcLiveAddress,   SvcState,          SvcAddressOp,    SvcMaskToPrefix, SvcPrefixToMask,
   SvcRecordLoad,    SvcRecordSave,     SvcRecordUpdate, SvcRecordFallback,
   SvcSetParamA,     SvcGetParamA,      SvcSetPairA,     SvcEnumPairsA,   SvcObjectFlagA,
   SvcSetParamB,     SvcGetParamB,      SvcSetPortB,     SvcSetRuleB,     SvcEnumRulesB,
   SvcEnumPortsB,    SvcObjectFlagB,    SvcServiceState, SvcGroupList,
   SvcRepairKeySecurity, SvcRelease,
   SvcOp,            SvcOpInts,         SvcOpFlag,       SvcOpObject,     SvcOpObjectText,
   SvcOpObjectPair,  SvcOpText,         SvcOpContext,    SvcOpCall,       SvcOpRelease,
   SvcOpSink,        SvcOpOpenHandle,   SvcOpApply,      SvcOpRun,        SvcOpCloseHandle,
   SvcObjectInfo,    SvcLookupAdapter,  SvcCheck,
};

}  // namespace

const ObjSvc *
ObjSvc_Get(void)
{
   return &objSvcTable;
}
