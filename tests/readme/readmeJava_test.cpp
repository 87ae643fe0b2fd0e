/*
 * readmeJava_test.cpp --
 *
 *    The Java binding's README check as a user runs it: Debian's java from
 *    PATH on the built library and jar, once bare (the constant count and
 *    an error text of the API, exit 0) and once with the sample machine
 *    and the directory of "rux.dll" and the VM process named (its name and
 *    power state, then a power-on and a power-off).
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
   ReadmeRun machine = Readme_Run(root, kCheck, env, "'" + dir + "/sample.qor'");
   EXPECT_EQ(machine.status, 0) << machine.out << machine.err;
   EXPECT_NE(machine.out.find("\nname: Sample\npower state: 2\npower on: powered on\n"
                              "power off: powered off\n"),
             std::string::npos)
      << machine.out << machine.err;
}

}  // namespace
