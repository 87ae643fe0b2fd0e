/*
 * fileCopy_test.cpp --
 *
 *    Tests of copying, moving, tree deletion, temporary files,
 *    permissions and the small attribute queries. Copies and moves cross
 *    two file systems (a memory file system and the work disk) and are
 *    checked with cmp.
 */
#include "file/fileCopy.h"

#include "file/file.h"
#include "platform/crt.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"
#include "user/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::HasSubstr;

// The check uses lstat, so a symbolic link counts as itself, even when what it points at is
// missing; with stat a dangling link would look absent and a link left behind could go unnoticed.
// A failing lstat is taken as "not there", whatever its error.
bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

/* Contents that are no multiple of the copy's 8 KB pieces. */
std::string
SomeBytes(size_t n, unsigned seed)
{
   std::string out(n, '\0');
   for (size_t i = 0; i < n; i++) {
      // Unsigned arithmetic wraps, so the same seed gives the same bytes in each run. The byte is
      // taken from bit 16 upwards because the lowest bits of such a generator repeat after very
      // few steps.
      seed = seed * 1103515245 + 12345;
      out[i] = (char)(seed >> 16);
   }
   return out;
}

// Runs cmp through the shell. The single quotes protect spaces in a path, but a path holding a
// single quote would end the quoting early. A missing file also makes cmp fail, so a true result
// shows that both files exist as well as match.
bool
Cmp(const std::string &a, const std::string &b)
{
   std::string command = "cmp -s '" + a + "' '" + b + "'";
   return system(command.c_str()) == 0;
}

/* A fresh directory on the memory file system, removed at the end. */
class ShmDir {
public:
   // Leaves path_ empty when /dev/shm can't be queried, is of another file system type, or mkdtemp
   // fails. The type check matters because a plain directory there could be on the work disk, and
   // then the moves would be plain renames that never reach the copy fallback.
   ShmDir()
   {
      struct statfs sfs;
      if (statfs("/dev/shm", &sfs) == 0 && sfs.f_type == 0x01021994) {
         // A writable array, since mkdtemp puts the chosen name over the XXXXXX in place.
         char templ[] = "/dev/shm/pqfile-XXXXXX";
         if (mkdtemp(templ) != nullptr) {
            path_ = templ;
         }
      }
   }
   ~ShmDir()
   {
      if (!path_.empty()) {
         TestSupport_RemoveTree(path_);
      }
   }
   const std::string &path() const { return path_; }

private:
   // Empty means that no directory was made: the test then skips itself and the destructor removes
   // nothing.
   std::string path_;
};

// Fetching the messages also clears them, so a second call returns only what was added since.
// Tests that provoke failures call it just to drop the text, which would otherwise show up in a
// later check for an empty string. NULL becomes "", and the result is a copy of its own.
std::string
Pending()
{
   const char *text = Msg_GetMessagesAndReset();
   return text != nullptr ? text : "";
}

TEST(FileCopy, CopyAndMoveAcrossFileSystems)
{
   TempRoot root;
   ShmDir shm;
   if (shm.path().empty()) {
      GTEST_SKIP() << "no memory file system at /dev/shm";
   }
   const std::string disk = root.path("a.bin");
   const std::string reference = root.path("reference.bin");
   // 1024 * 1024 + 4321 is 1052897 bytes: 128 full pieces of 8192 and a last one of 4321, so the
   // copy has to handle a short final read.
   std::string bytes = SomeBytes(1024 * 1024 + 4321, 7);
   ASSERT_TRUE(TestSupport_WriteFile(disk, bytes));
   // The reference is never handed to the calls under test, so it stays a fixed measure while the
   // other files are copied, moved and deleted.
   ASSERT_TRUE(TestSupport_WriteFile(reference, bytes));

   /* Disk to memory and back, as copies. */
   const std::string inShm = shm.path() + "/a.bin";
   // The streamed Pending() runs only if the assertion fails. On success the messages stay queued,
   // which is what lets the last check of this test cover the earlier calls too.
   ASSERT_TRUE(File_Copy(disk.c_str(), inShm.c_str(), false)) << Pending();
   EXPECT_TRUE(Cmp(reference, inShm));
   const std::string back = root.path("back.bin");
   ASSERT_TRUE(File_Copy(inShm.c_str(), back.c_str(), false)) << Pending();
   EXPECT_TRUE(Cmp(reference, back));

   /* A move across the two is a copy and a deletion. */
   const std::string moved = root.path("moved.bin");
   ASSERT_TRUE(File_Move(inShm.c_str(), moved.c_str())) << Pending();
   EXPECT_FALSE(Exists(inShm));
   EXPECT_TRUE(Cmp(reference, moved));
   const std::string movedBack = shm.path() + "/moved.bin";
   ASSERT_TRUE(File_Move(moved.c_str(), movedBack.c_str())) << Pending();
   EXPECT_FALSE(Exists(moved));
   EXPECT_TRUE(Cmp(reference, movedBack));

   /* A move onto an existing target on the other side replaces it. */
   ASSERT_TRUE(TestSupport_WriteFile(root.path("old.bin"), "old"));
   ASSERT_TRUE(File_Move(movedBack.c_str(), root.path("old.bin").c_str())) << Pending();
   EXPECT_TRUE(Cmp(reference, root.path("old.bin")));

   /* An empty file copies too. */
   ASSERT_TRUE(TestSupport_WriteFile(root.path("empty"), ""));
   // Here the first read already reports the end of the source, yet the target must still come
   // into being: cmp would fail on a missing file.
   ASSERT_TRUE(File_Copy(root.path("empty").c_str(), (shm.path() + "/empty").c_str(), false));
   EXPECT_TRUE(Cmp(root.path("empty"), shm.path() + "/empty"));
   // Nothing may be pending after all these successes, including the moves whose rename could not
   // work across file systems before the copy took over.
   EXPECT_EQ("", Pending());
}

TEST(FileCopy, MoveOnOneFileSystemRenames)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("x"), "payload"));
   struct stat before, after;
   ASSERT_EQ(0, stat(root.path("x").c_str(), &before));
   ASSERT_TRUE(File_Move(root.path("x").c_str(), root.path("y").c_str()));
   ASSERT_EQ(0, stat(root.path("y").c_str(), &after));
   // Equal inode numbers prove a rename. A copy would have been made while the source still
   // existed, and two files on one file system can't share a number at the same time.
   EXPECT_EQ(before.st_ino, after.st_ino);
   EXPECT_FALSE(Exists(root.path("x")));
   // The failed rename leads on to the copy, so the message expected is the copy's complaint about
   // opening the source.
   EXPECT_FALSE(File_Move(root.path("missing").c_str(), root.path("z").c_str()));
   EXPECT_THAT(Pending(), HasSubstr("Unable to open the '" + root.path("missing") +
                                    "' file for read access: Could not find the file.\n\n"));
}

/* The text read through an open descriptor from its start. */
std::string
ReadThrough(int fd)
{
   char buf[64] = {};
   // pread at offset 0 leaves the descriptor's own position alone. An error gives -1, which must
   // not reach the cast to size_t, so only a positive count is turned into text.
   ssize_t n = pread(fd, buf, sizeof buf, 0);
   return n > 0 ? std::string(buf, (size_t)n) : "";
}

/*
 * A move over a file renames the source over it: the name leads to the
 * source's file, and one held open on the old file still reads the old
 * text (a copy would have written it over in place, which a power cut
 * can leave cut short). With no file at the target it is a plain move.
 */
TEST(FileCopy, AMoveOverAFileReplacesItInOneRename)
{
   TempRoot root;
   for (bool targetThere : {true, false}) {
      SCOPED_TRACE(targetThere ? "over a file" : "to a free name");
      std::string from = root.path("new"), to = root.path("old");
      // Clears the target that the first pass left behind, so the second pass really moves to a
      // free name. In the first pass there is nothing to remove and the -1 is ignored.
      File_Unlink(to.c_str());
      ASSERT_TRUE(TestSupport_WriteFile(from, "the new text"));
      int held = -1;
      if (targetThere) {
         ASSERT_TRUE(TestSupport_WriteFile(to, "the old text"));
         // Opened before the move so that it holds on to the old inode: after a rename the name
         // leads elsewhere, but this descriptor still reaches the old contents.
         held = open(to.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(held, 0);
      }
      struct stat source;
      // The inode has to be noted now, as the source's name is gone after the move.
      ASSERT_EQ(0, stat(from.c_str(), &source));
      EXPECT_TRUE(File_MoveOver(from.c_str(), to.c_str()));
      struct stat target;
      ASSERT_EQ(0, stat(to.c_str(), &target));
      EXPECT_EQ(target.st_ino, source.st_ino);
      EXPECT_EQ(TestSupport_ReadFile(to), "the new text");
      EXPECT_FALSE(Exists(from));
      if (held >= 0) {
         EXPECT_EQ(ReadThrough(held), "the old text");
         close(held);
      }
   }
   // A missing source must fail without touching the target, which still holds the text from the
   // loop's second pass.
   EXPECT_FALSE(File_MoveOver(root.path("missing").c_str(), root.path("old").c_str()));
   EXPECT_EQ(TestSupport_ReadFile(root.path("old")), "the new text");
   Pending();
}

/*
 * A source held open (its deletion not shared) is neither renamed nor
 * deleted: the move fails with the deletion's error, and leaves neither a
 * second copy at the target nor the source changed.
 */
TEST(FileCopy, AMoveWhoseSourceStaysFailsAndLeavesNoCopy)
{
   TempRoot root;
   const std::string source = root.path("held"), target = root.path("moved");
   ASSERT_TRUE(TestSupport_WriteFile(source, "still here"));
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, source.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   // Reset so that the error checked below must come from the move and can't be a leftover of an
   // earlier call.
   PlatError_SetLast(0);
   EXPECT_FALSE(File_Move(source.c_str(), target.c_str()));
   EXPECT_EQ(PlatError_GetLast(), (uint32_t)ERROR_SHARING_VIOLATION);
   // The copy fallback can read the held source, but the deletion then fails, so the target it
   // made has to be gone again.
   EXPECT_FALSE(Exists(target));
   EXPECT_EQ(TestSupport_ReadFile(source), "still here");
   // The descriptor has to be closed before the second move, since its open handle is what blocks
   // the rename and the deletion.
   FileIO_CloseDescriptor(&fd);
   Pending();
   /* Closed, it moves. */
   EXPECT_TRUE(File_Move(source.c_str(), target.c_str()));
   EXPECT_FALSE(Exists(source));
   EXPECT_EQ(TestSupport_ReadFile(target), "still here");
}

TEST(FileCopy, CopyOntoAnExistingTargetWithoutOverwrite)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("src"), "new contents"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("dst"), "keep me"));
   EXPECT_FALSE(File_Copy(root.path("src").c_str(), root.path("dst").c_str(), false));
   EXPECT_EQ("Unable to create a new '" + root.path("dst") + "' file: The file already exists.\n\n",
             Pending());
   EXPECT_EQ("keep me", TestSupport_ReadFile(root.path("dst")));

   EXPECT_TRUE(File_Copy(root.path("src").c_str(), root.path("dst").c_str(), true));
   EXPECT_EQ("new contents", TestSupport_ReadFile(root.path("dst")));
}

TEST(FileCopy, CopyOfAFileOntoItselfLosesNothing)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("self"), "precious"));
   // Overwriting truncates the target, and here that is the source itself: had the target been
   // emptied first, nothing would be left to copy. The call must therefore fail before any
   // truncation.
   EXPECT_FALSE(File_Copy(root.path("self").c_str(), root.path("self").c_str(), true));
   EXPECT_EQ("Unable to create a new '" + root.path("self") + "' file: Generic error.\n\n",
             Pending());
   EXPECT_EQ("precious", TestSupport_ReadFile(root.path("self")));
   /* Through another name (a hard link) too. */
   ASSERT_EQ(0, link(root.path("self").c_str(), root.path("alias").c_str()));
   EXPECT_FALSE(File_CopyFromNameToName(root.path("self").c_str(), root.path("alias").c_str(),
                                        FILE_PROMPT_OVERWRITE));
   Pending();
   EXPECT_EQ("precious", TestSupport_ReadFile(root.path("self")));
   /* A move onto itself leaves the file where it is. */
   EXPECT_TRUE(File_Move(root.path("self").c_str(), root.path("self").c_str()));
   EXPECT_TRUE(File_Move(root.path("self").c_str(), root.path("alias").c_str()));
   EXPECT_EQ("precious", TestSupport_ReadFile(root.path("alias")));
}

TEST(FileCopy, CreatePromptAnswers)
{
   TempRoot root;
   const std::string path = root.path("f");
   ASSERT_TRUE(TestSupport_WriteFile(path, "old data"));
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);

   /* Overwrite truncates without asking. */
   ASSERT_EQ(FILEIO_SUCCESS, File_CreatePrompt(&fd, path.c_str(), 0, FILE_PROMPT_OVERWRITE));
   FileIO_CloseDescriptor(&fd);
   EXPECT_EQ("", TestSupport_ReadFile(path));

   // The overwrite above emptied the file, so it gets its text back to show that Cancel and Retry
   // leave contents alone.
   ASSERT_TRUE(TestSupport_WriteFile(path, "old data"));
   EXPECT_EQ(FILEIO_CANCELLED, File_CreatePrompt(&fd, path.c_str(), 0, FILE_PROMPT_CANCEL));
   /* A fixed Retry retries once, then reports the file as there. */
   EXPECT_EQ(FILEIO_OPEN_ERROR_EXIST, File_CreatePrompt(&fd, path.c_str(), 0, FILE_PROMPT_RETRY));
   EXPECT_EQ("old data", TestSupport_ReadFile(path));

   // With a free name the prepared answer is never used: even Cancel lets the file be created.
   ASSERT_EQ(FILEIO_SUCCESS,
             File_CreatePrompt(&fd, root.path("new").c_str(), 0, FILE_PROMPT_CANCEL));
   FileIO_CloseDescriptor(&fd);
   EXPECT_TRUE(Exists(root.path("new")));
}

// The question callback has no parameter for caller data, so it shares these variables with the
// test: the test sets askedAnswer before a call and reads the other two afterwards. The default
// starts at -1, which is no button number, so a question that was never asked can't pass for one.
std::string askedText;
int askedDefault = -1;
int askedAnswer = 1;

// Stands in for the user: it records the text and default button, then returns the prepared
// answer, 1 for Overwrite or 2 for Cancel as in the FILE_PROMPT values. The text is copied into a
// string, so it need not outlive the call.
int
RecordQuestion(const char *const *names, int defaultAnswer, const char *msgId, const char *text)
{
   (void)names;
   (void)msgId;
   askedText = text;
   askedDefault = defaultAnswer;
   return askedAnswer;
}

TEST(FileCopy, CreatePromptAsksTheUser)
{
   TempRoot root;
   MsgCallback saved, mine;
   Msg_GetHandlers(&saved);
   // Starting from the saved set keeps the other handlers working; only the question is replaced.
   // The saved set goes back at the end so that later tests don't get the recorder.
   mine = saved;
   mine.question = RecordQuestion;
   Msg_SetHandlers(&mine);

   const std::string path = root.path("asked");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   askedAnswer = 1;
   EXPECT_EQ(FILEIO_SUCCESS, File_CreatePrompt(&fd, path.c_str(), 0, FILE_PROMPT_ASK));
   FileIO_CloseDescriptor(&fd);
   // The default button is 2, Cancel, the answer that leaves the existing file as it is.
   EXPECT_EQ(2, askedDefault);
   EXPECT_THAT(askedText, HasSubstr("The file '" + path + "' already exists.\nTo overwrite the "
                                    "content of the file, select Overwrite.\n"));

   /* Cancelled copies say nothing more and leave the target as it was. */
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("src"), "yy"));
   askedAnswer = 2;
   EXPECT_FALSE(File_CopyFromNameToName(root.path("src").c_str(), path.c_str(), FILE_PROMPT_ASK));
   EXPECT_EQ("", Pending());
   EXPECT_EQ("x", TestSupport_ReadFile(path));
   askedAnswer = 1;
   EXPECT_TRUE(File_CopyFromNameToName(root.path("src").c_str(), path.c_str(), FILE_PROMPT_ASK));
   EXPECT_EQ("yy", TestSupport_ReadFile(path));
   Msg_SetHandlers(&saved);
}

TEST(FileTree, DeletesReadOnlyFilesAndLinksButNotWhatTheyPointAt)
{
   TempRoot root;
   const std::string tree = root.path("tree");
   const std::string outside = root.path("outside");
   ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
   ASSERT_TRUE(TestSupport_WriteFile(outside + "/keep.txt", "outside"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("lonely.txt"), "outside too"));

   ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
   ASSERT_EQ(0, mkdir((tree + "/a").c_str(), 0755));
   ASSERT_EQ(0, mkdir((tree + "/a/b").c_str(), 0755));
   ASSERT_TRUE(TestSupport_WriteFile(tree + "/a/b/deep.txt", "deep"));
   ASSERT_TRUE(TestSupport_WriteFile(tree + "/readonly.txt", "ro"));
   ASSERT_EQ(0, chmod((tree + "/readonly.txt").c_str(), 0444));
   // The three links cover different slips: descending into toOutside would delete keep.txt,
   // acting through toFile would hit lonely.txt, and dangling has no target to query but must
   // still go, or its parent directory could not be removed.
   ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/toOutside").c_str()));
   ASSERT_EQ(0, symlink(root.path("lonely.txt").c_str(), (tree + "/toFile").c_str()));
   ASSERT_EQ(0, symlink(root.path("nowhere").c_str(), (tree + "/dangling").c_str()));

   EXPECT_TRUE(File_DeleteDirectoryTree(tree.c_str()));
   EXPECT_FALSE(Exists(tree));
   EXPECT_EQ("outside", TestSupport_ReadFile(outside + "/keep.txt"));
   EXPECT_EQ("outside too", TestSupport_ReadFile(root.path("lonely.txt")));

   /* The directory named may itself be a link: only the link goes. */
   ASSERT_EQ(0, symlink(outside.c_str(), root.path("link").c_str()));
   EXPECT_TRUE(File_DeleteDirectoryTree(root.path("link").c_str()));
   EXPECT_FALSE(Exists(root.path("link")));
   EXPECT_EQ("outside", TestSupport_ReadFile(outside + "/keep.txt"));

   /* Nothing there, or no directory below a file: nothing to do. */
   EXPECT_TRUE(File_DeleteDirectoryTree(root.path("missing").c_str()));
   // A path that runs through a regular file counts as missing and so as success, whereas NULL is
   // a failure.
   EXPECT_TRUE(File_DeleteDirectoryTree(root.path("lonely.txt/below").c_str()));
   EXPECT_FALSE(File_DeleteDirectoryTree(nullptr));
}

TEST(FileTemp, MakeTempTakesTheNextFreeNumber)
{
   TempRoot root;
   const std::string dir = root.path("tmpdir");
   ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/tmp0", ""));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/tmp1", ""));
   char *path = nullptr;
   // tmp0 and tmp1 are taken, so the count from 0 upwards stops at tmp2.
   int fd = File_MakeTemp(dir.c_str(), "tmp", &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(dir + "/tmp2", std::string(path));
   struct stat st;
   ASSERT_EQ(0, fstat(fd, &st));
   // Only the owner may read and write the new file.
   EXPECT_EQ(0600u, st.st_mode & 0777);
   EXPECT_EQ(5, write(fd, "hello", 5));
   close(fd);
   free(path);

   EXPECT_EQ(-1, File_MakeTemp(nullptr, "tmp", &path));
   EXPECT_EQ(CRT_EFAULT, PlatCrt_GetErrno());
   EXPECT_EQ(-1, File_MakeTemp(dir.c_str(), nullptr, &path));
   EXPECT_EQ(CRT_EFAULT, PlatCrt_GetErrno());

   // Only an existing name moves the count on. A missing directory ends it at the first try, which
   // is why the message names tmp0.
   EXPECT_EQ(-1, File_MakeTemp(root.path("nodir").c_str(), "tmp", &path));
   EXPECT_EQ(CRT_ENOENT, PlatCrt_GetErrno());
   EXPECT_THAT(Pending(), HasSubstr("Failed to create temporary file \"" +
                                    root.path("nodir") + "/tmp0\": "));
}

TEST(FileTemp, MakeSafeTemp)
{
   TempRoot root;
   char *safe = Util_GetSafeTmpDir(true);
   ASSERT_NE(nullptr, safe);
   const std::string safeDir = safe;
   free(safe);
   char *path = nullptr;
   int fd = File_MakeSafeTemp(nullptr, &path);
   ASSERT_GE(fd, 0);
   // The 0 holds only while no pelqar0 exists in the safe directory; the same goes for qor0 below.
   EXPECT_EQ(safeDir + "/pelqar0", std::string(path));
   close(fd);
   free(path);
   fd = File_MakeSafeTemp("qor", &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(safeDir + "/qor0", std::string(path));
   close(fd);
   free(path);

   const std::string full = root.path("mine/name");
   ASSERT_EQ(0, mkdir(root.path("mine").c_str(), 0755));
   // The full path is split at its last part: "mine" is the directory and "name" the prefix,
   // giving mine/name0. Only "mine" has to exist beforehand.
   fd = File_MakeSafeTemp(full.c_str(), &path);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(full + "0", std::string(path));
   close(fd);
   free(path);
}

TEST(FilePermissions, ReadOnlyAttribute)
{
   TempRoot root;
   const std::string path = root.path("p");
   ASSERT_TRUE(TestSupport_WriteFile(path, "x"));
   // 0400 lacks the owner-write bit 0200 (0x80), so the attribute is set; 0600 further down
   // contains it, so the attribute is cleared.
   EXPECT_TRUE(File_SetFilePermissions(path.c_str(), 0400));
   EXPECT_NE(0u, PlatFile_GetAttributes(path.c_str()) & PLAT_FILE_ATTRIBUTE_READONLY);
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   // The mask 0222 covers the write bits of owner, group and others, and none of them may remain.
   EXPECT_EQ(0u, st.st_mode & 0222);
   EXPECT_TRUE(File_SetFilePermissions(path.c_str(), 0600));
   EXPECT_EQ(0u, PlatFile_GetAttributes(path.c_str()) & PLAT_FILE_ATTRIBUTE_READONLY);
   EXPECT_FALSE(File_SetFilePermissions(root.path("missing").c_str(), 0600));
}

TEST(FileSimple, AttributesSizesAndUnlink)
{
   TempRoot root;
   const std::string path = root.path("f");
   ASSERT_TRUE(TestSupport_WriteFile(path, "12345"));
   EXPECT_TRUE(File_IsFile(path.c_str()));
   EXPECT_FALSE(File_IsFile(root.path().c_str()));
   EXPECT_FALSE(File_IsFile(root.path("missing").c_str()));
   EXPECT_EQ(5, File_GetSize(path.c_str()));
   EXPECT_EQ(5, File_GetSizeEx(path.c_str()));
   EXPECT_EQ(-1, File_GetSize(nullptr));
   EXPECT_EQ(-1, File_GetSize(root.path("missing").c_str()));

   /* Sizes and times of a file past 4 GB. */
   const std::string big = root.path("big");
   int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
   ASSERT_GE(fd, 0);
   // The file grows without data being written, so it takes hardly any disk space where sparse
   // files are supported. 5LL << 30 is 5368709120; a size cut to 32 bits would come out as
   // 1073741824. The LL is needed because the shift would overflow an int.
   ASSERT_EQ(0, ftruncate(fd, 5LL << 30));
   struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
   // Set after ftruncate, which would itself update the modification time. 1500000000 falls in
   // July 2017, far enough from New Year that the local text shows 2017 in any time zone.
   ASSERT_EQ(0, futimens(fd, times));
   close(fd);
   EXPECT_EQ(5LL << 30, File_GetSize(big.c_str()));
   EXPECT_EQ(5LL << 30, File_GetSizeEx(big.c_str()));
   EXPECT_EQ(1500000000, File_GetModTime(big.c_str()));
   char *text = File_GetModTimeText(big.c_str());
   ASSERT_NE(nullptr, text);
   EXPECT_THAT(text, HasSubstr("2017"));
   free(text);
   EXPECT_EQ(-1, File_GetModTime(root.path("missing").c_str()));
   EXPECT_EQ(nullptr, File_GetModTimeText(root.path("missing").c_str()));

   EXPECT_EQ(0, File_Unlink(big.c_str()));
   EXPECT_EQ(-1, File_Unlink(big.c_str()));
   ASSERT_EQ(0, symlink(path.c_str(), root.path("l").c_str()));
   EXPECT_EQ(0, File_UnlinkNoFollow(root.path("l").c_str()));
   EXPECT_TRUE(Exists(path));

   ASSERT_EQ(0, mkdir(root.path("d").c_str(), 0755));
   EXPECT_TRUE(File_DeleteEmptyDirectory(root.path("d").c_str()));
   // Unlike the tree deletion, a directory that is already gone is a failure here.
   EXPECT_FALSE(File_DeleteEmptyDirectory(root.path("d").c_str()));
}

TEST(FileSimple, MoveIntoPlace)
{
   TempRoot root;
   ASSERT_TRUE(TestSupport_WriteFile(root.path("new"), "new"));
   ASSERT_TRUE(TestSupport_WriteFile(root.path("target"), "old"));
   // The target comes first here, the reverse of File_Move; swapped arguments would replace the
   // new file with the old one.
   EXPECT_TRUE(File_MoveIntoPlace(root.path("target").c_str(), root.path("new").c_str()));
   EXPECT_EQ("new", TestSupport_ReadFile(root.path("target")));
   EXPECT_FALSE(Exists(root.path("new")));
   EXPECT_FALSE(File_MoveIntoPlace(nullptr, root.path("target").c_str()));
   EXPECT_EQ(ERROR_INVALID_PARAMETER, PlatError_GetLast());
   EXPECT_FALSE(File_MoveIntoPlace(root.path("x").c_str(), root.path("missing").c_str()));
   EXPECT_EQ(ERROR_FILE_NOT_FOUND, PlatError_GetLast());
}

}  // namespace
