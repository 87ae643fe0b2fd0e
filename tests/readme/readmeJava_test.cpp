/*
 * readmeJava_test.cpp --
 *
 *    The Java binding's README check as a user runs it: Debian's java from
 *    PATH on the built library and jar, once bare (the constant count and
 *    an error text of the API, exit 0) and once with the sample machine
 *    and the directory of "rux.dll" and the VM process named (its name and
 *    power state, then a power-on and a power-off): without the product's
 *    group the power-on fails and says why on stderr, with the group the
 *    README names it runs through.
 *    Each run is one JVM: the command itself.
 */
#include "readmeLine.h"

#include <string>

namespace {

const char kCheck[] =
   "java -Djava.library.path=build/release/apps/tamblorJava \\\n"
   "     -cp build/release/apps/tamblorJava/tamblorJava.jar com.pelqar.rux.RuxCheck";

/* A sanitizer build's library needs its runtime loaded first (as the binding's own tests do). */
std::string
JvmEnv()
{
   std::string preload = PQ_SANITIZER_PRELOAD;
   if (preload.empty()) {
      return "";
   }
   return "LD_PRELOAD='" + preload +
          "' ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
          "allow_user_segv_handler=1:use_sigaltstack=0";
}

TEST(ReadmeJava, TheCheckRunsBareAndOnTheSampleMachine)
{
   TempRoot root;
   ReadmeRun bare = Readme_Run(root, kCheck, JvmEnv());
   EXPECT_EQ(bare.status, 0) << bare.out << bare.err;
   EXPECT_EQ(bare.out, "tamblorJava: 1061 constants, RUX_API_VERSION -1\n"
                       "The operation is not supported for the specified parameters\n");

   std::string dir = root.path("machine");
   std::string make = Readme_ForThisBuild("build/release/apps/qor/qorHost");
   ASSERT_EQ(TestSupport_RunCommand("mkdir -p '" + dir + "' && '" + make + "' make '" + dir +
                                    "' >/dev/null 2>&1; echo $?"),
             "0\n");
   std::string env = JvmEnv() + " RUX_WRAPPER_DEV_DIRECTORY='" +
                     Readme_ForThisBuild("build/release/lib/tamblor") + "' PELQAR_QOR_FULLPATH='" +
                     Readme_ForThisBuild("build/release/apps/qor/pelqar-qor") + "'";
   /* As a user runs it: without the group first, which the failure names, then with it. */
   {
      ScopedEnv noGroup("PELQAR_USER_GROUP", nullptr);
      ReadmeRun refused = Readme_Run(root, kCheck, env, "'" + dir + "/sample.qor'");
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      EXPECT_NE(refused.out.find("\nname: Sample\npower state: 2\n"), std::string::npos)
         << refused.out;
      EXPECT_EQ(refused.out.find("power on:"), std::string::npos) << refused.out;
      /* Why first, then the operation's own error. */
      EXPECT_EQ(refused.err.find("The user is not a member of the group \"__pelqar__\""), 0u)
         << refused.err;
      EXPECT_NE(refused.err.find(" says why.\npower on: "), std::string::npos) << refused.err;
      size_t log = refused.err.find("\nThe log " + root.path("temp/"));
      ASSERT_NE(log, std::string::npos) << refused.err;
      std::string logName = refused.err.substr(log + 9, refused.err.find(" says why.", log) - log - 9);
      EXPECT_NE(TestSupport_ReadFile(logName).find("Cannot find the group \"__pelqar__\""),
                std::string::npos) << logName;
      ASSERT_TRUE(Readme_Shows("PELQAR_USER_GROUP=$(id -gn)"));
      ReadmeRun machine = Readme_Run(root, kCheck, env + " PELQAR_USER_GROUP=$(id -gn)",
                                     "'" + dir + "/sample.qor'");
      EXPECT_EQ(machine.status, 0) << machine.out << machine.err;
      EXPECT_NE(machine.out.find("\nname: Sample\npower state: 2\npower on: powered on\n"
                                 "power off: powered off\n"),
                std::string::npos)
         << machine.out << machine.err;
   }
}

}  // namespace
