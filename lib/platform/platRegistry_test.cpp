/*
 * platRegistry_test.cpp --
 *
 *    Tests of the registry: typed values, the error numbers callers branch
 *    on, enumeration, volatile keys across a restart, writers in two real
 *    processes and in several threads that must not lose an update, and
 *    the connections a process keeps between calls (what other processes
 *    write is seen through them, a forked child does not share them, and
 *    a restart under them leaves the next store alone).
 */
#include "platform/platAccessControl.h"
#include "platform/platPath.h"
#include "platform/platRegistry.h"
#include "testsupport/tempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// SpawnWriter hands this list unchanged to posix_spawn, so a writer process starts with the
// environment this process has at that moment.
extern char **environ;

namespace {

/* A key handle closed at the end of the scope. */
struct Key {
   HKEY h = nullptr;
   // A null h means nothing was opened, so a refused open or create needs no cleanup. The tests
   // declare their TempRoot before any Key, and since destructors run in reverse order the handles
   // close before the root goes. Pass a Key by pointer, as Create does: a copy would close the
   // same handle twice.
   ~Key() { if (h != nullptr) PlatReg_CloseKey(h); }
};

std::vector<uint8_t>
Wide(const char *text)
{
   // UTF-16 never needs more units than UTF-8 has bytes, so strlen plus one always has room. The
   // vector starts zeroed, which supplies the terminator counted by n + 1. For "caf\xc3\xa9", 5
   // bytes become 4 units and the result is (4 + 1) * 2 = 10 bytes.
   std::vector<char16_t> w(strlen(text) + 1);
   size_t n = PlatPath_Utf8ToUtf16(text, strlen(text), w.data(), w.size());
   const uint8_t *b = (const uint8_t *)w.data();
   return std::vector<uint8_t>(b, b + (n + 1) * 2);
}

int32_t
Create(HKEY parent, const char *sub, Key *out, uint32_t options = REG_OPTION_NON_VOLATILE,
       uint32_t *disp = nullptr)
{
   // An existing key is opened rather than refused, so callers that must know which happened pass
   // disp. The handle lands in out->h without closing one already there, so out should be a Key
   // that holds none.
   return PlatReg_CreateKey(parent, sub, nullptr, options, KEY_ALL_ACCESS, &out->h, disp);
}

int32_t
SetDword(HKEY key, const char *name, uint32_t v)
{
   return PlatReg_SetValue(key, name, REG_DWORD, (const uint8_t *)&v, sizeof v);
}

std::vector<std::string>
SubKeys(HKEY key)
{
   // The index runs until ERROR_NO_MORE_ITEMS. Any other error is recorded as a failure and also
   // ends the loop, which could otherwise go on forever. Each name is allocated by the call and
   // freed here once copied.
   std::vector<std::string> names;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      int32_t err = PlatReg_EnumKey(key, i, &name, nullptr, nullptr);
      if (err == ERROR_NO_MORE_ITEMS) {
         break;
      }
      EXPECT_EQ(err, 0);
      if (err != 0) {
         break;
      }
      names.push_back(name);
      free(name);
   }
   return names;
}

}  // namespace

TEST(PlatRegistry, TypedValuesRoundTrip)
{
   TempRoot root;
   Key k;
   uint32_t disp = 0;
   ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pelqar, Inc.\\Test", &k, 0, &disp), 0);
   EXPECT_EQ(disp, (uint32_t)REG_CREATED_NEW_KEY);

   std::vector<uint8_t> sz = Wide("caf\xc3\xa9");
   uint64_t q = 0x0102030405060708ULL;
   const uint8_t bin[] = {0, 1, 2, 0xFF};
   // The list becomes "a", "bc" and an empty string: 4 bytes, then 6, then the two zero bytes
   // pushed below, which form one UTF-16 terminator. That makes 12 bytes in all.
   std::vector<uint8_t> multi = Wide("a");
   std::vector<uint8_t> b = Wide("bc");
   multi.insert(multi.end(), b.begin(), b.end());
   multi.push_back(0);
   multi.push_back(0);

   // The data is compared byte for byte after reading, so the Expand row also shows that a query
   // returns %TEMP% as stored, not expanded. The row with an empty name sets the key's default
   // value.
   struct { const char *name; uint32_t type; std::vector<uint8_t> data; } rows[] = {
      {"Sz", REG_SZ, sz},
      {"Expand", REG_EXPAND_SZ, Wide("%TEMP%\\x")},
      {"Multi", REG_MULTI_SZ, multi},
      {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"Qword", REG_QWORD, std::vector<uint8_t>((uint8_t *)&q, (uint8_t *)&q + 8)},
      {"Binary", REG_BINARY, std::vector<uint8_t>(bin, bin + sizeof bin)},
      {"", REG_SZ, Wide("default")},
   };
   for (auto &r : rows) {
      ASSERT_EQ(PlatReg_SetValue(k.h, r.name, r.type, r.data.data(), (uint32_t)r.data.size()), 0);
   }

   // The path is spelled in another case than at creation, and the values are read through this
   // second handle while k is still open.
   Key again;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "software\\PELQAR, INC.\\test", 0, KEY_READ,
                             &again.h), 0);
   for (auto &r : rows) {
      // 99 is none of the types in rows, so a type the query failed to fill in would show. The
      // first query passes no buffer and gets only the size; the second passes a buffer of exactly
      // that size.
      uint32_t type = 99, size = 0;
      ASSERT_EQ(PlatReg_QueryValue(again.h, r.name, &type, nullptr, &size), 0) << r.name;
      EXPECT_EQ(size, r.data.size()) << r.name;
      std::vector<uint8_t> got(size);
      ASSERT_EQ(PlatReg_QueryValue(again.h, r.name, &type, got.data(), &size), 0);
      EXPECT_EQ(type, r.type) << r.name;
      EXPECT_EQ(got, r.data) << r.name;
   }
   /* Value names are compared without case too; NULL is the default value. */
   uint32_t size = 0;
   EXPECT_EQ(PlatReg_QueryValue(again.h, "DWORD", nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 4u);
   EXPECT_EQ(PlatReg_QueryValue(again.h, nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, Wide("default").size());
}

TEST(PlatRegistry, ErrorNumbers)
{
   TempRoot root;
   Key k, ro, sub;
   ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\E", &k), 0);
   ASSERT_EQ(SetDword(k.h, "v", 7), 0);

   HKEY none = nullptr;
   // The codes are plain numbers because callers branch on them. In this test 2 answers a missing
   // key, a key looked for in the wrong hive, a missing value, and a delete of something that is
   // not there.
   EXPECT_EQ(PlatReg_OpenKey(HKEY_CURRENT_USER, "Software\\Missing", 0, KEY_READ, &none), 2);
   EXPECT_EQ(none, nullptr);
   /* Hives are separate. */
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "Software\\E", 0, KEY_READ, &none), 2);
   EXPECT_EQ(PlatReg_QueryValue(k.h, "nope", nullptr, nullptr, nullptr), 2);
   EXPECT_EQ(PlatReg_DeleteValue(k.h, "nope"), 2);

   /* Too small a buffer: 234 and the size needed. */
   uint8_t small[2];
   // size goes in as the buffer's capacity, 2, and comes back as the 4 bytes the value needs. The
   // type is reported as well, even though the call fails.
   uint32_t size = sizeof small, type = 0;
   EXPECT_EQ(PlatReg_QueryValue(k.h, "v", &type, small, &size), 234);
   EXPECT_EQ(size, 4u);
   EXPECT_EQ(type, (uint32_t)REG_DWORD);

   /* Rights of the handle. */
   ASSERT_EQ(PlatReg_OpenKey(HKEY_CURRENT_USER, "Software\\E", 0, KEY_READ, &ro.h), 0);
   // k may write to this very key, so the refusal comes from the rights ro was opened with and not
   // from the key.
   EXPECT_EQ(SetDword(ro.h, "w", 1), 5);
   EXPECT_EQ(PlatReg_CreateKey(ro.h, "x", nullptr, 0, KEY_READ, &none, nullptr), 5);

   /* Bad names and handles. */
   EXPECT_EQ(PlatReg_OpenKey(HKEY_CURRENT_USER, "\\Software", 0, KEY_READ, &none), 161);
   EXPECT_EQ(PlatReg_CreateKey(HKEY_CURRENT_USER, "a\\\\b", nullptr, 0, KEY_ALL_ACCESS, &none,
                               nullptr), 161);
   EXPECT_EQ(PlatReg_CreateKey(HKEY_CURRENT_USER, std::string(256, 'k').c_str(), nullptr, 0,
                               KEY_ALL_ACCESS, &none, nullptr), 87);
   EXPECT_EQ(PlatReg_QueryValue((HKEY)(uintptr_t)0x1234, "v", nullptr, nullptr, &size), 6);
   HKEY closed;
   // A null sub-key opens a second handle on the key itself. Closing it once succeeds, closing it
   // again gives 6, and k.h is unaffected: the steps below go on using it.
   ASSERT_EQ(PlatReg_OpenKey(k.h, nullptr, 0, KEY_READ, &closed), 0);
   EXPECT_EQ(PlatReg_CloseKey(closed), 0);
   EXPECT_EQ(PlatReg_CloseKey(closed), 6);

   /* A key with sub-keys cannot be deleted; a deleted key's handle says so. */
   ASSERT_EQ(Create(k.h, "Child", &sub), 0);
   EXPECT_EQ(PlatReg_DeleteKey(HKEY_CURRENT_USER, "Software\\E"), 5);
   EXPECT_EQ(PlatReg_DeleteKey(k.h, "Child"), 0);
   // sub was open when its key was deleted, and that did not hold up the delete. The handle then
   // reports ERROR_KEY_DELETED, a different answer from the 6 of a closed or made-up handle.
   EXPECT_EQ(SetDword(sub.h, "x", 1), (int32_t)ERROR_KEY_DELETED);
   EXPECT_EQ(PlatReg_DeleteKey(k.h, "Child"), 2);

   /* Under a volatile key only volatile keys. */
   Key vol, volChild;
   ASSERT_EQ(Create(k.h, "Vol", &vol, REG_OPTION_VOLATILE), 0);
   EXPECT_EQ(Create(vol.h, "Stable", &volChild), (int32_t)ERROR_CHILD_MUST_BE_VOLATILE);
   EXPECT_EQ(Create(vol.h, "Fleeting", &volChild, REG_OPTION_VOLATILE), 0);
}

TEST(PlatRegistry, Enumeration)
{
   TempRoot root;
   Key k;
   ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum", &k), 0);
   // The names are made out of order and in mixed case, because sub-keys are expected sorted
   // without regard to case. A plain byte sort would put "Delta" before "beta".
   for (const char *name : {"beta", "Alpha", "gamma"}) {
      Key c;
      ASSERT_EQ(Create(k.h, name, &c), 0);
   }
   Key v;
   // The volatile key must appear at its sorted place among the stable ones, not in a group before
   // or after them.
   ASSERT_EQ(Create(k.h, "Delta", &v, REG_OPTION_VOLATILE), 0);
   EXPECT_EQ(SubKeys(k.h), (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));

   /* Values come in the order they were first set; an overwrite keeps its place. */
   ASSERT_EQ(SetDword(k.h, "z", 1), 0);
   ASSERT_EQ(SetDword(k.h, "a", 2), 0);
   ASSERT_EQ(SetDword(k.h, "m", 3), 0);
   // "Z" names the same value as "z". The entry keeps its first spelling and index 0 and only its
   // data changes, from 1 to 4, so the list still ends at index 3.
   ASSERT_EQ(SetDword(k.h, "Z", 4), 0);
   std::vector<std::pair<std::string, uint32_t>> seen;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      // size is both capacity and result, so it is set afresh for each value.
      uint32_t type, data, size = sizeof data;
      int32_t err = PlatReg_EnumValue(k.h, i, &name, &type, (uint8_t *)&data, &size);
      if (err == ERROR_NO_MORE_ITEMS) {
         EXPECT_EQ(i, 3u);
         break;
      }
      ASSERT_EQ(err, 0);
      seen.push_back({name, data});
      free(name);
   }
   EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{{"z", 4}, {"a", 2}, {"m", 3}}));

   /* A buffer too small while enumerating: 234, the name and the size. */
   char *name = nullptr;
   // Index 1 is "a", whose 4 bytes do not fit in one. The name is allocated even though the call
   // answers 234, so it still has to be freed.
   uint8_t one;
   uint32_t size = 1;
   EXPECT_EQ(PlatReg_EnumValue(k.h, 1, &name, nullptr, &one, &size), 234);
   EXPECT_STREQ(name, "a");
   EXPECT_EQ(size, 4u);
   free(name);
   EXPECT_EQ(PlatReg_EnumKey(k.h, 4, nullptr, nullptr, nullptr), 259);
}

TEST(PlatRegistry, VolatileKeysVanishOnRestart)
{
   TempRoot root;
   Key stable, fleeting, hardware;
   ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Stable", &stable), 0);
   ASSERT_EQ(SetDword(stable.h, "kept", 1), 0);
   ASSERT_EQ(Create(stable.h, "Fleeting", &fleeting, REG_OPTION_VOLATILE), 0);
   ASSERT_EQ(SetDword(fleeting.h, "UUIDHost", 2), 0);

   /* The boot-time HARDWARE keys describe the processors. */
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE,
                             "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
                             &hardware.h), 0);
   uint32_t type = 0, size = 0;
   EXPECT_EQ(PlatReg_QueryValue(hardware.h, "ProcessorNameString", &type, nullptr, &size), 0);
   EXPECT_EQ(type, (uint32_t)REG_SZ);
   // Two bytes are the UTF-16 terminator alone, so a processor with an empty name passes too.
   EXPECT_GE(size, 2u);

   // Removing the run directory plays the part of a reboot while this process keeps its handles
   // open. The stable key and its value must survive it; the volatile key must not.
   TestSupport_RemoveTree(root.path("run"));

   HKEY h = nullptr;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Stable\\Fleeting", 0, KEY_READ, &h), 2);
   EXPECT_EQ(SetDword(fleeting.h, "UUIDHost", 3), (int32_t)ERROR_KEY_DELETED);
   EXPECT_EQ(SubKeys(stable.h), std::vector<std::string>{});
   uint32_t kept = 0;
   // size still holds the length of the processor name from above and has to be set to the new
   // buffer's capacity.
   size = sizeof kept;
   EXPECT_EQ(PlatReg_QueryValue(stable.h, "kept", nullptr, (uint8_t *)&kept, &size), 0);
   EXPECT_EQ(kept, 1u);
   /* A new boot builds HARDWARE again. */
   Key again;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System", 0, KEY_READ,
                             &again.h), 0);
}

namespace {

// Starts PLATREG_WRITER with a prefix and a count as arguments and stdinFd as its standard input.
// The caller keeps its own copy of the descriptor and must wait for the process. A failed spawn
// gives -1, which the callers catch by requiring a pid above 0.
pid_t
SpawnWriter(const char *prefix, int count, int stdinFd)
{
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
   std::string countText = std::to_string(count);
   char *argv[] = {(char *)PLATREG_WRITER, (char *)prefix, countText.data(), nullptr};
   pid_t pid = -1;
   int rc = posix_spawn(&pid, PLATREG_WRITER, &fa, nullptr, argv, environ);
   posix_spawn_file_actions_destroy(&fa);
   return rc == 0 ? pid : -1;
}

/* Checks that key holds PREFIX-<i> = i for every writer and i. */
void
ExpectAllValues(HKEY key, const std::vector<std::string> &prefixes, int count)
{
   // Two checks work together here: the size of the set reveals names that should not be there,
   // and the lookups by prefix and number reveal which are missing. The ASSERT below leaves only
   // this function, so the calling test carries on after it.
   std::set<std::string> names;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      uint32_t data = 0, size = sizeof data;
      int32_t err = PlatReg_EnumValue(key, i, &name, nullptr, (uint8_t *)&data, &size);
      if (err == ERROR_NO_MORE_ITEMS) {
         break;
      }
      ASSERT_EQ(err, 0);
      std::string n = name;
      free(name);
      // The text after the first '-' must equal the data, so "a-17" has to hold 17. A prefix must
      // therefore contain no '-' itself.
      EXPECT_EQ(n.substr(n.find('-') + 1), std::to_string(data));
      names.insert(n);
   }
   EXPECT_EQ(names.size(), prefixes.size() * (size_t)count);
   for (const std::string &p : prefixes) {
      for (int i = 0; i < count; i++) {
         EXPECT_EQ(names.count(p + "-" + std::to_string(i)), 1u) << p << i;
      }
   }
}

}  // namespace

TEST(PlatRegistry, TwoProcessesLoseNoUpdate)
{
   TempRoot root;
   const int count = 150;
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t a = SpawnWriter("a", count, fds[0]);
   pid_t b = SpawnWriter("b", count, fds[0]);
   // Both writers have been spawned by now and have their own copies of the read end, so the
   // parent can drop its own.
   close(fds[0]);
   ASSERT_GT(a, 0);
   ASSERT_GT(b, 0);
   // One byte per writer goes into the pipe they share as standard input, and only once both have
   // been spawned. The later test with a single writer sends a single byte.
   ASSERT_EQ(write(fds[1], "gg", 2), 2);
   close(fds[1]);

   int sa = -1, sb = -1;
   ASSERT_EQ(waitpid(a, &sa, 0), a);
   ASSERT_EQ(waitpid(b, &sb, 0), b);
   ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
   ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;

   Key k;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, KEY_READ, &k.h), 0);
   ExpectAllValues(k.h, {"a", "b"}, count);
   EXPECT_EQ(SubKeys(k.h), (std::vector<std::string>{"a", "b"}));
}

TEST(PlatRegistry, ThreadsLoseNoUpdate)
{
   TempRoot root;
   const int count = 40;
   std::vector<std::string> prefixes = {"t0", "t1", "t2", "t3"};
   std::vector<std::thread> threads;
   // Each thread touches only its own element, so the counts need no lock, and they are read only
   // after the joins. A vector<bool> would not do here, since its packed elements share memory.
   std::vector<int> failures(prefixes.size(), 0);
   for (size_t t = 0; t < prefixes.size(); t++) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
         for (int i = 0; i < count; i++) {
            // The key is created or opened and closed again in every round, so those calls race
            // between threads along with the writes.
            Key k;
            if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", &k) != 0 ||
                SetDword(k.h, (prefixes[t] + "-" + std::to_string(i)).c_str(), i) != 0) {
               failures[t]++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(failures, std::vector<int>(prefixes.size(), 0));
   Key k;
   ASSERT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, KEY_READ, &k.h), 0);
   ExpectAllValues(k.h, prefixes, count);
}

namespace {

/* A descriptor owned by Administrators whose DACL allows mask to the SID of (authority, rids). */
struct OneEntrySd {
   OneEntrySd(const uint8_t authority[6], std::vector<uint32_t> rids, uint32_t mask)
   {
      // The call below takes eight numbers, so the list is padded with zeros. The count then stops
      // at the first zero after the first number: {0} counts as 1 and {32, 999} as 2. A SID with a
      // later zero cannot be described this way.
      rids.resize(8, 0);
      uint8_t count = 0;
      while (count < 8 && (count == 0 || rids[count] != 0)) {
         count++;
      }
      PlatAccess_AllocateAndInitializeSid(authority, count, rids[0], rids[1], rids[2], rids[3],
                                          rids[4], rids[5], rids[6], rids[7], &sid);
      PlatAccess_AllocateAndInitializeSid(PLAT_SECURITY_NT_AUTHORITY, 2, 32, 544, 0, 0, 0, 0, 0,
                                          0, &owner);
      // The buffer holds the list header and one entry: 8 bytes for the entry's own header and its
      // mask, followed by the SID.
      acl.resize(sizeof(PlatAcl) + 8 + PlatAccess_GetLengthSid(sid));
      PlatAcl *a = reinterpret_cast<PlatAcl *>(acl.data());
      PlatAccess_InitializeAcl(a, (uint32_t)acl.size(), PLAT_ACL_REVISION);
      PlatAccess_AddAccessAllowedAce(a, PLAT_ACL_REVISION, mask, sid);
      PlatAccess_InitializeSecurityDescriptor(&sd, PLAT_SECURITY_DESCRIPTOR_REVISION);
      PlatAccess_SetSecurityDescriptorDacl(&sd, true, a, false);
      PlatAccess_SetSecurityDescriptorOwner(&sd, owner, false);
   }
   ~OneEntrySd()
   {
      PlatAccess_FreeSid(sid);
      PlatAccess_FreeSid(owner);
   }
   // The SIDs and the list live in the same object as sd, so whatever the descriptor refers to
   // lasts as long as the descriptor does.
   void *sid = nullptr;
   void *owner = nullptr;
   std::vector<uint8_t> acl;
   PlatSecurityDescriptor sd;
};

}  // namespace

TEST(PlatRegistry, KeysKeepTheSecurityTheyWereGiven)
{
   TempRoot root;
   OneEntrySd readOnly(PLAT_SECURITY_WORLD_AUTHORITY, {0}, KEY_READ);
   Key made, opened, denied;
   uint32_t disp = 0;
   ASSERT_EQ(PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", nullptr, 0,
                                           KEY_ALL_ACCESS, &readOnly.sd, &made.h, &disp), 0);
   EXPECT_EQ(disp, (uint32_t)REG_CREATED_NEW_KEY);
   /* The creator's handle has what it asked for. */
   EXPECT_EQ(SetDword(made.h, "v", 7), 0);

   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, KEY_READ, &opened.h), 0);
   uint32_t v = 0, size = sizeof v;
   EXPECT_EQ(PlatReg_QueryValue(opened.h, "v", nullptr, (uint8_t *)&v, &size), 0);
   EXPECT_EQ(v, 7u);
   // A request is granted whole or refused: KEY_ALL_ACCESS fails although the DACL allows its read
   // part. Generic rights are judged by what they stand for on a key, and the KEY_WOW64_64KEY flag
   // does not count as a right to be granted.
   struct {
      uint32_t access;
      int32_t err;
   } cases[] = {
      {KEY_QUERY_VALUE, 0},
      {KEY_READ | KEY_WOW64_64KEY, 0},
      {PLAT_ACCESS_GENERIC_READ, 0},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {PLAT_ACCESS_GENERIC_WRITE, ERROR_ACCESS_DENIED},
   };
   for (const auto &c : cases) {
      HKEY h = nullptr;
      EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, c.access, &h), c.err)
         << std::hex << c.access;
      if (h != nullptr) {
         PlatReg_CloseKey(h);
      }
   }
   /* Creating the existing key opens it under the same check; its security stays. */
   EXPECT_EQ(PlatReg_CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", nullptr, 0, KEY_ALL_ACCESS,
                               &denied.h, nullptr), ERROR_ACCESS_DENIED);
   EXPECT_EQ(denied.h, nullptr);
   OneEntrySd all(PLAT_SECURITY_WORLD_AUTHORITY, {0}, KEY_ALL_ACCESS);
   EXPECT_EQ(PlatReg_CreateKeyWithSecurity(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", nullptr, 0,
                                           KEY_ALL_ACCESS, &all.sd, &denied.h, nullptr),
             ERROR_ACCESS_DENIED);

   /* Changing it needs WRITE_DAC on the handle; then the new DACL decides. */
   EXPECT_EQ(PlatReg_SetKeySecurity(opened.h, PLAT_DACL_SECURITY_INFORMATION, &all.sd),
             ERROR_ACCESS_DENIED);
   EXPECT_EQ(PlatReg_SetKeySecurity(made.h, PLAT_SACL_SECURITY_INFORMATION, &all.sd),
             ERROR_PRIVILEGE_NOT_HELD);
   // A hive's own handle cannot be given a new DACL either.
   EXPECT_EQ(PlatReg_SetKeySecurity(HKEY_LOCAL_MACHINE, PLAT_DACL_SECURITY_INFORMATION, &all.sd),
             ERROR_ACCESS_DENIED);
   EXPECT_EQ(PlatReg_SetKeySecurity(made.h, PLAT_OWNER_SECURITY_INFORMATION |
                                               PLAT_DACL_SECURITY_INFORMATION,
                                    &all.sd), 0);
   // KEY_SET_VALUE was refused in the table above, so this open shows that the new DACL has taken
   // effect.
   Key writer;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, KEY_SET_VALUE, &writer.h), 0);

   /* A DACL naming none of this process's SIDs grants nothing: only an open for no rights works. */
   OneEntrySd stranger(PLAT_SECURITY_NT_AUTHORITY, {32, 999}, KEY_ALL_ACCESS);
   // made keeps the rights it got at creation, whatever the DACL has become since. That is why it
   // can still replace and read the security when a new open would be refused.
   EXPECT_EQ(PlatReg_SetKeySecurity(made.h, PLAT_DACL_SECURITY_INFORMATION, &stranger.sd), 0);
   HKEY h = nullptr;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, KEY_QUERY_VALUE, &h),
             ERROR_ACCESS_DENIED);
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, 0, &h), 0);
   PlatReg_CloseKey(h);

   /* Its descriptor reads back whole with READ_CONTROL. */
   uint32_t sdSize = 0;
   // Asking for the size with no buffer is answered with ERROR_INSUFFICIENT_BUFFER here, whereas
   // PlatReg_QueryValue answers the same question with 0.
   EXPECT_EQ(PlatReg_GetKeySecurity(made.h, PLAT_DACL_SECURITY_INFORMATION, nullptr, &sdSize),
             ERROR_INSUFFICIENT_BUFFER);
   std::vector<uint8_t> sdBytes(sdSize);
   EXPECT_EQ(PlatReg_GetKeySecurity(made.h, PLAT_DACL_SECURITY_INFORMATION, sdBytes.data(),
                                    &sdSize), 0);
   uint32_t daclAt = 0;
   // In a self-relative descriptor the four bytes at offset 16 give the DACL's distance from the
   // start, and 0 would mean it has none. The ASSERT stops the test before a zero offset is
   // followed.
   memcpy(&daclAt, sdBytes.data() + 16, 4);
   ASSERT_GT(daclAt, 0u);
   uint32_t mask = 0;
   const void *entrySid = nullptr;
   EXPECT_TRUE(PlatAccess_GetAce((const PlatAcl *)(sdBytes.data() + daclAt), 0, nullptr, &mask,
                                 &entrySid));
   EXPECT_EQ(mask, (uint32_t)KEY_ALL_ACCESS);
   EXPECT_TRUE(PlatAccess_EqualSid(entrySid, stranger.sid));
   EXPECT_EQ(PlatReg_GetKeySecurity(made.h, PLAT_SACL_SECURITY_INFORMATION, sdBytes.data(),
                                    &sdSize), ERROR_PRIVILEGE_NOT_HELD);
   Key queryOnly;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_QUERY_VALUE, &queryOnly.h), 0);
   // Not even an empty selection is answered without READ_CONTROL on the handle.
   EXPECT_EQ(PlatReg_GetKeySecurity(queryOnly.h, 0, sdBytes.data(), &sdSize), ERROR_ACCESS_DENIED);

   /* The security goes with its key: a key made again in its place has none. */
   EXPECT_EQ(PlatReg_DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec"), 0);
   Key fresh;
   EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", &fresh), 0);
   // The same request was refused on the old key under the stranger's DACL, so success here means
   // nothing of it carried over.
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sec", 0, KEY_QUERY_VALUE, &h), 0);
   PlatReg_CloseKey(h);
}

namespace {

// Opens the key anew on each call. A failure returns 0, which is also a possible value, so callers
// check err as well.
uint32_t
GetDword(const char *path, const char *name, int32_t *err)
{
   HKEY k = nullptr;
   uint32_t v = 0, size = sizeof v;
   *err = PlatReg_OpenKey(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k);
   if (*err == 0) {
      *err = PlatReg_QueryValue(k, name, nullptr, (uint8_t *)&v, &size);
      PlatReg_CloseKey(k);
   }
   return v;
}

/* A one-row query on a database of its own connection; "" when it fails. */
std::string
QueryOne(const std::string &file, const char *sql)
{
   sqlite3 *db = nullptr;
   std::string result;
   sqlite3_stmt *st = nullptr;
   // The read-only flag keeps SQLite from creating the file when it is missing. The statement is
   // finalized before the connection is closed, and both calls accept the null pointers left by an
   // earlier failure.
   if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_ROW) {
      result = (const char *)sqlite3_column_text(st, 0);
   }
   sqlite3_finalize(st);
   sqlite3_close_v2(db);
   return result;
}

}  // namespace

TEST(PlatRegistry, AKeptConnectionSeesWhatOthersWrite)
{
   TempRoot root;
   Key own;
   ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", &own), 0);
   ASSERT_EQ(SetDword(own.h, "parent-0", 0), 0);   /* this process now holds a connection */

   /* Another process writes: the next read here sees it. */
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   pid_t writer = SpawnWriter("w", 5, fds[0]);
   close(fds[0]);
   ASSERT_GT(writer, 0);
   ASSERT_EQ(write(fds[1], "g", 1), 1);
   close(fds[1]);
   int status = -1;
   ASSERT_EQ(waitpid(writer, &status, 0), writer);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   int32_t err = -1;
   EXPECT_EQ(GetDword("SOFTWARE\\Race", "w-4", &err), 4u);
   EXPECT_EQ(err, 0);

   /* A child made by fork writes through connections of its own; both sides go on. */
   pid_t child = fork();
   ASSERT_GE(child, 0);
   // The child reports through its exit status and leaves by _exit, so none of the test's
   // destructors run in it. The temporary root and the rest of the test stay with the parent.
   if (child == 0) {
      Key k;
      bool ok = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", &k) == 0 &&
                SetDword(k.h, "child-0", 7) == 0;
      _exit(ok ? 0 : 1);
   }
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
   EXPECT_EQ(GetDword("SOFTWARE\\Race", "child-0", &err), 7u);
   EXPECT_EQ(err, 0);
   ASSERT_EQ(SetDword(own.h, "parent-1", 1), 0);
   std::vector<std::string> names;
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      // With no buffer or size this asks for names only. Any error ends the loop, and the
      // comparison below would show a list cut short.
      if (PlatReg_EnumValue(own.h, i, &name, nullptr, nullptr, nullptr) != 0) {
         break;
      }
      names.push_back(name);
      free(name);
   }
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{"child-0", "parent-0", "parent-1", "w-0", "w-1",
                                              "w-2", "w-3", "w-4"}));
}

TEST(PlatRegistry, ARestartUnderAKeptConnectionLeavesTheNextStoreAlone)
{
   TempRoot root;
   Key fleeting;
   // The key is volatile so that the connection kept is one to the store under the run directory,
   // which is about to be removed.
   ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fleeting", &fleeting, REG_OPTION_VOLATILE), 0);
   ASSERT_EQ(SetDword(fleeting.h, "before", 1), 0);   /* a connection to this run's store is kept */

   /*
    * A restart, and another program's database at the volatile store's
    * path, open, its last transaction still only in its write-ahead log.
    */
   TestSupport_RemoveTree(root.path("run"));
   ASSERT_EQ(mkdir(root.path("run").c_str(), 0700), 0);
   std::string next = root.path("run/registry.db");
   sqlite3 *other = nullptr;
   ASSERT_EQ(sqlite3_open_v2(next.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr), SQLITE_OK);
   // With automatic checkpoints off, the row stays in the write-ahead log. SQLite folds in and
   // deletes that log when a database's last connection closes, so other has to stay open until
   // the checks are done.
   ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                 "CREATE TABLE mark(x); INSERT INTO mark VALUES('kept')",
                          nullptr, nullptr, nullptr), SQLITE_OK);

   /* The next call finds its connection stale: the old run's key is gone ... */
   HKEY h = nullptr;
   EXPECT_EQ(PlatReg_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fleeting", 0, KEY_READ, &h), 2);
   /* ... and the store now at the path still holds what its writer committed. */
   EXPECT_EQ(QueryOne(next, "SELECT x FROM mark"), "kept");
   // The stale connection's files had the same names as the new ones. Had dropping it removed a
   // log by name, the new store would have lost its log and the row in it.
   struct stat st;
   EXPECT_EQ(stat((next + "-wal").c_str(), &st), 0);
   sqlite3_close_v2(other);
}
