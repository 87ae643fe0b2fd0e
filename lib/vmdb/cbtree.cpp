/*
 * cbtree.cpp --
 *
 *    The callback tree (see cbtree.h) and the database's index built on it.
 *
 *    Kinds of components: "#" and "##" are wildcards; a name of "#"
 *    followed by at least one character other than '#' is an element of
 *    the "#" kind, "##" followed by at least one character an element of
 *    the "##" kind; anything else is plain. Element siblings of a kind are
 *    found by looking at every child whose name begins with '#': in byte
 *    order the "##" names sit between "#" and the "#" elements, so the
 *    elements of one kind do not follow their wildcard as one run.
 *
 *    Counts: every node counts the items of its subtree. A concrete
 *    element node holds a superset of its wildcard sibling's items (it
 *    starts as a copy, and every later wildcard item reaches it too), so
 *    an element node whose count equals its wildcard's carries nothing of
 *    its own and can go.
 */
#include "vmdb/cbtree.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSortedArray.h"

namespace {

enum CbtreeKind {
   CBTREE_PLAIN,
   CBTREE_WILD,         /* "#" */
   CBTREE_WILD_LOCAL,   /* "##" */
   CBTREE_ELEM,         /* "#1a" */
   CBTREE_ELEM_LOCAL,   /* "##5" */
};

CbtreeKind
CbtreeKindOf(std::string_view name)
{
   if (name.empty() || name[0] != '#') {
      return CBTREE_PLAIN;
   }
   if (name.size() == 1) {
      return CBTREE_WILD;
   }
   if (name[1] != '#') {
      return CBTREE_ELEM;
   }
   return name.size() == 2 ? CBTREE_WILD_LOCAL : CBTREE_ELEM_LOCAL;
}

bool
CbtreeIsWild(CbtreeKind kind)
{
   return kind == CBTREE_WILD || kind == CBTREE_WILD_LOCAL;
}

bool
CbtreeIsElem(CbtreeKind kind)
{
   return kind == CBTREE_ELEM || kind == CBTREE_ELEM_LOCAL;
}

/* The wildcard that stands for an element kind. */
const char *
CbtreeWildOf(CbtreeKind kind)
{
   return kind == CBTREE_ELEM ? "#" : "##";
}

/* The element kind a wildcard stands for. */
CbtreeKind
CbtreeElemOf(CbtreeKind kind)
{
   return kind == CBTREE_WILD ? CBTREE_ELEM : CBTREE_ELEM_LOCAL;
}

/* The components of a path, its leading separator skipped (empty components ignored). */
std::vector<std::string>
CbtreeSplit(const char *path, char separator)
{
   std::vector<std::string> parts;
   const char *p = path;
   if (*p == separator) {
      p++;
   }
   while (*p != '\0') {
      const char *end = strchr(p, separator);
      size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
      if (len > 0) {
         parts.emplace_back(p, len);
      }
      p += len;
      if (*p == separator) {
         p++;
      }
   }
   return parts;
}

CbtreeNode *
CbtreeAt(const CbtreeOps *ops, VmdbOffset o)
{
   return VmdbHeap_At<CbtreeNode>(&ops->allocator, o);
}

VmdbOffset
CbtreeOff(const CbtreeOps *ops, const CbtreeNode *node)
{
   return VmdbHeap_Off(&ops->allocator, node);
}

/* A handle on the node's child array; false when it has none. */
bool
CbtreeChildren(const CbtreeOps *ops, const CbtreeNode *node, VmdbSortedArray *array)
{
   if (node->children == 0) {
      return false;
   }
   VmdbSortedArray_Attach(array, &ops->allocator,
                          VmdbHeap_At<VmdbSortedArrayHeader>(&ops->allocator, node->children));
   return true;
}

CbtreeNode *
CbtreeFindChild(const CbtreeOps *ops, const CbtreeNode *node, const char *name)
{
   VmdbSortedArray array;
   int32_t index;
   if (!CbtreeChildren(ops, node, &array) || !VmdbSortedArray_Find(&array, name, &index)) {
      return nullptr;
   }
   return CbtreeAt(ops, VmdbSortedArray_ValueAt(&array, index));
}

/* The children of node that are elements of a kind, in child order. */
std::vector<CbtreeNode *>
CbtreeElements(const CbtreeOps *ops, const CbtreeNode *node, CbtreeKind elemKind)
{
   std::vector<CbtreeNode *> found;
   VmdbSortedArray array;
   if (!CbtreeChildren(ops, node, &array)) {
      return found;
   }
   for (int32_t i = 0; i < VmdbSortedArray_Count(&array); i++) {
      const char *name = VmdbSortedArray_KeyAt(&array, i);
      if (name[0] == '#' && CbtreeKindOf(name) == elemKind) {
         found.push_back(CbtreeAt(ops, VmdbSortedArray_ValueAt(&array, i)));
      }
   }
   return found;
}

/* Adds delta to the count of node and of every ancestor. */
void
CbtreeAddCount(const CbtreeOps *ops, CbtreeNode *node, int64_t delta)
{
   for (; node != nullptr; node = CbtreeAt(ops, node->parent)) {
      node->count = (uint32_t)((int64_t)node->count + delta);
   }
}

/* A node (not yet linked) with a copy of name and the given value. */
CbtreeNode *
CbtreeNewNode(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *parent, const char *name,
              uintptr_t value)
{
   const VmdbAllocator *a = &ops->allocator;
   auto *node = static_cast<CbtreeNode *>(VmdbHeap_Calloc(a, 1, sizeof(CbtreeNode)));
   char *copy = VmdbHeap_StrDup(a, name);
   if (node == nullptr || copy == nullptr) {
      VmdbHeap_Free(a, node);
      VmdbHeap_Free(a, copy);
      return nullptr;
   }
   node->parent = CbtreeOff(ops, parent);
   node->name = VmdbHeap_Off(a, copy);
   node->value = value;
   tree->nodeCount++;
   return node;
}

/* Links child into parent's array (made on the first child); false without memory. */
bool
CbtreeLink(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *parent, CbtreeNode *child)
{
   VmdbSortedArray array;
   if (!CbtreeChildren(ops, parent, &array)) {
      memset(&array, 0, sizeof array);
      array.allocator = ops->allocator;
      if (!VmdbSortedArray_Init(&array, tree->arrayCapacity, tree->arrayStep)) {
         return false;
      }
      parent->children = VmdbHeap_Off(&ops->allocator, array.header);
   }
   return VmdbSortedArray_Insert(&array, VmdbHeap_Str(&ops->allocator, child->name),
                                 CbtreeOff(ops, child));
}

/* Frees node and everything below it (not unlinked from its parent). */
void
CbtreeFreeSubtree(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *node)
{
   const VmdbAllocator *a = &ops->allocator;
   VmdbSortedArray array;
   if (CbtreeChildren(ops, node, &array)) {
      for (int32_t i = 0; i < VmdbSortedArray_Count(&array); i++) {
         CbtreeFreeSubtree(ops, tree, CbtreeAt(ops, VmdbSortedArray_ValueAt(&array, i)));
      }
      VmdbSortedArray_Destroy(&array);
   }
   ops->freeValue(ops, node->value);
   VmdbHeap_FreeOff(a, node->name);
   VmdbHeap_Free(a, node);
   tree->nodeCount--;
}

/* Unlinks child from its parent, frees its subtree and takes its count from the ancestors. */
void
CbtreeDropChild(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *parent, CbtreeNode *child)
{
   VmdbSortedArray array;
   int32_t index;
   if (CbtreeChildren(ops, parent, &array) &&
       VmdbSortedArray_Find(&array, VmdbHeap_Str(&ops->allocator, child->name), &index)) {
      VmdbSortedArray_RemoveAt(&array, index);
   }
   CbtreeAddCount(ops, parent, -(int64_t)child->count);
   CbtreeFreeSubtree(ops, tree, child);
}

/*
 * A copy of src's subtree (names, counts, values) under the new name, not
 * linked to parent; NULL without memory (nothing left behind).
 */
CbtreeNode *
CbtreeCopySubtree(const CbtreeOps *ops, CbtreeHeader *tree, const CbtreeNode *src,
                  CbtreeNode *parent, const char *name)
{
   uintptr_t value;
   if (!ops->copyValue(ops, src->value, &value)) {
      return nullptr;
   }
   CbtreeNode *copy = CbtreeNewNode(ops, tree, parent, name, value);
   if (copy == nullptr) {
      ops->freeValue(ops, value);
      return nullptr;
   }
   copy->count = src->count;
   VmdbSortedArray array;
   if (CbtreeChildren(ops, src, &array)) {
      for (int32_t i = 0; i < VmdbSortedArray_Count(&array); i++) {
         auto *child = CbtreeAt(ops, VmdbSortedArray_ValueAt(&array, i));
         CbtreeNode *c = CbtreeCopySubtree(ops, tree, child, copy,
                                           VmdbHeap_Str(&ops->allocator, child->name));
         if (c == nullptr || !CbtreeLink(ops, tree, copy, c)) {
            if (c != nullptr) {
               CbtreeFreeSubtree(ops, tree, c);
            }
            CbtreeFreeSubtree(ops, tree, copy);
            return nullptr;
         }
      }
   }
   return copy;
}

/* Inserts item at parts[at..] below node; the node of the path, or NULL. */
CbtreeNode *
CbtreeInsertBelow(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *node,
                  const std::vector<std::string> &parts, size_t at, uintptr_t item)
{
   if (at == parts.size()) {
      if (!ops->addItem(ops, &node->value, item)) {
         return nullptr;
      }
      CbtreeAddCount(ops, node, 1);
      return node;
   }
   const std::string &name = parts[at];
   CbtreeKind kind = CbtreeKindOf(name);
   CbtreeNode *child = CbtreeFindChild(ops, node, name.c_str());
   if (child == nullptr && CbtreeIsElem(kind)) {
      /* A new element starts with everything registered through its wildcard. */
      CbtreeNode *wild = CbtreeFindChild(ops, node, CbtreeWildOf(kind));
      if (wild != nullptr) {
         child = CbtreeCopySubtree(ops, tree, wild, node, name.c_str());
         if (child == nullptr) {
            return nullptr;
         }
         if (!CbtreeLink(ops, tree, node, child)) {
            CbtreeFreeSubtree(ops, tree, child);
            return nullptr;
         }
         CbtreeAddCount(ops, node, child->count);
      }
   }
   if (child == nullptr) {
      child = CbtreeNewNode(ops, tree, node, name.c_str(), tree->emptyValue);
      if (child == nullptr) {
         return nullptr;
      }
      if (!CbtreeLink(ops, tree, node, child)) {
         CbtreeFreeSubtree(ops, tree, child);
         return nullptr;
      }
   }
   if (CbtreeIsWild(kind)) {
      /* Every element the wildcard stands for gets the rest of the path as well. */
      for (CbtreeNode *element : CbtreeElements(ops, node, CbtreeElemOf(kind))) {
         if (CbtreeInsertBelow(ops, tree, element, parts, at + 1, item) == nullptr) {
            return nullptr;
         }
      }
   }
   return CbtreeInsertBelow(ops, tree, child, parts, at + 1, item);
}

/* Removes item at parts[at..] below node, dropping children that carry nothing. */
void
CbtreeRemoveBelow(const CbtreeOps *ops, CbtreeHeader *tree, CbtreeNode *node,
                  const std::vector<std::string> &parts, size_t at, uintptr_t item)
{
   if (at == parts.size()) {
      if (ops->removeItem(ops, &node->value, item)) {
         CbtreeAddCount(ops, node, -1);
      }
      return;
   }
   const std::string &name = parts[at];
   CbtreeKind kind = CbtreeKindOf(name);
   CbtreeNode *child = CbtreeFindChild(ops, node, name.c_str());
   if (child == nullptr) {
      return;
   }
   if (CbtreeIsWild(kind)) {
      for (CbtreeNode *element : CbtreeElements(ops, node, CbtreeElemOf(kind))) {
         CbtreeRemoveBelow(ops, tree, element, parts, at + 1, item);
         if (element->count == 0) {
            CbtreeDropChild(ops, tree, node, element);
         }
      }
   }
   CbtreeRemoveBelow(ops, tree, child, parts, at + 1, item);
   bool drop = child->count == 0;
   if (!drop && CbtreeIsElem(kind)) {
      CbtreeNode *wild = CbtreeFindChild(ops, node, CbtreeWildOf(kind));
      drop = wild != nullptr && wild->count == child->count;
   }
   if (drop) {
      CbtreeDropChild(ops, tree, node, child);
   }
}

} // namespace

/*
 *----------------------------------------------------------------------
 * The generic tree
 *----------------------------------------------------------------------
 */

CbtreeHeader *
CbtreeCreate(const CbtreeOps *ops, char separator, uintptr_t emptyValue, int32_t arrayCapacity,
             int32_t arrayStep)
{
   const VmdbAllocator *a = &ops->allocator;
   auto *tree = static_cast<CbtreeHeader *>(VmdbHeap_Calloc(a, 1, sizeof(CbtreeHeader)));
   if (tree == nullptr) {
      return nullptr;
   }
   tree->separator = separator;
   tree->emptyValue = emptyValue;
   tree->arrayCapacity = arrayCapacity;
   tree->arrayStep = arrayStep;
   CbtreeNode *root = CbtreeNewNode(ops, tree, nullptr, "", emptyValue);
   if (root == nullptr) {
      VmdbHeap_Free(a, tree);
      return nullptr;
   }
   tree->root = CbtreeOff(ops, root);
   return tree;
}

void
CbtreeDestroy(const CbtreeOps *ops, CbtreeHeader *tree)
{
   if (tree == nullptr) {
      return;
   }
   CbtreeFreeSubtree(ops, tree, CbtreeAt(ops, tree->root));
   VmdbHeap_Free(&ops->allocator, tree);
}

CbtreeNode *
CbtreeInsert(const CbtreeOps *ops, CbtreeHeader *tree, const char *path, uintptr_t item)
{
   std::vector<std::string> parts = CbtreeSplit(path, tree->separator);
   CbtreeNode *node = CbtreeInsertBelow(ops, tree, CbtreeAt(ops, tree->root), parts, 0, item);
   if (node == nullptr) {
      /* Take back whatever reached the tree before memory ran out. */
      CbtreeRemoveBelow(ops, tree, CbtreeAt(ops, tree->root), parts, 0, item);
   }
   return node;
}

bool
CbtreeRemove(const CbtreeOps *ops, CbtreeHeader *tree, const char *path, uintptr_t item)
{
   std::vector<std::string> parts = CbtreeSplit(path, tree->separator);
   CbtreeRemoveBelow(ops, tree, CbtreeAt(ops, tree->root), parts, 0, item);
   return true;
}

CbtreeNode *
CbtreeLookup(const CbtreeOps *ops, CbtreeHeader *tree, const char *path, bool *exact)
{
   CbtreeNode *node = CbtreeAt(ops, tree->root);
   *exact = true;
   /* Component by component, on the stack: a lookup runs on every commit. */
   char buffer[VMDB_PATH_SIZE];
   std::string longName;
   const char *p = path;
   for (;;) {
      while (*p == tree->separator) {
         p++;
      }
      if (*p == '\0') {
         break;
      }
      const char *end = strchr(p, tree->separator);
      size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
      const char *name = buffer;
      if (len < sizeof buffer) {
         memcpy(buffer, p, len);
         buffer[len] = '\0';
      } else {
         longName.assign(p, len);
         name = longName.c_str();
      }
      p += len;
      CbtreeNode *child = CbtreeFindChild(ops, node, name);
      CbtreeKind kind = CbtreeKindOf(std::string_view(name, len));
      if (child == nullptr && CbtreeIsElem(kind)) {
         child = CbtreeFindChild(ops, node, CbtreeWildOf(kind));
      }
      if (child == nullptr) {
         *exact = false;
         break;
      }
      node = child;
   }
   return node;
}

CbtreeNode *
Cbtree_Root(const CbtreeOps *ops, CbtreeHeader *tree)
{
   return CbtreeAt(ops, tree->root);
}

CbtreeNode *
Cbtree_Parent(const CbtreeOps *ops, const CbtreeNode *node)
{
   return CbtreeAt(ops, node->parent);
}

const char *
Cbtree_Name(const CbtreeOps *ops, const CbtreeNode *node)
{
   return VmdbHeap_Str(&ops->allocator, node->name);
}

CbtreeNode *
Cbtree_Child(const CbtreeOps *ops, const CbtreeNode *node, const char *name)
{
   return CbtreeFindChild(ops, node, name);
}

int32_t
Cbtree_ChildCount(const CbtreeOps *ops, const CbtreeNode *node)
{
   VmdbSortedArray array;
   return CbtreeChildren(ops, node, &array) ? VmdbSortedArray_Count(&array) : 0;
}

CbtreeNode *
Cbtree_ChildAt(const CbtreeOps *ops, const CbtreeNode *node, int32_t index)
{
   VmdbSortedArray array;
   if (!CbtreeChildren(ops, node, &array) || index < 0 || index >= VmdbSortedArray_Count(&array)) {
      return nullptr;
   }
   return CbtreeAt(ops, VmdbSortedArray_ValueAt(&array, index));
}

/*
 *----------------------------------------------------------------------
 * The database's index: values are lists of VmdbCbtreeItem
 *----------------------------------------------------------------------
 */

namespace {

VmdbCbtreeItem *
DbItemAt(const CbtreeOps *ops, VmdbOffset o)
{
   return VmdbHeap_At<VmdbCbtreeItem>(&ops->allocator, o);
}

void
DbFreeValue(const CbtreeOps *ops, uintptr_t value)
{
   for (VmdbCbtreeItem *item = DbItemAt(ops, value); item != nullptr;) {
      VmdbCbtreeItem *next = DbItemAt(ops, item->next);
      VmdbHeap_Free(&ops->allocator, item);
      item = next;
   }
}

bool
DbCopyValue(const CbtreeOps *ops, uintptr_t value, uintptr_t *copy)
{
   VmdbOffset first = 0;
   VmdbOffset *link = &first;
   for (VmdbCbtreeItem *item = DbItemAt(ops, value); item != nullptr;
        item = DbItemAt(ops, item->next)) {
      auto *c = static_cast<VmdbCbtreeItem *>(
         VmdbHeap_Calloc(&ops->allocator, 1, sizeof(VmdbCbtreeItem)));
      if (c == nullptr) {
         DbFreeValue(ops, first);
         return false;
      }
      c->reg = item->reg;
      c->state = item->state;
      *link = VmdbHeap_Off(&ops->allocator, c);
      link = &c->next;
   }
   *copy = first;
   return true;
}

/* item: a VmdbCbtreeItem (reg and state) that is copied to the head of the list. */
bool
DbAddItem(const CbtreeOps *ops, uintptr_t *value, uintptr_t item)
{
   const auto *from = reinterpret_cast<const VmdbCbtreeItem *>(item);
   auto *c = static_cast<VmdbCbtreeItem *>(
      VmdbHeap_Calloc(&ops->allocator, 1, sizeof(VmdbCbtreeItem)));
   if (c == nullptr) {
      return false;
   }
   c->reg = from->reg;
   c->state = from->state;
   c->next = *value;
   *value = VmdbHeap_Off(&ops->allocator, c);
   return true;
}

/* item: a VmdbCbtreeItem whose registration names the entry to remove. */
bool
DbRemoveItem(const CbtreeOps *ops, uintptr_t *value, uintptr_t item)
{
   const auto *key = reinterpret_cast<const VmdbCbtreeItem *>(item);
   for (VmdbOffset *link = value; *link != 0; link = &DbItemAt(ops, *link)->next) {
      VmdbCbtreeItem *entry = DbItemAt(ops, *link);
      if (entry->reg == key->reg) {
         *link = entry->next;
         VmdbHeap_Free(&ops->allocator, entry);
         return true;
      }
   }
   return false;
}

CbtreeOps
DbOps(VmdbDb *db)
{
   CbtreeOps ops;
   ops.allocator = db->allocator;
   ops.copyValue = DbCopyValue;
   ops.addItem = DbAddItem;
   ops.removeItem = DbRemoveItem;
   ops.freeValue = DbFreeValue;
   return ops;
}

CbtreeHeader *
DbTree(VmdbDb *db)
{
   return VmdbDbAt<CbtreeHeader>(db, db->header->callbackIndex);
}

} // namespace

bool
VmdbDbCbtreeCreate(VmdbDb *db)
{
   CbtreeOps ops = DbOps(db);
   CbtreeHeader *tree = CbtreeCreate(&ops, '/', 0, 10, 10);
   if (tree == nullptr) {
      return false;
   }
   db->header->callbackIndex = VmdbDbOff(db, tree);
   return true;
}

void
VmdbDbCbtreeDestroy(VmdbDb *db)
{
   CbtreeOps ops = DbOps(db);
   CbtreeDestroy(&ops, DbTree(db));
   db->header->callbackIndex = 0;
}

bool
VmdbDbCbtreeAdd(VmdbDb *db, const char *path, VmdbCallbackReg *reg, VmdbCtxState *state)
{
   CbtreeOps ops = DbOps(db);
   VmdbCbtreeItem item = {VmdbDbOff(db, reg), VmdbDbOff(db, state), 0};
   return CbtreeInsert(&ops, DbTree(db), path, reinterpret_cast<uintptr_t>(&item)) != nullptr;
}

bool
VmdbDbCbtreeRemove(VmdbDb *db, const char *path, VmdbCallbackReg *reg)
{
   CbtreeOps ops = DbOps(db);
   VmdbCbtreeItem item = {VmdbDbOff(db, reg), 0, 0};
   return CbtreeRemove(&ops, DbTree(db), path, reinterpret_cast<uintptr_t>(&item));
}

void
VmdbDbCbtreeRemoveCtx(VmdbDb *db, VmdbCtxState *state)
{
   for (auto *reg = VmdbDbAt<VmdbCallbackReg>(db, state->registrations); reg != nullptr;
        reg = VmdbDbAt<VmdbCallbackReg>(db, reg->next)) {
      VmdbDbCbtreeRemove(db, VmdbDbStr(db, reg->path), reg);
   }
}

VmdbError
VmdbDbCbtreeMatch(VmdbDb *db, VmdbChange *change, VmdbCtxState *origin)
{
   CbtreeOps ops = DbOps(db);
   bool exact;
   CbtreeNode *found = CbtreeLookup(&ops, DbTree(db), VmdbDbStr(db, change->pathOff), &exact);
   for (CbtreeNode *node = found; node != nullptr; node = Cbtree_Parent(&ops, node)) {
      bool exactHere = node == found && exact;
      for (VmdbCbtreeItem *item = DbItemAt(&ops, node->value); item != nullptr;
           item = DbItemAt(&ops, item->next)) {
         auto *reg = VmdbDbAt<VmdbCallbackReg>(db, item->reg);
         auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
         if (!exactHere && (cb->flags & VMDB_CB_SUBTREE) == 0) {
            continue;
         }
         auto *state = VmdbDbAt<VmdbCtxState>(db, item->state);
         if (state == origin && state->ignoreOwnChanges) {
            continue;
         }
         VmdbError err = VmdbDbQueueChange(db, reg, state, change);
         if (err < 0) {
            return err;
         }
         state->pending = 1;
      }
   }
   return VMDB_S_OK;
}

bool
Vmdb_PathIsInstance(VmdbCtx *ctx, const char *path, const char *schemaPath)
{
   if (path == nullptr || schemaPath == nullptr) {
      return false;
   }
   size_t len = strlen(path);
   size_t schemaLen = strlen(schemaPath);
   bool pathOk = len > 0 ? path[len - 1] == '/' : ctx != nullptr;
   if (!pathOk || schemaLen == 0 || schemaPath[schemaLen - 1] != '/') {
      return false;
   }
   char abs[VMDB_PATH_SIZE];
   char schema[VMDB_PATH_SIZE];
   if (ctx != nullptr) {
      if (VmdbCtxJoin(ctx, path, abs) < 0) {
         return false;
      }
   } else if (len > VMDB_PATH_MAX_LEN) {
      return false;
   } else {
      strcpy(abs, path);
   }
   return VmdbPathToSchema(abs, schema) == VMDB_S_OK && strcmp(schema, schemaPath) == 0;
}
