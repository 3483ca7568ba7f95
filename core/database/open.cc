#include "core/database/open.h"

#include <chrono>
#include <vector>

#include "core/base/text.h"
#include "core/database/driver.h"
#include "core/database/host_path.h"
#include "core/database/mysql_driver.h"
#include "core/database/sqlite_driver.h"
#include "core/platform/winpath.h"

namespace pexo::database {

namespace {

constexpr const char* kReadWritePathError = "absolute local SQLite path required";
constexpr const char* kReadOnlyPathError = "canonical local SQLite path required";
constexpr const char* kMySQLURLError = "valid MySQL URL and signing secret of at least 32 bytes required";
constexpr const char* kMySQLTLSError = "only verified MySQL TLS is permitted";

bool IsSep(char c) { return c == '\\' || c == '/'; }

// An absolute drive path ("C:\..." or "C:/..."), no NUL, not UNC or device.
bool AbsoluteDrivePath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) return false;
  if (p.size() < 3) return false;
  char d = p[0];
  bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  return letter && p[1] == ':' && IsSep(p[2]);
}

Result<Handle> MakeSQLiteHandle(const Context& ctx, const std::string& host_path, bool read_only) {
  detail::PoolConfig config;
  config.provider = Provider::kSQLite;
  config.max_open = read_only ? 1 : 4;
  config.max_idle = read_only ? 1 : 2;
  config.connect = [host_path, read_only](const Context& c) -> Result<std::unique_ptr<detail::DriverConn>> {
    PEXO_RETURN_IF_ERROR(c.Err());
    return detail::OpenSqliteConn(host_path, read_only);
  };
  return Handle(std::make_shared<detail::Pool>(std::move(config)));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query components.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]);
      int lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

Result<std::string> SQLitePathForReadWrite(std::string_view path) {
  if (!AbsoluteDrivePath(path)) return Error(kReadWritePathError);
  return winpath::Clean(path);
}

Result<std::string> SQLitePathForReadOnly(std::string_view path) {
  if (!AbsoluteDrivePath(path) || winpath::Clean(path) != path) return Error(kReadOnlyPathError);
  return std::string(path);
}

Result<Handle> OpenSQLite(const Context& ctx, std::string_view raw_path, bool create) {
  PEXO_ASSIGN_OR_RETURN(std::string path, SQLitePathForReadWrite(raw_path));
  if (create) {
    bool created = false;
    Status st = detail::CreateEmptyExclusive(path, &created);
    if (!st.ok() && !created) return Wrap(st, "create empty SQLite archive: " + st.text());
    PEXO_RETURN_IF_ERROR(st);  // the close failed: returned as it is
  }
  auto kind = detail::InspectNoFollow(path);
  if (!kind.ok() || kind.value() != detail::NodeKind::kRegular) {
    return Error("SQLite archive must be an existing regular file, not a symlink");
  }
  PEXO_ASSIGN_OR_RETURN(std::string host, detail::HostPath(path));
  PEXO_ASSIGN_OR_RETURN(Handle db, MakeSQLiteHandle(ctx, host, false));
  Status ping = db.Ping(ctx);
  if (!ping.ok()) {
    db.Close();
    return Wrap(ping, "SQLite archive unavailable: " + ping.text());
  }
  return db;
}

Result<Handle> OpenSQLiteReadOnly(const Context& ctx, std::string_view raw_path) {
  PEXO_ASSIGN_OR_RETURN(std::string path, SQLitePathForReadOnly(raw_path));
  // The file and every ancestor up to the volume root, none a link.
  std::vector<std::pair<std::string, detail::NodeKind>> chain;
  std::string cur = path;
  for (;;) {
    auto kind = detail::InspectNoFollow(cur);
    if (!kind.ok() || kind.value() == detail::NodeKind::kMissing || kind.value() == detail::NodeKind::kLink) {
      return Error("read-only SQLite path cannot contain links");
    }
    chain.emplace_back(cur, kind.value());
    std::string parent = winpath::Dir(cur);
    if (parent == cur) break;  // the volume root
    cur = parent;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    detail::NodeKind want = i == 0 ? detail::NodeKind::kRegular : detail::NodeKind::kDirectory;
    if (chain[i].second != want) return Error("read-only SQLite path is not regular");
  }
  PEXO_ASSIGN_OR_RETURN(std::string host, detail::HostPath(path));
  PEXO_ASSIGN_OR_RETURN(Handle db, MakeSQLiteHandle(ctx, host, true));
  Status ping = db.Ping(ctx);
  if (!ping.ok()) {
    db.Close();
    return ping;
  }
  return db;
}

Result<MySQLAddress> ParseMySQLURL(std::string_view url, std::string_view secret) {
  const Status bad = Error(kMySQLURLError);
  if (secret.size() < 32) return bad;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return bad;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || !EqualFoldAscii(url.substr(0, colon), "mysql")) return bad;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return bad;
  rest.remove_prefix(2);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  MySQLAddress out;
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return bad;
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  size_t ucolon = userinfo.find(':');
  if (!PercentDecode(userinfo.substr(0, ucolon), false, out.user)) return bad;
  if (ucolon != std::string_view::npos && !PercentDecode(userinfo.substr(ucolon + 1), false, out.password)) {
    return bad;
  }
  if (out.user.empty()) return bad;

  std::string_view host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad;
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad;
      port = after.substr(1);
    }
  } else {
    size_t pc = hostport.find(':');
    host = hostport.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
      if (port.find(':') != std::string_view::npos) return bad;
    }
  }
  if (!PercentDecode(host, false, out.host) || out.host.empty()) return bad;
  for (char c : out.host) {
    if (c == '/' || c == '@' || c == '\0') return bad;
  }
  if (!port.empty()) {
    if (port.size() > 5) return bad;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return bad;
    out.port = v;
  }
  if (path.size() < 2 || path[0] != '/') return bad;
  if (!PercentDecode(path.substr(1), false, out.database) || out.database.empty()) return bad;
  if (out.database.find('\0') != std::string::npos || out.user.find('\0') != std::string::npos ||
      out.password.find('\0') != std::string::npos) {
    return bad;
  }

  // The first "tls" value decides; other parameters are ignored.
  bool seen = false;
  std::string tls;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), true, key)) return bad;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), true, value)) return bad;
    if (key == "tls" && !seen) {
      seen = true;
      tls = value;
    }
  }
  if (!tls.empty() && tls != "true") return Error(kMySQLTLSError);
  out.tls = tls == "true";
  return out;
}

Result<MySQL> OpenMySQL(const Context& ctx, std::string_view url, std::string_view secret,
                        const MySQLOptions& options) {
  PEXO_ASSIGN_OR_RETURN(MySQLAddress addr, ParseMySQLURL(url, secret));
  detail::MySQLConnectConfig cfg;
  cfg.host = addr.host;
  cfg.port = addr.port;
  cfg.user = addr.user;
  cfg.password = addr.password;
  cfg.database = addr.database;
  cfg.tls = addr.tls;
  cfg.trusted_roots_file =
      options.trusted_roots_file.empty() ? std::string("/etc/ssl/certs/ca-certificates.crt") : options.trusted_roots_file;

  detail::PoolConfig config;
  config.provider = Provider::kMySQL;
  config.max_open = 5;
  config.max_idle = 2;
  config.max_lifetime = std::chrono::seconds(180);
  config.ping_before_reuse = true;
  config.connect = [cfg](const Context& c) { return detail::OpenMySQLConn(c, cfg); };
  Handle db(std::make_shared<detail::Pool>(std::move(config)));
  Status ping = db.Ping(ctx);
  if (!ping.ok()) {
    db.Close();
    return Wrap(ping, "MySQL authentication store unavailable: " + ping.text());
  }
  MySQL out;
  out.db = std::move(db);
  out.secret = std::string(secret);
  out.persist_shadows = true;
  return out;
}

}  // namespace pexo::database
