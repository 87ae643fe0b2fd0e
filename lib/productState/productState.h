/*
 * productState.h --
 *
 *    The product this program belongs to: name, version, build number,
 *    product code and capabilities, each a value the program may set at
 *    start (ProductState_Set) or a built-in default. Texts built from them
 *    (registry key, build string, full version, name and version) are made on first use and
 *    kept; every const char * returned stays valid for the life of the
 *    process, also across a later ProductState_Set.
 */
#pragma once

#include <cstdint>

const char *ProductState_GetName(void);
const char *ProductState_GetVersion(void);
uint32_t ProductState_GetBuildNumber(void);
uint32_t ProductState_GetProduct(void);
/*
 * Whether the product is of one of the kinds in mask (a bit in common);
 * answerWhenUnset when the product word is 0.
 */
bool ProductState_IsProduct(uint64_t mask, bool answerWhenUnset);
/* (capabilities widened with their sign) AND mask is not 0. */
bool ProductState_IsCapable(uint64_t mask);
/* The capability mask: the value last set, else the built-in default (1). */
int64_t ProductState_GetCapabilities(void);
/* Whether a build number was set (ProductState_Set) since the last reset. */
bool ProductState_IsBuildNumberSet(void);

/*
 * Sets every field; a NULL name or version keeps that field's current
 * value; the build number becomes set. Called by programs at start,
 * before other threads read the state.
 */
void ProductState_Set(uint32_t product, const char *name, const char *version,
                      uint32_t buildNumber, int64_t capabilities);

/* Every field back to its built-in default (texts already handed out stay valid). */
void ProductState_Reset(void);

/*
 * Applies a text of ProductState_Serialize's form through ProductState_Set:
 * every field whose key is present and whose value reads takes that
 * value, the others keep theirs. Returns the mask (PRODUCTSTATE_FLAG_*)
 * of the keys applied. A value that cannot be unescaped stops the process.
 */
uint32_t ProductState_Deserialize(const char *text);

/* "SOFTWARE\Pelqar, Inc.\<product name>" of the current name. */
const char *ProductState_GetRegistryKey(void);

/* The same for another product name, as a new string. */
char *ProductState_GetRegistryKeyFor(const char *productName);

/* "build-%05u" of the build number. */
const char *ProductState_GetBuildString(void);

/* "<version> <build string>". */
const char *ProductState_GetFullVersion(void);

/* "<name> <version>". */
const char *ProductState_GetNameVersion(void);

/* Bits of ProductState_Serialize's mask, in output order. */
enum {
   PRODUCTSTATE_FLAG_PRODUCT = 0x1,
   PRODUCTSTATE_FLAG_NAME = 0x2,
   PRODUCTSTATE_FLAG_VERSION = 0x4,
   PRODUCTSTATE_FLAG_BUILDNUMBER = 0x8,
   PRODUCTSTATE_FLAG_CAPABILITIES = 0x10,
};

/*
 * The selected fields as "key=value;" pairs (product, name, version,
 * buildnumber, capabilities), a new string. Text values have ';' and '#'
 * escaped as '#' and two upper-case hex digits.
 */
char *ProductState_Serialize(uint32_t mask);
