/*
 * debuggerLog.h --
 *
 *    The add-in's log file: "pelqar-halden-N.log" (N one of the slots 1 to
 *    20) in the system's temporary directory, held with an exclusive file
 *    lock for as long as the add-in runs, so that several instances of the
 *    environment each write their own file. Each line is
 *    "<date> <time>: <text>" in UTF-8; every Write opens, appends and
 *    closes the file, so others can read it at any time.
 *
 *    States: closed (no file name) --Open--> open (slot locked)
 *    --Close--> closed. A failed Open shows the open error once and leaves
 *    the log closed; Write then does nothing.
 *
 *    A log found larger than 2,000,000 bytes at Open is copied to
 *    "pelqar-halden-N-R.log" (R pseudo-random), emptied and started again
 *    with the header line; a smaller one is continued.
 *
 *    Each Write is one open, append and close; the only lock guards the
 *    time stamp that lines of the same second share.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

class CDebuggerLog {
public:
   enum : uint32_t {
      SLOT_COUNT = 20,
      LOCK_WAIT_MS = 2500,
   };
   static constexpr uint64_t MAX_SIZE = 2000000;

   /* lockWaitMs: how long Open waits for each slot's lock. */
   explicit CDebuggerLog(uint32_t lockWaitMs = LOCK_WAIT_MS) : lockWaitMs_(lockWaitMs) {}
   ~CDebuggerLog() { Close(); }
   CDebuggerLog(const CDebuggerLog &) = delete;
   CDebuggerLog &operator=(const CDebuggerLog &) = delete;

   void Open();
   /* Appends one line; nothing while closed or when the file cannot be opened. */
   void Write(const std::u16string &text);
   void Close();
   /* The file in use; empty while closed. */
   std::u16string GetFileName() const { return m_fileName; }

private:
   void ShowOpenError();

   std::u16string m_fileName;
   void *m_lockToken = nullptr;
   std::string lockPath_;   /* m_fileName in UTF-8, as the lock was taken */
   uint32_t lockWaitMs_;
   std::mutex stampLock_;      /* Write may run on several threads */
   std::string stamp_;         /* "<date> <time>: " of stampSecond_ */
   time_t stampSecond_ = 0;
};
