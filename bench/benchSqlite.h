/*
 * benchSqlite.h --
 *
 *    Benchmark support for the references on SQLite in memory: a prepared
 *    statement, finalised with its scope (stmt NULL when it did not
 *    prepare).
 */
#pragma once

#include <sqlite3.h>

struct Statement {
   sqlite3_stmt *stmt = nullptr;
   Statement(sqlite3 *db, const char *sql)
   {
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
         stmt = nullptr;
      }
   }
   ~Statement() { sqlite3_finalize(stmt); }
   Statement(const Statement &) = delete;
   Statement &operator=(const Statement &) = delete;
   /* One step and the reset after it: the step's result. */
   int Run()
   {
      int rc = sqlite3_step(stmt);
      sqlite3_reset(stmt);
      return rc;
   }
};
