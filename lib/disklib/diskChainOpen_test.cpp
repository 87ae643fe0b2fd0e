/*
 * diskChainOpen_test.cpp --
 *
 *    Opening a chain opens every file of every link once: read-only,
 *    read-write (the top link written, its parents read) and with disk
 *    locking; for disks whose descriptor sits in the extent's own file and
 *    for descriptors beside their extent files. An unbuffered open opens a
 *    file that holds its own descriptor twice: the descriptor's buffered
 *    open cannot serve the extent's unbuffered transfers. The file layer's
 *    opens are counted per path through its trace table. The disk then
 *    reads what was written through it, and a locked disk open for writing
 *    still keeps a second writer out. Each link's embedded descriptor area
 *    is read once while the chain is parsed; the reads are counted by an
 *    I/O manager put in front of the one the descriptors are read through.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disklib/aioMgrInt.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "file/fileTrace.h"
#include "testsupport/logCapture.h"

namespace {

/* The opens of the file layer by path, while counting is on. */
struct OpenCounter {
   std::mutex lock;
   bool counting = false;
   std::map<std::string, int> opens;
   FileTraceOps underlying = {};
};

OpenCounter &
Counter()
{
   static OpenCounter counter;
   return counter;
}

void
Count(const char *path)
{
   OpenCounter &c = Counter();
   std::lock_guard<std::mutex> hold(c.lock);
   if (c.counting && path != nullptr) {
      c.opens[path]++;
   }
}

/* Every open of a descriptor, FileIO_Open's included, comes through the create entry. */
FileIOResult
CountedCreate(FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action,
              int mode)
{
   Count(path);
   return Counter().underlying.ioCreate(fd, path, flags, action, mode);
}

/* Installs the counting entries once in the process (the table is replaced only once). */
void
InstallCounter()
{
   static bool installed = [] {
      FileTraceOps wrappers = {
         CountedCreate,
         [](FileIODescriptor *fd, const char *path, uint32_t flags, FileIOOpenAction action) {
            return Counter().underlying.ioOpen(fd, path, flags, action);
         },
         [](FileIODescriptor *fd) { return Counter().underlying.ioClose(fd); },
         [](const char *path, bool readOnly, uint32_t maxWaitMs, int *err) {
            return Counter().underlying.lockLock(path, readOnly, maxWaitMs, err);
         },
         [](const char *path, void *token) { return Counter().underlying.lockUnlock(path, token); },
         [](const char *path) { return Counter().underlying.pathExists(path); },
         [](const char *path) { return Counter().underlying.isDir(path); },
         [](const char *path) { return Counter().underlying.isCharacterDevice(path); },
         [](const char *path) { return Counter().underlying.isRemote(path); },
         [](const char *path) { return Counter().underlying.deletePath(path); },
         [](const char *path) { return Counter().underlying.makeDirectory(path); },
         [](const char *path) { return Counter().underlying.ensureDirectory(path); },
         [](const char *path) { return Counter().underlying.createDirHierarchy(path); },
         [](const char *path) { return Counter().underlying.getSizeByName(path); },
      };
      return FileTrace_Install(&wrappers, &Counter().underlying);
   }();
   ASSERT_TRUE(installed);
}

class DiskChainOpenTest : public DiskOpTest {
protected:
   void SetUp() override
   {
      DiskOpTest::SetUp();
      InstallCounter();
      UseSmallExtents();
   }
   void TearDown() override
   {
      StopCounting();
      DiskOpTest::TearDown();
   }

   void StartCounting()
   {
      std::lock_guard<std::mutex> hold(Counter().lock);
      Counter().opens.clear();
      Counter().counting = true;
   }
   std::map<std::string, int> StopCounting()
   {
      std::lock_guard<std::mutex> hold(Counter().lock);
      Counter().counting = false;
      return Counter().opens;
   }

   /* A base disk of kind with two children; the top child's path. */
   std::string Chain(const std::string &stem, uint32_t kind)
   {
      DiskLibCreateParams p = Params(stem + "-base.pqdk", kind, 2048, 1);
      EXPECT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::string top = p.path;
      for (int i = 1; i <= 2; i++) {
         DiskLibHandle *h = Open(top);
         if (h == nullptr) {
            return top;
         }
         DiskLibCreateParams c = Params(stem + "-" + std::to_string(i) + ".pqdk",
                                        DISKLIB_KIND_MONOLITHIC_SPARSE, 0, 0);
         EXPECT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
         top = c.path;
      }
      return top;
   }
};

TEST_F(DiskChainOpenTest, EveryFileOfTheChainIsOpenedOnce)
{
   struct Case {
      const char *name;
      uint32_t kind;
      uint32_t flags;
      bool locking;
      int embeddedOpens;   /* of a file that holds its own descriptor */
   } cases[] = {
      {"ro-sparse", DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_FLAG_BUFFERED | DISKLIB_FLAG_READ_ONLY,
       false, 1},
      {"rw-sparse", DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_FLAG_BUFFERED, false, 1},
      {"lock-sparse", DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_FLAG_BUFFERED | DISKLIB_FLAG_LOCK,
       true, 1},
      {"ro-split", DISKLIB_KIND_SPLIT_SPARSE, DISKLIB_FLAG_BUFFERED | DISKLIB_FLAG_READ_ONLY,
       false, 1},
      {"rw-split", DISKLIB_KIND_SPLIT_SPARSE, DISKLIB_FLAG_BUFFERED, false, 1},
      {"unbuf-sparse", DISKLIB_KIND_MONOLITHIC_SPARSE, 0, false, 2},
      {"unbuf-split", DISKLIB_KIND_SPLIT_SPARSE, DISKLIB_FLAG_READ_ONLY, false, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      DiskLib_Options()->diskLocking = c.locking;
      std::string top = Chain(c.name, c.kind);
      std::vector<std::string> before = Files();

      std::vector<uint8_t> data(4096, (uint8_t)c.kind);
      StartCounting();
      DiskLibHandle *h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | c.flags);
      std::map<std::string, int> opens = StopCounting();
      ASSERT_NE(h, nullptr);
      if ((c.flags & DISKLIB_FLAG_READ_ONLY) == 0) {
         EXPECT_EQ(DiskLib_WriteSectors(h, 100, 8, data.data(), nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      /* Every disk file of the chain, each once; nothing else of the disk's. */
      size_t seen = 0;
      for (const std::string &name : before) {
         if (name.find(c.name) != 0) {
            continue;
         }
         /* The base of a split disk is a descriptor beside its extents; the rest hold theirs. */
         bool embedded = c.kind != DISKLIB_KIND_SPLIT_SPARSE || name.find("-base") == std::string::npos;
         EXPECT_EQ(opens[root_.path(name)], embedded ? c.embeddedOpens : 1) << name;
         seen++;
      }
      EXPECT_GE(seen, c.kind == DISKLIB_KIND_SPLIT_SPARSE ? 5u : 3u);
      EXPECT_EQ(opens.size(), seen);
      if ((c.flags & DISKLIB_FLAG_READ_ONLY) == 0) {
         std::vector<uint8_t> got = ReadAll(top);
         EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 100 * 512));
      }
   }
}

TEST_F(DiskChainOpenTest, ALockedWriterStillKeepsASecondWriterOut)
{
   for (uint32_t kind : {DISKLIB_KIND_MONOLITHIC_SPARSE, DISKLIB_KIND_SPLIT_SPARSE}) {
      SCOPED_TRACE(kind);
      DiskLib_Options()->diskLocking = true;
      std::string top = Chain("lk" + std::to_string(kind), kind);
      DiskLibHandle *h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_LOCK);
      ASSERT_NE(h, nullptr);
      DiskLibHandle *second = nullptr;
      {
         LogCapture log;
         EXPECT_NE(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_LOCK,
                                nullptr, &second),
                   DISKLIBERR_SUCCESS);
      }
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      /* Closed, the disk opens for writing again. */
      h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_LOCK);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

/* Reads at the embedded descriptor's offset by path, while counted. */
struct AreaReads {
   std::mutex lock;
   bool counting = false;
   std::map<const AioMgrFile *, std::string> paths;
   std::map<std::string, int> reads;
};

AreaReads &
Reads()
{
   static AreaReads reads;
   return reads;
}

constexpr uint64_t kDescriptorAreaOffset = 512;   // sector 1 of a sparse extent

AioMgrError
CountingOpen(AioMgr *manager, AioMgrFile *file, const char *path, uint32_t flags, uint32_t extra)
{
   AioMgrError err = aioMgrSimpleOps.open(manager, file, path, flags, extra);
   std::lock_guard<std::mutex> hold(Reads().lock);
   Reads().paths[file] = path;
   return err;
}

void
CountingClose(AioMgrFile *file)
{
   {
      std::lock_guard<std::mutex> hold(Reads().lock);
      Reads().paths.erase(file);
   }
   aioMgrSimpleOps.close(file);
}

AioMgrError
CountingQueue(AioMgrFile *file, const AioMgrIovec *entries, int count, bool isWrite,
              uint64_t offset, uint64_t length, void *passThrough, AioMgrCompletionFn completion,
              void *clientData)
{
   {
      std::lock_guard<std::mutex> hold(Reads().lock);
      if (Reads().counting && !isWrite && offset == kDescriptorAreaOffset) {
         Reads().reads[Reads().paths[file]]++;
      }
   }
   return aioMgrSimpleOps.queue(file, entries, count, isWrite, offset, length, passThrough,
                                completion, clientData);
}

TEST_F(DiskChainOpenTest, EachEmbeddedDescriptorIsReadOnce)
{
   static AioMgrOps counting = [] {
      AioMgrOps ops = aioMgrSimpleOps;
      ops.open = CountingOpen;
      ops.close = CountingClose;
      ops.queue = CountingQueue;
      return ops;
   }();
   ASSERT_TRUE(AioMgr_Register(&counting));
   struct Unregister {
      ~Unregister() { AioMgr_Unregister(&counting); }
   } unregister;
   for (uint32_t flags : {(uint32_t)(DISKLIB_FLAG_BUFFERED | DISKLIB_FLAG_READ_ONLY),
                          (uint32_t)DISKLIB_FLAG_BUFFERED}) {
      SCOPED_TRACE(flags);
      std::string stem = "once" + std::to_string(flags);
      std::string top = Chain(stem, DISKLIB_KIND_MONOLITHIC_SPARSE);
      {
         std::lock_guard<std::mutex> hold(Reads().lock);
         Reads().reads.clear();
         Reads().counting = true;
      }
      DiskLibHandle *h = Open(top, DISKLIB_FLAG_FOLLOW_PARENTS | flags);
      std::map<std::string, int> reads;
      {
         std::lock_guard<std::mutex> hold(Reads().lock);
         Reads().counting = false;
         reads = Reads().reads;
      }
      ASSERT_NE(h, nullptr);
      /* Every link of the chain, its area read once. */
      int links = 0;
      for (const std::string &name : Files()) {
         if (name.find(stem) == 0) {
            EXPECT_EQ(reads[root_.path(name)], 1) << name;
            links++;
         }
      }
      EXPECT_EQ(links, 3);
      EXPECT_EQ(reads.size(), 3u);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }
}

}  // namespace
