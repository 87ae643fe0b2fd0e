/*
 * ruxLocator.h --
 *
 *    The device locator: the record that names a host device (typically a
 *    USB device) and its one-line text form, which the automation client
 *    reads from and writes into a machine's configuration and the VM
 *    process uses for its devices.
 *
 *    Text forms:
 *      short form  "VID" or "VID:PID" (C notation numbers 0-65535, no
 *                  space before either): the two identifying numbers;
 *      key form    "key:value" pairs separated by white space; spaces may
 *                  stand around the ':'; in a value a backslash makes the
 *                  next character literal. The keys are the RUXLOC_KEY_*
 *                  names below, the flag names those of the three tables
 *                  (RuxLocator_*Names).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The keys of the key form. */
#define RUXLOC_KEY_VENDOR "vid"          /* first identifying number, hexadecimal */
#define RUXLOC_KEY_PRODUCT "pid"         /* second identifying number, hexadecimal */
#define RUXLOC_KEY_INFO "info"           /* the info word (selector 4), hexadecimal */
#define RUXLOC_KEY_NAME "name"
#define RUXLOC_KEY_HOST "host"
#define RUXLOC_KEY_PATH "path"           /* "1/2/3": up to 7 components 0-15 */
#define RUXLOC_KEY_FAMILY "family"       /* family names */
#define RUXLOC_KEY_SPEED "speed"         /* speed-class names */
#define RUXLOC_KEY_AUTOCLEAN "autoclean" /* decimal: flag bit 0 */
#define RUXLOC_KEY_KIND "deviceKind"     /* selector names: flag bits 4-6 */
/* The path text written for the invalid path (component count 15). */
#define RUXLOC_INVALID_PATH "invalid"

constexpr size_t RUXLOC_TEXT_FIELD = 256;
constexpr uint32_t RUXLOC_PATH_MAX_COMPONENTS = 7;
constexpr uint32_t RUXLOC_PATH_INVALID = 15;
constexpr uint32_t RUXLOC_FLAG_AUTOCLEAN = 1u << 0;
constexpr uint32_t RUXLOC_KIND_SHIFT = 4;
constexpr uint32_t RUXLOC_KIND_MASK = 0x70;
constexpr uint32_t RUXLOC_KIND_VIRTUAL = 4;

/* The record, 544 bytes as the USB layers keep it. */
struct RuxDeviceLocator {
   char name[RUXLOC_TEXT_FIELD];   /* at most 255 characters */
   uint32_t speeds;                /* OR of speed-class values */
   uint32_t families;              /* OR of family values */
   uint64_t id;                    /* (info << 32) | (vid << 16) | pid */
   uint32_t path;                  /* count in bits 0-3, then 4 bits per component */
   uint32_t attachment;            /* not carried by the text */
   uint32_t flags;                 /* RUXLOC_FLAG_AUTOCLEAN, kind in bits 4-6 */
   uint32_t familyWord;            /* not carried by the text */
   char host[RUXLOC_TEXT_FIELD];   /* at most 255 characters */
};
static_assert(sizeof(RuxDeviceLocator) == 544, "the locator record");

/* One row of a name table; a row whose name is NULL ends it. */
struct RuxLocatorName {
   uint32_t value;
   const char *name;
};
extern const RuxLocatorName RuxLocator_SpeedNames[];
extern const RuxLocatorName RuxLocator_FamilyNames[];
extern const RuxLocatorName RuxLocator_KindNames[];

/*
 * Parses text (changed in place) into *out, which is zero-filled first and
 * keeps what was parsed before a failure. True when the whole text was
 * parsed: an unknown key, a name outside its table, a number that does
 * not take the whole value, a bad path or a pair without ':', key or value
 * fails.
 */
bool RuxClient_ParseLocator(char *text, RuxDeviceLocator *out);
/* The same over a copy of text. */
bool RuxClient_ParseLocatorConst(const char *text, RuxDeviceLocator *out);

/* The key form of the locator in a new text (free()); a zero locator gives "". */
char *RuxClient_FormatLocator(const RuxDeviceLocator *locator);
/*
 * The text of the locator reduced to its place: path, kind bits, host and,
 * when the kind is exactly 4, the identifier. A new text (free()).
 */
char *RuxClient_FormatLocatorPlace(const RuxDeviceLocator *locator);
