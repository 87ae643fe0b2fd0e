/*
 * ruxDll_test.cpp --
 *
 *    The client built as "rux.dll" beside the implementation double in one
 *    process: its dynamic symbols are exactly its export list, it takes
 *    the identifier the wrapper gives it, and the two libraries' handles
 *    reach each their own library through the stubs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/ruxWrapper/ruxWrapperInt.h"
#include "log/log.h"
#include "ruxImplDouble/ruxImplDouble.h"
#include "tamblor/ruxTypes.h"
#include "testsupport/tempRoot.h"

namespace {

/* Loads "rux.dll" alone through the developer override: the current library. */
RuxWrapperLibrary *
LoadClientAlone(TempRoot &root)
{
   std::string dir = root.path("client");
   mkdir(dir.c_str(), 0755);
   EXPECT_EQ(symlink(RUX_DLL, (dir + "/rux.dll").c_str()), 0);
   setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dir.c_str(), 1);
   int apiVersion = -1;
   RuxError error;
   RuxWrapperLibrary *library = RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error);
   unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
   return library;
}

struct CallbackCount {
   int completed = 0;
   RuxHandle job = 0;
};

void
CountCompletion(RuxHandle job, int eventType, RuxHandle, void *clientData)
{
   CallbackCount *count = (CallbackCount *)clientData;
   if (eventType == RUX_EVENTTYPE_JOB_COMPLETED) {
      count->completed++;
      count->job = job;
   }
}

/*
 * Before any host is connected the client has no handle table of its own
 * start-up: the handle-making exports set it up, and a job finished at
 * once (what a stub makes of a call it cannot forward) reaches its
 * callback and its waiter.
 */
TEST(RuxDll, HandlesMadeBeforeAnyConnection)
{
   TempRoot root;
   RuxWrapperResetForTest();
   std::string log = root.path("dll-test.log");
   ASSERT_TRUE(Log_Init(log.c_str(), nullptr, nullptr, "ruxDllTest", "1"));
   RuxWrapperLibrary *client = LoadClientAlone(root);
   ASSERT_NE(client, nullptr);
   ASSERT_EQ(RuxWrapper_CurrentLibrary(), client);
   const uint32_t tag = (uint32_t)client->id << 24;

   RuxHandle list = RUX_INVALID_HANDLE;
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_PROPERTY_LIST, &list), RUX_OK);
   EXPECT_EQ(list & 0xFF000000u, tag);
   RuxHandle temporaryJob = RUX_INVALID_HANDLE;
   ASSERT_EQ(Rux_CreateTemporaryObject(RUX_HANDLETYPE_JOB, &temporaryJob), RUX_OK);
   EXPECT_EQ(temporaryJob & 0xFF000000u, tag);
   EXPECT_NE(temporaryJob, list);

   RuxHandle plainJob = RuxJob_CreateJobWithCallback(nullptr, nullptr);
   ASSERT_NE(plainJob, RUX_INVALID_HANDLE);
   EXPECT_EQ(plainJob & 0xFF000000u, tag);

   /* A family-B stub of handle 0: a job of the client, finished with the error. */
   CallbackCount count;
   RuxHandle job = RuxVM_PowerOff(RUX_INVALID_HANDLE, 0, CountCompletion, &count);
   ASSERT_NE(job, RUX_INVALID_HANDLE);
   EXPECT_EQ(job & 0xFF000000u, tag);
   EXPECT_EQ(count.completed, 1);
   EXPECT_EQ(count.job, job);
   RuxHandle result = 77;
   EXPECT_EQ(RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &result, RUX_PROPERTY_NONE),
             RUX_E_INVALID_HANDLE);
   EXPECT_EQ(RuxJob_GetError(job), RUX_E_INVALID_HANDLE);

   for (RuxHandle h : {list, temporaryJob, plainJob, job}) {
      Rux_ReleaseHandle(h);
   }
   RuxWrapperResetForTest();
   Log_Exit();
}

TEST(RuxDll, ExportsExactlyItsListAndNoOtherFunction)
{
   std::set<std::string> exported;
   FILE *nm = popen("nm -D --defined-only '" RUX_DLL "'", "r");
   ASSERT_NE(nm, nullptr);
   char line[512];
   while (fgets(line, sizeof line, nm) != nullptr) {
      char address[64], type[8], name[400];
      if (sscanf(line, "%63s %7s %399s", address, type, name) == 3 && strcmp(type, "T") == 0) {
         exported.insert(name);
      }
   }
   ASSERT_EQ(pclose(nm), 0);
   std::set<std::string> listed;
   std::ifstream map(RUX_DLL_MAP);
   std::string word;
   while (map >> word) {
      if (word.size() > 1 && word.back() == ';' && word != "*;" && word != "};") {
         listed.insert(word.substr(0, word.size() - 1));
      }
   }
   EXPECT_EQ(exported, listed);
   EXPECT_EQ(exported.count("TamblorInitializeHandleDllID"), 1u);
   /* Every export is a name the wrapper asks for. */
   std::set<std::string> names(RuxWrapper_FunctionNames,
                               RuxWrapper_FunctionNames + RuxWrapper_FunctionCount());
   for (const std::string &e : exported) {
      EXPECT_EQ(names.count(e), 1u) << e;
   }
}

TEST(RuxDll, TwoLibrariesInOneProcessServeTheirOwnHandles)
{
   TempRoot root;
   RuxWrapperResetForTest();
   std::string log = root.path("dll-test.log");
   ASSERT_TRUE(Log_Init(log.c_str(), nullptr, nullptr, "ruxDllTest", "1"));
   const struct {
      const char *library;
      const char *dir;
      int apiVersion;
   } order[] = {{RUX_DLL, "client", 1}, {RUX_IMPL_DOUBLE, "double", 2}};
   for (const auto &o : order) {
      std::string dir = root.path(o.dir);
      mkdir(dir.c_str(), 0755);
      ASSERT_EQ(symlink(o.library, (dir + "/rux.dll").c_str()), 0);
      setenv(RUX_WRAPPER_DEV_DIRECTORY_VAR, dir.c_str(), 1);
      int apiVersion = o.apiVersion;
      RuxError error;
      ASSERT_NE(RuxWrapper_SelectLibrary(3, &apiVersion, nullptr, 0, &error), nullptr);
   }
   unsetenv(RUX_WRAPPER_DEV_DIRECTORY_VAR);
   RuxWrapperLibrary *client = RuxWrapper_LibraryForHandle(0x02000001);
   ASSERT_NE(client, nullptr);
   EXPECT_EQ(std::string(client->path), root.path("client") + "\\rux.dll");
   auto init = (RuxError(*)(uint32_t))client->functions[RUX_SLOT_TamblorInitializeHandleDllID];
   ASSERT_NE(init, nullptr);
   EXPECT_EQ(init(0), RUX_E_INVALID_ARG);
   EXPECT_EQ(init(0x01000000), RUX_E_INVALID_ARG);

   EXPECT_EQ(init(0x02000000), RUX_OK);
   auto clientText = (const char *(*)(RuxError, const char *))
                        client->functions[RUX_SLOT_Rux_GetErrorText];
   ASSERT_NE(clientText, nullptr);
   EXPECT_STRNE(clientText(RUX_E_INVALID_HANDLE, nullptr), RUX_IMPL_DOUBLE_ERROR_TEXT);

   /* The double's handles carry 3 and reach the double, never the client. */
   RuxHandle doubleJob = RuxJob_OnFinishAsynchOpWithHandle(nullptr, nullptr, 23003);
   EXPECT_EQ(doubleJob >> 24, 3u);   /* the current library: the double, of the higher revision */
   EXPECT_EQ(RuxJob_GetError(doubleJob), 23003u);
   EXPECT_EQ(Rux_GetHandleType(doubleJob), RUX_IMPL_DOUBLE_HANDLE_TYPE);
   /* A handle the client never made has no type there: 0. */
   EXPECT_EQ(Rux_GetHandleType(0x02000001), 0);
   RuxWrapperResetForTest();
   Log_Exit();
}

}  // namespace
