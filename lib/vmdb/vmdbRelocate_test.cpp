/*
 * vmdbRelocate_test.cpp --
 *
 *    Proof that nothing in a VMDB heap holds a real pointer: the same
 *    operations run on the default allocator (heap base 0) and on an
 *    allocator over one memory block mapped at two addresses. The second
 *    run builds half of the database through the first mapping, scans the
 *    heap for words that point into that mapping, unmaps it, and goes on
 *    through the second mapping. Both runs must end with the same schema,
 *    values and read results.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

/*
 * A first-fit allocator inside a region that begins at the heap base. All
 * its bookkeeping is offsets, so it works through any mapping.
 */
struct RegionHeader {
   // Size of the whole region in bytes, this header included.
   uint64_t capacity;
   // Offset of the first byte not yet handed out. Below it the blocks lie back to back, which is
   // what lets CountPointersInto step from one to the next.
   uint64_t top;
   // 0 means an empty list; no block can have that offset, because the region header lies there.
   uint64_t freeList;    /* offset of the first free block */
};

struct BlockHeader {
   // The rounded size, which may exceed what the caller asked for; freeing, growing and scanning
   // all go by it.
   uint64_t size;        /* payload bytes */
   // 1 while the block is handed out, 0 once it is freed.
   uint64_t inUse;
   uint64_t nextFree;    /* free blocks: offset of the next free one */
   uint64_t pad;
};

constexpr size_t REGION_SIZE = 64 << 20;
constexpr size_t ALIGN = 16;

RegionHeader *
Region(const VmdbAllocator *a)
{
   return reinterpret_cast<RegionHeader *>(a->heapBase);
}

// Turns an offset into an address in the mapping that a describes. Addresses made here are for
// immediate use; what gets stored in the region is the offset.
BlockHeader *
Block(const VmdbAllocator *a, uint64_t off)
{
   return reinterpret_cast<BlockHeader *>(a->heapBase + off);
}

char *
Payload(BlockHeader *b)
{
   return reinterpret_cast<char *>(b) + sizeof(BlockHeader);
}

// The inverse of Payload: the header sits directly in front of the address the caller holds.
BlockHeader *
HeaderOf(void *p)
{
   return reinterpret_cast<BlockHeader *>(static_cast<char *>(p) - sizeof(BlockHeader));
}

// Takes the first free block that is large enough, or else cuts a new one at top. The contents are
// not cleared, and a reused block still has the fill pattern and old data length of its former
// life.
void *
RegionAlloc(const VmdbAllocator *a, size_t size)
{
   RegionHeader *r = Region(a);
   // Rounds up to a multiple of 16: 1 becomes 16 and 17 becomes 32. A request for 0 bytes also
   // gets 16, so it still yields a distinct block.
   size = size == 0 ? ALIGN : (size + ALIGN - 1) / ALIGN * ALIGN;
   uint64_t prev = 0;
   for (uint64_t cur = r->freeList; cur != 0; prev = cur, cur = Block(a, cur)->nextFree) {
      BlockHeader *b = Block(a, cur);
      // A larger block is handed out whole and keeps its size: a free block of 48 bytes that
      // serves a request for 16 stays a block of 48.
      if (b->size >= size) {
         if (prev != 0) {
            Block(a, prev)->nextFree = b->nextFree;
         } else {
            r->freeList = b->nextFree;
         }
         b->inUse = 1;
         return Payload(b);
      }
   }
   // Checked before top moves, so a request that does not fit leaves the region as it was.
   if (r->top + sizeof(BlockHeader) + size > r->capacity) {
      return nullptr;
   }
   BlockHeader *b = Block(a, r->top);
   r->top += sizeof(BlockHeader) + size;
   b->size = size;
   b->inUse = 1;
   return Payload(b);
}

void
RegionFree(const VmdbAllocator *a, void *p)
{
   if (p == nullptr) {
      return;
   }
   BlockHeader *b = HeaderOf(p);
   EXPECT_EQ(b->inUse, 1u) << "double free";
   // Overwrites the whole payload, so that code still reading a freed block gets a conspicuous
   // pattern instead of plausible old data.
   memset(p, 0xa5, b->size);
   RegionHeader *r = Region(a);
   b->inUse = 0;
   // The block becomes the head of the list and is the first one tried next time. Neighbouring
   // free blocks are not merged, so the chain of sizes below top stays intact.
   b->nextFree = r->freeList;
   r->freeList = reinterpret_cast<uintptr_t>(b) - a->heapBase;
}

void *
RegionCalloc(const VmdbAllocator *a, size_t count, size_t size)
{
   void *p = RegionAlloc(a, count * size);
   // The clearing is needed because a reused block is still full of the pattern RegionFree wrote.
   if (p != nullptr) {
      memset(p, 0, count * size);
   }
   return p;
}

void *
RegionRealloc(const VmdbAllocator *a, void *p, size_t size)
{
   if (p == nullptr) {
      return RegionAlloc(a, size);
   }
   if (size == 0) {
      RegionFree(a, p);
      return nullptr;
   }
   BlockHeader *b = HeaderOf(p);
   // Shrinking, or growing within the rounded size, keeps the block in place with its size
   // unchanged.
   if (b->size >= size) {
      return p;
   }
   // If no larger block is available, the old one is neither freed nor changed, and NULL tells the
   // caller so.
   void *q = RegionAlloc(a, size);
   if (q != nullptr) {
      // Copying the full old payload cannot overrun q, because b->size is smaller than size here.
      memcpy(q, p, b->size);
      RegionFree(a, p);
   }
   return q;
}

// The allocator itself lives outside the region and carries the mapping's address as heap base.
// Two of them with different bases can therefore work on the same region, one after the other.
VmdbAllocator
RegionAllocator(void *base)
{
   VmdbAllocator a = {RegionAlloc, RegionCalloc, RegionRealloc, RegionFree,
                      reinterpret_cast<uintptr_t>(base), 0x5eed};
   return a;
}

/* Words of live blocks that point into [low, high), outside the block of skip. */
int
CountPointersInto(const VmdbAllocator *a, uintptr_t low, uintptr_t high, const void *skip)
{
   RegionHeader *r = Region(a);
   int found = 0;
   // Starts at the offset that the test gives top before the first allocation; the two must agree,
   // or the walk would read payload as headers.
   for (uint64_t off = sizeof(RegionHeader) + 16; off < r->top;) {
      BlockHeader *b = Block(a, off);
      char *payload = Payload(b);
      // Freed blocks are passed over, and so is the block of skip, which is compared by payload
      // address.
      if (b->inUse == 1 && payload != skip) {
         // Looks at each aligned step of 8 bytes from the start of the payload; the range test is
         // half open, so an address equal to high does not count.
         for (uint64_t i = 0; i + 8 <= b->size; i += 8) {
            uint64_t word;
            memcpy(&word, payload + i, 8);
            if (word >= low && word < high) {
               found++;
            }
         }
      }
      // Free blocks are stepped over in the same way, since their headers keep the size.
      off += sizeof(BlockHeader) + b->size;
   }
   return found;
}

/* First half: schema of every kind, values, unsets and reads through a context. */
std::string
PhaseOne(VmdbDb *db)
{
   std::ostringstream out;
   VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/cfg/", VMDB_TYPE_INTEGER, "0");
   VmdbTestDeclare(db, "/vm/#/name/");
   VmdbTestDeclare(db, "/vm/#/mode/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/vm/#/mode/fast/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/mode/fast/level/", VMDB_TYPE_INTEGER, "3");
   VmdbTestDeclare(db, "/vm/#/mode/slow/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclareRef(db, "/alias/", "/vm/");
   VmdbTestDeclare(db, "/peer/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclareRef(db, "/peer/vm/", "/vm/#/");
   const char *oneOf[] = {"on", "off", nullptr};
   // The list ends with a null pointer that oneOfCount does not include: three array entries, two
   // permitted values.
   VmdbSchemaNode e = VmdbTestNode(VMDB_TYPE_ENUM, "off");
   e.oneOf = oneOf;
   e.oneOfCount = 2;
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/vm/#/power/", &e), 0);
   EXPECT_EQ(Vmdb_LinkSchema(db, "/mirror/", "../vm"), 0);

   // Element names are hexadecimal while the values are decimal: i = 10 writes "70" to
   // "/vm/#a/cfg/". Element #5 gets 35 and "vm-5", which the reads below and the test's expected
   // text rely on.
   for (int i = 1; i <= 300; i++) {
      char path[64];
      char value[32];
      snprintf(path, sizeof path, "/vm/#%x/cfg/", i);
      snprintf(value, sizeof value, "%d", i * 7);
      EXPECT_EQ(VmdbTestSet(db, path, value), 0);
      snprintf(path, sizeof path, "/vm/#%x/name/", i);
      snprintf(value, sizeof value, "vm-%d", i);
      EXPECT_EQ(VmdbTestSet(db, path, value), 0);
   }
   EXPECT_EQ(VmdbTestSet(db, "/vm/#5/mode/", "fast"), 0);
   // A reference value is a path relative to the place that holds it: from "/peer/vm/",
   // "../../vm/#5" leads to "/vm/#5/".
   EXPECT_EQ(VmdbTestSet(db, "/peer/vm/", "../../vm/#5"), 0);
   // Removes the 30 elements #a to #27, which puts many freed blocks on the allocator's list for
   // later allocations to reuse.
   for (int i = 10; i < 40; i++) {
      char path[64];
      snprintf(path, sizeof path, "/vm/#%x/", i);
      EXPECT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, path, 9, nullptr), 0);
   }
   EXPECT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/vm/#2/cfg/", 4, "14"), 0);

   VmdbCtx *ctx;
   EXPECT_EQ(Vmdb_AllocCtxForUser(db, "dave", &ctx), 0);
   // Enters through the alias on purpose; the current path is then reported with the alias
   // resolved, as "/vm/#5/".
   EXPECT_EQ(Vmdb_SetCurrentPath(ctx, "/alias/#5/"), 0);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   out << "cur " << cur << "\n";
   VmdbError status;
   // The reads cover relative paths, a schema default (level 3, never set), a reference, a value
   // that was unset, the linked schema, and the branch of the choice that is not selected, which
   // gives -19.
   for (const char *p : {"cfg", "name", "mode/fast/level", "/peer/vm/name/", "/vm/#2/cfg/",
                         "/mirror/#5/cfg/", "/vm/#5/mode/slow/"}) {
      std::string v = VmdbTestGet(ctx, p, &status);
      out << p << " = " << v << " (" << status << ")\n";
   }
   Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_LABEL, (uintptr_t)"phase one");
   Vmdb_FreeCtx(ctx);
   return out.str();
}

/* Second half, run through the other mapping. */
std::string
PhaseTwo(VmdbDb *db)
{
   // Works on the database PhaseOne left behind and extends its schema, so old records are read
   // and changed through the new mapping alongside new ones.
   std::ostringstream out;
   VmdbTestDeclare(db, "/vm/#/disk/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/disk/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/disk/#/file/");
   for (int i = 1; i <= 100; i++) {
      char path[64];
      // The disk index is i % 3, so element #5 gets disk #2; the read of "/peer/vm/disk/#2/file/"
      // below arrives there through the reference to #5. Elements #a to #27, unset in PhaseOne,
      // come into being again here.
      snprintf(path, sizeof path, "/vm/#%x/disk/#%x/file/", i, i % 3);
      EXPECT_EQ(VmdbTestSet(db, path, "disk.img"), 0);
      // Changes elements 151 to 250, that is #97 to #fa; "/vm/#a0/cfg/" below is number 160 and
      // reads back as "changed".
      snprintf(path, sizeof path, "/vm/#%x/cfg/", i + 150);
      EXPECT_EQ(VmdbTestSet(db, path, "changed"), 0);
   }
   VmdbCtx *ctx;
   EXPECT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   // Frees the index 3, which Vmdb_NewArrayIndex then hands out again as "vm/#3/".
   EXPECT_EQ(Vmdb_Unset(ctx, "/vm/#3/"), 0);
   EXPECT_EQ(Vmdb_Unset(ctx, "/vm/#4/name/"), 0);
   VmdbError status;
   for (const char *p : {"/alias/#5/cfg/", "/peer/vm/disk/#2/file/", "/vm/#3/cfg/",
                         "/vm/#4/name/", "/vm/#a0/cfg/", "/mirror/#7/name/"}) {
      std::string v = VmdbTestGet(ctx, p, &status);
      out << p << " = " << v << " (" << status << ")\n";
   }

   /* Transactions, a new element, a subtree copy, a count and a walk. */
   VmdbCtx *other;
   EXPECT_EQ(Vmdb_AllocCtx(db, &other), 0);
   char element[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_NewArrayIndex(ctx, "/vm/#/", element), 0);
   EXPECT_EQ(Vmdb_CopySubtree(ctx, ctx, "/vm/#6/", element), 0);
   // The transaction has now read this value, and the write through other changes it before the
   // end. The end therefore returns -20 and the copy does not take effect, which is why it is
   // repeated in a second transaction.
   EXPECT_EQ(Vmdb_ReadNoCopy(ctx, "/vm/#7/cfg/"), 0);
   EXPECT_EQ(Vmdb_Set(other, "/vm/#7/cfg/", "9"), 0);
   out << "new " << element << " stale " << Vmdb_EndTransaction(ctx, true) << "\n";
   // No other context writes in between this time, so the same copy commits with 0. The name in
   // element is used again although the transaction that obtained it failed.
   EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_CopySubtree(ctx, ctx, "/vm/#6/", element), 0);
   EXPECT_EQ(Vmdb_Set(ctx, "/vm/#6/mode/", "slow"), 0);
   out << "commit " << Vmdb_EndTransaction(ctx, true) << "\n";
   // The count is 300: PhaseOne's 300 elements lost 30, the disk loop brought those back, #3 was
   // unset, and the copy filled it again.
   int32_t count = 0;
   EXPECT_EQ(Vmdb_CountArrayEntries(ctx, "/vm/#/", &count), 0);
   out << "count " << count << "\n";
   // The lambda captures nothing and gets the stream through the data pointer; returning 0 lets
   // the walk go on to the next path.
   EXPECT_EQ(Vmdb_WalkTree(ctx, element,
                           [](VmdbCtx *, const char *p, void *data) {
                              *static_cast<std::ostringstream *>(data) << "walk " << p << "\n";
                              return 0;
                           },
                           &out, VMDB_WALK_PREORDER),
             0);
   Vmdb_FreeCtx(other);
   Vmdb_FreeCtx(ctx);
   return out.str();
}

// Writes the schema and then the values as text, one line per record. Strings are looked up
// through the handle and printed by content, and no offset or address is printed, so dumps of two
// heaps can be compared directly.
std::string
Dump(VmdbDb *db)
{
   std::ostringstream out;
   // The callbacks need the handle as well as the stream, because records refer to their strings
   // in a form that only VmdbDbStr can resolve against the heap.
   struct Walk {
      VmdbDb *db;
      std::ostringstream *out;
   } w = {db, &out};
   Vmdb_WalkDb(db, "/", VMDB_WALK_SCHEMA,
               [](void *data, const char *, const char *key, const void *record) {
                  auto *w = static_cast<Walk *>(data);
                  auto *r = static_cast<const VmdbSchemaRecord *>(record);
                  const char *d = VmdbDbStr(w->db, r->defaultValue);
                  const char *t = VmdbDbStr(w->db, r->target);
                  const char *s = VmdbDbStr(w->db, r->linkSource);
                  *w->out << "S " << key << " " << r->type << " " << r->flags << " "
                          << (d ? d : "-") << " " << (t ? t : "-") << " " << (s ? s : "-") << " "
                          << r->oneOfCount << "\n";
                  return 0;
               },
               &w);
   // The version and the present flag are printed too, so the runs must agree on how each value
   // came about and not merely on its text.
   Vmdb_WalkDb(db, "/", VMDB_WALK_VALUES,
               [](void *data, const char *, const char *key, const void *record) {
                  auto *w = static_cast<Walk *>(data);
                  auto *v = static_cast<const VmdbValueNode *>(record);
                  const char *s = VmdbDbStr(w->db, v->value);
                  *w->out << "V " << key << " " << (s ? s : "-") << " " << v->version << " "
                          << (int)v->present << "\n";
                  return 0;
               },
               &w);
   return out.str();
}

} // namespace

TEST(VmdbRelocate, SameResultsThroughTwoMappingsOfOneHeap)
{
   VmdbTestLogPath();

   /* The reference run on the default allocator. */
   VmdbDb *plain;
   // Supplies the results to compare with; both phases run on one handle, without any change of
   // mapping.
   ASSERT_EQ(Vmdb_AllocDbEx(VmdbHeap_DefaultAllocator(), "reloc", &plain), 0);
   std::string plainOne = PhaseOne(plain);
   std::string plainTwo = PhaseTwo(plain);
   std::string plainDump = Dump(plain);
   ASSERT_EQ(Vmdb_ReleaseDb(plain), 0);

   int fd = memfd_create("vmdb-heap", 0);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(ftruncate(fd, REGION_SIZE), 0);
   // MAP_SHARED makes both views show the same pages, so what is written through viewA can be read
   // through viewB. Both are mapped before either is unmapped, which forces two different
   // addresses.
   void *viewA = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   void *viewB = mmap(nullptr, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   ASSERT_NE(viewA, MAP_FAILED);
   ASSERT_NE(viewB, MAP_FAILED);
   ASSERT_NE(viewA, viewB);
   auto *region = static_cast<RegionHeader *>(viewA);
   // The allocator's header has to be in place before the first allocation; the fresh file holds
   // nothing but zeros.
   region->capacity = REGION_SIZE;
   region->top = sizeof(RegionHeader) + 16;   /* no block at offset 0 */
   region->freeList = 0;

   VmdbAllocator allocA = RegionAllocator(viewA);
   VmdbDb *dbA;
   ASSERT_EQ(Vmdb_AllocDbEx(&allocA, "reloc", &dbA), 0);
   std::string mappedOne = PhaseOne(dbA);
   // The database header's offset is taken while the first view is still mapped. It is what leads
   // to the database through the second view.
   VmdbOffset header = VmdbHeap_Off(&allocA, dbA->header);
   EXPECT_EQ(header, (uintptr_t)dbA->header - (uintptr_t)viewA);

   /* Only the handle itself (a process object) may point into the mapping. */
   uintptr_t low = (uintptr_t)viewA;
   EXPECT_EQ(CountPointersInto(&allocA, low, low + REGION_SIZE, dbA), 0);
   // From here on, a leftover address into the first view no longer leads to the heap, so code
   // that kept one would fail in the second half.
   ASSERT_EQ(munmap(viewA, REGION_SIZE), 0);

   VmdbAllocator allocB = RegionAllocator(viewB);
   // The old handle holds addresses of the first view, so a new one is set up outside the heap and
   // attached to the existing header.
   VmdbDb dbB;
   VmdbDbInitHandle(&dbB, &allocB, VmdbHeap_At<VmdbDbHeader>(&allocB, header), false);
   std::string mappedTwo = PhaseTwo(&dbB);
   std::string mappedDump = Dump(&dbB);
   // The old handle's block still lies in the heap and is left out here too. Its address is
   // carried over by offset: a handle at viewA + 72 would be skipped at viewB + 72.
   EXPECT_EQ(CountPointersInto(&allocB, (uintptr_t)viewB, (uintptr_t)viewB + REGION_SIZE,
                               VmdbHeap_Ptr(&allocB, VmdbHeap_Off(&allocA, dbA))),
             0);
   EXPECT_EQ(Vmdb_ReleaseDb(&dbB), 0);

   EXPECT_EQ(mappedOne, plainOne);
   EXPECT_EQ(mappedTwo, plainTwo);
   EXPECT_EQ(mappedDump, plainDump);
   // The comparisons above would also pass if both runs were wrong in the same way, so some
   // results are pinned to literal text as well.
   EXPECT_NE(plainDump.find("V /vm/#5/cfg/ 35 1 1"), std::string::npos);
   // The number in parentheses is the status of the read. The unset "/vm/#2/cfg/" falls back to
   // its default 0 with status 1, while the stored 35 of #5 comes with status 0 when read
   // directly.
   EXPECT_EQ(plainOne, "cur /vm/#5/\n"
                       "cfg = 35 (0)\n"
                       "name = vm-5 (0)\n"
                       "mode/fast/level = 3 (1)\n"
                       "/peer/vm/name/ = vm-5 (0)\n"
                       "/vm/#2/cfg/ = 0 (1)\n"
                       "/mirror/#5/cfg/ = 35 (1)\n"
                       "/vm/#5/mode/slow/ = <null> (-19)\n");
   EXPECT_NE(plainTwo.find("/peer/vm/disk/#2/file/ = disk.img (0)"), std::string::npos);
   EXPECT_NE(plainTwo.find("new vm/#3/ stale -20\ncommit 0\ncount 300\n"), std::string::npos)
      << plainTwo;
   // Element #3 was unset and then filled by the copy of #6, hence the name "vm-6".
   EXPECT_NE(plainDump.find("V /vm/#3/name/ vm-6 1 1"), std::string::npos);

   // The second view is removed only after the database has been released, since releasing works
   // on the heap inside it.
   munmap(viewB, REGION_SIZE);
   close(fd);
}
