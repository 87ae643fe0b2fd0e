/*
 * tempRoot.h --
 *
 *    Test support: a fresh machine root for one test. TempRoot creates a
 *    temporary directory, points PELQAR_ROOT at it for its lifetime and
 *    removes it (and restores the old value) when it goes. A TempRoot made
 *    while another lives (a death test's child, say) is made inside it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TempRoot {
public:
   TempRoot();
   ~TempRoot();
   TempRoot(const TempRoot &) = delete;
   TempRoot &operator=(const TempRoot &) = delete;

   /* The root directory. */
   const std::string &path() const { return root_; }
   /* The root joined with a relative path. */
   std::string path(const std::string &relative) const { return root_ + "/" + relative; }

private:
   std::string root_;
   std::string oldValue_;
   bool hadOld_ = false;
   std::string oldParent_;
   bool hadOldParent_ = false;
};

/*
 * A machine root that a "threadsafe" death test's child shares with its
 * parent: the parent makes a TempRoot and names it in the environment,
 * the child (which inherits the environment) uses that same directory,
 * so the parent can read what the child wrote there.
 */
class SharedTempRoot {
public:
   SharedTempRoot();
   ~SharedTempRoot();
   SharedTempRoot(const SharedTempRoot &) = delete;
   SharedTempRoot &operator=(const SharedTempRoot &) = delete;

   const std::string &path() const { return path_; }
   /* Whether this process made the root (false in a death test's child). */
   bool owner() const { return owned_ != nullptr; }

private:
   TempRoot *owned_ = nullptr;
   std::string path_;
};

/*
 * Gives the calling program (a test program, at the start of its main) a
 * temporary directory of its own: made under TMPDIR, named by TMPDIR from
 * then on (its children, death tests' included, inherit it and make their
 * directories inside), removed when the program exits and, by a small
 * watcher outside the program's session, when it is killed instead (a
 * time-out, a signal, a crash). The per-user default machine root
 * (XDG_DATA_HOME) is set inside it as well. Nothing in a child of a
 * program that did it already: the directory it inherited serves.
 */
void TestSupport_MakeProcessTmpDir();

/* Whole contents of a file ("" when it cannot be read). */
std::string TestSupport_ReadFile(const std::string &path);

/* The contents of every ".log" file below dir, one after the other ("" when there is none). */
std::string TestSupport_ReadLogsBelow(const std::string &dir);

/* Writes a file whole; false on failure. */
bool TestSupport_WriteFile(const std::string &path, const std::string &contents);

/* Makes a file of size bytes (NULs) without writing them (a sparse file); false on failure. */
bool TestSupport_MakeSparseFile(const std::string &path, uint64_t size);

/* Removes a directory tree. */
void TestSupport_RemoveTree(const std::string &path);

/* The standard output of a shell command ("" when it cannot be started). */
std::string TestSupport_RunCommand(const std::string &command);

/*
 * Starts args[0] (a path, or a name looked up in PATH) with args as its
 * arguments, standard input from /dev/null and standard output and error
 * into the file out (created or emptied); its pid, -1 when it cannot start.
 */
int TestSupport_SpawnToFile(const std::vector<std::string> &args, const std::string &out);

/* TestSupport_SpawnToFile, waited for: the exit status, -1 when it did not run or exit. */
int TestSupport_RunToFile(const std::vector<std::string> &args, const std::string &out);

/* Waits (at most seconds) until the file at path holds text. */
bool TestSupport_WaitForText(const std::string &path, const std::string &text, int seconds);

/* pid's exit status, -1 when it did not exit within seconds (it is killed and reaped then). */
int TestSupport_WaitExit(int pid, int seconds);
