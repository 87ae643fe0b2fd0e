/*
 * ruxGuestListing.cpp --
 *
 *    Reads the guest tools' listings (ruxGuestListing.h) into the result
 *    sets of a job: the whole text is checked first, so that a malformed
 *    answer leaves the job without results rather than with a part.
 */
#include "tamblor/ruxGuestListing.h"

#include <charconv>
#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxJob.h"

namespace {

/* The field's text without its escapes, or false for an escape that is none. */
bool
Unescape(std::string_view field, std::string *out)
{
   out->clear();
   for (size_t i = 0; i < field.size(); i++) {
      char c = field[i];
      if (c != '\\') {
         out->push_back(c);
         continue;
      }
      if (++i == field.size()) {
         return false;
      }
      switch (field[i]) {
      case '\\': out->push_back('\\'); break;
      case 't': out->push_back('\t'); break;
      case 'n': out->push_back('\n'); break;
      default: return false;
      }
   }
   return true;
}

template <typename T>
bool
Number(const std::string &text, T *value)
{
   const char *end = text.data() + text.size();
   auto [ptr, ec] = std::from_chars(text.data(), end, *value);
   return !text.empty() && ec == std::errc() && ptr == end;
}

/* The job's next result set: the first record fills the one a job starts with. */
void
NextResult(RuxHandle job, size_t index)
{
   if (index > 0) {
      RuxJob_AddResult(job, 0, RUX_OK);
   }
}

}  // namespace

bool
RuxGuestListing_Parse(std::string_view text, size_t fieldCount,
                      std::vector<std::vector<std::string>> *records)
{
   records->clear();
   while (!text.empty()) {
      size_t end = text.find('\n');
      if (end == std::string_view::npos) {
         records->clear();
         return false;
      }
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      std::vector<std::string> fields;
      for (;;) {
         size_t tab = line.find('\t');
         fields.emplace_back();
         if (!Unescape(line.substr(0, tab), &fields.back())) {
            records->clear();
            return false;
         }
         if (tab == std::string_view::npos) {
            break;
         }
         line.remove_prefix(tab + 1);
      }
      if (fields.size() != fieldCount) {
         records->clear();
         return false;
      }
      records->push_back(std::move(fields));
   }
   return true;
}

RuxError
RuxGuestListing_AddProcesses(RuxHandle job, std::string_view text)
{
   std::vector<std::vector<std::string>> records;
   struct Process {
      uint64_t pid;
      int debugged;
   };
   std::vector<Process> numbers;
   bool ok = RuxGuestListing_Parse(text, 5, &records);
   for (size_t i = 0; ok && i < records.size(); i++) {
      Process p{};
      ok = Number(records[i][1], &p.pid) && Number(records[i][3], &p.debugged) &&
           (p.debugged == 0 || p.debugged == 1);
      numbers.push_back(p);
   }
   if (!ok) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the guest's process list is malformed");
   }
   for (size_t i = 0; i < records.size(); i++) {
      NextResult(job, i);
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, records[i][0].c_str());
      RuxJob_SetResultInt64(job, RUX_PROPERTY_JOB_RESULT_PROCESS_ID, (int64_t)numbers[i].pid);
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_PROCESS_OWNER, records[i][2].c_str());
      RuxJob_SetResultBool(job, RUX_PROPERTY_JOB_RESULT_PROCESS_BEING_DEBUGGED,
                           numbers[i].debugged != 0);
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_PROCESS_COMMAND, records[i][4].c_str());
   }
   return RUX_OK;
}

RuxError
RuxGuestListing_AddFiles(RuxHandle job, std::string_view text, bool single)
{
   std::vector<std::vector<std::string>> records;
   struct Entry {
      int32_t flags;
      int64_t size;
      int64_t modTime;
   };
   std::vector<Entry> numbers;
   bool ok = RuxGuestListing_Parse(text, 4, &records) && (!single || records.size() == 1);
   for (size_t i = 0; ok && i < records.size(); i++) {
      Entry e{};
      ok = Number(records[i][1], &e.flags) && Number(records[i][2], &e.size) && e.size >= 0 &&
           Number(records[i][3], &e.modTime);
      numbers.push_back(e);
   }
   if (!ok) {
      return RUX_LOG_ERROR_MSG(RUX_E_INVALID_MESSAGE_BODY, "the guest's file listing is malformed");
   }
   for (size_t i = 0; i < records.size(); i++) {
      NextResult(job, i);
      RuxJob_SetResultString(job, RUX_PROPERTY_JOB_RESULT_ITEM_NAME, records[i][0].c_str());
      RuxJob_SetResultInt(job, RUX_PROPERTY_JOB_RESULT_FILE_FLAGS, numbers[i].flags);
      RuxJob_SetResultInt64(job, RUX_PROPERTY_JOB_RESULT_FILE_SIZE, numbers[i].size);
      RuxJob_SetResultInt64(job, RUX_PROPERTY_JOB_RESULT_FILE_MOD_TIME, numbers[i].modTime);
   }
   return RUX_OK;
}
