/*
 * testMain.cpp --
 *
 *    The main of every test program that has none of its own. Death tests
 *    re-execute the test program ("threadsafe" style), so that a child
 *    never inherits another thread's state.
 */
#include <gtest/gtest.h>

int
main(int argc, char **argv)
{
   ::testing::InitGoogleTest(&argc, argv);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   return RUN_ALL_TESTS();
}
