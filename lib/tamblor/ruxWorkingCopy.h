/*
 * ruxWorkingCopy.h --
 *
 *    Working copies: changes to a handle (a virtual machine, a device, a
 *    device backing, a team) are made on a second handle of the same type
 *    that starts as a copy of the base's own properties, XML document and
 *    VMDB position, collects its VMDB changes in an open transaction, and
 *    is committed back to the base or discarded. A base has at most one
 *    exclusive working copy; shared copies are read-only views that block
 *    nobody.
 *
 *    Edit states of a working copy and the calls that move them (the
 *    commit machine runs under the copy's lock; its steps that touch the
 *    base also take the base's lock; a step that stops is resumed by the
 *    type or provider through RuxHandle_CommitStep or the commit sub-job):
 *
 *       Create/Link --> 1 open --RuxHandle_CommitWorkingCopy--> 2 requested
 *       2 --begin-commit slot 18 (may wait)--------------------> 3
 *       3 --provider slot 40 of a VM (stops)-------------------> 5
 *       5 --provider slot 39 of a VM (stops)-------------------> 4
 *       4 --document copied back, base-committed slot 14 (may wait)--> 6
 *       6 --base document saved, finish-commit slot 19 (stops)--> 7
 *       7 --working-copy-finished slot 16----------------------> 0 done
 *       any state --a step's error-----------------------------> 0 done
 *       1 --RuxHandle_DiscardWorkingCopy-----------------------> closed
 *
 *    Reaching 0 completes the commit job once, with the base's handle and
 *    the error, and cuts the links between the copy and its base.
 */
#pragma once

#include "tamblor/ruxHandle.h"

/* Edit states of a working copy (RuxHandleRecord::editState). */
enum : int32_t {
   RUX_EDITSTATE_NONE = 0,
   RUX_EDITSTATE_OPEN = 1,
   RUX_EDITSTATE_COMMIT_REQUESTED = 2,
   RUX_EDITSTATE_TYPE_STEP_DONE = 3,
   RUX_EDITSTATE_COPYING_BACK = 4,
   RUX_EDITSTATE_PROVIDER_STEP = 5,
   RUX_EDITSTATE_SAVING_BASE = 6,
   RUX_EDITSTATE_FINISHING = 7,
};

/*
 * A new working copy of base in *out (with a reference for the caller).
 * shared: a read-only view on the base's document that does not block
 * other copies. arg goes to the type's prepare slot; lockSource (may be
 * NULL) is the record whose lock the copy shares. 3 bad arguments, 7005
 * the base is a working copy, 7003 the base already has an exclusive copy
 * or is being committed, 1001 the type has no working copies, 1002 no
 * handle free, 16 VMDB failure; the document check's or the prepare
 * slot's error.
 */
RuxError RuxHandle_CreateWorkingCopy(RuxHandle base, bool shared, void *arg,
                                     RuxHandleRecord *lockSource, RuxHandle *out);

/*
 * Marks an existing handle as a working copy of base (0: of nothing).
 * 3 invalid handles, 7003 an exclusive copy of a base that has one.
 */
RuxError RuxHandle_LinkWorkingCopy(RuxHandle base, RuxHandle copy, bool shared);

/*
 * Starts the commit of a working copy: a job (with the callback
 * subscribed) that completes when the commit ends, or 0 when no job can
 * be made. Refusals complete the job at once: 3 invalid handle, 1 a
 * shared copy, 7004 not an open working copy, 1001 no working copies for
 * the type, the base document check's error (the document's path then is
 * the job's property 3045).
 */
RuxHandle RuxHandle_CommitWorkingCopy(RuxHandle copy, RuxEventProc callback, void *clientData);

/*
 * Advances the commit of the copy from its edit state, or ends it with a
 * non-zero error. Takes the copy's lock; callers may hold it. Types and
 * providers call it to resume a step that stopped.
 */
void RuxHandle_CommitStep(RuxHandleRecord *copy, RuxError error);

/*
 * Makes the copy's commit sub-job when it has none: a job whose
 * completion resumes the commit (with the job's error, so that a failed
 * asynchronous step ends it). Each completion uses up the sub-job; the
 * next stop asks for a new one. 0, or the job layer's error.
 */
RuxError RuxHandle_PrepareCommitSubJob(RuxHandleRecord *copy);

/*
 * Discards a working copy: its open transaction is dropped, its metadata
 * container discarded, its base unblocked and the copy closed. 3 invalid
 * handle, 7004 not a working copy, 16 the transaction could not be
 * ended (the discard still completes), the provider's discard error.
 */
RuxError RuxHandle_DiscardWorkingCopy(RuxHandle copy);
