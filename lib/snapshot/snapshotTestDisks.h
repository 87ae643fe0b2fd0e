/*
 * snapshotTestDisks.h --
 *
 *    Shared by the snapshot library's tests: a small flat disk written as
 *    its descriptor text and one data file, optionally a child naming its
 *    parent.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "testsupport/tempRoot.h"

/* dir/name.pqdk over dir/name-flat.pqdk of sectors sectors; extra lines go at the end. */
inline void
SnapshotTest_WriteFlatDisk(const std::string &dir, const std::string &name, uint32_t cid,
                           uint32_t parentCid, const char *parent, const std::string &extra = "",
                           uint64_t sectors = 64)
{
   char head[200];
   snprintf(head, sizeof head,
            "version=1\ncontentId=%08x\nparentContentId=%08x\ncreateType=\"monolithicFlat\"\n", cid,
            parentCid);
   std::string text = head;
   if (parent != nullptr) {
      text += std::string("parentFileNameHint=\"") + parent + "\"\n";
   }
   text += "RW " + std::to_string(sectors) + " FLAT \"" + name + "-flat.pqdk\" 0\n" + extra;
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + name + "-flat.pqdk", std::string(sectors * 512, 'x')));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + name + ".pqdk", text));
}
