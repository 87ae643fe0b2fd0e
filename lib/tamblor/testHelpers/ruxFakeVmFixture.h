/*
 * ruxFakeVmFixture.h --
 *
 *    Test support of the message connection: a VM handle whose connection
 *    goes to the VM process stand-in (testdata/fakeVmProcess.py) on the
 *    other end of a socket pair, what the stand-in reported, and the
 *    script of a connection chain whose every link succeeds. Header only.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "tamblor/ruxPropList.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "tamblor/ruxVMEvent.h"
#include "tamblor/testHelpers/ruxLocalHostFixture.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace ruxFakeVm {

inline std::string
Hex(const std::vector<uint8_t> &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (uint8_t b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
   }
   return out;
}

inline void
PutU32(std::vector<uint8_t> &out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out.push_back((uint8_t)(v >> (8 * i)));
   }
}

/* A serialized property list as the VM process sends it. */
inline std::vector<uint8_t>
Serialized(const std::vector<std::pair<int32_t, int64_t>> &ints, bool int64 = false)
{
   RuxPropList list{nullptr};
   for (const auto &[id, value] : ints) {
      if (int64 || id == RUX_PROPERTY_VM_UPTIME) {
         RuxPropList_SetInt64(&list, id, value);
      } else {
         RuxPropList_SetInt(&list, id, (int32_t)value);
      }
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   EXPECT_EQ(RuxPropList_Serialize(&list, &bytes, &length), RUX_OK);
   std::vector<uint8_t> out(bytes, bytes + length);
   free(bytes);
   RuxPropList_Free(&list);
   return out;
}

/* The data of a reply that carries a counted list (its length, then the list). */
inline std::string
CountedData(const std::vector<uint8_t> &list)
{
   std::vector<uint8_t> out;
   PutU32(out, (uint32_t)list.size());
   out.insert(out.end(), list.begin(), list.end());
   return Hex(out);
}

/*
 * The data of a reply to the USB-list request: the device count at 51,
 * the two texts' lengths (with their NULs) at 55 and 59, the texts at 63.
 */
inline std::string
UsbLists(const std::string &attached, const std::string &host)
{
   std::vector<uint8_t> out;
   PutU32(out, 0);
   PutU32(out, (uint32_t)attached.size() + 1);
   PutU32(out, (uint32_t)host.size() + 1);
   out.insert(out.end(), attached.begin(), attached.end());
   out.push_back(0);
   out.insert(out.end(), host.begin(), host.end());
   out.push_back(0);
   return Hex(out);
}

}  // namespace ruxFakeVm

class RuxFakeVmFixture : public RuxLocalHostFixture {
protected:
   void SetUp() override
   {
      RuxLocalHostFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      if (HasFailure()) {
         Drain();
         for (const auto &l : lines_) {
            ADD_FAILURE() << "stand-in: " << l;
         }
         std::string log = TestSupport_ReadFile(TestLog_Path());
         ADD_FAILURE() << "log: " << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
      }
      if (vm_ != 0) {
         Rux_ReleaseHandle(vm_);
      }
      RuxHandle_DestroyPending();
      if (child_ > 0) {
         kill(child_, SIGKILL);
         waitpid(child_, nullptr, 0);
      }
      if (out_ >= 0) {
         close(out_);
      }
      DiskLib_Exit();
      RuxLocalHostFixture::TearDown();
   }

   /* A VM handle over a configuration file (a small one unless given). */
   void MakeVM(const std::string &config = "config.version = \"8\"\nvirtualHW.version = \"7\"\n")
   {
      std::string path = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(path, config));
      RuxHandleRecord *r = RuxVMCreateHandle(hostRecord_, &info_);
      ASSERT_NE(r, nullptr);
      info_->configPath = strdup(path.c_str());
      r->configPath = strdup(path.c_str());
      vm_ = r->handle;
   }

   /* Starts the stand-in with the script; our end of the pair goes to the handle. */
   void Connect(const std::string &script)
   {
      std::string path = root_->path("script.json");
      ASSERT_TRUE(TestSupport_WriteFile(path, script));
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      int pipefd[2];
      ASSERT_EQ(pipe(pipefd), 0);
      child_ = fork();
      ASSERT_GE(child_, 0);
      if (child_ == 0) {
         close(pair[0]);
         close(pipefd[0]);
         dup2(pipefd[1], 1);
         execlp("python3", "python3", RUX_FAKE_VM_PROCESS, std::to_string(pair[1]).c_str(),
                path.c_str(), (char *)nullptr);
         _exit(127);
      }
      close(pair[1]);
      close(pipefd[1]);
      out_ = pipefd[0];
      fcntl(out_, F_SETFL, O_NONBLOCK);
      ASSERT_TRUE(WaitLine("READY"));
      RuxHandleRecord *r = RuxHandle_Lookup(vm_, RUX_HANDLETYPE_VM, nullptr);
      RuxHandle_Lock(r);
      EXPECT_EQ(RuxVMConn_StartConnect(info_, false, pair[0]), RUX_OK);
      RuxHandle_Unlock(r);
   }

   /* Reads what the stand-in printed so far into lines_. */
   void Drain()
   {
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) {
         partial_.append(buf, (size_t)n);
         size_t nl;
         while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
         }
      }
   }
   bool HasLine(const std::string &prefix)
   {
      Drain();
      for (const auto &l : lines_) {
         if (l.rfind(prefix, 0) == 0) {
            return true;
         }
      }
      return false;
   }
   bool WaitLine(const std::string &prefix)
   {
      return PumpUntil([&] { return HasLine(prefix); });
   }
   /* The "REQ" lines, without their prefix. */
   std::vector<std::string> Requests()
   {
      Drain();
      std::vector<std::string> out;
      for (const auto &l : lines_) {
         if (l.rfind("REQ ", 0) == 0) {
            out.push_back(l.substr(4));
         }
      }
      return out;
   }
   uint32_t Power()
   {
      return info_->live->powerState;
   }

   /*
    * The script of a chain whose every link succeeds; moreReplies (from a
    * comma on) adds entries to its replies, extra JSON members follow them.
    */
   static std::string ChainScript(const std::string &extra = "",
                                  const std::string &moreReplies = "")
   {
      using namespace ruxFakeVm;
      std::vector<uint8_t> words;
      PutU32(words, 0x11223344);
      PutU32(words, 0x55667788);
      std::vector<uint8_t> key(16, 0);   /* 51..58, length 0 at 59, generation 0 at 63 */
      return std::string("{\"replies\": {") + "\"174\": {\"data\": \"" + Hex(words) + "\"}," +
             "\"50\": {\"data\": \"" +
             CountedData(Serialized({{RUX_PROPERTY_VM_POWER_STATE, 8},
                                     {RUX_PROPERTY_VM_UPTIME, 100}})) +
             "\"}," + "\"83\": {\"data\": \"" + Hex(key) + "\"}," + "\"109\": {\"data\": \"" +
             UsbLists("<usbList></usbList>\n", "") + "\"}," +
             "\"151\": {\"data\": \"00000000\"}," + "\"62\": {\"data\": \"" +
             CountedData(Serialized({{RUX_PROPERTY_VM_TOOLS_STATE, 2}})) + "\"}" + moreReplies +
             "}" + extra + "}";
   }

   RuxHandle vm_ = 0;
   RuxVMInfo *info_ = nullptr;
   pid_t child_ = -1;
   int out_ = -1;
   std::string partial_;
   std::vector<std::string> lines_;
};
