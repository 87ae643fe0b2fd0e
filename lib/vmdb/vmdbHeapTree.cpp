/*
 * vmdbHeapTree.cpp --
 *
 *    Offset-linked red-black trees (see vmdbHeapTree.h). The algorithms are
 *    the classic ones with a nil sentinel; every link is read as base +
 *    offset and written as address - base. Deletion splices the successor
 *    into the deleted node's place instead of copying its payload, so no
 *    other node moves.
 */
#include "vmdb/vmdbHeapTree.h"

#include <cstring>

namespace {

enum { BLACK = 0, RED = 1 };
enum { LEFT = 0, RIGHT = 1 };

enum KeyKind { KEY_STRING, KEY_PATH, KEY_INT };

/* Works on one tree through offsets. */
struct Tree {
   VmdbHeapTree *h;
   uintptr_t base;
   VmdbHeapTreeHeader *hdr;
   VmdbOffset nil;

   explicit Tree(VmdbHeapTree *handle)
      : h(handle), base(handle->allocator.heapBase), hdr(handle->header), nil(handle->header->nil)
   {
   }

   VmdbHeapTreeNode *N(VmdbOffset o) const { return (VmdbHeapTreeNode *)(base + o); }
   VmdbOffset Off(const VmdbHeapTreeNode *n) const { return (uintptr_t)n - base; }
   VmdbOffset &P(VmdbOffset o) const { return N(o)->parent; }
   VmdbOffset &L(VmdbOffset o) const { return N(o)->left; }
   VmdbOffset &R(VmdbOffset o) const { return N(o)->right; }
   int32_t &C(VmdbOffset o) const { return N(o)->colour; }
   const char *Key(VmdbOffset o) const { return (const char *)(base + N(o)->key); }
   VmdbHeapTreeNode *Out(VmdbOffset o) const { return o == nil ? nullptr : N(o); }

   VmdbOffset &Child(VmdbOffset x, int dir) const { return dir == LEFT ? L(x) : R(x); }

   /* The leftmost (dir LEFT) or rightmost node below x. */
   VmdbOffset Extreme(VmdbOffset x, int dir) const
   {
      while (Child(x, dir) != nil) {
         x = Child(x, dir);
      }
      return x;
   }

   VmdbOffset Min(VmdbOffset x) const { return Extreme(x, LEFT); }
   VmdbOffset Max(VmdbOffset x) const { return Extreme(x, RIGHT); }

   /* The successor (dir RIGHT) or predecessor (dir LEFT) of x, nil at the end. */
   VmdbOffset Step(VmdbOffset x, int dir) const
   {
      if (Child(x, dir) != nil) {
         return Extreme(Child(x, dir), 1 - dir);
      }
      VmdbOffset y = P(x);
      while (y != nil && x == Child(y, dir)) {
         x = y;
         y = P(y);
      }
      return y;
   }

   /* Rotates x down towards dir: a left rotation for LEFT. */
   void Rotate(VmdbOffset x, int dir)
   {
      int other = 1 - dir;
      VmdbOffset y = Child(x, other);
      Child(x, other) = Child(y, dir);
      if (Child(y, dir) != nil) {
         P(Child(y, dir)) = x;
      }
      P(y) = P(x);
      if (P(x) == nil) {
         hdr->root = y;
      } else if (x == L(P(x))) {
         L(P(x)) = y;
      } else {
         R(P(x)) = y;
      }
      Child(y, dir) = x;
      P(x) = y;
   }

   void InsertFixup(VmdbOffset z)
   {
      while (C(P(z)) == RED) {
         VmdbOffset zp = P(z);
         VmdbOffset zpp = P(zp);
         int side = zp == L(zpp) ? LEFT : RIGHT;
         int other = 1 - side;
         VmdbOffset uncle = Child(zpp, other);
         if (C(uncle) == RED) {
            C(zp) = BLACK;
            C(uncle) = BLACK;
            C(zpp) = RED;
            z = zpp;
         } else {
            if (z == Child(zp, other)) {
               z = zp;
               Rotate(z, side);
            }
            C(P(z)) = BLACK;
            C(P(P(z))) = RED;
            Rotate(P(P(z)), other);
         }
      }
      C(hdr->root) = BLACK;
   }

   /* Links node z (key set) below the route that less() chooses. */
   template <typename Less>
   void Link(VmdbOffset z, Less less)
   {
      VmdbOffset y = nil;
      VmdbOffset x = hdr->root;
      bool left = false;
      while (x != nil) {
         y = x;
         left = less(z, x);
         x = left ? L(x) : R(x);
      }
      LinkAt(z, y, left);
   }

   /* Hangs z below y (nil: as the root) on the side given, and rebalances. */
   void LinkAt(VmdbOffset z, VmdbOffset y, bool left)
   {
      P(z) = y;
      if (y == nil) {
         hdr->root = z;
      } else if (left) {
         L(y) = z;
      } else {
         R(y) = z;
      }
      L(z) = nil;
      R(z) = nil;
      C(z) = RED;
      InsertFixup(z);
      hdr->count++;
   }

   void Transplant(VmdbOffset u, VmdbOffset v)
   {
      if (P(u) == nil) {
         hdr->root = v;
      } else if (u == L(P(u))) {
         L(P(u)) = v;
      } else {
         R(P(u)) = v;
      }
      P(v) = P(u);
   }

   void DeleteFixup(VmdbOffset x)
   {
      while (x != hdr->root && C(x) == BLACK) {
         VmdbOffset xp = P(x);
         int side = x == L(xp) ? LEFT : RIGHT;
         int other = 1 - side;
         VmdbOffset w = Child(xp, other);
         if (C(w) == RED) {
            C(w) = BLACK;
            C(xp) = RED;
            Rotate(xp, side);
            w = Child(xp, other);
         }
         if (C(L(w)) == BLACK && C(R(w)) == BLACK) {
            C(w) = RED;
            x = xp;
         } else {
            if (C(Child(w, other)) == BLACK) {
               C(Child(w, side)) = BLACK;
               C(w) = RED;
               Rotate(w, other);
               w = Child(xp, other);
            }
            C(w) = C(xp);
            C(xp) = BLACK;
            C(Child(w, other)) = BLACK;
            Rotate(xp, side);
            x = hdr->root;
         }
      }
      C(x) = BLACK;
   }

   /* Unlinks z; z's memory is left to the caller. */
   void Unlink(VmdbOffset z)
   {
      VmdbOffset y = z;
      int32_t yColour = C(y);
      VmdbOffset x;
      if (L(z) == nil) {
         x = R(z);
         Transplant(z, R(z));
      } else if (R(z) == nil) {
         x = L(z);
         Transplant(z, L(z));
      } else {
         y = Min(R(z));
         yColour = C(y);
         x = R(y);
         if (P(y) == z) {
            P(x) = y;
         } else {
            Transplant(y, R(y));
            R(y) = R(z);
            P(R(y)) = y;
         }
         Transplant(z, y);
         L(y) = L(z);
         P(L(y)) = y;
         C(y) = C(z);
      }
      if (yColour == BLACK) {
         DeleteFixup(x);
      }
      if (hdr->lastInserted == z) {
         hdr->lastInserted = 0;
      }
      /* The sentinel's parent was used as scratch; restore its shape. */
      P(nil) = nil;
      L(nil) = nil;
      R(nil) = nil;
      C(nil) = BLACK;
      hdr->count--;
   }
};

/* The nil sentinel is allocated with the header, right after it. */
struct HeaderBlock {
   VmdbHeapTreeHeader header;
   VmdbHeapTreeNode nil;
};

bool
TreeInit(VmdbHeapTree *handle, const VmdbAllocator *allocator)
{
   memset(handle, 0, sizeof *handle);
   handle->allocator = *allocator;
   auto *block = static_cast<HeaderBlock *>(VmdbHeap_Calloc(allocator, 1, sizeof(HeaderBlock)));
   if (block == nullptr) {
      return false;
   }
   VmdbOffset nil = VmdbHeap_Off(allocator, &block->nil);
   block->nil.parent = nil;
   block->nil.left = nil;
   block->nil.right = nil;
   block->nil.colour = BLACK;
   block->header.root = nil;
   block->header.nil = nil;
   block->header.count = 0;
   handle->header = &block->header;
   return true;
}

VmdbHeapTree *
TreeAllocOn(const VmdbAllocator *allocator)
{
   auto *handle = static_cast<VmdbHeapTree *>(VmdbHeap_Calloc(allocator, 1, sizeof(VmdbHeapTree)));
   if (handle == nullptr) {
      return nullptr;
   }
   if (!TreeInit(handle, allocator)) {
      VmdbHeap_Free(allocator, handle);
      return nullptr;
   }
   handle->ownsSelf = 1;
   return handle;
}

int
CompareInt(int32_t a, int32_t b)
{
   return a < b ? -1 : (a > b ? 1 : 0);
}

/*
 * A node not yet linked, owning its key's copy, which a string key has in
 * the node's own block, right after the node; NULL when an allocation
 * fails. extraSize bytes more, at *extra (8-aligned), follow the key.
 */
VmdbHeapTreeNode *
TreeNewNode(VmdbHeapTree *handle, KeyKind kind, const char *key, int32_t intKey, uintptr_t value,
            size_t extraSize = 0, void **extra = nullptr)
{
   const VmdbAllocator *a = &handle->allocator;
   if (kind != KEY_INT && key == nullptr) {
      return nullptr;
   }
   size_t keySize = kind == KEY_INT ? 0 : strlen(key) + 1;
   size_t extraAt = sizeof(VmdbHeapTreeNode) + (extraSize != 0 ? (keySize + 7) & ~(size_t)7 : keySize);
   auto *node = static_cast<VmdbHeapTreeNode *>(VmdbHeap_Alloc(a, extraAt + extraSize));
   if (node == nullptr) {
      return nullptr;
   }
   if (extra != nullptr) {
      *extra = reinterpret_cast<char *>(node) + extraAt;
   }
   memset(node, 0, sizeof *node);
   if (kind == KEY_INT) {
      node->key = (VmdbOffset)(intptr_t)intKey;
   } else {
      char *copy = reinterpret_cast<char *>(node + 1);
      memcpy(copy, key, keySize);
      node->key = VmdbHeap_Off(a, copy);
   }
   node->value = value;
   node->owned = 1;
   return node;
}

VmdbHeapTreeNode *
TreeInsert(VmdbHeapTree *handle, KeyKind kind, const char *key, int32_t intKey, uintptr_t value)
{
   VmdbHeapTreeNode *node = TreeNewNode(handle, kind, key, intKey, value);
   if (node == nullptr) {
      return nullptr;
   }
   Tree t(handle);
   VmdbOffset z = t.Off(node);
   switch (kind) {
   case KEY_STRING:
      t.Link(z, [&t](VmdbOffset x, VmdbOffset y) {
         return VmdbHeapTree_Compare(t.Key(x), t.Key(y)) < 0;
      });
      break;
   case KEY_PATH:
      t.Link(z, [&t](VmdbOffset x, VmdbOffset y) {
         return VmdbHeapTree_ComparePath(t.Key(x), t.Key(y)) < 0;
      });
      break;
   case KEY_INT:
      t.Link(z, [&t](VmdbOffset x, VmdbOffset y) {
         return CompareInt(VmdbHeapIntTree_Key(t.N(x)), VmdbHeapIntTree_Key(t.N(y))) < 0;
      });
      break;
   }
   return node;
}

/* Frees the value of a node (free function). */
void
TreeFreeValue(VmdbHeapTree *handle, VmdbHeapTreeNode *node)
{
   if (handle->freeFn != nullptr) {
      handle->freeFn(node->value);
   } else if (handle->freeFnEx != nullptr) {
      handle->freeFnEx(&handle->allocator, node->value);
   }
}

/* Frees an unlinked node with its key copy, when the tree owns it. */
void
TreeFreeNode(VmdbHeapTree *handle, VmdbHeapTreeNode *node, bool stringKey)
{
   if (stringKey) {
      node->key = 0;   /* the copy goes with the node's block */
   }
   if (node->owned) {
      VmdbHeap_Free(&handle->allocator, node);
   }
}

void
TreeDelete(VmdbHeapTree *handle, VmdbHeapTreeNode *node, bool stringKey)
{
   TreeFreeValue(handle, node);
   Tree t(handle);
   t.Unlink(t.Off(node));
   TreeFreeNode(handle, node, stringKey);
}

/*
 * Deletes every node: leaves first, each cut from its parent, with no
 * rebalancing, as nothing is looked up until the tree is empty.
 */
void
TreeClear(VmdbHeapTree *handle, bool stringKey)
{
   Tree t(handle);
   VmdbOffset x = t.hdr->root;
   while (x != t.nil) {
      if (t.L(x) != t.nil) {
         x = t.L(x);
         continue;
      }
      if (t.R(x) != t.nil) {
         x = t.R(x);
         continue;
      }
      VmdbOffset parent = t.P(x);
      if (parent != t.nil) {
         (t.L(parent) == x ? t.L(parent) : t.R(parent)) = t.nil;
      }
      VmdbHeapTreeNode *node = t.N(x);
      TreeFreeValue(handle, node);
      TreeFreeNode(handle, node, stringKey);
      x = parent;
   }
   t.hdr->root = t.nil;
   t.hdr->count = 0;
   t.hdr->lastInserted = 0;
}

void
TreeEraseRange(VmdbHeapTree *handle, VmdbHeapTreeNode *first, VmdbHeapTreeNode *stop,
               bool stringKey)
{
   while (first != nullptr && first != stop) {
      VmdbHeapTreeNode *next = VmdbHeapTree_Next(handle, first);
      TreeDelete(handle, first, stringKey);
      first = next;
   }
}

void
TreeDestroy(VmdbHeapTree *handle, bool stringKey)
{
   if (handle == nullptr) {
      return;
   }
   if (handle->header != nullptr) {
      TreeClear(handle, stringKey);
      /* The header and the nil sentinel are one block. */
      VmdbHeap_Free(&handle->allocator, handle->header);
      handle->header = nullptr;
   }
   if (handle->ownsSelf) {
      VmdbAllocator a = handle->allocator;
      VmdbHeap_Free(&a, handle);
   }
}

/* The first node on the search route for which cmp (key against node) is 0. */
template <typename Cmp>
VmdbHeapTreeNode *
TreeSearch(const Tree &t, Cmp cmp)
{
   VmdbOffset x = t.hdr->root;
   while (x != t.nil) {
      int c = cmp(x);
      if (c == 0) {
         return t.N(x);
      }
      x = c < 0 ? t.L(x) : t.R(x);
   }
   return nullptr;
}

/* First node whose key is not less than key (upper: greater than key), or NULL. */
VmdbHeapTreeNode *
TreeBound(VmdbHeapTree *handle, const char *key, bool upper)
{
   Tree t(handle);
   VmdbOffset x = t.hdr->root;
   VmdbOffset result = t.nil;
   while (x != t.nil) {
      int c = VmdbHeapTree_Compare(t.Key(x), key);
      if (c < 0 || (upper && c == 0)) {
         x = t.R(x);
      } else {
         result = x;
         x = t.L(x);
      }
   }
   return t.Out(result);
}

} // namespace

int
VmdbHeapTree_Compare(const char *a, const char *b)
{
   return strcmp(a, b);
}

int
VmdbHeapTree_ComparePath(const char *a, const char *b)
{
   char last = '\0';
   while (*a != '\0' && *a == *b) {
      last = *a;
      a++;
      b++;
   }
   if (*a == *b) {
      return 0;
   }
   if ((*a == '\0' || *b == '\0') && last == '/') {
      return 0;
   }
   return (int)(signed char)*a - (int)(signed char)*b;
}

VmdbHeapTree *
VmdbHeapTree_Alloc(void)
{
   return TreeAllocOn(VmdbHeap_DefaultAllocator());
}

VmdbHeapTree *
VmdbHeapTree_AllocOn(const VmdbAllocator *allocator)
{
   return TreeAllocOn(allocator);
}

bool
VmdbHeapTree_Init(VmdbHeapTree *handle, const VmdbAllocator *allocator)
{
   return TreeInit(handle, allocator);
}





VmdbHeapTreeNode *
VmdbHeapTree_Find(VmdbHeapTree *handle, const char *key)
{
   Tree t(handle);
   return TreeSearch(t, [&](VmdbOffset x) { return VmdbHeapTree_Compare(key, t.Key(x)); });
}

VmdbHeapTreeNode *
VmdbHeapTree_FindPath(VmdbHeapTree *handle, const char *key)
{
   Tree t(handle);
   return TreeSearch(t, [&](VmdbOffset x) { return VmdbHeapTree_ComparePath(key, t.Key(x)); });
}

VmdbHeapTreeNode *
VmdbHeapTree_Insert(VmdbHeapTree *handle, const char *key, uintptr_t value)
{
   return TreeInsert(handle, KEY_STRING, key, 0, value);
}

VmdbHeapTreeNode *
VmdbHeapTree_FindOrInsert(VmdbHeapTree *handle, const char *key, uintptr_t value, bool *found)
{
   return VmdbHeapTree_FindOrInsertWith(handle, key, value, 0, nullptr, found);
}

VmdbHeapTreeNode *
VmdbHeapTree_FindOrInsertWith(VmdbHeapTree *handle, const char *key, uintptr_t value,
                              size_t extraSize, void **extra, bool *found)
{
   Tree t(handle);
   VmdbOffset y = t.nil;
   bool left = false;
   bool placed = false;
   VmdbOffset last = t.hdr->lastInserted;
   if (last != 0) {
      /* Between the last new node and its successor: hung on whichever has the free side. */
      int c = VmdbHeapTree_Compare(key, t.Key(last));
      VmdbOffset next = c > 0 ? t.Step(last, RIGHT) : t.nil;
      int d = c > 0 && next != t.nil ? VmdbHeapTree_Compare(key, t.Key(next)) : -1;
      if (c == 0 || d == 0) {
         *found = true;
         return t.N(c == 0 ? last : next);
      }
      if (c > 0 && d < 0) {
         placed = true;
         left = t.R(last) != t.nil;
         y = left ? next : last;
      }
   }
   for (VmdbOffset x = placed ? t.nil : t.hdr->root; x != t.nil;) {
      int c = VmdbHeapTree_Compare(key, t.Key(x));
      if (c == 0) {
         *found = true;
         return t.N(x);
      }
      y = x;
      left = c < 0;
      x = left ? t.L(x) : t.R(x);
   }
   *found = false;
   VmdbHeapTreeNode *node = TreeNewNode(handle, KEY_STRING, key, 0, value, extraSize, extra);
   if (node == nullptr) {
      return nullptr;
   }
   t.LinkAt(t.Off(node), y, left);
   t.hdr->lastInserted = t.Off(node);
   return node;
}

VmdbHeapTreeNode *
VmdbHeapTree_InsertPath(VmdbHeapTree *handle, const char *key, uintptr_t value)
{
   return TreeInsert(handle, KEY_PATH, key, 0, value);
}

VmdbHeapTreeNode *
VmdbHeapTree_LowerBound(VmdbHeapTree *handle, const char *key)
{
   return TreeBound(handle, key, false);
}

VmdbHeapTreeNode *
VmdbHeapTree_UpperBound(VmdbHeapTree *handle, const char *key)
{
   return TreeBound(handle, key, true);
}

VmdbHeapTreeNode *
VmdbHeapTree_First(VmdbHeapTree *handle)
{
   Tree t(handle);
   return t.hdr->root == t.nil ? nullptr : t.N(t.Min(t.hdr->root));
}

VmdbHeapTreeNode *
VmdbHeapTree_Next(VmdbHeapTree *handle, VmdbHeapTreeNode *node)
{
   Tree t(handle);
   return t.Out(t.Step(t.Off(node), RIGHT));
}

VmdbHeapTreeNode *
VmdbHeapTree_Prev(VmdbHeapTree *handle, VmdbHeapTreeNode *node)
{
   Tree t(handle);
   if (node == nullptr) {
      return t.hdr->root == t.nil ? nullptr : t.N(t.Max(t.hdr->root));
   }
   return t.Out(t.Step(t.Off(node), LEFT));
}


void
VmdbHeapTree_Delete(VmdbHeapTree *handle, VmdbHeapTreeNode *node)
{
   TreeDelete(handle, node, true);
}

void
VmdbHeapTree_EraseRange(VmdbHeapTree *handle, VmdbHeapTreeNode *first, VmdbHeapTreeNode *stop)
{
   TreeEraseRange(handle, first, stop, true);
}

void
VmdbHeapTree_Clear(VmdbHeapTree *handle)
{
   TreeClear(handle, true);
}

void
VmdbHeapTree_Destroy(VmdbHeapTree *handle)
{
   TreeDestroy(handle, true);
}

VmdbHeapIntTree *
VmdbHeapIntTree_Alloc(void)
{
   return TreeAllocOn(VmdbHeap_DefaultAllocator());
}

VmdbHeapIntTree *
VmdbHeapIntTree_AllocOn(const VmdbAllocator *allocator)
{
   return TreeAllocOn(allocator);
}

VmdbHeapTreeNode *
VmdbHeapIntTree_Find(VmdbHeapIntTree *handle, int32_t key)
{
   Tree t(handle);
   return TreeSearch(t, [&](VmdbOffset x) { return CompareInt(key, VmdbHeapIntTree_Key(t.N(x))); });
}

VmdbHeapTreeNode *
VmdbHeapIntTree_Insert(VmdbHeapIntTree *handle, int32_t key, uintptr_t value)
{
   return TreeInsert(handle, KEY_INT, nullptr, key, value);
}

void
VmdbHeapIntTree_Delete(VmdbHeapIntTree *handle, VmdbHeapTreeNode *node)
{
   TreeDelete(handle, node, false);
}

void
VmdbHeapIntTree_EraseRange(VmdbHeapIntTree *handle, VmdbHeapTreeNode *first,
                           VmdbHeapTreeNode *stop)
{
   TreeEraseRange(handle, first, stop, false);
}

void
VmdbHeapIntTree_Destroy(VmdbHeapIntTree *handle)
{
   TreeDestroy(handle, false);
}
