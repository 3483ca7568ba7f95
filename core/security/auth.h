// The authorization store of the project database: the collection rules of
// its accounts, password hashing, and the creation of the very first
// administrator, panel and runtime catalog of a fresh project.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/open.h"
#include "core/database/sql.h"
#include "core/managerwire/initialization.h"
#include "core/runtimecatalog/catalog.h"

namespace pexo::security {

// A validation failure of the store: an HTTP status (400 or 404), a code
// ("validation_error" or "not_found") and an Italian message (its text).
class ManagementErrorNode final : public ErrorNode {
 public:
  static constexpr ErrorKind kKind{"management"};
  ManagementErrorNode(int status, std::string code, std::string message)
      : status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  const ErrorKind* Kind() const override { return &kKind; }
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
};
Status ManagementError(int status, std::string code, std::string message);
const ManagementErrorNode* FindManagementError(const Status& status);

// A JSON number kept in its decimal text.
struct JsonNumber {
  std::string text;
};
// One value of a mutation: JSON null, text, boolean, integer, floating-point
// number or a number-preserving JSON number.
using FieldValue = std::variant<std::monostate, std::string, bool, int64_t, double, JsonNumber>;
using Record = std::map<std::string, FieldValue, std::less<>>;

struct Mutation {
  std::string action;  // "create", "update" or "delete"
  int64_t id = 0;      // 0 for "create"
  Record values;
};

// The mutation with its values normalized (ids as integers, passwords as
// their hashes, unknown names dropped), or a ManagementError or a hashing
// error.
Result<Mutation> ValidateMutation(std::string_view collection, const Mutation& mutation);

// The bcrypt hash ($2b$, cost 10, fresh salt) of the first 72 bytes of the
// password.
Result<std::string> HashManagedPassword(std::string_view password);

// A valid identifier: an integer above zero, a whole floating-point number in
// 1 .. 2^53-1, or a JSON number holding a base-10 64-bit integer above zero.
std::optional<int64_t> numberID(const FieldValue& value);

struct Administrator {
  std::string name;
  std::string username;
  std::string email;
  std::string password;
};

struct FirstAdministrator {
  int64_t userId = 0;
  int64_t groupId = 0;
};

// Creates the "Administrators" group, the "*" permission granted to it and
// the administrator, in one serializable transaction, on a store whose
// authorization tables are all empty. `hook`, when set, runs inside that
// transaction after the emptiness check and before the inserts.
Result<FirstAdministrator> initializeAuthorization(const Context& ctx, database::MySQL* store,
                                                   const std::function<Status(database::Runner&)>& hook,
                                                   const Administrator& administrator);

// The first administrator, the runtime catalog, the first operator panel
// (granted every line and machine) and its 15-minute activation code, all in
// one transaction. The result carries the plain code, which is never stored.
Result<managerwire::InitializationResult> InitializeRozorizAuthorization(
    const Context& ctx, database::MySQL* store, std::string_view panelId, std::string_view panelName,
    const Administrator& administrator, const runtimecatalog::Catalog& catalog,
    std::chrono::system_clock::time_point now);

}  // namespace pexo::security
