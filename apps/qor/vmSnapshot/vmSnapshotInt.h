/*
 * vmSnapshotInt.h --
 *
 *    What the files of the running machine's snapshot code share among
 *    themselves and no caller outside them needs: the hand-over of a
 *    worker thread's completion to the main loop, the combine's test
 *    hook and the configuration version test.
 */
#pragma once

/*
 * A completion handed from another thread to the main loop. The main
 * thread arms it (a one-shot poll callback on an event of its own); any
 * thread then signals it once, and fn(data) runs on the next turn of the
 * main loop, after which the post is gone. A post that will never be
 * signalled is disarmed on the main thread instead.
 */
struct SnapshotMainPost;
/* NULL when no event or callback could be had. */
SnapshotMainPost *SnapshotPostArm(void (*fn)(void *data), void *data);
void SnapshotPostSignal(SnapshotMainPost *post);
void SnapshotPostDisarm(SnapshotMainPost *post);

/*
 * A function run on the combine's thread at each progress report of a
 * consolidation's combine, after the report was handed to the main loop
 * and before the report's answer (go on or stop) is read: tests hold a
 * combine there; NULL: none. Returns the one it replaced.
 */
typedef void (*SnapshotCombineHook)(void);
SnapshotCombineHook SnapshotConsolidate_SetCombineHook(SnapshotCombineHook hook);
