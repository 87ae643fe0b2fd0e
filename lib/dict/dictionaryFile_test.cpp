/*
 * dictionaryFile_test.cpp --
 *
 *    Tests of writing dictionary files: a write replaces the file whole
 *    or leaves it whole, keeps its mode and owner, refuses read-only
 *    files, follows links; and the forms that work through an open
 *    descriptor.
 */
#include "dict/dictionaryInt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "file/fileIO.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

const char ORIGINAL[] = "# kept\r\n.encoding = \"UTF-8\"\r\nname = \"old\"\r\n";

class DictFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      path_ = root_.path("machine.cfg");
      ASSERT_TRUE(TestSupport_WriteFile(path_, ORIGINAL));
      dict_ = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict_, path_.c_str(), 0));
      const char *value = "new";
      Dictionary_SetEntry(dict_, &value, DICT_STRING, "name");
   }

   void TearDown() override
   {
      dictionaryFileHooks = saved_;
      Dictionary_Destroy(dict_);
      Msg_Reset(false);
   }

   static std::string Pending()
   {
      const char *text = Msg_GetMessagesAndReset();
      return text != nullptr ? text : "";
   }

   /* The names in the root directory. */
   std::vector<std::string> Names()
   {
      std::vector<std::string> names;
      DIR *d = opendir(root_.path().c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }

   TempRoot root_;
   std::string path_;
   Dictionary *dict_ = nullptr;
   DictionaryFileHooks saved_ = dictionaryFileHooks;
};

const char NEW_TEXT[] = "# kept\r\n.encoding = \"UTF-8\"\r\nname = \"new\"\r\n";

TEST_F(DictFileTest, WriteReplacesTheFile)
{
   ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
   EXPECT_EQ(Names(), std::vector<std::string>{"machine.cfg"});
   EXPECT_FALSE(Msg_HasPending());
}

TEST_F(DictFileTest, FailedFlushOrSyncFailsAndKeepsTheOldFile)
{
   struct Case {
      const char *what;
      DictionaryFileHooks hooks;
      const char *message;
   } cases[] = {
      {"flush", {[](FILE *) { errno = ENOSPC; return -1; }, saved_.sync},
       "Error flushing configuration file"},
      {"sync", {saved_.flush, [](int) { errno = EIO; return -1; }},
       "Error syncing configuration file"},
   };
   for (const Case &c : cases) {
      dictionaryFileHooks = c.hooks;
      EXPECT_FALSE(Dictionary_Write(dict_, path_.c_str())) << c.what;
      std::string pending = Pending();
      EXPECT_NE(pending.find(c.message), std::string::npos) << pending;
      EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL) << c.what;
      EXPECT_EQ(Names(), std::vector<std::string>{"machine.cfg"}) << c.what;
   }
}

TEST_F(DictFileTest, WriteKeepsModeAndOwner)
{
   ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
   bool root = geteuid() == 0;
   if (root) {
      ASSERT_EQ(chown(path_.c_str(), 4242, 4343), 0);
   }
   struct stat before;
   ASSERT_EQ(stat(path_.c_str(), &before), 0);
   ASSERT_TRUE(Dictionary_Write(dict_, path_.c_str())) << Pending();
   struct stat after;
   ASSERT_EQ(stat(path_.c_str(), &after), 0);
   EXPECT_EQ(after.st_mode & 07777, 0640u);
   EXPECT_EQ(after.st_uid, before.st_uid);
   EXPECT_EQ(after.st_gid, before.st_gid);
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
}

TEST_F(DictFileTest, ReadOnlyFileIsAPermissionFailure)
{
   ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
   EXPECT_FALSE(Dictionary_Write(dict_, path_.c_str()));
   EXPECT_NE(Pending().find("Access to \"" + path_ + "\" failed due to file system permissions"),
             std::string::npos);
   EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL);
}

TEST_F(DictFileTest, NewFileAndMissingDirectory)
{
   std::string fresh = root_.path("fresh.cfg");
   ASSERT_TRUE(Dictionary_Write(dict_, fresh.c_str())) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(fresh), NEW_TEXT);

   std::string nowhere = root_.path("no/such/dir/x.cfg");
   EXPECT_FALSE(Dictionary_Write(dict_, nowhere.c_str()));
   EXPECT_NE(Pending().find("Cannot open configuration file \"" + nowhere + "\""),
             std::string::npos);
}

TEST_F(DictFileTest, WriteThroughALinkRewritesItsTarget)
{
   std::string link = root_.path("link.cfg");
   ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
   ASSERT_TRUE(Dictionary_Write(dict_, link.c_str())) << Pending();
   struct stat st;
   ASSERT_EQ(lstat(link.c_str(), &st), 0);
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);
}

TEST_F(DictFileTest, OpenDescriptorForms)
{
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   Dictionary *loaded = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromOpenFile(&fd, loaded, 0, true, STRING_ENCODING_UTF8))
      << Pending();
   EXPECT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_CURRENT), 0);
   const char *def = nullptr;
   EXPECT_STREQ(*static_cast<char **>(Dictionary_GetEntryValue(loaded, &def, DICT_STRING, "name")),
                "old");
   Dictionary_Destroy(loaded);

   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), NEW_TEXT);

   /* A shorter text leaves nothing of the longer one behind. */
   Dictionary_Unset(dict_, "name");
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   EXPECT_EQ(TestSupport_ReadFile(path_), "# kept\r\n.encoding = \"UTF-8\"\r\n");

   dictionaryFileHooks.sync = [](int) { errno = EIO; return -1; };
   EXPECT_FALSE(Dictionary_WriteToOpenFile(dict_, &fd));
   EXPECT_NE(Pending().find("Error syncing configuration file"), std::string::npos);
   FileIO_CloseDescriptor(&fd);
}

/*
 * A shorter text through the descriptor is on disk before the file is cut:
 * the first commit still sees the old length, the second the new one; a
 * text that does not shrink the file is committed once.
 */
TEST_F(DictFileTest, AShorterTextIsCommittedBeforeTheCut)
{
   static std::vector<off_t> sizes;
   sizes.clear();
   dictionaryFileHooks.sync = [](int fd) {
      struct stat st;
      sizes.push_back(fstat(fd, &st) == 0 ? st.st_size : -1);
      return 0;
   };
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   const off_t full = (off_t)TestSupport_ReadFile(path_).size();
   sizes.clear();
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();   // the same length
   EXPECT_EQ(sizes, std::vector<off_t>({full}));
   sizes.clear();
   Dictionary_Unset(dict_, "name");
   ASSERT_TRUE(Dictionary_WriteToOpenFile(dict_, &fd)) << Pending();
   const off_t shorter = (off_t)TestSupport_ReadFile(path_).size();
   ASSERT_LT(shorter, full);
   EXPECT_EQ(sizes, std::vector<off_t>({full, shorter}));
   FileIO_CloseDescriptor(&fd);
}

/*
 * A write through a descriptor that fails for want of room (here the
 * file-size limit, in a child so that the limit stays there) leaves the
 * old text whole, not a new beginning cut off at the old length.
 */
TEST_F(DictFileTest, AFailedWriteThroughTheDescriptorKeepsTheOldText)
{
   const std::string longer(200, 'x');
   const char *value = longer.c_str();
   Dictionary_SetEntry(dict_, &value, DICT_STRING, "name");
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   ASSERT_EQ(FileIO_Open(&fd, path_.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN),
             FILEIO_SUCCESS);
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = sizeof ORIGINAL - 1;
      setrlimit(RLIMIT_FSIZE, &limit);
      _exit(Dictionary_WriteToOpenFile(dict_, &fd) ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   FileIO_CloseDescriptor(&fd);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 1) << "the write succeeded past the limit";
   EXPECT_EQ(TestSupport_ReadFile(path_), ORIGINAL);
}

}  // namespace
