/*
 * snapshotTree.cpp --
 *
 *    The snapshot tree of a configuration record: nodes linked by parent,
 *    first child and next sibling under a root of uid 0, the walks over
 *    it, string lists, recording references and progress reports.
 *    Nodes and their strings come from malloc and are freed here.
 */
#include "snapshot/snapshotInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/mem.h"

/* ---- string lists ---- */

void
SnapshotStringList_Free(SnapshotStringList *list)
{
   // The next link is read before the entry is freed; an empty list (NULL) is a no-op.
   while (list != nullptr) {
      SnapshotStringList *next = list->next;
      free(list->str);
      free(list);
      list = next;
   }
}

// Takes the address of a link, not just of a list head: the entry goes in wherever that link
// points, which lets SnapshotStringList_AppendCopy use it at the end of a list. The string is
// copied, so the caller keeps its own.
void
SnapshotStringList_Prepend(SnapshotStringList **list, const char *str)
{
   SnapshotStringList *e =
      static_cast<SnapshotStringList *>(MEM_ALLOC_OR_DIE(sizeof(SnapshotStringList)));
   e->str = MEM_STRDUP_OR_DIE(str);
   e->next = *list;
   *list = e;
}

void
SnapshotStringList_AppendCopy(SnapshotStringList **list, const SnapshotStringList *from)
{
   // Ends on the link that holds NULL, which is the head itself for an empty list.
   while (*list != nullptr) {
      list = &(*list)->next;
   }
   // Prepending at the NULL end link and then stepping past the new entry keeps the order: A plus
   // B, C gives A, B, C. from must be a separate list, or its end would move along with the
   // copies.
   for (; from != nullptr; from = from->next) {
      SnapshotStringList_Prepend(list, from->str);
      list = &(*list)->next;
   }
}

bool
SnapshotStringList_Contains(const SnapshotStringList *list, const char *str)
{
   for (; list != nullptr; list = list->next) {
      // A NULL str matches an entry whose string is NULL, unlike in
      // SnapshotStringList_RemoveFirst, where NULL matches nothing.
      if ((list->str == nullptr && str == nullptr) ||
          (list->str != nullptr && str != nullptr && strcmp(list->str, str) == 0)) {
         return true;
      }
   }
   return false;
}

bool
SnapshotStringList_RemoveFirst(SnapshotStringList **list, const char *str)
{
   // list walks over the links themselves, so unlinking the head needs no special case. Later
   // duplicates stay.
   for (; *list != nullptr; list = &(*list)->next) {
      SnapshotStringList *e = *list;
      if (e->str != nullptr && str != nullptr && strcmp(e->str, str) == 0) {
         *list = e->next;
         free(e->str);
         free(e);
         return true;
      }
   }
   return false;
}

int
SnapshotStringList_Count(const SnapshotStringList *list)
{
   int n = 0;
   for (; list != nullptr; list = list->next) {
      n++;
   }
   return n;
}

/* ---- nodes ---- */

SnapshotTreeNode *
SnapshotTree_AllocNode(void)
{
   SnapshotTreeNode *node =
      static_cast<SnapshotTreeNode *>(MEM_CALLOC_OR_DIE(1, sizeof(SnapshotTreeNode)));
   node->tiers = static_cast<uint32_t *>(MEM_CALLOC_OR_DIE(1, sizeof(uint32_t)));
   return node;
}

// The new node goes after the existing children, so siblings stay in the order they were added.
// parent must not be NULL.
SnapshotTreeNode *
SnapshotTree_AddChild(SnapshotTreeNode *parent)
{
   SnapshotTreeNode *node = SnapshotTree_AllocNode();
   node->parent = parent;
   SnapshotTreeNode **link = &parent->firstChild;
   while (*link != nullptr) {
      link = &(*link)->nextSibling;
   }
   *link = node;
   return node;
}

// Searches node, its later siblings and everything below them, going down into a node's children
// before its next sibling; the first match wins.
SnapshotTreeNode *
SnapshotTree_FindByUID(SnapshotTreeNode *node, uint32_t uid)
{
   for (; node != nullptr; node = node->nextSibling) {
      if (node->uid == uid) {
         return node;
      }
      SnapshotTreeNode *found = SnapshotTree_FindByUID(node->firstChild, uid);
      if (found != nullptr) {
         return found;
      }
   }
   return nullptr;
}

SnapshotError
SnapshotTree_ForEach(SnapshotTreeNode *node, SnapshotTreeFunc fn, void *data)
{
   /*
    * Breadth first over a queue linked through queueNext: the node and
    * its later siblings, then each one's children in turn. A node's
    * children are queued before the function sees it, so that a function
    * that removes the node still has them visited, once each.
    */
   SnapshotTreeNode *head = nullptr;
   SnapshotTreeNode *tail = nullptr;
   // The links live in the nodes, so a callback must not start another walk over the same tree: it
   // would overwrite queueNext of nodes still waiting here.
   auto enqueueChain = [&](SnapshotTreeNode *n) {
      for (; n != nullptr; n = n->nextSibling) {
         n->queueNext = nullptr;
         if (tail == nullptr) {
            head = n;
         } else {
            tail->queueNext = n;
         }
         tail = n;
      }
   };
   enqueueChain(node);
   SnapshotError err = 0;
   while (head != nullptr && err == 0) {
      SnapshotTreeNode *n = head;
      head = n->queueNext;
      // With the queue empty, tail would still point at n, which the callback may free; clearing
      // it makes the next enqueue set head again.
      if (head == nullptr) {
         tail = nullptr;
      }
      enqueueChain(n->firstChild);
      // The first nonzero result ends the walk and is returned. For a root 0 with children 1 and
      // 2, and 3 below 1, the order is 0, 1, 2, 3. The callback may free n, but no other node that
      // is still queued.
      err = fn(n, data);
   }
   return err;
}

// Frees the strings of count entries and then the array itself, so disks must be the start of its
// allocation.
void
SnapshotFreeDisks(SnapshotDiskInfo *disks, int count)
{
   for (int i = 0; i < count; i++) {
      SnapshotDiskInfo *d = &disks[i];
      for (char *s : {d->node, d->fileName, d->baseUrl, d->wcFileName, d->rcFileName, d->redo,
                      d->auxFileName}) {
         free(s);
      }
   }
   free(disks);
}

// Frees only what the node itself owns. It neither unlinks the node nor frees its children, so
// callers deal with both first.
void
SnapshotTree_FreeNode(SnapshotTreeNode *node)
{
   if (node == nullptr) {
      return;
   }
   free(node->fileName);
   free(node->displayName);
   free(node->description);
   SnapshotStringList_Free(node->cloneList);
   SnapshotFreeDisks(node->disks, node->numDisks);
   for (int i = 0; i < node->numVPlays; i++) {
      free(node->vplays[i].sessionName);
      free(node->vplays[i].fileName);
   }
   free(node->vplays);
   free(node->tiers);
   free(node);
}

// The children take the node's place among its siblings: with A, N, B under the parent and C, D
// under N, removing N leaves A, C, D, B.
void
SnapshotTree_RemoveNode(SnapshotTreeNode *node)
{
   SnapshotTreeNode *parent = node->parent;
   SnapshotTreeNode *children = node->firstChild;
   for (SnapshotTreeNode *c = children; c != nullptr; c = c->nextSibling) {
      c->parent = parent;
   }
   if (parent != nullptr) {
      SnapshotTreeNode **link = &parent->firstChild;
      while (*link != nullptr && *link != node) {
         link = &(*link)->nextSibling;
      }
      if (*link == node) {
         if (children != nullptr) {
            SnapshotTreeNode *last = children;
            while (last->nextSibling != nullptr) {
               last = last->nextSibling;
            }
            // The last child must take over the node's later siblings, or they would drop out of
            // the tree.
            last->nextSibling = node->nextSibling;
            *link = children;
         } else {
            *link = node->nextSibling;
         }
      }
   }
   node->firstChild = nullptr;
   SnapshotTree_FreeNode(node);
}

// Frees node, its later siblings and all their descendants. The parent's link is left as it was,
// so the caller must not follow it afterwards.
void
SnapshotTree_FreeChain(SnapshotTreeNode *node)
{
   while (node != nullptr) {
      SnapshotTreeNode *next = node->nextSibling;
      SnapshotTree_FreeChain(node->firstChild);
      SnapshotTree_FreeNode(node);
      node = next;
   }
}

int
SnapshotCountSnapshots(const SnapshotTreeNode *node, bool allTypes)
{
   int n = 0;
   for (; node != nullptr; node = node->nextSibling) {
      // A node without a file name is not counted itself, but its children still are.
      if (node->fileName != nullptr && (allTypes || node->type != SNAPSHOT_TYPE_SCREENSHOT)) {
         n++;
      }
      n += SnapshotCountSnapshots(node->firstChild, allTypes);
   }
   return n;
}

/* ---- recording references ---- */

void
SnapshotAddVPlayRef(SnapshotVPlayRef **refs, const char *fileName)
{
   // One entry is kept per file name: adding a, b, a leaves b with count 1 and a with count 2.
   SnapshotVPlayRef *ref = SnapshotFindVPlayRef(*refs, fileName);
   if (ref != nullptr) {
      ref->count++;
      return;
   }
   ref = static_cast<SnapshotVPlayRef *>(MEM_ALLOC_OR_DIE(sizeof *ref));
   ref->fileName = MEM_STRDUP_OR_DIE(fileName);
   ref->count = 1;
   ref->next = *refs;
   *refs = ref;
}

SnapshotVPlayRef *
SnapshotFindVPlayRef(SnapshotVPlayRef *refs, const char *fileName)
{
   for (; refs != nullptr; refs = refs->next) {
      if (fileName != nullptr && refs->fileName != nullptr && strcmp(refs->fileName, fileName) == 0) {
         return refs;
      }
   }
   return nullptr;
}

void
SnapshotFreeVPlayRefs(SnapshotVPlayRef *refs)
{
   while (refs != nullptr) {
      SnapshotVPlayRef *next = refs->next;
      free(refs->fileName);
      free(refs);
      refs = next;
   }
}

/* ---- progress ---- */

bool
SnapshotProgressReport(SnapshotProgress *progress, uint64_t done, uint64_t total)
{
   // Without a callback the answer is true; otherwise the callback's own answer is passed back
   // unchanged.
   if (progress == nullptr || progress->callback == nullptr) {
      return true;
   }
   // A step with no work counts as complete, which also avoids dividing by zero. done * 100 must
   // fit in 64 bits.
   uint64_t stepPercent = total == 0 ? 100 : done * 100 / total;
   int steps = progress->totalSteps > 0 ? progress->totalSteps : 1;
   // step counts from 0, and each step gets an equal share of the whole. In step 1 of 4 with 50 of
   // 200 done, stepPercent is 25 and the result is (100 + 25) / 4 = 31.
   int percent = (int)(((uint64_t)progress->step * 100 + stepPercent) / (uint64_t)steps);
   return progress->callback(progress->data, percent);
}
