/*
 * viriUtilFixture.h --
 *
 *    Test support of the host utility commands: the host services in
 *    single-user mode, a client context of the same database, and one
 *    command list of the host ("util/<group>/") whose commands the client
 *    runs and whose answers the test reads. Header only.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

class ViriUtilFixture : public ViriHostFixture {
protected:
   explicit ViriUtilFixture(const char *area) : area_(area) {}

   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
   }
   void TearDown() override
   {
      Stop();
      Vmdb_FreeCtx(client);
      ViriHostFixture::TearDown();
   }

   /* Runs op with the given inputs (names below "in/"); its operation element. */
   std::string Run(const std::string &op, const std::map<std::string, std::string> &in)
   {
      return RunHostCommand(client, area_, op, in, &cmd_);
   }
   /* A string output; an empty one reads as unset. */
   std::string Text(const std::string &path)
   {
      std::string v = Get(path);
      return v == "<none>" ? std::string() : v;
   }
   std::string Status() { return Get(cmd_ + "status"); }
   std::string ErrCode() { return Get(cmd_ + "status/error/errCode"); }
   /* "done", or "error" and the code. */
   std::string Answer() { return Status() == "error" ? "error " + ErrCode() : Status(); }
   /* The elements of an array ("<path>/#"), in order. */
   std::vector<std::string> Elements(const std::string &pattern)
   {
      return VIRIArrayElements(reader, pattern);
   }

   VmdbCtx *client = nullptr;
   std::string cmd_;   /* the last command's element */

private:
   std::string area_;
};
