/*
 * diskBundle.cpp --
 *
 *    Disk bundles with an XML descriptor (disklib/diskBundle.h).
 */
#include "disklib/diskBundle.h"

#include <strings.h>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dict/dictionary.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskObject.h"
#include "disklib/diskPlugin.h"
#include "disklib/imageExtent.h"
#include "log/log.h"
#include "misc/mem.h"
#include "platform/platDynLib.h"

namespace {

// Loaded by name at run time, so code here must reach the library through the Parser table; a
// direct libxml2 call would need linking against it. The headers still supply the node and XPath
// types whose fields are read directly.
#define BUNDLE_PARSER_LIBRARY "libxml2.so.2"
#define GEOMETRY_QUERY "/*/Disk_Parameters"
#define STORAGE_QUERY "/*/StorageData/Storage"
#define SNAPSHOT_QUERY "/*/Snapshots/Shot"

/* The parser's eight entry points, resolved by name once per process. */
struct Parser {
   // Each pointer's type has to match the library's own prototype, because Resolve casts the
   // looked-up address and nothing checks the signature.
   void (*setErrorHandler)(void *context, xmlGenericErrorFunc handler);
   xmlDocPtr (*parseFile)(const char *path);
   xmlXPathContextPtr (*newContext)(xmlDocPtr doc);
   xmlXPathObjectPtr (*evaluate)(const xmlChar *expression, xmlXPathContextPtr context);
   void (*freeObject)(xmlXPathObjectPtr object);
   void (*freeContext)(xmlXPathContextPtr context);
   void (*freeDoc)(xmlDocPtr doc);
   int (*compare)(const xmlChar *a, const xmlChar *b);
   // Set last, once every pointer is resolved and the handler is installed. Until then the
   // pointers must not be called, so entry points go through Bound() first.
   bool bound;
};

Parser parser;
std::once_flag parserOnce;

// Swallows the library's own messages, which its default handler would print to stderr; failures
// are reported through Log_Message instead.
void
IgnoreParserMessage(void *, const char *, ...)
{
}

template <typename T>
bool
Resolve(PlatModule module, const char *name, T *slot)
{
   *slot = reinterpret_cast<T>(PlatDynLib_GetProc(module, name));
   if (*slot == nullptr) {
      Log_Message("DISKLIB-BUNDLE: the XML parser has no \"%s\"\n", name);
      return false;
   }
   return true;
}

// Runs once under parserOnce. A failed load or a missing name leaves bound false for the life of
// the process, as there is no second attempt.
void
BindParser(void)
{
   PlatModule module = PlatDynLib_Load(BUNDLE_PARSER_LIBRARY);
   if (module == nullptr) {
      Log_Message("DISKLIB-BUNDLE: cannot load the XML parser \"%s\"\n", BUNDLE_PARSER_LIBRARY);
      return;
   }
   bool ok = Resolve(module, "xmlSetGenericErrorFunc", &parser.setErrorHandler);
   // Resolve stands before "&& ok" so that it runs even after an earlier failure, and the log then
   // lists every missing name, not just the first.
   ok = Resolve(module, "xmlParseFile", &parser.parseFile) && ok;
   ok = Resolve(module, "xmlXPathNewContext", &parser.newContext) && ok;
   ok = Resolve(module, "xmlXPathEvalExpression", &parser.evaluate) && ok;
   ok = Resolve(module, "xmlXPathFreeObject", &parser.freeObject) && ok;
   ok = Resolve(module, "xmlXPathFreeContext", &parser.freeContext) && ok;
   ok = Resolve(module, "xmlFreeDoc", &parser.freeDoc) && ok;
   ok = Resolve(module, "xmlStrcmp", &parser.compare) && ok;
   if (!ok) {
      PlatDynLib_Free(module);
      return;
   }
   /* The library stays loaded for the process: its handler and state live in it. */
   parser.setErrorHandler(nullptr, IgnoreParserMessage);
   parser.bound = true;
}

// call_once makes concurrent first callers wait until BindParser has finished, so bound can be
// read afterwards without a lock.
bool
Bound(void)
{
   std::call_once(parserOnce, BindParser);
   return parser.bound;
}

/* The text of an element: its first text child, or "". */
std::string
Text(xmlNodePtr node)
{
   // Only the first text or CDATA child with content counts; text after a nested element is
   // ignored. Surrounding blanks are trimmed, so "  12\n" gives "12" and a text of blanks alone
   // gives "".
   for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
      if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
          c->content != nullptr) {
         std::string t = reinterpret_cast<const char *>(c->content);
         size_t a = t.find_first_not_of(" \t\r\n");
         size_t b = t.find_last_not_of(" \t\r\n");
         return a == std::string::npos ? "" : t.substr(a, b - a + 1);
      }
   }
   return "";
}

/* The first child element called name, or NULL. */
xmlNodePtr
Child(xmlNodePtr node, const char *name)
{
   for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE &&
          parser.compare(c->name, reinterpret_cast<const xmlChar *>(name)) == 0) {
         return c;
      }
   }
   return nullptr;
}

/* A required (or, with optional, possibly absent) decimal child. */
bool
Number(xmlNodePtr node, const char *name, uint64_t *value, bool optional = false)
{
   // With optional set, an absent child succeeds and leaves *value as the caller set it. A child
   // that is present but empty or malformed fails either way.
   xmlNodePtr c = Child(node, name);
   if (c == nullptr) {
      return optional;
   }
   std::string t = Text(c);
   // The digit check comes first because strtoull would accept a sign and wrap "-1" to a huge
   // value. Twenty digits is the length of the largest 64-bit number, 18446744073709551615; a
   // larger value of the same length, such as 99999999999999999999, is caught by ERANGE below.
   if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   errno = 0;
   unsigned long long v = strtoull(t.c_str(), nullptr, 10);
   if (errno == ERANGE) {
      return false;
   }
   *value = v;
   return true;
}

// An absent element and one with blank text are both failures, so callers never go on with an
// empty id, type or file name.
bool
Required(xmlNodePtr node, const char *name, std::string *value)
{
   xmlNodePtr c = Child(node, name);
   if (c == nullptr) {
      return false;
   }
   *value = Text(c);
   return !value->empty();
}

/* Evaluates query; the node set (possibly empty) through each(node) until one answers false. */
template <typename Each>
bool
ForEach(xmlXPathContextPtr context, const char *query, Each each, size_t *count)
{
   // A null result means the evaluation itself failed, and *count is then left untouched; callers
   // therefore test the return value before the count. A query that matches nothing succeeds with
   // a count of 0, and each caller decides whether that is acceptable.
   xmlXPathObjectPtr r = parser.evaluate(reinterpret_cast<const xmlChar *>(query), context);
   if (r == nullptr) {
      return false;
   }
   bool ok = true;
   *count = 0;
   if (r->type == XPATH_NODESET && r->nodesetval != nullptr) {
      for (int i = 0; ok && i < r->nodesetval->nodeNr; i++) {
         ok = each(r->nodesetval->nodeTab[i]);
         (*count)++;
      }
   }
   parser.freeObject(r);
   return ok;
}

// Returns nullptr on success, otherwise a constant reason for the log. On failure the bundle may
// be partly filled; DiskBundle_Load clears it.
const char *
ParseDocument(xmlXPathContextPtr context, DiskBundle *bundle)
{
   size_t n = 0;
   bool first = true;
   bool ok = ForEach(context, GEOMETRY_QUERY, [&](xmlNodePtr node) {
      // Only the first geometry element is used. Further ones are skipped without being checked,
      // yet still counted, so n is 0 only when there is none.
      if (!first) {
         return true;
      }
      first = false;
      // The geometry is read into 64-bit temporaries and range-checked, since the bundle's fields
      // are 32 bits wide and a cast alone would silently truncate.
      uint64_t c = 0, h = 0, s = 0, offset = 0;
      if (!Number(node, "Disk_size", &bundle->size) || !Number(node, "Cylinders", &c) ||
          !Number(node, "Heads", &h) || !Number(node, "Sectors", &s) || c > UINT32_MAX ||
          h > UINT32_MAX || s > UINT32_MAX) {
         return false;
      }
      bundle->cylinders = (uint32_t)c;
      bundle->heads = (uint32_t)h;
      bundle->sectors = (uint32_t)s;
      // Presence is kept apart from the value: a Padding of 0 still sets hasOffset, which changes
      // how DiskBundle_OpenDisk sizes the last extent.
      bundle->hasOffset = Child(node, "Padding") != nullptr;
      return Number(node, "Padding", &offset, true) && ((bundle->offset = offset), true);
   }, &n);
   if (!ok || n == 0) {
      return "no geometry";
   }
   ok = ForEach(context, SNAPSHOT_QUERY, [&](xmlNodePtr node) {
      std::string id, parent;
      // Snapshots are stored as id to parent id. A repeated id is refused, since a second entry
      // would make the parent ambiguous.
      if (!Required(node, "GUID", &id) || !Required(node, "ParentGUID", &parent) ||
          Dictionary_HasEntry(bundle->snapshots, id.c_str())) {
         return false;
      }
      const char *value = parent.c_str();
      Dictionary_SetEntry(bundle->snapshots, &value, DICT_STRING, id.c_str());
      return true;
   }, &n);
   if (!ok || n == 0) {
      return "no snapshots, or a snapshot twice or incomplete";
   }
   ok = ForEach(context, STORAGE_QUERY, [&](xmlNodePtr node) {
      DiskBundleStorage s = {};
      if (!Number(node, "Start", &s.start) || !Number(node, "End", &s.end) ||
          !Number(node, "Blocksize", &s.blockSize)) {
         return false;
      }
      // One storage can hold several images, one per snapshot, so the children are walked directly
      // instead of taking the first match from Child.
      for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
         if (c->type != XML_ELEMENT_NODE ||
             parser.compare(c->name, reinterpret_cast<const xmlChar *>("Image")) != 0) {
            continue;
         }
         DiskBundleImage image;
         if (!Required(c, "GUID", &image.id) || !Required(c, "Type", &image.type) ||
             !Required(c, "File", &image.file)) {
            return false;
         }
         if (xmlNodePtr comment = Child(c, "Comment")) {
            image.comment = Text(comment);
         }
         s.images.push_back(image);
      }
      bundle->storages.push_back(s);
      return true;
   }, &n);
   // Having no storages, or a storage without images, is not an error here; DiskBundle_FindChain
   // refuses such a bundle when a disk is looked up.
   if (!ok) {
      return "a storage is incomplete";
   }
   return nullptr;
}

std::string
BaseName(const char *path)
{
   // Either separator ends the directory part, whichever comes last: "a\b/c" gives "c".
   const char *slash = strrchr(path, '/');
   const char *back = strrchr(path, '\\');
   const char *last = slash > back ? slash : back;
   return last != nullptr ? last + 1 : path;
}

std::string
Directory(const char *path)
{
   std::string p = path;
   size_t cut = p.find_last_of("/\\");
   return cut == std::string::npos ? "" : p.substr(0, cut);
}

}  // namespace

// The first call may load the library, so it can be slow and can log.
bool
DiskBundle_ParserAvailable(void)
{
   return Bound();
}

bool
DiskBundle_Load(const char *path, DiskBundle *bundle)
{
   // Clears what an earlier load left, so the bundle must already be initialised: snapshots is
   // either null or a dictionary it owns.
   DiskBundle_Free(bundle);
   if (!Bound()) {
      return false;
   }
   bundle->snapshots = Dictionary_Create();
   xmlDocPtr doc = parser.parseFile(path);
   if (doc == nullptr) {
      Log_Message("DISKLIB-BUNDLE: \"%s\" is not an XML document\n", path);
      DiskBundle_Free(bundle);
      return false;
   }
   xmlXPathContextPtr context = parser.newContext(doc);
   const char *reason = context != nullptr ? ParseDocument(context, bundle) : "no XPath context";
   if (context != nullptr) {
      // The context refers to the document and so goes first. The bundle holds copies of the
      // texts, so nothing in it points into the freed document.
      parser.freeContext(context);
   }
   parser.freeDoc(doc);
   if (reason != nullptr) {
      Log_Message("DISKLIB-BUNDLE: \"%s\": %s\n", path, reason);
      DiskBundle_Free(bundle);
      return false;
   }
   return true;
}

// The file name, compared without regard to case, selects an image, and that image's id selects
// its counterpart in each storage. The chain follows the order of the storages in the descriptor
// and is empty whenever the result is false.
bool
DiskBundle_FindChain(const DiskBundle *bundle, const char *fileName,
                     std::vector<DiskBundleChainEntry> *chain)
{
   chain->clear();
   const DiskBundleImage *named = nullptr;
   for (const DiskBundleStorage &s : bundle->storages) {
      for (const DiskBundleImage &i : s.images) {
         if (named == nullptr && strcasecmp(i.file.c_str(), fileName) == 0) {
            named = &i;
         }
      }
   }
   if (named == nullptr) {
      return false;
   }
   for (const DiskBundleStorage &s : bundle->storages) {
      const DiskBundleImage *found = nullptr;
      for (const DiskBundleImage &i : s.images) {
         if (i.id == named->id) {
            found = &i;
            break;
         }
      }
      // An id missing from even one storage would leave a hole in the disk, so the whole chain is
      // dropped.
      if (found == nullptr) {
         chain->clear();
         return false;
      }
      chain->push_back({*found, s.start, s.end, s.blockSize});
   }
   return true;
}

// True with *hasParent false means a root snapshot. False means the id is not a known snapshot, or
// its parent has no image in any storage. *parent is written only when a parent is found, from the
// first storage that holds it.
bool
DiskBundle_FindParent(const DiskBundle *bundle, const std::string &id, bool *hasParent,
                      DiskBundleImage *parent)
{
   *hasParent = false;
   Dictionary *d = bundle->snapshots;
   if (d == nullptr || !Dictionary_HasEntry(d, id.c_str())) {
      return false;
   }
   char *value = Dictionary_GetStringFmt(d, nullptr, "%s", id.c_str());
   std::string parentId = value != nullptr ? value : "";
   free(value);
   if (parentId == DISKBUNDLE_NO_PARENT) {
      return true;
   }
   for (const DiskBundleStorage &s : bundle->storages) {
      for (const DiskBundleImage &i : s.images) {
         if (i.id == parentId) {
            *parent = i;
            *hasParent = true;
            return true;
         }
      }
   }
   return false;
}

void
DiskBundle_Free(DiskBundle *bundle)
{
   if (bundle->snapshots != nullptr) {
      Dictionary_Destroy(bundle->snapshots);
   }
   *bundle = DiskBundle();
}

// Turns the bundle's description of one disk into descriptor extents, then records either the
// parent or the geometry. The descriptor is looked for beside the disk file, and the first failing
// step sets reason, which stops the later ones.
DiskLibError
DiskBundle_OpenDisk(DiskDescriptor *desc)
{
   std::string dir = Directory(desc->path);
   std::string xml = dir.empty() ? BLOCKTABLE_COMPANION_NAME
                                 : dir + "/" + BLOCKTABLE_COMPANION_NAME;
   std::string name = BaseName(desc->path);
   DiskBundle bundle;
   std::vector<DiskBundleChainEntry> chain;
   DiskBundleImage parent;
   bool hasParent = false;
   const char *reason = nullptr;
   if (!DiskBundle_Load(xml.c_str(), &bundle)) {
      reason = "the bundle's descriptor cannot be read";
   } else if (!DiskBundle_FindChain(&bundle, name.c_str(), &chain) || chain.empty()) {
      reason = "the bundle does not hold the disk in every storage";
   } else if (!DiskBundle_FindParent(&bundle, chain[0].image.id, &hasParent, &parent)) {
      reason = "the disk's snapshot or its parent is unknown";
   }
   // chain[0] exists only while reason is null, hence the order of the test. The first image's
   // type decides the extent type for the whole chain.
   bool compressed = reason == nullptr && chain[0].image.type == DISKBUNDLE_COMPRESSED;
   uint64_t offset = bundle.hasOffset ? bundle.offset : 0;
   for (size_t i = 0; reason == nullptr && i < chain.size(); i++) {
      const DiskBundleChainEntry &e = chain[i];
      // The offset is skipped in the first file, so later extents move down by the same amount to
      // stay adjacent. With offset 64, block size 128 and storages 0-1000 and 1000-3000, the first
      // extent has size 1000 - 64 - 0 = 936 at file offset 64; the second starts at 1000 - 64 =
      // 936 and has size 3000 - 128 - 936 = 1936.
      uint64_t start = i > 0 ? e.start - std::min(e.start, offset) : e.start;
      uint64_t cut = i + 1 == chain.size() && bundle.hasOffset ? e.blockSize : offset;
      // Tested in two steps because the values are unsigned: subtracting a cut larger than the end
      // would wrap to a huge size. A size of exactly 0 passes.
      if (e.end < cut || e.end - cut < start) {
         reason = "a storage ends before it starts";
         break;
      }
      uint64_t size = e.end - cut - start;
      uint64_t fileOffset = i == 0 ? offset : 0;
      std::string arg = "\"" + e.image.file + "\" " + std::to_string(fileOffset);
      DiskDescriptor_AddExtent(desc, compressed ? DISKEXTENT_BLOCK_TABLE : DISKEXTENT_FLAT,
                               DISKDESC_ACCESS_READ_WRITE, size, arg.c_str());
   }
   if (reason != nullptr) {
      Log_Message("DISKLIB-BUNDLE: \"%s\": %s\n", desc->displayPath, reason);
      DiskBundle_Free(&bundle);
      return DISKLIBERR_INVALID_VALUE;
   }
   desc->createType = 23;
   DiskDB_Set(desc->diskDb, DISKDB_KEY_HW_VERSION, "1");
   DiskDB_Set(desc->diskDb, DISKDB_KEY_TOOLS_VERSION, "1");
   DiskDB_Set(desc->diskDb, DISKDB_KEY_ADAPTER, DiskLib_AdapterName(2));
   // A child disk names its parent and gets no geometry entries here; a root disk gets the
   // geometry and the content id 0xFFFFFFFF in place of a parent.
   if (hasParent) {
      free(desc->parentFileName);
      desc->parentFileName = MEM_STRDUP_OR_DIE(parent.file.c_str());
      desc->parentContentId = 0;
   } else {
      desc->parentContentId = 0xFFFFFFFF;
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_CYLINDERS, "%u", bundle.cylinders);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_HEADS, "%u", bundle.heads);
      DiskDB_SetFormatted(desc->diskDb, DISKDB_KEY_SECTORS, "%u", bundle.sectors);
   }
   DiskBundle_Free(&bundle);
   return DISKLIBERR_SUCCESS;
}

// Passes the parent or geometry held in the descriptor, as DiskBundle_OpenDisk records it, to the
// first extent's header. A null extent or one of another type counts as success.
DiskLibError
DiskBundle_SetFirstHeader(DiskDescriptor *desc, DiskExtent *first)
{
   const DiskExtentOps *blockTable = DiskLib_GetDiskTypeDesc(DISKEXTENT_BLOCK_TABLE);
   DiskObject *obj = reinterpret_cast<DiskObject *>(first);
   // The type is recognised by the identity of its registered operations table, so a copied table
   // would not match.
   if (first == nullptr || blockTable == nullptr || obj->ops != blockTable ||
       blockTable->SetParams == nullptr) {
      return DISKLIBERR_SUCCESS;   /* plain images carry no header */
   }
   DiskExtentParams p;
   memset(&p, 0, sizeof p);
   p.extentCount = desc->extentCount;
   // A parent file name is what marks a child disk here, so it has to be in the descriptor before
   // this call.
   if (desc->parentFileName != nullptr) {
      p.hasParent = 1;
      p.parentContentId = desc->parentContentId;
      p.parentFileName = desc->parentFileName;   /* borrowed */
   } else {
      int32_t c = 0, h = 0, s = 0;
      DiskDB_GetInt(desc->diskDb, DISKDB_KEY_CYLINDERS, &c);
      DiskDB_GetInt(desc->diskDb, DISKDB_KEY_HEADS, &h);
      DiskDB_GetInt(desc->diskDb, DISKDB_KEY_SECTORS, &s);
      p.parentContentId = 0xFFFFFFFF;
      p.cylinders = (uint32_t)c;
      p.heads = (uint32_t)h;
      p.sectorsPerTrack = (uint32_t)s;
   }
   DiskLibError err = blockTable->SetParams(first, &p);
   if (!DiskLib_IsSuccess(err)) {
      Log_Message("DISKLIB-BUNDLE: \"%s\": the image's header values: %s\n", desc->displayPath,
                  DiskLib_ErrorText(err));
   }
   return err;
}
