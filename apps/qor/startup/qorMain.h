/*
 * qorMain.h --
 *
 *    The VM process's main routine: the fixed start-up order, the command
 *    line, the offline modes that run instead of a virtual machine, and the
 *    orderly exit. Everything here runs on the main thread (thread id 0).
 */
#pragma once

#include <cstdint>

/* Exit codes of the start-up failures (a shell sees them as bytes). */
enum {
   MAIN_EXIT_STARTUP = -19,  /* 237 */
   MAIN_EXIT_CONFIG = -18,   /* 238 */
   MAIN_EXIT_NOT_OFF = -8,   /* 248 */
};

/* The process-wide start-up record. */
struct MainStartup {
   const char *configPath;        /* the one non-option argument; NULL when none */
   const char *connectionString;  /* -@; NULL once parsing found no configuration path */
   char *locale;                  /* message-catalogue locale (-E replaces it) */
   uint32_t capabilities;         /* keys found in the -# product state (PRODUCTSTATE_FLAG_*) */
   uint32_t ownBuildNumber;       /* this program's build, kept when -# replaced it */
   const char *ownVersion;        /* this program's version, likewise */
   uint32_t launcherBuildNumber;  /* the launcher's build; read only with capability 8 */
   const char *launcherVersion;   /* the launcher's version; NULL without capability 4 */
   bool modeGiven;                /* -v, -h, -D, -I, -J, -K */
   bool versionRequested;         /* -v */
   bool printIdentifier;          /* -h */
   char modeLetter;               /* 'D', 'I', 'J' or 'K'; 0 for none */
   const char *modeArgument;
   bool flagU;                    /* -u */
   bool skipHandOffCheck;         /* -T */
   bool powerOnRequested;         /* -x, -X */
   bool startFlagP;               /* -P */
   bool exitAfterPowerOff;
   bool exiting;
};

extern MainStartup gMainStartup;

/* The start-up sequence; never returns. */
[[noreturn]] void Main(int argc, char **argv);

/* Parses the options and the configuration path; false is a usage error. */
bool Main_ParseCommandLine(char **argv, int argc);

/* Performs the offline operation the options chose; the result picks the exit code. */
bool Main_RunModeOption(void);

/* Posts the usage text as an error message. */
void Main_PostUsage(void);

/* True when every bit of mask is among the product capabilities. */
bool Main_HasProductCapability(uint32_t mask);

/* This program's own build number and version (not the launcher's of -#). */
uint32_t Main_OwnBuildNumber(void);
const char *Main_OwnVersion(void);

/*
 * The launcher's build number: the one its -# text gave (capability 8),
 * else -1.
 */
int64_t Main_LauncherBuildNumber(void);

/* The orderly exit; never returns. */
[[noreturn]] void Main_Exit(int code);

struct Dictionary;
/*
 * Renames the disk file references of a configuration: every "P.filename"
 * of a present disk P whose extension is not "pqdk" gets that extension.
 */
void Main_RenameDiskReferences(Dictionary *dict);

/* The location identifier of a path: a new string, NULL when it cannot be made. */
char *Main_LocationIdentifier(const char *path);
