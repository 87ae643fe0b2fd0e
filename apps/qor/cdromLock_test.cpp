// Tests of the CD/DVD tray helpers with a fake drive that records the
// command blocks and answers scripted sense data.
#include "qor/cdromLock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Runs the tray calls against a scripted send function and checks which command blocks went out,
// the completion code and the final lock flag. One table drives both entry points: a row loads its
// answers into the shared fakeDrive, FakeSend records a copy of the command and returns the answer
// at the same position, and the test compares the record afterwards. Because that record is
// global, it must be reset before each row.
struct FakeDrive {
   std::vector<std::vector<uint8_t>> sent;
   std::vector<int> answers;  // per command; missing: 0
} fakeDrive;

int
FakeSend(CdromDrive *, const uint8_t cdb[CDROM_CDB_SIZE], uint8_t sense[CDROM_SENSE_SIZE])
{
   fakeDrive.sent.emplace_back(cdb, cdb + CDROM_CDB_SIZE);
   size_t i = fakeDrive.sent.size() - 1;
   // The nth command takes the nth answer, so {1} refuses the removal and lets a following eject
   // command succeed with 0.
   int answer = i < fakeDrive.answers.size() ? fakeDrive.answers[i] : 0;
   if (answer != 0) {
      sense[2] = 0x02;   // not ready
      sense[12] = 0x3A;  // medium not present
   }
   return answer;
}

std::vector<uint8_t>
Cdb(uint8_t op, uint8_t byte4)
{
   std::vector<uint8_t> v(CDROM_CDB_SIZE, 0);
   v[0] = op;
   v[4] = byte4;
   return v;
}

TEST(CdromLock, RemovalThenEject)
{
   struct Case {
      const char *what;
      bool locked;
      bool relay;
      std::vector<int> answers;
      bool eject;
      std::vector<std::vector<uint8_t>> sent;
      int code;  // of the removal (not for eject)
      bool lockedAfter;
   };
   const Case cases[] = {
      {"locked: removal", true, false, {}, false, {Cdb(0x1E, 0)}, 0, false},
      {"not locked: 1975 at once", false, false, {}, false, {}, CDROM_NOT_LOCKED, false},
      {"removal refused", true, false, {1}, false, {Cdb(0x1E, 0)}, 1, true},
      {"locked relay: removal", true, true, {}, false, {Cdb(0x1E, 0)}, 0, false},
      {"eject", true, false, {}, true, {Cdb(0x1E, 0), Cdb(0x1B, 2)}, 0, false},
      {"eject, not locked", false, false, {}, true, {Cdb(0x1B, 2)}, 0, false},
      {"eject, removal failed", true, false, {1}, true, {Cdb(0x1E, 0), Cdb(0x1B, 2)}, 0, true},
      {"eject on the relay path", true, true, {}, true, {}, 0, true},
   };
   for (const Case &c : cases) {
      fakeDrive = FakeDrive();
      fakeDrive.answers = c.answers;
      // FakeSend fills both the direct and the relay slot, so the relay flag alone picks the path
      // and the descriptor -1 is not used.
      CdromDrive drive = {"ide1:0", c.locked, c.relay, -1, FakeSend, FakeSend, false, nullptr};
      if (c.eject) {
         CdromLock_Eject(&drive);
      } else {
         // No row expects -1, so a completion that did not run fails the comparison.
         int code = -1;
         CdromLock_SetRemovable(&drive, [](CdromDrive *, int r, void *d) { *static_cast<int *>(d) = r; },
                                &code);
         EXPECT_EQ(code, c.code) << c.what;
      }
      EXPECT_EQ(fakeDrive.sent, c.sent) << c.what;
      EXPECT_EQ(drive.locked, c.lockedAfter) << c.what;
   }
}

}  // namespace
