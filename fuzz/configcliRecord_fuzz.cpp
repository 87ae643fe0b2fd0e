// Fuzz target: the configuration tool's settings record. Each input is
// made a 34,100-byte record (cut or zero-padded), stored where the object
// services keep it, then dumped and marked by name as the commands do;
// nothing may be read outside the record (the sanitizers watch).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "configcli64/configcli.h"
#include "configcli64/configcliConst.h"
#include "configcli64/settingsRecord.h"
#include "fuzzTemp.h"
#include "platform/platEnv.h"
#include "platform/platRegistry.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   /* The replay program runs inside a fresh machine root; the fuzzer gets one of its own. */
   if (getenv("PELQAR_ROOT") == nullptr) {
      PlatEnv_Set("PELQAR_ROOT", FuzzTemp_Dir("configcliRecord-fuzz").c_str());
   }
   /* The dump's lines go nowhere. */
   int null = open("/dev/null", O_WRONLY);
   if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
   }
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::vector<uint8_t> record(sizeof(SettingsRecord), 0);
   memcpy(record.data(), data, size < record.size() ? size : record.size());
   HKEY key;
   if (PlatReg_CreateKey(HKEY_LOCAL_MACHINE, CLI_OBJSVC_KEY, nullptr, 0, KEY_ALL_ACCESS, &key,
                         nullptr) != 0) {
      abort();
   }
   PlatReg_SetValue(key, "Record", REG_BINARY, record.data(), (uint32_t)record.size());
   PlatReg_CloseKey(key);
   Cmd_DumpRecord(nullptr, nullptr);
   /* A word taken from the input's end, and one that no name holds. */
   char word[9] = {};
   for (size_t i = 0; i < 8 && i < size; i++) {
      char c = (char)data[size - 1 - i];
      word[i] = c == '\0' || c == ' ' || c == '\t' ? 'x' : c;
   }
   Rec_MarkEntries(word, 64);
   Rec_MarkEntries("\x7f\x7f", 128);
   return 0;
}
