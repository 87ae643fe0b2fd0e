/*
 * deviceHarness.h --
 *
 *    The test harness of the VM process's devices: a GoogleTest fixture
 *    that plays the monitor and the guest around the device layer
 *    (apps/qor/deviceCore and the families of apps/qor/devices). It owns
 *    a fresh machine root with the configuration layers, the poll loop on
 *    a virtual clock, guest RAM, the monitor's side of the layer (sent
 *    channel messages, the PCI fast path's hooks, the synchronisation
 *    count, the guest-code check) and a recorder that keeps each stream's
 *    entries in memory.
 *
 *    The guest's side: port reads and writes (shared-cell ports answered
 *    from the cell without the handler; the configuration-data ports
 *    0xCFC-0xCFF turned into 16-byte code-0 messages to the PCI bus with
 *    the 0xCF8 register's value), memory accesses outside RAM through the
 *    layer's page map, guest-channel commands with a register file.
 *
 *    Record and replay: StartRecording, run a script, StartReplaying, run
 *    it again: the recorder hands back each stream's entries in order and
 *    each recorded event when as many entries and events have been read
 *    as had been written before it.
 *
 *    The shared area is mapped a second time at another address: the
 *    monitor's view, read through offsets only.
 *
 *    Everything runs on the test's thread (the device thread) unless a
 *    test starts others.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/testHelpers/configFixture.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/monitor/monitor.h"

struct CheckpointCtx;

class DeviceHarness : public ConfigFixture {
public:
   /* A message the devices sent to the monitor. */
   struct SentMessage {
      uint16_t channel;
      uint16_t code;
      std::vector<uint8_t> body;
   };

protected:
   void SetUp() override;
   void TearDown() override;

   /* Loads the machine's settings (lines of a configuration file). */
   void LoadSettings(const std::string &lines);
   /*
    * Guest RAM of mb megabytes in one mapping, or, with holeStartMb, in two
    * mappings: [0, holeStartMb) and the rest from 4 GB on.
    */
   void SetUpRam(uint32_t mb, uint32_t holeStartMb = 0);
   /* Creates the PCI bus (the answer of PciBus_Create) with its root bus and masks. */
   bool CreatePciBus(bool refuseFastPath = false);

   /* ---- the guest's port accesses ---- */
   uint32_t In(uint16_t port, uint32_t size);
   void Out(uint16_t port, uint32_t size, uint32_t value);
   /* A string access of count elements of size bytes. */
   void InString(uint16_t port, uint32_t size, uint32_t count, void *buffer);
   void OutString(uint16_t port, uint32_t size, uint32_t count, const void *buffer);

   /* Configuration mechanism 1 through 0xCF8 and 0xCFC-0xCFF. */
   uint32_t ConfigRead(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                       uint32_t size);
   void ConfigWrite(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg,
                    uint32_t size, uint32_t value);

   /* ---- memory outside RAM ---- */
   uint64_t MmioRead(uint64_t address, uint32_t size);
   void MmioWrite(uint64_t address, uint32_t size, uint64_t value);

   /* ---- guest channel ---- */
   /* Runs command cmd through the channel's port (EAX the magic, ECX the number); the
    * result lands in EAX. Whether the command was registered. */
   bool GuestCommand(int cmd, GuestRegFile &regs);
   bool callerAllowed_ = true;

   /* ---- clock and poll loop ---- */
   static int64_t Now();
   /* Moves the clock and runs the main class until nothing more is due. */
   void Advance(int64_t us);
   /* Runs one turn of the main class without waiting. */
   void RunPoll();

   /* ---- the monitor's view ---- */
   const std::vector<SentMessage> &Sent() const { return sent_; }
   int SynchronizeCount() const { return synchronizeCount_; }
   int FastDetachCount() const { return fastDetachCount_; }
   /* The second mapping of the shared area, and a value at an offset in it. */
   const uint8_t *MonitorView() const { return monitorView_; }
   template <typename T>
   T MonitorRead(uint32_t offset) const
   {
      T v;
      memcpy(&v, monitorView_ + offset, sizeof v);
      return v;
   }

   /* ---- record and replay ---- */
   void StartRecording();
   void StartReplaying();
   void StopRecordReplay();
   /* The recorded entries (with their headers) of a stream name, in order. */
   std::vector<std::vector<uint8_t>> RecordedEntries(const std::string &stream) const;

   /* ---- checkpoints ---- */
   /* Saves (group, fn) into path; fn's answer and the file's ending. */
   bool SaveCheckpoint(const std::string &path, const char *group,
                       const std::function<bool(CheckpointCtx *)> &fn);
   bool RestoreCheckpoint(const std::string &path, const char *group,
                          const std::function<bool(CheckpointCtx *)> &fn);

   /* The process log so far. */
   std::string LogText() const;

private:
   std::vector<SentMessage> sent_;
   int synchronizeCount_ = 0;
   int fastDetachCount_ = 0;
   bool refuseFastPath_ = false;
   uint8_t *monitorView_ = nullptr;
   const MonitorOps *savedMonitor_ = nullptr;
   MonitorOps monitorOps_{};
   const MonitorRecorderOps *savedRecorder_ = nullptr;
   bool recorderInstalled_ = false;
   bool pollStarted_ = false;

   friend struct DeviceHarnessHooks;
};
