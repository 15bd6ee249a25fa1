// A database for one test or benchmark: an SQLite file in a fresh directory,
// or, when IXSENTRY_TEST_POSTGRESQL_URL (benchmarks: another variable) names
// a database in which schemas may be created and dropped, a schema of its
// own on a real PostgreSQL server. Tests read and change it directly, past
// the store under test.
#pragma once

#include <sqlite3.h>
#include <unistd.h>
#ifdef IXSENTRY_TEST_POSTGRESQL
#include <libpq-fe.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_directory.h"

namespace ixsentry::receiver::testing {

using TempDir = test_support::TempDirectory;

// Reads an SQLite file directly, independently of the store under test.
inline int64_t countRows(const std::string& dbPath, const std::string& query) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + dbPath);
  }
  sqlite3_stmt* statement = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (count < 0) throw std::runtime_error("query failed: " + query);
  return count;
}

// The backends the store and HTTP tests run against, as test parameters.
inline const char* const kBackends[] = {"sqlite", "postgresql"};

class TestDatabase {
 public:
  explicit TestDatabase(const std::string& backend,
                        [[maybe_unused]] const char* urlVariable = "IXSENTRY_TEST_POSTGRESQL_URL")
      : postgres_(backend == "postgresql") {
    if (!postgres_) {
      location_ = dir_.path() + "/receiver.db";
      return;
    }
#ifndef IXSENTRY_TEST_POSTGRESQL
    skipReason_ = "built without libpq";
#else
    const char* url = std::getenv(urlVariable);
    if (url == nullptr || *url == '\0') {
      skipReason_ = std::string(urlVariable) + " is not set";
      return;
    }
    // A schema per test, so that test programs running in parallel never
    // meet; the store finds it through the search path.
    static int serial = 0;
    location_ = url;
    schema_ = "ixsentry_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    execute("CREATE SCHEMA " + schema_);
    location_ +=
        std::string(location_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
#endif
  }
  ~TestDatabase() {
    if (!schema_.empty()) {
      try {
        if (!keptAs_.empty()) {
          execute("DROP SCHEMA IF EXISTS " + keptAs_ + " CASCADE");
          execute("ALTER SCHEMA " + schema_ + " RENAME TO " + keptAs_);
          return;
        }
        execute("DROP SCHEMA " + schema_ + " CASCADE");
      } catch (const std::exception&) {
        // A leftover schema harms nobody; the next run uses other names.
      }
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // PostgreSQL only: at the end the schema is renamed to `name` (replacing
  // one of that name) instead of dropped, so that a benchmark's filled
  // database can be used again. Plain identifiers only.
  bool keepAs(const std::string& name) {
    if (!postgres_ || name.empty() || name.size() > 63) return false;
    for (char c : name) {
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    keptAs_ = name;
    return true;
  }

  // Empty when the database can be used; otherwise why the test must skip.
  const std::string& skipReason() const { return skipReason_; }
  bool postgres() const { return postgres_; }
  // What `openStore` and `--db` take.
  const std::string& location() const { return location_; }

  void execute(const std::string& statement) {
#ifdef IXSENTRY_TEST_POSTGRESQL
    if (postgres_) {
      PGconn* connection = connect();
      PGresult* result = PQexec(connection, statement.c_str());
      const ExecStatusType status = PQresultStatus(result);
      const std::string message = PQerrorMessage(connection);
      PQclear(result);
      PQfinish(connection);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(statement + ": " + message);
      return;
    }
#endif
    sqlite3* db = nullptr;
    if (sqlite3_open(location_.c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      throw std::runtime_error("cannot open " + location_);
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(statement + ": " + text);
  }

  // The single integer a query returns.
  int64_t count(const std::string& query) {
    if (!postgres_) return countRows(location_, query);
#ifdef IXSENTRY_TEST_POSTGRESQL
    PGconn* connection = connect();
    PGresult* result = PQexec(connection, query.c_str());
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 && !PQgetisnull(result, 0, 0);
    const int64_t value = ok ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(connection);
    if (!ok) throw std::runtime_error("query failed: " + query);
    return value;
#else
    throw std::runtime_error("built without libpq");
#endif
  }

  // Makes the database refuse frames (all, or those with `label`), standing
  // in for a full disk or a broken connection in the middle of a batch.
  void refuseFrames(const std::string& label = "", const std::string& table = "frames") {
    if (postgres_) {
      execute(
          "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$"
          " LANGUAGE plpgsql");
      execute("CREATE TRIGGER refuse AFTER INSERT ON " + table + " FOR EACH ROW" +
              (label.empty() ? std::string() : " WHEN (NEW.label = '" + label + "')") + " EXECUTE FUNCTION refuse()");
    } else {
      execute("CREATE TRIGGER refuse AFTER INSERT ON " + table +
              (label.empty() ? std::string() : " WHEN NEW.label = '" + label + "'") +
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
  }

 private:
#ifdef IXSENTRY_TEST_POSTGRESQL
  PGconn* connect() {
    PGconn* connection = PQconnectdb(location_.c_str());
    // Notices ("schema does not exist, skipping", "drop cascades to ...")
    // are expected here and would only clutter the test output.
    PQsetNoticeProcessor(
        connection, [](void*, const char*) {}, nullptr);
    return connection;
  }
#endif
  bool postgres_;
  TempDir dir_;
  std::string location_;
  std::string schema_;
  std::string keptAs_;
  std::string skipReason_;
};

}  // namespace ixsentry::receiver::testing
