/*
 * fatalOf.h --
 *
 *    Test support of the installer's tests: wide text from UTF-8, and the
 *    fatal error (id and Windows error) a call ends with, {0, 0} when it
 *    returns.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "bootstrapper/CFatalException.h"

inline CString
W(const std::string &s)
{
   return CStr::FromUtf8(s);
}

inline std::pair<int32_t, uint32_t>
FatalOf(const std::function<void()> &f)
{
   try {
      f();
   } catch (const CFatalException &e) {
      return {e.GetErrorId(), e.GetWindowsError()};
   }
   return {0, 0};
}

inline int32_t
ErrorOf(const std::function<void()> &f)
{
   return FatalOf(f).first;
}

/* {id, payload one} that a call ends with, {0, ""} when it returns. */
inline std::pair<int32_t, std::string>
FatalAndPayloadOf(const std::function<void()> &f)
{
   try {
      f();
   } catch (const CFatalException &e) {
      return {e.GetErrorId(), CStr::ToUtf8(e.GetPayloadOne())};
   }
   return {0, ""};
}
