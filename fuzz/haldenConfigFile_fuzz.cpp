// Fuzz target: a project's debug configuration file (".idc", which travels
// with the project) loaded by the add-in's configuration file handler and
// by its configuration manager.
#include <fstream>
#include <string>

#include "fuzzTemp.h"
#include "halden/configFileHandler.h"
#include "halden/configMgr.h"
#include "halden/utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string path = FuzzTemp_Dir("haldenConfigFile") + "/project.idc";
   {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
   }
   std::u16string widePath = TextFromUtf8(path.c_str());

   CConfigFileHandler handler;
   if (handler.LoadConfigFile(widePath) == S_OK) {
      ConfigList configs;
      (void)handler.GetConfigs(&configs);
      for (CConfiguration *config : configs) {
         delete config;
      }
      std::u16string active;
      (void)handler.GetActiveConfig(active);
   }

   CConfigMgr mgr;
   if (mgr.LoadConfigs(widePath) == S_OK && mgr.GetActiveConfig() != nullptr) {
      (void)mgr.GetCommonConfig();
   }
   return 0;
}
