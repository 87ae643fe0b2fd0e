/*
 * ruxWrapper_test.cpp --
 *
 *    Tests of the record of the most recently loaded implementation library.
 */
#include <gtest/gtest.h>

#include "lib/ruxWrapper/ruxWrapperInt.h"

TEST(RuxWrapper, TheMostRecentlyLoadedLibraryOrNone)
{
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), nullptr);
   RuxWrapperLibrary first = {&first};
   RuxWrapperLibrary second = {&second};
   RuxWrapperNoteLoaded(&first);
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), &first);
   RuxWrapperNoteLoaded(&second);
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), &second);
   /* Unloading an older library leaves the newest in place. */
   RuxWrapperNoteUnloaded(&first);
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), &second);
   RuxWrapperNoteUnloaded(&second);
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), nullptr);
}
