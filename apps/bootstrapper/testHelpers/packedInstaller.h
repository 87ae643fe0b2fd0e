/*
 * packedInstaller.h --
 *
 *    Test support of the installer's tests: installers made by the pack
 *    command under a test's own machine root, with a script, operation
 *    modules and further payload files, run as real processes; their exit
 *    code, standard error and log (the log files are read and removed).
 */
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/testHelpers/logLines.h"
#include "bootstrapper/testHelpers/runProgram.h"
#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"

/* Names in dir that start with prefix. */
inline std::vector<std::string>
Entries(const std::string &dir, const std::string &prefix)
{
   std::vector<std::string> out;
   DIR *d = opendir(dir.c_str());
   for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) {
         out.push_back(e->d_name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return out;
}

class PackedInstaller : public ::testing::Test {
protected:
   struct Result {
      int code = -1;
      std::string err;
      std::string log;
   };

   void SetUp() override
   {
      in_ = root_.path("drives/c/in");
      ASSERT_EQ(system(("mkdir -p " + in_ + " " + tmp_ + " " + root_.path("drives/c/out")).c_str()),
                0);
   }

   /* Packs bootstrap.lua (script), the modules (from moduleDir) and the
    * files (name and content) into C:\out\Setup.exe. */
   void Pack(const std::string &script, const std::vector<std::string> &modules,
             const std::map<std::string, std::string> &files = {},
             const std::string &moduleDir = PQ_BOOTSTRAPPER_MODULE_DIR)
   {
      std::ofstream(in_ + "/bootstrap.lua", std::ios::binary) << script;
      std::string cfg = "[Manifest.zip]\r\nscript=C:\\in\\bootstrap.lua\r\n";
      for (const std::string &module : modules) {
         std::ofstream(in_ + "/" + module, std::ios::binary) << ReadFile(moduleDir + "/" + module);
         cfg += module + "=C:\\in\\" + module + "\r\n";
      }
      for (const auto &[name, content] : files) {
         std::ofstream(in_ + "/" + name, std::ios::binary) << content;
         cfg += name + "=C:\\in\\" + name + "\r\n";
      }
      std::ofstream(in_ + "/cfg.dat", std::ios::binary) << cfg;
      Result r = Run(PQ_BOOTSTRAPPER, {"/s", "/p", "C:\\out\\Setup.exe", "/c", "C:\\in\\cfg.dat"});
      ASSERT_EQ(r.code, 0) << r.err << r.log;
   }

   /* Runs program with args; its exit code, standard error and log. */
   Result Run(const std::string &program, const std::vector<std::string> &args)
   {
      ProgramResult run = RunProgram(program, args, root_.path("stderr.txt"));
      Result r;
      r.code = run.code;
      r.err = run.err;
      for (const std::string &name : OwnLogs()) {
         r.log += ReadLog(tmp_ + "/" + name);
         unlink((tmp_ + "/" + name).c_str());
      }
      return r;
   }

   Result Setup(std::vector<std::string> args)
   {
      return Run(root_.path("drives/c/out/Setup.exe"), args);
   }

   /* The logs of the temporary directory as they are now, left in place. */
   std::string PeekLogs()
   {
      std::string text;
      for (const std::string &name : OwnLogs()) {
         text += ReadLog(tmp_ + "/" + name);
      }
      return text;
   }

   /* The installers' logs: the files of our own named "pqsetup.*" (what
    * another user put there is not read, nor removed). */
   std::vector<std::string> OwnLogs()
   {
      std::vector<std::string> out;
      for (const std::string &name : Entries(tmp_, "pqsetup.")) {
         struct stat st;
         if (lstat((tmp_ + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             st.st_uid == geteuid()) {
            out.push_back(name);
         }
      }
      return out;
   }

   TempRoot root_;
   std::string tmp_ = root_.path("tmp");
   ScopedEnv tmpEnv_{"TMPDIR", tmp_.c_str()};
   std::string in_;
};
