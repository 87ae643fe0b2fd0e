/*
 * platShellBatch.cpp --
 *
 *    The platform's minimal command interpreter for batch files, and
 *    ShellExecuteW over it.
 *
 *    A run has two phases. Parsing reads the file (ANSI code page), expands
 *    each line's variables, maps its paths to host paths and resolves every
 *    GOTO to a statement index. Running walks the statements with nothing
 *    but system calls (stat, unlink, open, write, close) on what parsing
 *    made, so that it may run in a process forked from a threaded one,
 *    where no lock another thread held can be taken.
 *
 *    Only a batch file of the runner's own that nobody else may write is
 *    run, and its output redirections write only into files of the
 *    runner's own (platform/platOwnFile.h): a batch often lives in the
 *    shared temporary directory.
 */
#include "platform/platShell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "platform/platCodePage.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platOwnFile.h"
#include "platform/platPath.h"

namespace {

/* One statement; conditions all hold before the action runs. */
struct BatchCondition {
   bool negate;
   std::string host;   /* the path EXIST tests */
};

struct BatchStatement {
   enum Action { NOTHING, LABEL, GOTO, END, DEL, ECHO } action = NOTHING;
   std::vector<BatchCondition> conditions;
   std::string label;               /* LABEL, GOTO: upper-cased name */
   size_t target = 0;               /* GOTO: the label's index */
   std::vector<std::string> hosts;  /* DEL: the files */
   std::string text;                /* ECHO: the line in the ANSI code page, CR LF ended */
   std::string output;              /* ECHO: host file; empty for the console */
   bool append = false;
};

std::string
Upper(std::string s)
{
   for (char &c : s) {
      c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
   }
   return s;
}

/* Text between code pages through UTF-16; empty on failure. */
std::string
Convert(const std::string &text, uint32_t from, uint32_t to)
{
   if (text.empty()) {
      return text;
   }
   int units = PlatCodePage_MultiByteToWideChar(from, 0, text.data(), (int)text.size(), nullptr, 0);
   if (units <= 0) {
      return std::string();
   }
   std::u16string wide(units, u'\0');
   PlatCodePage_MultiByteToWideChar(from, 0, text.data(), (int)text.size(), wide.data(), units);
   int bytes = PlatCodePage_WideCharToMultiByte(to, 0, wide.data(), units, nullptr, 0, nullptr,
                                                nullptr);
   if (bytes <= 0) {
      return std::string();
   }
   std::string out(bytes, '\0');
   PlatCodePage_WideCharToMultiByte(to, 0, wide.data(), units, out.data(), bytes, nullptr, nullptr);
   return out;
}

/* A variable by its name in any case, as Windows compares them. */
std::string
Variable(const std::string &name)
{
   for (const std::string &spelling : {name, Upper(name)}) {
      if (char *value = PlatEnv_Get(spelling.c_str())) {
         std::string out = value;
         free(value);
         return out;
      }
   }
   return std::string();
}

/* A line as the command processor expands it in a batch file: "%%" a
 * percent sign, "%0" the batch file, "%1" to "%9" and "%*" empty,
 * "%NAME%" the variable (empty when unset); a lone '%' goes. */
std::string
Expand(const std::string &line, const std::string &batch)
{
   std::string out;
   for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != '%') {
         out.push_back(line[i]);
         continue;
      }
      if (i + 1 < line.size() && line[i + 1] == '%') {
         out.push_back('%');
         i++;
      } else if (i + 1 < line.size() && (isdigit((unsigned char)line[i + 1]) || line[i + 1] == '*')) {
         out += line[i + 1] == '0' ? batch : std::string();
         i++;
      } else {
         size_t end = line.find('%', i + 1);
         if (end == std::string::npos) {
            continue;   /* a lone '%' */
         }
         out += Variable(line.substr(i + 1, end - i - 1));
         i = end;
      }
   }
   return out;
}

void
SkipBlanks(const std::string &s, size_t &at)
{
   while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) {
      at++;
   }
}

/* The next word: a quoted text (quotes removed) or up to a blank;
 * *hadQuote tells whether it had a quote. */
std::string
NextWord(const std::string &s, size_t &at, bool *hadQuote = nullptr)
{
   SkipBlanks(s, at);
   std::string word;
   bool quoted = false;
   if (hadQuote != nullptr) {
      *hadQuote = false;
   }
   for (; at < s.size(); at++) {
      char c = s[at];
      if (c == '"') {
         quoted = !quoted;
         if (hadQuote != nullptr) {
            *hadQuote = true;
         }
      } else if (!quoted && (c == ' ' || c == '\t')) {
         break;
      } else {
         word.push_back(c);
      }
   }
   return word;
}

std::string
Host(const std::string &path)
{
   char *host = PlatPath_ToHost(path.c_str());
   std::string out = host != nullptr ? host : "";
   free(host);
   return out;
}

/* One expanded line (UTF-8) into a statement. */
BatchStatement
ParseLine(const std::string &line)
{
   BatchStatement st;
   size_t at = 0;
   SkipBlanks(line, at);
   if (at < line.size() && line[at] == '@') {
      at++;
   }
   SkipBlanks(line, at);
   if (line.compare(at, 2, "::") == 0) {
      return st;
   }
   if (at < line.size() && line[at] == ':') {
      at++;
      st.action = BatchStatement::LABEL;
      st.label = Upper(NextWord(line, at));
      return st;
   }
   for (;;) {
      SkipBlanks(line, at);
      size_t word = at;
      std::string command = Upper(NextWord(line, at));
      if (command == "IF") {
         size_t next = at;
         std::string what = Upper(NextWord(line, next));
         bool negate = what == "NOT";
         if (negate) {
            what = Upper(NextWord(line, next));
         }
         if (what != "EXIST") {
            return BatchStatement();   /* a test this interpreter does not know */
         }
         st.conditions.push_back({negate, Host(NextWord(line, next))});
         at = next;
         continue;
      }
      if (command == "GOTO") {
         std::string label = NextWord(line, at);
         if (!label.empty() && label[0] == ':') {
            label.erase(0, 1);
         }
         label = Upper(label);
         st.action = label == "EOF" ? BatchStatement::END : BatchStatement::GOTO;
         st.label = label;
      } else if (command == "DEL" || command == "ERASE") {
         st.action = BatchStatement::DEL;
         bool quoted = false;
         for (std::string arg; !(arg = NextWord(line, at, &quoted)).empty();) {
            /* A switch is "/X" (or "/A:X"); a host path starts with '/' too. */
            bool isSwitch = !quoted && arg[0] == '/' && arg.size() <= 4 &&
                            arg.find_first_of("/\\", 1) == std::string::npos;
            if (!isSwitch) {
               st.hosts.push_back(Host(arg));
            }
         }
      } else if (Upper(line.substr(word, 4)) == "ECHO" &&
                 (word + 4 == line.size() || line[word + 4] == ' ')) {
         st.action = BatchStatement::ECHO;
         std::string rest = word + 5 <= line.size() ? line.substr(word + 5) : std::string();
         bool quoted = false;
         size_t redirect = std::string::npos;
         for (size_t i = 0; i < rest.size(); i++) {
            quoted = rest[i] == '"' ? !quoted : quoted;
            if (!quoted && rest[i] == '>') {
               redirect = i;
               break;
            }
         }
         if (redirect != std::string::npos) {
            size_t file = redirect + 1;
            st.append = file < rest.size() && rest[file] == '>';
            file += st.append ? 1 : 0;
            st.output = Host(NextWord(rest, file));
            rest.erase(redirect);
         }
         if (rest.empty() && redirect == std::string::npos) {
            st.action = BatchStatement::NOTHING;   /* "ECHO" alone reports the echo state */
         }
         st.text = Convert(rest, PLAT_CP_UTF8, PLAT_CP_ACP) + "\r\n";
      }
      return st;   /* REM and anything unknown do nothing */
   }
}

/*
 * The bytes of a batch file that only its runner could have written: a
 * regular file (no link followed, no FIFO) of the effective user's own,
 * writable by nobody else. False with the last error: 2 when there is
 * none, 5 when it is someone else's to write.
 */
bool
ReadOwnBatch(const std::string &host, std::string *bytes)
{
   int fd = host.empty() ? -1 : open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      PlatError_SetLast(errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
      return false;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
       (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      close(fd);
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return false;
   }
   char buffer[4096];
   for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) {
         close(fd);
         PlatError_SetLast(ERROR_FILE_NOT_FOUND);
         return false;
      }
      bytes->append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
   }
   close(fd);
   return true;
}

/* The statements of a batch file; false with the last error when unread. */
bool
ParseBatch(const char *file, std::vector<BatchStatement> *program)
{
   std::string bytes;
   if (!ReadOwnBatch(Host(file), &bytes)) {
      return false;
   }
   std::string text = Convert(bytes, PLAT_CP_ACP, PLAT_CP_UTF8);
   size_t at = 0;
   while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      program->push_back(ParseLine(Expand(line, file)));
   }
   /* A GOTO to a label that is not there ends the run, as it does on Windows. */
   for (BatchStatement &st : *program) {
      if (st.action != BatchStatement::GOTO) {
         continue;
      }
      st.action = BatchStatement::END;
      for (size_t i = 0; i < program->size(); i++) {
         if ((*program)[i].action == BatchStatement::LABEL && (*program)[i].label == st.label) {
            st.action = BatchStatement::GOTO;
            st.target = i + 1;
            break;
         }
      }
   }
   return true;
}

/* Runs parsed statements with system calls only (see the head comment). */
void
RunBatch(const std::vector<BatchStatement> &program)
{
   size_t pc = 0;
   for (uint32_t count = 0; pc < program.size() && count < PLATSHELL_MAX_STATEMENTS; count++) {
      const BatchStatement &st = program[pc++];
      bool holds = true;
      for (const BatchCondition &c : st.conditions) {
         struct stat sb;
         bool exists = !c.host.empty() && stat(c.host.c_str(), &sb) == 0;
         holds = holds && exists != c.negate;
      }
      if (!holds) {
         continue;
      }
      switch (st.action) {
      case BatchStatement::GOTO:
         pc = st.target;
         break;
      case BatchStatement::END:
         return;
      case BatchStatement::DEL:
         for (const std::string &host : st.hosts) {
            struct stat sb;
            if (!host.empty() && lstat(host.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
               unlink(host.c_str());
            }
         }
         break;
      case BatchStatement::ECHO:
         if (!st.output.empty()) {
            /* Into a file of our own only: the output may stand in a
             * directory everyone writes to (the temporary one). Whatever
             * another user put at the name (a link, a hard link, a file
             * of theirs) is left alone and the line goes to the next
             * free name. Emptied after the checks, never before. */
            int fd = PlatOwnFile_Open(st.output.c_str(),
                                      st.append ? PLATOWNFILE_APPEND : PLATOWNFILE_TRUNCATE,
                                      nullptr, 0);
            if (fd >= 0) {
               ssize_t ignored = write(fd, st.text.data(), st.text.size());
               (void)ignored;
               close(fd);
            }
         }
         break;
      default:
         break;
      }
   }
}

bool
IsBatchFile(const char *file)
{
   size_t n = strlen(file);
   return n >= 4 && (strcasecmp(file + n - 4, ".bat") == 0 || strcasecmp(file + n - 4, ".cmd") == 0);
}

}  // namespace

bool
PlatShell_RunBatch(const char *file)
{
   std::vector<BatchStatement> program;
   if (file == nullptr || !ParseBatch(file, &program)) {
      return false;
   }
   RunBatch(program);
   return true;
}

uintptr_t
PlatShell_Execute(void *window, const char *verb, const char *file, const char *parameters,
                  const char *directory, int show)
{
   (void)window;
   (void)parameters;
   (void)directory;
   (void)show;
   if (file == nullptr || *file == '\0') {
      return PLAT_SE_ERR_FNF;
   }
   std::string host = Host(file);
   struct stat st;
   if (host.empty() || stat(host.c_str(), &st) != 0) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);   /* a missing document of any kind */
      return PLAT_SE_ERR_FNF;
   }
   if ((verb != nullptr && *verb != '\0' && strcasecmp(verb, "open") != 0) || !IsBatchFile(file)) {
      PlatError_SetLast(ERROR_NO_ASSOCIATION);
      return PLAT_SE_ERR_NOASSOC;
   }
   std::vector<BatchStatement> program;
   if (!ParseBatch(file, &program)) {
      return PlatError_GetLast() == ERROR_ACCESS_DENIED ? PLAT_SE_ERR_ACCESSDENIED
                                                        : PLAT_SE_ERR_FNF;
   }
   int null = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (null < 0) {
      PlatError_SetFromErrno();
      return PLAT_SE_ERR_OOM;
   }
   /* Two forks: the interpreter's process belongs to no one and outlives us. */
   pid_t child = fork();
   if (child < 0) {
      PlatError_SetFromErrno();
      close(null);
      return PLAT_SE_ERR_OOM;
   }
   if (child == 0) {
      setsid();
      if (fork() != 0) {
         _exit(0);
      }
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);
      RunBatch(program);
      _exit(0);
   }
   close(null);
   int status = 0;
   while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
   }
   return 42;   /* any value above 32 is success */
}
