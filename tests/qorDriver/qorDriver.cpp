/*
 * qorDriver.cpp --
 *
 *    A test driver: a second process that serves both kernel-driver
 *    devices in place of the platform's stand-in, answering from a script
 *    so that tests can drive every case of the VM process's binding.
 *
 *    Usage: qorDriver <script>   (PELQAR_ROOT names the machine root)
 *
 *    Script lines:
 *      answer <code> <ok> <error> [hex bytes]   queue one answer for a code;
 *                                               the last one queued repeats
 *      physmem <file>                           host physical memory for
 *                                               0x81013FA8 (zeros past its end)
 *      admit <free> <limit>                     the admission rule: the free
 *                                               pages of the statistics are
 *                                               <free> minus the size told
 *                                               (0x81013F7C); a request of at
 *                                               most <limit> pages is admitted
 *    Codes without an answer succeed with zeros (a record control hands
 *    the record back). Every request is logged to
 *    "$PELQAR_ROOT/qorDriver.log" as "<name> <code> <in> <out> <input hex>";
 *    "$PELQAR_ROOT/qorDriver.ready" appears once both devices are served.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platDevice.h"
#include "platform/platDriverRecords.h"
#include "platform/platError.h"

namespace {

struct Reply {
   bool ok = true;
   uint32_t error = 0;
   std::vector<uint8_t> bytes;
};

std::mutex lock;
std::map<uint32_t, std::deque<Reply>> answers;
std::string physmemPath;
bool admitRule = false;
int64_t admitFree = 0;
uint32_t admitLimit = 0;
int64_t toldPages = 0;
FILE *logFile = nullptr;

void
LogRequest(const char *name, uint32_t code, const uint8_t *in, uint32_t inLength, uint32_t outSize)
{
   fprintf(logFile, "%s %08x %u %u ", name, code, inLength, outSize);
   for (uint32_t i = 0; i < inLength && i < 64; i++) {
      fprintf(logFile, "%02x", in[i]);
   }
   fprintf(logFile, "\n");
   fflush(logFile);
}

void
PutWord(void *out, uint32_t outSize, uint32_t offset, uint32_t value)
{
   if (offset + 4 <= outSize) {
      memcpy(static_cast<char *>(out) + offset, &value, 4);
   }
}

bool
Control(void *data, const char *name, uint32_t code, const void *inVoid, uint32_t inLength,
        void *out, uint32_t outSize, uint32_t *returned)
{
   (void)data;
   const uint8_t *in = static_cast<const uint8_t *>(inVoid);
   std::lock_guard<std::mutex> guard(lock);
   LogRequest(name, code, in, inLength, outSize);
   *returned = 0;
   auto it = answers.find(code);
   if (it != answers.end() && !it->second.empty()) {
      Reply r = it->second.front();
      if (it->second.size() > 1) {
         it->second.pop_front();
      }
      if (!r.ok) {
         PlatError_SetLast(r.error);
         return false;
      }
      if (out != nullptr) {
         memset(out, 0, outSize);
      }
      uint32_t n = (uint32_t)r.bytes.size() < outSize ? (uint32_t)r.bytes.size() : outSize;
      if (n > 0) {
         memcpy(out, r.bytes.data(), n);
      }
      /* A record control's answer is the record with the scripted bytes at its start. */
      if (in != nullptr && inLength == outSize && n < outSize) {
         memcpy(static_cast<uint8_t *>(out) + n, in + n, outSize - n);
         n = outSize;
      }
      *returned = n;
      return true;
   }
   if (code == 0x81013FA8 && !physmemPath.empty() && inLength == 4 && outSize >= 4096) {
      uint32_t page;
      memcpy(&page, in, 4);
      memset(out, 0, 4096);
      FILE *f = fopen(physmemPath.c_str(), "rb");
      if (f != nullptr) {
         if (fseek(f, (long)page * 4096, SEEK_SET) == 0) {
            (void)!fread(out, 1, 4096, f);
         }
         fclose(f);
      }
      *returned = 4096;
      return true;
   }
   if (admitRule && code == 0x81013F7C && inLength == 4) {
      uint32_t pages;
      memcpy(&pages, in, 4);
      toldPages = pages;
      return true;
   }
   if (admitRule && code == 0x81013F80) {
      memset(out, 0, outSize);
      PutWord(out, outSize, PLATDRV_STATS_MACHINES, 1);
      PutWord(out, outSize, PLATDRV_STATS_FREE_PAGES, (uint32_t)(int32_t)(admitFree - toldPages));
      *returned = outSize;
      return true;
   }
   if (admitRule && code == 0x81013F84 && inLength == PLATDRV_ADMIT_SIZE &&
       outSize == PLATDRV_ADMIT_SIZE) {
      memcpy(out, in, outSize);
      uint32_t requested;
      memcpy(&requested, in + PLATDRV_ADMIT_REQUESTED, 4);
      static_cast<uint8_t *>(out)[PLATDRV_ADMIT_ANSWER] = requested <= admitLimit ? 1 : 0;
      *returned = outSize;
      return true;
   }
   if (in != nullptr && out != nullptr && inLength == outSize) {
      memmove(out, in, outSize);
   } else if (out != nullptr) {
      memset(out, 0, outSize);
   }
   *returned = outSize;
   return true;
}

std::vector<uint8_t>
ParseHex(const std::string &text)
{
   std::vector<uint8_t> bytes;
   for (size_t i = 0; i + 1 < text.size(); i += 2) {
      bytes.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
   }
   return bytes;
}

bool
ReadScript(const char *path)
{
   std::ifstream in(path);
   if (!in) {
      return false;
   }
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "answer") {
         std::string code;
         Reply r;
         int ok = 1;
         std::string hex;
         words >> code >> ok >> r.error;
         std::string part;
         while (words >> part) {
            hex += part;
         }
         r.ok = ok != 0;
         r.bytes = ParseHex(hex);
         answers[(uint32_t)strtoul(code.c_str(), nullptr, 16)].push_back(r);
      } else if (verb == "physmem") {
         words >> physmemPath;
      } else if (verb == "admit") {
         admitRule = true;
         words >> admitFree >> admitLimit;
      }
   }
   return true;
}

}  // namespace

int
main(int argc, char **argv)
{
   /*
    * Nothing of the test's is kept open (a death test's pipe would never
    * see its end), and the driver ends with the test that started it.
    */
   closefrom(3);
   prctl(PR_SET_PDEATHSIG, SIGKILL);
   if (getppid() == 1) {
      return 1;
   }
   if (argc != 2 || !ReadScript(argv[1])) {
      fprintf(stderr, "usage: qorDriver <script>\n");
      return 2;
   }
   const char *root = getenv("PELQAR_ROOT");
   if (root == nullptr) {
      return 2;
   }
   std::string base = root;
   logFile = fopen((base + "/qorDriver.log").c_str(), "a");
   if (logFile == nullptr) {
      return 2;
   }
   PlatDeviceServer *main = PlatDevice_Serve(PLATDRV_MAIN_NAME, Control, nullptr);
   PlatDeviceServer *second = PlatDevice_Serve(PLATDRV_SECOND_NAME, Control, nullptr);
   if (main == nullptr || second == nullptr) {
      fprintf(stderr, "qorDriver: cannot serve the devices (error %u)\n", PlatError_GetLast());
      return 1;
   }
   FILE *ready = fopen((base + "/qorDriver.ready").c_str(), "w");
   if (ready != nullptr) {
      fclose(ready);
   }
   /* Serves until the test ends it. */
   for (;;) {
      pause();
   }
}
