// deps: pq_halden
/*
 * haldenConfig_bench.cpp --
 *
 *    The add-in's log and configuration file.
 *
 *    "write": CDebuggerLog::Write of one line (time stamp, UTF-8, open,
 *    append, close) against opening the same file for appending, writing
 *    the same bytes and closing it.
 *    "loadConfigs": CConfigMgr::LoadConfigs of a file of 20
 *    configurations against xmlReadMemory and xmlFreeDoc of the same bytes.
 *
 *    The files live under a scratch directory of $TMPDIR (or /tmp), the
 *    run's machine root, that goes at exit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "benchScratch.h"
#include "halden/configMgr.h"
#include "halden/debuggerLog.h"
#include "halden/utils.h"
#include "platform/platComObj.h"

namespace {

/* The machine root of the run (its log's temporary directory) and the reference log. */
const BenchScratch &
Scratch()
{
   static BenchScratch scratch("haldenConfig_bench", "reference.log", 0, 1);
   return scratch;
}

std::string
BenchDir()
{
   const std::string &log = Scratch().path();
   return log.substr(0, log.rfind('/'));
}

const char16_t kLine[] = u"ERROR: m_cfgFileHandler.SaveConfigFile()\n";

void
BM_WritePq(benchmark::State &state)
{
   BenchDir();
   CDebuggerLog log;
   log.Open();
   if (log.GetFileName().empty()) {
      state.SkipWithError("the log could not be opened");
      return;
   }
   for (auto _ : state) {
      log.Write(kLine);
   }
   log.Close();
}
BENCHMARK(BM_WritePq)->Name("write/pq");

void
BM_WriteRef(benchmark::State &state)
{
   std::string path = Scratch().path();
   std::string line = "12/29/26 21:50:19: " + PlatCom_BstrToUtf8(kLine);
   for (auto _ : state) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
         state.SkipWithError("write failed");
      }
      close(fd);
   }
}
BENCHMARK(BM_WriteRef)->Name("write/ref");

/* A project's file of 20 configurations, written by the manager itself. */
const std::string &
TwentyConfigs()
{
   static std::string path;
   if (path.empty()) {
      path = BenchDir() + "/project.idc";
      CConfigMgr mgr;
      std::u16string wide = PlatCom_Utf16FromUtf8(path.c_str());
      mgr.LoadConfigs(wide);
      for (int i = 1; i < 20; i++) {
         CConfiguration *config =
            mgr.AddConfig(PlatCom_Utf16FromUtf8(("Configuration " + std::to_string(i)).c_str()),
                          mgr.GetActiveConfig(), false);
         config->GetPropById(PROP_HOST_SEARCH_PATH)->SetValue(u"C:\\symbols;D:\\src\\lib");
      }
      mgr.SaveConfigs();
   }
   return path;
}

void
BM_LoadConfigsPq(benchmark::State &state)
{
   std::u16string path = PlatCom_Utf16FromUtf8(TwentyConfigs().c_str());
   CConfigMgr mgr;
   for (auto _ : state) {
      if (mgr.LoadConfigs(path) != S_OK) {
         state.SkipWithError("LoadConfigs failed");
      }
   }
}
BENCHMARK(BM_LoadConfigsPq)->Name("loadConfigs/pq");

void
BM_LoadConfigsRef(benchmark::State &state)
{
   std::ifstream in(TwentyConfigs(), std::ios::binary);
   std::stringstream bytes;
   bytes << in.rdbuf();
   std::string text = bytes.str();
   for (auto _ : state) {
      xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOBLANKS);
      benchmark::DoNotOptimize(doc);
      xmlFreeDoc(doc);
   }
}
BENCHMARK(BM_LoadConfigsRef)->Name("loadConfigs/ref");

}  // namespace
