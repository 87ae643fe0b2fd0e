/*
 * vmdbCtxTree.cpp --
 *
 *    Trees through a context: array elements (which exist, which comes
 *    next, naming new ones), schema children and siblings, subtree walks,
 *    copies, and the lookup of the user who issued a command.
 *
 *    An array element exists in a context's view when the open
 *    transaction sets a path at or below it, or when the value tree holds
 *    a key at or below it that the transaction has not unset (an unset of
 *    exactly the element); an array copied by a schema link also shows the
 *    elements of its link source. Elements, children and siblings are
 *    found by ordered lookups on key ranges (a subtree of P is the range
 *    from P to P with its final '/' replaced by '0'), never by scanning
 *    whole trees.
 */
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"

/* Most schema links followed when elements of a link source are looked up. */
enum { VMDB_MAX_LINK_DEPTH = 16 };

/*
 *----------------------------------------------------------------------
 * Elements
 *----------------------------------------------------------------------
 */

/* The key just past the subtree of path, as a lower bound. */
static VmdbHeapTreeNode *
TreePastSubtree(VmdbHeapTree *tree, const char *path)
{
   char end[VMDB_PATH_SIZE + 2];
   VmdbPathSubtreeEnd(path, end);
   return VmdbHeapTree_LowerBound(tree, end);
}

/* Whether the open transaction records a set at or below path. */
static bool
TreeTxnSetsBelow(VmdbCtx *ctx, const char *path)
{
   if (!ctx->state->inTransaction) {
      return false;
   }
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   VmdbHeapTreeNode *stop = TreePastSubtree(&updates, path);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&updates, path); n != nullptr && n != stop;
        n = VmdbHeapTree_Next(&updates, n)) {
      if (VmdbDbAt<VmdbUpdate>(ctx->db, n->value)->op == VMDB_OP_SET) {
         return true;
      }
   }
   return false;
}

static bool
TreeTxnUnsets(VmdbCtx *ctx, const char *path)
{
   VmdbUpdate *update = VmdbCtxFindUpdate(ctx, path);
   return update != nullptr && update->op == VMDB_OP_UNSET;
}

/* Whether the value tree holds a key at or below path. */
static bool
TreeValuesBelow(VmdbDb *db, const char *path)
{
   VmdbHeapTree values;
   VmdbDbValueTree(db, &values);
   VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&values, path);
   return n != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(&values, n), path);
}

/* Whether the element exists without looking at schema links. */
static bool
TreeElementExistsHere(VmdbCtx *ctx, const char *element)
{
   return TreeTxnSetsBelow(ctx, element) ||
          (TreeValuesBelow(ctx->db, element) && !TreeTxnUnsets(ctx, element));
}

/* The marker ("#" 1, "##" 2) of the last component of path, and whether it is the pattern itself. */
static int
TreeMarker(const char *path, bool *pattern)
{
   int marker = Vmdb_IsLocalArrayElement(path) ? 2 : Vmdb_IsArrayElement(path) ? 1 : 0;
   size_t len = strlen(path);
   *pattern = marker != 0 && len > (size_t)marker && path[len - 1] == '/' &&
              path[len - 2 - marker] == '/';
   return marker;
}

/* parent with its suffix replaced: the path that a link maps it to; false when too long. */
static bool
TreeMapPrefix(const std::string &path, const char *from, const char *to, std::string *out)
{
   size_t fromLen = strlen(from);
   if (path.compare(0, fromLen, from) != 0) {
      return false;
   }
   *out = std::string(to) + path.substr(fromLen);
   return out->size() <= VMDB_PATH_MAX_LEN;
}

/*
 * The first element of the given marker below parent in one tree, past
 * the subtree of after (from the start when after is NULL). In the update
 * tree an element counts when a set is recorded at or below it, in the
 * value tree when any key lies at or below it and the transaction has not
 * unset it.
 */
static bool
TreeScanElements(VmdbCtx *ctx, VmdbHeapTree *tree, bool updates, const std::string &parent,
                 int marker, const char *after, std::string *out)
{
   VmdbDb *db = ctx->db;
   std::string prefix = parent + (marker == 2 ? "##" : "#");
   VmdbHeapTreeNode *n = after != nullptr ? TreePastSubtree(tree, after)
                                          : VmdbHeapTree_LowerBound(tree, prefix.c_str());
   while (n != nullptr) {
      const char *key = VmdbHeapTree_Key(tree, n);
      if (!VmdbPathStartsWith(key, prefix.c_str())) {
         return false;
      }
      const char *comp = key + parent.size();
      size_t len = strcspn(comp, "/");
      if (marker == 1 && len >= 2 && comp[1] == '#') {
         /* A local element among plain ones: jump past every "##" key. */
         n = VmdbHeapTree_LowerBound(tree, (parent + "#$").c_str());
         continue;
      }
      std::string element(key, parent.size() + len + 1);
      bool isPattern = len == (size_t)marker;
      if (!isPattern) {
         bool counts = updates ? VmdbDbAt<VmdbUpdate>(db, n->value)->op == VMDB_OP_SET
                               : !TreeTxnUnsets(ctx, element.c_str());
         if (counts) {
            *out = std::move(element);
            return true;
         }
         if (updates) {
            n = VmdbHeapTree_Next(tree, n);   /* a set may follow deeper in the element */
            continue;
         }
      }
      n = TreePastSubtree(tree, element.c_str());
   }
   return false;
}

/*
 * The next existing element (in key order) of the given marker below
 * parent, after the element after (the first when NULL), in the
 * context's view; with links, the next element of a schema link's source
 * (mapped into this array) competes as well.
 */
static bool
TreeNextElement(VmdbCtx *ctx, const std::string &parent, int marker, const char *after,
                bool links, int depth, std::string *out)
{
   VmdbDb *db = ctx->db;
   std::optional<std::string> best;
   auto consider = [&best](std::string &&candidate) {
      if (!best || candidate < *best) {
         best = std::move(candidate);
      }
   };
   std::string found;
   if (ctx->state->inTransaction) {
      VmdbHeapTree updates;
      VmdbCtxUpdateTree(ctx, &updates);
      if (TreeScanElements(ctx, &updates, true, parent, marker, after, &found)) {
         consider(std::move(found));
      }
   }
   VmdbHeapTree values;
   VmdbDbValueTree(db, &values);
   if (TreeScanElements(ctx, &values, false, parent, marker, after, &found)) {
      consider(std::move(found));
   }

   std::string pattern = parent + (marker == 2 ? "##/" : "#/");
   VmdbSchemaRecord *rec = links && depth < VMDB_MAX_LINK_DEPTH
                              ? VmdbDbFindSchema(db, pattern.c_str())
                              : nullptr;
   char source[VMDB_PATH_SIZE];
   char root[VMDB_PATH_SIZE];
   if (rec != nullptr && rec->linkSource != 0 &&
       VmdbCtxLinkRoots(db, rec, pattern.c_str(), source, root) == VMDB_S_OK) {
      std::string sourceParent;
      std::string sourceAfter;
      if (TreeMapPrefix(parent, root, source, &sourceParent) &&
          (after == nullptr || TreeMapPrefix(after, root, source, &sourceAfter)) &&
          TreeNextElement(ctx, sourceParent, marker, after != nullptr ? sourceAfter.c_str() : nullptr,
                          true, depth + 1, &found)) {
         std::string mapped;
         if (TreeMapPrefix(found, source, root, &mapped)) {
            consider(std::move(mapped));
         }
      }
   }
   if (!best) {
      return false;
   }
   *out = std::move(*best);
   return true;
}

/* The parent of an element path (with its final '/'). */
static std::string
TreeParent(const char *path)
{
   std::string p(path);
   size_t end = p.size() - 1;
   return p.substr(0, p.rfind('/', end - 1) + 1);
}

bool
VmdbCtxElementExists(VmdbCtx *ctx, const char *element)
{
   if (TreeElementExistsHere(ctx, element)) {
      return true;
   }
   /* An element that its array's link source has. */
   VmdbDb *db = ctx->db;
   char source[VMDB_PATH_SIZE];
   char root[VMDB_PATH_SIZE];
   std::string current = element;
   for (int depth = 0; depth < VMDB_MAX_LINK_DEPTH; depth++) {
      VmdbSchemaRecord *rec = VmdbDbFindSchema(db, current.c_str());
      std::string mapped;
      if (rec == nullptr || rec->linkSource == 0 ||
          VmdbCtxLinkRoots(db, rec, current.c_str(), source, root) < 0 ||
          !TreeMapPrefix(current, root, source, &mapped)) {
         return false;
      }
      if (TreeElementExistsHere(ctx, mapped.c_str())) {
         return true;
      }
      current = std::move(mapped);
   }
   return false;
}

/*
 *----------------------------------------------------------------------
 * Children and siblings
 *----------------------------------------------------------------------
 */

/* The name of the schema key's component right after prefixLen characters. */
static std::string
TreeComponent(const char *key, size_t prefixLen)
{
   const char *comp = key + prefixLen;
   return std::string(comp, strcspn(comp, "/"));
}

VmdbError
VmdbCtxChildren(VmdbCtx *ctx, const char *path, uint32_t flags, std::vector<std::string> *children)
{
   VmdbDb *db = ctx->db;
   char schema[VMDB_PATH_SIZE];
   if (VmdbPathToSchema(path, schema) < 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbHeapTree tree;
   VmdbDbSchemaTree(db, &tree);
   VmdbHeapTreeNode *self = VmdbHeapTree_Find(&tree, schema);
   if (self == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   auto *rec = VmdbDbAt<VmdbSchemaRecord>(db, self->value);
   std::optional<std::string> selected;
   if ((flags & VMDB_CHILDREN_CHOICE) && rec->type == VMDB_TYPE_CHOICE) {
      const char *value = nullptr;
      VmdbCtxReadView(ctx, path, 0, &value);
      selected = value != nullptr ? value : "";
   }

   size_t schemaLen = strlen(schema);
   std::string base(path);
   VmdbHeapTreeNode *n = VmdbHeapTree_Next(&tree, self);
   while (n != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(&tree, n), schema)) {
      const char *key = VmdbHeapTree_Key(&tree, n);
      std::string name = TreeComponent(key, schemaLen);
      std::string child = base + name + "/";
      if ((selected && name != *selected) || child.size() > VMDB_PATH_MAX_LEN) {
         /* not selected, or no data path can name it */
      } else if (name == "#" || name == "##") {
         int marker = (int)name.size();
         std::string element;
         bool more = TreeNextElement(ctx, base, marker, nullptr, (flags & VMDB_CHILDREN_LINKS) != 0,
                                     0, &element);
         while (more) {
            children->push_back(element);
            std::string after = std::move(element);
            more = TreeNextElement(ctx, base, marker, after.c_str(),
                                   (flags & VMDB_CHILDREN_LINKS) != 0, 0, &element);
         }
      } else {
         children->push_back(std::move(child));
      }
      n = TreePastSubtree(&tree, key);
   }
   return VMDB_S_OK;
}

/* Writes the absolute path relative to the current path into out (1 for none). */
static VmdbError
TreeAnswer(VmdbCtx *ctx, const std::optional<std::string> &path, char *out)
{
   out[0] = '\0';
   if (!path) {
      return VMDB_S_FALSE;
   }
   return VmdbPathMakeRel(path->c_str(), VmdbCtxCurrentPath(ctx), out, false);
}

/* The first schema child of the absolute, resolved path; lock held. */
static VmdbError
TreeFirstChild(VmdbCtx *ctx, const char *abs, std::optional<std::string> *child)
{
   char schema[VMDB_PATH_SIZE];
   if (VmdbPathToSchema(abs, schema) < 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbHeapTree tree;
   VmdbDbSchemaTree(ctx->db, &tree);
   VmdbHeapTreeNode *self = VmdbHeapTree_Find(&tree, schema);
   if (self == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   VmdbHeapTreeNode *next = VmdbHeapTree_Next(&tree, self);
   if (next != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(&tree, next), schema)) {
      *child = std::string(abs) + TreeComponent(VmdbHeapTree_Key(&tree, next), strlen(schema)) + "/";
   }
   return VMDB_S_OK;
}

/* The next sibling of the absolute, resolved path; lock held. */
static VmdbError
TreeNextSibling(VmdbCtx *ctx, const char *abs, std::optional<std::string> *sibling)
{
   if (strcmp(abs, "/") == 0) {
      return VMDB_S_OK;
   }
   std::string parent = TreeParent(abs);
   bool isPattern;
   int marker = TreeMarker(abs, &isPattern);
   if (marker != 0) {
      std::string element;
      if (TreeNextElement(ctx, parent, marker, isPattern ? nullptr : abs, true, 0, &element)) {
         *sibling = std::move(element);
      }
      return VMDB_S_OK;
   }
   char schema[VMDB_PATH_SIZE];
   char parentSchema[VMDB_PATH_SIZE];
   if (VmdbPathToSchema(abs, schema) < 0 || VmdbPathToSchema(parent.c_str(), parentSchema) < 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbHeapTree tree;
   VmdbDbSchemaTree(ctx->db, &tree);
   if (VmdbHeapTree_Find(&tree, schema) == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   VmdbHeapTreeNode *next = TreePastSubtree(&tree, schema);
   if (next != nullptr && VmdbPathStartsWith(VmdbHeapTree_Key(&tree, next), parentSchema)) {
      *sibling = parent + TreeComponent(VmdbHeapTree_Key(&tree, next), strlen(parentSchema)) + "/";
   }
   return VMDB_S_OK;
}

/*
 * Joins and resolves path, runs find (ctx, absolute path, out result)
 * under the lock, and writes the result relative to the current path.
 */
template <typename Find>
static VmdbError
TreeLookup(VmdbCtx *ctx, const char *path, const char *opName, char *out, Find &&find)
{
   char abs[VMDB_PATH_SIZE];
   std::optional<std::string> found;
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = VmdbCtxResolveRefs(ctx, abs);
      if (err == VMDB_S_OK) {
         err = find(ctx, abs, &found);
      }
      VmdbCtxUnlock(ctx);
   }
   if (err == VMDB_S_OK) {
      err = TreeAnswer(ctx, found, out);
   }
   if (err < 0) {
      out[0] = '\0';
      VmdbLogFailure(opName, path, err);
   }
   return err;
}

VmdbError
Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out)
{
   return TreeLookup(ctx, path, "Vmdb_GetFirstChild", out, TreeFirstChild);
}

VmdbError
Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out)
{
   return TreeLookup(ctx, path, "Vmdb_GetNextSibling", out, TreeNextSibling);
}

VmdbError
Vmdb_CountArrayEntries(VmdbCtx *ctx, const char *path, int32_t *count)
{
   *count = 0;
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   if (err == VMDB_S_OK && !Vmdb_IsArrayElement(abs)) {
      err = VMDB_E_INVALID_ARG;
   }
   if (err == VMDB_S_OK) {
      VmdbCtxLock(ctx);
      err = VmdbCtxResolveRefs(ctx, abs);
      std::string current = abs;
      std::optional<std::string> next;
      while (err == VMDB_S_OK && (err = TreeNextSibling(ctx, current.c_str(), &next)) == VMDB_S_OK &&
             next) {
         (*count)++;
         current = std::move(*next);
         next.reset();
      }
      VmdbCtxUnlock(ctx);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_CountArrayEntries", path, err);
   }
   return err;
}

VmdbError
Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, path, abs);
   bool isPattern = false;
   int marker = err == VMDB_S_OK ? TreeMarker(abs, &isPattern) : 0;
   std::string parent = isPattern ? TreeParent(abs) : err == VMDB_S_OK ? abs : "";
   if (err == VMDB_S_OK && !isPattern) {
      err = VMDB_E_INVALID_ARG;
      if (strcmp(abs, "/") != 0) {
         parent = TreeParent(abs);
      }
   }
   std::optional<std::string> element;
   if (err == VMDB_S_OK) {
      VmdbDbHeader *hdr = ctx->db->header;
      VmdbCtxLock(ctx);
      while (!element) {
         char index[24];
         Vmdb_FormatIndex(index, sizeof index, ++hdr->arrayIndexCounter);
         std::string candidate = parent + (marker == 2 ? "##" : "#") + index + "/";
         if (candidate.size() > VMDB_PATH_MAX_LEN) {
            err = VMDB_E_BAD_PATH;
            break;
         }
         /* Free: no set at or below it, and no key in the values unless the transaction unset it. */
         if (!TreeElementExistsHere(ctx, candidate.c_str())) {
            element = std::move(candidate);
         }
      }
      VmdbCtxUnlock(ctx);
   }
   if (err == VMDB_S_OK) {
      err = TreeAnswer(ctx, element, out);
   }
   if (err < 0) {
      Log_Message("Vmdb_NewArrayIndex failed: %s (%s)\n", parent.c_str(), Vmdb_GetErrorText(err));
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Walks and copies
 *----------------------------------------------------------------------
 */

static VmdbError
TreeWalkNode(VmdbCtx *ctx, const std::string &path, VmdbWalkTreeFn fn, void *userData, int order)
{
   if (order == VMDB_WALK_PREORDER) {
      int result = fn(ctx, path.c_str(), userData);
      if (result < 0) {
         return result;
      }
   }
   std::vector<std::string> children;
   VmdbCtxLock(ctx);
   VmdbError err =
      VmdbCtxChildren(ctx, path.c_str(), VMDB_CHILDREN_LINKS | VMDB_CHILDREN_CHOICE, &children);
   VmdbCtxUnlock(ctx);
   if (err < 0) {
      return err;
   }
   for (const std::string &child : children) {
      err = TreeWalkNode(ctx, child, fn, userData, order);
      if (err < 0) {
         return err;
      }
   }
   if (order == VMDB_WALK_POSTORDER) {
      int result = fn(ctx, path.c_str(), userData);
      if (result < 0) {
         return result;
      }
   }
   return VMDB_S_OK;
}

/* Joins and resolves path and checks that it is declared (-6 otherwise). */
static VmdbError
TreeWalkRoot(VmdbCtx *ctx, const char *path, char *abs)
{
   VmdbError err = VmdbCtxJoinAndResolve(ctx, path, abs);
   if (err == VMDB_S_OK && !VmdbDbSchemaHasPath(ctx->db, abs)) {
      err = VMDB_E_INVALID_ARG;
   }
   return err;
}

VmdbError
Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkTreeFn fn, void *userData, int order)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VMDB_E_INVALID_ARG;
   if (ctx != nullptr && path != nullptr && fn != nullptr &&
       (order == VMDB_WALK_PREORDER || order == VMDB_WALK_POSTORDER)) {
      err = TreeWalkRoot(ctx, path, abs);
   }
   if (err == VMDB_S_OK) {
      err = TreeWalkNode(ctx, abs, fn, userData, order);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_WalkTree", path, err);
   }
   return err;
}

VmdbError
Vmdb_ReadSubtree(VmdbCtx *ctx, const char *path)
{
   if (!ctx->state->inTransaction) {
      VmdbLogFailure("Vmdb_ReadSubtree", path, VMDB_E_NOT_IN_TRANSACTION);
      return VMDB_E_NOT_IN_TRANSACTION;
   }
   return Vmdb_WalkTree(ctx, path,
                        [](VmdbCtx *c, const char *node, void *) { return (int)Vmdb_ReadNoCopy(c, node); },
                        nullptr, VMDB_WALK_PREORDER);
}

namespace {

struct TreeCopyArgs {
   VmdbCtx *to;
   std::string from;
   std::string dest;
   bool force;
};

} // namespace

/*
 * Whether nodes of a data type refuse the absent value (integers,
 * booleans and enumerations always hold one).
 */
static bool
TreeTypeRefusesAbsent(uint32_t type)
{
   return type == VMDB_TYPE_INTEGER || type == VMDB_TYPE_BOOLEAN || type == VMDB_TYPE_ENUM;
}

/*
 * Copies one node's value (walk function of the copies). A source without
 * a value clears the destination's, except where the type refuses that.
 */
static int
TreeCopyNode(VmdbCtx *ctx, const char *path, void *data)
{
   auto *copy = static_cast<TreeCopyArgs *>(data);
   VmdbCtxLock(ctx);
   VmdbSchemaRecord *rec = VmdbDbFindSchema(ctx->db, path);
   uint32_t type = rec != nullptr ? rec->type : (uint32_t)VMDB_TYPE_DIRECTORY;
   VmdbCtxUnlock(ctx);
   if (rec == nullptr) {
      return VMDB_E_NOT_FOUND;
   }
   if (type == VMDB_TYPE_DIRECTORY) {
      return VMDB_S_OK;
   }
   char *value = nullptr;
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path, &value);
   if (err < 0) {
      return err;
   }
   if (value == nullptr && TreeTypeRefusesAbsent(type)) {
      /* Writing the absent value would fail the type check: nothing to copy. */
      return VMDB_S_OK;
   }
   std::string dest = copy->dest + (path + copy->from.size());
   if (dest.size() > VMDB_PATH_MAX_LEN) {
      err = VMDB_E_BAD_PATH;
   } else if (copy->force) {
      err = Vmdb_Set(copy->to, dest.c_str(), value);
   } else {
      bool changed;
      err = Vmdb_SetIfChanged(copy->to, dest.c_str(), value, &changed);
   }
   free(value);
   return err < 0 ? err : VMDB_S_OK;
}

static VmdbError
TreeCopy(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath, bool force,
         const char *opName)
{
   char src[VMDB_PATH_SIZE];
   char dst[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoinAndResolve(from, fromPath, src);
   if (err == VMDB_S_OK) {
      err = VmdbCtxJoinAndResolve(to, toPath, dst);
   }
   if (err == VMDB_S_OK) {
      TreeCopyArgs copy{to, src, dst, force};
      err = Vmdb_WalkTree(from, src, TreeCopyNode, &copy, VMDB_WALK_PREORDER);
   }
   if (err < 0) {
      VmdbLogFailure(opName, fromPath, err);
   }
   return err;
}

VmdbError
Vmdb_CopyTree(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath)
{
   return TreeCopy(from, to, fromPath, toPath, false, "Vmdb_CopyTree");
}

VmdbError
Vmdb_CopyTreeForce(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath)
{
   return TreeCopy(from, to, fromPath, toPath, true, "Vmdb_CopyTreeForce");
}

VmdbError
Vmdb_CopySubtree(VmdbCtx *from, VmdbCtx *to, const char *fromPath, const char *toPath)
{
   char src[VMDB_PATH_SIZE];
   char dst[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoinAndResolve(from, fromPath, src);
   if (err == VMDB_S_OK) {
      err = VmdbCtxJoinAndResolve(to, toPath, dst);
   }
   if (err == VMDB_S_OK && !to->state->inTransaction) {
      err = VMDB_E_NOT_IN_TRANSACTION;
   }
   /*
    * The values are taken under the source's lock and recorded under the
    * destination's, one after the other, so that copies between two
    * databases never hold both locks.
    */
   std::vector<std::pair<std::string, std::optional<std::string>>> values;
   if (err == VMDB_S_OK) {
      VmdbDb *db = from->db;
      VmdbCtxLock(from);
      VmdbHeapTree tree;
      VmdbDbValueTree(db, &tree);
      VmdbHeapTreeNode *stop = TreePastSubtree(&tree, src);
      for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(&tree, src); n != nullptr && n != stop;
           n = VmdbHeapTree_Next(&tree, n)) {
         auto *node = VmdbDbAt<VmdbValueNode>(db, n->value);
         if (node->present) {
            const char *value = VmdbDbStr(db, node->value);
            values.emplace_back(VmdbHeapTree_Key(&tree, n),
                                value != nullptr ? std::optional<std::string>(value) : std::nullopt);
         }
      }
      VmdbCtxUnlock(from);
   }
   if (err == VMDB_S_OK) {
      size_t srcLen = strlen(src);
      VmdbCtxLock(to);
      for (const auto &[path, value] : values) {
         std::string dest = dst + path.substr(srcLen);
         err = dest.size() > VMDB_PATH_MAX_LEN
                  ? VMDB_E_BAD_PATH
                  : VmdbCtxRecord(to, dest.c_str(), VMDB_OP_SET, value ? value->c_str() : nullptr,
                                  VMDB_RECORD_FRESH);
         if (err < 0) {
            break;
         }
      }
      VmdbCtxUnlock(to);
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_CopySubtree", fromPath, err);
   }
   return err;
}

/*
 *----------------------------------------------------------------------
 * Command authors
 *----------------------------------------------------------------------
 */

static char *
TreeDup(VmdbDb *allocDb, const char *s)
{
   if (s == nullptr) {
      return nullptr;
   }
   return allocDb != nullptr ? VmdbDbStrDup(allocDb, s) : strdup(s);
}

static void
TreeFree(VmdbDb *allocDb, char *s)
{
   if (allocDb != nullptr) {
      VmdbHeap_Free(&allocDb->allocator, s);
   } else {
      free(s);
   }
}

VmdbError
Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, VmdbDb *allocDb, const char *cmdPath, char **cnxUser,
                    char **cmdUser)
{
   *cnxUser = nullptr;
   *cmdUser = nullptr;
   char abs[VMDB_PATH_SIZE];
   VmdbError err = VmdbCtxJoin(ctx, cmdPath, abs);
   const char *element = nullptr;
   for (const char *p = abs + 1; err == VMDB_S_OK && *p != '\0'; p++) {
      if (p[-1] == '/' && p[0] == '#' && p[1] == '#') {
         element = p;
         break;
      }
   }
   if (err == VMDB_S_OK && element == nullptr) {
      err = VMDB_E_INVALID_ARG;
   }
   if (err < 0) {
      VmdbLogFailure("Vmdb_GetCmdAuthInfo", cmdPath, err);
      return err;
   }
   /* The connection id: the element's name after "##", up to a '_' inside that name. */
   size_t nameLen = strcspn(element, "/");
   const char *underscore = static_cast<const char *>(memchr(element, '_', nameLen));
   if (underscore == nullptr) {
      return VMDB_S_FALSE;
   }
   std::string id(element + 2, underscore);
   std::string userPath = std::string((const char *)abs, element + nameLen + 1) + "user";

   err = VmdbCtxGet(ctx, userPath.c_str(), cmdUser, -1, allocDb);
   if (err < 0) {
      return err;
   }
   std::string record = "/db/connection/#" + id + "/";
   if (record.size() > VMDB_PATH_MAX_LEN) {
      TreeFree(allocDb, *cmdUser);
      *cmdUser = nullptr;
      VmdbLogFailure("Vmdb_GetCmdAuthInfo", cmdPath, VMDB_E_BAD_PATH);
      return VMDB_E_BAD_PATH;
   }
   VmdbDb *db = ctx->db;
   VmdbCtxLock(ctx);
   VmdbHeapTree cnxTable;
   VmdbDbCnxTable(db, &cnxTable);
   VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&cnxTable, record.c_str());
   if (entry == nullptr) {
      Log_Message("[Vmdb_GetCmdAuthInfo] No connection\n");
      err = 2;
   } else {
      const char *user = VmdbDbStr(db, VmdbDbAt<VmdbCnx>(db, entry->value)->user);
      *cnxUser = TreeDup(allocDb, user);
      err = user != nullptr && *cnxUser == nullptr ? VMDB_E_NO_MEMORY : VMDB_S_OK;
   }
   VmdbCtxUnlock(ctx);
   if (err < 0) {
      TreeFree(allocDb, *cmdUser);
      *cmdUser = nullptr;
      VmdbLogFailure("Vmdb_GetCmdAuthInfo", cmdPath, err);
   }
   return err;
}
