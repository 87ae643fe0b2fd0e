/*
 * ruxRecordDouble.cpp --
 *
 *    The recording implementation library of the Java binding's tests,
 *    loaded by the wrapper as "rux.dll". Every API function it exports
 *    (the generated part, ruxRecordDoubleExports.inc, one per name that a
 *    wrapper of the binding reaches) appends one line to the file named by
 *    RUX_RECORD_LOG: its name and every argument in order (strings quoted
 *    with their bytes, other bytes than printable ASCII as \xNN; callbacks
 *    and client data as present or absent; output pointers as "out").
 *
 *    It answers from the script file named by RUX_RECORD_SCRIPT, read
 *    again at every call; its lines are "key value":
 *       result N        what an error, integer or boolean function returns
 *       job N           the handle (of this library) a job function returns
 *       int N / handle N / bool N / int64 N
 *                       what an output pointer or property reader receives
 *       text T / notext / hex HEX
 *                       a property reader's text (a copy the caller frees
 *                       with Rux_FreeBuffer), none, or one of those bytes
 *       events thread|inline|later
 *                       a job or subscription with a callback gets one
 *                       event (handle, 2 or its event type, 0) from a new
 *                       thread of the double's (joined before the call
 *                       returns), on the calling thread, or kept
 *       fire thread     every kept event is raised now from a new thread
 *       errortext T     the text Rux_GetErrorText returns
 */
#include <pthread.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tamblor/ruxApi.h"

#define RUX_RECORD_EXPORT __attribute__((visibility("default")))

namespace {

struct RecordState {
   std::mutex lock;
   uint32_t tag = 0;
   uint32_t next = 1;
   std::set<void *> texts;          /* copies handed out, freed by Rux_FreeBuffer */
   std::map<RuxHandle, std::pair<RuxEventProc, void *>> jobs;
   std::string errorText;
   struct Kept {
      RuxEventProc callback;
      void *clientData;
      RuxHandle handle;
      int eventType;
   };
   std::vector<Kept> kept;
};

RecordState &
State(void)
{
   static RecordState *state = new RecordState;
   return *state;
}

std::map<std::string, std::string>
Script(void)
{
   std::map<std::string, std::string> script;
   const char *path = getenv("RUX_RECORD_SCRIPT");
   FILE *f = path != nullptr ? fopen(path, "r") : nullptr;
   if (f == nullptr) {
      return script;
   }
   char line[4096];
   while (fgets(line, sizeof line, f) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
         text.pop_back();
      }
      size_t space = text.find(' ');
      script[text.substr(0, space)] = space == std::string::npos ? "" : text.substr(space + 1);
   }
   fclose(f);
   return script;
}

int64_t
ScriptNumber(const std::map<std::string, std::string> &script, const char *key, int64_t dflt)
{
   auto it = script.find(key);
   return it == script.end() ? dflt : strtoll(it->second.c_str(), nullptr, 0);
}

void Fire(void);

void
Record(const std::string &line)
{
   Fire();
   const char *path = getenv("RUX_RECORD_LOG");
   FILE *f = path != nullptr ? fopen(path, "a") : nullptr;
   if (f != nullptr) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
   }
}

/* One argument as the log shows it, by its C type. */
void Fmt(std::string &out, uint32_t v) { out += std::to_string(v); }
void Fmt(std::string &out, int32_t v) { out += std::to_string(v); }
void Fmt(std::string &out, uint64_t v) { out += std::to_string(v); }
void Fmt(std::string &out, bool v) { out += v ? "1" : "0"; }
void Fmt(std::string &out, RuxEventProc v) { out += v != nullptr ? "cb" : "nocb"; }
void Fmt(std::string &out, void *v) { out += v != nullptr ? "data" : "nodata"; }
template <typename T> void Fmt(std::string &out, T *v) { out += v != nullptr ? "out" : "null"; }

void
Fmt(std::string &out, const char *v)
{
   if (v == nullptr) {
      out += "null";
      return;
   }
   out += '"';
   for (const unsigned char *p = (const unsigned char *)v; *p != 0; p++) {
      if (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
         out += (char)*p;
      } else {
         char hex[8];
         snprintf(hex, sizeof hex, "\\x%02X", *p);
         out += hex;
      }
   }
   out += '"';
}

/* "name(arg, ..." without its closing parenthesis; Line closes it. */
template <typename... A>
std::string
LineOpen(const char *name, A... args)
{
   std::string out = name;
   out += '(';
   bool first = true;
   ((out += first ? "" : ", ", first = false, Fmt(out, args)), ...);
   return out;
}

template <typename... A>
std::string
Line(const char *name, A... args)
{
   return LineOpen(name, args...) + ")";
}

RuxHandle
NewHandle(void)
{
   RecordState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   return s.tag | (s.next++ & 0xFFFFFFu);
}

/* One event to callback: on a thread of the double's own, or inline. */
void
Raise(const std::map<std::string, std::string> &script, RuxEventProc callback, void *clientData,
      RuxHandle handle, int eventType)
{
   auto it = script.find("events");
   if (callback == nullptr || it == script.end()) {
      return;
   }
   if (it->second == "inline") {
      callback(handle, eventType, RUX_INVALID_HANDLE, clientData);
   } else if (it->second == "thread") {
      std::thread([=] { callback(handle, eventType, RUX_INVALID_HANDLE, clientData); }).join();
   } else if (it->second == "later") {
      RecordState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      s.kept.push_back({callback, clientData, handle, eventType});
   }
}

void
Fire(void)
{
   auto script = Script();
   if (script.count("fire") == 0) {
      return;
   }
   std::vector<RecordState::Kept> kept;
   {
      RecordState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      kept.swap(s.kept);
   }
   std::thread([&] {
      for (const auto &k : kept) {
         k.callback(k.handle, k.eventType, RUX_INVALID_HANDLE, k.clientData);
      }
   }).join();
}

RuxHandle
Job(RuxEventProc callback, void *clientData)
{
   auto script = Script();
   /* A scripted job number is made a handle of this library. */
   RuxHandle job = (RuxHandle)ScriptNumber(script, "job", 0);
   job = job == RUX_INVALID_HANDLE ? NewHandle() : (State().tag | (job & 0xFFFFFFu));
   Raise(script, callback, clientData, job, RUX_EVENTTYPE_JOB_COMPLETED);
   return job;
}

template <typename R>
R
Result(void)
{
   return (R)ScriptNumber(Script(), "result", 0);
}

/* Stores the script's value through an output pointer of the API's type. */
void
Store(const std::map<std::string, std::string> &script, int32_t *out)
{
   *out = (int32_t)ScriptNumber(script, "int", 0);
}
void
Store(const std::map<std::string, std::string> &script, uint32_t *out)
{
   *out = (uint32_t)ScriptNumber(script, "handle", 0);
}
void
Store(const std::map<std::string, std::string> &script, bool *out)
{
   *out = ScriptNumber(script, "bool", 0) != 0;
}

char *
ScriptText(const std::map<std::string, std::string> &script)
{
   char *copy = nullptr;
   if (auto it = script.find("text"); it != script.end()) {
      copy = strdup(it->second.c_str());
   } else if (auto hex = script.find("hex"); hex != script.end()) {
      std::string bytes;
      for (size_t i = 0; i + 1 < hex->second.size(); i += 2) {
         bytes += (char)strtol(hex->second.substr(i, 2).c_str(), nullptr, 16);
      }
      copy = strdup(bytes.c_str());
   }
   if (copy != nullptr) {
      RecordState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      s.texts.insert(copy);
   }
   return copy;
}

/*
 * A property list of (id, value address) pairs ended by RUX_PROPERTY_NONE:
 * the value stored has the script's kind. At most eight pairs are read, so
 * an unended list shows as "..." instead of running on.
 */
void
ReadList(std::string &line, int32_t firstId, va_list args, bool store)
{
   auto script = Script();
   int32_t id = firstId;
   for (int n = 0; n < 8; n++) {
      line += ", ";
      Fmt(line, id);
      if (id == RUX_PROPERTY_NONE) {
         return;
      }
      void *value = va_arg(args, void *);
      line += ", ";
      if (!store) {
         line += std::to_string((uint64_t)(uintptr_t)value);
      } else {
         line += value != nullptr ? "out" : "null";
         if (value != nullptr) {
            if (script.count("text") || script.count("hex") || script.count("notext")) {
               *(char **)value = ScriptText(script);
            } else if (script.count("int64")) {
               *(int64_t *)value = ScriptNumber(script, "int64", 0);
            } else if (script.count("bool")) {
               *(bool *)value = ScriptNumber(script, "bool", 0) != 0;
            } else if (script.count("handle")) {
               *(RuxHandle *)value = (RuxHandle)ScriptNumber(script, "handle", 0);
            } else if (script.count("int")) {
               *(int32_t *)value = (int32_t)ScriptNumber(script, "int", 0);
            }
         }
      }
      id = va_arg(args, int32_t);
   }
   line += ", ...";
}

/* The API's argument types, so each export has exactly its prototype. */
template <typename F>
struct ApiArgs;
template <typename R, typename... A>
struct ApiArgs<R (*)(A...)> {
   template <size_t I>
   using Arg = std::tuple_element_t<I, std::tuple<A...>>;
   using Ret = R;
};
#define API_ARG(name, i) ApiArgs<decltype(&::name)>::Arg<i>
#define API_RET(name) ApiArgs<decltype(&::name)>::Ret

}  // namespace

namespace RuxRecordExports {
extern "C" {

RUX_RECORD_EXPORT RuxError
TamblorInitializeHandleDllID(uint32_t id)
{
   State().tag = id & 0xFF000000u;
   return RUX_OK;
}

RUX_RECORD_EXPORT RuxHandle
RuxJob_CreateJobWithCallback(RuxEventProc callback, void *clientData)
{
   RuxHandle job = NewHandle();
   RecordState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   s.jobs[job] = {callback, clientData};
   return job;
}

/* The wrapper finishes a job it could not forward: its callback hears it at once. */
RUX_RECORD_EXPORT void
RuxJob_OnFinishAsynchOpWithHandle(RuxHandle job, RuxHandle, RuxError, int32_t, RuxHandle)
{
   std::pair<RuxEventProc, void *> callback{nullptr, nullptr};
   {
      RecordState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      auto it = s.jobs.find(job);
      if (it != s.jobs.end()) {
         callback = it->second;
      }
   }
   if (callback.first != nullptr) {
      callback.first(job, RUX_EVENTTYPE_JOB_COMPLETED, RUX_INVALID_HANDLE, callback.second);
   }
}

RUX_RECORD_EXPORT const char *
Rux_GetErrorText(RuxError error, const char *locale)
{
   Record(Line("Rux_GetErrorText", (uint64_t)error, locale));
   auto script = Script();
   RecordState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   auto it = script.find("errortext");
   s.errorText = it == script.end() ? "" : it->second;
   return it == script.end() ? nullptr : s.errorText.c_str();
}

RUX_RECORD_EXPORT void
Rux_FreeBuffer(void *buffer)
{
   Record(Line("Rux_FreeBuffer", buffer));
   RecordState &s = State();
   std::lock_guard<std::mutex> guard(s.lock);
   if (s.texts.erase(buffer) > 0) {
      free(buffer);
   }
}

RUX_RECORD_EXPORT RuxError
Rux_GetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   std::string line = LineOpen("Rux_GetPropertiesVargs", handle);
   ReadList(line, firstId, args, true);
   Record(line + ")");
   return Result<RuxError>();
}

RUX_RECORD_EXPORT RuxError
RuxJob_GetNthPropertiesVargs(RuxHandle handle, int index, int32_t firstId, va_list args)
{
   std::string line = LineOpen("RuxJob_GetNthPropertiesVargs", handle, (int32_t)index);
   ReadList(line, firstId, args, true);
   Record(line + ")");
   return Result<RuxError>();
}

RUX_RECORD_EXPORT RuxError
Rux_SetPropertiesVargs(RuxHandle handle, int32_t firstId, va_list args)
{
   std::string line = LineOpen("Rux_SetPropertiesVargs", handle);
   ReadList(line, firstId, args, false);
   Record(line + ")");
   return Result<RuxError>();
}

RUX_RECORD_EXPORT RuxError
RuxJob_WaitVargs(RuxHandle job, int32_t firstId, va_list args)
{
   std::string line = LineOpen("RuxJob_WaitVargs", job);
   /* The values are addresses the wait stores through: shown as "out". */
   auto script = Script();
   int32_t id = firstId;
   for (int n = 0; n < 8; n++) {
      line += ", " + std::to_string(id);
      if (id == RUX_PROPERTY_NONE) {
         break;
      }
      int64_t *out = va_arg(args, int64_t *);
      line += out != nullptr ? ", out" : ", null";
      if (out != nullptr) {
         *out = ScriptNumber(script, "int64", 0);
      }
      id = va_arg(args, int32_t);
      if (n == 7) {
         line += ", ...";
      }
   }
   Record(line + ")");
   return (RuxError)ScriptNumber(script, "result", 0);
}

/*
 * A cancel drops the kept event of the subscription it names (same handle,
 * type, procedure and client data), as a library forgets a cancelled
 * subscriber; with none kept it answers RUX_E_INVALID_ARG unless the
 * script gives a result.
 */
RUX_RECORD_EXPORT RuxError
Rux_CancelEventSubscription(RuxHandle handle, int eventType, RuxEventProc callback,
                            void *clientData)
{
   Record(Line("Rux_CancelEventSubscription", handle, eventType, callback, clientData));
   bool dropped = false;
   {
      RecordState &s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      for (auto k = s.kept.begin(); k != s.kept.end(); ++k) {
         if (k->handle == handle && k->eventType == eventType && k->callback == callback &&
             k->clientData == clientData) {
            s.kept.erase(k);
            dropped = true;
            break;
         }
      }
   }
   if (!dropped && Script().count("result") == 0) {
      return RUX_E_INVALID_ARG;
   }
   return Result<RuxError>();
}

#include "ruxRecordDoubleExports.inc"

}  // extern "C"
}  // namespace RuxRecordExports
