// Openers of the project database: an SQLite file (read-write or read-only)
// or a MySQL schema. Each returns only after one successful ping; a failed
// opener leaves nothing open.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"

namespace pexo::database {

// Opens the SQLite file at a Windows path for reading and writing: foreign
// keys on, WAL, synchronous FULL, busy timeout 5000 ms, IMMEDIATE read-write
// transactions, cache 8192 KiB, WAL auto-checkpoint 1000 pages, UTC
// date-times; at most 4 open and 2 idle connections. The path must be an
// absolute drive path (backslashes or slashes); it is cleaned lexically. With
// `create` the file must not exist and is created empty (mode 0600) first; it
// stays on disk when a later step fails.
Result<Handle> OpenSQLite(const Context& ctx, std::string_view path, bool create);

// Opens an existing SQLite file read-only and query-only (busy timeout 5000
// ms, UTC date-times, one connection). The path must be absolute and already
// clean, and neither the file nor any ancestor may be a link.
Result<Handle> OpenSQLiteReadOnly(const Context& ctx, std::string_view path);

// The authorization-store handle.
struct MySQL {
  Handle db;
  std::string secret;  // signing secret, at least 32 bytes
  bool persist_shadows = false;
};

struct MySQLOptions {
  // PEM file of the trusted roots for URLs with tls=true; empty: the system's
  // trusted roots.
  std::string trusted_roots_file;
};

// Opens the schema named by a URL
// "mysql://user[:password]@host[:port]/database[?tls=true]": TCP, session
// time zone +00:00, 64 MiB packets, connect timeout 5 s, read/write timeouts
// 8 s, at most 5 open and 2 idle connections living at most 180 s each,
// liveness tested before reuse. tls=true verifies the server certificate and
// host name; any other non-empty tls value is refused. Neither the URL nor
// the secret ever appears in an error.
Result<MySQL> OpenMySQL(const Context& ctx, std::string_view url, std::string_view secret,
                        const MySQLOptions& options = {});

// The parts of a MySQL URL (exposed for tests and the fuzzer).
struct MySQLAddress {
  std::string host;  // without brackets
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool tls = false;
};
// Fails with "valid MySQL URL and signing secret of at least 32 bytes
// required" or "only verified MySQL TLS is permitted".
Result<MySQLAddress> ParseMySQLURL(std::string_view url, std::string_view secret);

// Path rules of the SQLite openers (exposed for tests and the fuzzer): the
// cleaned absolute drive path, or the opener's refusal.
Result<std::string> SQLitePathForReadWrite(std::string_view path);
Result<std::string> SQLitePathForReadOnly(std::string_view path);

}  // namespace pexo::database
