/*
 * childProcess.h --
 *
 *    Test support: a second process (openssl s_server, the authorization
 *    service's test server) with its standard input and output on pipes,
 *    so a test can wait for the lines it prints and end it by closing its
 *    input. Waits are for lines, bounded by a generous limit so that a
 *    broken child fails the test instead of hanging it.
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
   /* Starts argv[0] (searched in PATH) with the test's environment. */
   explicit ChildProcess(const std::vector<std::string> &argv);
   ~ChildProcess();
   ChildProcess(const ChildProcess &) = delete;
   ChildProcess &operator=(const ChildProcess &) = delete;

   bool Started() const { return pid_ > 0; }

   /*
    * The next output line that starts with prefix (earlier lines are kept
    * in Lines()); "" when the child ends or 60 s pass first.
    */
   std::string WaitForLine(const std::string &prefix);

   /* Every line read so far. */
   const std::vector<std::string> &Lines() const { return lines_; }

   /*
    * Whether a line printed so far starts with prefix: reads what the
    * child has written by now, without waiting for more.
    */
   bool Saw(const std::string &prefix);

   /* Closes its input and reads its output to the end (for a child that ends then). */
   int Stop();

   /* Writes to the child's standard input. */
   bool Write(const std::string &text);

   /* Closes its input and waits for it to end; the exit status. */
   int Finish();

private:
   bool ReadMore(int timeoutMs);
   bool TakeLine(std::string *line);
   bool ReadLine(std::string *line);
   void Drain();

   pid_t pid_ = -1;
   int in_ = -1;
   int out_ = -1;
   std::string pending_;
   std::vector<std::string> lines_;
   size_t consumed_ = 0;
};

/* Runs a shell command; true when it exits with 0. */
bool RunCommand(const std::string &command);

/* The port of an "ACCEPT host:port" or "TCP port" line, or -1. */
int PortOfLine(const std::string &line);
