/*
 * vmdbDbSchema.cpp --
 *
 *    The schema store of a database: declared schema paths with their data
 *    types, defaults, reference targets, one-of lists and links, the data
 *    type checks, schema links, and the announcement of new schema paths
 *    to publisher connections. Schema records live in the schema tree of
 *    the heap; reference nodes are also entered in the path-aware
 *    reference table, so that a lookup of any path below a reference node
 *    finds it.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSchema.h"

/*
 *----------------------------------------------------------------------
 * Records
 *----------------------------------------------------------------------
 */

void
VmdbDbFreeSchemaRecord(const VmdbAllocator *a, uintptr_t value)
{
   // The value is a heap offset, as kept in the schema tree. A record that SchemaMakeRecord could
   // only half fill is released here too: it came zeroed, so fields and list slots that were never
   // set still hold 0.
   auto *rec = VmdbHeap_At<VmdbSchemaRecord>(a, value);
   if (rec == nullptr) {
      return;
   }
   VmdbHeap_FreeOff(a, rec->defaultValue);
   VmdbHeap_FreeOff(a, rec->target);
   auto *list = VmdbHeap_At<VmdbOffset>(a, rec->oneOf);
   // The strings go before the array that holds their offsets, and the record that holds the array
   // goes last. A record without a list leaves the loop at once, whatever its count says.
   for (uint32_t i = 0; list != nullptr && i < rec->oneOfCount; i++) {
      VmdbHeap_FreeOff(a, list[i]);
   }
   VmdbHeap_Free(a, list);
   VmdbHeap_FreeOff(a, rec->linkSource);
   VmdbHeap_FreeOff(a, rec->linkRoot);
   VmdbHeap_Free(a, rec);
}

/* A heap record made from a definition, with target as given; NULL without memory. */
static VmdbSchemaRecord *
SchemaMakeRecord(VmdbDb *db, const VmdbSchemaNode *def, const char *target)
{
   const VmdbAllocator *a = &db->allocator;
   // The record must start zeroed: choiceAbove, linkSourceRecord and the list fields are not set
   // on each path below, and the cleanup reads them all.
   auto *rec = static_cast<VmdbSchemaRecord *>(VmdbHeap_Calloc(a, 1, sizeof(VmdbSchemaRecord)));
   if (rec == nullptr) {
      return nullptr;
   }
   rec->flags = def->flags;
   rec->type = def->type;
   bool ok1, ok2, ok3, ok4;
   rec->defaultValue = VmdbHeap_StrDupOff(a, def->defaultValue, &ok1);
   rec->target = VmdbHeap_StrDupOff(a, target, &ok2);
   rec->linkSource = VmdbHeap_StrDupOff(a, def->linkSource, &ok3);
   rec->linkRoot = VmdbHeap_StrDupOff(a, def->linkRoot, &ok4);
   bool ok = ok1 && ok2 && ok3 && ok4;
   if (ok && def->oneOfCount > 0 && def->oneOf != nullptr) {
      auto *list = static_cast<VmdbOffset *>(
         VmdbHeap_Calloc(a, def->oneOfCount, sizeof(VmdbOffset)));
      ok = list != nullptr;
      if (ok) {
         // The list is hooked into the record before its strings are copied. If the third of five
         // copies fails, VmdbDbFreeSchemaRecord then finds the array, the two finished strings and
         // the remaining zero slots.
         rec->oneOf = VmdbHeap_Off(a, list);
         rec->oneOfCount = def->oneOfCount;
         for (uint32_t i = 0; ok && i < def->oneOfCount; i++) {
            list[i] = VmdbHeap_StrDupOff(a, def->oneOf[i], &ok);
         }
      }
   }
   if (!ok) {
      VmdbDbFreeSchemaRecord(a, VmdbHeap_Off(a, rec));
      return nullptr;
   }
   return rec;
}

/* Absent and empty strings are alike. */
static bool
SchemaStrEqual(const char *a, const char *b)
{
   return strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Compares type, default, target, link strings and the one-of list in its order. Flags are left
// out: they can be changed after declaration by Vmdb_SetSchemaFlags, and declaring the node again
// must still match. The record then keeps its present flags.
static bool
SchemaSameDefinition(VmdbDb *db, const VmdbSchemaRecord *rec, const VmdbSchemaNode *def,
                     const char *target)
{
   if (rec->type != def->type || !SchemaStrEqual(VmdbDbStr(db, rec->defaultValue), def->defaultValue) ||
       !SchemaStrEqual(VmdbDbStr(db, rec->target), target) ||
       !SchemaStrEqual(VmdbDbStr(db, rec->linkSource), def->linkSource) ||
       !SchemaStrEqual(VmdbDbStr(db, rec->linkRoot), def->linkRoot)) {
      return false;
   }
   // A definition with a count but no list is taken as having no entries, which is also how
   // SchemaMakeRecord stores it.
   uint32_t count = def->oneOf != nullptr ? def->oneOfCount : 0;
   if (rec->oneOfCount != count) {
      return false;
   }
   auto *list = VmdbDbAt<VmdbOffset>(db, rec->oneOf);
   for (uint32_t i = 0; i < count; i++) {
      if (!SchemaStrEqual(VmdbDbStr(db, list[i]), def->oneOf[i])) {
         return false;
      }
   }
   return true;
}

/* "#" (1), "##" (2) or nothing (0): the marker that a component of len bytes stands for. */
static int
SchemaMarker(const char *comp, size_t len)
{
   // Only the first two bytes decide: "#12" gives 1, "##12" gives 2, "tag" gives 0.
   if (len >= 1 && comp[0] == '#') {
      return len >= 2 && comp[1] == '#' ? 2 : 1;
   }
   return 0;
}

/*
 * Whether path (len bytes, ending in '/') and last are elements of one
 * array: the same text up to the last component, and last components that
 * are elements with the same marker, so that both have one schema path.
 */
static bool
SchemaSameElementPattern(const char *last, const char *path, size_t len)
{
   if (len < 2 || len > VMDB_PATH_MAX_LEN || path[len - 1] != '/') {
      return false;
   }
   // Finds where the last component starts. For "/db/connection/#12/" (19 bytes) start stops at
   // 15, so the component is the 3 bytes "#12" and its marker is 1.
   size_t start = len - 1;
   while (start > 0 && path[start - 1] != '/') {
      start--;
   }
   int marker = SchemaMarker(path + start, len - 1 - start);
   if (start == 0 || marker == 0 || strncmp(last, path, start) != 0) {
      return false;
   }
   // The first start bytes were found equal, so last is at least that long and last + start lies
   // within it. With last "/db/connection/#3/" the whole is 18 bytes and the component 2.
   size_t lastLen = start + strlen(last + start);
   if (lastLen <= start + 1 || last[lastLen - 1] != '/') {
      return false;
   }
   size_t compLen = lastLen - 1 - start;
   // A further '/' means that last names something below an element, such as
   // "/db/connection/#3/tag/", whose schema path is a different one. Markers must be equal because
   // "#" and "##" elements are declared as separate nodes.
   return memchr(last + start, '/', compLen) == nullptr &&
          SchemaMarker(last + start, compLen) == marker;
}

// Finds the record for a data path or a schema path, with or without the final '/'. It tries the
// last result first, then the same array, then the index. NULL stands alike for a relative path,
// one that cannot be reduced and one not declared; SchemaLookup tells these apart. The result
// points into the heap, so callers here use it under the database lock.
VmdbSchemaRecord *
VmdbDbFindSchema(VmdbDb *db, const char *path)
{
   if (path == nullptr || path[0] != '/') {
      return nullptr;
   }
   /* The record last found, for the same data path (see VmdbDbHeader). */
   VmdbDbHeader *hdr = db->header;
   // The last lookup is kept in the database header, which other holders of the lock rewrite.
   // Without the lock it is neither read nor written, and the search goes straight to the index. A
   // lastSchemaRecord of 0 means that nothing is remembered.
   bool held = VmdbDbLockHeld(db);
   if (held && hdr->lastSchemaRecord != 0 && strcmp(hdr->lastSchemaPath, path) == 0) {
      return VmdbDbAt<VmdbSchemaRecord>(db, hdr->lastSchemaRecord);
   }
   size_t len = strlen(path);
   /* Or for another element of the same array. */
   if (held && hdr->lastSchemaRecord != 0 &&
       SchemaSameElementPattern(hdr->lastSchemaPath, path, len)) {
      // The record stays the same and only the remembered path moves to the new element, so the
      // next lookup of that element matches by plain comparison. A walk over an array thus reaches
      // the index only for its first element.
      memcpy(hdr->lastSchemaPath, path, len + 1);
      return VmdbDbAt<VmdbSchemaRecord>(db, hdr->lastSchemaRecord);
   }
   /* Joining an absolute path only adds a missing final '/'. */
   char abs[VMDB_PATH_SIZE];
   char schema[VMDB_PATH_SIZE];
   const char *joined = path;
   if (path[len - 1] != '/') {
      if (VmdbPathJoin("/", path, abs) < 0) {
         return nullptr;
      }
      joined = abs;
   }
   /* A path without element markers is its own schema path. */
   const char *schemaPath = joined;
   if (memchr(joined, '#', joined == path ? len : strlen(joined)) != nullptr) {
      if (VmdbPathToSchema(joined, schema) < 0) {
         return nullptr;
      }
      // A path used just as it came has passed through neither VmdbPathJoin nor VmdbPathToSchema,
      // so its length has to be limited here.
      schemaPath = schema;
   } else if (joined == path && len > VMDB_PATH_MAX_LEN) {
      return nullptr;
   }
   VmdbHeapTree tree;
   VmdbDbSchemaTree(db, &tree);
   VmdbHeapTreeNode *node = VmdbDbIndexFind(db, hdr->schemaIndex, &tree, schemaPath,
                                            schemaPath == path ? len : strlen(schemaPath));
   if (node == nullptr) {
      return nullptr;
   }
   VmdbOffset found = node->value;
   if (held) {
      // The key is the caller's own spelling and not the schema path, so that a repeated call
      // matches before any conversion. A path too long for the buffer is found but not remembered.
      if (len < sizeof hdr->lastSchemaPath) {
         memcpy(hdr->lastSchemaPath, path, len + 1);
         hdr->lastSchemaRecord = found;
      }
   }
   return VmdbDbAt<VmdbSchemaRecord>(db, found);
}

bool
VmdbDbSchemaHasPath(VmdbDb *db, const char *path)
{
   // The lookup runs under the lock, which also lets it use the remembered record. Only the yes or
   // no leaves the lock, not the pointer.
   VmdbDbLock(db);
   bool found = VmdbDbFindSchema(db, path) != nullptr;
   VmdbDbUnlock(db);
   return found;
}

/*
 *----------------------------------------------------------------------
 * Secrets
 *
 *    A node without the read bit holds what peers may hand in but never
 *    read back (a declared secret and everything below it, a password
 *    that a command takes): its value is no more shown to a log than to
 *    a peer.
 *----------------------------------------------------------------------
 */

const char kVmdbSecretText[] = "<secret>";

/* The VmdbHiddenValues alive on this thread. */
static thread_local int vmdbHiddenValues = 0;

VmdbHiddenValues::VmdbHiddenValues()
{
   // A count rather than a flag lets these objects nest: with two alive, the end of the inner one
   // leaves 1 and values stay hidden until the outer one ends. Other threads are not affected.
   vmdbHiddenValues++;
}

VmdbHiddenValues::~VmdbHiddenValues()
{
   vmdbHiddenValues--;
}

bool
VmdbDbIsSecretRecord(const VmdbSchemaRecord *rec)
{
   // A missing record does not count as secret by itself; VmdbDbPathIsSecret adds that rule for
   // paths.
   return vmdbHiddenValues > 0 || (rec != nullptr && (rec->flags & VMDB_PERM_READ) == 0);
}

// Decides whether a value at path may appear in a log. What cannot be judged, such as a relative
// or unusable path or one with no declared ancestor, counts as secret.
bool
VmdbDbPathIsSecret(VmdbDb *db, const char *path)
{
   char at[VMDB_PATH_SIZE];
   if (vmdbHiddenValues > 0 || path == nullptr || path[0] != '/' ||
       VmdbPathJoin("/", path, at) < 0) {
      return true;   /* no schema to ask: nothing may be shown */
   }
   VmdbDbLock(db);
   const VmdbSchemaRecord *rec = VmdbDbFindSchema(db, at);
   /*
    * An undeclared path is judged by its nearest declared ancestor; one
    * below a reference node leads where the reference points, which is
    * not known here.
    */
   bool below = false;
   // Vmdb_PathUp shortens the local copy in place. An undeclared "/db/a/b/" is tried as "/db/a/"
   // and then "/db/", and takes the answer of the first declared one. The walk ends at "/" even
   // when that is not declared.
   while (rec == nullptr && strcmp(at, "/") != 0 && Vmdb_PathUp(at) >= 0) {
      rec = VmdbDbFindSchema(db, at);
      below = true;
   }
   // The order matters: the test for a missing record comes first, so the later terms can read it.
   // A reference node itself is judged by its own flags; only a path below it is hidden for being
   // under a reference.
   bool secret = rec == nullptr || VmdbDbIsSecretRecord(rec) ||
                 (below && rec->type == VMDB_TYPE_REFERENCE);
   VmdbDbUnlock(db);
   return secret;
}

// Returns either the caller's own pointer or a constant text, so there is nothing to free and the
// result lasts no longer than value does. Absent and empty values need no schema lookup.
const char *
VmdbDbLogValue(VmdbDb *db, const char *path, const char *value)
{
   if (value == nullptr || value[0] == '\0') {
      return "";
   }
   return VmdbDbPathIsSecret(db, path) ? kVmdbSecretText : value;
}

/*
 *----------------------------------------------------------------------
 * Data types
 *----------------------------------------------------------------------
 */

/* True when "%I64d" would convert the text as one item. */
static bool
SchemaIsInteger(const char *value)
{
   // Looks at the start of the text only: " -12" and "12abc" pass, while "", "-" and "abc" do not.
   const char *p = value;
   while (isspace((unsigned char)*p)) {
      p++;
   }
   if (*p == '+' || *p == '-') {
      p++;
   }
   return isdigit((unsigned char)*p) != 0;
}

static bool
SchemaIsBase64(const char *value)
{
   // Tests the character set alone, not the length or the place of '='. The empty string passes.
   for (const char *p = value; *p != '\0'; p++) {
      unsigned char c = (unsigned char)*p;
      if (!isalnum(c) && c != '+' && c != '/' && c != '=') {
         return false;
      }
   }
   return true;
}

/* path with one trailing '/' removed, as a string. */
static std::string
SchemaTrimSlash(const char *path)
{
   std::string s(path);
   if (!s.empty() && s.back() == '/') {
      s.pop_back();
   }
   return s;
}

// Applies the rules for one value, with NULL meaning absent. A directory must have no value;
// integer, boolean and enum nodes must have one; string, binary, reference and choice nodes may do
// without. As defaults are checked by the same rules, an integer node cannot be declared without a
// default.
static VmdbError
SchemaTypeCheck(VmdbDb *db, const VmdbSchemaRecord *node, const char *path, const char *value)
{
   bool absent = value == nullptr;
   switch (node->type) {
   case VMDB_TYPE_DIRECTORY:
      return absent ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   case VMDB_TYPE_STRING:
      return VMDB_S_OK;
   case VMDB_TYPE_INTEGER:
      return !absent && SchemaIsInteger(value) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   case VMDB_TYPE_BOOLEAN:
      return !absent && (strcmp(value, "1") == 0 || strcmp(value, "0") == 0)
                ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   case VMDB_TYPE_ENUM: {
      if (absent) {
         return VMDB_E_TYPE_MISMATCH;
      }
      auto *list = VmdbDbAt<VmdbOffset>(db, node->oneOf);
      // The match is exact, including case. A node with an empty list accepts no value, and so
      // cannot be declared either, since its default would fail here.
      for (uint32_t i = 0; i < node->oneOfCount; i++) {
         if (strcmp(VmdbDbStr(db, list[i]), value) == 0) {
            return VMDB_S_OK;
         }
      }
      return VMDB_E_TYPE_MISMATCH;
   }
   case VMDB_TYPE_REFERENCE: {
      if (absent || value[0] == '\0') {
         return VMDB_S_OK;
      }
      /* Values are kept relative to the node; an absolute one is compared in that form. */
      char relative[VMDB_PATH_SIZE];
      char schema[VMDB_PATH_SIZE];
      // The stored target is relative, so an absolute value has to be turned into the same form
      // first. That needs the path of the node; without one the value is refused.
      if (value[0] == '/') {
         if (path == nullptr || VmdbPathMakeRel(value, path, relative, true) < 0) {
            return VMDB_E_TYPE_MISMATCH;
         }
         value = relative;
      }
      if (node->target == 0 || VmdbPathToSchema(value, schema) < 0) {
         return VMDB_E_TYPE_MISMATCH;
      }
      // The value is reduced to its schema form before the comparison: with the target "../req/#",
      // the value "../req/#1/" becomes "../req/#/". The target was stored without its final '/',
      // hence the trimming on both sides.
      return SchemaTrimSlash(schema) == SchemaTrimSlash(VmdbDbStr(db, node->target))
                ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   }
   // A choice holds the name of one of its declared children: "sub" at "/db/connection/#3/type/"
   // is looked up as the child "sub" of that node. Children can only be declared after their
   // parent, so a choice node with a non-empty default is refused at declaration.
   case VMDB_TYPE_CHOICE: {
      if (absent || value[0] == '\0') {
         return VMDB_S_OK;
      }
      char abs[VMDB_PATH_SIZE];
      char child[VMDB_PATH_SIZE];
      /* The value names a child: "." or ".." would name the node or its parent. */
      if (strchr(value, '/') != nullptr || strcmp(value, ".") == 0 || strcmp(value, "..") == 0 ||
          path == nullptr || path[0] != '/' ||
          VmdbPathJoin("/", path, abs) < 0 || VmdbPathJoin(abs, value, child) < 0) {
         return VMDB_E_TYPE_MISMATCH;
      }
      return VmdbDbFindSchema(db, child) != nullptr ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   }
   case VMDB_TYPE_BINARY:
      return absent || SchemaIsBase64(value) ? VMDB_S_OK : VMDB_E_TYPE_MISMATCH;
   // Because each new record has its default checked, this is also what keeps an unknown type out
   // of the schema.
   default:
      return VMDB_E_BAD_TYPE;
   }
}

VmdbError
VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaRecord *node, const char *path, const char *value)
{
   // Each refusal is logged here with path and value, so the value must go through the secret test
   // first. An empty value is shown as it is, since it gives nothing away.
   VmdbError err = SchemaTypeCheck(db, node, path, value);
   if (err < 0) {
      const char *shown = value == nullptr ? ""
                          : VmdbDbIsSecretRecord(node) && value[0] != '\0' ? kVmdbSecretText
                                                                            : value;
      Log_Message("VmdbDbCheckDataType failed for path=%s and value=%s: (%d) %s\n",
                  path != nullptr ? path : "", shown, err, Vmdb_GetErrorText(err));
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Declaration
 *----------------------------------------------------------------------
 */

/* Adds path to a publisher's set of schema paths to send, keeping the set minimal. */
static void
SchemaAddPending(VmdbDb *db, VmdbCnx *cnx, const char *path)
{
   // The set never holds a path together with another path below it. With "/a/b/" and "/a/c/"
   // pending, adding "/a/b/x/" changes nothing, while adding "/a/" replaces both.
   VmdbHeapTree set;
   VmdbHeapTree_Attach(&set, &db->allocator, VmdbDbAt<VmdbHeapTreeHeader>(db, cnx->pendingSchema));
   VmdbHeapTreeNode *above = VmdbHeapTree_UpperBound(&set, path);
   // This is the greatest key not after path. Looking at this one neighbour is enough: a subtree
   // is contiguous in key order, so in a minimal set a covering key sorts directly before path.
   VmdbHeapTreeNode *below = VmdbHeapTree_Prev(&set, above);
   if (below != nullptr && VmdbPathStartsWith(path, VmdbHeapTree_Key(&set, below))) {
      return;   /* already covered */
   }
   // The new path goes in before the ones it covers are removed. When memory runs out, the
   // narrower paths are still pending and nothing already noted is lost.
   VmdbHeapTreeNode *node = VmdbHeapTree_Insert(&set, path, 0);
   if (node == nullptr) {
      Log_Message("VmdbAddSchema: no memory to announce %s\n", path);
      return;
   }
   VmdbHeapTreeNode *next = VmdbHeapTree_Next(&set, node);
   while (next != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(&set, next), path)) {
      // The successor is fetched before the delete, as the node is gone afterwards. The loop can
      // stop at the first key outside path, because everything below path follows it directly.
      VmdbHeapTreeNode *after = VmdbHeapTree_Next(&set, next);
      VmdbHeapTree_Delete(&set, next);
      next = after;
   }
}

/* Tells every publisher connection whose published paths cover path about it. */
static void
SchemaAnnounce(VmdbDb *db, const char *path)
{
   VmdbHeapTree cnxTable;
   VmdbDbCnxTable(db, &cnxTable);
   for (VmdbHeapTreeNode *e = VmdbHeapTree_First(&cnxTable); e != nullptr;
        e = VmdbHeapTree_Next(&cnxTable, e)) {
      auto *cnx = VmdbDbAt<VmdbCnx>(db, e->value);
      if (cnx == nullptr || cnx->role != VMDB_CNX_PUBLISHER || cnx->pendingSchema == 0) {
         continue;
      }
      auto *published = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
      for (uint32_t i = 0; i < cnx->mountCount; i++) {
         /* Published paths may name elements; the new path is a schema path. */
         char prefix[VMDB_PATH_SIZE];
         // A published "/db/connection/#3/" is reduced to "/db/connection/#/" and so covers the
         // new schema path "/db/connection/#/tag/". A new path above the published one is not
         // announced.
         if (VmdbPathToSchema(VmdbDbStr(db, published[i]), prefix) == VMDB_S_OK &&
             VmdbPathStartsWith(path, prefix)) {
            SchemaAddPending(db, cnx, path);
            break;
         }
      }
   }
}

/* The target as stored: relative to path, without one trailing '/'. */
static VmdbError
SchemaStoredTarget(const char *path, const char *target, char *out)
{
   VmdbError err;
   // An absolute target is rewritten relative to the node, while a relative one is copied as
   // spelled. Either way a failure is reported as a bad argument. "../req/#/" ends up as
   // "../req/#".
   if (target[0] == '/') {
      err = VmdbPathMakeRel(target, path, out, true);
   } else {
      err = strlen(target) > VMDB_PATH_MAX_LEN ? VMDB_E_INVALID_ARG : VMDB_S_OK;
      if (err == VMDB_S_OK) {
         strcpy(out, target);
      }
   }
   if (err < 0) {
      return VMDB_E_INVALID_ARG;
   }
   size_t len = strlen(out);
   if (len > 0 && out[len - 1] == '/') {
      out[len - 1] = '\0';
   }
   return VMDB_S_OK;
}

// Does the work of VmdbAddSchema under its lock, for a path already known to begin and end with
// '/' and to fit the length limit. VMDB_S_FALSE means that the same definition was there before,
// and VMDB_E_NOT_FOUND that the parent, or with checkOnly the node itself, is not declared.
static VmdbError
SchemaAddLocked(VmdbDb *db, const char *path, const VmdbSchemaNode *def, bool checkOnly)
{
   char targetBuf[VMDB_PATH_SIZE];
   const char *target = nullptr;
   if (def->type == VMDB_TYPE_REFERENCE) {
      if (def->target == nullptr) {
         return VMDB_E_INVALID_ARG;
      }
      // The target is brought into its stored form before the comparison with an existing record.
      // Otherwise declaring a reference again with an absolute target would look like a mismatch.
      VmdbError err = SchemaStoredTarget(path, def->target, targetBuf);
      if (err < 0) {
         return err;
      }
      target = targetBuf;
   } else {
      target = def->target;
   }

   VmdbHeapTree schema;
   VmdbDbSchemaTree(db, &schema);
   VmdbHeapTreeNode *existing = VmdbHeapTree_Find(&schema, path);
   if (existing != nullptr) {
      if (!SchemaSameDefinition(db, VmdbDbAt<VmdbSchemaRecord>(db, existing->value), def, target)) {
         return VMDB_E_SCHEMA_MISMATCH;
      }
      return checkOnly ? VMDB_S_OK : VMDB_S_FALSE;
   }
   if (checkOnly) {
      return VMDB_E_NOT_FOUND;
   }
   uint64_t choiceAbove = 0;
   uint8_t referenceAbove = 0;
   if (strcmp(path, "/") != 0) {
      char parent[VMDB_PATH_SIZE];
      // Cuts off the last component: "/db/connection/" has 15 bytes, the search starts at 14 and
      // stops at 4, leaving "/db/". It cannot run past the front, since path begins with '/'.
      size_t len = strlen(path) - 1;
      while (path[len - 1] != '/') {
         len--;
      }
      memcpy(parent, path, len);
      parent[len] = '\0';
      VmdbHeapTreeNode *parentEntry = VmdbHeapTree_Find(&schema, parent);
      if (parentEntry == nullptr) {
         return VMDB_E_NOT_FOUND;
      }
      const auto *parentRec = VmdbDbAt<VmdbSchemaRecord>(db, parentEntry->value);
      // What lies above a node is inherited from the parent's record at declaration, so no later
      // walk up the path is needed for it. This is one reason why parents must be declared first.
      choiceAbove = parentRec->choiceAbove;
      referenceAbove = parentRec->referenceAtOrAbove;
      if (parentRec->type == VMDB_TYPE_CHOICE) {
         // Each choice ancestor has one bit by depth: a choice parent at depth 4 adds bit 3, value
         // 8. Depths beyond VMDB_CHOICE_ABOVE_BITS share a single mark. The node's own type is not
         // included, unlike in referenceAtOrAbove.
         int depth = VmdbPathDepth(parent);
         choiceAbove |= depth <= VMDB_CHOICE_ABOVE_BITS ? 1ull << (depth - 1)
                                                         : VMDB_CHOICE_ABOVE_DEEP;
      }
   }
   VmdbSchemaRecord *rec = SchemaMakeRecord(db, def, target);
   if (rec == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   rec->choiceAbove = choiceAbove;
   rec->referenceAtOrAbove = referenceAbove | (def->type == VMDB_TYPE_REFERENCE ? 1 : 0);
   // The check needs a finished record, as an enum default is looked up in the record's own list.
   // It runs before the tree insertion, so a refused default only costs freeing the record.
   VmdbError err = VmdbDbCheckDataType(db, rec, path, VmdbDbStr(db, rec->defaultValue));
   if (err < 0) {
      VmdbDbFreeSchemaRecord(&db->allocator, VmdbDbOff(db, rec));
      return err;
   }
   VmdbHeapTreeNode *entry = VmdbHeapTree_Insert(&schema, path, VmdbDbOff(db, rec));
   if (entry == nullptr) {
      VmdbDbFreeSchemaRecord(&db->allocator, VmdbDbOff(db, rec));
      return VMDB_E_NO_MEMORY;
   }
   VmdbDbIndexInsert(db, &db->header->schemaIndex, &schema, entry);
   if (def->type == VMDB_TYPE_REFERENCE) {
      /* A target naming elements depends on the node's value: no static target. */
      bool ok = true;
      // An offset of 0 is also the valid answer for a target with elements, so running out of
      // memory shows only in ok.
      VmdbOffset staticTarget =
         VmdbPathHasElement(target, false) ? 0 : VmdbHeap_StrDupOff(&db->allocator, target, &ok);
      VmdbHeapTree refs;
      VmdbDbRefTable(db, &refs);
      if (!ok || VmdbHeapTree_InsertPath(&refs, path, staticTarget) == nullptr) {
         VmdbHeap_FreeOff(&db->allocator, staticTarget);
         // Undoes the insertion: the remembered lookup must be dropped and the index entry removed
         // while the tree node still exists, or both could lead to a record that is gone.
         VmdbDbForgetLookups(db);
         VmdbDbIndexRemove(db, &db->header->schemaIndex, entry);
         VmdbHeapTree_Delete(&schema, entry);
         return VMDB_E_NO_MEMORY;
      }
   }
   // Reached only for a node that is new and fully entered; a repeated or failed declaration tells
   // publishers nothing.
   SchemaAnnounce(db, path);
   return VMDB_S_OK;
}

VmdbError
VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaNode *def, bool checkOnly)
{
   if (path == nullptr || def == nullptr || path[0] != '/' || path[strlen(path) - 1] != '/') {
      VmdbLogFailure("VmdbAddSchema", path, VMDB_E_INVALID_ARG);
      return VMDB_E_INVALID_ARG;
   }
   // This stays the result for a path over the length limit, which never reaches the fixed-size
   // buffers of SchemaAddLocked.
   VmdbError err = VMDB_E_BAD_PATH;
   if (strlen(path) <= VMDB_PATH_MAX_LEN) {
      VmdbDbLock(db);
      err = SchemaAddLocked(db, path, def, checkOnly);
      VmdbDbUnlock(db);
   }
   if (err < 0) {
      Log_Message("VmdbAddSchema failed: path: %s\n", path);
   }
   return err;
}

VmdbError
Vmdb_AddSchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *definition)
{
   return VmdbAddSchema(db, path, definition, false);
}

VmdbError
Vmdb_CheckSchemaNode(VmdbDb *db, const char *path, const VmdbSchemaNode *definition)
{
   // Changes nothing. An undeclared node gives VMDB_E_NOT_FOUND, a different one
   // VMDB_E_SCHEMA_MISMATCH; a difference in flags alone still passes.
   return VmdbAddSchema(db, path, definition, true);
}

/*
 *----------------------------------------------------------------------
 * Links, flags and copies
 *----------------------------------------------------------------------
 */

/* Checks that path is absolute with a final '/' and legal. */
static VmdbError
SchemaCheckPath(const char *path)
{
   if (path == nullptr || path[0] != '/' || path[strlen(path) - 1] != '/') {
      return VMDB_E_INVALID_ARG;
   }
   return strlen(path) <= VMDB_PATH_MAX_LEN ? VMDB_S_OK : VMDB_E_BAD_PATH;
}

// Declares a copy of each node at and below root under path, as records of their own that remember
// their source. The parent of path must be declared already. A failure midway leaves the nodes
// copied so far in place; a repeated call matches them and goes on.
static VmdbError
SchemaLinkLocked(VmdbDb *db, const char *path, const char *root)
{
   VmdbHeapTree schema;
   VmdbDbSchemaTree(db, &schema);
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(root, end);

   /* The keys first: declaring below the target must not feed the walk. */
   std::vector<std::string> keys;
   // May be NULL when the subtree is the last one in the tree; the loop then runs to the end. Key
   // order also puts each parent before its children, as SchemaAddLocked requires.
   VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(&schema, end);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&schema, root); n != nullptr && n != stop;
        n = VmdbHeapTree_Next(&schema, n)) {
      keys.emplace_back(VmdbHeapTree_Key(&schema, n));
   }
   if (keys.empty() || keys[0] != root) {
      return VMDB_E_NOT_FOUND;
   }

   size_t rootLen = strlen(root);
   for (const std::string &key : keys) {
      VmdbSchemaRecord *rec = VmdbDbFindSchema(db, key.c_str());
      // With root "/a/" and path "/b/", the key "/a/x/" becomes "/b/x/". Both prefixes end in '/',
      // so the remainder starts at a component.
      std::string newPath = std::string(path) + key.substr(rootLen);
      if (newPath.size() > VMDB_PATH_MAX_LEN) {
         return VMDB_E_BAD_PATH;
      }
      char target[VMDB_PATH_SIZE];
      char source[VMDB_PATH_SIZE];
      char linkRoot[VMDB_PATH_SIZE];
      VmdbSchemaNode def = {};
      def.flags = rec->flags;
      def.type = rec->type;
      def.defaultValue = VmdbDbStr(db, rec->defaultValue);
      if (rec->target != 0) {
         // A target is relative to the node that holds it, so it is resolved from the old place
         // first. For a reference, SchemaAddLocked then makes it relative to the new place: "../x"
         // in "/a/r/" still leads to "/a/x" from "/b/r/", not to "/b/x".
         if (VmdbPathJoin(key.c_str(), VmdbDbStr(db, rec->target), target) < 0) {
            return VMDB_E_BAD_PATH;
         }
         def.target = target;
      }
      std::vector<const char *> oneOf;
      auto *list = VmdbDbAt<VmdbOffset>(db, rec->oneOf);
      for (uint32_t i = 0; i < rec->oneOfCount; i++) {
         oneOf.push_back(VmdbDbStr(db, list[i]));
      }
      def.oneOf = oneOf.empty() ? nullptr : oneOf.data();
      def.oneOfCount = rec->oneOfCount;
      // Both strings name the tops of the two subtrees, seen from the new node, and not the single
      // counterpart node.
      if (VmdbPathMakeRel(root, newPath.c_str(), source, true) < 0 ||
          VmdbPathMakeRel(path, newPath.c_str(), linkRoot, true) < 0) {
         return VMDB_E_BAD_PATH;
      }
      def.linkSource = source;
      def.linkRoot = linkRoot;
      // Takes the database lock again while the caller holds it, so the lock has to allow nesting.
      // The definition only borrows its strings; the new record gets copies.
      VmdbError err = VmdbAddSchema(db, newPath.c_str(), &def, false);
      if (err < 0) {
         return err;
      }
      /* A record already there has the same link source (its definition is the same). */
      VmdbSchemaRecord *linked = VmdbDbFindSchema(db, newPath.c_str());
      if (linked != nullptr) {
         // Unlike linkSource, this points to the exact counterpart. If the source is itself a
         // linked node, it is that node which is recorded, not the first one in the chain.
         linked->linkSourceRecord = VmdbDbOff(db, rec);
      }
   }
   return VMDB_S_OK;
}

VmdbError
Vmdb_LinkSchema(VmdbDb *db, const char *path, const char *target)
{
   VmdbError err = SchemaCheckPath(path);
   char root[VMDB_PATH_SIZE];
   if (err == VMDB_S_OK) {
      // The target counts from the link node itself: "../../../val" at ".../mountState/req/#/val/"
      // climbs over val, # and req and gives ".../mountState/val/".
      err = target == nullptr ? VMDB_E_INVALID_ARG : VmdbPathJoin(path, target, root);
   }
   if (err == VMDB_S_OK) {
      VmdbDbLock(db);
      err = SchemaLinkLocked(db, path, root);
      VmdbDbUnlock(db);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_LinkSchema", path, err);
   }
   return err;
}

/* flags = (flags & keep) | add on the node of path and every node below it; fn names the caller. */
static VmdbError
SchemaFlagsBelow(VmdbDb *db, const char *path, uint32_t keep, uint32_t add, const char *fn)
{
   VmdbError err = SchemaCheckPath(path);
   if (err == VMDB_S_OK) {
      VmdbDbLock(db);
      VmdbHeapTree schema;
      VmdbDbSchemaTree(db, &schema);
      char end[VMDB_PATH_SIZE + 2];
      VmdbPathSubtreeEnd(path, end);
      // The node itself must be declared; a lower bound alone would settle on whatever key comes
      // next.
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(&schema, path);
      if (node == nullptr) {
         err = VMDB_E_NOT_FOUND;
      } else {
         VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(&schema, end);
         for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&schema, path); n != nullptr && n != stop;
              n = VmdbHeapTree_Next(&schema, n)) {
            VmdbSchemaRecord *rec = VmdbDbAt<VmdbSchemaRecord>(db, n->value);
            // Linked copies have flags of their own, so a change below the source does not reach
            // them, nor the other way round.
            rec->flags = (rec->flags & keep) | add;
         }
      }
      VmdbDbUnlock(db);
   }
   if (err < 0) {
      VmdbLogFailure(fn, path, err);
   }
   return err;
}

VmdbError
Vmdb_SetSchemaFlags(VmdbDb *db, const char *path, uint32_t flags)
{
   // Keeping nothing makes this a replacement: a node with flags 7 that is set to 1 ends with 1,
   // not 7.
   return SchemaFlagsBelow(db, path, 0, flags, "Vmdb_SetSchemaFlags");
}

VmdbError
Vmdb_ClearSchemaFlags(VmdbDb *db, const char *path, uint32_t mask)
{
   // Only the bits in mask go: 7 with mask 2 leaves 5. Clearing VMDB_PERM_READ also makes the
   // values of the whole subtree secret in logs.
   return SchemaFlagsBelow(db, path, ~mask, 0, "Vmdb_ClearSchemaFlags");
}

/* The schema record of a data path: -16 when it cannot be reduced, -2 when not declared. */
static VmdbError
SchemaLookup(VmdbDb *db, const char *path, VmdbSchemaRecord **rec)
{
   char abs[VMDB_PATH_SIZE];
   char schema[VMDB_PATH_SIZE];
   *rec = nullptr;
   // Reduces the path before the lookup, since VmdbDbFindSchema answers NULL for a bad path as
   // well as for an undeclared one. Callers hold the lock for as long as they use the record.
   if (path == nullptr || path[0] != '/' || VmdbPathJoin("/", path, abs) < 0 ||
       VmdbPathToSchema(abs, schema) < 0) {
      return VMDB_E_BAD_PATH;
   }
   *rec = VmdbDbFindSchema(db, schema);
   return *rec != nullptr ? VMDB_S_OK : VMDB_E_NOT_FOUND;
}

void
Vmdb_FreeSchemaNode(VmdbDb *db, VmdbSchemaNode *def)
{
   // Meant for a definition filled by Vmdb_GetSchemaNode, whose strings come from this database's
   // allocator; one built from literals must not be passed. The final clearing keeps the freed
   // pointers from being used again.
   const VmdbAllocator *a = &db->allocator;
   VmdbHeap_Free(a, const_cast<char *>(def->defaultValue));
   VmdbHeap_Free(a, const_cast<char *>(def->target));
   VmdbHeap_Free(a, const_cast<char *>(def->linkSource));
   VmdbHeap_Free(a, const_cast<char *>(def->linkRoot));
   for (uint32_t i = 0; def->oneOf != nullptr && i < def->oneOfCount; i++) {
      VmdbHeap_Free(a, const_cast<char *>(def->oneOf[i]));
   }
   VmdbHeap_Free(a, def->oneOf);
   memset(def, 0, sizeof *def);
}

VmdbError
Vmdb_GetSchemaNode(VmdbDb *db, const char *path, VmdbSchemaNode *def)
{
   // Clears def without freeing, so an earlier result must be released before def is used again.
   // After a failure def is empty and needs no release.
   memset(def, 0, sizeof *def);
   VmdbDbLock(db);
   VmdbSchemaRecord *rec;
   VmdbError err = SchemaLookup(db, path, &rec);
   if (err == VMDB_S_OK) {
      def->flags = rec->flags;
      def->type = rec->type;
      const char **slots[] = {&def->defaultValue, &def->target, &def->linkSource, &def->linkRoot};
      VmdbOffset from[] = {rec->defaultValue, rec->target, rec->linkSource, rec->linkRoot};
      bool ok = true;
      for (size_t i = 0; i < 4; i++) {
         *slots[i] = VmdbDbStrDup(db, VmdbDbStr(db, from[i]));
         // A NULL copy is a failure only where the record has a string; an absent default or
         // target stays NULL.
         ok = ok && (from[i] == 0 || *slots[i] != nullptr);
      }
      if (ok && rec->oneOfCount > 0) {
         def->oneOf = static_cast<const char **>(
            VmdbHeap_Calloc(&db->allocator, rec->oneOfCount, sizeof(char *)));
         ok = def->oneOf != nullptr;
         if (ok) {
            // The count is set before the strings are copied, so that Vmdb_FreeSchemaNode can
            // release a partly filled list.
            def->oneOfCount = rec->oneOfCount;
            auto *list = VmdbDbAt<VmdbOffset>(db, rec->oneOf);
            for (uint32_t i = 0; ok && i < rec->oneOfCount; i++) {
               def->oneOf[i] = VmdbDbStrDup(db, VmdbDbStr(db, list[i]));
               ok = def->oneOf[i] != nullptr;
            }
         }
      }
      if (!ok) {
         Vmdb_FreeSchemaNode(db, def);
         err = VMDB_E_NO_MEMORY;
      }
   }
   VmdbDbUnlock(db);
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetSchemaNode", path, err);
   }
   return err;
}

VmdbError
Vmdb_CheckSchemaPerm(VmdbDb *db, const char *path, uint32_t mask)
{
   VmdbDbLock(db);
   VmdbSchemaRecord *rec;
   VmdbError err = SchemaLookup(db, path, &rec);
   // One common bit is enough: flags 1 pass a mask of 7 but not a mask of 2. A caller that needs
   // several permissions together must ask for each one separately.
   if (err == VMDB_S_OK && (rec->flags & mask) == 0) {
      err = VMDB_E_ACCESS_DENIED;
   }
   VmdbDbUnlock(db);
   if (err < 0) {
      VmdbLogFailure("Vmdb_CheckSchemaPerm", path, err);
   }
   return err;
}
