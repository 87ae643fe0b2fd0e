/*
 * crashPrefs.cpp --
 *
 *    The user preferences file's side of the crash-state tests
 *    (crashCheckpoint.cpp), through the preferences' own load and save
 *    of "/user/prefState" (the host service's path for a request of the
 *    user's preferences):
 *
 *      crashPrefs init PATH
 *          writes the preferences file PATH of round 0: the default VM
 *          folder "/round/0" and enough remembered VMs that the file
 *          spans several pages.
 *      crashPrefs write PATH ROUNDS
 *          loads PATH and saves ROUNDS requests, request n setting the
 *          default VM folder to "/round/n" and the tab of every
 *          remembered VM to n; "saved n" after save n returned (through
 *          write(), which the crash shim keeps in order with the file
 *          calls).
 *      crashPrefs check PATH
 *          loads PATH as the preferences are loaded: "round n" when the
 *          folder and every tab say n, else what is wrong (exit 1).
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

enum { CRASH_PREFS_VMS = 100 };

const char kState[] = "/user/prefState/";
const char kVal[] = "/user/prefState/val/";
const char kRequest[] = "/user/prefState/req/#r/val/";

std::string
VmNode(const char *root, int i, const char *leaf)
{
   char index[16];
   snprintf(index, sizeof index, "#%04x/", i);   /* as a load numbers the list */
   return std::string(root) + "vmui/openVms/" + index + leaf;
}

struct Prefs {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   Prefs() { VmCfgTest_AllocHostUserDb(&db, &ctx); }
   ~Prefs()
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
   bool Load(const char *path)
   {
      return VmdbVmCfgUtil_LoadConfigFile(ctx, kVal, nullptr, nullptr, VMCFG_FILE_USER_PREFS,
                                          path, nullptr) >= 0;
   }
   /* The request of round n saved into path. */
   bool Save(const char *path, uint32_t n, bool create)
   {
      std::string round = std::to_string(n);
      std::string folder = "/round/" + round;
      bool ok = Vmdb_Set(ctx, (std::string(kRequest) + "vmui/defaultVMPath").c_str(), "path") >= 0 &&
                Vmdb_Set(ctx, (std::string(kRequest) + "vmui/defaultVMPath/path").c_str(),
                         folder.c_str()) >= 0;
      for (int i = 0; ok && i < CRASH_PREFS_VMS; i++) {
         std::string location = "/vms/machine" + std::to_string(i) + "/machine.qor";
         ok = (!create ||
               (Vmdb_Set(ctx, VmNode(kRequest, i, "present").c_str(), "1") >= 0 &&
                Vmdb_Set(ctx, VmNode(kRequest, i, "location").c_str(), location.c_str()) >= 0)) &&
              Vmdb_Set(ctx, VmNode(kRequest, i, "tabIndex").c_str(), round.c_str()) >= 0;
      }
      return ok && Vmdb_Set(ctx, (std::string(kState) + "new").c_str(),
                            "/user/prefState/req/#r/") >= 0 &&
             VmdbVmCfgUtil_SaveConfigFile(ctx, kState, nullptr, nullptr, VMCFG_FILE_USER_PREFS,
                                          path, nullptr) >= 0;
   }
   std::string Text(const std::string &path)
   {
      char *value = nullptr;
      std::string text;
      if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) >= 0 && value != nullptr) {
         text = value;
      }
      free(value);
      return text;
   }
};

int
Check(const char *path)
{
   Prefs prefs;
   if (!prefs.Load(path)) {
      printf("the preferences do not load\n");
      return 1;
   }
   std::string folder = prefs.Text(std::string(kVal) + "vmui/defaultVMPath/path");
   unsigned round = 0;
   if (sscanf(folder.c_str(), "/round/%u", &round) != 1) {
      printf("the folder is \"%s\"\n", folder.c_str());
      return 1;
   }
   for (int i = 0; i < CRASH_PREFS_VMS; i++) {
      std::string tab = prefs.Text(VmNode(kVal, i, "tabIndex"));
      if (tab != std::to_string(round)) {
         printf("the folder of round %u, VM %d's tab \"%s\"\n", round, i, tab.c_str());
         return 1;
      }
   }
   printf("round %u\n", round);
   return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc == 3 && strcmp(argv[1], "init") == 0) {
      Prefs prefs;
      return prefs.Save(argv[2], 0, true) ? 0 : 3;
   }
   if (argc == 4 && strcmp(argv[1], "write") == 0) {
      Prefs prefs;
      if (!prefs.Load(argv[2])) {
         return 3;
      }
      uint32_t rounds = (uint32_t)strtoul(argv[3], nullptr, 10);
      for (uint32_t n = 1; n <= rounds; n++) {
         if (!prefs.Save(argv[2], n, false)) {
            return 4;
         }
         std::string line = "saved " + std::to_string(n) + "\n";
         if (write(STDOUT_FILENO, line.data(), line.size()) != (ssize_t)line.size()) {
            return 5;
         }
      }
      return 0;
   }
   if (argc == 3 && strcmp(argv[1], "check") == 0) {
      return Check(argv[2]);
   }
   return 2;
}
