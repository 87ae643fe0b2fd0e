/*
 * guestJobs.cpp --
 *
 *    The copies of host files into the guest and the pre-debug command
 *    lines of a session start (guestJobs.h). A copy is a directory check,
 *    perhaps a directory creation, then the copy, each an automation job
 *    whose callback starts the next; a command line is one program run in
 *    the guest. A run of a cancelled start drops itself at its next step.
 */
#include "halden/guestJobs.h"

#include "halden/connect.h"
#include "halden/haldenResource.h"
#include "halden/sessionStart.h"
#include "halden/utils.h"
#include "platform/platFile.h"

namespace {

void OnGuestDirChecked(RuxHandle job, int type, RuxHandle info, void *clientData);
void OnGuestDirCreated(RuxHandle job, int type, RuxHandle info, void *clientData);
void OnFileCopied(RuxHandle job, int type, RuxHandle info, void *clientData);
void OnCommandLineDone(RuxHandle job, int type, RuxHandle info, void *clientData);

std::string
Utf8(const std::u16string &text)
{
   return PlatCom_BstrToUtf8(text.c_str());
}

/* Ends the copy run: its record goes to the UI thread. */
void
EndCopies(CopyFilesJob *job)
{
   if (!Session_Relay(CGhostWin::WM_RELAY_FILES_COPIED, &OnFilesCopied, job)) {
      delete job;
   }
}

/* A failed step of the copy run: its box, the error flag, the end of the run. */
void
FailCopies(CopyFilesJob *job, const std::u16string &text)
{
   Session_ErrorBox(job->connect, text);
   job->error = true;
   EndCopies(job);
}

/* Advances the cursor and copies the pair it passed. */
void
StartCopy(CopyFilesJob *job)
{
   const auto &pair = job->pairs[job->cursor++];
   (void)(RuxVM_CopyFileFromHostToGuest(job->vm, Utf8(pair.first).c_str(),
                                                   Utf8(pair.second).c_str(), 0, RUX_INVALID_HANDLE,
                                                   &OnFileCopied, job));
}

void
OnGuestDirChecked(RuxHandle rjob, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{rjob};   /* the callback releases its job */
   auto *job = static_cast<CopyFilesJob *>(clientData);
   int32_t exists = 0;
   RuxError error = RuxJob_Wait(rjob, HALDEN_PROPERTY_GUEST_OBJECT_EXISTS, &exists, RUX_PROPERTY_NONE);
   if (error != 0) {
      FailCopies(job, FormatResourceString(272, {job->guestDir}) + u" " +
                         TextFromUtf8(Rux_GetErrorText(error, nullptr)));
   } else if (exists != 0) {
      StartCopy(job);
   } else {
      (void)(RuxVM_CreateDirectoryInGuest(job->vm, Utf8(job->guestDir).c_str(),
                                                     RUX_INVALID_HANDLE, &OnGuestDirCreated, job));
   }
}

void
OnGuestDirCreated(RuxHandle rjob, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{rjob};   /* the callback releases its job */
   auto *job = static_cast<CopyFilesJob *>(clientData);
   if (RuxJob_GetError(rjob) != 0) {
      FailCopies(job, FormatResourceString(271, {job->guestDir}));
   } else {
      StartCopy(job);
   }
}

void
OnFileCopied(RuxHandle rjob, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{rjob};   /* the callback releases its job */
   auto *job = static_cast<CopyFilesJob *>(clientData);
   if (!Session_IsCurrent(job->generation)) {
      delete job;
      return;
   }
   RuxError error = RuxJob_GetError(rjob);
   if (error != 0) {
      FailCopies(job, Session_AutomationText(221, error));
   } else {
      CopyNextFile(job);
   }
}

void
OnCommandLineDone(RuxHandle rjob, int type, RuxHandle, void *clientData)
{
   if (type != RUX_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   Session_JobHolder held{rjob};   /* the callback releases its job */
   auto *job = static_cast<CommandLineJob *>(clientData);
   if (!HALDEN_CHECK_AS(job != nullptr && job->connect != nullptr, "pJob")) {
      delete job;
      return;
   }
   CConnect *connect = job->connect;
   bool current = Session_IsCurrent(job->generation);
   {
      std::lock_guard<std::mutex> guard(connect->m_targetLock);
      current = current && connect->m_targetProcess != nullptr;
   }
   if (!current) {
      delete job;
      return;
   }
   RuxError error = RuxJob_GetError(rjob);
   if (error == 0) {
      job->lines.erase(job->lines.begin());
      RunNextCommandLine(job);
      return;
   }
   Session_ErrorBox(connect, Session_AutomationText(223, error));
   delete job;
   {
      std::lock_guard<std::mutex> guard(connect->m_targetLock);
      if (connect->m_targetProcess != nullptr) {
         connect->m_targetProcess->m_sessionKind = 0;
      }
   }
   Session_PostCancel(Session_NewContext(connect, START_MODE_DEBUG));
}

}  // namespace

void
CopyNextFile(CopyFilesJob *job)
{
   if (job->cursor >= job->pairs.size()) {
      EndCopies(job);
      return;
   }
   auto &pair = job->pairs[job->cursor];
   Session_Line(FormatResourceString(220, {pair.first, pair.second}));
   uint32_t attributes = PlatFile_GetAttributes(Utf8(pair.first).c_str());
   if (attributes == PLAT_INVALID_FILE_ATTRIBUTES) {
      FailCopies(job, FormatResourceString(311, {pair.first}));
      return;
   }
   bool isFile = (attributes & 0x10) == 0;
   if (isFile && !pair.second.empty() && (pair.second.back() == u'\\' || pair.second.back() == u'/')) {
      size_t cut = pair.first.find_last_of(u"\\/");
      pair.second += cut == std::u16string::npos ? pair.first : pair.first.substr(cut + 1);
   }
   size_t cut = pair.second.find_last_of(u"\\/");
   job->guestDir = cut == std::u16string::npos ? u"" : pair.second.substr(0, cut);
   (void)(RuxVM_DirectoryExistsInGuest(job->vm, Utf8(job->guestDir).c_str(),
                                                  &OnGuestDirChecked, job));
}

void
OnFilesCopied(void *argument)
{
   auto *job = static_cast<CopyFilesJob *>(argument);
   if (!HALDEN_CHECK_AS(job != nullptr, "pJob")) {
      return;
   }
   CConnect *connect = job->connect;
   if (!HALDEN_CHECK_AS(connect != nullptr, "pConnect") || !Session_IsCurrent(job->generation)) {
      delete job;
      return;
   }
   CTargetProcess *process = connect->m_targetProcess;
   bool record = process != nullptr && process->m_sessionKind == 1;
   if (job->error) {
      uint32_t message = 197;
      if (record) {
         message = 557;
         process->m_sessionKind = 0;
      }
      Session_ErrorBox(connect, LoadResourceString(message));
      connect->StopTargetProcess(false);
      connect->UpdateCommands(1);
      delete job;
      return;
   }
   connect->StartPreCommandLines(record ? PROP_PRERECORD_COMMAND_LINE : PROP_PREREMOTE_COMMAND_LINE);
   delete job;
}

void
RunNextCommandLine(CommandLineJob *job)
{
   if (!HALDEN_CHECK_AS(job != nullptr, "pJob")) {
      return;
   }
   CConnect *connect = job->connect;
   RuxHandle vm = Session_TargetVM(connect);
   if (vm == 0) {
      delete job;   /* the start is gone */
      return;
   }
   if (job->lines.empty()) {
      if (!Session_Relay(CGhostWin::WM_RELAY_PRE_COMMANDS_DONE, &CConnect::OnPreCommandsDone, job)) {
         delete job;
      }
      return;
   }
   Session_Line(u"  " + job->lines.front() + u"\n");
   (void)(RuxVM_RunProgramInGuest(vm, Utf8(job->lines.front()).c_str(), "",
                                             HALDEN_RUNPROGRAM_ACTIVATE_WINDOW, RUX_INVALID_HANDLE,
                                             &OnCommandLineDone, job));
}
