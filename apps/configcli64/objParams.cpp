/*
 * objParams.cpp --
 *
 *    The parameter and rule commands of the two services that keep
 *    numbered parameters per object, and the dumps of parameters, rules,
 *    service states and the objects' group lists. Keywords are matched
 *    by their leading characters with a minimum each, in table order.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/objSvc.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const CliKeyword paramsA[] = CLI_PARAM_A_TABLE;
const CliKeyword paramsB[] = CLI_PARAM_B_TABLE;
const CliKeyword rulesB[] = CLI_RULE_B_TABLE;
enum { RULE_OPEN, RULE_CLOSE, RULE_SWITCH_ON, RULE_SWITCH_OFF, RULE_FORWARD, RULE_UNFORWARD };

const char *
Shown(const char *text)
{
   return text != nullptr ? text : CLI_PLACEHOLDER;
}

const char *
Word(int32_t on)
{
   return on ? CLI_WORD_SUCCESS : CLI_WORD_FAILURE;
}

/* The first keyword of table that word reaches, or NULL. */
const CliKeyword *
FindKeyword(const char *word, const CliKeyword *table, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (Cmd_Matches(word, table[i].word, table[i].minimum)) {
         return &table[i];
      }
   }
   return nullptr;
}

/* A port from 1 to 65535, or -1. */
int32_t
Port(const char *text)
{
   int32_t port = Cmd_ParseNumber(text);
   return port >= 1 && port <= 65535 ? port : -1;
}

/* Reads a parameter into a 100-character buffer, the placeholder when it cannot. */
std::string
ReadParam(int32_t (*get)(const char *, int32_t, int32_t, char *, uint32_t *),
          const char *object, int32_t number, int32_t selector)
{
   char buffer[100] = {};
   uint32_t length = sizeof buffer;
   if (!get(object, number, selector, buffer, &length)) {
      return CLI_PLACEHOLDER;
   }
   buffer[sizeof buffer - 1] = '\0';
   return buffer;
}

const char *
SelectorWord(int32_t n)
{
   return n ? CLI_WORD_CURRENT : CLI_WORD_STORED;
}

int32_t
ParamA(const CmdNode *node, char *args, int32_t set)
{
   const char *object = node != nullptr ? node->name : nullptr;
   CliLog_Print(CLILOG_OUTPUT, "%s %s %s", Word(set), Shown(object), Shown(args));
   char *w1, *w2, *w3;
   Cmd_SplitWords(args, &w1, &w2, &w3, (char **)nullptr);
   if (*w1 == '\0' || (set && *w2 == '\0')) {
      CliLog_Print(CLILOG_ERROR, "usage: <parameter> <value>, or %s <key> <value>", CLI_KW_PAIR);
      return 0;
   }
   int32_t result = 0;
   const CliKeyword *k = FindKeyword(w1, paramsA, sizeof paramsA / sizeof paramsA[0]);
   if (k != nullptr) {
      result = Par_SetA(set, object, k->parameter, w2);
   } else if (Cmd_Matches(w1, CLI_KW_PAIR, CLI_KW_PAIR_MIN)) {
      result = ObjSvc_Get()->setPairA(object, set ? w2 : nullptr, w3);
   } else {
      CliLog_Print(CLILOG_ERROR, "unknown parameter \"%s\"", w1);
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "%s", Word(result));
   return result;
}

int32_t
ParamB(const CmdNode *node, char *args, int32_t set)
{
   const char *object = node != nullptr ? node->name : nullptr;
   CliLog_Print(CLILOG_OUTPUT, "%s %s %s", Word(set), Shown(object), Shown(args));
   char *w1, *w2, *w3, *w4, *w5;
   Cmd_SplitWords(args, &w1, &w2, &w3, &w4, &w5, (char **)nullptr);
   if (*w1 == '\0' || (set && *w2 == '\0')) {
      CliLog_Print(CLILOG_ERROR, "usage: <parameter> <value>, or <rule> %s|%s <port> ...",
                   CLI_PROTOCOL_FIRST, CLI_PROTOCOL_SECOND);
      return 0;
   }
   const ObjSvc *svc = ObjSvc_Get();
   int32_t result = 0;
   const CliKeyword *k = FindKeyword(w1, paramsB, sizeof paramsB / sizeof paramsB[0]);
   const CliKeyword *rule = FindKeyword(w1, rulesB, sizeof rulesB / sizeof rulesB[0]);
   if (k != nullptr) {
      result = Par_SetB(set, object, k->parameter, w2);
   } else if (rule != nullptr) {
      int32_t protocol;
      if (Cmd_Matches(w2, CLI_PROTOCOL_FIRST, CLI_PROTOCOL_MIN)) {
         protocol = 1;
      } else if (Cmd_Matches(w2, CLI_PROTOCOL_SECOND, CLI_PROTOCOL_MIN)) {
         protocol = 0;
      } else {
         CliLog_Print(CLILOG_ERROR, "\"%s\" is neither %s nor %s", w2, CLI_PROTOCOL_FIRST,
                      CLI_PROTOCOL_SECOND);
         return 0;
      }
      int which = (int)(rule - rulesB);
      if (which == RULE_OPEN || which == RULE_CLOSE) {
         int32_t port = Port(w3);
         if (port < 0) {
            CliLog_Print(CLILOG_ERROR, "\"%s\" is no port from 1 to 65535", w3);
            return 0;
         }
         result = svc->setPortB(object, protocol, port, which == RULE_CLOSE || !set ? 1 : 0);
      } else if (which == RULE_SWITCH_ON || which == RULE_SWITCH_OFF) {
         const char *value =
            which == RULE_SWITCH_OFF || !set ? CLI_SWITCH_SECOND : CLI_SWITCH_FIRST;
         result = svc->setParamB(object, protocol ? 9044 : 9045, value, 1);
      } else {
         int32_t port = Port(w3);
         if (port < 0) {
            CliLog_Print(CLILOG_ERROR, "\"%s\" is no port from 1 to 65535", w3);
            return 0;
         }
         if (which == RULE_UNFORWARD) {
            result = svc->setRuleB(object, protocol, port, nullptr, 0, nullptr, 0);
         } else {
            int32_t port2 = Port(w5);
            if (port2 < 0 || !Cmd_IsIPv4Address(w4)) {
               CliLog_Print(CLILOG_ERROR, "\"%s\" \"%s\" are no address and port", w4, w5);
               return 0;
            }
            result = svc->setRuleB(object, protocol, port, w4, port2, nullptr, 0);
         }
      }
   } else {
      CliLog_Print(CLILOG_ERROR, "unknown parameter \"%s\"", w1);
      return 0;
   }
   CliLog_Print(CLILOG_OUTPUT, "%s %s", set ? CLI_WORD_SET : CLI_WORD_CLEAR, Word(result));
   return result;
}

}  // namespace

int32_t
Par_SetA(int32_t set, const char *object, int32_t number, const char *text)
{
   if (set == 1) {
      return ObjSvc_Get()->setParamA(object, number, text, (uint32_t)strlen(text) + 1);
   }
   return ObjSvc_Get()->setParamA(object, number, nullptr, 0);
}

int32_t
Par_SetB(int32_t set, const char *object, int32_t number, const char *text)
{
   if (set == 1) {
      return ObjSvc_Get()->setParamB(object, number, text, (uint32_t)strlen(text) + 1);
   }
   return ObjSvc_Get()->setParamB(object, number, nullptr, 0);
}

int32_t Cmd_SetParamA(const CmdNode *node, char *args) { return ParamA(node, args, 1); }
int32_t Cmd_ClearParamA(const CmdNode *node, char *args) { return ParamA(node, args, 0); }
int32_t Cmd_SetParamB(const CmdNode *node, char *args) { return ParamB(node, args, 1); }
int32_t Cmd_ClearParamB(const CmdNode *node, char *args) { return ParamB(node, args, 0); }

/* ---- Dumps ---- */

const char *
Dump_StateText(uint32_t state)
{
   switch (state) {
   case 33796: return "stopped";
   case 33797: return "starting";
   case 33800: return "running";
   case 33801: return "stopping";
   case 33802: return "paused";
   case 33808: return "pausing";
   case 33809: return "resuming";
   case 33824: return "disabled";
   default: return "unknown";
   }
}

void
Dump_ServiceA(const char *object, int sink)
{
   const ObjSvc *svc = ObjSvc_Get();
   for (int32_t n = 1; n >= 0; n--) {
      std::string p[4];
      for (int i = 0; i < 4; i++) {
         p[i] = ReadParam(svc->getParamA, object, paramsA[i].parameter, n);
      }
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s %s %s", SelectorWord(n), object,
                     Word(svc->objectFlagA(object)), p[0].c_str(), p[1].c_str(), p[2].c_str(),
                     p[3].c_str());
   }
   for (uint32_t index = 0;; index++) {
      char key[100] = {}, value[100] = {};
      uint32_t keyLength = sizeof key, valueLength = sizeof value;
      if (!svc->enumPairsA(object, index, key, &keyLength, value, &valueLength)) {
         break;
      }
      key[sizeof key - 1] = value[sizeof value - 1] = '\0';
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s", object, key, value);
   }
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "end of %s", object);
}

void
Dump_ServiceB(const char *object, int sink)
{
   const ObjSvc *svc = ObjSvc_Get();
   for (int32_t n = 1; n >= 0; n--) {
      auto p = [&](int32_t number) { return ReadParam(svc->getParamB, object, number, n); };
      const char *w = SelectorWord(n);
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s %s %s", w, object,
                     Word(svc->objectFlagB(object)), p(9027).c_str(), p(9030).c_str(),
                     p(9031).c_str(), p(9032).c_str());
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s %s %s", w, object, p(9033).c_str(),
                     p(9034).c_str(), p(9035).c_str(), p(9036).c_str(), p(9037).c_str());
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s", w, object, p(9038).c_str(),
                     p(9039).c_str(), p(9040).c_str());
      CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %s %s %s %s %s", w, object, p(9041).c_str(),
                     p(9042).c_str(), p(9043).c_str(), p(9044).c_str(), p(9045).c_str());
   }
   for (int32_t protocol = 1; protocol >= 0; protocol--) {
      for (uint32_t index = 0;; index++) {
         int32_t port = 0, port2 = 0;
         char address[25] = {}, text[100] = {};
         uint32_t addressLength = sizeof address, textLength = sizeof text;
         if (!svc->enumRulesB(object, protocol, index, &port, address, &addressLength, &port2,
                              text, &textLength)) {
            break;
         }
         address[sizeof address - 1] = text[sizeof text - 1] = '\0';
         CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %d %s %d %s", object, port, address, port2,
                        text[0] != '\0' ? CLI_WORD_YES : CLI_WORD_NO);
      }
   }
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "ports of %s", object);
   for (int32_t protocol = 1; protocol >= 0; protocol--) {
      for (uint32_t index = 0;; index++) {
         int32_t port = 0;
         if (!svc->enumPortsB(object, protocol, index, &port)) {
            break;
         }
         CliLog_PrintTo(CLILOG_OUTPUT, sink, "%s %s %d", object,
                        protocol ? CLI_PROTOCOL_FIRST : CLI_PROTOCOL_SECOND, port);
      }
   }
   CliLog_PrintTo(CLILOG_OUTPUT, sink, "end of %s", object);
}

namespace {

int32_t
DumpAll(int sink, int service, void (*dump)(const char *, int), const char *heading)
{
   CliLog_PrintTo(CLILOG_INFO, sink, "%s", heading);
   CliLog_PrintTo(CLILOG_INFO, sink, "state: %s",
                  Dump_StateText(ObjSvc_Get()->serviceState(service)));
   for (int i = 0; i < CLI_OBJECT_COUNT; i++) {
      char name[CLI_OBJECT_NAME_CHARS];
      Cfg_ObjectName(i, name, sizeof name);
      dump(name, sink);
   }
   return 1;
}

}  // namespace

int32_t
Dump_AllServiceA(int sink)
{
   return DumpAll(sink, 0, Dump_ServiceA, "lease service");
}

int32_t
Dump_AllServiceB(int sink)
{
   return DumpAll(sink, 1, Dump_ServiceB, "translation service");
}

void
Dump_ServiceCState(int sink)
{
   CliLog_Print(CLILOG_INFO, "bridge service");
   CliLog_PrintTo(CLILOG_INFO, sink, "bridge state: %s",
                  Dump_StateText(ObjSvc_Get()->serviceState(2)));
}

int32_t
Cmd_DumpServiceA(const CmdNode *node, char *)
{
   CliLog_Print(CLILOG_INFO, "Cmd_DumpServiceA");
   if (Cmd_IsAllObjects(node)) {
      return Dump_AllServiceA(CLILOG_SINK_LOG);
   }
   Cmd_ForNodeObjects(node, [](const char *object) { Dump_ServiceA(object, CLILOG_SINK_LOG); });
   return 1;
}

int32_t
Cmd_DumpServiceB(const CmdNode *node, char *)
{
   CliLog_Print(CLILOG_INFO, "Cmd_DumpServiceB");
   if (Cmd_IsAllObjects(node)) {
      return Dump_AllServiceB(CLILOG_SINK_LOG);
   }
   Cmd_ForNodeObjects(node, [](const char *object) { Dump_ServiceB(object, CLILOG_SINK_LOG); });
   return 1;
}

int32_t
Cmd_ShowServiceC(const CmdNode *, char *)
{
   CliLog_Print(CLILOG_INFO, "Cmd_ShowServiceC");
   Dump_ServiceCState(CLILOG_SINK_LOG);
   return 1;
}

int32_t
Cmd_DumpObjectLists(const CmdNode *, char *)
{
   CliLog_Print(CLILOG_INFO, "Cmd_DumpObjectLists");
   for (int32_t i = 0; i < CLI_OBJECT_COUNT; i++) {
      ObjSvcList *list = nullptr;
      if (!ObjSvc_Get()->groupList(i, &list)) {
         CliLog_Print(CLILOG_ERROR, "no group list for object %d", i);
         continue;
      }
      if (list == nullptr) {
         CliLog_Print(CLILOG_ERROR, "object %d has no group list", i);
         continue;
      }
      CliLog_Print(CLILOG_OUTPUT, "object %d: %u", i, list->header);
      for (const ObjSvcGroup *g = list->first; g != nullptr; g = g->next) {
         switch (g->kind) {
         case OBJSVC_GROUP_KIND1: CliLog_Print(CLILOG_OUTPUT, "  addresses"); break;
         case OBJSVC_GROUP_KIND2: CliLog_Print(CLILOG_OUTPUT, "  routes"); break;
         case OBJSVC_GROUP_KIND3: CliLog_Print(CLILOG_OUTPUT, "  leases %u", g->value); break;
         default: CliLog_Print(CLILOG_OUTPUT, "  unknown group kind %u", g->kind); break;
         }
         for (const ObjSvcItem *item = g->first; item != nullptr; item = item->next) {
            if ((item->kind == OBJSVC_ITEM_NUMBER1 || item->kind == OBJSVC_ITEM_NUMBER2) &&
                item->data != nullptr) {
               CliLog_Print(CLILOG_OUTPUT, "    %u", *(const uint16_t *)item->data);
            } else if (item->kind == OBJSVC_ITEM_TEXT && item->data != nullptr) {
               CliLog_Print(CLILOG_OUTPUT, "    %s", (const char *)item->data);
            } else {
               CliLog_Print(CLILOG_OUTPUT, "    unknown item kind %u", item->kind);
            }
         }
      }
      list->release(list);
   }
   return 1;
}
