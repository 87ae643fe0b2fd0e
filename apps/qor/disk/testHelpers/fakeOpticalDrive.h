/*
 * fakeOpticalDrive.h --
 *
 *    A host optical drive for tests of the pass-through CD/DVD layers: a
 *    scripted medium, the two handle properties, whether it opens, the
 *    opcodes that reach it and an INQUIRY answer. Install it with
 *    ScsiPass_SetOpener(FakeOptical_Open) and reset fakeOptical per test.
 */
#pragma once

#include <cstring>
#include <vector>

#include "qor/scsiPass.h"

struct FakeOpticalDrive {
   bool medium = true;
   bool ejects = true;
   bool events = false;
   bool opens = true;
   std::vector<uint8_t> forwarded;   /* opcodes that reached the drive */
};
inline FakeOpticalDrive fakeOptical;

/* The standard INQUIRY data the drive answers with (a CD/DVD device, removable). */
inline const uint8_t kFakeOpticalInquiry[8] = {0x05, 0x80, 0x05, 0x02, 0x1F, 0, 0, 0};

inline int
FakeOptical_Send(void *, const uint8_t *cdb, size_t, uint8_t *sense, uint8_t *buffer,
                 uint32_t *length, int)
{
   fakeOptical.forwarded.push_back(cdb[0]);
   if (cdb[0] == 0x00 && !fakeOptical.medium) {
      ScsiPass_StoreSense(sense, 2, 0x3A, 0);
      return SCSIPASS_CHECK;
   }
   uint32_t reply = 0;
   if (cdb[0] == 0x12 && length != nullptr && *length >= sizeof kFakeOpticalInquiry) {
      memcpy(buffer, kFakeOpticalInquiry, sizeof kFakeOpticalInquiry);
      reply = sizeof kFakeOpticalInquiry;
   }
   if (length != nullptr) {
      *length = reply;
   }
   return SCSIPASS_GOOD;
}

inline const ScsiPassTransport kFakeOpticalTransport = {FakeOptical_Send, nullptr};

inline int
FakeOptical_Open(const char *name, bool, bool, ScsiPassHandle **out)
{
   if (!fakeOptical.opens) {
      return 0;
   }
   ScsiPassHandle *h = ScsiPass_NewHandle(name, &kFakeOpticalTransport, nullptr);
   h->answersEjects = fakeOptical.ejects;
   h->reportsMediaEvents = fakeOptical.events;
   h->mediaPresent = fakeOptical.medium;
   *out = h;
   return SCSIPASS_OPENED;
}
