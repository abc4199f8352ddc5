// A database migrated with the embedded files, for the tests of the named queries.
#pragma once

#include <gtest/gtest.h>

#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::dbgen {

class DbgenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
};

}  // namespace quillmere::dbgen
