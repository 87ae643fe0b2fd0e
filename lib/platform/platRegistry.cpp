/*
 * platRegistry.cpp --
 *
 *    The registry over SQLite. Each call opens the persistent database,
 *    attaches the volatile one as "vol" and runs in one transaction: reads
 *    in a deferred one (a consistent view of both files), writes in BEGIN
 *    IMMEDIATE, which takes the write lock of both files before anything is
 *    read, so that concurrent writers in any number of processes are
 *    serialised and none loses an update. The databases run in WAL mode
 *    with a long busy time-out.
 *
 *    A process keeps a few connections between calls (PlatRegPoolTake),
 *    so that a call does not open, attach and read the schemas of both
 *    files again. A kept connection serves a call only while both paths
 *    still name the files it opened (the same device and inode), so that
 *    removing the run directory (a "restart") or the root of a test never
 *    leaves a process reading or writing a file that is gone; a stale one
 *    is closed, which leaves the files that now stand at its paths alone.
 *    A connection serves one call at a time, and a child made by fork
 *    never uses its parent's.
 *
 *    Both databases have the same tables:
 *
 *       keys(hive, path, parent, name, class, mtime)   one row per key
 *       vals(hive, path, name, type, data)             one row per value
 *       ksec(hive, path, sd)                           a key's security
 *
 *    A key has a ksec row when it was created with a security descriptor
 *    or had one set (RegSetKeySecurity): the owner, group and DACL in
 *    Windows' self-relative form. Opening such a key (or creating it
 *    when it exists) is refused with 5 unless its DACL grants the
 *    process's token the rights asked for; a key without a row grants
 *    every right. Schema version 1 had no ksec table; opening it adds one.
 *
 *    A key path is the key's full name under its hive ("SOFTWARE\A\B"),
 *    the hive's root being "". A path exists in at most one of the two
 *    databases (creation checks both under the write lock). Text columns
 *    compare with NOCASE, i.e. without regard to ASCII case, and keep the
 *    spelling they were created with.
 */
#include "platform/platRegistry.h"
#include "platform/platAccessControlInt.h"
#include "platform/platDevNodeInt.h"
#include "platform/platError.h"
#include "platform/platHostFacts.h"
#include "platform/platPath.h"
#include "platform/platRoot.h"
#include "platform/platSecurity.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

enum : uint32_t {
   PLATREG_MAGIC = 0x52656b79,
   ERROR_REGISTRY_IO_FAILED = 1016,
   PLATREG_BUSY_TIMEOUT_MS = 60000,
};

struct PlatRegKey {
   uint32_t magic;
   uint32_t hive;
   std::string path;      /* as stored */
   bool isVolatile;
   uint32_t access;
};

/* Handles handed out and not yet closed, so that a stale one is refused. */
/*
 * Makes a store's file, empty, as its owner's only (0600) when it is
 * missing, so that SQLite (whose own default is 0644) opens that one; its
 * journals take the database's mode. A failure is left to the open.
 */
static void
PlatRegMakePrivate(const std::string &path)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd >= 0) {
      close(fd);
   }
}

static std::mutex platRegLiveLock;
static std::unordered_set<PlatRegKey *> platRegLive;

/* What a handle stands for. */
struct PlatRegRef {
   uint32_t hive;
   std::string path;
   bool isVolatile;
   uint32_t access;
};

static int32_t
PlatRegResolve(HKEY key, PlatRegRef *ref)
{
   uintptr_t v = (uintptr_t)key;
   if (v >= 0x80000000u && v <= 0x80000005u && v != 0x80000004u) {
      *ref = PlatRegRef{(uint32_t)(v & 0xF), "", false, KEY_ALL_ACCESS};
      return ERROR_SUCCESS;
   }
   std::lock_guard<std::mutex> guard(platRegLiveLock);
   if (key == nullptr || platRegLive.count(key) == 0 || key->magic != PLATREG_MAGIC) {
      return ERROR_INVALID_HANDLE;
   }
   *ref = PlatRegRef{key->hive, key->path, key->isVolatile, key->access};
   return ERROR_SUCCESS;
}

static HKEY
PlatRegNewHandle(uint32_t hive, const std::string &path, bool isVolatile, uint32_t access)
{
   PlatRegKey *key = new PlatRegKey{PLATREG_MAGIC, hive, path, isVolatile, access};
   std::lock_guard<std::mutex> guard(platRegLiveLock);
   platRegLive.insert(key);
   return key;
}

/* FILETIME of now. */
static int64_t
PlatRegNow(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return ((int64_t)ts.tv_sec + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

/*
 * Splits a sub-key name into its components. A leading separator or an
 * empty component is ERROR_BAD_PATHNAME; a final separator is ignored; a
 * component longer than 255 UTF-16 units is ERROR_INVALID_PARAMETER.
 */
static int32_t
PlatRegSplit(const char *subKey, std::vector<std::string> *comps)
{
   comps->clear();
   if (subKey == nullptr || *subKey == '\0') {
      return ERROR_SUCCESS;
   }
   std::string text = subKey;
   if (text[0] == '\\') {
      return ERROR_BAD_PATHNAME;
   }
   if (text.back() == '\\') {
      text.pop_back();
   }
   size_t start = 0;
   for (;;) {
      size_t end = text.find('\\', start);
      std::string comp = text.substr(start, end == std::string::npos ? end : end - start);
      if (comp.empty()) {
         return ERROR_BAD_PATHNAME;
      }
      if (PlatPath_Utf16Length(comp.c_str()) > PLATREG_MAX_KEY_NAME) {
         return ERROR_INVALID_PARAMETER;
      }
      comps->push_back(comp);
      if (end == std::string::npos) {
         return ERROR_SUCCESS;
      }
      start = end + 1;
   }
}

static std::string
PlatRegChild(const std::string &parent, const std::string &name)
{
   return parent.empty() ? name : parent + "\\" + name;
}

/* ------------------------------------------------------------------ */
/* Databases, statements and transactions. */

static int32_t
PlatRegSqlError(int rc)
{
   switch (rc & 0xFF) {
   case SQLITE_OK:
   case SQLITE_ROW:
   case SQLITE_DONE: return ERROR_SUCCESS;
   case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
   case SQLITE_READONLY:
   case SQLITE_PERM:
   case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
   case SQLITE_FULL: return ERROR_DISK_FULL;
   default: return ERROR_REGISTRY_IO_FAILED;
   }
}

class PlatRegStmt {
public:
   PlatRegStmt(sqlite3 *db, const std::string &sql)
   {
      rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
   }
   ~PlatRegStmt() { sqlite3_finalize(stmt_); }
   PlatRegStmt(const PlatRegStmt &) = delete;
   PlatRegStmt &operator=(const PlatRegStmt &) = delete;

   bool ok() const { return rc_ == SQLITE_OK; }
   int rc() const { return rc_; }
   PlatRegStmt &bind(int i, int64_t v)
   {
      if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
      return *this;
   }
   PlatRegStmt &bind(int i, const std::string &s)
   {
      if (ok()) rc_ = sqlite3_bind_text(stmt_, i, s.data(), (int)s.size(), SQLITE_TRANSIENT);
      return *this;
   }
   PlatRegStmt &bindOptional(int i, const char *s)
   {
      if (ok()) {
         rc_ = s != nullptr ? sqlite3_bind_text(stmt_, i, s, -1, SQLITE_TRANSIENT)
                            : sqlite3_bind_null(stmt_, i);
      }
      return *this;
   }
   PlatRegStmt &bindBlob(int i, const void *data, uint32_t size)
   {
      if (ok()) rc_ = sqlite3_bind_blob(stmt_, i, size > 0 ? data : "", (int)size, SQLITE_TRANSIENT);
      return *this;
   }
   /* SQLITE_ROW, SQLITE_DONE or an error. */
   int step()
   {
      if (!ok()) {
         return rc_;
      }
      int r = sqlite3_step(stmt_);
      if (r != SQLITE_ROW && r != SQLITE_DONE) {
         rc_ = r;
      }
      return r;
   }
   /* Steps a statement that returns no rows: ERROR_SUCCESS or its failure as an error number. */
   int32_t run() { return step() == SQLITE_DONE ? (int32_t)ERROR_SUCCESS : PlatRegSqlError(rc_); }
   /* Makes a prepared statement ready to be bound and stepped again. */
   PlatRegStmt &reset()
   {
      if (stmt_ != nullptr) {
         sqlite3_reset(stmt_);
         sqlite3_clear_bindings(stmt_);
         rc_ = SQLITE_OK;
      }
      return *this;
   }
   /* Steps to the first row: ERROR_SUCCESS on one, none without, else the failure's number. */
   int32_t row(int32_t none)
   {
      int r = step();
      if (r == SQLITE_ROW) {
         return ERROR_SUCCESS;
      }
      return r == SQLITE_DONE ? none : PlatRegSqlError(rc_);
   }
   int64_t colInt(int i) { return sqlite3_column_int64(stmt_, i); }
   std::string colText(int i)
   {
      const unsigned char *t = sqlite3_column_text(stmt_, i);
      return t != nullptr ? std::string((const char *)t, sqlite3_column_bytes(stmt_, i)) : "";
   }
   bool colIsNull(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
   std::vector<uint8_t> colBlob(int i)
   {
      const uint8_t *b = (const uint8_t *)sqlite3_column_blob(stmt_, i);
      int n = sqlite3_column_bytes(stmt_, i);
      return b != nullptr ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
   }

private:
   sqlite3_stmt *stmt_ = nullptr;
   int rc_ = SQLITE_OK;
};

/* Runs SQL that returns no rows; an SQLite result code. */
static int
PlatRegExec(sqlite3 *db, const std::string &sql)
{
   return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

/* Stores a UTF-8 text as REG_SZ data (UTF-16LE with its terminator). */
static std::vector<uint8_t>
PlatRegSzData(const std::string &text)
{
   std::vector<char16_t> wide(text.size() + 1);
   size_t n = PlatPath_Utf8ToUtf16(text.data(), text.size(), wide.data(), wide.size());
   const uint8_t *bytes = (const uint8_t *)wide.data();
   return std::vector<uint8_t>(bytes, bytes + (n + 1) * sizeof(char16_t));
}

/* A REG_SZ value the boot fill sets. */
struct PlatRegSeedValue {
   std::string path, name, data;
};

/* Inserts HKLM keys (parent, name) and REG_SZ values into one schema
 * ("main" or "vol") of a fresh store; what is there already stays. */
static int
PlatRegSeedInsert(sqlite3 *db, const std::string &schema,
                  const std::vector<std::pair<std::string, std::string>> &keys,
                  const std::vector<PlatRegSeedValue> &values)
{
   int64_t now = PlatRegNow();
   for (const auto &k : keys) {
      PlatRegStmt ins(db, "INSERT OR IGNORE INTO " + schema +
                             ".keys(hive, path, parent, name, class, mtime) "
                             "VALUES (2, ?1, ?2, ?3, NULL, ?4)");
      ins.bind(1, PlatRegChild(k.first, k.second)).bind(2, k.first).bind(3, k.second).bind(4, now);
      if (ins.step() != SQLITE_DONE) {
         return ins.rc();
      }
   }
   for (const PlatRegSeedValue &v : values) {
      std::vector<uint8_t> sz = PlatRegSzData(v.data);
      PlatRegStmt ins(db, "INSERT OR IGNORE INTO " + schema +
                             ".vals(hive, path, name, type, data) VALUES (2, ?1, ?2, 1, ?3)");
      ins.bind(1, v.path).bind(2, v.name).bindBlob(3, sz.data(), (uint32_t)sz.size());
      if (ins.step() != SQLITE_DONE) {
         return ins.rc();
      }
   }
   return SQLITE_OK;
}

/*
 * Fills a fresh volatile store the way Windows fills HKLM\HARDWARE at
 * boot: one key per processor with its name and speed, and the device
 * maps of the serial and parallel ports and SCSI devices sysfs shows
 * (platDevNode.h). Skipped when a persistent HARDWARE key stands in the
 * way.
 */
static int
PlatRegSeedVolatile(sqlite3 *db)
{
   PlatRegStmt probe(db, "SELECT 1 FROM main.keys WHERE hive = 2 AND path = 'HARDWARE'");
   if (probe.step() != SQLITE_DONE) {
      return probe.rc();
   }
   std::vector<std::pair<std::string, std::string>> keys = {
      {"", "HARDWARE"},
      {"HARDWARE", "DESCRIPTION"},
      {"HARDWARE\\DESCRIPTION", "System"},
      {"HARDWARE\\DESCRIPTION\\System", "CentralProcessor"},
   };
   int32_t n = PlatHostFacts_NumCpus();
   std::vector<PlatProcessorPower> power(n > 0 ? n : 0);
   if (n > 0) {
      PlatHostFacts_GetProcessorPower(power.data(), n);
   }
   for (int32_t i = 0; i < n; i++) {
      keys.push_back({"HARDWARE\\DESCRIPTION\\System\\CentralProcessor", std::to_string(i)});
   }
   /* The device maps, filled from sysfs; a map without entries is not made. */
   PlatDevNodeMap devices = PlatDevNodeReadMap();
   std::vector<PlatRegSeedValue> values;
   const std::string map = "HARDWARE\\DEVICEMAP";
   keys.push_back({"HARDWARE", "DEVICEMAP"});
   if (!devices.serial.empty()) {
      keys.push_back({map, "SERIALCOMM"});
   }
   for (uint32_t port : devices.serial) {
      values.push_back({map + "\\SERIALCOMM", "\\Device\\Serial" + std::to_string(port),
                        "COM" + std::to_string(port + 1)});
   }
   if (!devices.parallel.empty()) {
      keys.push_back({map, "PARALLEL PORTS"});
   }
   for (uint32_t port : devices.parallel) {
      values.push_back({map + "\\PARALLEL PORTS", "\\Device\\Parallel" + std::to_string(port),
                        "\\DosDevices\\LPT" + std::to_string(port + 1)});
   }
   if (!devices.ports.empty()) {
      keys.push_back({map, "Scsi"});
   }
   for (const auto &port : devices.ports) {
      std::string name = "Scsi Port " + std::to_string(port.first);
      keys.push_back({map + "\\Scsi", name});
      if (!port.second.empty()) {
         values.push_back({map + "\\Scsi\\" + name, "Driver", port.second});
      }
   }
   for (const PlatDevNodeLun &lun : devices.luns) {
      std::string portKey = map + "\\Scsi\\Scsi Port " + std::to_string(lun.host);
      std::string bus = "Scsi Bus " + std::to_string(lun.channel);
      std::string target = "Target Id " + std::to_string(lun.target);
      std::string unit = "Logical Unit Id " + std::to_string(lun.lun);
      keys.push_back({portKey, bus});
      keys.push_back({portKey + "\\" + bus, target});
      std::string targetKey = portKey + "\\" + bus + "\\" + target;
      keys.push_back({targetKey, unit});
      values.push_back({targetKey + "\\" + unit, "Identifier", lun.identifier});
      if (!lun.deviceName.empty()) {
         values.push_back({targetKey + "\\" + unit, "DeviceName", lun.deviceName});
      }
   }
   int rc = PlatRegSeedInsert(db, "vol", keys, values);
   if (rc != SQLITE_OK) {
      return rc;
   }
   for (int32_t i = 0; i < n; i++) {
      std::string path = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_string(i);
      char *name = PlatHostFacts_GetProcessorName(i);
      std::vector<uint8_t> sz = PlatRegSzData(name != nullptr ? name : "");
      free(name);
      uint32_t mhz = power[i].maxMhz;
      PlatRegStmt v1(db, "INSERT OR IGNORE INTO vol.vals(hive, path, name, type, data) "
                         "VALUES (2, ?1, 'ProcessorNameString', 1, ?2)");
      v1.bind(1, path).bindBlob(2, sz.data(), (uint32_t)sz.size());
      PlatRegStmt v2(db, "INSERT OR IGNORE INTO vol.vals(hive, path, name, type, data) "
                         "VALUES (2, ?1, '~MHz', 4, ?2)");
      v2.bind(1, path).bindBlob(2, &mhz, sizeof mhz);
      if (v1.step() != SQLITE_DONE) {
         return v1.rc();
      }
      if (v2.step() != SQLITE_DONE) {
         return v2.rc();
      }
   }
   return SQLITE_OK;
}

/*
 * Fills a fresh persistent store with what Windows setup writes and every
 * installer reads: the program-files and common-files folders under
 * HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion.
 */
static int
PlatRegSeedPersistent(sqlite3 *db)
{
   const std::string version = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
   return PlatRegSeedInsert(db, "main",
                            {{"", "SOFTWARE"},
                             {"SOFTWARE", "Microsoft"},
                             {"SOFTWARE\\Microsoft", "Windows"},
                             {"SOFTWARE\\Microsoft\\Windows", "CurrentVersion"}},
                            {{version, "ProgramFilesDir", "C:\\Program Files"},
                             {version, "CommonFilesDir", "C:\\Program Files\\Common Files"}});
}

/* Creates the tables of one schema ("main" or "vol") when it has none yet. */
static int
PlatRegInitSchema(sqlite3 *db, const std::string &s)
{
   int version = -1;
   {
      PlatRegStmt q(db, "PRAGMA " + s + ".user_version");
      if (q.step() == SQLITE_ROW) {
         version = (int)q.colInt(0);
      }
      if (!q.ok()) {
         return q.rc();
      }
   }
   if (version >= 2) {
      return SQLITE_OK;
   }
   /* Not inside a transaction: the journal mode cannot change in one. */
   PlatRegExec(db, "PRAGMA " + s + ".journal_mode=WAL");
   int rc = PlatRegExec(db, "BEGIN IMMEDIATE");
   if (rc != SQLITE_OK) {
      return rc;
   }
   {
      PlatRegStmt q(db, "PRAGMA " + s + ".user_version");
      version = q.step() == SQLITE_ROW ? (int)q.colInt(0) : -1;
   }
   if (version == 0) {
      rc = PlatRegExec(db,
         "CREATE TABLE " + s + ".keys(hive INTEGER NOT NULL, "
         "path TEXT NOT NULL COLLATE NOCASE, parent TEXT NOT NULL COLLATE NOCASE, "
         "name TEXT NOT NULL COLLATE NOCASE, class TEXT, mtime INTEGER NOT NULL, "
         "PRIMARY KEY(hive, path)) WITHOUT ROWID;"
         "CREATE INDEX " + s + ".keys_parent ON keys(hive, parent, name);"
         "CREATE TABLE " + s + ".vals(hive INTEGER NOT NULL, "
         "path TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE, "
         "type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(hive, path, name));");
      if (rc == SQLITE_OK) {
         rc = s == "vol" ? PlatRegSeedVolatile(db) : PlatRegSeedPersistent(db);
      }
      if (rc == SQLITE_OK) {
         version = 1;
      }
   }
   if (rc == SQLITE_OK && version == 1) {
      rc = PlatRegExec(db, "CREATE TABLE " + s + ".ksec(hive INTEGER NOT NULL, "
                           "path TEXT NOT NULL COLLATE NOCASE, sd BLOB NOT NULL, "
                           "PRIMARY KEY(hive, path)) WITHOUT ROWID;"
                           "PRAGMA " + s + ".user_version=2");
   }
   if (rc == SQLITE_OK) {
      rc = PlatRegExec(db, "COMMIT");
   }
   if (rc != SQLITE_OK) {
      PlatRegExec(db, "ROLLBACK");
   }
   return rc;
}

/*
 *----------------------------------------------------------------------
 * Connections kept between calls
 *----------------------------------------------------------------------
 */

enum { PLATREG_POOL_MAX = 4 };   /* idle connections a process keeps */

/* Which file a path names: its device and inode (both 0 when it names none). */
struct PlatRegFileId {
   dev_t dev = 0;
   ino_t ino = 0;
   bool operator==(const PlatRegFileId &o) const { return dev == o.dev && ino == o.ino; }
};

static PlatRegFileId
PlatRegFileIdOf(const std::string &path)
{
   struct stat st;
   PlatRegFileId id;
   if (stat(path.c_str(), &st) == 0) {
      id.dev = st.st_dev;
      id.ino = st.st_ino;
   }
   return id;
}

/* An open connection to both stores and the files it opened. */
struct PlatRegConn {
   sqlite3 *db = nullptr;
   std::string persist, vol;
   PlatRegFileId persistId, volId;
   pid_t pid = 0;   /* the process that opened it */

   /* Whether the paths name the files this connection opened, now. */
   bool current() const
   {
      return persistId.ino != 0 && volId.ino != 0 && PlatRegFileIdOf(persist) == persistId &&
             PlatRegFileIdOf(vol) == volId;
   }
};

static std::mutex platRegPoolLock;
static std::vector<PlatRegConn> *platRegPool;   /* idle connections; never freed */
static bool platRegPoolClosed;                   /* the process is exiting: keep none */

/*
 * Closes a connection. SQLite neither checkpoints nor deletes the
 * write-ahead logs of a database whose file was unlinked or replaced (it
 * would delete them by name, and the names may now be another store's).
 */
static void
PlatRegConnClose(PlatRegConn *conn)
{
   if (conn->db != nullptr) {
      sqlite3_close_v2(conn->db);
      conn->db = nullptr;
   }
}

static void
PlatRegPoolCloseAll(void)
{
   std::vector<PlatRegConn> idle;
   {
      std::lock_guard<std::mutex> guard(platRegPoolLock);
      platRegPoolClosed = true;
      if (platRegPool != nullptr) {
         idle.swap(*platRegPool);
      }
   }
   pid_t self = getpid();
   for (PlatRegConn &c : idle) {
      if (c.pid == self) {
         PlatRegConnClose(&c);
      }
   }
}

/*
 * An idle connection to these two paths whose files are still there, or
 * false. Idle connections that went stale (their files were removed or
 * replaced, or the root changed) are closed on the way; a parent's,
 * inherited through fork, are left alone (SQLite forbids using them in
 * the child; closing them would drop the parent's locks).
 */
static bool
PlatRegPoolTake(const std::string &persist, const std::string &vol, PlatRegConn *out)
{
   PlatRegFileId persistId = PlatRegFileIdOf(persist);
   PlatRegFileId volId = PlatRegFileIdOf(vol);
   pid_t self = getpid();
   std::vector<PlatRegConn> stale;
   bool found = false;
   {
      std::lock_guard<std::mutex> guard(platRegPoolLock);
      std::vector<PlatRegConn> *pool = platRegPool;
      while (pool != nullptr && !pool->empty() && !found) {
         PlatRegConn c = std::move(pool->back());
         pool->pop_back();
         if (c.pid != self) {
            continue;   /* the parent's: forgotten */
         }
         if (c.persist == persist && c.vol == vol && c.persistId == persistId &&
             c.volId == volId && persistId.ino != 0 && volId.ino != 0) {
            *out = std::move(c);
            found = true;
         } else {
            stale.push_back(std::move(c));
         }
      }
   }
   for (PlatRegConn &c : stale) {
      PlatRegConnClose(&c);
   }
   return found;
}

/* Keeps a connection (out of any transaction) for a later call, or closes it. */
static void
PlatRegPoolGive(PlatRegConn *conn)
{
   static std::once_flag atExit;
   std::call_once(atExit, [] { atexit(PlatRegPoolCloseAll); });
   {
      std::lock_guard<std::mutex> guard(platRegPoolLock);
      if (platRegPool == nullptr) {
         platRegPool = new std::vector<PlatRegConn>();
      }
      if (!platRegPoolClosed && platRegPool->size() < PLATREG_POOL_MAX &&
          conn->pid == getpid()) {
         platRegPool->push_back(std::move(*conn));
         conn->db = nullptr;
         return;
      }
   }
   PlatRegConnClose(conn);
}

/*
 * One call's connection to both stores, in a transaction that rolls back
 * unless commit() succeeded. A kept connection serves when one is idle
 * (see PlatRegPoolTake); the connection is kept again at the end of the
 * call unless it failed on the way in.
 */
class PlatRegDb {
public:
   ~PlatRegDb()
   {
      if (conn_.db == nullptr) {
         return;
      }
      if (inTxn_ && PlatRegExec(conn_.db, "ROLLBACK") != SQLITE_OK) {
         keep_ = false;
      }
      if (keep_ && sqlite3_get_autocommit(conn_.db) != 0) {
         PlatRegPoolGive(&conn_);
      } else {
         PlatRegConnClose(&conn_);
      }
   }

   /* Opens both stores and begins a read or a write transaction. */
   int32_t open(bool write)
   {
      uint32_t savedLastError = PlatError_GetLast();
      char *persistDir = PlatRoot_EnsureDir("registry");
      char *runDir = PlatRoot_EnsureDir("run");
      uint32_t dirError = PlatError_GetLast();
      PlatError_SetLast(savedLastError);
      if (persistDir == nullptr || runDir == nullptr) {
         free(persistDir);
         free(runDir);
         return dirError != ERROR_SUCCESS ? (int32_t)dirError : (int32_t)ERROR_REGISTRY_IO_FAILED;
      }
      std::string persist = std::string(persistDir) + "/registry.db";
      std::string vol = std::string(runDir) + "/registry.db";
      free(persistDir);
      free(runDir);

      if (!PlatRegPoolTake(persist, vol, &conn_)) {
         int32_t err = connect(persist, vol);
         PlatError_SetLast(savedLastError);   /* seeding reads host facts */
         if (err != ERROR_SUCCESS) {
            keep_ = false;
            return err;
         }
      }
      int rc = PlatRegExec(conn_.db, write ? "BEGIN IMMEDIATE" : "BEGIN");
      if (rc != SQLITE_OK) {
         return PlatRegSqlError(rc);
      }
      inTxn_ = true;
      return ERROR_SUCCESS;
   }

   int32_t commit()
   {
      int rc = PlatRegExec(conn_.db, "COMMIT");
      if (rc == SQLITE_OK) {
         inTxn_ = false;
      }
      return PlatRegSqlError(rc);
   }

   sqlite3 *get() const { return conn_.db; }

private:
   /*
    * Opens a new connection to both stores into conn_, the files made
    * private first and the schemas made when missing; a Windows error.
    * The files' identities are taken before the open and checked after
    * it, so that a connection that may have opened a file replaced on
    * the way is not kept.
    */
   int32_t connect(const std::string &persist, const std::string &vol)
   {
      PlatRegMakePrivate(persist);
      PlatRegMakePrivate(vol);
      conn_.persist = persist;
      conn_.vol = vol;
      conn_.persistId = PlatRegFileIdOf(persist);
      conn_.volId = PlatRegFileIdOf(vol);
      conn_.pid = getpid();
      int rc = sqlite3_open_v2(persist.c_str(), &conn_.db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      if (rc != SQLITE_OK) {
         return PlatRegSqlError(rc);
      }
      sqlite3_busy_timeout(conn_.db, PLATREG_BUSY_TIMEOUT_MS);
      {
         PlatRegStmt attach(conn_.db, "ATTACH DATABASE ?1 AS vol");
         attach.bind(1, vol);
         int32_t err = attach.run();
         if (err != ERROR_SUCCESS) {
            return err;
         }
      }
      PlatRegExec(conn_.db, "PRAGMA main.synchronous=NORMAL; PRAGMA vol.synchronous=OFF");
      rc = PlatRegInitSchema(conn_.db, "main");
      if (rc == SQLITE_OK) {
         rc = PlatRegInitSchema(conn_.db, "vol");
      }
      if (rc == SQLITE_OK && !conn_.current()) {
         keep_ = false;   /* serves this call, then goes */
      }
      return PlatRegSqlError(rc);
   }

   PlatRegConn conn_;
   bool inTxn_ = false;
   bool keep_ = true;   /* the connection may serve a later call */
};

static const char *
PlatRegSchema(bool isVolatile)
{
   return isVolatile ? "vol" : "main";
}

/* The statements of PlatRegFind, kept by a caller that looks up many keys (one per store). */
struct PlatRegFindCache {
   std::unique_ptr<PlatRegStmt> stores[2];
};

/*
 * Looks a key up in both stores: ERROR_SUCCESS with its stored path and
 * store, ERROR_FILE_NOT_FOUND, or an I/O error. The hive root always
 * exists. cache, when given, keeps the statements for the next lookup.
 */
static int32_t
PlatRegFind(sqlite3 *db, uint32_t hive, const std::string &path, std::string *stored,
            bool *isVolatile, PlatRegFindCache *cache = nullptr)
{
   if (path.empty()) {
      *stored = "";
      *isVolatile = false;
      return ERROR_SUCCESS;
   }
   PlatRegFindCache once;
   PlatRegFindCache *c = cache != nullptr ? cache : &once;
   for (bool v : {false, true}) {
      std::unique_ptr<PlatRegStmt> &q = c->stores[v ? 1 : 0];
      if (q == nullptr) {
         q = std::make_unique<PlatRegStmt>(db, std::string("SELECT path FROM ") +
                                                  PlatRegSchema(v) +
                                                  ".keys WHERE hive = ?1 AND path = ?2");
      } else {
         q->reset();
      }
      q->bind(1, hive).bind(2, path);
      int r = q->step();
      if (r == SQLITE_ROW) {
         *stored = q->colText(0);
         *isVolatile = v;
         return ERROR_SUCCESS;
      }
      if (r != SQLITE_DONE) {
         return PlatRegSqlError(q->rc());
      }
   }
   return ERROR_FILE_NOT_FOUND;
}

/* ERROR_SUCCESS when the handle's key still exists, else ERROR_KEY_DELETED. */
static int32_t
PlatRegCheckKey(sqlite3 *db, const PlatRegRef &ref)
{
   std::string stored;
   bool v;
   int32_t err = PlatRegFind(db, ref.hive, ref.path, &stored, &v);
   return err == ERROR_FILE_NOT_FOUND || (err == ERROR_SUCCESS && v != ref.isVolatile)
             ? (int32_t)ERROR_KEY_DELETED : err;
}

/* Opens the connection and checks the handle's access and key; the common start of a call. */
static int32_t
PlatRegBegin(HKEY key, uint32_t needAccess, bool write, PlatRegRef *ref, PlatRegDb *db)
{
   int32_t err = PlatRegResolve(key, ref);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   if ((ref->access & needAccess) != needAccess) {
      return ERROR_ACCESS_DENIED;
   }
   err = db->open(write);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   return PlatRegCheckKey(db->get(), *ref);
}

/*
 * PlatRegBegin for a call that names a sub-key: splits the name, starts
 * the call and gives the sub-key's full path (and its components).
 */
static int32_t
PlatRegBeginSubKey(HKEY key, const char *subKey, uint32_t needAccess, bool write,
                   PlatRegRef *ref, PlatRegDb *db, std::vector<std::string> *comps,
                   std::string *path)
{
   int32_t err = PlatRegSplit(subKey, comps);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   if ((err = PlatRegBegin(key, needAccess, write, ref, db)) != ERROR_SUCCESS) {
      return err;
   }
   *path = ref->path;
   for (const std::string &c : *comps) {
      *path = PlatRegChild(*path, c);
   }
   return ERROR_SUCCESS;
}

/* The rights of the generic ones on a key. */
static const PlatGenericMapping platRegKeyMapping = {KEY_READ, KEY_WRITE, KEY_READ,
                                                     KEY_ALL_ACCESS};

/* A key's stored security: ERROR_SUCCESS with the bytes (empty without any). */
static int32_t
PlatRegGetSecurity(sqlite3 *db, uint32_t hive, const std::string &path, bool isVolatile,
                   std::vector<uint8_t> *sd)
{
   sd->clear();
   PlatRegStmt q(db, std::string("SELECT sd FROM ") + PlatRegSchema(isVolatile) +
                     ".ksec WHERE hive = ?1 AND path = ?2");
   q.bind(1, hive).bind(2, path);
   int r = q.step();
   if (r == SQLITE_ROW) {
      *sd = q.colBlob(0);
      return ERROR_SUCCESS;
   }
   return r == SQLITE_DONE ? (int32_t)ERROR_SUCCESS : PlatRegSqlError(q.rc());
}

static int32_t
PlatRegPutSecurity(sqlite3 *db, uint32_t hive, const std::string &path, bool isVolatile,
                   const std::vector<uint8_t> &sd)
{
   PlatRegStmt up(db, std::string("INSERT INTO ") + PlatRegSchema(isVolatile) +
                      ".ksec(hive, path, sd) VALUES (?1, ?2, ?3) ON CONFLICT(hive, path) "
                      "DO UPDATE SET sd = excluded.sd");
   up.bind(1, hive).bind(2, path).bindBlob(3, sd.data(), (uint32_t)sd.size());
   return up.run();
}

/* Whether the key's security grants this process the access a handle is opened for. */
static int32_t
PlatRegCheckAccess(sqlite3 *db, uint32_t hive, const std::string &path, bool isVolatile,
                   uint32_t access)
{
   std::vector<uint8_t> sd;
   int32_t err = PlatRegGetSecurity(db, hive, path, isVolatile, &sd);
   if (err != ERROR_SUCCESS || sd.empty()) {
      return err;
   }
   uint32_t desired = access & ~(uint32_t)(KEY_WOW64_64KEY | KEY_WOW64_32KEY | 0x02000000u);
   return PlatAccessProcessMayAccess(sd, desired, &platRegKeyMapping) ? (int32_t)ERROR_SUCCESS
                                                                      : (int32_t)ERROR_ACCESS_DENIED;
}

/* Copies value data out the way RegQueryValueExW does. */
static int32_t
PlatRegCopyData(const std::vector<uint8_t> &value, uint8_t *data, uint32_t *size)
{
   uint32_t need = (uint32_t)value.size();
   if (size == nullptr) {
      return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
   }
   if (data == nullptr) {
      *size = need;
      return ERROR_SUCCESS;
   }
   if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
   }
   if (need > 0) {
      memcpy(data, value.data(), need);
   }
   *size = need;
   return ERROR_SUCCESS;
}

static char *
PlatRegDup(const std::string &s)
{
   return strdup(s.c_str());
}

/* ------------------------------------------------------------------ */
/* The calls. */

int32_t
PlatReg_OpenKey(HKEY key, const char *subKey, uint32_t options, uint32_t access, HKEY *result)
{
   (void)options;
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   std::vector<std::string> comps;
   std::string path;
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBeginSubKey(key, subKey, 0, false, &ref, &db, &comps, &path);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   std::string stored;
   bool isVolatile;
   if ((err = PlatRegFind(db.get(), ref.hive, path, &stored, &isVolatile)) != ERROR_SUCCESS ||
       (err = PlatRegCheckAccess(db.get(), ref.hive, stored, isVolatile, access)) !=
          ERROR_SUCCESS) {
      return err;
   }
   *result = PlatRegNewHandle(ref.hive, stored, isVolatile, access);
   return ERROR_SUCCESS;
}

int32_t
PlatReg_CreateKey(HKEY key, const char *subKey, const char *className, uint32_t options,
                  uint32_t access, HKEY *result, uint32_t *disposition)
{
   return PlatReg_CreateKeyWithSecurity(key, subKey, className, options, access, nullptr, result,
                                        disposition);
}

int32_t
PlatReg_CreateKeyWithSecurity(HKEY key, const char *subKey, const char *className,
                              uint32_t options, uint32_t access,
                              const PlatSecurityDescriptor *security, HKEY *result,
                              uint32_t *disposition)
{
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   std::vector<std::string> comps;
   std::string path;
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBeginSubKey(key, subKey, KEY_CREATE_SUB_KEY, true, &ref, &db, &comps,
                                    &path);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
   std::string cur = ref.path;
   bool curVolatile = ref.isVolatile;
   bool created = false;
   int64_t now = PlatRegNow();

   for (size_t i = 0; i < comps.size(); i++) {
      std::string child = PlatRegChild(cur, comps[i]);
      std::string stored;
      bool v;
      err = PlatRegFind(db.get(), ref.hive, child, &stored, &v);
      if (err == ERROR_SUCCESS) {
         cur = stored;
         curVolatile = v;
         created = false;
         continue;
      }
      if (err != ERROR_FILE_NOT_FOUND) {
         return err;
      }
      if (curVolatile && !wantVolatile) {
         return ERROR_CHILD_MUST_BE_VOLATILE;
      }
      PlatRegStmt ins(db.get(), std::string("INSERT INTO ") + PlatRegSchema(wantVolatile) +
                                ".keys(hive, path, parent, name, class, mtime) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      ins.bind(1, ref.hive).bind(2, child).bind(3, cur).bind(4, comps[i])
         .bindOptional(5, i + 1 == comps.size() ? className : nullptr).bind(6, now);
      if ((err = ins.run()) != ERROR_SUCCESS) {
         return err;
      }
      cur = child;
      curVolatile = wantVolatile;
      created = true;
   }
   err = ERROR_SUCCESS;
   if (!created) {
      err = PlatRegCheckAccess(db.get(), ref.hive, cur, curVolatile, access);
   } else if (security != nullptr) {
      std::vector<uint8_t> sd;
      err = PlatAccessToSelfRelative(security, &sd)
               ? PlatRegPutSecurity(db.get(), ref.hive, cur, curVolatile, sd)
               : (int32_t)ERROR_INVALID_SECURITY_DESCR;
   }
   if (err != ERROR_SUCCESS || (err = db.commit()) != ERROR_SUCCESS) {
      return err;
   }
   if (disposition != nullptr) {
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
   }
   *result = PlatRegNewHandle(ref.hive, cur, curVolatile, access);
   return ERROR_SUCCESS;
}

int32_t
PlatReg_CloseKey(HKEY key)
{
   uintptr_t v = (uintptr_t)key;
   if (v >= 0x80000000u && v <= 0x80000005u) {
      return ERROR_SUCCESS;
   }
   {
      std::lock_guard<std::mutex> guard(platRegLiveLock);
      if (key == nullptr || platRegLive.erase(key) == 0) {
         return ERROR_INVALID_HANDLE;
      }
   }
   key->magic = 0;
   delete key;
   return ERROR_SUCCESS;
}

int32_t
PlatReg_QueryValue(HKEY key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size)
{
   if (data != nullptr && size == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, KEY_QUERY_VALUE, false, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   PlatRegStmt q(db.get(), std::string("SELECT type, data FROM ") + PlatRegSchema(ref.isVolatile) +
                           ".vals WHERE hive = ?1 AND path = ?2 AND name = ?3");
   q.bind(1, ref.hive).bind(2, ref.path).bind(3, std::string(name != nullptr ? name : ""));
   if ((err = q.row(ERROR_FILE_NOT_FOUND)) != ERROR_SUCCESS) {
      return err;
   }
   if (type != nullptr) {
      *type = (uint32_t)q.colInt(0);
   }
   return PlatRegCopyData(q.colBlob(1), data, size);
}

int32_t
PlatReg_SetValue(HKEY key, const char *name, uint32_t type, const uint8_t *data, uint32_t size)
{
   if (data == nullptr && size > 0) {
      return ERROR_NOACCESS;
   }
   if (name != nullptr && PlatPath_Utf16Length(name) > PLATREG_MAX_VALUE_NAME) {
      return ERROR_INVALID_PARAMETER;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, KEY_SET_VALUE, true, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   const char *s = PlatRegSchema(ref.isVolatile);
   PlatRegStmt up(db.get(), std::string("INSERT INTO ") + s + ".vals(hive, path, name, type, data) "
                            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(hive, path, name) "
                            "DO UPDATE SET type = excluded.type, data = excluded.data");
   up.bind(1, ref.hive).bind(2, ref.path).bind(3, std::string(name != nullptr ? name : ""))
     .bind(4, type).bindBlob(5, data, size);
   if ((err = up.run()) != ERROR_SUCCESS) {
      return err;
   }
   PlatRegStmt touch(db.get(), std::string("UPDATE ") + s +
                               ".keys SET mtime = ?3 WHERE hive = ?1 AND path = ?2");
   touch.bind(1, ref.hive).bind(2, ref.path).bind(3, PlatRegNow());
   if ((err = touch.run()) != ERROR_SUCCESS) {
      return err;
   }
   return db.commit();
}

int32_t
PlatReg_DeleteValue(HKEY key, const char *name)
{
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, KEY_SET_VALUE, true, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   PlatRegStmt del(db.get(), std::string("DELETE FROM ") + PlatRegSchema(ref.isVolatile) +
                             ".vals WHERE hive = ?1 AND path = ?2 AND name = ?3");
   del.bind(1, ref.hive).bind(2, ref.path).bind(3, std::string(name != nullptr ? name : ""));
   if ((err = del.run()) != ERROR_SUCCESS) {
      return err;
   }
   if (sqlite3_changes(db.get()) == 0) {
      return ERROR_FILE_NOT_FOUND;
   }
   return db.commit();
}

int32_t
PlatReg_DeleteKey(HKEY key, const char *subKey)
{
   std::vector<std::string> comps;
   std::string path;
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBeginSubKey(key, subKey, 0, true, &ref, &db, &comps, &path);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   if (path.empty()) {
      return ERROR_ACCESS_DENIED;
   }
   std::string stored;
   bool v;
   if ((err = PlatRegFind(db.get(), ref.hive, path, &stored, &v)) != ERROR_SUCCESS) {
      return err;
   }
   for (bool s : {false, true}) {
      PlatRegStmt kids(db.get(), std::string("SELECT 1 FROM ") + PlatRegSchema(s) +
                                 ".keys WHERE hive = ?1 AND parent = ?2 LIMIT 1");
      kids.bind(1, ref.hive).bind(2, stored);
      int r = kids.step();
      if (r == SQLITE_ROW) {
         return ERROR_ACCESS_DENIED;
      }
      if (r != SQLITE_DONE) {
         return PlatRegSqlError(kids.rc());
      }
   }
   for (const char *table : {"keys", "vals", "ksec"}) {
      PlatRegStmt del(db.get(), std::string("DELETE FROM ") + PlatRegSchema(v) + "." + table +
                                " WHERE hive = ?1 AND path = ?2");
      del.bind(1, ref.hive).bind(2, stored);
      if ((err = del.run()) != ERROR_SUCCESS) {
         return err;
      }
   }
   return db.commit();
}

int32_t
PlatReg_DeleteTree(HKEY key, const char *subKey)
{
   HKEY h;
   int32_t err = PlatReg_OpenKey(key, subKey, 0, KEY_ALL_ACCESS, &h);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   /* Children first, always the first remaining one, then the key itself. */
   for (;;) {
      char *child = nullptr;
      err = PlatReg_EnumKey(h, 0, &child, nullptr, nullptr);
      if (err != ERROR_SUCCESS) {
         break;
      }
      err = PlatReg_DeleteTree(h, child);
      free(child);
      if (err != ERROR_SUCCESS) {
         PlatReg_CloseKey(h);
         return err;
      }
   }
   PlatReg_CloseKey(h);
   if (err != ERROR_NO_MORE_ITEMS) {
      return err;
   }
   return PlatReg_DeleteKey(key, subKey);
}

int32_t
PlatReg_EnumKey(HKEY key, uint32_t index, char **name, char **className, uint64_t *lastWriteTime)
{
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, KEY_ENUMERATE_SUB_KEYS, false, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   PlatRegStmt q(db.get(),
      "SELECT name, class, mtime FROM ("
      " SELECT name, class, mtime FROM main.keys WHERE hive = ?1 AND parent = ?2"
      " UNION ALL"
      " SELECT name, class, mtime FROM vol.keys WHERE hive = ?1 AND parent = ?2)"
      " ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?3");
   q.bind(1, ref.hive).bind(2, ref.path).bind(3, index);
   if ((err = q.row(ERROR_NO_MORE_ITEMS)) != ERROR_SUCCESS) {
      return err;
   }
   if (name != nullptr && (*name = PlatRegDup(q.colText(0))) == nullptr) {
      return ERROR_NOT_ENOUGH_MEMORY;
   }
   if (className != nullptr) {
      *className = q.colIsNull(1) ? nullptr : PlatRegDup(q.colText(1));
   }
   if (lastWriteTime != nullptr) {
      *lastWriteTime = (uint64_t)q.colInt(2);
   }
   return ERROR_SUCCESS;
}

int32_t
PlatReg_EnumValue(HKEY key, uint32_t index, char **name, uint32_t *type, uint8_t *data,
                  uint32_t *size)
{
   if (data != nullptr && size == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, KEY_QUERY_VALUE, false, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   PlatRegStmt q(db.get(), std::string("SELECT name, type, data FROM ") +
                           PlatRegSchema(ref.isVolatile) +
                           ".vals WHERE hive = ?1 AND path = ?2 ORDER BY rowid LIMIT 1 OFFSET ?3");
   q.bind(1, ref.hive).bind(2, ref.path).bind(3, index);
   if ((err = q.row(ERROR_NO_MORE_ITEMS)) != ERROR_SUCCESS) {
      return err;
   }
   err = PlatRegCopyData(q.colBlob(2), data, size);
   if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) {
      return err;
   }
   if (type != nullptr) {
      *type = (uint32_t)q.colInt(1);
   }
   if (name != nullptr && (*name = PlatRegDup(q.colText(0))) == nullptr) {
      return ERROR_NOT_ENOUGH_MEMORY;
   }
   return err;
}

int32_t
PlatReg_SetKeySecurity(HKEY key, uint32_t information, const PlatSecurityDescriptor *security)
{
   if (security == nullptr || (information & PLAT_SACL_SECURITY_INFORMATION) != 0) {
      return security == nullptr ? (int32_t)ERROR_INVALID_PARAMETER
                                 : (int32_t)ERROR_PRIVILEGE_NOT_HELD;
   }
   uint32_t need = 0;
   if ((information & PLAT_DACL_SECURITY_INFORMATION) != 0) {
      need |= PLATREG_WRITE_DAC;
   }
   if ((information & (PLAT_OWNER_SECURITY_INFORMATION | PLAT_GROUP_SECURITY_INFORMATION)) != 0) {
      need |= PLATREG_WRITE_OWNER;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, need, true, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   if (ref.path.empty()) {
      return ERROR_ACCESS_DENIED;   /* a hive's root keeps its security */
   }
   std::vector<uint8_t> old, merged;
   if ((err = PlatRegGetSecurity(db.get(), ref.hive, ref.path, ref.isVolatile, &old)) !=
       ERROR_SUCCESS) {
      return err;
   }
   if (!PlatAccessMergeSelfRelative(old, information, security, &merged)) {
      return ERROR_INVALID_SECURITY_DESCR;
   }
   if ((err = PlatRegPutSecurity(db.get(), ref.hive, ref.path, ref.isVolatile, merged)) !=
       ERROR_SUCCESS) {
      return err;
   }
   return db.commit();
}

int32_t
PlatReg_GetKeySecurity(HKEY key, uint32_t information, void *descriptor, uint32_t *size)
{
   if (size == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   if ((information & PLAT_SACL_SECURITY_INFORMATION) != 0) {
      return ERROR_PRIVILEGE_NOT_HELD;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, PLATREG_READ_CONTROL, false, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   std::vector<uint8_t> sd;
   if ((err = PlatRegGetSecurity(db.get(), ref.hive, ref.path, ref.isVolatile, &sd)) !=
       ERROR_SUCCESS) {
      return err;
   }
   if (sd.empty()) {
      PlatSecurityDescriptor none;
      PlatAccess_InitializeSecurityDescriptor(&none, PLAT_SECURITY_DESCRIPTOR_REVISION);
      PlatAccessToSelfRelative(&none, &sd);
   }
   if (descriptor == nullptr || *size < sd.size()) {
      *size = (uint32_t)sd.size();
      return ERROR_INSUFFICIENT_BUFFER;
   }
   memcpy(descriptor, sd.data(), sd.size());
   *size = (uint32_t)sd.size();
   return ERROR_SUCCESS;
}

/* ------------------------------------------------------------------ */
/* Hive files and tree copies. */

namespace {

const char kHiveMagic[] = "PQREGHIVE1\n";

struct HiveValue {
   std::string name;
   uint32_t type;
   std::vector<uint8_t> data;
};

struct HiveKey {
   std::string relative;   /* "" for the key saved */
   bool hasClass;
   std::string className;
   std::vector<uint8_t> sd;
   std::vector<HiveValue> values;
};

void
HivePut32(std::string *out, uint32_t v)
{
   out->append((const char *)&v, 4);
}

void
HivePutBytes(std::string *out, const void *data, size_t size)
{
   HivePut32(out, (uint32_t)size);
   out->append((const char *)data, size);
}

/* A reader over the file's bytes that fails once anything runs past the end. */
struct HiveReader {
   const std::string &bytes;
   size_t at;
   bool ok = true;
   uint32_t get32()
   {
      uint32_t v = 0;
      if (!ok || bytes.size() - at < 4) {
         ok = false;
         return 0;
      }
      memcpy(&v, bytes.data() + at, 4);
      at += 4;
      return v;
   }
   std::string getBytes()
   {
      uint32_t n = get32();
      if (!ok || bytes.size() - at < n) {
         ok = false;
         return "";
      }
      std::string s = bytes.substr(at, n);
      at += n;
      return s;
   }
};

/*
 * Reads key i of a hive file into *k (its values replacing those of the
 * key before); in->ok false when the file breaks off or the key is out of
 * place (the saved key first, then each key after its parent). False,
 * with nothing more read, when the key has more values than *valuesLeft,
 * which is counted down.
 */
bool
HiveReadKey(HiveReader *in, uint32_t i, HiveKey *k, uint64_t *valuesLeft)
{
   k->relative = in->getBytes();
   k->hasClass = in->get32() != 0;
   k->className = in->getBytes();
   std::string sd = in->getBytes();
   k->sd.assign(sd.begin(), sd.end());
   uint32_t values = in->get32();
   k->values.clear();
   if (in->ok && values > *valuesLeft) {
      return false;
   }
   *valuesLeft -= in->ok ? values : 0;
   for (uint32_t j = 0; in->ok && j < values; j++) {
      HiveValue v;
      v.name = in->getBytes();
      v.type = in->get32();
      std::string data = in->getBytes();
      v.data.assign(data.begin(), data.end());
      k->values.push_back(std::move(v));
   }
   if ((i == 0) != k->relative.empty()) {
      in->ok = false;
   }
   return true;
}

bool
PlatRegPrivilegeHeld(const char *privilege)
{
   uint64_t luid = 0;
   uint32_t saved = PlatError_GetLast();
   bool held = PlatAccess_LookupPrivilegeValue(privilege, &luid) &&
               PlatAccess_IsPrivilegeEnabled(luid);
   PlatError_SetLast(saved);
   return held;
}

bool
PlatRegIsAdministrator(void)
{
   uint32_t saved = PlatError_GetLast();
   PlatSid *user = nullptr;
   bool admin = PlatSecurity_GetCurrentUserSid(&user) && PlatSecurity_IsAdministrator(user);
   PlatSecurity_FreeSid(user);
   PlatError_SetLast(saved);
   return admin;
}

/* The keys below path in one store, parents before children, in name order. */
int32_t
PlatRegCollect(sqlite3 *db, uint32_t hive, const std::string &path, bool isVolatile,
               std::vector<std::pair<std::string, std::string>> *found, std::vector<int> *hasClass,
               std::vector<std::string> *classes)
{
   std::vector<std::string> queue = {path};
   for (size_t i = 0; i < queue.size(); i++) {
      PlatRegStmt q(db, std::string("SELECT path, class FROM ") + PlatRegSchema(isVolatile) +
                        ".keys WHERE hive = ?1 AND parent = ?2 ORDER BY name COLLATE NOCASE");
      q.bind(1, hive).bind(2, queue[i]);
      int r;
      while ((r = q.step()) == SQLITE_ROW) {
         std::string child = q.colText(0);
         queue.push_back(child);
         found->push_back({child, child.substr(path.empty() ? 0 : path.size() + 1)});
         hasClass->push_back(q.colIsNull(1) ? 0 : 1);
         classes->push_back(q.colIsNull(1) ? "" : q.colText(1));
      }
      if (r != SQLITE_DONE) {
         return PlatRegSqlError(q.rc());
      }
   }
   return ERROR_SUCCESS;
}

int32_t
PlatRegReadValues(sqlite3 *db, uint32_t hive, const std::string &path, bool isVolatile,
                  std::vector<HiveValue> *values)
{
   PlatRegStmt q(db, std::string("SELECT name, type, data FROM ") + PlatRegSchema(isVolatile) +
                     ".vals WHERE hive = ?1 AND path = ?2 ORDER BY rowid");
   q.bind(1, hive).bind(2, path);
   int r;
   while ((r = q.step()) == SQLITE_ROW) {
      values->push_back({q.colText(0), (uint32_t)q.colInt(1), q.colBlob(2)});
   }
   return r == SQLITE_DONE ? (int32_t)ERROR_SUCCESS : PlatRegSqlError(q.rc());
}

int32_t
PlatRegCopyInto(HKEY from, HKEY to)
{
   for (uint32_t i = 0;; i++) {
      char *name = nullptr;
      uint32_t type = 0, size = 0;
      int32_t err = PlatReg_EnumValue(from, i, &name, &type, nullptr, &size);
      if (err == ERROR_NO_MORE_ITEMS) {
         break;
      }
      if (err != ERROR_SUCCESS) {
         free(name);
         return err;
      }
      std::vector<uint8_t> data(size);
      err = PlatReg_QueryValue(from, name, &type, size > 0 ? data.data() : nullptr, &size);
      if (err == ERROR_SUCCESS) {
         err = PlatReg_SetValue(to, name, type, size > 0 ? data.data() : nullptr, size);
      }
      free(name);
      if (err != ERROR_SUCCESS) {
         return err;
      }
   }
   for (uint32_t i = 0;; i++) {
      char *name = nullptr, *className = nullptr;
      int32_t err = PlatReg_EnumKey(from, i, &name, &className, nullptr);
      if (err == ERROR_NO_MORE_ITEMS) {
         return ERROR_SUCCESS;
      }
      HKEY child = nullptr, target = nullptr;
      if (err == ERROR_SUCCESS) {
         err = PlatReg_OpenKey(from, name, 0, KEY_READ, &child);
      }
      if (err == ERROR_SUCCESS) {
         err = PlatReg_CreateKey(to, name, className, 0, KEY_ALL_ACCESS, &target, nullptr);
      }
      if (err == ERROR_SUCCESS) {
         err = PlatRegCopyInto(child, target);
      }
      if (child != nullptr) {
         PlatReg_CloseKey(child);
      }
      if (target != nullptr) {
         PlatReg_CloseKey(target);
      }
      free(name);
      free(className);
      if (err != ERROR_SUCCESS) {
         return err;
      }
   }
}

}  // namespace

int32_t
PlatReg_SaveKey(HKEY key, const char *file, const void *security)
{
   (void)security;
   if (file == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   if (!PlatRegIsAdministrator() || !PlatRegPrivilegeHeld("SeBackupPrivilege")) {
      return ERROR_PRIVILEGE_NOT_HELD;
   }
   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, 0, false, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   std::vector<std::pair<std::string, std::string>> keys = {{ref.path, ""}};
   std::vector<int> hasClass = {0};
   std::vector<std::string> classes = {""};
   if ((err = PlatRegCollect(db.get(), ref.hive, ref.path, ref.isVolatile, &keys, &hasClass,
                             &classes)) != ERROR_SUCCESS) {
      return err;
   }
   std::string out(kHiveMagic);
   HivePut32(&out, (uint32_t)keys.size());
   for (size_t i = 0; i < keys.size(); i++) {
      std::vector<uint8_t> sd;
      std::vector<HiveValue> values;
      if ((err = PlatRegGetSecurity(db.get(), ref.hive, keys[i].first, ref.isVolatile, &sd)) !=
             ERROR_SUCCESS ||
          (err = PlatRegReadValues(db.get(), ref.hive, keys[i].first, ref.isVolatile,
                                   &values)) != ERROR_SUCCESS) {
         return err;
      }
      HivePutBytes(&out, keys[i].second.data(), keys[i].second.size());
      HivePut32(&out, (uint32_t)hasClass[i]);
      HivePutBytes(&out, classes[i].data(), classes[i].size());
      HivePutBytes(&out, sd.data(), sd.size());
      HivePut32(&out, (uint32_t)values.size());
      for (const HiveValue &v : values) {
         HivePutBytes(&out, v.name.data(), v.name.size());
         HivePut32(&out, v.type);
         HivePutBytes(&out, v.data.data(), v.data.size());
      }
   }
   if (out.size() > PLATREG_MAX_HIVE_SIZE) {
      return ERROR_NOT_ENOUGH_MEMORY;
   }
   char *host = PlatPath_ToHost(file);
   if (host == nullptr) {
      return (int32_t)PlatError_GetLast();
   }
   int fd = open(host, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   int saved = errno;
   free(host);
   if (fd < 0) {
      return (int32_t)PlatError_FromErrno(saved);
   }
   size_t done = 0;
   while (done < out.size()) {
      ssize_t n = write(fd, out.data() + done, out.size() - done);
      if (n <= 0) {
         saved = errno;
         close(fd);
         return (int32_t)PlatError_FromErrno(saved);
      }
      done += (size_t)n;
   }
   return close(fd) == 0 ? (int32_t)ERROR_SUCCESS : (int32_t)PlatError_FromErrno(errno);
}

int32_t
PlatReg_RestoreKey(HKEY key, const char *file, uint32_t flags)
{
   if (file == nullptr || (flags & ~0xFu) != 0) {
      return ERROR_INVALID_PARAMETER;
   }
   if (!PlatRegIsAdministrator() || !PlatRegPrivilegeHeld("SeRestorePrivilege")) {
      return ERROR_PRIVILEGE_NOT_HELD;
   }
   char *host = PlatPath_ToHost(file);
   if (host == nullptr) {
      return (int32_t)PlatError_GetLast();
   }
   /* Not blocking: a FIFO must not hold the restore until a writer comes. */
   int fd = open(host, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
   int saved = errno;
   free(host);
   if (fd < 0) {
      return (int32_t)PlatError_FromErrno(saved);
   }
   struct stat st;
   int statusFlags = fcntl(fd, F_GETFL);
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > PLATREG_MAX_HIVE_SIZE ||
       statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
      close(fd);
      return ERROR_REGISTRY_CORRUPT;
   }
   /* The magic first; then at most the largest hive (and one byte to see it is larger). */
   std::string bytes;
   char buffer[65536];
   ssize_t n = 0;
   size_t want = sizeof kHiveMagic - 1;
   while (bytes.size() < want && (n = read(fd, buffer, want - bytes.size())) > 0) {
      bytes.append(buffer, (size_t)n);
   }
   if (bytes.compare(0, want, kHiveMagic) != 0) {
      close(fd);
      return ERROR_REGISTRY_CORRUPT;
   }
   while (bytes.size() <= PLATREG_MAX_HIVE_SIZE &&
          (n = read(fd, buffer, std::min(sizeof buffer,
                                         (size_t)(PLATREG_MAX_HIVE_SIZE + 1 - bytes.size())))) > 0) {
      bytes.append(buffer, (size_t)n);
   }
   close(fd);
   if (n < 0 || bytes.size() > PLATREG_MAX_HIVE_SIZE) {
      return ERROR_REGISTRY_CORRUPT;
   }
   /* A first pass checks the whole file and its bounds before the store is touched. */
   HiveReader check{bytes, sizeof kHiveMagic - 1};
   uint32_t count = check.get32();
   if (check.ok && count > PLATREG_MAX_HIVE_KEYS) {
      return ERROR_NO_SYSTEM_RESOURCES;
   }
   HiveKey k;
   uint64_t valuesLeft = PLATREG_MAX_HIVE_VALUES;
   for (uint32_t i = 0; check.ok && i < count; i++) {
      if (!HiveReadKey(&check, i, &k, &valuesLeft)) {
         return ERROR_NO_SYSTEM_RESOURCES;
      }
   }
   if (!check.ok || count == 0 || check.at != bytes.size()) {
      return ERROR_REGISTRY_CORRUPT;
   }

   PlatRegRef ref;
   PlatRegDb db;
   int32_t err = PlatRegBegin(key, 0, true, &ref, &db);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   const char *s = PlatRegSchema(ref.isVolatile);
   /* Empty the key: every key below it, and its own values. */
   std::vector<std::pair<std::string, std::string>> below;
   std::vector<int> hasClass;
   std::vector<std::string> classes;
   if ((err = PlatRegCollect(db.get(), ref.hive, ref.path, ref.isVolatile, &below, &hasClass,
                             &classes)) != ERROR_SUCCESS) {
      return err;
   }
   for (const auto &b : below) {
      for (const char *table : {"keys", "vals", "ksec"}) {
         PlatRegStmt del(db.get(), std::string("DELETE FROM ") + s + "." + table +
                                   " WHERE hive = ?1 AND path = ?2");
         del.bind(1, ref.hive).bind(2, b.first);
         if ((err = del.run()) != ERROR_SUCCESS) {
            return err;
         }
      }
   }
   {
      PlatRegStmt del(db.get(), std::string("DELETE FROM ") + s +
                                ".vals WHERE hive = ?1 AND path = ?2");
      del.bind(1, ref.hive).bind(2, ref.path);
      if ((err = del.run()) != ERROR_SUCCESS) {
         return err;
      }
   }
   /* The second pass: each key into the store as it is read, through statements made once. */
   PlatRegStmt ins(db.get(), std::string("INSERT INTO ") + s +
                             ".keys(hive, path, parent, name, class, mtime) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
   PlatRegStmt up(db.get(), std::string("INSERT INTO ") + s +
                            ".vals(hive, path, name, type, data) VALUES (?1, ?2, ?3, ?4, ?5)"
                            " ON CONFLICT(hive, path, name) DO UPDATE SET"
                            " type = excluded.type, data = excluded.data");
   PlatRegFindCache parents;
   int64_t now = PlatRegNow();
   HiveReader in{bytes, sizeof kHiveMagic - 1};
   in.get32();
   valuesLeft = PLATREG_MAX_HIVE_VALUES;
   for (uint32_t i = 0; i < count; i++) {
      HiveReadKey(&in, i, &k, &valuesLeft);
      std::string path = k.relative.empty() ? ref.path : PlatRegChild(ref.path, k.relative);
      if (!k.relative.empty()) {
         size_t cut = k.relative.rfind('\\');
         std::string parent = cut == std::string::npos
                                 ? ref.path
                                 : PlatRegChild(ref.path, k.relative.substr(0, cut));
         std::string name = cut == std::string::npos ? k.relative : k.relative.substr(cut + 1);
         std::string stored;
         bool v;
         if (PlatRegFind(db.get(), ref.hive, parent, &stored, &v, &parents) != ERROR_SUCCESS ||
             name.empty()) {
            return ERROR_REGISTRY_CORRUPT;
         }
         ins.reset().bind(1, ref.hive).bind(2, path).bind(3, stored).bind(4, name)
            .bindOptional(5, k.hasClass ? k.className.c_str() : nullptr).bind(6, now);
         if (ins.step() != SQLITE_DONE) {
            return PlatRegSqlError(ins.rc()) == ERROR_REGISTRY_IO_FAILED
                      ? (int32_t)ERROR_REGISTRY_CORRUPT : PlatRegSqlError(ins.rc());
         }
      }
      if (!path.empty()) {
         if (!k.sd.empty()) {
            if ((err = PlatRegPutSecurity(db.get(), ref.hive, path, ref.isVolatile, k.sd)) !=
                ERROR_SUCCESS) {
               return err;
            }
         }
      }
      for (const HiveValue &v : k.values) {
         up.reset().bind(1, ref.hive).bind(2, path).bind(3, v.name).bind(4, v.type)
           .bindBlob(5, v.data.data(), (uint32_t)v.data.size());
         if ((err = up.run()) != ERROR_SUCCESS) {
            return err;
         }
      }
   }
   return db.commit();
}

/*
 * Whether the key at inner is the key at outer or lies below it (paths of
 * one hive, compared without regard to ASCII case as the store does).
 */
static bool
PlatRegIsWithin(const PlatRegRef &outer, const PlatRegRef &inner)
{
   if (outer.hive != inner.hive) {
      return false;
   }
   const std::string &o = outer.path, &i = inner.path;
   return o.empty() ||
          (i.size() >= o.size() && strncasecmp(i.c_str(), o.c_str(), o.size()) == 0 &&
           (i.size() == o.size() || i[o.size()] == '\\'));
}

int32_t
PlatReg_CopyTree(HKEY key, const char *subKey, HKEY destination)
{
   HKEY from = nullptr;
   int32_t err = PlatReg_OpenKey(key, subKey, 0, KEY_READ, &from);
   if (err != ERROR_SUCCESS) {
      return err;
   }
   PlatRegRef source, target;
   err = PlatRegResolve(destination, &target);
   if (err == ERROR_SUCCESS && PlatRegResolve(from, &source) == ERROR_SUCCESS &&
       PlatRegIsWithin(source, target)) {
      /* A copy into its own tree would copy what it had just made, without end. */
      err = ERROR_INVALID_PARAMETER;
   }
   if (err == ERROR_SUCCESS) {
      err = PlatRegCopyInto(from, destination);
   }
   PlatReg_CloseKey(from);
   return err;
}
