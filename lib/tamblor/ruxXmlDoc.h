/*
 * ruxXmlDoc.h --
 *
 *    XML object documents: the files behind virtual machine and team
 *    handles. Typed values are child elements of the document's root
 *    (or of nested container elements), addressed by key and a zero-based
 *    index among the elements of that name. Values are stored escaped
 *    ("&#xHH;" for every byte outside printable ASCII and the markup
 *    characters), so any byte survives a save and an open.
 *
 *    A document is reference counted (the opener holds the first
 *    reference). Its tree is not locked here: callers hold the owning
 *    handle's lock while they read or change it.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"

struct CryptoKey;
struct RuxXmlDoc;
typedef struct _xmlNode *RuxXmlNode;

/* Names of the document layout, chosen once for every file. */
extern const char *const ruxXmlRootNames[2];
extern const char ruxXmlVersionAttr[];
extern const char ruxXmlTypeAttr[];
extern const char ruxXmlTypeString[];
extern const char ruxXmlTypeInt[];
extern const char ruxXmlTypeContainer[];
extern const char ruxXmlIndent[];

/* Kinds of document: the handle types of virtual machines and teams. */
enum : int32_t { RUX_XMLDOC_KIND_VM = 3, RUX_XMLDOC_KIND_TEAM = 4 };

/* Modes of RuxXmlDoc_CheckAccess and RuxXmlDoc_CheckFile. */
enum : uint32_t { RUX_XMLDOC_ACCESS_READ = 1, RUX_XMLDOC_ACCESS_WRITE = 2 };

/*
 * Opens the document at path, through the encrypted-file layer when key
 * is given. 4 missing file, 13 not readable, 7 read or parse failure (or
 * a file too large), 2002 empty or invalid, 2 no memory, 3 missing out
 * argument or path.
 */
RuxError RuxXmlDoc_Open(const char *path, RuxXmlDoc **out, int32_t *kind, CryptoKey *key);
RuxError RuxXmlDoc_OpenPlain(const char *path, RuxXmlDoc **out, int32_t *kind);

/* A new empty document (and its file when path is given): 12 when the path exists. */
RuxError RuxXmlDoc_Create(const char *path, int32_t kind, RuxXmlDoc **out);

/* Replaces doc's tree by a deep copy of source's, taking its kind. */
RuxError RuxXmlDoc_CopyFrom(RuxXmlDoc *doc, const RuxXmlDoc *source);

RuxError RuxXmlDoc_Save(RuxXmlDoc *doc);
RuxError RuxXmlDoc_SaveEncrypted(RuxXmlDoc *doc, CryptoKey *key);

void RuxXmlDoc_AddRef(RuxXmlDoc *doc);
void RuxXmlDoc_Release(RuxXmlDoc *doc);

/* Deletes the file and forgets the path (later saves write nothing). */
RuxError RuxXmlDoc_DeleteFile(RuxXmlDoc *doc);

const char *RuxXmlDoc_GetPath(const RuxXmlDoc *doc);
int32_t RuxXmlDoc_GetVersion(const RuxXmlDoc *doc);
int32_t RuxXmlDoc_GetKind(const RuxXmlDoc *doc);

/*
 * Typed values. container NULL means the root. Reads: 2000 not found (a
 * negative index included), 2001 the element's type attribute names
 * another type; the string is new (free()). Integers parse with "%d"
 * (2002 when they do not).
 */
RuxError RuxXmlDoc_GetString(RuxXmlDoc *doc, RuxXmlNode container, const char *key,
                             int32_t index, char **out);
RuxError RuxXmlDoc_GetInt(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                          int32_t *out);
/* Replaces the element's text, or appends a new element (negative index, or none at it). */
RuxError RuxXmlDoc_SetString(RuxXmlDoc *doc, RuxXmlNode container, const char *key,
                             int32_t index, const char *text);
RuxError RuxXmlDoc_SetInt(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                          int32_t value);

RuxError RuxXmlDoc_FindContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key,
                                 int32_t index, RuxXmlNode *out);
/* Inserts before the key's element at index, or appends for -1 (2000 when none has it). */
RuxError RuxXmlDoc_AddContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key,
                                int32_t index, RuxXmlNode *out);
RuxError RuxXmlDoc_FindOrAddContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key,
                                      RuxXmlNode *out);

/* Child elements named key (0 when the container's type does not match). */
int32_t RuxXmlDoc_CountElements(RuxXmlDoc *doc, RuxXmlNode container, const char *key);
RuxError RuxXmlDoc_RemoveElements(RuxXmlDoc *doc, RuxXmlNode container, const char *key);
RuxError RuxXmlDoc_RemoveElement(RuxXmlDoc *doc, RuxXmlNode parent, const char *key,
                                 int32_t index);

/* False when the file's access test fails for mode (1 read, 2 write). */
bool RuxXmlDoc_CheckAccess(const char *path, uint32_t mode);
/* 0 (also without a document or path), 4 missing file, 13 not accessible. */
RuxError RuxXmlDoc_CheckFile(RuxXmlDoc *doc, uint32_t mode);

/* Value escaping and its inverse (new strings; free()). */
char *RuxXmlDoc_EscapeValue(const char *text);
char *RuxXmlDoc_UnescapeValue(const char *text);
