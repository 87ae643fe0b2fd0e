/*
 * configcliConst.h --
 *
 *    Every fixed text and number of the configuration tool in one place:
 *    command words, reserved words, usage and result words, registry key
 *    paths and value names, object-name prefixes, keywords with their
 *    minimum match lengths, file paths and the companion program's name.
 *    The table test (configcliConst_test.cpp) checks the rules these
 *    must keep: names within 23 characters, no two nodes of one table
 *    alike, no reserved word swallowing a command word, prefixes that do
 *    not begin with each other, keywords that reach their minimum and do
 *    not swallow the keywords tested after them.
 */
#pragma once

#include <cstdint>

/* ---- Interpreter ---- */

#define CLI_RESERVED_WORD1 "quit"
#define CLI_RESERVED_WORD2 "void"
#define CLI_USAGE_LINE1 "usage: configcli64 -c <product directory>"
#define CLI_USAGE_LINE2 "       configcli64 -- <command> [<arguments>]"
#define CLI_WORD_SUCCESS "OK"
#define CLI_WORD_FAILURE "FAILED"
#define CLI_WORD_YES "yes"
#define CLI_WORD_NO "no"
#define CLI_PLACEHOLDER "<none>"
#define CLI_LOG_ENV "PELQAR_CONFIGCLI_LOG"

/* ---- Registry (all below HKEY_LOCAL_MACHINE) ---- */

#define CLI_TOOL_KEY "SOFTWARE\\Pelqar, Inc.\\configcli"
#define CLI_SERVICE_KEY "SOFTWARE\\Pelqar, Inc.\\NetServices"
#define CLI_SECOND_KEY "SOFTWARE\\Pelqar, Inc.\\NetServicesAux"
#define CLI_LIVE_KEY "SOFTWARE\\Pelqar, Inc.\\NetLive"
#define CLI_SAVED_KEY "SOFTWARE\\Pelqar, Inc.\\NetLiveSaved"
#define CLI_EXPORT_KEY "SOFTWARE\\Pelqar, Inc.\\NetServicesExport"
#define CLI_IMPORT_CHECK_SUBKEY "Parameters"
#define CLI_OBJSVC_KEY "SOFTWARE\\Pelqar, Inc.\\ObjectServices"
/* Security-object names of registry keys, and of the saved copy's pair. */
#define CLI_SECURITY_OBJECT_PATTERN "MACHINE\\%s"

/* Object names: the five-letter prefix is tried first. */
#define CLI_OBJECT_PREFIX5 "pqnet"
#define CLI_OBJECT_PREFIX6 "subnet"
#define CLI_ALL_OBJECTS "all"
enum { CLI_OBJECT_COUNT = 10, CLI_DEFAULT_OBJECT1 = 1, CLI_DEFAULT_OBJECT2 = 8 };

/* Object sub-keys. */
#define CLI_HOST_SUBKEY "Host"
#define CLI_GROUP1_KEY "Lease"
#define CLI_GROUP1_SUB1 "Params"
#define CLI_GROUP1_SUB2 "Pairs"
#define CLI_GROUP1_SUB3 "Options"
#define CLI_GROUP1_SUB4 "Reserved"
#define CLI_GROUP2_KEY "Nat"
#define CLI_GROUP2_SUB1 "Rules"

/* Value names. */
#define CLI_VALUE_PRODUCT_DIR "InstallPath"
#define CLI_VALUE_FLAG1 "UseDefaults"
#define CLI_VALUE_FLAG2 "Verbose"
#define CLI_VALUE_FLAG3 "Probe"
#define CLI_VALUE_FLAG4 "AutoStart"
#define CLI_VALUE_FLAG5 "Legacy"
#define CLI_VALUE_ADDRESS "Address"
#define CLI_VALUE_MASK "Mask"
#define CLI_VALUE_HOST_ADDRESS "HostAddress"

/* Installation keys of the sibling products and the second directory. */
#define CLI_INSTALL_ROOT "SOFTWARE\\Pelqar, Inc."
#define CLI_SIBLING_A "Desktop"
#define CLI_SIBLING_B "Player"
#define CLI_SIBLING_C "Server"
#define CLI_SIBLING_D "Kiosk"
#define CLI_SECOND_PRODUCT "Companion"

/* ---- Flags ---- */

#define CLI_KW_FLAG "autostart"
enum { CLI_KW_FLAG_MIN = 3 };
#define CLI_KW_FLAGS_FIRST "probe"
#define CLI_KW_FLAGS_SECOND "verbose"
enum { CLI_KW_FLAGS_MIN = 2 };
#define CLI_WORD_ON "on"
#define CLI_WORD_OFF "off"

/* ---- Addresses ---- */

#define CLI_KW_ADDRESS "address"
#define CLI_KW_MASK "mask"
#define CLI_KW_HOST "host"
#define CLI_KW_ALTERNATIVE "dynamic"
#define CLI_KW_CLEAR "none"
#define CLI_DEFAULT_MASK "255.255.255.0"

/* ---- Settings record ---- */

#define CLI_KW_FALLBACK "rebuild"
enum { CLI_KW_FALLBACK_MIN = 4 };
#define CLI_WORD_ENTRY_BIT1 "static"
#define CLI_WORD_ENTRY_BIT2 "bound"
#define CLI_WORD_ENTRY_BIT4 "seen"
#define CLI_WORD_OBJECT_BIT1 "enabled"
#define CLI_WORD_OBJECT_BIT2 "shared"

/* ---- Parameters ---- */

struct CliKeyword {
   const char *word;
   unsigned minimum;
   int parameter;   /* the parameter number, or 0 for a rule form */
};

/* First service: four parameters (minimum 6 each) and the pair keyword. */
#define CLI_PARAM_A_TABLE                                                                      \
   {                                                                                           \
      {"gateway", 6, 13350}, {"nameserver", 6, 13351}, {"defaultlease", 6, 13354},            \
         {"maximumlease", 6, 13355},                                                           \
   }
#define CLI_KW_PAIR "option"
enum { CLI_KW_PAIR_MIN = 1 };

/* Second service: plain parameters 1 to 16, then the rule forms 17 to 22. */
#define CLI_PARAM_B_TABLE                                                                      \
   {                                                                                           \
      {"gatewayip", 6, 9027}, {"tcptimeout", 5, 9031}, {"udptimeout", 5, 9032},               \
         {"ftpports", 5, 9037}, {"dnspolicy", 5, 9034}, {"activeftp", 5, 9030},               \
         {"dnstimeout", 5, 9033}, {"dnsretries", 5, 9035}, {"dnsorder", 5, 9036},             \
         {"netbiosnstimeout", 10, 9038}, {"netbiosdgmtimeout", 10, 9039},                     \
         {"netbiosssntimeout", 10, 9040}, {"proxyhost", 6, 9041}, {"proxyport", 6, 9042},     \
         {"proxyauth", 6, 9043}, {"sessionmax", 6, 9046},                                     \
   }
#define CLI_RULE_B_TABLE                                                                       \
   {                                                                                           \
      {"openport", 5, 0}, {"closeport", 5, 0}, {"enableping", 5, 0}, {"disableping", 5, 0},   \
         {"forward", 4, 0}, {"unforward", 4, 0},                                               \
   }
#define CLI_PROTOCOL_FIRST "tcp"
#define CLI_PROTOCOL_SECOND "udp"
enum { CLI_PROTOCOL_MIN = 3 };
#define CLI_SWITCH_FIRST "1"
#define CLI_SWITCH_SECOND "0"
#define CLI_WORD_SET "set"
#define CLI_WORD_CLEAR "clear"
#define CLI_WORD_CURRENT "current"
#define CLI_WORD_STORED "stored"

/* ---- Files (environment variables expanded) ---- */

#define CLI_DATA_DIR "%ProgramData%\\Pelqar\\configcli"
#define CLI_DEFAULT_HIVE CLI_DATA_DIR "\\services.hiv"
#define CLI_TEMP_HIVE_NAME "copy-%u-%u.hiv"
#define CLI_REPORT_FILE CLI_DATA_DIR "\\report.txt"

/* ---- Companion program ---- */

#define CLI_COMPANION_NAME "configcli-companion"
#define CLI_COMPANION_PATTERN1 "\"%s\" %s"
#define CLI_COMPANION_PATTERN2 "\"%s\" %s %s"
enum {
   CLI_COMPANION_MODE_PRODUCT = 20480,
   CLI_COMPANION_MODE_SECOND = 20486,
   CLI_COMPANION_WAIT_STEPS = 31,
   CLI_COMPANION_WAIT_STEP_MS = 10000,
};
#define CLI_WOW64_PATTERN1 "%s\\%s"
#define CLI_WOW64_PATTERN2 "%s\\drivers\\%s"

/* ---- Limits ---- */

enum {
   CLI_NODE_NAME_SIZE = 24,
   CLI_PATH_CHARS = 261,
   CLI_SUBPATH_CHARS = 50,
   CLI_VALUE_NAME_CHARS = 50,
   CLI_OBJECT_NAME_CHARS = 14,
};
