/*
 * ruxSnapshotReq.cpp --
 *
 *    Snapshot requests of the automation server: take (39), remove one or
 *    several snapshots and consolidate afterwards (15, 172), consolidate
 *    (40), clone the running machine (86), change a snapshot's information
 *    (155), push the most-recently-used list (156), and the rolling tiers
 *    (166-168). The work is the running machine's snapshot operations
 *    (qor/vmSnapshot); this file reads the bodies, translates snapshot
 *    errors and answers.
 *
 *    A take, a removal that consolidates, a consolidation and a clone stay
 *    pending until their completion, which finds the request by id. A
 *    take with memory whose state is still being written when the take
 *    completes keeps its uid in the request (snapshotSlot) and is
 *    answered by RuxServer_AnswerDeferredTake when the write ends.
 */
#include "qor/rux/ruxSnapshotReq.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "misc/mem.h"
#include "qor/monitor/monitor.h"
#include "qor/rux/ruxBody.h"
#include "qor/rux/ruxServerEvents.h"
#include "qor/rux/ruxServerMsg.h"
#include "qor/rux/ruxServerOps.h"
#include "qor/state/checkpoint.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "tamblor/ruxPropList.h"
#include "user/msg.h"

namespace {

/* Event 10: an automatic consolidation starts. */
constexpr uint32_t kEventStartingConsolidate = 10;

// The request's id travels through the snapshot callbacks instead of its pointer, because the
// request can be freed before an operation ends. Completions turn it back with IdOf and look the
// request up again. Going through uintptr_t widens the 32-bit id to pointer size without loss.
void *
IdData(const RuxServerRequest *request)
{
   return reinterpret_cast<void *>((uintptr_t)request->id);
}

// Inverse of IdData. The narrowing cast loses nothing as long as data was made by IdData.
uint32_t
IdOf(void *data)
{
   return (uint32_t)reinterpret_cast<uintptr_t>(data);
}

// Zero is tested before the error is split, so success maps straight to RUX_OK. Otherwise the kind
// and the code both go into the translated error.
RuxError
FromSnapshot(SnapshotError err)
{
   return err == 0 ? RUX_OK : RuxError_FromSnapshot(SnapshotErrorKind(err), SnapshotErrorCode(err));
}

/* Answers the request with body (copied) and the error, and frees it. */
void
FinishWithBody(RuxServerRequest *request, const std::vector<uint8_t> &body, RuxError err)
{
   // A reply body set earlier is dropped first, so an empty body leaves a null pointer together
   // with length 0.
   free(request->replyBody);
   request->replyBody = nullptr;
   request->replyBodyLength = 0;
   if (!body.empty()) {
      request->replyBody = static_cast<uint8_t *>(malloc(body.size()));
      // Without memory for the copy, the caller's error is replaced. The request is still
      // finished, with no body, so it doesn't stay pending.
      if (request->replyBody == nullptr) {
         err = RUX_E_OUT_OF_MEMORY;
      } else {
         memcpy(request->replyBody, body.data(), body.size());
         request->replyBodyLength = (uint32_t)body.size();
      }
   }
   RuxServer_FinishRequest(request, err);
}

// Packs the words back to back, 4 bytes apart: {id, 0} becomes 8 bytes with id at offset 0 and 0
// at offset 4.
std::vector<uint8_t>
WordsBody(std::initializer_list<uint32_t> words)
{
   std::vector<uint8_t> body(words.size() * 4);
   size_t i = 0;
   for (uint32_t w : words) {
      RuxServerMsg_PutU32(body.data(), 4 * i++, w);
   }
   return body;
}

/* A list body {M, the list}; {0} when the list does not serialize (logged). */
std::vector<uint8_t>
ListBodyOrEmpty(const RuxPropList *list)
{
   std::vector<uint8_t> body;
   RuxError err = RuxServer_ListBody(list, &body);
   if (err != RUX_OK) {
      Log_Message("RuxServer: a reply's property list does not serialize (%llu).\n",
                  (unsigned long long)err);
      // M counts the bytes of the list behind it, so a lone 0 word reads as a list of no bytes.
      // The caller's own error value is left alone.
      return WordsBody({0});
   }
   return body;
}

/* The trailing slice of a length word at lengthOffset, right behind it: 10001 outside. */
RuxError
CheckTrailing(const RuxBody &body, uint64_t lengthOffset)
{
   // With lengthOffset 16, the length sits in bytes 16 to 19 and the slice must lie within the
   // body from byte 20 on. A length of 9 with nothing behind it is refused.
   uint32_t length = 0;
   const uint8_t *unused = nullptr;
   RuxError err = RuxBody_GetU32(body, lengthOffset, &length);
   if (err == RUX_OK) {
      // Only the range matters here; the bytes found are ignored. The 64-bit offset keeps the
      // addition from wrapping.
      err = RuxBody_GetSlice(body, lengthOffset + 4, length, &unused);
   }
   return err;
}

void
OnTakenFn(void *data, SnapshotError err, uint32_t uid)
{
   RuxServer_OnSnapshotTaken(IdOf(data), err, uid);
}

// The result is true whether or not the request still exists, so a closed connection does not
// change what the running consolidation gets back.
bool
OnConsolidateProgressFn(void *data, int percent)
{
   RuxServer_OnConsolidateProgress(IdOf(data), percent);
   return true;
}

void
OnConsolidateDoneFn(void *data, SnapshotError err)
{
   RuxServer_OnConsolidateDone(IdOf(data), err);
}

// The two arrays are handed on together with their ownership; RuxServer_OnCloneDone frees them.
void
OnCloneDoneFn(void *data, SnapshotError err, uint32_t uid, int count, char **paths, char **names)
{
   RuxServer_OnCloneDone(IdOf(data), err, uid, count, paths, names);
}

// Shared by the explicit consolidation and by a removal that consolidates. Both callbacks get the
// same id, and the request remains pending until OnConsolidateDoneFn answers it.
void
BeginConsolidate(RuxServerRequest *request)
{
   Snapshot_BeginConsolidate(OnConsolidateProgressFn, IdData(request), OnConsolidateDoneFn,
                             IdData(request));
}

/* Whether the machine still writes a take's memory state (a deferred save). */
bool
MemoryStillSaving(void)
{
   // A machine without a checkpoint context counts as having nothing left to write, so its take is
   // answered at once.
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   return ctx != nullptr && ctx->deferredCount > 0;
}

}  // namespace

/* ---- take ---- */

RuxError
RuxServer_TakeSnapshot(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   // Body layout: options word at 0, stop byte at 4, memory byte at 5, name length at 6,
   // description length at 10, name at 14, then the description and an optional word. The words
   // are not aligned, so they are read by offset.
   RuxBody body = RuxBody_Of(request->message);
   uint32_t options = 0;
   uint8_t stop = 0;
   uint8_t memory = 0;
   uint32_t nameLength = 0;
   uint32_t descLength = 0;
   const char *name = nullptr;
   const char *description = nullptr;
   RuxError err = RuxBody_GetU32(body, 0, &options);
   if (err == RUX_OK) {
      err = RuxBody_GetU8(body, 4, &stop);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetU8(body, 5, &memory);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 6, &nameLength);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 10, &descLength);
   }
   if (err == RUX_OK) {
      // The lengths on the wire leave out the NUL, hence the + 1. It is added in 64 bits: in 32
      // bits a length of 0xFFFFFFFF would wrap to 0 and pass the check.
      err = RuxBody_GetCountedText(body, 14, (uint64_t)nameLength + 1, &name);
   }
   // The 15 is the 14 fixed bytes plus the name's NUL. For "abc" and "de" the description starts
   // at 18, and the optional word would start at 18 + 2 + 1 = 21.
   uint64_t descOffset = 15 + (uint64_t)nameLength;
   if (err == RUX_OK) {
      err = RuxBody_GetCountedText(body, descOffset, (uint64_t)descLength + 1, &description);
   }
   if (err != RUX_OK) {
      return err;
   }
   uint32_t callerValue = 0;
   uint64_t valueOffset = descOffset + (uint64_t)descLength + 1;
   // A body that ends before this word is still valid and leaves callerValue 0. In the example
   // above, the word is read from 25 bytes upward.
   if (body.length >= valueOffset + 4) {
      (void)RuxBody_GetU32(body, valueOffset, &callerValue);
   }

   uint32_t flags = (stop != 0 ? (uint32_t)VMSNAP_TAKE_STOP_AFTER : 0u) |
                    (memory != 0 ? (uint32_t)VMSNAP_TAKE_MEMORY : 0u);
   if ((options & RUX_SNAPSHOT_TAKE_SESSION_BASE) != 0) {
      // Checked before the take begins, so a refusal changes nothing and the error can simply be
      // returned for the dispatcher to answer.
      if (Monitor_IsRecording()) {
         return RUX_E_NOT_ALLOWED_DURING_VM_RECORDING;
      }
      flags |= VMSNAP_TAKE_SESSION_BASE;
   }
   Log_Message("RuxServer: taking snapshot \"%s\" (flags 0x%x) for request %u.\n", name, flags,
               request->id);
   // Both fields must be set before the take begins, because its completion reads powerOpMark to
   // decide whether to wait for memory. A snapshotSlot of -1 means that no uid is waiting.
   request->state.powerOpMark = memory;
   request->state.snapshotSlot = -1;
   Snapshot_BeginTake(name, description, flags, callerValue, OnTakenFn, IdData(request));
   // RUX_OK here means started, not answered. The reply comes from RuxServer_OnSnapshotTaken or,
   // for a deferred memory write, from RuxServer_AnswerDeferredTake.
   return RUX_OK;
}

void
RuxServer_OnSnapshotTaken(uint32_t id, SnapshotError err, uint32_t uid)
{
   // Pending messages are reset before the lookup, so this happens even when the request is gone.
   if (Msg_HasPending()) {
      Msg_Reset(true);
   }
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: snapshot %u taken for request %u, which is gone.\n", uid, id);
      return;
   }
   // The answer waits only if the client asked for memory, the take succeeded and a deferred write
   // is open. A failed take is answered at once, since no later event would belong to it.
   if (request->state.powerOpMark != 0 && err == 0 && MemoryStillSaving()) {
      Log_Message("RuxServer: snapshot %u waits for its memory state.\n", uid);
      // Storing the uid is what makes RuxServer_AnswerDeferredTake find this request. It stays in
      // the pending list without a reply until then.
      request->state.snapshotSlot = (int32_t)uid;
      return;
   }
   RuxServer_AnswerSnapshotTaken(id, FromSnapshot(err), SnapshotErrorKind(err), uid);
}

void
RuxServer_AnswerSnapshotTaken(uint32_t id, RuxError error, uint32_t kind, uint32_t uid)
{
   RuxServerRequest *request = nullptr;
   // Looked up again by id, because the deferred path gets here after releasing the server lock,
   // and the request may have gone in between.
   if (!RuxServer_FindRequest(id, &request)) {
      return;
   }
   RuxServer_SendSnapshotEvent(request->connection);
   uint8_t body[4];
   RuxServerMsg_PutU32(body, 0, uid);
   // The 64-bit error goes out as its low and then its high word, with the snapshot library's kind
   // as a separate value. The reply is sent directly, without RuxServer_FinishRequest, so the
   // request has to be freed here as well.
   RuxServer_SendReply(request->connection, request->message, sizeof body, body, (uint32_t)error,
                       (uint32_t)(error >> 32), kind, 0);
   RuxServer_FreeRequest(request);
}

void
RuxServer_AnswerDeferredTake(bool saved)
{
   // The lock covers the walk and the copying of id and uid. After the unlock only the copies are
   // used, and found is merely compared with null, because the request it points to may be freed
   // by then.
   RuxServer_Lock();
   RuxServerRequest *found = nullptr;
   RuxServer_ForEachPending([&](RuxServerRequest *r) {
      // The word at offset 23 of the message is the opcode. Other requests are passed over, since
      // snapshotSlot is given its meaning by the take handler.
      if (RuxServerMsg_GetU32(r->message, 23) == 39 && r->state.snapshotSlot != -1) {
         found = r;   /* newest first: the last one seen is the oldest */
      }
   });
   uint32_t id = found != nullptr ? found->id : 0;
   uint32_t uid = found != nullptr ? (uint32_t)found->state.snapshotSlot : 0;
   RuxServer_Unlock();
   if (found == nullptr) {
      return;
   }
   Log_Message("RuxServer: the memory state of snapshot %u %s.\n", uid,
               saved ? "is written" : "failed");
   // A kind of 0 is passed because a failure at this stage comes from the checkpoint write and not
   // from a snapshot operation. The uid is reported either way.
   RuxServer_AnswerSnapshotTaken(id, saved ? RUX_OK : RUX_E_SNAPSHOT_CHECKPOINT, 0, uid);
}

/* ---- remove and consolidate ---- */

RuxError
RuxServer_RemoveSnapshotIds(RuxServerRequest *request, uint32_t options, const uint32_t *uids,
                            int count)
{
   // Only the children bit is translated for the library; the consolidation bit is handled below.
   // Options 3 therefore deletes the children too and then answers without consolidating.
   SnapshotError serr = SnapshotRequest_Delete(
      uids, count,
      (options & RUX_SNAPSHOT_REMOVE_CHILDREN) != 0 ? (uint32_t)VMSNAP_DELETE_WITH_CHILDREN : 0u);
   // Returning before any event is sent leaves the request untouched, so the dispatcher can answer
   // it with the error.
   if (serr != 0) {
      return FromSnapshot(serr);
   }
   RuxServer_SendSnapshotEvent(request->connection);
   // The order is visible to the client: snapshot event, event 10, progress events, then the
   // reply. Event 10 must go out before the consolidation begins, or progress could overtake it.
   if ((options & RUX_SNAPSHOT_REMOVE_NO_AUTOCONSOLIDATE) == 0) {
      RuxServer_SendEvent(request->connection, request->message, kEventStartingConsolidate);
      BeginConsolidate(request);
      return RUX_OK;
   }
   // This finishes and frees the request, so nothing may use it afterwards. Both branches return
   // RUX_OK, although in the one above the request is still pending.
   RuxServer_FinishRequest(request, RUX_OK);
   return RUX_OK;
}

RuxError
RuxServer_RemoveSnapshot(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   // Body: the options word, then the uid.
   RuxBody body = RuxBody_Of(request->message);
   uint32_t options = 0;
   uint32_t uid = 0;
   RuxError err = RuxBody_GetU32(body, 0, &options);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 4, &uid);
   }
   if (err != RUX_OK) {
      return err;
   }
   Log_Message("RuxServer: removing snapshot %u (options 0x%x).\n", uid, options);
   return RuxServer_RemoveSnapshotIds(request, options, &uid, 1);
}

RuxError
RuxServer_RemoveSnapshots(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t options = 0;
   uint32_t count = 0;
   // A body too short for these two words gives the header error here, while the single removal
   // passes on the error of the body reader.
   if (RuxBody_GetU32(body, 0, &options) != RUX_OK || RuxBody_GetU32(body, 4, &count) != RUX_OK) {
      return RUX_E_INVALID_MESSAGE_HEADER;
   }
   if (count < 1) {
      return RUX_E_INVALID_ARG;
   }
   const uint8_t *bytes = nullptr;
   // The size is computed in 64 bits. A count of 0x40000000 times 4 would be 0 in 32 bits, and the
   // check would accept a body without those uids.
   RuxError err = RuxBody_GetSlice(body, 8, 4 * (uint64_t)count, &bytes);
   if (err != RUX_OK) {
      return err;
   }
   // Allocated only after the slice check, so the count is already bounded by the bytes that
   // really arrived.
   std::vector<uint32_t> uids(count);
   for (uint32_t i = 0; i < count; i++) {
      uids[i] = RuxServerMsg_GetU32(bytes, 4 * (size_t)i);
   }
   Log_Message("RuxServer: removing %u snapshots (options 0x%x).\n", count, options);
   return RuxServer_RemoveSnapshotIds(request, options, uids.data(), (int)count);
}

RuxError
RuxServer_Consolidate(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   // No body is read. The reply is sent by RuxServer_OnConsolidateDone.
   Log_Message("RuxServer: consolidating for request %u.\n", request->id);
   BeginConsolidate(request);
   return RUX_OK;
}

void
RuxServer_OnConsolidateProgress(uint32_t id, int percent)
{
   RuxServerRequest *request = nullptr;
   if (RuxServer_FindRequest(id, &request)) {
      // The percentage is widened with its sign and sent as low and high word, against a total of
      // 100 and 0. 50 goes out as 50 and 0.
      int64_t value = percent;
      RuxServer_SendProgressEvent(request->connection, request->message, 100, 0, (uint32_t)value,
                                  (uint32_t)((uint64_t)value >> 32));
   }
}

void
RuxServer_OnConsolidateDone(uint32_t id, SnapshotError err)
{
   // Translated before the lookup, so the log can still name the result when the request is gone.
   RuxError error = FromSnapshot(err);
   RuxServerRequest *request = nullptr;
   if (!RuxServer_FindRequest(id, &request)) {
      Log_Message("RuxServer: consolidation ended (%llu) for request %u, which is gone.\n",
                  (unsigned long long)error, id);
      return;
   }
   // The event is sent after a failed consolidation too, and always before the reply, because
   // finishing frees the request.
   RuxServer_SendSnapshotEvent(request->connection);
   RuxServer_FinishRequest(request, error);
}

/* ---- clone ---- */

RuxError
RuxServer_CloneVM(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint8_t markClones = 0;
   uint32_t pathLength = 0;
   const char *path = nullptr;
   const char *second = nullptr;
   // The flag is at 4, the path length at 5 and the path at 13. The words at 0 and 9 are not
   // examined.
   RuxError err = RuxBody_GetU8(body, 4, &markClones);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 5, &pathLength);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetCountedText(body, 13, (uint64_t)pathLength + 1, &path);
   }
   if (err == RUX_OK) {
      // The second text begins behind the path's NUL, at 13 + length + 1. It has no length word
      // and must end with a NUL inside the body.
      err = RuxBody_GetText(body, 14 + (uint64_t)pathLength, &second, nullptr);
   }
   if (err != RUX_OK) {
      return err;
   }
   // Arrays of one entry on the heap. They hold copies of the texts, so they outlive the request
   // if it goes away before the clone ends. RuxServer_OnCloneDone releases them.
   char **paths = static_cast<char **>(MEM_CALLOC_OR_DIE(1, sizeof(char *)));
   char **names = static_cast<char **>(MEM_CALLOC_OR_DIE(1, sizeof(char *)));
   paths[0] = MEM_STRDUP_OR_DIE(path);
   names[0] = MEM_STRDUP_OR_DIE(second);
   Log_Message("RuxServer: cloning the machine to \"%s\".\n", path);
   Snapshot_BeginClone(1, paths, names, markClones != 0, OnCloneDoneFn, IdData(request));
   return RUX_OK;
}

void
RuxServer_OnCloneDone(uint32_t id, SnapshotError err, uint32_t uid, int count, char **paths,
                      char **names)
{
   Log_Message("RuxServer: clone of snapshot %u ended (kind %u).\n", uid, SnapshotErrorKind(err));
   RuxServerRequest *request = nullptr;
   if (RuxServer_FindRequest(id, &request)) {
      // Every failure becomes the same error for the client; the actual kind appears only in the
      // log line above.
      RuxServer_FinishRequest(request, err != 0 ? RUX_E_SNAPSHOT_INVAL : RUX_OK);
   }
   // Outside the lookup on purpose: the arrays belong to this function even when there is no
   // request left to answer.
   for (int i = 0; i < count; i++) {
      free(paths != nullptr ? paths[i] : nullptr);
      free(names != nullptr ? names[i] : nullptr);
   }
   free(paths);
   free(names);
}

/* ---- snapshot information and the MRU list ---- */

RuxError
RuxServer_SetSnapshotInfo(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t words[7] = {};   /* uid, further value, K, L1, L2, reserved, L3 */
   RuxError err = RUX_OK;
   for (int i = 0; i < 7 && err == RUX_OK; i++) {
      // Stops at the first word that is missing. The seven words take 28 bytes, which is why the
      // texts start at offset 28.
      err = RuxBody_GetU32(body, 4 * (uint64_t)i, &words[i]);
   }
   if (err != RUX_OK) {
      return err;
   }
   uint32_t uid = words[0];
   int32_t count = (int32_t)words[2];
   // The lengths are held in 64 bits so that the sums used as offsets below cannot wrap.
   uint64_t nameLength = words[3];
   uint64_t descLength = words[4];
   uint64_t arrayLength = words[6];
   if (words[5] != 0) {
      return RUX_E_NOT_SUPPORTED;
   }
   const char *name = nullptr;
   const char *description = nullptr;
   const uint8_t *array = nullptr;
   // These lengths include the NUL, unlike those of a take: "new" is sent with length 4. A length
   // of 0 leaves the pointer null, and the stored text then stays as it is.
   if (nameLength > 0) {
      err = RuxBody_GetCountedText(body, 28, nameLength, &name);
   }
   if (err == RUX_OK && descLength > 0) {
      err = RuxBody_GetCountedText(body, 28 + nameLength, descLength, &description);
   }
   if (err == RUX_OK) {
      err = RuxBody_GetSlice(body, 28 + nameLength + descLength, arrayLength, &array);
   }
   // The length is in bytes and the count in words, so 4 bytes with a count of 2 are refused.
   // Without an array the count is not checked, and -1 may be passed on.
   if (err == RUX_OK && arrayLength > 0 && (count < 0 || (uint64_t)count != arrayLength / 4)) {
      err = RUX_E_INVALID_MESSAGE_BODY;
   }
   if (err != RUX_OK) {
      return err;
   }
   // Sized by the count only when an array is present; a negative count has been refused by then.
   std::vector<uint32_t> values(arrayLength > 0 ? (size_t)count : 0);
   for (size_t i = 0; i < values.size(); i++) {
      values[i] = RuxServerMsg_GetU32(array, 4 * i);
   }
   SnapshotError serr = SnapshotRequest_SetInfo(uid, name, description, words[1], count,
                                                values.empty() ? nullptr : values.data());
   if (serr != 0) {
      return FromSnapshot(serr);
   }
   RuxPropList list;
   RuxPropList_Init(&list);
   // The change has already been made at this point. If the texts cannot be read back, the client
   // gets an empty list and still RUX_OK.
   std::vector<uint8_t> reply = WordsBody({0});
   if (RuxServer_ReadSnapshotTexts(&list) == RUX_OK) {
      reply = ListBodyOrEmpty(&list);
   }
   RuxPropList_Free(&list);
   FinishWithBody(request, reply, RUX_OK);
   return RUX_OK;
}

RuxError
RuxServer_PushSnapshotMRU(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t uid = 0;
   uint32_t maximum = 0;
   RuxError err = RuxBody_GetU32(body, 0, &uid);
   if (err == RUX_OK) {
      err = RuxBody_GetU32(body, 4, &maximum);
   }
   if (err != RUX_OK) {
      return err;
   }
   // The maximum is passed on unchecked by this handler, and both outcomes go back as the return
   // value.
   return FromSnapshot(SnapshotRequest_PushMRU(uid, (int)maximum));
}

/* ---- rolling tiers ---- */

RuxError
RuxServer_AddRollingTier(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t words[4] = {};   /* mode bits, interval, maximum, client flags */
   RuxError err = RUX_OK;
   for (int i = 0; i < 4 && err == RUX_OK; i++) {
      err = RuxBody_GetU32(body, 4 * (uint64_t)i, &words[i]);
   }
   if (err == RUX_OK) {
      // Checked before the tier is added, so a body with a wrong trailing length leaves the tiers
      // unchanged.
      err = CheckTrailing(body, 16);
   }
   uint32_t id = 0;
   if (err == RUX_OK) {
      uint32_t mode = words[0];
      // Mode bits 1, 2 and 4 become the three flags. Mode 5 sets the first and the third, and
      // RuxServer_ListRollingTiers reports it as 5 again.
      err = FromSnapshot(RollingTier_Add(nullptr, nullptr, (int32_t)words[1], 0, 0,
                                         (int32_t)words[2], words[3], (mode & 1) != 0,
                                         (mode & 2) != 0, (mode & 4) != 0, &id));
      if (err != RUX_OK) {
         id = 0;
      }
   }
   // Errors are answered here as well, with an id of 0 in the body. The request is freed by this
   // call, so the handler returns RUX_OK and leaves the dispatcher nothing to answer.
   FinishWithBody(request, WordsBody({id, 0}), err);
   return RUX_OK;
}

RuxError
RuxServer_RemoveRollingTier(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   RuxBody body = RuxBody_Of(request->message);
   uint32_t id = 0;
   // The id is the second word; the first is not examined.
   RuxError err = RuxBody_GetU32(body, 4, &id);
   if (err == RUX_OK) {
      err = CheckTrailing(body, 8);
   }
   if (err == RUX_OK) {
      err = FromSnapshot(RollingTier_Remove(id));
   }
   FinishWithBody(request, WordsBody({0}), err);
   return RUX_OK;
}

RuxError
RuxServer_ListRollingTiers(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   // The trailing length follows an unexamined first word. The list is not fetched when it does
   // not fit.
   RuxError err = CheckTrailing(RuxBody_Of(request->message), 4);
   // Start values for the free call at the end, which is also reached when the list was never
   // fetched.
   SnapshotRollingTier *tiers = nullptr;
   int count = 0;
   if (err == RUX_OK) {
      err = FromSnapshot(RollingTier_List(&tiers, &count));
   }
   std::vector<uint8_t> reply = WordsBody({0});
   if (err == RUX_OK) {
      RuxPropList list;
      RuxPropList_Init(&list);
      (void)RuxPropList_SetInt(&list, RUX_PROPERTY_ROLLINGTIER_COUNT, count);
      for (int i = 0; i < count; i++) {
         const SnapshotRollingTier &t = tiers[i];
         // The last value rebuilds the mode bits of the add request: a recording and live tier
         // gives 1 + 4 = 5.
         const int32_t values[5][2] = {
            {RUX_PROPERTY_ROLLINGTIER_UID, (int32_t)t.uid},
            {RUX_PROPERTY_ROLLINGTIER_INTERVAL, t.interval},
            {RUX_PROPERTY_ROLLINGTIER_MAXIMUM, t.maximum},
            {RUX_PROPERTY_ROLLINGTIER_CLIENTFLAGS, (int32_t)t.clientFlags},
            {RUX_PROPERTY_ROLLINGTIER_OPTIONS,
             (t.recording ? 1 : 0) | (t.replaying ? 2 : 0) | (t.live ? 4 : 0)},
         };
         for (const auto &v : values) {
            RuxPropEntry *entry = nullptr;
            // The five ids repeat for every tier, so an entry is added each time and a reader
            // groups them by order. One that cannot be added is left out, and the rest still goes
            // out.
            if (RuxPropList_AddEntry(&list, v[0], RUX_PROPERTYTYPE_INTEGER, &entry) == RUX_OK) {
               entry->value.intValue = v[1];
            }
         }
      }
      // The list is serialized into its own buffer before it is freed.
      reply = ListBodyOrEmpty(&list);
      RuxPropList_Free(&list);
   }
   Snapshot_FreeRollingTiers(tiers, count);
   FinishWithBody(request, reply, err);
   return RUX_OK;
}
