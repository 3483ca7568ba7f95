/*
 * Validates changes to the account collections against a table of field rules, and sets up the
 * first administrator of an empty project. ValidateMutation finds the collection's rules and
 * passes each supplied field it knows to NormalizeField, which turns ids into integers and
 * passwords into hashes. InitializeRozorizAuthorization prepares an activation code and puts its
 * panel work in a hook. initializeAuthorization checks the administrator with the same user rules,
 * opens the transaction, runs the hook, adds its own rows and commits, so both halves succeed or
 * fail together.
 */
#include "core/security/auth.h"

#include <cmath>
#include <memory>
#include <vector>

#include "core/base/text.h"
#include "core/database/project.h"

namespace pexo::security {
namespace {

enum class Kind { kText, kPassword, kId, kBool };

// `max` counts UTF-16 code units and is read only for text and passwords, which is why ids and
// booleans give 0. `required` means the field must be present on create, and that text or a
// password may not be empty whenever it is given.
struct FieldRule {
  std::string_view name;
  std::string_view column;
  Kind kind;
  bool required;
  size_t max;
};

struct CollectionRule {
  std::string_view table;
  std::string_view singular;
  std::vector<FieldRule> fields;
  bool isProtected;
};

// Built on the first call and then only read, so references into it stay valid. The std::less<>
// comparator lets find take a string_view without building a std::string.
const std::map<std::string, CollectionRule, std::less<>>& Collections() {
  static const std::map<std::string, CollectionRule, std::less<>> collections = {
      {"users",
       {"auth_users",
        "user",
        {{"name", "name", Kind::kText, true, 64},
         {"username", "username", Kind::kText, true, 64},
         {"email", "email", Kind::kText, false, 64},
         {"groupId", "group_id", Kind::kId, true, 0},
         {"password", "password", Kind::kPassword, true, 64}},
        true}},
      {"groups", {"auth_groups", "group", {{"name", "name", Kind::kText, true, 255}}, true}},
      {"permissions",
       {"auth_permissions",
        "permission",
        {{"code", "code", Kind::kText, true, 255}, {"name", "name", Kind::kText, true, 255}},
        false}},
      {"group-permissions",
       {"auth_group_permissions",
        "groupPermission",
        {{"groupId", "group_id", Kind::kId, true, 0},
         {"permissionId", "permission_id", Kind::kId, true, 0},
         {"value", "value", Kind::kBool, true, 0}},
        false}},
  };
  return collections;
}

// Counted in code points, unlike the upper limit of 64, which is in UTF-16 units.
constexpr size_t kMinimumPasswordChars = 12;

// Length in UTF-16 code units; nullopt for text that is not UTF-8.
std::optional<size_t> Utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return std::nullopt;
    // Code points from U+10000 up need a surrogate pair. An emoji such as U+1F600 counts as 2, so
    // 32 of them fill a 64-unit field.
    units += r.value >= 0x10000 ? 2 : 1;
    i += r.length;
  }
  return units;
}

std::optional<size_t> CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return std::nullopt;
    ++n;
    i += r.length;
  }
  return n;
}

Status Invalid(std::string_view field) {
  return ManagementError(400, "validation_error", "Campo non valido: " + std::string(field));
}

// A JSON null fits none of the kinds, so it is refused even for an optional field; to leave a
// field out, omit its name.
Result<FieldValue> NormalizeField(const FieldRule& field, const FieldValue& value) {
  switch (field.kind) {
    case Kind::kId: {
      std::optional<int64_t> id = numberID(value);
      if (!id) return Invalid(field.name);
      return FieldValue(*id);
    }
    case Kind::kBool:
      if (!std::holds_alternative<bool>(value)) return Invalid(field.name);
      return value;
    case Kind::kText:
    case Kind::kPassword: {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) return Invalid(field.name);
      std::optional<size_t> units = Utf16Units(*text);
      // Only emptiness is tested, not blankness. A caller that wants blank text refused must trim
      // it first, as initializeAuthorization does.
      if (!units || *units > field.max || (field.required && text->empty())) return Invalid(field.name);
      if (field.kind == Kind::kText) return value;
      // The limits apply to the plain password; from here on the value is its hash. Do not
      // validate a result a second time: a 60-character bcrypt hash fits the 64-unit limit and
      // would itself be hashed.
      PEXO_ASSIGN_OR_RETURN(std::string hash, HashManagedPassword(*text));
      return FieldValue(std::move(hash));
    }
  }
  return Invalid(field.name);
}

// Returns a reference into `values`, which must outlive it. The static empty string gives a
// missing or non-text entry something lasting to refer to.
const std::string& TextOf(const Record& values, std::string_view name) {
  static const std::string empty;
  auto it = values.find(name);
  if (it == values.end()) return empty;
  const std::string* s = std::get_if<std::string>(&it->second);
  return s != nullptr ? *s : empty;
}

}  // namespace

// Wraps the failure in a typed node, so FindManagementError can later recover the HTTP status and
// code from a plain Status.
Status ManagementError(int status, std::string code, std::string message) {
  return Status(std::make_shared<ManagementErrorNode>(status, std::move(code), std::move(message)));
}

const ManagementErrorNode* FindManagementError(const Status& status) {
  return FindIn<ManagementErrorNode>(status);
}

std::optional<int64_t> numberID(const FieldValue& value) {
  if (const int64_t* i = std::get_if<int64_t>(&value)) {
    if (*i > 0) return *i;
    return std::nullopt;
  }
  if (const double* d = std::get_if<double>(&value)) {
    // 2^53-1: up to here a double holds every whole number exactly. 3.0 gives 3, while 2.5 fails
    // the trunc comparison.
    constexpr double kMaxSafe = 9007199254740991.0;
    if (std::isfinite(*d) && *d > 0 && *d <= kMaxSafe && std::trunc(*d) == *d) return static_cast<int64_t>(*d);
    return std::nullopt;
  }
  if (const JsonNumber* n = std::get_if<JsonNumber>(&value)) {
    int64_t parsed = 0;
    // Text that does not parse, or parses to zero or less, falls through to the final nullopt.
    if (ParseDecimal(n->text, parsed) && parsed > 0) return parsed;
  }
  return std::nullopt;
}

Result<Mutation> ValidateMutation(std::string_view collection, const Mutation& mutation) {
  auto found = Collections().find(collection);
  if (found == Collections().end()) return ManagementError(404, "not_found", "Risorsa auth non trovata");
  const std::string& action = mutation.action;
  if (action != "create" && action != "update" && action != "delete") {
    return ManagementError(400, "validation_error", "Operazione auth non valida");
  }
  // Only update and delete need an id; on create it is copied through unchecked.
  if (action != "create" && mutation.id <= 0) {
    return ManagementError(400, "validation_error", "Identificatore auth non valido");
  }
  // Starts with no values and gains only those named by a rule, so unknown names vanish without an
  // error. Delete returns before any value is looked at.
  Mutation out{mutation.action, mutation.id, {}};
  if (action == "delete") return out;
  for (const FieldRule& field : found->second.fields) {
    auto it = mutation.values.find(field.name);
    if (it == mutation.values.end()) {
      if (action == "create" && field.required) {
        return ManagementError(400, "validation_error", "Campo richiesto: " + std::string(field.name));
      }
      // On update, an absent field stays absent in the result. Updating a user with just a name
      // yields only the name, with no complaint about the missing password.
      continue;
    }
    PEXO_ASSIGN_OR_RETURN(FieldValue normalized, NormalizeField(field, it->second));
    out.values.emplace(std::string(field.name), std::move(normalized));
  }
  return out;
}

Result<FirstAdministrator> initializeAuthorization(const Context& ctx, database::MySQL* store,
                                                   const std::function<Status(database::Runner&)>& hook,
                                                   const Administrator& administrator) {
  if (store == nullptr || !store->db.valid()) return Error("authorization archive required");
  // Must look at the plain password, because ValidateMutation hands back only the hash and does
  // not enforce this minimum itself.
  std::optional<size_t> chars = CodePoints(administrator.password);
  if (!chars || *chars < kMinimumPasswordChars) {
    return Error("initial administrator requires an explicit password of at least 12 characters");
  }
  Mutation create{"create", 0, {}};
  // Trimming turns a blank name or username into an empty one, which the required rule then
  // refuses. The email is optional and may end up empty.
  create.values["name"] = std::string(TrimSpace(administrator.name));
  create.values["username"] = std::string(TrimSpace(administrator.username));
  create.values["email"] = std::string(TrimSpace(administrator.email));
  create.values["password"] = administrator.password;
  // Only there to satisfy the required groupId rule. The user row takes the id of the group
  // inserted below, not this value.
  create.values["groupId"] = int64_t{1};
  // Done before the transaction opens, so the slow bcrypt hashing does not hold it open.
  PEXO_ASSIGN_OR_RETURN(Mutation valid, ValidateMutation("users", create));

  using database::Value;
  // Serializable isolation ties the emptiness check to the inserts: two setups running at once
  // cannot both find the tables empty and both commit.
  PEXO_ASSIGN_OR_RETURN(database::Tx tx,
                        store->db.BeginTx(ctx, database::TxOptions{false, database::Isolation::kSerializable}));
  PEXO_RETURN_IF_ERROR(database::RequireEmptyTables(
      ctx, tx,
      {"auth_users", "auth_groups", "auth_permissions", "auth_group_permissions", "auth_users_tokens",
       "auth_users_details", "users"}));
  // A failing hook returns before Commit, as does every failing statement below it.
  if (hook) PEXO_RETURN_IF_ERROR(hook(tx));
  PEXO_ASSIGN_OR_RETURN(database::ExecResult group, tx.Exec(ctx, "INSERT INTO auth_groups(name,erasable,editable) VALUES (?,0,1)",
                                                            {Value::Text("Administrators")}));
  PEXO_ASSIGN_OR_RETURN(database::ExecResult permission, tx.Exec(ctx, "INSERT INTO auth_permissions(code,name) VALUES (?,?)",
                                                                 {Value::Text("*"), Value::Text("All permissions")}));
  // Joins the two rows just inserted through their generated ids, so both inserts must come first.
  PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO auth_group_permissions(group_id,permission_id,value) VALUES (?,?,1)",
                               {Value::Int64(group.last_insert_id), Value::Int64(permission.last_insert_id)})
                           .status());
  // Takes its text from `valid`, not from `administrator`, so the trimmed fields and the password
  // hash are stored instead of the plain password.
  PEXO_ASSIGN_OR_RETURN(
      database::ExecResult user,
      tx.Exec(ctx,
              "INSERT INTO auth_users(name,username,email,password,group_id,status,erasable,editable) "
              "VALUES (?,?,?,?,?,'active',0,1)",
              {Value::Text(TextOf(valid.values, "name")), Value::Text(TextOf(valid.values, "username")),
               Value::Text(TextOf(valid.values, "email")), Value::Text(TextOf(valid.values, "password")),
               Value::Int64(group.last_insert_id)}));
  PEXO_RETURN_IF_ERROR(tx.Commit(ctx));
  return FirstAdministrator{user.last_insert_id, group.last_insert_id};
}

Result<managerwire::InitializationResult> InitializeRozorizAuthorization(
    const Context& ctx, database::MySQL* store, std::string_view panelId, std::string_view panelName,
    const Administrator& administrator, const runtimecatalog::Catalog& catalog,
    std::chrono::system_clock::time_point now) {
  // The catalog and the panel's id and name are checked before a code is made or the database is
  // touched.
  PEXO_RETURN_IF_ERROR(catalog.Validate());
  if (!runtimecatalog::CatalogIdentifier(panelId) || !runtimecatalog::Text(panelName, 120, true)) {
    return Error("explicit initial panel identity and name required");
  }
  database::DateTime at = database::ToDateTime(now);
  std::string code;
  // Fills `code` with the plain activation code, while `activation` carries the hash that gets
  // stored.
  PEXO_ASSIGN_OR_RETURN(database::Activation activation, database::NewActivation(panelId, 15, at, code));
  using database::Value;
  // Captures by reference, which holds because initializeAuthorization calls it before returning.
  // It must use the `tx` it is given to stay inside that transaction. The panel row goes in before
  // the grants and the activation code that refer to it.
  auto panel = [&](database::Runner& tx) -> Status {
    PEXO_RETURN_IF_ERROR(
        database::RequireEmptyTables(ctx, tx, {"production_lines", "machines", "opcua_connections", "panel_profiles"}));
    PEXO_RETURN_IF_ERROR(database::SyncRozorizCatalog(ctx, tx, at, catalog));
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES (?,?,0,?,?)",
                                 {Value::Text(std::string(panelId)), Value::Text(std::string(panelName)),
                                  Value::Time(at), Value::Time(at)})
                             .status());
    PEXO_RETURN_IF_ERROR(database::GrantPanelCatalog(ctx, tx, panelId, catalog));
    return tx
        .Exec(ctx,
              "INSERT INTO panel_activation_codes(id,panel_id,code_hash,expires_at,created_at) VALUES (?,?,?,?,?)",
              {Value::Text(activation.id), Value::Text(activation.panelId), Value::Text(activation.codeHash),
               Value::Time(activation.expiresAt), Value::Time(activation.createdAt)})
        .status();
  };
  // Returns successfully only after the commit, so the plain code reaches the caller only once its
  // hash is stored.
  PEXO_ASSIGN_OR_RETURN(FirstAdministrator admin, initializeAuthorization(ctx, store, panel, administrator));
  managerwire::InitializationResult result;
  result.userId = admin.userId;
  result.groupId = admin.groupId;
  result.initialized = true;
  result.panelId = std::string(panelId);
  result.activationCode = std::move(code);
  result.expiresAt = database::RFC3339Seconds(activation.expiresAt);
  return result;
}

}  // namespace pexo::security
