/*
 * msgDefault.cpp --
 *
 *    The default handlers of a new message state: a posted message in a
 *    message box, questions and hints as console prompts, progress as a
 *    console line that rewrites itself.
 *
 *    This host has no message boxes: the box's caption and text go to
 *    stderr, each on its own line. At the end of standard input a question
 *    takes its default answer and a hint with Cancel is cancelled (plain
 *    hints answer OK), so that a program without a console never waits.
 */
#include "user/msgInt.h"

#include "misc/mem.h"
#include "productState/productState.h"
#include "string/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Shows a modal message box with an OK button and no owner window. */
static void
MsgShowMessageBox(const char *caption, const char *text)
{
   size_t len = strlen(text);
   fprintf(stderr, "%s\n%s%s", caption, text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
   fflush(stderr);
}

void
Msg_DefaultPost(int severity, const char *msgId, const char *text)
{
   (void)msgId;
   char *caption = Str_FormatAllocOrDie(nullptr, "%s %s", ProductState_GetName(),
                                        MsgLocalizedTitle(severity));
   MsgShowMessageBox(caption, text != nullptr ? text : "");
   free(caption);
}

/* "\n\n<product> <title>:\n<text>\n" */
static void
MsgPrintHeading(const char *titleMsg, const char *text)
{
   printf("\n\n%s %s:\n%s\n", ProductState_GetName(),
          Msg_LocalizeFormat(nullptr, titleMsg, false), text != nullptr ? text : "");
}

static void
MsgPrintPrompt(int highest)
{
   char *prompt =
      Msg_FormatAlloc("@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ", highest);
   printf("%s", prompt);
   fflush(stdout);
   free(prompt);
}

/* One line of standard input without its line end; false at the end of input. */
static bool
MsgReadLine(char *line, size_t size)
{
   if (fgets(line, (int)size, stdin) == nullptr) {
      return false;
   }
   size_t len = strlen(line);
   if (len > 0 && line[len - 1] == '\n') {
      line[--len] = '\0';
   } else if (len + 1 == size) {
      /* A longer line: the rest is not part of this answer. */
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
   }
   return true;
}

int
Msg_DefaultQuestion(const char *const *names, int defaultAnswer, const char *msgId,
                    const char *text)
{
   (void)msgId;
   int count = 0;
   while (count < MSG_MAX_CHOICES && names[count] != nullptr) {
      count++;
   }
   MsgPrintHeading("@&!*@*@(msg.msg.question)Question", text);
   for (int i = 0; i < count; i++) {
      printf("%d) %s\n", i, names[i]);
   }
   printf("\n");

   for (;;) {
      MsgPrintPrompt(count - 1);
      char line[1025];
      if (!MsgReadLine(line, sizeof line)) {
         return defaultAnswer;
      }
      char *start = line;
      while (*start == ' ' || *start == '\t' || *start == '\r') {
         start++;
      }
      char *end = start + strlen(start);
      while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) {
         end--;
      }
      if (end == start) {
         continue;
      }
      long value = 0;
      bool digits = true;
      for (char *p = start; p < end && digits; p++) {
         digits = *p >= '0' && *p <= '9';
         value = digits && value < 1000 ? value * 10 + (*p - '0') : value;
      }
      if (digits && value < count) {
         return (int)value;
      }
   }
}

int
Msg_DefaultHint(int hintType, const char *msgId, const char *text)
{
   (void)msgId;
   int highest = hintType == MSG_HINT_OKCANCEL ? 1 : 0;
   MsgPrintHeading("@&!*@*@(msg.msg.hint)Hint", text);
   printf("0) %s\n", Msg_LocalizeFormat(nullptr, "@&!*@*@(button.ok)OK", false));
   if (hintType == MSG_HINT_OKCANCEL) {
      printf("1) %s\n", Msg_LocalizeFormat(nullptr, "@&!*@*@(button.cancel)Cancel", false));
   }
   printf("\n");

   for (;;) {
      MsgPrintPrompt(highest);
      char line[1025];
      if (!MsgReadLine(line, sizeof line)) {
         return highest;
      }
      char *end;
      long value = strtol(line, &end, 10);
      if (end != line && value >= 0 && value <= highest) {
         return (int)value;
      }
   }
}

int
Msg_DefaultProgress(const char *msgId, const char *text, int percent, bool cancelButton)
{
   (void)msgId;
   (void)cancelButton;
   static char caption[80];
   if (percent < 0) {
      const char *t = text != nullptr ? text : "";
      size_t n = Str_TrimToUtf8Boundary(Str_FindNulInBuffer(t, sizeof caption - 1), t);
      memcpy(caption, t, n);
      caption[n] = '\0';
   }
   char *line = Str_FormatAllocOrDie(nullptr, "%.*s (%d%%)", 64, caption, percent);
   printf("\r%-*.*s", 79, 79, line);
   fflush(stdout);
   free(line);
   if (percent > 100) {
      printf("\n");
   }
   return 0;
}
