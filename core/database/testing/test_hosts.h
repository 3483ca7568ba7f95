// Test helpers (header only): a scratch emulated Windows host for SQLite
// files, and the private MariaDB server that scripts/mariadb.sh starts.
//
// Tests that need the server call PEXO_REQUIRE_MYSQL(server): without the
// server's variables they fail when CI=true and are skipped otherwise.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "core/base/context.h"
#include "core/database/open.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::database::testing {

// A fresh emulated Windows host with the directory C:\data.
class ScratchHost {
 public:
  // ADD_FAILURE records the failure and carries on. FAIL() could not be used here, because it
  // returns from the function in a way that a constructor does not allow.
  ScratchHost() {
    Status st = win::CreateDirectory("C:\\data", nullptr);
    if (!st.ok()) ADD_FAILURE() << "creating C:\\data: " << st.text();
  }
  // The Linux path where a Windows path of the host lives.
  std::string HostPath(std::string_view windows_path) const { return host_.HostPath(windows_path); }
  const std::string& root() const { return host_.root(); }

 private:
  win::testing::TempHost host_;
};

// Fixed at 32 bytes, so that each call yields the same secret.
inline std::string TestSecret() { return std::string(32, 's'); }

// The fields stay text, the port included, because they are only pasted into URLs.
struct MySQLServer {
  std::string host, port, admin_user, admin_password, backend_user, backend_password, tls_user, tls_password, ca,
      wrong_ca;

  // All or nothing: if one variable is missing the result is empty, so a half-configured server
  // counts as no server.
  static std::optional<MySQLServer> FromEnv() {
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      // A variable set to the empty string counts as unset.
      if (v == nullptr || *v == '\0') return std::nullopt;
      return std::string(v);
    };
    MySQLServer s;
    auto host = get("PEXO_TEST_MYSQL_HOST"), port = get("PEXO_TEST_MYSQL_PORT"),
         au = get("PEXO_TEST_MYSQL_ADMIN_USER"), ap = get("PEXO_TEST_MYSQL_ADMIN_PASSWORD"),
         bu = get("PEXO_TEST_MYSQL_BACKEND_USER"), bp = get("PEXO_TEST_MYSQL_BACKEND_PASSWORD"),
         tu = get("PEXO_TEST_MYSQL_TLS_USER"), tp = get("PEXO_TEST_MYSQL_TLS_PASSWORD"),
         ca = get("PEXO_TEST_MYSQL_CA"), wca = get("PEXO_TEST_MYSQL_WRONG_CA");
    // Past this check each optional holds a value, which the dereferences below rely on.
    if (!host || !port || !au || !ap || !bu || !bp || !tu || !tp || !ca || !wca) return std::nullopt;
    s.host = *host;
    s.port = *port;
    s.admin_user = *au;
    s.admin_password = *ap;
    s.backend_user = *bu;
    s.backend_password = *bp;
    s.tls_user = *tu;
    s.tls_password = *tp;
    s.ca = *ca;
    s.wrong_ca = *wca;
    return s;
  }

  // Joins the parts as given, without escaping, so they must not contain characters that have a
  // meaning in a URL. An empty query adds no question mark. An override replaces the host but
  // keeps the port.
  std::string URL(const std::string& user, const std::string& password, const std::string& database,
                  const std::string& query = "", const std::string& host_override = "") const {
    std::string url = "mysql://" + user + ":" + password + "@" + (host_override.empty() ? host : host_override) +
                      ":" + port + "/" + database;
    if (!query.empty()) url += "?" + query;
    return url;
  }
};

// Only the exact text "true" counts; "1" or "TRUE" does not.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test body
// or another function returning void. It expands to several statements and cannot be the body of
// an if without braces. The reference it declares points into the optional declared beside it, and
// both live until the end of the scope.
#define PEXO_REQUIRE_MYSQL(var)                                                                     \
  auto var##_opt = ::pexo::database::testing::MySQLServer::FromEnv();                                \
  if (!var##_opt) {                                                                                 \
    if (::pexo::database::testing::InCI()) FAIL() << "MariaDB test server variables missing in CI"; \
    GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";  \
  }                                                                                                 \
  const ::pexo::database::testing::MySQLServer& var = *var##_opt

// A fresh schema named pexo_t_<random>, made and dropped by the admin account.
class ScratchSchema {
 public:
  // Keeps a reference to the server, which must outlive this object because the URL methods read
  // it later.
  explicit ScratchSchema(const MySQLServer& server) : server_(server) {
    std::random_device rd;
    // Random digits make it unlikely that test runs sharing one server pick the same name.
    name_ = "pexo_t_" + std::to_string(rd()) + std::to_string(rd() % 100000);
    // Connects to the server's own "mysql" database, because the new schema does not exist yet.
    auto admin = OpenMySQL(Context::Background(),
                           server.URL(server.admin_user, server.admin_password, "mysql"), TestSecret());
    // The test goes on after this failure with admin_ left as constructed, which is why the
    // destructor asks whether it is valid.
    if (!admin.ok()) {
      ADD_FAILURE() << "admin connection: " << admin.status().text();
      return;
    }
    admin_ = admin->db;
    auto st = admin_.Exec(Context::Background(), "CREATE DATABASE `" + name_ + "`");
    if (!st.ok()) ADD_FAILURE() << "create schema: " << st.status().text();
  }
  // Drops the schema before closing the connection it needs for that. IF EXISTS covers a CREATE
  // that failed.
  ~ScratchSchema() {
    if (admin_.valid()) {
      (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS `" + name_ + "`");
      admin_.Close();
    }
  }
  // A copy would drop the same schema a second time, possibly while the other object is still in
  // use.
  ScratchSchema(const ScratchSchema&) = delete;
  ScratchSchema& operator=(const ScratchSchema&) = delete;

  const std::string& name() const { return name_; }
  Handle& admin() { return admin_; }
  std::string BackendURL() const {
    return server_.URL(server_.backend_user, server_.backend_password, name_);
  }
  // The admin account's URL for this schema (for setting up fixtures).
  std::string AdminURL() const { return server_.URL(server_.admin_user, server_.admin_password, name_); }

 private:
  const MySQLServer& server_;
  std::string name_;
  Handle admin_;
};

}  // namespace pexo::database::testing
