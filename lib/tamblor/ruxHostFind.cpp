/*
 * ruxHostFind.cpp --
 *
 *    The host's search for its items (RuxHost_FindItems): of the machines
 *    the host services know ("/vm/#<key>/" in their tree), the running
 *    ones (their VM process publishes "poweredOn" in the mounted
 *    "qor/execState/val"). Each found machine is one event
 *    RUX_EVENTTYPE_FIND_ITEM to the job's callback, whose information
 *    handle is a property list with the machine's configuration path
 *    (RUX_PROPERTY_FOUND_ITEM_LOCATION), and one result set of the job
 *    with the same path as RUX_PROPERTY_JOB_RESULT_ITEM_NAME; then the job
 *    completes. The walk runs on the operation engine, which keeps the
 *    events ahead of the completion.
 */
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "tamblor/ruxApi.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxEvent.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxPropertyList.h"
#include "tamblor/ruxTypes.h"
#include "vmdb/vmdb.h"

namespace {

/* The client's own label: no request of the VM process carries it. */
enum : int32_t { RUX_OPCODE_FIND_ITEMS = 13 };

/* The configuration paths of the running machines in the host services' tree. */
RuxError
RuxFindRunning(std::vector<std::string> *paths)
{
   VmdbDb *db = RuxClient_GetDb();
   VmdbCtx *ctx = nullptr;
   if (db == nullptr || Vmdb_AllocCtx(db, &ctx) < 0) {
      return RUX_LOG_ERROR(RUX_E_VMDB);
   }
   RuxError err = RUX_OK;
   char previous[VMDB_PATH_SIZE] = "/vm/#";
   char element[VMDB_PATH_SIZE];
   for (;;) {
      VmdbError r = Vmdb_GetNextSibling(ctx, previous, element);
      if (r == VMDB_S_FALSE) {
         break;
      }
      if (r < 0) {
         /* No machine was ever managed: no array yet. */
         if (paths->empty() && strcmp(previous, "/vm/#") == 0) {
            break;
         }
         err = RUX_LOG_ERROR(RUX_E_VMDB);
         break;
      }
      snprintf(previous, sizeof previous, "%s", element);
      std::string base = element;
      if (!base.empty() && base.back() != '/') {
         base += '/';
      }
      char state[64] = "";
      char cfgPath[VMDB_PATH_SIZE] = "";
      if (Vmdb_Get(ctx, (base + "qor/execState/val").c_str(), state, sizeof state) >= 0 &&
          strcmp(state, "poweredOn") == 0 &&
          Vmdb_Get(ctx, (base + "cfgPath").c_str(), cfgPath, sizeof cfgPath) >= 0 &&
          cfgPath[0] != '\0') {
         paths->push_back(cfgPath);
      }
   }
   Vmdb_FreeCtx(ctx);
   return err;
}

void
RuxFindItemsStart(RuxOp *op)
{
   std::vector<std::string> paths;
   RuxError err = RuxFindRunning(&paths);
   RuxHandleRecord *job = op->job != 0 ? RuxHandle_Lookup(op->job, RUX_HANDLETYPE_JOB, nullptr)
                                       : nullptr;
   for (size_t i = 0; err == RUX_OK && i < paths.size(); i++) {
      RuxHandle item = RUX_INVALID_HANDLE;
      err = RuxPropertyList_Create(&item);
      if (err == RUX_OK) {
         err = ::Rux_SetProperties(item, RUX_PROPERTY_FOUND_ITEM_LOCATION, paths[i].c_str(),
                                   RUX_PROPERTY_NONE);
      }
      if (err == RUX_OK && job != nullptr) {
         /* Each found machine is a result set of its own. */
         if (i > 0) {
            RuxJob_AddResult(op->job, 0, RUX_OK);
         }
         RuxJob_SetResultString(op->job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, paths[i].c_str());
         err = RuxHandle_PostEvent(job, RUX_EVENTTYPE_FIND_ITEM, item);
      }
      if (item != RUX_INVALID_HANDLE) {
         Rux_ReleaseHandle(item);
      }
   }
   Log_Message("Rux: %zu running machine(s) found: %s\n", paths.size(), Rux_GetErrorKind(err));
   RuxOp_Finish(err, op);
}

}  // namespace

/*
 * Only RUX_FIND_RUNNING_VMS is a search of this host; criteria and
 * timeout change nothing (the host services' tree is read at once).
 */
RuxHandle
RuxHost_FindItems(RuxHandle host, int32_t searchType, RuxHandle, int32_t, RuxEventProc callback,
                  void *clientData)
{
   RuxHandle job = RuxJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      return 0;
   }
   if (callback != nullptr &&
       Rux_SubscribeToEvents(job, RUX_EVENTTYPE_FIND_ITEM, callback, clientData) != RUX_OK) {
      RuxJob_FinishOperation(job, 0, RUX_LOG_ERROR(RUX_E_FAIL));
      return job;
   }
   RuxHandleRecord *record = RuxHandle_Lookup(host, RUX_HANDLETYPE_HOST, nullptr);
   RuxError err = RUX_OK;
   if (record == nullptr) {
      err = RUX_E_INVALID_HANDLE;
   } else if (searchType != RUX_FIND_RUNNING_VMS) {
      err = RUX_E_NOT_SUPPORTED;
   } else {
      RuxOp *op = RuxOp_Alloc(RUX_OPCODE_FIND_ITEMS, RuxFindItemsStart, RuxOp_CompleteJob, record,
                              nullptr, job);
      if (op == nullptr) {
         err = RUX_LOG_ERROR(RUX_E_OUT_OF_MEMORY);
      } else {
         RuxHandle_Lock(record);
         RuxOp_Submit(op);
         RuxHandle_Unlock(record);
      }
   }
   if (err != RUX_OK) {
      RuxJob_FinishOperation(job, 0, err);
   }
   return job;
}
