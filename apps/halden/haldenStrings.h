/*
 * haldenStrings.h --
 *
 *    The add-in's fixed texts: the words stored as configuration values,
 *    the command action names, the names of the environment's command
 *    bars, file, registry and setting names, the guest operating-system
 *    names it accepts, and the environment's own menu captions in the six
 *    languages the add-in knows. All are process-wide constants that
 *    exist from module load and never change.
 *
 *    The caption table is kept as UTF-8 data and made into wide texts once,
 *    at its first use; the other texts are wide literals.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/platResource.h"

/* Configuration value words (stored in the project's configuration file, compared exactly). */
extern const char16_t STR_GUESTCMD_SHARED[];     /* "project command through a shared folder" */
extern const char16_t STR_GUESTCMD_GUESTPATH[];  /* "a guest path" */
extern const char16_t STR_YES[];
extern const char16_t STR_NO[];
extern const char16_t STR_TERM_SHUTDOWN[];
extern const char16_t STR_TERM_REVERT[];
extern const char16_t STR_TERM_SUSPEND[];
extern const char16_t STR_TERM_NOOP[];
extern const char16_t STR_INSTANCE_ASK[];
extern const char16_t STR_INSTANCE_COUNT[];
extern const char16_t STR_INSTANCE_PID[];
extern const char16_t STR_REPLAY_REMOTE[];
extern const char16_t STR_REPLAY_LOCAL[];

/* The buttons' action names, in BTN_* order (OnAction texts and short command names). */
enum { HALDEN_BUTTON_COUNT = 14 };
extern const char16_t *const STR_BUTTON_ACTIONS[HALDEN_BUTTON_COUNT];

/* Command bars and command names of the environment. */
extern const char16_t STR_BAR_CODE_WINDOW[];       /* "code window" */
extern const char16_t STR_BAR_PROCESSES_WINDOW[];  /* "Processes Window" */
extern const char16_t STR_BAR_THREADS_WINDOW[];    /* "Threads Window" */
extern const char16_t STR_BAR_DEBUG[];             /* "Debu&g" */
extern const char16_t STR_BAR_PROJECT[];           /* "Project" */
extern const char16_t STR_DEBUGGER_CONTEXT_MENUS[];

/* The desktop product's registry key and value, the library's folder and file. */
extern const char16_t STR_PRODUCT_KEY[];           /* under HKEY_LOCAL_MACHINE */
extern const char16_t STR_INSTALL_PATH_VALUE[];
extern const char16_t STR_ADDIN_FOLDER[];
extern const char16_t STR_LIBRARY_FILE[];          /* "tovi.dll" */
extern const char16_t STR_TOOLS_DISABLE_SETTING[]; /* "isolation.tools.dervask.disable" */
extern const char16_t STR_EXE_EXTENSION[];         /* ".exe", compared ignoring case */
extern const char16_t STR_TARGET_PATH_MACRO[];     /* "$(TargetPath)" */

/* The module's own file name and its Japanese satellite's (8-bit texts). */
extern const char STR_MODULE_FILE[];               /* "halden.dll" */
extern const char STR_SATELLITE_FILE[];            /* "halden-ja.dll" */

/* Guest operating-system names, in the order searched; a recording checks the first four. */
enum { HALDEN_GUEST_OS_COUNT = 6, HALDEN_GUEST_OS_RECORD_COUNT = 4 };
extern const char16_t *const STR_GUEST_OS_NAMES[HALDEN_GUEST_OS_COUNT];

/* The environment's captions, in the order of the caption table. */
enum HaldenCaption {
   CAPTION_TOOLS,
   CAPTION_RUN_TO_CURSOR,
   CAPTION_DEBUG,
   CAPTION_ATTACH_TO_PROCESS,
   CAPTION_DETACH_ALL,
   CAPTION_SET_NEXT_STATEMENT,
   CAPTION_BREAK_ALL,
   CAPTION_RESTART,
   CAPTION_START_DEBUGGING,
   CAPTION_START_WITHOUT_DEBUGGING,
   CAPTION_STEP_INTO,
   CAPTION_STEP_OVER,
   CAPTION_STEP_OUT,
   CAPTION_DETACH_PROCESS,
   CAPTION_DEBUG_PANE,
   CAPTION_FREEZE,
   CAPTION_DETACH_WHEN_STOPPED,
   CAPTION_SWITCH_TO_THREAD,
   CAPTION_START,
   CAPTION_START_NEW_INSTANCE,
   CAPTION_STEP_INTO_NEW_INSTANCE,
   CAPTION_SET_STARTUP_PROJECT,
   CAPTION_PROJECT,
   CAPTION_COUNT
};

/* The table's columns. */
enum HaldenCaptionLanguage {
   CAPTIONS_ENGLISH,
   CAPTIONS_SPANISH,
   CAPTIONS_ITALIAN,
   CAPTIONS_FRENCH,
   CAPTIONS_GERMAN,
   CAPTIONS_JAPANESE,
   CAPTIONS_LANGUAGES
};

/* The column of a locale: 3082, 1040, 1036, 1031, 1041, and English for any other. */
HaldenCaptionLanguage HaldenStrings_CaptionLanguage(uint32_t localeId);

/* One caption of a column, as wide text. */
const std::u16string &HaldenStrings_Caption(HaldenCaptionLanguage language,
                                            HaldenCaption caption);

/* The 23 captions of the locale's column, in table order. */
void GetIDECaptions(uint32_t localeId, std::u16string captions[CAPTION_COUNT]);

/*
 * The add-in's own string resources (English wording), added to the
 * process's string table when the module starts.
 */
void HaldenStrings_AddResources(void);

/* One string resource of a module's table: its id and its English text. */
struct HaldenStringRow {
   uint32_t id;
   const char *text;
};

/* Adds a module's table of string rows to the module's strings. */
void HaldenStrings_AddTable(std::span<const HaldenStringRow> rows);
