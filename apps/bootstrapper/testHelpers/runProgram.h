/*
 * runProgram.h --
 *
 *    Test support of the installer's tests: a file's bytes, and a program
 *    run as a real process under the current environment (waited for, or
 *    started and finished later), its exit code and standard error
 *    (through a file, so it never blocks).
 */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

inline std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProgramResult {
   int code = -1;     /* the exit code; 128 + the signal that ended it */
   std::string err;
   std::string out;   /* when an output file was given */
};

/* Starts program with args under the current environment (the stop
 * signals at their defaults, whatever this process does with them);
 * standard error goes to errPath, standard output to outPath when given.
 * -1 when it cannot be started. */
inline pid_t
StartProgram(const std::string &program, const std::vector<std::string> &args,
             const std::string &errPath, const std::string &outPath = std::string())
{
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   if (!outPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
   }
   posix_spawnattr_t attributes;
   posix_spawnattr_init(&attributes);
   sigset_t defaults;
   sigemptyset(&defaults);
   sigaddset(&defaults, SIGINT);
   sigaddset(&defaults, SIGTERM);
   sigaddset(&defaults, SIGHUP);
   posix_spawnattr_setsigdefault(&attributes, &defaults);
   posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
   std::vector<char *> argv;
   argv.push_back(const_cast<char *>(program.c_str()));
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid;
   int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
   posix_spawnattr_destroy(&attributes);
   posix_spawn_file_actions_destroy(&actions);
   if (started != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return -1;
   }
   return pid;
}

/* Waits for a started program; its files are read and removed. */
inline ProgramResult
FinishProgram(pid_t pid, const std::string &errPath, const std::string &outPath = std::string())
{
   ProgramResult r;
   int status = 0;
   if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      r.code = WIFEXITED(status) ? WEXITSTATUS(status)
                                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
   }
   r.err = ReadFile(errPath);
   unlink(errPath.c_str());
   if (!outPath.empty()) {
      r.out = ReadFile(outPath);
      unlink(outPath.c_str());
   }
   return r;
}

/* errPath receives standard error and is removed afterwards. */
inline ProgramResult
RunProgram(const std::string &program, const std::vector<std::string> &args,
           const std::string &errPath)
{
   return FinishProgram(StartProgram(program, args, errPath), errPath);
}

