// deps: pq_qor
/*
 * floppy_bench.cpp --
 *
 *    Reading a whole 1.44 MB medium through the floppy controller against
 *    pread of the same file in 512-byte sectors. The controller's side is
 *    what a guest does for each sector: program DMA channel 2, send READ
 *    DATA through the FIFO, read the seven result bytes, the data landing
 *    in guest memory; the medium is a host-device backing, so its reads go
 *    through the track cache a window of two cylinders at a time.
 *
 *    pair: floppyRead/pq floppyRead/ref
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchThreads.h"
#include "benchTmpDir.h"

#include "config/config.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/legacy/dma.h"
#include "qor/devices/legacy/floppyInt.h"
#include "qor/guestRam/vmMem.h"

namespace {

const uint32_t kSectors = 2880;
const uint32_t kImageBytes = kSectors * 512;

struct Medium {
   std::string dir;
   std::string path;
   Medium()
   {
      std::string tmpl = BenchTmpDir() + "/floppyBench-XXXXXX";
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back('\0');
      dir = mkdtemp(name.data()) != nullptr ? name.data() : BenchTmpDir();
      path = dir + "/medium.flp";
      std::vector<char> bytes(kImageBytes);
      uint32_t x = 2463534242u;
      for (char &b : bytes) {
         x ^= x << 13;
         x ^= x >> 17;
         x ^= x << 5;
         b = (char)x;
      }
      std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
   }
   ~Medium() { std::filesystem::remove_all(dir); }
};

void
Port(uint16_t port, uint32_t value)
{
   IOPort_Access(port, 1, IOPORT_DIR_WRITE, 1, &value);
}

uint32_t
PortIn(uint16_t port)
{
   uint32_t value = 0;
   IOPort_Access(port, 1, IOPORT_DIR_READ, 1, &value);
   return value & 0xFF;
}

void
BM_ControllerRead(benchmark::State &state)
{
   BenchThreads_Setup();
   Medium medium;
   VmMem_Reserve(2u << 20);
   VmMem_Map(0, (2u << 20) / 4096, 0, VMMEM_KIND_RAM);
   /* The settings' layers, and the medium as floppy0's host-device backing. */
   setenv("PELQAR_ROOT", medium.dir.c_str(), 1);
   Config_InstallLayers(nullptr);
   Config_BeginStaging();
   Config_AbortStaging();
   for (std::string line : {std::string("floppy0.fileType=device"),
                            "floppy0.fileName=" + medium.path, std::string("floppy.synchronous=TRUE")}) {
      Config_ParseSetting(line.c_str(), false);
   }
   if (!Dma_Create() || !Floppy_Init()) {
      state.SkipWithError("the controller cannot be created");
      return;
   }
   FloppyDev *d = Floppy_Get();
   Floppy_RegisterPorts(&d->base.desc, 0x3F0, 6, 2);
   if (Device_Connect(Device_FindByName("floppy0"), true) != DEVICE_CONNECT_OK) {
      state.SkipWithError("the medium cannot be connected");
      Device_UnlinkAll();
      return;
   }
   Port(0x3F2, 0x00);
   Port(0x3F2, 0x1C);
   Port(0x3F7, 0x00);
   uint32_t failures = 0;
   for (auto _ : state) {
      for (uint32_t lba = 0; lba < kSectors; lba++) {
         const uint32_t address = 0x10000;
         Port(0x0A, 0x06);
         Port(0x0C, 0);
         Port(0x0B, 0x46);
         Port(0x04, address & 0xFF);
         Port(0x04, (address >> 8) & 0xFF);
         Port(0x81, address >> 16);
         Port(0x05, 0xFF);
         Port(0x05, 0x01);
         Port(0x0A, 0x02);
         uint8_t c = (uint8_t)(lba / 36), h = (uint8_t)(lba / 18 % 2);
         uint8_t r = (uint8_t)(lba % 18 + 1);
         for (uint32_t b : {0x46u, (uint32_t)(h << 2), (uint32_t)c, (uint32_t)h, (uint32_t)r, 2u,
                            18u, 0x1Bu, 0xFFu}) {
            Port(0x3F5, b);
         }
         for (int i = 0; i < 7 && (PortIn(0x3F4) & 0xC0) == 0xC0; i++) {
            uint32_t st = PortIn(0x3F5);
            failures += i == 0 && (st & 0xC0) != 0 ? 1 : 0;
         }
      }
   }
   if (failures != 0) {
      state.SkipWithError("a read failed");
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kImageBytes);
   Device_UnlinkAll();
   IOPort_ResetAll();
   VmMem_Release();
   Config_Exit();
}
BENCHMARK(BM_ControllerRead)->Name("floppyRead/pq")->Unit(benchmark::kMillisecond);

void
BM_Pread(benchmark::State &state)
{
   Medium medium;
   int fd = open(medium.path.c_str(), O_RDONLY);
   std::vector<char> sector(512);
   for (auto _ : state) {
      for (uint32_t lba = 0; lba < kSectors; lba++) {
         ssize_t n = pread(fd, sector.data(), 512, (off_t)lba * 512);
         benchmark::DoNotOptimize(n);
         benchmark::DoNotOptimize(sector.data());
      }
   }
   close(fd);
   state.SetBytesProcessed((int64_t)state.iterations() * kImageBytes);
}
BENCHMARK(BM_Pread)->Name("floppyRead/ref")->Unit(benchmark::kMillisecond);

}  // namespace
