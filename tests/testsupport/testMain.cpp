/*
 * testMain.cpp --
 *
 *    The main of every test program that has none of its own. Death tests
 *    re-execute the test program ("threadsafe" style), so that a child
 *    never inherits another thread's state.
 *
 *    Tests run as members of the product's user group (they open devices
 *    and start VM processes themselves): the group that stands for it is
 *    the process's own primary group unless PELQAR_USER_GROUP names
 *    another. A test that needs the authorization service points it at a
 *    group that does not exist.
 *
 *    Everything a test program and its children leave in the temporary
 *    directory goes with the program (TestSupport_MakeProcessTmpDir).
 */
#include <grp.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testsupport/tempRoot.h"

int
main(int argc, char **argv)
{
   TestSupport_MakeProcessTmpDir();
   struct group *own = getgrgid(getegid());
   if (own != nullptr) {
      setenv("PELQAR_USER_GROUP", own->gr_name, 0);
   }
   ::testing::InitGoogleTest(&argc, argv);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   return RUN_ALL_TESTS();
}
