/*
 * runProgram.h --
 *
 *    Test support of the installer's tests: a file's bytes, and a program
 *    run as a real process under the current environment, its exit code
 *    and standard error (through a file, so it never blocks).
 */
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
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
   int code = -1;
   std::string err;
};

/* errPath receives standard error and is removed afterwards. */
inline ProgramResult
RunProgram(const std::string &program, const std::vector<std::string> &args,
           const std::string &errPath)
{
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                    0600);
   std::vector<char *> argv;
   argv.push_back(const_cast<char *>(program.c_str()));
   for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid;
   ProgramResult r;
   int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   if (started != 0) {
      ADD_FAILURE() << "cannot start " << program;
      return r;
   }
   int status = 0;
   waitpid(pid, &status, 0);
   r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.err = ReadFile(errPath);
   unlink(errPath.c_str());
   return r;
}
