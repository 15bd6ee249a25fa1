// The receiver's schema as numbered migrations, and the statements the store
// runs, shared by the SQLite and the PostgreSQL store. Statements use $1, $2,
// ... numbered in order of first use: PostgreSQL binds them by number, SQLite
// as named parameters numbered in order of appearance, so the same text
// serves both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixsentry::receiver {

struct Migration {
  int64_t version;
  std::vector<std::string> statements;  // with {{id}} and {{bytes}} still in
};

// All migrations, oldest first. A migration is never changed once released:
// a schema change is a new entry at the end.
const std::vector<Migration>& schemaMigrations();

// The column types that differ between the two databases.
struct Dialect {
  std::string id;     // an auto-numbered 64-bit primary key column
  std::string bytes;  // a byte string column
};
extern const Dialect sqliteDialect;
extern const Dialect postgresDialect;

std::string inDialect(const std::string& statement, const Dialect& dialect);

namespace sql {
extern const char* const createMigrationTable;
extern const char* const appliedVersions;
extern const char* const recordMigration;
extern const char* const insertBatch;
extern const char* const insertFrame;
extern const char* const pruneFrames;
extern const char* const pruneBatches;
extern const char* const claimDigest;
extern const char* const pruneDigests;
extern const char* const offenders;
extern const char* const frameSummaries;
extern const char* const frameContents;
extern const char* const oneFrame;
extern const char* const totals;
extern const char* const withheldReceived;
}  // namespace sql

}  // namespace ixsentry::receiver
