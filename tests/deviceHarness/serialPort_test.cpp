/*
 * serialPort_test.cpp --
 *
 *    The serial ports as the guest reaches them through the super I/O
 *    placement, with a pseudo-terminal as the host device: the test holds
 *    the terminal's master side and the back end's clock. Bytes written
 *    on the master reach the guest's receive register one character time
 *    apart at the divisor the guest programmed, with the receive
 *    interrupt raised for each; bytes the guest transmits reach the
 *    master, the transmit register busy for a character time after each.
 *    Which settings connect a port, and what an absent port answers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "deviceHarness.h"
#include "qor/deviceCore/irq.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyCtrl.h"
#include "qor/devices/legacy/pacedChar.h"
#include "qor/devices/legacy/serialPort.h"
#include "qor/devices/legacy/superIo.h"
#include "qor/hostCheck.h"

namespace {

uint64_t clockNow = 0;

uint64_t
TestClock(void)
{
   return clockNow;
}

/* One pseudo-terminal: the master for the test, the slave's path for the port. */
struct Pty {
   int master = -1, slave = -1;
   std::string path;
   Pty()
   {
      char name[256];
      if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
         path = name;
         fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
      }
   }
   ~Pty()
   {
      if (master >= 0) {
         close(master);
         close(slave);
      }
   }
};

constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8;
constexpr uint32_t kCom1Line = 4;

class SerialPortTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      PacedChar_SetClock(TestClock);
      clockNow = 1000000;
   }
   void TearDown() override
   {
      DeviceHarness::TearDown();   // removes the ports, closing their back ends
      PacedChar_SetClock(nullptr);
   }
   /* The machine with these serial settings, both primary ports placed. */
   void Create(const std::string &settings)
   {
      LoadSettings("host.cpukHz.mhz = \"1000\"\n" + settings);
      ASSERT_TRUE(Dma_Create());
      ASSERT_TRUE(Floppy_Init());
      ASSERT_TRUE(SuperIO_Create());
      SuperIO_Start(SuperIO_Get());
      Out(0x2E, 1, 0x00);
      Out(0x2F, 1, 0x06);   // function enable: both serial ports
   }
   static std::string DeviceSettings(int n, const std::string &path)
   {
      std::string s = "serial" + std::to_string(n);
      return s + ".present = \"TRUE\"\n" + s + ".fileType = \"device\"\n" + s +
             ".fileName = \"" + path + "\"\n";
   }
   SerialPort *Port(int n) { return SuperIO_Get()->serial[n].port; }
   void SetDivisor(uint16_t base, uint16_t divisor)
   {
      Out(base + 3, 1, 0x83);
      Out(base + 0, 1, divisor & 0xFF);
      Out(base + 1, 1, divisor >> 8);
      Out(base + 3, 1, 0x03);
   }
   /* Runs the poll loop until the port's back end holds n characters (bounded). */
   bool WaitBuffered(SerialPort *p, uint32_t n)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (PacedChar_Buffered(p->backend) < n) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         RunPoll();
         pollfd none{-1, 0, 0};
         (void)poll(&none, 0, 1);
      }
      return true;
   }
   /* Reads n bytes from the master (bounded). */
   static std::string ReadMaster(int fd, size_t n)
   {
      std::string got;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (got.size() < n && std::chrono::steady_clock::now() < end) {
         pollfd p{fd, POLLIN, 0};
         if (poll(&p, 1, 100) == 1) {
            char buf[64];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
               got.append(buf, (size_t)r);
            }
         }
      }
      return got;
   }
   static uint64_t CharTime(uint16_t divisor)
   {
      uint64_t mhz = Host_GetCpuMHz() != 0 ? Host_GetCpuMHz() : 1000;
      return mhz * 1000000u * 10u * divisor / 115200u;
   }
};

TEST_F(SerialPortTest, CarriesBytesBothWaysAtTheLineRate)
{
   for (uint16_t divisor : {1, 12, 96}) {
      SCOPED_TRACE(divisor);
      Pty pty;
      ASSERT_FALSE(pty.path.empty());
      Create(DeviceSettings(0, pty.path));
      SerialPort *p = Port(0);
      ASSERT_TRUE(Serial_IsConnected(p));
      SetDivisor(kCom1, divisor);
      EXPECT_EQ(In(kCom1 + 3, 1), 0x03u);
      uint64_t per = CharTime(divisor);
      Out(kCom1 + 1, 1, 0x01);   // receive interrupt
      uint32_t pulses = Irq_PulseCount(kCom1Line);

      /* The host's bytes: buffered at once, delivered one character time apart. */
      ASSERT_EQ(write(pty.master, "hello", 5), 5);
      ASSERT_TRUE(WaitBuffered(p, 5));
      EXPECT_EQ(In(kCom1 + 5, 1) & 0x01, 0u);
      clockNow += per - 1;
      EXPECT_EQ(In(kCom1 + 5, 1) & 0x01, 0u);
      clockNow += 1;
      EXPECT_EQ(In(kCom1 + 5, 1) & 0x01, 1u);
      EXPECT_EQ(In(kCom1 + 2, 1) & 0x0F, 0x04u);   // received data pending
      EXPECT_EQ(Irq_PulseCount(kCom1Line), pulses + 1);
      EXPECT_EQ(In(kCom1, 1), (uint32_t)'h');
      EXPECT_EQ(In(kCom1 + 5, 1) & 0x01, 0u);
      EXPECT_EQ(In(kCom1 + 2, 1) & 0x0F, 0x01u);
      clockNow += 3 * per;
      std::string three;
      while ((In(kCom1 + 5, 1) & 0x01) != 0) {
         three += (char)In(kCom1, 1);
      }
      EXPECT_EQ(three, "ell");
      EXPECT_EQ(Irq_PulseCount(kCom1Line), pulses + 4);
      clockNow += per;
      RunPoll();   // the poll raises the line for the last one unasked
      EXPECT_EQ(Irq_PulseCount(kCom1Line), pulses + 5);
      EXPECT_EQ(In(kCom1, 1), (uint32_t)'o');

      /* The guest's bytes: out at once, the register busy for a character time. */
      EXPECT_EQ(In(kCom1 + 5, 1) & 0x60, 0x60u);
      for (char c : std::string("ok\r\n")) {
         Out(kCom1, 1, (uint8_t)c);
         EXPECT_EQ(In(kCom1 + 5, 1) & 0x60, 0u);
         clockNow += per - 1;
         EXPECT_EQ(In(kCom1 + 5, 1) & 0x60, 0u);
         clockNow += 1;
         EXPECT_EQ(In(kCom1 + 5, 1) & 0x60, 0x60u);
      }
      EXPECT_EQ(ReadMaster(pty.master, 4), "ok\r\n");
      /* A pseudo-terminal has no modem lines: the port stands for CTS, DSR and DCD. */
      EXPECT_EQ(In(kCom1 + 6, 1), 0xB0u);
      TearDown();
      SetUp();
   }
}

TEST_F(SerialPortTest, TransmitInterruptAndScratch)
{
   Pty pty;
   ASSERT_FALSE(pty.path.empty());
   Create(DeviceSettings(0, pty.path));
   SetDivisor(kCom1, 1);
   uint32_t pulses = Irq_PulseCount(kCom1Line);
   Out(kCom1 + 1, 1, 0x02);
   EXPECT_EQ(Irq_PulseCount(kCom1Line), pulses + 1);
   EXPECT_EQ(In(kCom1 + 2, 1) & 0x0F, 0x02u);
   EXPECT_EQ(In(kCom1 + 2, 1) & 0x0F, 0x01u);   // reading it cleared it
   Out(kCom1, 1, 'x');
   clockNow += CharTime(1);
   RunPoll();
   EXPECT_EQ(Irq_PulseCount(kCom1Line), pulses + 2);
   Out(kCom1 + 7, 1, 0x5A);
   EXPECT_EQ(In(kCom1 + 7, 1), 0x5Au);
   EXPECT_EQ(In(kCom1 + 7, 2), 0xFF5Au);
   EXPECT_EQ(ReadMaster(pty.master, 1), "x");
}

TEST_F(SerialPortTest, WhichSettingsConnectAPort)
{
   Pty first, second;
   ASSERT_FALSE(first.path.empty());
   ASSERT_FALSE(second.path.empty());
   struct Case {
      const char *what;
      std::string settings;
      bool connected0, connected1;
      uint32_t scratch1;    // what the second port's scratch register reads after a write of 0x5A
      const char *log;
   } cases[] = {
      {"absent ports answer all ones", "", false, false, 0xFF, nullptr},
      {"a present port without a device is a UART", "serial1.present = \"TRUE\"\n", false,
       false, 0x5A, "Serial 2: no host device named"},
      {"a file back end is not available", "serial1.present = \"TRUE\"\nserial1.fileType = "
       "\"file\"\nserial1.fileName = \"out.txt\"\n", false, false, 0x5A,
       "Serial 2: the file back end is not available"},
      {"a missing tty does not open", DeviceSettings(1, first.path + "-gone"), false, false,
       0x5A, "does not open; not connected"},
      {"one paced back end at a time",
       DeviceSettings(0, first.path) + DeviceSettings(1, second.path), true, false, 0x5A,
       "is open already"},
      {"the second port alone", DeviceSettings(1, second.path), false, true, 0x5A, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Create(c.settings);
      EXPECT_EQ(Serial_IsConnected(Port(0)), c.connected0);
      EXPECT_EQ(Serial_IsConnected(Port(1)), c.connected1);
      Out(kCom2 + 7, 1, 0x5A);
      EXPECT_EQ(In(kCom2 + 7, 1), c.scratch1);
      if (c.log != nullptr) {
         EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
      }
      if (c.connected1) {
         ASSERT_EQ(write(second.master, "z", 1), 1);
         ASSERT_TRUE(WaitBuffered(Port(1), 1));
         clockNow += CharTime(SERIAL_DEFAULT_DIVISOR);
         EXPECT_EQ(In(kCom2, 1), (uint32_t)'z');
      }
      TearDown();
      SetUp();
   }
}

TEST_F(SerialPortTest, StartDisconnectedReadsNothing)
{
   Pty pty;
   ASSERT_FALSE(pty.path.empty());
   Create(DeviceSettings(0, pty.path) + "serial0.startConnected = \"FALSE\"\n");
   ASSERT_TRUE(Serial_IsConnected(Port(0)));
   ASSERT_EQ(write(pty.master, "q", 1), 1);
   pollfd p{pty.slave, POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, 10000), 1);   // the byte is there for a reader
   for (int i = 0; i < 10; i++) {
      RunPoll();
   }
   clockNow += CharTime(SERIAL_DEFAULT_DIVISOR) * 10;
   EXPECT_EQ(PacedChar_Buffered(Port(0)->backend), 0u);
   EXPECT_EQ(In(kCom1 + 5, 1) & 0x01, 0u);
   /* Output still goes out. */
   Out(kCom1, 1, 'w');
   EXPECT_EQ(ReadMaster(pty.master, 1), "w");
}

}  // namespace
