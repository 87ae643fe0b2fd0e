/*
 * configcliConst_test.cpp --
 *
 *    The rules the tool's fixed words must keep: node names within 23
 *    characters and distinct in their table, no reserved word swallowing
 *    a command word, object prefixes that do not begin with each other,
 *    keywords that reach their minimum and do not swallow the keywords
 *    tested after them, and every handler reachable in the tree.
 */
#include "configcli64/configcliTestUtil.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

/* Every table of the tree, reached from the root. */
void
CollectTables(const CmdNode *const *table, std::set<const CmdNode *const *> *tables)
{
   if (table == nullptr || !tables->insert(table).second) {
      return;
   }
   for (const CmdNode *const *p = table; *p != nullptr; p++) {
      CollectTables((*p)->subTable, tables);
   }
}

/* Whether a word that reaches keyword (its prefixes of at least minimum) reaches an earlier one. */
bool
Swallows(const CliKeyword &earlier, const CliKeyword &later)
{
   std::string word = later.word;
   for (size_t n = later.minimum; n <= word.size(); n++) {
      if (Cmd_MatchLength(word.substr(0, n).c_str(), earlier.word) >= earlier.minimum) {
         return true;
      }
   }
   return false;
}

void
CheckKeywords(const std::vector<CliKeyword> &keywords)
{
   for (size_t i = 0; i < keywords.size(); i++) {
      SCOPED_TRACE(keywords[i].word);
      EXPECT_GE(strlen(keywords[i].word), keywords[i].minimum);
      for (size_t j = 0; j < i; j++) {
         EXPECT_FALSE(Swallows(keywords[j], keywords[i])) << "swallowed by " << keywords[j].word;
      }
   }
}

}  // namespace

TEST(ConfigcliConstants, CommandTreeRules)
{
   std::set<const CmdNode *const *> tables;
   CollectTables(cmdRootTable, &tables);
   std::set<Cmd_Handler> reached;
   for (const CmdNode *const *table : tables) {
      std::set<std::string> names;
      for (const CmdNode *const *p = table; *p != nullptr; p++) {
         const CmdNode *node = *p;
         SCOPED_TRACE(node->name);
         size_t n = strnlen(node->name, sizeof node->name);
         EXPECT_LT(n, sizeof node->name) << "terminated inside its field";
         EXPECT_LE(n, 23u);
         EXPECT_TRUE(names.insert(node->name).second) << "two nodes of one table alike";
         for (const char *reserved : {CLI_RESERVED_WORD1, CLI_RESERVED_WORD2}) {
            EXPECT_NE(tolower(node->name[0]), tolower(reserved[0])) << reserved;
         }
         if (node->handler != nullptr) {
            reached.insert(node->handler);
         }
         /* Object tables are leaves whose names the tool parses. */
         if (node->handler == nullptr && node->subTable == nullptr) {
            EXPECT_TRUE(Cmd_ParseObjectName(node->name) >= 0 ||
                        strcmp(node->name, CLI_ALL_OBJECTS) == 0);
         }
      }
   }
   /* Every handler of the configuration Parts, reached as its command says. */
   const Cmd_Handler handlers[] = {
      Cmd_SetProductDir,     Cmd_ShowProductDir,    Cmd_ShowSecondDir,  Cmd_SwitchFlag,
      Cmd_SwitchFlags,       Cmd_ObjectAddress,     Cmd_ObjectHostAddress, Cmd_ShowAddresses,
      Cmd_ShowHostAddresses, Cmd_MarkEntries64,     Cmd_MarkEntries128, Cmd_MarkEntries256,
      Cmd_MarkEntries512,    Cmd_DumpRecord,        Cmd_RefreshRecord,  Cmd_SetParamA,
      Cmd_ClearParamA,       Cmd_SetParamB,         Cmd_ClearParamB,    Cmd_DumpServiceA,
      Cmd_DumpServiceB,      Cmd_ShowServiceC,      Cmd_DumpObjectLists, Cmd_BackupServiceKey,
      Cmd_RestoreServiceKey, Cmd_ExportServiceKey,  Cmd_ImportServiceKey, Cmd_RepairKeySecurity,
      Cmd_WriteReport,       Cmd_SetUpDefaults,     Cmd_NotImplemented, Cmd_ShowLimitA,
      Cmd_ShowLimitB,        Cmd_ShowIsVista,       Cmd_ShowIsXp,       Cmd_ShowPlatform,
   };
   for (Cmd_Handler h : handlers) {
      EXPECT_TRUE(reached.count(h) != 0) << (void *)h;
   }
   /* Handlers given an object receive it from a table of object names. */
   std::map<Cmd_Handler, const CmdNode *const *> withTable;
   for (const CmdNode *const *table : tables) {
      for (const CmdNode *const *p = table; *p != nullptr; p++) {
         if ((*p)->handler != nullptr && (*p)->subTable != nullptr) {
            withTable[(*p)->handler] = (*p)->subTable;
         }
      }
   }
   for (Cmd_Handler h : {Cmd_ObjectAddress, Cmd_ObjectHostAddress, Cmd_SetParamA,
                         Cmd_ClearParamA, Cmd_SetParamB, Cmd_ClearParamB}) {
      EXPECT_EQ(withTable[h], cmdObjectTable);
   }
   for (Cmd_Handler h : {Cmd_ShowAddresses, Cmd_ShowHostAddresses, Cmd_DumpServiceA,
                         Cmd_DumpServiceB}) {
      EXPECT_EQ(withTable[h], cmdObjectAllTable);
   }
   /* The worker table has a command for each operation of the Part. */
   size_t workers = 0;
   for (const CmdNode *const *p = cmdWorkerTable; *p != nullptr; p++) {
      workers++;
   }
   EXPECT_EQ(workers, 87u);
}

TEST(ConfigcliConstants, WordsAndKeywords)
{
   std::string p5 = CLI_OBJECT_PREFIX5, p6 = CLI_OBJECT_PREFIX6;
   EXPECT_EQ(p5.size(), 5u);
   EXPECT_EQ(p6.size(), 6u);
   EXPECT_NE(p6.compare(0, 5, p5), 0);
   EXPECT_NE(p5.compare(0, 5, p6.substr(0, 5)), 0);
   char built[CLI_OBJECT_NAME_CHARS];
   Cfg_ObjectName(9, built, sizeof built);
   EXPECT_EQ(Cmd_ParseObjectName(built), 9);
   EXPECT_EQ(strlen(CLI_DEFAULT_MASK), 13u);
   EXPECT_LE(strlen(CLI_PLACEHOLDER), 99u);
   EXPECT_EQ(strlen(CLI_SWITCH_FIRST), 1u);
   EXPECT_EQ(strlen(CLI_SWITCH_SECOND), 1u);
   for (const char *name : {CLI_VALUE_PRODUCT_DIR, CLI_VALUE_FLAG1, CLI_VALUE_FLAG2,
                            CLI_VALUE_FLAG3, CLI_VALUE_FLAG4, CLI_VALUE_FLAG5, CLI_VALUE_ADDRESS,
                            CLI_VALUE_MASK, CLI_VALUE_HOST_ADDRESS}) {
      EXPECT_LE(strlen(name), 49u) << name;
   }
   std::set<std::string> products = {CLI_SIBLING_A, CLI_SIBLING_B, CLI_SIBLING_C, CLI_SIBLING_D,
                                     CLI_SECOND_PRODUCT};
   EXPECT_EQ(products.size(), 5u);
   EXPECT_EQ(std::string(CLI_TOOL_KEY).rfind(CLI_INSTALL_ROOT "\\", 0), 0u);

   /* The keywords in the order each command tests them. */
   CheckKeywords({{CLI_KW_FLAGS_FIRST, CLI_KW_FLAGS_MIN, 0},
                  {CLI_KW_FLAGS_SECOND, CLI_KW_FLAGS_MIN, 0}});
   CheckKeywords({{CLI_KW_FLAG, CLI_KW_FLAG_MIN, 0}});
   CheckKeywords({{CLI_KW_ADDRESS, 1, 0}, {CLI_KW_MASK, 1, 0}});
   CheckKeywords({{CLI_KW_ALTERNATIVE, 1, 0}, {CLI_KW_CLEAR, 1, 0}});
   CheckKeywords({{CLI_KW_FALLBACK, CLI_KW_FALLBACK_MIN, 0}});
   CheckKeywords({{CLI_PROTOCOL_FIRST, CLI_PROTOCOL_MIN, 0},
                  {CLI_PROTOCOL_SECOND, CLI_PROTOCOL_MIN, 0}});
   std::vector<CliKeyword> a = CLI_PARAM_A_TABLE;
   a.push_back({CLI_KW_PAIR, CLI_KW_PAIR_MIN, 0});
   CheckKeywords(a);
   std::vector<CliKeyword> b = CLI_PARAM_B_TABLE;
   std::vector<CliKeyword> rules = CLI_RULE_B_TABLE;
   b.insert(b.end(), rules.begin(), rules.end());
   CheckKeywords(b);
   const unsigned minimums[] = {6, 5, 5, 5, 5, 5, 5, 5, 5, 10, 10, 10, 6, 6, 6, 6,
                                5, 5, 5, 5, 4, 4};
   ASSERT_EQ(b.size(), 22u);
   for (size_t i = 0; i < b.size(); i++) {
      EXPECT_EQ(b[i].minimum, minimums[i]) << b[i].word;
   }
}
