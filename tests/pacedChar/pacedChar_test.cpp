/*
 * pacedChar_test.cpp --
 *
 *    The paced character back end over a pseudo-terminal: a writer on its
 *    master side, the back end on the terminal, and the back end's clock
 *    under the test's control.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/devices/legacy/pacedCharConsts.h"
#include "qor/devices/legacy/pacedChar.h"

namespace {

uint64_t now = 0;

uint64_t
TestClock(void)
{
   return now;
}

struct Calls {
   std::vector<int32_t> controls;
   std::vector<std::string> statuses;
   int due = 0;
};

class PacedCharTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      WriteQor("config.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      PacedChar_SetClock(TestClock);
      now = 5000;
      char name[256];
      ASSERT_EQ(0, openpty(&master_, &slave_, name, nullptr, nullptr));
      path_ = name;
      device_.name = path_.c_str();
      device_.data = &calls_;
      device_.control = [](void *d, int32_t answer) {
         static_cast<Calls *>(d)->controls.push_back(answer);
      };
      device_.status = [](void *d, const char *text) {
         static_cast<Calls *>(d)->statuses.push_back(text);
      };
      device_.dataDue = [](void *d) { static_cast<Calls *>(d)->due++; };
   }

   void TearDown() override
   {
      if (open_) {
         PacedChar_Close(&b_, 0);
      }
      close(master_);
      close(slave_);
      PacedChar_SetClock(nullptr);
      ConfigFixture::TearDown();
   }

   void Open()
   {
      ASSERT_NE(nullptr, PacedChar_Open(&b_, &device_));
      open_ = true;
   }

   /* Writes bytes on the master side (the terminal passes them on by itself). */
   void Write(const std::string &bytes)
   {
      ASSERT_EQ((ssize_t)bytes.size(), write(master_, bytes.data(), bytes.size()));
   }

   /* Activates, then refills until count entries are in the ring (bounded). */
   void ActivateWith(uint32_t count)
   {
      ASSERT_TRUE(PacedChar_SetActive(&b_, true));
      for (int i = 0; i < 2000 && PacedChar_Buffered(&b_) < count; i++) {
         ASSERT_TRUE(PacedChar_HostData(&b_, 0));
         usleep(1000);   /* the terminal's line discipline passes the bytes on by itself */
      }
      ASSERT_EQ(count, PacedChar_Buffered(&b_));
   }

   int master_ = -1, slave_ = -1;
   std::string path_;
   PacedCharDevice device_ = {};
   PacedCharBackend b_;
   bool open_ = false;
   Calls calls_;
};

TEST_F(PacedCharTest, CharactersAreDeliveredAtThePaceOfTheLineInOrder)
{
   Open();
   PacedChar_SetRate(&b_, 1000);
   EXPECT_EQ(1000u, b_.perChar);
   Write("abcdefghij");
   ActivateWith(10);
   uint64_t due = b_.due;
   EXPECT_EQ(5000u, due);
   std::vector<uint16_t> got(10, 0xFFFF);
   size_t delivered = 99;
   /* Nothing due yet. */
   now = due + 999;
   EXPECT_TRUE(PacedChar_Read(&b_, got.data(), got.size(), &delivered));
   EXPECT_EQ(0u, delivered);
   now = due + 3500;
   PacedChar_DataDue(&b_);
   EXPECT_EQ(1, calls_.due);
   EXPECT_TRUE(PacedChar_Read(&b_, got.data(), got.size(), &delivered));
   EXPECT_EQ(3u, delivered);
   EXPECT_EQ(due + 3000, b_.due);
   EXPECT_EQ((std::vector<uint16_t>{'a', 'b', 'c'}),
             std::vector<uint16_t>(got.begin(), got.begin() + 3));
   now = due + 100000;
   EXPECT_TRUE(PacedChar_Read(&b_, got.data(), got.size(), &delivered));
   EXPECT_EQ(7u, delivered);
   EXPECT_EQ('j', got[6]);
   /* An empty ring delivers nothing and answers true. */
   EXPECT_TRUE(PacedChar_Read(&b_, got.data(), got.size(), &delivered));
   EXPECT_EQ(0u, delivered);
   EXPECT_EQ(std::vector<std::string>{path_}, calls_.statuses);
}

TEST_F(PacedCharTest, AFullRingStopsRefillingUntilEntriesAreRead)
{
   Open();
   std::string bytes;
   for (int i = 0; i < 2000; i++) {
      bytes += (char)('A' + i % 26);
   }
   Write(bytes);
   ActivateWith(PACEDCHAR_RING_LIMIT);
   ASSERT_TRUE(PacedChar_HostData(&b_, 0));
   EXPECT_EQ((uint32_t)PACEDCHAR_RING_LIMIT, PacedChar_Buffered(&b_));
   std::vector<uint16_t> got(100);
   size_t delivered = 0;
   now = b_.due + 100;
   ASSERT_TRUE(PacedChar_Read(&b_, got.data(), got.size(), &delivered));
   EXPECT_EQ(100u, delivered);
   EXPECT_EQ('A', got[0]);
   EXPECT_EQ('A' + 99 % 26, got[99]);
   /* The rest of the host's bytes come in behind them. */
   for (int i = 0; i < 2000 && PacedChar_Buffered(&b_) < (uint32_t)PACEDCHAR_RING_LIMIT; i++) {
      ASSERT_TRUE(PacedChar_HostData(&b_, 0));
      usleep(1000);
   }
   EXPECT_EQ((uint32_t)PACEDCHAR_RING_LIMIT, PacedChar_Buffered(&b_));
}

TEST_F(PacedCharTest, OneBackEndAtATimeAndARateOfZeroIsOneUnit)
{
   Open();
   PacedChar_SetRate(&b_, 0);
   EXPECT_EQ(1u, b_.perChar);
   char *marker = Config_GetStringOrNull(nullptr, "%s", PACEDCHAR_SETTING_MARKER);
   ASSERT_NE(nullptr, marker);
   EXPECT_EQ(path_, marker);
   free(marker);
   PacedCharBackend second;
   PacedCharDevice other = device_;
   other.opened = 0;
   EXPECT_EQ(nullptr, PacedChar_Open(&second, &other));
   EXPECT_EQ(0, other.opened);
   PacedChar_Close(&b_, 0);
   open_ = false;
   EXPECT_EQ(nullptr, Config_GetStringOrNull(nullptr, "%s", PACEDCHAR_SETTING_MARKER));
   EXPECT_NE(nullptr, PacedChar_Open(&second, &other));
   PacedChar_Close(&second, 0);
   /* A stream that does not open fails the open. */
   PacedCharDevice missing = device_;
   missing.name = "/nonexistent/tty";
   EXPECT_EQ(nullptr, PacedChar_Open(&second, &missing));
}

TEST_F(PacedCharTest, ControlAndStatusRequestsReachTheHostSide)
{
   Open();
   uint32_t answer = 0;
   /* Inactive: the back end answers for the host. */
   EXPECT_TRUE(PacedChar_Query(&b_, 0, &answer));
   EXPECT_EQ(1u, answer);
   /* A pseudo-terminal has no modem lines and says so. */
   EXPECT_EQ(-1, PacedChar_SetControl(&b_, 3));
   EXPECT_EQ(std::vector<int32_t>{-1}, calls_.controls);
   ASSERT_TRUE(PacedChar_SetActive(&b_, true));
   EXPECT_EQ(2u, calls_.controls.size());   /* activation reapplies the value */
   EXPECT_FALSE(PacedChar_Query(&b_, 0, &answer));
}

}  // namespace
