/*
 * cmd.cpp --
 *
 *    The tool's entry and its command interpreter. A command line is
 *    matched word by word against the static command tables: each word
 *    picks the node of the current table it matches in the most leading
 *    characters (case ignored, a word longer than a name never matches
 *    it, a tie picks none). A node with only a sub-table descends; a node
 *    with a handler and no sub-table runs the handler on the rest of the
 *    line; a node with both consumes one more word from its sub-table
 *    and runs its own handler with the node that word found.
 */
#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/platCodePage.h"

namespace {

bool
CmdIsBlank(char c)
{
   return c == ' ' || c == '\t';
}

char *
CmdSkipBlanks(char *p)
{
   while (p != nullptr && CmdIsBlank(*p)) {
      p++;
   }
   return p;
}

/*
 * Cuts the first word off *line: the word terminated in place, *line
 * the rest after blanks (NULL when the text ended). An empty word for a
 * NULL line.
 */
char *
CmdCutWord(char **line)
{
   static char empty[1];
   char *p = CmdSkipBlanks(*line);
   if (p == nullptr) {
      empty[0] = '\0';
      return empty;
   }
   char *word = p;
   while (*p != '\0' && !CmdIsBlank(*p)) {
      p++;
   }
   if (*p == '\0') {
      *line = nullptr;
      return word;
   }
   *p++ = '\0';
   p = CmdSkipBlanks(p);
   *line = *p != '\0' ? p : nullptr;
   return word;
}

int32_t
CmdCallHandler(Cmd_Handler handler, const CmdNode *node, char *rest)
{
   int32_t result = handler(node, rest);
   CliLog_Print(CLILOG_OUTPUT, "%s", result > 0 ? CLI_WORD_SUCCESS : CLI_WORD_FAILURE);
   return result;
}

}  // namespace

unsigned
Cmd_MatchLength(const char *word, const char *keyword)
{
   if (word == nullptr || keyword == nullptr || strlen(word) > strlen(keyword)) {
      return 0;
   }
   unsigned n = 0;
   while (word[n] != '\0' && keyword[n] != '\0' &&
          tolower((unsigned char)word[n]) == tolower((unsigned char)keyword[n])) {
      n++;
   }
   return n;
}

bool
Cmd_Matches(const char *word, const char *keyword, unsigned minimum)
{
   return word != nullptr && *word != '\0' && Cmd_MatchLength(word, keyword) >= minimum;
}

char *
Cmd_SplitWords(char *line, ...)
{
   static char empty[1];
   va_list args;
   va_start(args, line);
   char **out;
   while ((out = va_arg(args, char **)) != nullptr) {
      if (line == nullptr) {
         empty[0] = '\0';
         *out = empty;
         continue;
      }
      *out = CmdCutWord(&line);
   }
   va_end(args);
   return line;
}

void
Cmd_FirstWord(const char *text, bool quotes, char *out, size_t outSize)
{
   size_t n = 0;
   const char *p = text != nullptr ? text : "";
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   while (quotes && *p == '"') {
      p++;
   }
   while (*p != '\0' && *p != ' ' && *p != '\t' && !(quotes && *p == '"')) {
      if (n + 1 < outSize) {
         out[n++] = *p;
      }
      p++;
   }
   if (outSize > 0) {
      out[n] = '\0';
   }
}

int32_t
Cmd_Execute(char *line, Cmd_Handler handler, const CmdNode *const *table)
{
   Cmd_Handler current = handler;
   const CmdNode *const *currentTable = table;
   char *rest = line;

   for (;;) {
      if (current == nullptr && currentTable == nullptr) {
         currentTable = cmdRootTable;
      }
      if (current != nullptr && currentTable == nullptr) {
         return CmdCallHandler(current, nullptr, rest);
      }
      char *word = CmdCutWord(&rest);
      if (*word != '\0' && (Cmd_MatchLength(word, CLI_RESERVED_WORD1) >= 1 ||
                            Cmd_MatchLength(word, CLI_RESERVED_WORD2) >= 1)) {
         return 0;
      }
      const CmdNode *best = nullptr;
      unsigned bestLength = 0;
      for (const CmdNode *const *p = currentTable; *p != nullptr; p++) {
         unsigned length = *word != '\0' ? Cmd_MatchLength(word, (*p)->name) : 0;
         if (length > bestLength) {
            best = *p;
            bestLength = length;
         } else if (length == bestLength) {
            best = nullptr;
         }
      }
      if (best == nullptr) {
         CliLog_Print(CLILOG_ERROR, "unknown or ambiguous command word \"%s\"", word);
         return 0;
      }
      if (current != nullptr) {
         return CmdCallHandler(current, best, rest);
      }
      current = best->handler;
      currentTable = best->subTable;
      if (current == nullptr && currentTable == nullptr) {
         CliLog_Print(CLILOG_ERROR, "command table error: \"%s\" has no handler and no table",
                      best->name);
         return 0;
      }
   }
}

int32_t
Cmd_ExecuteLine(const char *line)
{
   char *copy = line != nullptr ? strdup(line) : nullptr;
   int32_t result = Cmd_Execute(copy, nullptr, nullptr);
   free(copy);
   return result;
}

int
WinMain(void *instance, void *previous, char *commandLine, int show)
{
   (void)instance;
   (void)previous;
   (void)show;
   const char *p = commandLine != nullptr ? commandLine : "";
   while (isspace((unsigned char)*p)) {
      p++;
   }
   const char *token = p;
   while (*p != '\0' && !isspace((unsigned char)*p)) {
      p++;
   }
   size_t tokenLength = (size_t)(p - token);
   while (isspace((unsigned char)*p)) {
      p++;
   }
   if (tokenLength >= 2 && token[0] == '-') {
      if (token[1] == '-') {
         CliScope scope("command");
         return Cmd_ExecuteLine(p);
      }
      if (token[1] == 'c' || token[1] == 'C') {
         char16_t directory[CLI_PATH_CHARS];
         if (Cli_Widen(p, directory, CLI_PATH_CHARS)) {
            Cfg_SetProductDir(directory, (uint32_t)Cli_WideLength(directory) + 1);
         }
         return 0;
      }
   }
   CliScope scope("usage");
   CliLog_Print(CLILOG_OUTPUT, "%s", CLI_USAGE_LINE1);
   CliLog_Print(CLILOG_OUTPUT, "%s", CLI_USAGE_LINE2);
   return 0;
}

/* ---- Text helpers ---- */

bool
Cli_Widen(const char *text, char16_t *out, size_t capacity)
{
   if (out == nullptr || capacity == 0) {
      return false;
   }
   memset(out, 0, capacity * sizeof *out);
   if (text == nullptr) {
      return false;
   }
   if (*text == '\0') {
      return true;
   }
   return PlatCodePage_MultiByteToWideChar(PLAT_CP_UTF8, 0, text, -1, out, (int)capacity) > 0;
}

char *
Cli_Narrow(const char16_t *text)
{
   if (text == nullptr || *text == 0) {
      return strdup("");
   }
   int size = PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, text, -1, nullptr, 0, nullptr,
                                               nullptr);
   if (size <= 0) {
      return strdup("");
   }
   char *out = (char *)malloc((size_t)size);
   if (out != nullptr) {
      PlatCodePage_WideCharToMultiByte(PLAT_CP_UTF8, 0, text, -1, out, size, nullptr, nullptr);
   }
   return out;
}

std::string
Cli_NarrowText(const char16_t *text)
{
   char *narrow = Cli_Narrow(text);
   std::string out = narrow != nullptr ? narrow : "";
   free(narrow);
   return out;
}

size_t
Cli_WideLength(const char16_t *text)
{
   size_t n = 0;
   while (text != nullptr && text[n] != 0) {
      n++;
   }
   return n;
}
