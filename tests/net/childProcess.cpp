/*
 * childProcess.cpp --
 *
 *    Test support: second processes over posix_spawn with piped standard
 *    input and output.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

// Starts a child with its standard input and output on pipes and turns its output into lines.
// Bytes go from out_ into pending_, TakeLine moves whole lines from there into lines_, and
// consumed_ marks how far WaitForLine has handed them on; Saw searches lines_ without moving that
// mark. out_ turns -1 at the end of the output and pid_ turns -1 once the child has been waited
// for, so Finish can follow Stop.
extern char **environ;

ChildProcess::ChildProcess(const std::vector<std::string> &argv)
{
   int inPipe[2], outPipe[2];
   // The child keeps just the copies dup2 makes on 0 and 1, which lose the close-on-exec flag. If
   // it inherited the write end of its own input, it would not see that input end.
   if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
      return;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
   posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
   std::vector<char *> args;
   for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
   }
   args.push_back(nullptr);
   pid_t pid = -1;
   if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
      pid_ = pid;
   }
   posix_spawn_file_actions_destroy(&actions);
   // The parent drops the child's ends; while it held the output's write end, out_ could not
   // report end of file.
   close(inPipe[0]);
   close(outPipe[1]);
   in_ = inPipe[1];
   out_ = outPipe[0];
   // Holds for the whole test process: writing to a child that has ended then makes Write return
   // false instead of killing the test.
   signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess()
{
   Finish();
}

bool
ChildProcess::ReadMore(int timeoutMs)
{
   struct pollfd p = {out_, POLLIN, 0};
   if (out_ < 0 || poll(&p, 1, timeoutMs) <= 0) {
      return false;
   }
   char buf[4096];
   ssize_t n = read(out_, buf, sizeof buf);
   if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
   }
   pending_.append(buf, (size_t)n);
   return true;
}

bool
ChildProcess::TakeLine(std::string *line)
{
   size_t nl = pending_.find('\n');
   if (nl == std::string::npos) {
      return false;
   }
   *line = pending_.substr(0, nl);
   pending_.erase(0, nl + 1);
   lines_.push_back(*line);
   return true;
}

bool
ChildProcess::ReadLine(std::string *line)
{
   // One deadline for the whole line, so a child that trickles out bytes without a newline cannot
   // stretch the wait.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (!TakeLine(line)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
      if (out_ < 0 || left <= 0) {
         return false;
      }
      ReadMore((int)left);
   }
   return true;
}

std::string
ChildProcess::WaitForLine(const std::string &prefix)
{
   // Lines that Saw has already read are looked at first. The mark moves past a match, so waiting
   // twice for one prefix gives two different lines.
   for (; consumed_ < lines_.size(); consumed_++) {
      if (lines_[consumed_].compare(0, prefix.size(), prefix) == 0) {
         return lines_[consumed_++];
      }
   }
   std::string line;
   while (ReadLine(&line)) {
      consumed_ = lines_.size();
      if (line.compare(0, prefix.size(), prefix) == 0) {
         return line;
      }
   }
   return "";
}

void
ChildProcess::Drain()
{
   while (ReadMore(0)) {
   }
   std::string line;
   while (TakeLine(&line)) {
   }
}

int
ChildProcess::Stop()
{
   if (in_ >= 0) {
      close(in_);
      in_ = -1;
   }
   std::string line;
   // Reading to the end before waitpid keeps the child from blocking on a full output pipe while
   // the parent waits for it.
   while (ReadLine(&line)) {
   }
   int status = -1;
   if (pid_ > 0) {
      waitpid(pid_, &status, 0);
      pid_ = -1;
   }
   return status;
}

bool
ChildProcess::Saw(const std::string &prefix)
{
   Drain();
   for (const std::string &l : lines_) {
      if (l.compare(0, prefix.size(), prefix) == 0) {
         return true;
      }
   }
   return false;
}

bool
ChildProcess::Write(const std::string &text)
{
   return in_ >= 0 && write(in_, text.data(), text.size()) == (ssize_t)text.size();
}

int
ChildProcess::Finish()
{
   if (in_ >= 0) {
      close(in_);
      in_ = -1;
   }
   int status = -1;
   if (pid_ > 0) {
      if (waitpid(pid_, &status, WNOHANG) == 0) {
         /* openssl s_server does not end with its input: stop it. */
         kill(pid_, SIGTERM);
         waitpid(pid_, &status, 0);
      }
      pid_ = -1;
   }
   if (out_ >= 0) {
      close(out_);
      out_ = -1;
   }
   return status;
}

bool
RunCommand(const std::string &command)
{
   return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

int
PortOfLine(const std::string &line)
{
   size_t colon = line.rfind(':');
   size_t blank = line.rfind(' ');
   size_t at = colon != std::string::npos ? colon : blank;
   if (at == std::string::npos) {
      return -1;
   }
   return atoi(line.c_str() + at + 1);
}
