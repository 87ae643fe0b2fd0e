/*
 * options.cpp --
 *
 *    The getopt-style option scanner (see options.h).
 */
#include "qor/startup/options.h"

#include <cstring>

int Options_Index = 1;
const char *Options_Argument = nullptr;
bool Options_ReportErrors = true;
int Options_Letter = 0;
char Options_Prefix = 0;

/* Position inside the current cluster of letters; NULL or "" starts a new word. */
static const char *optionsCluster = nullptr;
static const char *optionsString = nullptr;

void
Options_Reset(void)
{
   Options_Index = 1;
   Options_Argument = nullptr;
   optionsCluster = nullptr;
   optionsString = nullptr;
   Options_Letter = 0;
   Options_Prefix = 0;
}

int
Options_NextSame(int argc, char *const *argv, const char *options)
{
   return Options_Next(argc, argv, options, options);
}

int
Options_Next(int argc, char *const *argv, const char *dashOptions, const char *slashOptions)
{
   Options_Argument = nullptr;
   if (optionsCluster == nullptr || *optionsCluster == '\0') {
      if (Options_Index >= argc || argv[Options_Index] == nullptr) {
         return -1;
      }
      const char *word = argv[Options_Index];
      /*
       * Absolute paths begin with '/' here: a "/" word is an option word
       * only when no further '/' follows in it.
       */
      if (word[0] != '-' && (word[0] != '/' || strchr(word + 1, '/') != nullptr)) {
         return -1;
      }
      if (strcmp(word, "-") == 0 || strcmp(word, "--") == 0) {
         Options_Index++;
         return -1;
      }
      Options_Prefix = word[0];
      optionsString = word[0] == '-' || slashOptions == nullptr ? dashOptions : slashOptions;
      optionsCluster = word + 1;
      Options_Index++;
   }

   char letter = *optionsCluster++;
   Options_Letter = (unsigned char)letter;
   if (letter == ':') {
      return Options_ReportErrors ? '?' : ':';
   }
   const char *found = letter != '\0' ? strchr(optionsString, letter) : nullptr;
   if (found == nullptr) {
      return Options_ReportErrors ? '?' : letter;
   }
   if (found[1] != ':') {
      return letter;
   }
   if (*optionsCluster != '\0') {
      Options_Argument = optionsCluster;
      optionsCluster = nullptr;
      return letter;
   }
   optionsCluster = nullptr;
   if (Options_Index < argc && argv[Options_Index] != nullptr) {
      Options_Argument = argv[Options_Index++];
      return letter;
   }
   return Options_ReportErrors ? '?' : letter;
}
