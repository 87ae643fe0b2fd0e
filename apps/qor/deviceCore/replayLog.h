/*
 * replayLog.h --
 *
 *    The devices' record/replay log, on the recorder table of qor/monitor/monitor.h.
 *    While the machine records (mode bit 2) a device writes each value the
 *    host decided as an entry of one of its streams; while it replays (bit
 *    4) it reads the same value back from the stream. An entry is the
 *    recorder's 32-byte header (its first word the entry's total size)
 *    followed by the device's payload. A replayed entry of another size
 *    than the device expects is reported with ReplayLog_Mismatch and the
 *    device keeps its own value.
 *
 *    Asynchronous work (host input, completions, timer decisions) is
 *    posted as a replay event: its handler runs later on the device
 *    thread and, while recording, first logs itself (ReplayEvent_Log).
 *    While replaying, posted events are dropped: the recorded ones are
 *    delivered at their recorded positions (the recorder decides which
 *    event is due before each entry the devices read, and at every turn
 *    of the event pump).
 *
 *    Entries and events ride as recorder entries of the kinds below; the
 *    stream is the recorder's module handle. An event entry's payload is
 *    the event's number (its creation order) and the two argument words.
 *
 *    Streams and events are created and used on the device thread;
 *    ReplayEvent_Post may be called from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum {
   REPLAYLOG_KIND_ENTRY = 16,
   REPLAYLOG_KIND_EVENT = 17,
   REPLAYLOG_HEADER = 32,
   REPLAYLOG_NO_STREAM = 0xFFFF,
   REPLAYLOG_MAX_STREAMS = 128,
   REPLAYLOG_MODE_STOP_READING = 0x20,
};

bool ReplayLog_IsRecording(void);
bool ReplayLog_IsReplaying(void);

/*
 * Registers the stream of name with the recorder: its number, or
 * REPLAYLOG_NO_STREAM when the recorder refuses it.
 */
uint16_t ReplayLog_RegisterStream(const char *name);
/* A stream of one entry type, opened where it is first needed (ReplayLog_RegisterStream). */
uint16_t ReplayLog_OpenStream(const char *name);
void ReplayLog_CloseStream(uint16_t stream);

/* Starts one entry's step (it delivers the replay events that are due first). */
void ReplayLog_Begin(void);
/*
 * The entry of size bytes (header included): zero-filled for writing
 * while recording, the replayed entry while replaying. NULL when neither
 * records nor replays, when the stream has no entry left, or when the
 * replayed entry has another size (ReplayLog_Mismatch was called).
 */
uint8_t *ReplayLog_Entry(uint16_t stream, uint32_t size, uint32_t flag);
/*
 * While replaying: the stream's next entry whatever its size (header
 * included), valid until the next read; NULL when none is left or the
 * machine does not replay. For streams whose entries vary in size.
 */
const uint8_t *ReplayLog_NextEntry(uint16_t stream, size_t *size);
/* Ends the entry: writes it while recording. */
void ReplayLog_EndEntry(uint8_t *entry, uint32_t flag);
/*
 * The usual step for one value: records *value (recording) or replaces it
 * with the replayed one (replaying, when the entry fits); true when the
 * value went to or came from the log.
 */
bool ReplayLog_Value(uint16_t stream, void *value, uint32_t length);

/* A replayed entry's size differs from the device's: logged and counted. */
void ReplayLog_Mismatch(void);
uint32_t ReplayLog_MismatchCount(void);

/* ---- replay events ---- */

struct ReplayEvent;
struct ReplayEventRecord {
   uint32_t argLow;
   uint32_t argHigh;
};
/* The token a handler passes to ReplayEvent_Log. */
typedef void *ReplayToken;
typedef void (*ReplayEventHandler)(ReplayToken token, const ReplayEventRecord *record,
                                   void *context);

ReplayEvent *ReplayEvent_Create(const char *name);
void ReplayEvent_SetHandler(ReplayEvent *event, ReplayEventHandler handler, void *context);
void ReplayEvent_Post(ReplayEvent *event, uint32_t argLow, uint32_t argHigh);
/* The handler's first step while recording: the event enters the log. */
void ReplayEvent_Log(ReplayToken token, uint32_t argLow, uint32_t argHigh, uint32_t one);
void ReplayEvent_Destroy(ReplayEvent *event);

/* Runs the posted events (recording or live) and, while replaying, the due ones. */
void ReplayEvent_Pump(void);

/* Forgets every stream and event (power-off; tests). */
void ReplayLog_ResetAll(void);
