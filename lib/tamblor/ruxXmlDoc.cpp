/*
 * ruxXmlDoc.cpp --
 *
 *    The document store behind virtual machine and team handles: opening
 *    plain or encrypted files into a libxml2 tree, typed element values
 *    and containers, removal that keeps the indentation tidy, saving, the
 *    escaping that keeps any byte of a value safe, and the file checks.
 */
#include "tamblor/ruxXmlDoc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "file/encFile.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/escape.h"
#include "platform/platAccessControl.h"
#include "platform/platError.h"
#include "unicode/unicode.h"

// New documents get the first name as their root; both are accepted, in upper or lower case, when
// a file is opened or a tree is copied in.
const char *const ruxXmlRootNames[2] = {"PelqarObject", "Object"};
const char ruxXmlVersionAttr[] = "version";
const char ruxXmlTypeAttr[] = "type";
const char ruxXmlTypeString[] = "string";
const char ruxXmlTypeInt[] = "int";
const char ruxXmlTypeContainer[] = "container";
const char ruxXmlIndent[] = "\n";

// Owns the path and the tree; root and top point into the tree and die with it. A NULL path marks
// a document that lives in memory only, for which saving and file checks succeed without doing
// anything. top is the container used when a caller names none, and is NULL after
// RuxXmlDoc_CopyFrom refused a root.
struct RuxXmlDoc {
   std::atomic<int32_t> refCount{1};
   char *path = nullptr;
   int32_t version = 0;
   int32_t kind = 0;
   xmlDocPtr tree = nullptr;
   xmlNodePtr root = nullptr;
   xmlNodePtr top = nullptr;
};

namespace {

const char kVMElement[] = "VM";
const char kTeamElement[] = "VMTeam";
const char kXmlVersionText[] = "1.0";
// The two limits are tested differently: an encrypted file may have exactly 10485760 bytes, while
// a plain file must stay below its limit, so 2147483647 bytes is the largest size accepted.
const uint64_t kMaxEncryptedSize = 10485760;
const uint64_t kMaxPlainSize = 1ull << 31;

bool ruxXmlReady = false;

void
RuxXmlSilentErrors(void *, const char *, ...)
{
}

// Both ways to make a document, opening and creating, call this first. The empty handler replaces
// libxml2's default one, which prints to stderr; parse failures are reported through the returned
// error and the log instead.
void
RuxXmlSetUp(void)
{
   if (ruxXmlReady) {
      return;
   }
   ruxXmlReady = true;
   xmlCheckVersion(20627);
   xmlSetGenericErrorFunc(nullptr, RuxXmlSilentErrors);
}

// Line feed and carriage return count as ordinary characters, while tab, 0x7F and every byte above
// it are special. Callers that handle whole files must narrow this further, because the markup
// characters are special here too.
bool
RuxXmlIsSpecial(unsigned char c)
{
   if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') {
      return true;
   }
   return !((c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r');
}

// Writes exactly two upper-case digits, so an entity has six characters: '<' (0x3C) becomes
// "&#x3C;". RuxXmlUnescape and the cut in RuxXmlEscapeFileText rely on this fixed length.
void
RuxXmlAppendEntity(std::string *out, unsigned char c)
{
   static const char hex[] = "0123456789ABCDEF";
   out->append("&#x");
   out->push_back(hex[c >> 4]);
   out->push_back(hex[c & 15]);
   out->push_back(';');
}

/* The file text made safe for the parser: control and high bytes become entities. */
std::string
RuxXmlEscapeFileText(const unsigned char *text, size_t length)
{
   std::string out;
   out.reserve(length + length / 8);
   for (size_t i = 0; i < length; i++) {
      unsigned char c = text[i];
      // The range test lets '<', '>', '&' and the quotes through, since in file text they are the
      // markup itself. Line ends are not special and pass too.
      if (RuxXmlIsSpecial(c) && (c < 0x20 || c > 0x7F)) {
         /*
          * XML refuses character references to control characters other
          * than tab: those are kept as the value escaping's text, which
          * reading a value turns back into the byte.
          */
         if (c < 0x20 && c != '\t') {
            // For byte 0x01 the output gets "&amp;" and then "&#x01;"; the erase removes the
            // second '&', which leaves "&amp;#x01;". The parser turns that into the text "&#x01;",
            // and RuxXmlUnescape into the byte.
            out.append("&amp;");
            RuxXmlAppendEntity(&out, c);
            out.erase(out.size() - 6, 1); /* "&amp;" "#xHH;" */
            continue;
         }
         RuxXmlAppendEntity(&out, c);
      } else {
         out.push_back((char)c);
      }
   }
   return out;
}

// Lower-case digits are refused, matching the writer. "&#x3c;" is therefore not taken as an escape
// and stays in the value as plain text.
int
RuxXmlHexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

bool
RuxXmlMatchEntity(const char *p, const char *name)
{
   size_t n = strlen(name);
   return strncasecmp(p, name, n) == 0;
}

/* The value made valid UTF-8: converted from the code page, else escaped. */
char *
RuxXmlMakeUtf8(std::string value)
{
   // The result is allocated, and its owner has to free it. Bytes that are valid neither as UTF-8
   // nor in the code page are still not an error: the value is then kept in escaped form. NULL is
   // left for a failed allocation.
   if (Unicode_IsBufferValid(value.data(), (UnicodeIndex)value.size(), STRING_ENCODING_UTF8)) {
      return strdup(value.c_str());
   }
   Log_Message("RuxXmlDoc: a value is not valid UTF-8; converting it from the code page.\n");
   if (Unicode_IsBufferValid(value.data(), (UnicodeIndex)value.size(),
                             STRING_ENCODING_DEFAULT)) {
      Unicode converted =
         Unicode_AllocWithLength(value.data(), (UnicodeIndex)value.size(), STRING_ENCODING_DEFAULT);
      if (converted != nullptr) {
         return converted;
      }
   }
   int table[256];
   for (int c = 0; c < 256; c++) {
      // Printable ASCII stays readable. The backslash is marked as well, because it begins the
      // escapes, and a literal one could not be told from them otherwise.
      table[c] = (c < 0x20 || c > 0x7E || c == '\\') ? 1 : 0;
   }
   char *escaped = Escape_Encode("\\x", table, value.data(), value.size(), nullptr);
   Log_Message("RuxXmlDoc: the value is kept as \"%s\".\n", escaped ? escaped : "");
   return escaped;
}

// Accepts NULL, so loops over siblings end at the list's edge without a test of their own. A CDATA
// section is content even when it is blank, since its node type differs.
bool
RuxXmlIsIndent(xmlNodePtr node)
{
   return node != nullptr && node->type == XML_TEXT_NODE && xmlIsBlankNode(node);
}

bool
RuxXmlNameIs(xmlNodePtr node, const char *name)
{
   return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

/* 0 when the element's type attribute is absent or is type; else 2001. */
RuxError
RuxXmlCheckType(xmlNodePtr node, const char *type)
{
   if (type == nullptr) {
      return RUX_OK;
   }
   xmlChar *attr = xmlGetProp(node, BAD_CAST ruxXmlTypeAttr);
   // An element without the attribute fits every type. RuxXmlDoc_AddContainer depends on this: it
   // writes no type attribute, and its elements must still pass as containers.
   if (attr == nullptr) {
      return RUX_OK;
   }
   bool same = xmlStrcmp(attr, BAD_CAST type) == 0;
   xmlFree(attr);
   return same ? RUX_OK : RUX_E_TYPE_MISMATCH;
}

/* The container to work in: the root for none, after checking the given one's type. */
RuxError
RuxXmlParent(RuxXmlDoc *doc, RuxXmlNode container, xmlNodePtr *out)
{
   if (container == nullptr) {
      *out = doc->top;
      return doc->top != nullptr ? RUX_OK : RUX_E_FAIL;
   }
   *out = container;
   return RuxXmlCheckType(container, ruxXmlTypeContainer);
}

// index counts only the elements named key, from 0. Among the children A, B, A, key A with index 1
// gives the third child. If the element at that index has another type, the search ends with the
// mismatch and does not look for a later one that fits.
RuxError
RuxXmlFind(xmlNodePtr parent, const char *key, int32_t index, const char *type, xmlNodePtr *out)
{
   *out = nullptr;
   if (index < 0 || key == nullptr) {
      return RUX_E_NOT_FOUND;
   }
   int32_t seen = 0;
   for (xmlNodePtr n = parent->children; n != nullptr; n = n->next) {
      if (!RuxXmlNameIs(n, key)) {
         continue;
      }
      if (seen++ == index) {
         RuxError err = RuxXmlCheckType(n, type);
         if (err == RUX_OK) {
            *out = n;
         }
         return err;
      }
   }
   return RUX_E_NOT_FOUND;
}

// The new element belongs to no parent yet, so the caller must link it or free it. With a NULL
// type the attribute is left out.
xmlNodePtr
RuxXmlNewElement(RuxXmlDoc *doc, const char *key, const char *type)
{
   xmlNodePtr el = xmlNewDocNode(doc->tree, nullptr, BAD_CAST key, nullptr);
   if (el != nullptr && type != nullptr &&
       xmlSetProp(el, BAD_CAST ruxXmlTypeAttr, BAD_CAST type) == nullptr) {
      xmlFreeNode(el);
      return nullptr;
   }
   return el;
}

/* Appends el to parent after an indentation node (when the last child is none). */
xmlNodePtr
RuxXmlAppend(RuxXmlDoc *doc, xmlNodePtr parent, xmlNodePtr el)
{
   // A parent without children has no last child and also gets the line break. After an append the
   // last child is the element itself, so the next append starts a new line again.
   if (!RuxXmlIsIndent(parent->last)) {
      xmlNodePtr indent = xmlNewDocText(doc->tree, BAD_CAST ruxXmlIndent);
      if (indent != nullptr) {
         xmlAddChild(parent, indent);
      }
   }
   return xmlAddChild(parent, el);
}

/* Unlinks and frees el, keeping at most one indentation node around it. */
void
RuxXmlRemoveNode(xmlNodePtr el)
{
   // One blank node survives, preferably the one after el. For "\n" el "\n" the second is kept and
   // the first is freed. When el is the last child, the first is kept, and the next RuxXmlAppend
   // finds it and adds none. The neighbour is read before a node is freed, as the freed node's
   // links are gone.
   bool found = false;
   for (xmlNodePtr n = el->next; RuxXmlIsIndent(n);) {
      xmlNodePtr next = n->next;
      if (found) {
         xmlUnlinkNode(n);
         xmlFreeNode(n);
      }
      found = true;
      n = next;
   }
   for (xmlNodePtr n = el->prev; RuxXmlIsIndent(n);) {
      xmlNodePtr prev = n->prev;
      if (found) {
         xmlUnlinkNode(n);
         xmlFreeNode(n);
      }
      found = true;
      n = prev;
   }
   xmlUnlinkNode(el);
   xmlFreeNode(el);
}

/* Finds the root, the top element, the version and the kind. */
RuxError
RuxXmlValidate(RuxXmlDoc *doc)
{
   xmlNodePtr root = xmlDocGetRootElement(doc->tree);
   if (root == nullptr || (xmlStrcasecmp(root->name, BAD_CAST ruxXmlRootNames[0]) != 0 &&
                           xmlStrcasecmp(root->name, BAD_CAST ruxXmlRootNames[1]) != 0)) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_XML, "\"%s\" has no object root", doc->path);
   }
   doc->root = root;
   doc->top = root;
   // A root without a version attribute counts as version 1. Documents from RuxXmlDoc_Create
   // depend on it, because no attribute is written for them.
   doc->version = 1;
   xmlChar *version = xmlGetProp(root, BAD_CAST ruxXmlVersionAttr);
   if (version != nullptr) {
      char *end = nullptr;
      long v = strtol((const char *)version, &end, 10);
      // The whole attribute must be a number: "1x" fails because end stops at 'x', and an empty
      // text fails because end does not move. Only 0 and 1 are accepted. The result is taken
      // before xmlFree, since end points into the freed text.
      bool ok = end != (char *)version && *end == '\0' && v >= 0 && v <= 1;
      xmlFree(version);
      if (!ok) {
         return RUX_LOG_ERROR_MSG(RUX_E_INVALID_XML, "\"%s\" has a bad version", doc->path);
      }
      doc->version = (int32_t)v;
   }
   // The first VM or VMTeam element directly below the root decides the kind. These two names are
   // compared with exact case, unlike the root's name, and a document with neither is refused.
   for (xmlNodePtr n = root->children; n != nullptr; n = n->next) {
      if (RuxXmlNameIs(n, kVMElement)) {
         doc->kind = RUX_XMLDOC_KIND_VM;
         return RUX_OK;
      }
      if (RuxXmlNameIs(n, kTeamElement)) {
         doc->kind = RUX_XMLDOC_KIND_TEAM;
         return RUX_OK;
      }
   }
   return RUX_LOG_ERROR_MSG(RUX_E_INVALID_XML, "\"%s\" names no object kind", doc->path);
}

// The reference count starts at 1, which is the creator's reference. path is copied, so the caller
// keeps its own string. Until the record is handed out, failures free it directly instead of
// releasing it.
RuxXmlDoc *
RuxXmlNewRecord(const char *path)
{
   RuxXmlDoc *doc = new (std::nothrow) RuxXmlDoc;
   if (doc == nullptr) {
      return nullptr;
   }
   if (path != nullptr && (doc->path = strdup(path)) == nullptr) {
      delete doc;
      return nullptr;
   }
   return doc;
}

void
RuxXmlFreeRecord(RuxXmlDoc *doc)
{
   if (doc->tree != nullptr) {
      xmlFreeDoc(doc->tree);
   }
   free(doc->path);
   delete doc;
}

RuxError
RuxXmlReadEncrypted(const char *path, CryptoKey *key, std::string *text)
{
   EncFile *file = nullptr;
   int err = EncFile_OpenEx(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key);
   if (err != 0) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot open \"%s\": %s", path,
                               EncFile_ErrorText(err));
   }
   RuxError result = RUX_OK;
   uint64_t size = EncFile_GetSize(file);
   // Tested before the buffer is sized, so that a failed size query or a huge file never leads to
   // a huge allocation.
   if (size == UINT64_MAX || size > kMaxEncryptedSize) {
      result = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "\"%s\" is too large", path);
   } else {
      text->resize(size);
      size_t done = 0;
      err = size == 0 ? 0 : EncFile_Read(file, text->data(), size, &done);
      // A short read counts as a failure even when the call reports none, because half a document
      // must not reach the parser. The file is closed on this way out as well.
      if (err != 0 || done != size) {
         result = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot read \"%s\": %s", path,
                                    EncFile_ErrorText(err));
      }
   }
   EncFile_Close(file);
   return result;
}

RuxError
RuxXmlReadPlain(const char *path, std::string *text)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   FileIOResult res = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (res != FILEIO_SUCCESS) {
      return RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot open \"%s\": %s", path,
                               FileIO_MsgError(res));
   }
   RuxError result = RUX_OK;
   int64_t size = FileIO_GetSize(&fd);
   if (size < 0 || (uint64_t)size >= kMaxPlainSize) {
      result = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot size \"%s\"", path);
   } else {
      text->resize((size_t)size);
      res = size == 0 ? FILEIO_SUCCESS : FileIO_ReadFull(&fd, text->data(), (size_t)size, nullptr);
      if (res != FILEIO_SUCCESS) {
         result = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot read \"%s\": %s", path,
                                    FileIO_MsgError(res));
      }
   }
   FileIO_CloseDescriptor(&fd);
   return result;
}

// A macro, because the return has to leave the calling function; it therefore fits only functions
// that return RuxError. The do/while makes it a single statement.
#define RUX_XML_NEED_DOC(doc)                                                        \
   do {                                                                               \
      if ((doc) == nullptr || (doc)->tree == nullptr) {                               \
         return RUX_LOG_ERROR(RUX_E_FAIL);                                            \
      }                                                                               \
   } while (0)

}  // namespace

RuxError
RuxXmlDoc_Open(const char *path, RuxXmlDoc **out, int32_t *kind, CryptoKey *key)
{
   if (out == nullptr || path == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   RuxXmlSetUp();
   // Existence is tested before access, so a caller can tell a missing file from one that may not
   // be read.
   if (!File_PathExists(path)) {
      return RUX_E_FILE_NOT_FOUND;
   }
   if (!RuxXmlDoc_CheckAccess(path, RUX_XMLDOC_ACCESS_READ)) {
      return RUX_E_FILE_ACCESS_ERROR;
   }
   RuxXmlDoc *doc = RuxXmlNewRecord(path);
   if (doc == nullptr) {
      return RUX_E_OUT_OF_MEMORY;
   }
   std::string raw;
   RuxError err = key != nullptr ? RuxXmlReadEncrypted(path, key, &raw)
                                 : RuxXmlReadPlain(path, &raw);
   if (err == RUX_OK && raw.empty()) {
      err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_XML, "\"%s\" is empty", path);
   }
   if (err == RUX_OK) {
      // Text ends at the first zero byte; whatever follows it is ignored. A file that starts with
      // a zero byte is not empty in raw but gives an empty text, which is why emptiness is tested
      // a second time below.
      std::string text = RuxXmlEscapeFileText((const unsigned char *)raw.data(),
                                              strnlen(raw.data(), raw.size()));
      if (text.empty()) {
         err = RUX_LOG_ERROR_MSG(RUX_E_INVALID_XML, "\"%s\" is empty", path);
      } else {
         // XML_PARSE_NONET keeps the parser from fetching anything over the network that the
         // document refers to.
         doc->tree = xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr,
                                   XML_PARSE_NONET);
         if (doc->tree == nullptr) {
            err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot parse \"%s\"", path);
         } else {
            err = RuxXmlValidate(doc);
         }
      }
   }
   // One exit for all failures: it frees the record with the tree as far as it was built. *out is
   // still NULL here, and *kind is not written.
   if (err != RUX_OK) {
      RuxXmlFreeRecord(doc);
      return err;
   }
   if (kind != nullptr) {
      *kind = doc->kind;
   }
   *out = doc;
   return RUX_OK;
}

RuxError
RuxXmlDoc_OpenPlain(const char *path, RuxXmlDoc **out, int32_t *kind)
{
   return RuxXmlDoc_Open(path, out, kind, nullptr);
}

// Without a path the document exists in memory only. With one, the file is made at once but stays
// empty until the first save, and RuxXmlDoc_Open refuses an empty file. kind is stored in the
// record only; a saved document can be opened again once its root holds a VM or VMTeam element.
RuxError
RuxXmlDoc_Create(const char *path, int32_t kind, RuxXmlDoc **out)
{
   if (out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   RuxXmlSetUp();
   if (path != nullptr && File_PathExists(path)) {
      return RUX_E_FILE_ALREADY_EXISTS;
   }
   RuxXmlDoc *doc = RuxXmlNewRecord(path);
   if (doc == nullptr) {
      return RUX_E_OUT_OF_MEMORY;
   }
   doc->version = 1;
   doc->kind = kind;
   if (path != nullptr) {
      std::string dir(path);
      size_t slash = dir.find_last_of("/\\");
      // For "/a/b/x" the directory is "/a/b". A slash at position 0 means the root directory,
      // which needs no creating. The outcome of making the directories is not examined here; if
      // they are missing, creating the file reports it.
      if (slash != std::string::npos && slash > 0) {
         dir.resize(slash);
         if (!File_PathExists(dir.c_str())) {
            File_CreateDirHierarchy(dir.c_str());
         }
      }
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      FileIOResult res = FileIO_Create(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                       FILEIO_OPEN_CREATE_SAFE, 0600);
      if (res != FILEIO_SUCCESS) {
         RuxXmlFreeRecord(doc);
         return RUX_LOG_ERROR_MSG(RuxError_FromFileIO(res), "cannot create \"%s\": %s", path,
                                  FileIO_MsgError(res));
      }
      FileIO_CloseDescriptor(&fd);
   }
   doc->tree = xmlNewDoc(BAD_CAST kXmlVersionText);
   if (doc->tree == nullptr) {
      RuxXmlFreeRecord(doc);
      return RUX_LOG_ERROR(RUX_E_FILE_ERROR);
   }
   xmlNodePtr root = xmlNewDocNode(doc->tree, nullptr, BAD_CAST ruxXmlRootNames[0], nullptr);
   if (root == nullptr) {
      RuxXmlFreeRecord(doc);
      return RUX_E_OUT_OF_MEMORY;
   }
   // From here the tree owns the root element, so freeing the record frees both.
   xmlDocSetRootElement(doc->tree, root);
   doc->root = root;
   doc->top = root;
   *out = doc;
   return RUX_OK;
}

RuxError
RuxXmlDoc_CopyFrom(RuxXmlDoc *doc, const RuxXmlDoc *source)
{
   if (doc == nullptr || source == nullptr || source->tree == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   // The copy is made before the old tree is freed. A failed copy thus leaves doc as it was, and
   // passing the same document as doc and source works too. The path is not copied: doc keeps
   // saving to its own file.
   xmlDocPtr copy = xmlCopyDoc(source->tree, 1);
   if (copy == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   if (doc->tree != nullptr) {
      xmlFreeDoc(doc->tree);
   }
   // Nodes that callers got from the old tree are invalid from here on and have to be looked up
   // again.
   doc->tree = copy;
   doc->kind = source->kind;
   doc->root = xmlDocGetRootElement(copy);
   // Stays NULL when the root is refused below. The new tree is in place by then, and calls that
   // name no container fail with RUX_E_FAIL.
   doc->top = nullptr;
   if (doc->root == nullptr ||
       (xmlStrcasecmp(doc->root->name, BAD_CAST ruxXmlRootNames[0]) != 0 &&
        xmlStrcasecmp(doc->root->name, BAD_CAST ruxXmlRootNames[1]) != 0)) {
      return RUX_LOG_ERROR(RUX_E_INVALID_XML);
   }
   doc->top = doc->root;
   return RUX_OK;
}

namespace {

RuxError
RuxXmlSave(RuxXmlDoc *doc, CryptoKey *key, bool encrypted)
{
   RUX_XML_NEED_DOC(doc);
   if (doc->path == nullptr) {
      return RUX_OK;
   }
   // Requires the file to exist already, so a save does not bring back a file that was deleted
   // from outside; it returns RUX_E_FILE_NOT_FOUND.
   RuxError err = RuxXmlDoc_CheckFile(doc, RUX_XMLDOC_ACCESS_WRITE);
   if (err != RUX_OK) {
      return err;
   }
   xmlChar *buffer = nullptr;
   int size = 0;
   // The whole text is built in memory before the file is opened, because opening empties it. When
   // building the text fails, the file still has its old content.
   xmlDocDumpFormatMemory(doc->tree, &buffer, &size, 1);
   if (buffer == nullptr) {
      return RUX_LOG_ERROR(RUX_E_FAIL);
   }
   if (encrypted) {
      EncFile *file = nullptr;
      int rc = EncFile_OpenEx(&file, doc->path, FILEIO_OPEN_ACCESS_WRITE,
                              FILEIO_OPEN_CREATE_EMPTY, 0600, key);
      if (rc != 0) {
         err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot open \"%s\": %s", doc->path,
                                 EncFile_ErrorText(rc));
      } else {
         size_t done = 0;
         rc = EncFile_Write(file, buffer, (size_t)size, &done);
         if (rc != 0 || done != (size_t)size) {
            err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot write \"%s\": %s", doc->path,
                                    EncFile_ErrorText(rc));
         }
         // Closing can fail on its own, so its result counts too, but an earlier write error is
         // kept as the one to report.
         rc = EncFile_Close(file);
         if (rc != 0 && err == RUX_OK) {
            err = RUX_LOG_ERROR_MSG(RUX_E_FILE_ERROR, "cannot close \"%s\": %s", doc->path,
                                    EncFile_ErrorText(rc));
         }
      }
   } else {
      FileIODescriptor fd;
      FileIO_InitDescriptor(&fd);
      FileIOResult res = FileIO_Open(&fd, doc->path,
                                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_OPEN_EMPTY);
      if (res != FILEIO_SUCCESS) {
         err = RUX_LOG_ERROR_MSG(RuxError_FromFileIO(res), "cannot open \"%s\": %s", doc->path,
                                 FileIO_MsgError(res));
      } else {
         res = FileIO_Write(&fd, buffer, (size_t)size, nullptr);
         if (res != FILEIO_SUCCESS) {
            err = RUX_LOG_ERROR_MSG(RuxError_FromFileIO(res), "cannot write \"%s\": %s",
                                    doc->path, FileIO_MsgError(res));
         }
         if (FileIO_CloseDescriptor(&fd)) {
            // Read before the log call, which could change the last system error.
            uint32_t sys = PlatError_GetLast();
            Log_Message("RuxXmlDoc: closing \"%s\" failed (error %u).\n", doc->path,
                        (unsigned)sys);
            if (err == RUX_OK) {
               err = RUX_E_FILE_ERROR;
            }
         }
      }
   }
   xmlFree(buffer);
   return err;
}

}  // namespace

RuxError
RuxXmlDoc_Save(RuxXmlDoc *doc)
{
   return RuxXmlSave(doc, nullptr, false);
}

RuxError
RuxXmlDoc_SaveEncrypted(RuxXmlDoc *doc, CryptoKey *key)
{
   return RuxXmlSave(doc, key, true);
}

// Only the count is atomic. The code here takes no lock for the tree, so holders of several
// references have to order their reads and changes themselves.
void
RuxXmlDoc_AddRef(RuxXmlDoc *doc)
{
   if (doc != nullptr) {
      doc->refCount.fetch_add(1);
   }
}

void
RuxXmlDoc_Release(RuxXmlDoc *doc)
{
   // fetch_sub returns the count before the subtraction, so 1 means that this was the last
   // reference. With two holders the first call sees 2 and only the second one frees.
   if (doc != nullptr && doc->refCount.fetch_sub(1) == 1) {
      RuxXmlFreeRecord(doc);
   }
}

RuxError
RuxXmlDoc_DeleteFile(RuxXmlDoc *doc)
{
   if (doc == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   if (doc->path != nullptr) {
      if (File_DeletePath(doc->path) != 0) {
         return RUX_LOG_ERROR_MSG(RUX_E_FAIL, "cannot delete \"%s\"", doc->path);
      }
      // With the path gone the document goes on in memory: its values stay readable, and later
      // saves return RUX_OK without writing. Pointers from RuxXmlDoc_GetPath are invalid after
      // this. A failed deletion keeps the path.
      free(doc->path);
      doc->path = nullptr;
   }
   return RUX_OK;
}

// The string belongs to the document and lasts until its file is deleted or its last reference is
// released. NULL also stands for a document in memory only.
const char *
RuxXmlDoc_GetPath(const RuxXmlDoc *doc)
{
   return doc != nullptr ? doc->path : nullptr;
}

int32_t
RuxXmlDoc_GetVersion(const RuxXmlDoc *doc)
{
   return doc != nullptr ? doc->version : 0;
}

int32_t
RuxXmlDoc_GetKind(const RuxXmlDoc *doc)
{
   return doc != nullptr ? doc->kind : 0;
}

// Works byte by byte: "a<b" gives "a&#x3C;b", and the UTF-8 bytes C3 A9 give "&#xC3;&#xA9;". The
// '&' of the value is escaped too, so each '&' in the result begins an entity. The caller frees
// the result.
char *
RuxXmlDoc_EscapeValue(const char *text)
{
   if (text == nullptr) {
      return nullptr;
   }
   std::string out;
   for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) {
      if (RuxXmlIsSpecial(*p)) {
         RuxXmlAppendEntity(&out, *p);
      } else {
         out.push_back((char)*p);
      }
   }
   return strdup(out.c_str());
}

namespace {

// One pass from left to right that never reads its own output again, so a value holding "&amp;"
// survives: escaped it is "&#x26;amp;", and here it becomes "&amp;" and not "&". An incomplete or
// unknown entity is copied as it stands.
std::string
RuxXmlUnescape(const char *text)
{
   std::string out;
   for (const char *p = text; *p != '\0';) {
      if (p[0] == '&' && p[1] == '#' && (p[2] == 'x' || p[2] == 'X')) {
         int hi = RuxXmlHexDigit(p[3]);
         // The second digit is read only after a valid first one, and the semicolon only after
         // both, so text that ends in the middle of an entity is not read past its end.
         int lo = hi < 0 ? -1 : RuxXmlHexDigit(p[4]);
         if (lo >= 0 && p[5] == ';') {
            out.push_back((char)(hi << 4 | lo));
            p += 6;
            continue;
         }
      }
      if (*p == '&') {
         if (RuxXmlMatchEntity(p, "&lt;")) {
            out.push_back('<');
            p += 4;
            continue;
         }
         if (RuxXmlMatchEntity(p, "&gt;")) {
            out.push_back('>');
            p += 4;
            continue;
         }
         if (RuxXmlMatchEntity(p, "&amp;")) {
            out.push_back('&');
            p += 5;
            continue;
         }
      }
      out.push_back(*p++);
   }
   return out;
}

}  // namespace

char *
RuxXmlDoc_UnescapeValue(const char *text)
{
   return text != nullptr ? strdup(RuxXmlUnescape(text).c_str()) : nullptr;
}

namespace {

/* The unescaped text of the element of key at index, checked against type. */
RuxError
RuxXmlValueText(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                const char *type, std::string *text)
{
   xmlNodePtr parent = nullptr;
   RuxError err = RuxXmlParent(doc, container, &parent);
   xmlNodePtr el = nullptr;
   if (err == RUX_OK) {
      err = RuxXmlFind(parent, key, index, type, &el);
   }
   if (err != RUX_OK) {
      return err;
   }
   // An element without text gives an empty value and not an error. Only the first text or CDATA
   // child counts: "a<!--x-->b" reads as "a".
   const char *raw = "";
   for (xmlNodePtr n = el->children; n != nullptr; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
         if (n->content != nullptr) {
            raw = (const char *)n->content;
         }
         break;
      }
   }
   *text = RuxXmlUnescape(raw);
   return RUX_OK;
}

}  // namespace

// On success the caller frees *out; on failure it is NULL. The element may be of type string or
// have no type at all, while one marked int gives RUX_E_TYPE_MISMATCH.
RuxError
RuxXmlDoc_GetString(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                    char **out)
{
   RUX_XML_NEED_DOC(doc);
   if (out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   std::string text;
   RuxError err = RuxXmlValueText(doc, container, key, index, ruxXmlTypeString, &text);
   if (err != RUX_OK) {
      return err;
   }
   *out = RuxXmlMakeUtf8(std::move(text));
   return *out != nullptr ? RUX_OK : RUX_E_OUT_OF_MEMORY;
}

RuxError
RuxXmlDoc_GetInt(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                 int32_t *out)
{
   RUX_XML_NEED_DOC(doc);
   if (out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   std::string text;
   RuxError err = RuxXmlValueText(doc, container, key, index, ruxXmlTypeInt, &text);
   if (err != RUX_OK) {
      return err;
   }
   int parsed = 0;
   // A leading number is enough: "42abc" gives 42, while "abc" gives RUX_E_INVALID_XML. *out is
   // written only on success, so a default that the caller put there survives a failure.
   if (sscanf(text.c_str(), "%d", &parsed) != 1) {
      return RUX_E_INVALID_XML;
   }
   *out = parsed;
   return RUX_OK;
}

namespace {

RuxError
RuxXmlSet(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
          const char *text, const char *type)
{
   RUX_XML_NEED_DOC(doc);
   if (key == nullptr || text == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   // The text is stored in escaped form in the tree as well, not just in the file. Readers can
   // therefore unescape the same way whether the value was just set or came from a file.
   char *escaped = RuxXmlDoc_EscapeValue(text);
   if (escaped == nullptr) {
      return RUX_E_OUT_OF_MEMORY;
   }
   xmlNodePtr parent = nullptr;
   RuxError err = RuxXmlParent(doc, container, &parent);
   xmlNodePtr el = nullptr;
   // An index that exists is replaced, any other adds a new element at the end. With one "name"
   // present, index 0 replaces it, and index 5 or -1 makes a second one, whose index is 1. An
   // element of another type is left untouched and ends the call with the mismatch.
   if (err == RUX_OK && index >= 0) {
      err = RuxXmlFind(parent, key, index, type, &el);
      if (err == RUX_E_NOT_FOUND) {
         err = RUX_OK;
      } else if (err == RUX_OK) {
         // The old children must go first: libxml2 joins neighbouring text nodes when one is
         // added, so "before" followed by "after" would read as "beforeafter". Child elements are
         // removed as well.
         while (el->children != nullptr) {
            xmlNodePtr child = el->children;
            xmlUnlinkNode(child);
            xmlFreeNode(child);
         }
      }
   }
   if (err == RUX_OK && el == nullptr) {
      el = RuxXmlNewElement(doc, key, type);
      if (el == nullptr) {
         err = RUX_E_NOT_FOUND;
      } else {
         RuxXmlAppend(doc, parent, el);
      }
   }
   if (err == RUX_OK) {
      // xmlNewDocText takes the string literally. Its '&' is written as "&amp;" on saving and
      // comes back as '&' on parsing, which restores the escaped form.
      xmlNodePtr node = xmlNewDocText(doc->tree, BAD_CAST escaped);
      if (node == nullptr) {
         err = RUX_E_NOT_FOUND;
      } else {
         xmlAddChild(el, node);
      }
   }
   free(escaped);
   return err;
}

}  // namespace

RuxError
RuxXmlDoc_SetString(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                    const char *text)
{
   return RuxXmlSet(doc, container, key, index, text, ruxXmlTypeString);
}

RuxError
RuxXmlDoc_SetInt(RuxXmlDoc *doc, RuxXmlNode container, const char *key, int32_t index,
                 int32_t value)
{
   char buffer[64];
   snprintf(buffer, sizeof buffer, "%d", value);
   return RuxXmlSet(doc, container, key, index, buffer, ruxXmlTypeInt);
}

// *out points into the document's tree: the caller does not free it, and it is valid until the
// element is removed or the tree is replaced.
RuxError
RuxXmlDoc_FindContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key, int32_t index,
                        RuxXmlNode *out)
{
   RUX_XML_NEED_DOC(doc);
   if (out == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   xmlNodePtr where = nullptr;
   RuxError err = RuxXmlParent(doc, parent, &where);
   if (err != RUX_OK) {
      return err;
   }
   return RuxXmlFind(where, key, index, ruxXmlTypeContainer, out);
}

RuxError
RuxXmlDoc_AddContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key, int32_t index,
                       RuxXmlNode *out)
{
   RUX_XML_NEED_DOC(doc);
   if (out == nullptr || key == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   *out = nullptr;
   xmlNodePtr where = nullptr;
   RuxError err = RuxXmlParent(doc, parent, &where);
   if (err != RUX_OK) {
      return err;
   }
   xmlNodePtr before = nullptr;
   // -1 appends. Any other index must name an existing element, before which the new one goes:
   // with two elements of key, index 1 puts it between them and moves the old second one to index
   // 2, while index 2 is refused. This is settled before the element is made, so a refusal leaves
   // nothing to free.
   if (index != -1) {
      err = RuxXmlFind(where, key, index, nullptr, &before);
      if (err != RUX_OK) {
         return RUX_E_NOT_FOUND;
      }
   }
   xmlNodePtr el = RuxXmlNewElement(doc, key, nullptr);
   if (el == nullptr) {
      return RUX_E_NOT_FOUND;
   }
   if (before != nullptr) {
      xmlAddPrevSibling(before, el);
      // Follows the new element, so that before starts on its own line; the line break that stood
      // ahead of before now precedes the new element.
      xmlNodePtr indent = xmlNewDocText(doc->tree, BAD_CAST ruxXmlIndent);
      if (indent != nullptr) {
         xmlAddPrevSibling(before, indent);
      }
   } else {
      RuxXmlAppend(doc, where, el);
   }
   *out = el;
   return RUX_OK;
}

RuxError
RuxXmlDoc_FindOrAddContainer(RuxXmlDoc *doc, RuxXmlNode parent, const char *key,
                             RuxXmlNode *out)
{
   // Only a missing element leads to an append. An element of another type returns its mismatch,
   // so no second one of the same name is put beside it. A NULL key is not found here and is then
   // refused by RuxXmlDoc_AddContainer.
   RuxError err = RuxXmlDoc_FindContainer(doc, parent, key, 0, out);
   if (err == RUX_E_NOT_FOUND) {
      err = RuxXmlDoc_AddContainer(doc, parent, key, -1, out);
   }
   return err;
}

// Counts by name whatever the type, so 0 to the result minus 1 are the indexes at which RuxXmlFind
// meets an element. A missing document or an unusable container also gives 0.
int32_t
RuxXmlDoc_CountElements(RuxXmlDoc *doc, RuxXmlNode container, const char *key)
{
   if (doc == nullptr || doc->tree == nullptr || key == nullptr) {
      return 0;
   }
   xmlNodePtr where = nullptr;
   if (RuxXmlParent(doc, container, &where) != RUX_OK) {
      return 0;
   }
   int32_t count = 0;
   for (xmlNodePtr n = where->children; n != nullptr; n = n->next) {
      count += RuxXmlNameIs(n, key) ? 1 : 0;
   }
   return count;
}

RuxError
RuxXmlDoc_RemoveElements(RuxXmlDoc *doc, RuxXmlNode container, const char *key)
{
   RUX_XML_NEED_DOC(doc);
   if (key == nullptr) {
      return RUX_E_INVALID_ARG;
   }
   xmlNodePtr where = nullptr;
   RuxError err = RuxXmlParent(doc, container, &where);
   if (err != RUX_OK) {
      return err;
   }
   /* Removal frees indentation next to an element, never another element. */
   std::vector<xmlNodePtr> doomed;
   // The matches are gathered first because a removal frees the node that this walk stands on, and
   // may free the blank node it would go to next. No match at all is a success here, while
   // RuxXmlDoc_RemoveElement returns RUX_E_NOT_FOUND.
   for (xmlNodePtr n = where->children; n != nullptr; n = n->next) {
      if (RuxXmlNameIs(n, key)) {
         doomed.push_back(n);
      }
   }
   for (xmlNodePtr n : doomed) {
      RuxXmlRemoveNode(n);
   }
   return RUX_OK;
}

RuxError
RuxXmlDoc_RemoveElement(RuxXmlDoc *doc, RuxXmlNode parent, const char *key, int32_t index)
{
   RUX_XML_NEED_DOC(doc);
   xmlNodePtr where = nullptr;
   RuxError err = RuxXmlParent(doc, parent, &where);
   if (err != RUX_OK) {
      return err;
   }
   xmlNodePtr el = nullptr;
   // The type is not looked at, so values and containers are removed alike, along with everything
   // inside them. Later elements of the same name move down by one index.
   err = RuxXmlFind(where, key, index, nullptr, &el);
   if (err != RUX_OK) {
      return RUX_E_NOT_FOUND;
   }
   RuxXmlRemoveNode(el);
   return RUX_OK;
}

bool
RuxXmlDoc_CheckAccess(const char *path, uint32_t mode)
{
   uint32_t fileMode = 0;
   fileMode |= (mode & RUX_XMLDOC_ACCESS_READ) ? (uint32_t)FILEIO_ACCESS_READ : 0u;
   fileMode |= (mode & RUX_XMLDOC_ACCESS_WRITE) ? (uint32_t)FILEIO_ACCESS_WRITE : 0u;
   // This check alone decides the result. The one that follows adds a log line when it disagrees,
   // and is skipped when the process token cannot be opened.
   if (path == nullptr || FileIO_CheckAccess(path, fileMode) != FILEIO_SUCCESS) {
      return false;
   }
   /* The finer check against the file's security for this process's own user; only logged. */
   uint32_t wanted = 0;
   wanted |= (mode & RUX_XMLDOC_ACCESS_READ) ? 0x80000000u : 0;  /* generic read */
   wanted |= (mode & RUX_XMLDOC_ACCESS_WRITE) ? 0x40000000u : 0; /* generic write */
   PlatToken *token = nullptr;
   if (PlatAccess_OpenProcessToken(0x000A /* duplicate | query */, &token)) {
      uint32_t mapped = 0;
      mapped |= (mode & RUX_XMLDOC_ACCESS_READ) ? 0x120089u : 0;
      mapped |= (mode & RUX_XMLDOC_ACCESS_WRITE) ? (uint32_t)FILE_GENERIC_WRITE_ACCESS : 0u;
      if (!File_IsAccessAllowed(path, mapped, token)) {
         Log_Message("RuxXmlDoc: access %u (0x%x) to \"%s\" is denied.\n", (unsigned)mode,
                     (unsigned)wanted, path);
      }
      PlatAccess_CloseToken(token);
   }
   return true;
}

RuxError
RuxXmlDoc_CheckFile(RuxXmlDoc *doc, uint32_t mode)
{
   // A document without a file has nothing that could be missing or locked, so it passes. This
   // lets callers check a document before a save without asking first whether it has a path.
   if (doc == nullptr || doc->path == nullptr) {
      return RUX_OK;
   }
   if (!File_PathExists(doc->path)) {
      return RUX_E_FILE_NOT_FOUND;
   }
   if (!RuxXmlDoc_CheckAccess(doc->path, mode)) {
      return RUX_E_FILE_ACCESS_ERROR;
   }
   return RUX_OK;
}
