/*
 * readmeLine.h --
 *
 *    Test support of the README's command tests: a command as the README
 *    shows it (checked to be there, word for word, in a block indented by
 *    four spaces), made to run in this build ("build/release" names the
 *    build the test belongs to) and run from the project root as a user
 *    runs it: through sh with its output, error and exit status, or on a
 *    terminal of its own. Header-only.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/scopedEnv.h"
#include "testsupport/tempRoot.h"
#include "testsupport/terminal.h"

/*
 * Whether the README shows the command: in a block, each of its lines
 * indented by four spaces, in order; or a one-line command in running
 * text, in backquotes.
 */
inline bool
Readme_Shows(const std::string &command)
{
   std::string readme = TestSupport_ReadFile(PQ_SOURCE_DIR "/README.md");
   std::string block;
   std::istringstream lines(command);
   for (std::string line; std::getline(lines, line);) {
      block += "\n    " + line;
   }
   return readme.find(block + "\n") != std::string::npos ||
          (command.find('\n') == std::string::npos &&
           readme.find("`" + command + "`") != std::string::npos);
}

/* The command with the README's build directory replaced by this build's, and from/to. */
inline std::string
Readme_ForThisBuild(std::string command, const std::string &from = "", const std::string &to = "")
{
   const std::string build = "build/release";
   for (size_t at = 0; (at = command.find(build, at)) != std::string::npos;) {
      command.replace(at, build.size(), PQ_BUILD_DIR);
      at += sizeof PQ_BUILD_DIR - 1;
   }
   if (!from.empty()) {
      size_t at = command.find(from);
      if (at != std::string::npos) {
         command.replace(at, from.size(), to);
      }
   }
   return command;
}

struct ReadmeRun {
   int status = -1;
   std::string out;
   std::string err;
};

/*
 * Runs a command the README shows through sh from the project root, with
 * env (shell assignments, "" for none) before it and args (shell words, ""
 * for none) after it; its files go under root.
 */
inline ReadmeRun
Readme_Run(const TempRoot &root, const std::string &command, const std::string &env = "",
           const std::string &args = "")
{
   EXPECT_TRUE(Readme_Shows(command)) << "the README no longer shows:\n" << command;
   std::string out = root.path("readme.out"), err = root.path("readme.err");
   std::string line = "cd '" PQ_SOURCE_DIR "' && " + env + " " + Readme_ForThisBuild(command) +
                      " " + args + " >'" + out + "' 2>'" + err + "' </dev/null; echo $?";
   ReadmeRun run;
   std::string status = TestSupport_RunCommand(line);
   run.status = status.empty() ? -1 : std::stoi(status);
   run.out = TestSupport_ReadFile(out);
   run.err = TestSupport_ReadFile(err);
   return run;
}

/*
 * A one-line command the README shows (leading NAME=VALUE words, then the
 * program and its words, none quoted), started on a terminal of its own
 * from the project root, as a user's shell starts it. from/to replace a
 * word's text first (a fixed port, say).
 */
class ReadmeTerminal {
public:
   explicit ReadmeTerminal(const std::string &command, const std::string &from = "",
                           const std::string &to = "")
   {
      EXPECT_TRUE(Readme_Shows(command)) << "the README no longer shows:\n" << command;
      std::istringstream words(Readme_ForThisBuild(command, from, to));
      std::vector<std::string> argv;
      for (std::string word; words >> word;) {
         size_t equals = word.find('=');
         if (argv.empty() && equals != std::string::npos && equals > 0) {
            env_.emplace_back(new ScopedEnv(word.substr(0, equals).c_str(),
                                            word.substr(equals + 1).c_str()));
         } else {
            argv.push_back(argv.empty() && word[0] != '/' ? PQ_SOURCE_DIR "/" + word : word);
         }
      }
      char cwd[4096];
      std::string back = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
      EXPECT_EQ(chdir(PQ_SOURCE_DIR), 0);
      terminal_.reset(new Terminal(argv));
      EXPECT_EQ(chdir(back.c_str()), 0);
      env_.clear();
   }

   Terminal &operator*() { return *terminal_; }
   Terminal *operator->() { return terminal_.get(); }

private:
   std::vector<std::unique_ptr<ScopedEnv>> env_;
   std::unique_ptr<Terminal> terminal_;
};
