/*
 * ruxWrapper_test.cpp --
 *
 *    Tests of the record of the most recently loaded implementation library.
 */
#include <gtest/gtest.h>

#include "lib/ruxWrapper/ruxWrapperInt.h"

TEST(RuxWrapper, TheMostRecentlyLoadedLibraryOrNone)
{
   RuxWrapperResetForTest();
   EXPECT_EQ(RuxWrapper_LastLoadedLibrary(), nullptr);
   RuxWrapperLibrary first = {};
   RuxWrapperLibrary second = {};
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
