/*
 * platFile_test.cpp --
 *
 *    Tests of the CreateFileW stand-in: dispositions and their last
 *    errors, share modes between two opens of one process and between two
 *    processes, delete-on-close, the unbuffered alignment rule, transfers
 *    at the pointer and at a position, end of file, flushing, identity and
 *    times, and the path calls checked against open handles.
 */
#include "platform/platError.h"
#include "platform/platFile.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const uint32_t R = PLAT_GENERIC_READ;
const uint32_t W = PLAT_GENERIC_WRITE;
const uint32_t SR = PLAT_FILE_SHARE_READ;
const uint32_t SW = PLAT_FILE_SHARE_WRITE;
const uint32_t SD = PLAT_FILE_SHARE_DELETE;

bool
Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

/* Closes a handle at the end of a scope. */
struct Handle {
   explicit Handle(PlatFile *f) : file(f) {}
   ~Handle()
   {
      // Tests also wrap opens that are expected to fail, and those give null.
      if (file != nullptr) {
         PlatFile_Close(file);
      }
   }
   // Owned by this struct: a copy would close the same handle twice, so it must not be passed by
   // value.
   PlatFile *file;
};

}  // namespace

// Each row runs one disposition against a missing file or one holding "old", then checks whether
// it opened, which last error it left and whether the old content survived.
TEST(PlatFile, DispositionsAndTheirLastErrors)
{
   TempRoot root;
   std::string path = root.path("f");
   struct Case {
      uint32_t disposition;
      bool existsBefore;
      bool opens;
      uint32_t lastError;
      // Looked at only in rows that open; in the failing rows the value has no effect.
      bool emptyAfter;
   } cases[] = {
      {PLAT_CREATE_NEW, false, true, 0, true},
      {PLAT_CREATE_NEW, true, false, ERROR_FILE_EXISTS, false},
      {PLAT_CREATE_ALWAYS, false, true, 0, true},
      {PLAT_CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true},
      {PLAT_OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {PLAT_OPEN_EXISTING, true, true, 0, false},
      {PLAT_OPEN_ALWAYS, false, true, 0, true},
      {PLAT_OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, false},
      {PLAT_TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {PLAT_TRUNCATE_EXISTING, true, true, 0, true},
   };
   for (const Case &c : cases) {
      // All rows share one path, so each starts by removing what the row before left. The result
      // is ignored because the file may be missing already.
      unlink(path.c_str());
      if (c.existsBefore) {
         ASSERT_TRUE(TestSupport_WriteFile(path, "old"));
      }
      // A value that no row expects. A successful open must therefore set the last error itself,
      // to 0 or to ERROR_ALREADY_EXISTS, and cannot pass by leaving it alone.
      PlatError_SetLast(9999);
      PlatFile *f = PlatFile_Create(path.c_str(), R | W, SR | SW, c.disposition,
                                    PLAT_FILE_ATTRIBUTE_NORMAL);
      EXPECT_EQ(f != nullptr, c.opens) << c.disposition << " " << c.existsBefore;
      EXPECT_EQ(PlatError_GetLast(), c.lastError) << c.disposition << " " << c.existsBefore;
      if (f != nullptr) {
         PlatFile_Close(f);
         EXPECT_EQ(TestSupport_ReadFile(path).empty(), c.emptyAfter) << c.disposition;
      }
   }
   // Truncating needs write access, and R alone is refused as a bad parameter. The last row left
   // the file in place, so a missing file is not the cause.
   EXPECT_EQ(PlatFile_Create(path.c_str(), R, SR, PLAT_TRUNCATE_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   // Here the directory is missing, which must be told apart from a missing file in a directory
   // that exists.
   EXPECT_EQ(PlatFile_Create(root.path("no/f").c_str(), R, SR, PLAT_OPEN_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
   // 300 characters exceed the 255 bytes that common file systems allow for one name.
   EXPECT_EQ(PlatFile_Create(root.path(std::string(300, 'x')).c_str(), R, SR, PLAT_CREATE_NEW, 0),
             nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILENAME_EXCED_RANGE);

   /* A directory opens only for backup semantics. */
   EXPECT_EQ(PlatFile_Create(root.path().c_str(), R, SR, PLAT_OPEN_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   Handle dir(PlatFile_Create(root.path().c_str(), R, SR, PLAT_OPEN_EXISTING,
                              PLAT_FILE_FLAG_BACKUP_SEMANTICS));
   EXPECT_NE(dir.file, nullptr);

   /* A new file with the read-only attribute. */
   std::string ro = root.path("ro");
   // The handle gets its write access although the file it creates is read-only.
   Handle h(PlatFile_Create(ro.c_str(), W, 0, PLAT_CREATE_NEW, PLAT_FILE_ATTRIBUTE_READONLY));
   ASSERT_NE(h.file, nullptr);
   EXPECT_EQ(PlatFile_GetAttributes(ro.c_str()),
             (uint32_t)(PLAT_FILE_ATTRIBUTE_ARCHIVE | PLAT_FILE_ATTRIBUTE_READONLY));
}

/*
 * A FIFO opens for reading without a writer (CreateFileW never waits for a
 * peer: an open that waited would hold the test until its time-out). The
 * kind queries name what each node is, and keep the last error of the
 * open before them.
 */
TEST(PlatFile, AFifoOpensWithoutWaitingAndKindsAreNamed)
{
   TempRoot root;
   const std::string fifo = root.path("fifo"), file = root.path("file"), dir = root.path("dir");
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   PlatFile *made = PlatFile_Create(file.c_str(), W, 0, PLAT_CREATE_NEW, 0);
   ASSERT_NE(made, nullptr);
   EXPECT_EQ(PlatFile_NotRegularKind(made, false), nullptr);
   PlatFile_Close(made);

   Handle reader(PlatFile_Create(fifo.c_str(), R, SR | SW, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(reader.file, nullptr) << PlatError_GetLast();
   EXPECT_STREQ(PlatFile_NotRegularKind(reader.file, true), "a FIFO");
   EXPECT_EQ(PlatFile_GetType(reader.file), PLAT_FILE_TYPE_PIPE);

   // A null kind stands both for a regular file and for a path that does not exist, so a caller
   // cannot tell the two apart by it.
   struct {
      std::string path;
      bool blockDevices;
      const char *kind;
   } cases[] = {
      {file, false, nullptr},
      {fifo, false, "a FIFO"},
      {dir, true, "a directory"},
      {"/dev/null", true, "a character device"},
      {root.path("missing"), false, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      // Set before the query so that the last line of the loop can show it unchanged, even in the
      // row whose path is missing.
      PlatError_SetLast(ERROR_SHARING_VIOLATION);
      const char *kind = PlatFile_PathNotRegularKind(c.path.c_str(), c.blockDevices);
      if (c.kind == nullptr) {
         EXPECT_EQ(kind, nullptr);
      } else {
         EXPECT_STREQ(kind, c.kind);
      }
      EXPECT_EQ(PlatError_GetLast(), ERROR_SHARING_VIOLATION);
   }
}

// A second open passes when the first handle shares the access it asks for and when it shares, in
// turn, the access the first already has. In the second row the first handle shares only reading
// and the second open asks for writing, so it fails; in the fourth the second open leaves out SW
// while the first is writing.
TEST(PlatFile, ShareModesBetweenTwoOpens)
{
   TempRoot root;
   std::string path = root.path("s");
   ASSERT_TRUE(TestSupport_WriteFile(path, "data"));
   struct Case {
      uint32_t access1, share1, access2, share2;
      bool secondOpens;
   } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},          /* the first does not share writing */
      {R, SR | SW, W, SR | SW, true},
      {W, SR | SW, R, SR, false},          /* the second would deny the first's writing */
      {R, 0, R, SR | SW | SD, false},
      {R, 0, 0, 0, true},                  /* no data access: neither conflicts nor denies */
      {0, 0, R, 0, true},
      {R | W, SR | SW, R | W, SR | SW, true},
      {R, SR | SW, R, SR, true},
      {W, SW, W, SW, true},
      {W, SW, R, SW, false},
   };
   for (const Case &c : cases) {
      // Both handles close at the end of each iteration, so the share modes of one row do not
      // reach the next.
      Handle first(PlatFile_Create(path.c_str(), c.access1, c.share1, PLAT_OPEN_EXISTING, 0));
      ASSERT_NE(first.file, nullptr);
      PlatError_SetLast(0);
      Handle second(PlatFile_Create(path.c_str(), c.access2, c.share2, PLAT_OPEN_EXISTING, 0));
      EXPECT_EQ(second.file != nullptr, c.secondOpens)
         << std::hex << c.access1 << " " << c.share1 << " / " << c.access2 << " " << c.share2;
      if (!c.secondOpens) {
         EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
      }
   }
   /* Everything is shared again once the handles are gone. */
   Handle only(PlatFile_Create(path.c_str(), R | W, 0, PLAT_OPEN_EXISTING, 0));
   EXPECT_NE(only.file, nullptr);
}

// Both dispositions empty an existing file, so the share check has to come before the truncation.
// In the other order the refused calls would still leave the file with no bytes.
TEST(PlatFile, SharingViolationLeavesAnExistingFileUntouched)
{
   TempRoot root;
   std::string path = root.path("keep");
   ASSERT_TRUE(TestSupport_WriteFile(path, "precious"));
   // Shares reading only, which is what the two writing opens below run into.
   Handle reader(PlatFile_Create(path.c_str(), R, SR, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(reader.file, nullptr);
   EXPECT_EQ(PlatFile_Create(path.c_str(), W, SR | SW, PLAT_CREATE_ALWAYS, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   EXPECT_EQ(PlatFile_Create(path.c_str(), W, SR | SW, PLAT_TRUNCATE_EXISTING, 0), nullptr);
   EXPECT_EQ(TestSupport_ReadFile(path), "precious");
}

TEST(PlatFile, AppendOnceNeitherWaitsForNorRefusesOtherOpeners)
{
   TempRoot root;
   std::string path = root.path("lines.log");
   // The file does not exist yet, so this call also creates it.
   ASSERT_TRUE(PlatFile_AppendOnce(path.c_str(), "one\n", 4));
   /* A reader that shares nothing does not stop the append, nor the append the reader. */
   Handle reader(PlatFile_Create(path.c_str(), R, 0, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(reader.file, nullptr);
   ASSERT_TRUE(PlatFile_AppendOnce(path.c_str(), "two\n", 4));
   EXPECT_EQ(TestSupport_ReadFile(path), "one\ntwo\n");
   // The append creates a file but not the directories on the way to it.
   EXPECT_FALSE(PlatFile_AppendOnce(root.path("missing/lines.log").c_str(), "x", 1));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
}

// Two pipes keep the processes in step: the child reports on opened once it has tried its open,
// waits on release, and reports again after closing. Without them the parent's opens could run
// before the child holds the file or after it has let go.
TEST(PlatFile, SharingViolationBetweenProcesses)
{
   TempRoot root;
   std::string path = root.path("x");
   ASSERT_TRUE(TestSupport_WriteFile(path, "data"));
   int opened[2], release[2];
   ASSERT_EQ(pipe(opened), 0);
   ASSERT_EQ(pipe(release), 0);
   pid_t pid = fork();
   if (pid == 0) {
      // Share mode 0 denies reading, writing and deleting to everyone else for as long as the
      // child holds the file.
      PlatFile *f = PlatFile_Create(path.c_str(), R, 0, PLAT_OPEN_EXISTING, 0);
      // The result travels as a byte, since an assertion failing in the child would return into a
      // second copy of the test run.
      char ok = f != nullptr ? 'y' : 'n';
      (void)!write(opened[1], &ok, 1);
      char go;
      (void)!read(release[0], &go, 1);
      if (f != nullptr) {
         PlatFile_Close(f);
      }
      (void)!write(opened[1], &ok, 1);
      // _exit ends the child at once. Returning from the test would run the destructor of the
      // copied TempRoot and carry on with the remaining tests in a second process.
      _exit(0);
   }
   char ok = 0;
   // Blocks until the child has reported, so the opens below meet a file that is held.
   ASSERT_EQ(read(opened[0], &ok, 1), 1);
   ASSERT_EQ(ok, 'y');

   // This open offers every kind of sharing, so the refusal comes from the child's share mode
   // alone.
   EXPECT_EQ(PlatFile_Create(path.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   // Deleting counts as an access as well, and the child does not share it.
   EXPECT_FALSE(PlatFile_Delete(path.c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   // An open that asks for no data access is not stopped by the child's share mode.
   Handle attrsOnly(PlatFile_Create(path.c_str(), 0, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
   EXPECT_NE(attrsOnly.file, nullptr);

   // The value of the byte does not matter; the child only waits for one to arrive.
   ASSERT_EQ(write(release[1], "g", 1), 1);
   ASSERT_EQ(read(opened[0], &ok, 1), 1);   /* the child has closed */
   Handle after(PlatFile_Create(path.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
   EXPECT_NE(after.file, nullptr);
   int status;
   // Collects the child so that it does not stay behind as a zombie; its result already came
   // through the pipe.
   waitpid(pid, &status, 0);
}

TEST(PlatFile, DeleteAndMoveAskForDeleteAccess)
{
   TempRoot root;
   std::string path = root.path("d");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   {
      // Sharing reading and writing is not enough: delete and move both need SD from every open
      // handle.
      Handle open(PlatFile_Create(path.c_str(), R, SR | SW, PLAT_OPEN_EXISTING, 0));
      EXPECT_FALSE(PlatFile_Delete(path.c_str()));
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
      EXPECT_FALSE(PlatFile_Move(path.c_str(), root.path("e").c_str()));
      EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   }
   {
      // With SD the file can be moved and then deleted under its new name while this handle is
      // still open.
      Handle open(PlatFile_Create(path.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
      EXPECT_TRUE(PlatFile_Move(path.c_str(), root.path("e").c_str()));
      EXPECT_TRUE(PlatFile_Delete(root.path("e").c_str()));
   }
   // The file left this name when it was moved to e, so only the last component is missing. The
   // next two calls cover a missing directory and a target that is itself a directory, each with
   // its own error.
   EXPECT_FALSE(PlatFile_Delete(path.c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   EXPECT_FALSE(PlatFile_Delete(root.path("none/f").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
   EXPECT_FALSE(PlatFile_Delete(root.path().c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);

   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   // On POSIX the directory's permissions decide a deletion, so unlink alone would remove a 0444
   // file. PlatFile_Delete therefore has to look at the file's own mode.
   chmod(path.c_str(), 0444);
   EXPECT_FALSE(PlatFile_Delete(path.c_str()));   /* the read-only attribute */
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   // Writable again, so that the move below can fail only over the taken name.
   chmod(path.c_str(), 0644);

   ASSERT_TRUE(TestSupport_WriteFile(root.path("other"), "y"));
   // A bare rename would replace the target without a word; the move has to refuse and leave the
   // target's content alone.
   EXPECT_FALSE(PlatFile_Move(path.c_str(), root.path("other").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ALREADY_EXISTS);
   EXPECT_EQ(TestSupport_ReadFile(root.path("other")), "y");
   // Directories can be moved, although PlatFile_Delete refused one above.
   ASSERT_EQ(mkdir(root.path("dir").c_str(), 0755), 0);
   EXPECT_TRUE(PlatFile_Move(root.path("dir").c_str(), root.path("dir2").c_str()));
   EXPECT_FALSE(PlatFile_Move(root.path("gone").c_str(), root.path("x").c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
}

TEST(PlatFile, DeleteOnCloseWithDuplicates)
{
   TempRoot root;
   std::string path = root.path("temp");
   PlatFile *f = PlatFile_Create(path.c_str(), R | W, SR | SW | SD, PLAT_CREATE_NEW,
                                 PLAT_FILE_FLAG_DELETE_ON_CLOSE | PLAT_FILE_ATTRIBUTE_HIDDEN);
   ASSERT_NE(f, nullptr);
   /* Another open must share delete access with it. */
   EXPECT_EQ(PlatFile_Create(path.c_str(), R, SR | SW, PLAT_OPEN_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   PlatFile *dup = PlatFile_Duplicate(f);
   ASSERT_NE(dup, nullptr);
   // Writes through the duplicate; the position then read through f shows whether the two share a
   // pointer.
   EXPECT_TRUE(PlatFile_Write(dup, "abc", 3, nullptr));
   uint64_t pos = 0;
   EXPECT_TRUE(PlatFile_SetPointer(f, 0, PLAT_FILE_CURRENT, &pos));
   EXPECT_EQ(pos, 3u);   /* one file pointer for both */
   // The first close must not delete, because the duplicate still refers to the open file. The
   // name goes with the last handle.
   EXPECT_TRUE(PlatFile_Close(f));
   EXPECT_TRUE(Exists(path));
   EXPECT_TRUE(PlatFile_Close(dup));
   EXPECT_FALSE(Exists(path));

   /* A file that took the name meanwhile is not deleted. */
   f = PlatFile_Create(path.c_str(), W, SR | SW | SD, PLAT_CREATE_NEW,
                       PLAT_FILE_FLAG_DELETE_ON_CLOSE);
   ASSERT_NE(f, nullptr);
   // Moves the file away from under the handle and puts another in its place. Deleting by the
   // remembered path alone would hit the new file, so the close has to tell the two apart.
   ASSERT_EQ(rename(path.c_str(), root.path("aside").c_str()), 0);
   ASSERT_TRUE(TestSupport_WriteFile(path, "new"));
   EXPECT_TRUE(PlatFile_Close(f));
   EXPECT_EQ(TestSupport_ReadFile(path), "new");
   EXPECT_FALSE(PlatFile_Close(nullptr));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_HANDLE);
}

/*
 * A handle that takes over another's open file reads the new file and
 * holds its share mode there; the old file's share mode goes with it.
 */
TEST(PlatFile, TakeOverMovesTheOpenFileAndItsShareMode)
{
   TempRoot root;
   std::string oldPath = root.path("old"), newPath = root.path("new");
   ASSERT_TRUE(TestSupport_WriteFile(oldPath, "old"));
   ASSERT_TRUE(TestSupport_WriteFile(newPath, "new text"));
   // Shares only reading, so writers are kept off the old file until the take-over.
   PlatFile *held = PlatFile_Create(oldPath.c_str(), R | W, SR, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(held, nullptr);
   PlatFile *from = PlatFile_Create(newPath.c_str(), R | W, SR, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(from, nullptr);
   // From here on the test uses and closes only held, which now stands for the open file that from
   // had.
   ASSERT_TRUE(PlatFile_TakeOver(held, from));
   // Zeroed, and read one byte short of its size, so the text is terminated for EXPECT_STREQ.
   char buf[16] = {};
   uint32_t done = 0;
   EXPECT_TRUE(PlatFile_Read(held, buf, sizeof buf - 1, &done));
   EXPECT_STREQ(buf, "new text");
   /* Writing is denied on the new file, no longer on the old one. */
   EXPECT_EQ(PlatFile_Create(newPath.c_str(), W, SR | SW, PLAT_OPEN_EXISTING, 0), nullptr);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   PlatFile *other = PlatFile_Create(oldPath.c_str(), W, SR | SW, PLAT_OPEN_EXISTING, 0);
   EXPECT_NE(other, nullptr);
   EXPECT_TRUE(PlatFile_Close(other));
   // Taking over itself is refused without harm to the handle: the close below still succeeds.
   EXPECT_FALSE(PlatFile_TakeOver(held, held));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_TRUE(PlatFile_Close(held));
}

TEST(PlatFile, TransfersPointerAndEndOfFile)
{
   TempRoot root;
   std::string path = root.path("t");
   ASSERT_TRUE(TestSupport_WriteFile(path, "0123456789"));
   Handle h(PlatFile_Create(path.c_str(), R | W, SR | SW, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(h.file, nullptr);
   char buf[32];
   // A value that no read here returns, so a count left unwritten would show.
   uint32_t done = 99;
   EXPECT_TRUE(PlatFile_Read(h.file, buf, 4, &done));
   EXPECT_EQ(done, 4u);
   // The read starts at 7 although the pointer stands at 4 after the read before it, and leaves
   // the pointer at 7 + 3 = 10.
   EXPECT_TRUE(PlatFile_ReadAt(h.file, buf, 3, 7, &done));
   EXPECT_EQ(std::string(buf, done), "789");
   uint64_t pos = 0;
   EXPECT_TRUE(PlatFile_SetPointer(h.file, 0, PLAT_FILE_CURRENT, &pos));
   EXPECT_EQ(pos, 10u);   /* a positioned read moves the pointer, as on Windows */

   EXPECT_TRUE(PlatFile_Read(h.file, buf, 5, &done));   /* at the end: success, nothing */
   EXPECT_EQ(done, 0u);
   // The end of the file is reported differently by the two calls: PlatFile_Read succeeds with 0
   // bytes, PlatFile_ReadAt fails with ERROR_HANDLE_EOF. A loop that reads to the end has to
   // expect the form of the call it uses.
   EXPECT_FALSE(PlatFile_ReadAt(h.file, buf, 5, 10, &done));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_HANDLE_EOF);
   EXPECT_EQ(done, 0u);
   // From offset 6 of ten bytes 4 remain. A read that gets some bytes but fewer than asked is a
   // success.
   EXPECT_TRUE(PlatFile_ReadAt(h.file, buf, 20, 6, &done));
   EXPECT_EQ(done, 4u);

   // Two bytes at offset 20 extend the ten-byte file to 22, leaving a gap between 10 and 20.
   EXPECT_TRUE(PlatFile_WriteAt(h.file, "AB", 2, 20, &done));
   uint64_t size = 0;
   EXPECT_TRUE(PlatFile_GetSize(h.file, &size));
   EXPECT_EQ(size, 22u);
   // PlatFile_SetEndOfFile cuts at the file pointer, so the pointer is first placed at the wanted
   // size.
   EXPECT_TRUE(PlatFile_SetPointer(h.file, 5, PLAT_FILE_BEGIN, nullptr));
   EXPECT_TRUE(PlatFile_SetEndOfFile(h.file));
   EXPECT_TRUE(PlatFile_GetSize(h.file, &size));
   EXPECT_EQ(size, 5u);
   // Counted back from the end: 5 - 2 = 3.
   EXPECT_TRUE(PlatFile_SetPointer(h.file, -2, PLAT_FILE_END, &pos));
   EXPECT_EQ(pos, 3u);
   EXPECT_FALSE(PlatFile_SetPointer(h.file, -1, PLAT_FILE_BEGIN, &pos));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NEGATIVE_SEEK);
   EXPECT_TRUE(PlatFile_Flush(h.file));

   // Access belongs to the handle and not to the file. This one opens while h is still open for
   // writing, as both share reading and writing, but its own write, flush and truncation are
   // refused.
   Handle ro(PlatFile_Create(path.c_str(), R, SR | SW, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(ro.file, nullptr);
   EXPECT_FALSE(PlatFile_Write(ro.file, "x", 1, &done));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   EXPECT_FALSE(PlatFile_Flush(ro.file));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
   EXPECT_FALSE(PlatFile_SetEndOfFile(ro.file));
   Handle wo(PlatFile_Create(path.c_str(), W, SR | SW, PLAT_OPEN_EXISTING, 0));
   ASSERT_NE(wo.file, nullptr);
   EXPECT_FALSE(PlatFile_Read(wo.file, buf, 1, &done));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_ACCESS_DENIED);
}

/*
 * The file pointer that a positioned transfer leaves is the one met by
 * every later use of the handle and by every other holder of its open
 * file description: a duplicate, a run-time descriptor made of it.
 */
TEST(PlatFile, PointerAfterAPositionedTransferReachesEveryHolder)
{
   TempRoot root;
   std::string path = root.path("p");
   // Captures nothing, so that it converts to the plain function pointer the checks take.
   auto readString = [](PlatFile *f, uint32_t n) {
      char buf[16];
      uint32_t done = 0;
      EXPECT_TRUE(PlatFile_Read(f, buf, n, &done));
      return std::string(buf, done);
   };
   // Each check starts with the pointer at 5, left by a two-byte ReadAt at 3 in "0123456789". It
   // returns the bytes and positions it saw as text, so one string comparison covers them all.
   struct Case {
      const char *what;
      std::string (*check)(PlatFile *f, std::string (*read)(PlatFile *, uint32_t));
      const char *expected;
   } cases[] = {
      {"read at the pointer", [](PlatFile *f, auto read) { return read(f, 2); }, "56"},
      {"move from the pointer",
       [](PlatFile *f, auto read) {
          // 5 + 1 = 6, and the byte read there is '6', which together make "66".
          uint64_t pos = 0;
          EXPECT_TRUE(PlatFile_SetPointer(f, 1, PLAT_FILE_CURRENT, &pos));
          return std::to_string(pos) + read(f, 1);
       },
       "66"},
      {"refused move from the pointer",
       [](PlatFile *f, auto read) {
          // 5 - 6 would be -1. The refused move has to leave the pointer at 5, which the read
          // after it shows.
          EXPECT_FALSE(PlatFile_SetPointer(f, -6, PLAT_FILE_CURRENT, nullptr));
          EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_NEGATIVE_SEEK);
          return read(f, 1);
       },
       "5"},
      {"duplicate, then both",
       [](PlatFile *f, auto read) {
          // The duplicate reads "56" and the original goes on with "7". The one-byte ReadAt at 1
          // then leaves the shared pointer at 2, so the original reads "2", in all "5672".
          PlatFile *dup = PlatFile_Duplicate(f);
          EXPECT_NE(dup, nullptr);
          std::string got = read(dup, 2);
          got += read(f, 1);
          uint32_t done = 0;
          char c;
          EXPECT_TRUE(PlatFile_ReadAt(dup, &c, 1, 1, &done));
          got += read(f, 1);
          PlatFile_Close(dup);
          return got;
       },
       "5672"},
      {"run-time descriptor",
       [](PlatFile *f, auto) {
          // The descriptor is made from a duplicate and not from f, which has to stay open for its
          // Handle to close; the check itself closes only fd.
          PlatFile *dup = PlatFile_Duplicate(f);
          EXPECT_NE(dup, nullptr);
          int fd = PlatFile_ToCrtDescriptor(dup);
          char buf[2] = {};
          // lseek by 0 from the current position reports it without moving: "5", followed by the
          // two bytes "56", gives "556".
          std::string got = std::to_string(lseek(fd, 0, SEEK_CUR));
          EXPECT_EQ(read(fd, buf, 2), 2);
          close(fd);
          return got + std::string(buf, 2);
       },
       "556"},
      {"end of file at the pointer",
       [](PlatFile *f, auto) {
          uint64_t size = 0;
          // Cuts the ten bytes at the pointer, which leaves 5. Cutting at the position before the
          // ReadAt would leave none.
          EXPECT_TRUE(PlatFile_SetEndOfFile(f));
          EXPECT_TRUE(PlatFile_GetSize(f, &size));
          return std::to_string(size);
       },
       "5"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Written anew for each row, with a new handle below, so no check sees the pointer or file
      // size that another left.
      ASSERT_TRUE(TestSupport_WriteFile(path, "0123456789"));
      Handle h(PlatFile_Create(path.c_str(), R | W, SR | SW, PLAT_OPEN_EXISTING, 0));
      ASSERT_NE(h.file, nullptr);
      char buf[2];
      uint32_t done = 0;
      ASSERT_TRUE(PlatFile_ReadAt(h.file, buf, 2, 3, &done));
      ASSERT_EQ(done, 2u);
      EXPECT_EQ(c.check(h.file, readString), c.expected);
   }
}

TEST(PlatFile, UnbufferedAlignmentAndOverlappedHandles)
{
   TempRoot root;
   std::string path = root.path("u");
   // 1500 is not a multiple of 512: it makes two full sectors and 476 bytes, so a read in whole
   // sectors runs past the end of the file.
   std::string data(1500, 'q');
   ASSERT_TRUE(TestSupport_WriteFile(path, data));
   Handle h(PlatFile_Create(path.c_str(), R | W, SR | SW, PLAT_OPEN_EXISTING,
                            PLAT_FILE_FLAG_NO_BUFFERING | PLAT_FILE_FLAG_WRITE_THROUGH));
   ASSERT_NE(h.file, nullptr);
   void *buf = nullptr;
   // An address aligned to 4096 is aligned to 512 too; the buf + 8 used below is not.
   ASSERT_EQ(posix_memalign(&buf, 4096, 4096), 0);
   uint32_t done = 0;
   // The four refusals each break the alignment rule in one place: a length of 100, an offset of
   // 256, a buffer address 8 bytes off, and a length of 500 for a read at the pointer.
   EXPECT_FALSE(PlatFile_ReadAt(h.file, buf, 100, 0, &done));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_FALSE(PlatFile_ReadAt(h.file, buf, 512, 256, &done));
   EXPECT_FALSE(PlatFile_ReadAt(h.file, (char *)buf + 8, 512, 0, &done));
   EXPECT_FALSE(PlatFile_Read(h.file, buf, 500, &done));
   // The length asked for has to be aligned, but the file's end need not be: 2048 bytes are
   // requested and 1500 are counted.
   EXPECT_TRUE(PlatFile_ReadAt(h.file, buf, 2048, 0, &done));
   EXPECT_EQ(done, 1500u);
   EXPECT_EQ(std::string((char *)buf, 1500), data);
   memset(buf, 'w', 512);
   // Overwrites the last 476 bytes and adds 36 more, so the file ends at 1024 + 512 = 1536.
   EXPECT_TRUE(PlatFile_WriteAt(h.file, buf, 512, 1024, &done));
   EXPECT_EQ(done, 512u);
   // 1000 is not a multiple of 512. The comparison below also shows that the refused write changed
   // nothing.
   EXPECT_FALSE(PlatFile_WriteAt(h.file, buf, 512, 1000, &done));
   free(buf);
   EXPECT_EQ(TestSupport_ReadFile(path), data.substr(0, 1024) + std::string(512, 'w'));

   /* An overlapped handle has no file pointer to read at. */
   Handle ov(PlatFile_Create(path.c_str(), R, SR | SW, PLAT_OPEN_EXISTING,
                             PLAT_FILE_FLAG_OVERLAPPED));
   ASSERT_NE(ov.file, nullptr);
   char small[8];
   // The caller has to name the position on such a handle; the ReadAt below does so and succeeds.
   EXPECT_FALSE(PlatFile_Read(ov.file, small, 8, &done));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_PARAMETER);
   EXPECT_TRUE(PlatFile_ReadAt(ov.file, small, 8, 0, &done));
   EXPECT_EQ(std::string(small, 8), "qqqqqqqq");
}

TEST(PlatFile, IdentityTimesAndAttributes)
{
   TempRoot root;
   std::string a = root.path("a"), b = root.path("b"), link = root.path("link");
   ASSERT_TRUE(TestSupport_WriteFile(a, "aaa"));
   ASSERT_TRUE(TestSupport_WriteFile(b, "bb"));
   // A hard link is a second name for the same inode, so opens through either name must show one
   // identity and a link count of 2.
   ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
   // utimensat takes the access time first and the modification time second.
   struct timespec times[2] = {{1000000000, 500}, {1234567890, 123456789}};
   ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);

   Handle ha(PlatFile_Create(a.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
   Handle hl(PlatFile_Create(link.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
   Handle hb(PlatFile_Create(b.c_str(), R, SR | SW | SD, PLAT_OPEN_EXISTING, 0));
   PlatFileInfo ia, il, ib;
   ASSERT_TRUE(PlatFile_GetInfo(ha.file, &ia));
   ASSERT_TRUE(PlatFile_GetInfo(hl.file, &il));
   ASSERT_TRUE(PlatFile_GetInfo(hb.file, &ib));
   EXPECT_EQ(ia.volumeSerialNumber, il.volumeSerialNumber);
   EXPECT_EQ(ia.fileIndex, il.fileIndex);
   EXPECT_NE(ia.fileIndex, ib.fileIndex);
   EXPECT_EQ(ia.numberOfLinks, 2u);
   EXPECT_EQ(ia.fileSize, 3u);
   EXPECT_EQ(ia.attributes, (uint32_t)PLAT_FILE_ATTRIBUTE_ARCHIVE);

   /* FILETIME: 100 ns units since 1601. */
   EXPECT_EQ(PlatFile_FileTimeFromUnix(0, 0), 116444736000000000ULL);
   // 123456789 ns become 1234567 units; the remaining 89 ns are cut off.
   EXPECT_EQ(ia.lastWriteTime, 116444736000000000ULL + 1234567890ULL * 10000000 + 1234567);
   // The 500 ns set above are 5 units.
   EXPECT_EQ(ia.lastAccessTime, 116444736000000000ULL + 1000000000ULL * 10000000 + 5);
   EXPECT_GT(ia.creationTime, 116444736000000000ULL);

   PlatFileAttributeData data;
   ASSERT_TRUE(PlatFile_GetAttributesEx(a.c_str(), &data));
   EXPECT_EQ(data.lastWriteTime, ia.lastWriteTime);
   EXPECT_EQ(data.fileSize, 3u);
   EXPECT_EQ(PlatFile_GetAttributes(root.path().c_str()), (uint32_t)PLAT_FILE_ATTRIBUTE_DIRECTORY);
   EXPECT_EQ(PlatFile_GetAttributes(root.path("none").c_str()), PLAT_INVALID_FILE_ATTRIBUTES);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);
   // A path can break on the way in two manners, both reported as path not found: here the
   // directory is missing, and below a is a file and not a directory. Only a missing last name
   // gives file not found.
   EXPECT_EQ(PlatFile_GetAttributes(root.path("none/x").c_str()), PLAT_INVALID_FILE_ATTRIBUTES);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
   EXPECT_EQ(PlatFile_GetAttributes(root.path("a/x").c_str()), PLAT_INVALID_FILE_ATTRIBUTES);
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_PATH_NOT_FOUND);
}

TEST(PlatFile, AccessCheckAndEveryoneAccess)
{
   TempRoot root;
   bool granted = false;
   // The return value says whether the check could be made, and granted holds its answer. For a
   // missing file the call itself fails.
   EXPECT_TRUE(PlatFile_AccessCheck(root.path().c_str(), PLAT_GENERIC_WRITE, &granted));
   EXPECT_TRUE(granted);
   EXPECT_FALSE(PlatFile_AccessCheck(root.path("none").c_str(), PLAT_GENERIC_READ, &granted));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_FILE_NOT_FOUND);

   std::string dir = root.path("shared");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // The last argument decides the sticky bit. With it the directory gets 01777, as /tmp has,
   // where users cannot delete each other's entries; without it the mode is 0777.
   EXPECT_TRUE(PlatFile_SetEveryoneAccess(dir.c_str(), true, true));
   struct stat st;
   ASSERT_EQ(stat(dir.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 01777u);
   // Starts from 01777, so this call also has to take the sticky bit away again.
   EXPECT_TRUE(PlatFile_SetEveryoneAccess(dir.c_str(), true, false));
   ASSERT_EQ(stat(dir.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0777u);
   std::string file = dir + "/f";
   ASSERT_TRUE(TestSupport_WriteFile(file, ""));
   chmod(file.c_str(), 0600);
   // With both flags false the file goes from 0600 to 0644: everyone may read it, but only the
   // owner may write.
   EXPECT_TRUE(PlatFile_SetEveryoneAccess(file.c_str(), false, false));
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0644u);
}

namespace {

/* The disk controls on a drive that an image stands in for, and on a plain file. */
TEST(PlatFileDrive, DiskControlsAnswerFromTheImage)
{
   TempRoot root;
   // Two full cylinders of 255 * 63 = 16065 sectors and 5 sectors more make 32135 sectors, or
   // 16453120 bytes. The odd sectors show that the cylinder count is rounded down to 2 while the
   // length stays exact.
   const uint64_t bytes = (2ull * 255 * 63 + 5) * 512;
   ASSERT_EQ(mkdir(root.path("devices").c_str(), 0755), 0);
   std::string image = root.path("devices/PhysicalDrive1");
   ASSERT_TRUE(TestSupport_WriteFile(image, ""));
   // truncate extends the empty file without writing any data; the controls below are checked
   // against its length alone.
   ASSERT_EQ(truncate(image.c_str(), (off_t)bytes), 0);
   ASSERT_TRUE(TestSupport_WriteFile(root.path("plain"), "x"));

   // The device name is answered by the file devices/PhysicalDrive1 under the test root, so no
   // real drive is touched.
   PlatFile *drive = PlatFile_Create("\\\\.\\PhysicalDrive1", R, SR | SW, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(drive, nullptr);
   uint64_t length = 0;
   uint32_t returned = 0;
   ASSERT_TRUE(PlatFile_DeviceIoControl(drive, PLAT_IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                        &length, sizeof length, &returned));
   EXPECT_EQ(returned, 8u);
   EXPECT_EQ(length, bytes);
   uint8_t geometry[24] = {};
   ASSERT_TRUE(PlatFile_DeviceIoControl(drive, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        geometry, sizeof geometry, &returned));
   EXPECT_EQ(returned, 24u);
   uint64_t cylinders;
   uint32_t words[4];
   // The fields are copied out of the byte buffer, first the 8-byte cylinder count, then four
   // 32-bit words. A cast pointer could break the alignment and aliasing rules.
   memcpy(&cylinders, geometry, 8);
   memcpy(words, geometry + 8, 16);
   EXPECT_EQ(cylinders, 2u);
   EXPECT_EQ(words[0], 12u);
   EXPECT_EQ(words[1], 255u);
   EXPECT_EQ(words[2], 63u);
   EXPECT_EQ(words[3], 512u);
   // One byte short of the 24 that the answer needs; it is refused and not cut to fit.
   EXPECT_FALSE(PlatFile_DeviceIoControl(drive, PLAT_IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                         geometry, 23, &returned));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INSUFFICIENT_BUFFER);
   uint8_t identify[529];
   EXPECT_FALSE(PlatFile_DeviceIoControl(drive, PLAT_SMART_RCV_DRIVE_DATA, nullptr, 0,
                                         identify, sizeof identify, &returned));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FUNCTION);
   PlatFile_Close(drive);

   PlatFile *plain = PlatFile_Create(root.path("plain").c_str(), R, SR, PLAT_OPEN_EXISTING, 0);
   ASSERT_NE(plain, nullptr);
   // The same control succeeded on the drive handle, so the refusal comes from the kind of file
   // behind this one.
   EXPECT_FALSE(PlatFile_DeviceIoControl(plain, PLAT_IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0,
                                         &length, sizeof length, &returned));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_INVALID_FUNCTION);
   PlatFile_Close(plain);
}

} // namespace
