#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace pellora::relay {

namespace fs = std::filesystem;

// One prepared statement, reset and re-bound for every use.
class Store::Statement {
 public:
  // Passing -1 makes SQLite read the SQL up to its terminating NUL; a failure throws, so a
  // constructed Statement holds a prepared handle.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  // Copies would finalize the same handle twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <class... Values>
  Statement& bind(const Values&... values) {
    // Resetting and clearing first means a statement left mid-query, or holding values from its
    // last use, starts clean.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    // Parameters are numbered from 1 in argument order: bind(id, today) sets ?1 to id and ?2 to
    // today.
    int index = 0;
    (bind_one(++index, values), ...);
    return *this;
  }

  // Steps once: true while there is a row to read. At the end the statement is reset, so it
  // holds no read transaction open.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) {
      sqlite3_reset(statement_);
      return false;
    }
    // The message is copied before the reset, so it describes the failed step.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(statement_);
    throw StoreError("database: " + message);
  }
  // Runs a statement that returns no rows.
  void run() {
    // A write returns SQLITE_DONE on its first step, and step resets the statement there.
    while (step()) {
    }
  }
  // Ends a query after the rows that were wanted.
  void finish() { sqlite3_reset(statement_); }

  std::int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
  // A NULL column gives an empty string; the length comes from sqlite3_column_bytes, so embedded
  // NUL bytes are kept.
  std::string text(int column) {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  // A NULL value, or a blob whose size differs from digest.size(), leaves the Digest
  // value-initialized instead of throwing.
  Digest digest(int column) {
    Digest digest{};
    const void* blob = sqlite3_column_blob(statement_, column);
    if (blob != nullptr &&
        sqlite3_column_bytes(statement_, column) == static_cast<int>(digest.size())) {
      std::memcpy(digest.data(), blob, digest.size());
    }
    return digest;
  }

 private:
  void bind_one(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  // An int is widened to 64 bits, so tries and other int values go through the same SQLite call.
  void bind_one(int index, int value) { sqlite3_bind_int64(statement_, index, value); }
  void bind_one(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's storage may go away right
    // after bind; the explicit size means the view need not end in NUL.
    sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  // This is also copied with SQLITE_TRANSIENT, so the Digest need not outlive the bind.
  void bind_one(int index, const Digest& value) {
    sqlite3_bind_blob(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

namespace {

// Run by migrate inside one transaction. Sign-in codes are flagged retired rather than deleted, so
// codes_since still counts them. usage_day records which day used_on_day belongs to.
constexpr const char* SCHEMA = R"(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE,
  channel TEXT NOT NULL,
  hint TEXT NOT NULL,
  created INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  usage_day INTEGER NOT NULL DEFAULT 0,
  used_on_day INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE api_keys (
  id TEXT PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(id),
  hash BLOB NOT NULL,
  label TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE devices (
  account INTEGER NOT NULL REFERENCES accounts(id),
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  os TEXT NOT NULL,
  version TEXT NOT NULL,
  actions TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE (account, id)
);
CREATE TABLE sign_in_codes (
  id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL,
  hash BLOB NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  tries_left INTEGER NOT NULL,
  retired INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sign_in_codes_by_identifier ON sign_in_codes (identifier, created);
)";

// The folder is the owner's alone; the database file is made 0600 before SQLite opens it, and
// SQLite gives its journal files the same mode.
fs::path prepare_files(const fs::path& folder) {
  // create_directories also succeeds when the folder already exists, and chmod then tightens an
  // existing folder too.
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw StoreError("cannot create " + folder.string() + ": " + error.message());
  if (::chmod(folder.c_str(), 0700) != 0) {
    throw StoreError("cannot restrict " + folder.string() + ": " + std::strerror(errno));
  }
  const fs::path file = folder / "relay.db";
  // O_NOFOLLOW refuses a symlink at the file's name. fchmod also tightens a file that already
  // existed with wider permissions.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw StoreError("cannot open " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  return file;
}

// Stored text that is malformed or not an array becomes an empty array, so one bad row does not
// fail the whole devices() listing.
json::array parse_actions(const std::string& text) {
  try {
    if (auto value = util::parse_json(text); value.is_array()) return std::move(value.as_array());
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

Store::Store(const fs::path& folder) {
  const fs::path file = prepare_files(folder);
  // Without SQLITE_OPEN_CREATE, this relies on prepare_files having made the file.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 can leave db_ null when allocation fails; any non-null handle must still be
    // closed.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw StoreError("cannot open " + file.string() + ": " + message);
  }
  // A locked database is retried for up to 5000 ms before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
    execute("PRAGMA foreign_keys = ON");
    migrate();
  } catch (...) {
    // sqlite3_close refuses to close while prepared statements remain, so they are finalized
    // first.
    statements_.clear();
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  statements_.clear();
  sqlite3_close(db_);
}

void Store::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw StoreError("database: " + text);
  }
}

// Statements are keyed by the pointer, not the text; every caller here passes a string literal, so
// each call site keeps one Statement.
Store::Statement& Store::prepared(const char* sql) {
  auto& statement = statements_[sql];
  if (!statement) statement = std::make_unique<Statement>(db_, sql);
  return *statement;
}

void Store::migrate() {
  // This Statement is local rather than cached, so it is finalized when migrate returns.
  Statement version(db_, "PRAGMA user_version");
  // A new database reports user_version 0, so a fresh file takes the create path below.
  const std::int64_t found = version.step() ? version.integer(0) : 0;
  if (found > SCHEMA_VERSION) {
    throw StoreError("the data folder was written by a newer pellora-relay (schema " +
                     std::to_string(found) + ")");
  }
  if (found == SCHEMA_VERSION) return;
  // Takes the write lock before creating anything; on failure the ROLLBACK leaves user_version
  // unchanged, so the next start tries again.
  execute("BEGIN IMMEDIATE");
  try {
    execute(SCHEMA);
    execute(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    execute("COMMIT");
  } catch (...) {
    execute("ROLLBACK");
    throw;
  }
}

int Store::codes_since(std::string_view identifier, Seconds since) {
  auto& statement =
      prepared("SELECT count(*) FROM sign_in_codes WHERE identifier = ?1 AND created >= ?2");
  statement.bind(identifier, since);
  const int count = statement.step() ? static_cast<int>(statement.integer(0)) : 0;
  // count(*) yields one row and step was not called again to reach SQLITE_DONE, so the reset must
  // be explicit.
  statement.finish();
  return count;
}

void Store::add_code(std::string_view identifier, const Digest& hash, Seconds created,
                     Seconds expires, int tries) {
  prepared(
      "INSERT INTO sign_in_codes (identifier, hash, created, expires, tries_left) "
      "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(identifier, hash, created, expires, tries)
      .run();
}

// Retired codes are excluded, and ORDER BY id DESC picks the row with the highest id.
std::optional<PendingCode> Store::latest_code(std::string_view identifier) {
  auto& statement = prepared(
      "SELECT id, hash, expires, tries_left FROM sign_in_codes "
      "WHERE identifier = ?1 AND retired = 0 ORDER BY id DESC LIMIT 1");
  statement.bind(identifier);
  std::optional<PendingCode> code;
  if (statement.step()) {
    code = PendingCode{statement.integer(0), statement.digest(1), statement.integer(2),
                       static_cast<int>(statement.integer(3))};
  }
  statement.finish();
  return code;
}

// There is no lower bound here; verify retires a code once tries_left has reached 0.
void Store::spend_try(std::int64_t code_id) {
  prepared("UPDATE sign_in_codes SET tries_left = tries_left - 1 WHERE id = ?1")
      .bind(code_id)
      .run();
}

void Store::retire_code(std::int64_t code_id) {
  prepared("UPDATE sign_in_codes SET retired = 1 WHERE id = ?1").bind(code_id).run();
}

// Deletes by creation time whether the code is retired or not, so codes_since stops counting those
// rows.
void Store::forget_codes_before(Seconds time) {
  prepared("DELETE FROM sign_in_codes WHERE created < ?1").bind(time).run();
}

// Insert-or-ignore, then select. DO NOTHING keeps the first sign-in's channel, hint and created
// time, and the SELECT finds the id whether the row is new or old.
std::int64_t Store::account_for(const Identifier& identifier, Seconds now) {
  prepared(
      "INSERT INTO accounts (identifier, channel, hint, created) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (identifier) DO NOTHING")
      .bind(identifier.text, identifier.channel, identifier.hint, now)
      .run();
  auto& statement = prepared("SELECT id FROM accounts WHERE identifier = ?1");
  statement.bind(identifier.text);
  if (!statement.step()) throw StoreError("database: the account vanished");
  const std::int64_t id = statement.integer(0);
  statement.finish();
  return id;
}

std::optional<Account> Store::account(std::int64_t id, std::int64_t today) {
  // A stale day reads as 0 without writing anything; usage_day 19000 with used_on_day 500 reads as
  // 0 when today is 19001.
  auto& statement = prepared(
      "SELECT channel, hint, used, CASE WHEN usage_day = ?2 THEN used_on_day ELSE 0 END "
      "FROM accounts WHERE id = ?1");
  statement.bind(id, today);
  std::optional<Account> account;
  if (statement.step()) {
    account = Account{id, statement.text(0), statement.text(1), statement.integer(2),
                      statement.integer(3)};
  }
  statement.finish();
  return account;
}

void Store::add_usage(std::int64_t account, std::int64_t tokens, std::int64_t today) {
  // SQLite evaluates each SET expression against the old row, so the CASE sees the previous
  // usage_day. With usage_day 19000, used_on_day 500 and tokens 30 on day 19001, used_on_day
  // becomes 30 and usage_day becomes 19001, while used grows by 30 either way.
  prepared(
      "UPDATE accounts SET used = used + ?2, "
      "used_on_day = CASE WHEN usage_day = ?3 THEN used_on_day + ?2 ELSE ?2 END, "
      "usage_day = ?3 WHERE id = ?1")
      .bind(account, tokens, today)
      .run();
}

void Store::add_key(std::string_view key_id, std::int64_t account, const Digest& hash,
                    std::string_view label, Seconds now) {
  // The id is the primary key, so a repeated key_id makes step throw StoreError.
  prepared("INSERT INTO api_keys (id, account, hash, label, created) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(key_id, account, hash, label, now)
      .run();
}

std::optional<std::int64_t> Store::key_account(std::string_view key_id, const Digest& hash) {
  // The key is looked up by id only and its hash checked in code with same_digest; an unknown id
  // and a wrong hash both give nullopt.
  auto& statement = prepared("SELECT account, hash FROM api_keys WHERE id = ?1");
  statement.bind(key_id);
  std::optional<std::int64_t> account;
  if (statement.step() && same_digest(statement.digest(1), hash)) account = statement.integer(0);
  statement.finish();
  return account;
}

void Store::remove_key(std::string_view key_id) {
  prepared("DELETE FROM api_keys WHERE id = ?1").bind(key_id).run();
}

void Store::save_device(std::int64_t account, const Device& device, Seconds now) {
  // ?8 fills both first_seen and last_seen on insert. On conflict first_seen is left alone, which
  // keeps the order of devices() by first connection. The actions are stored as JSON text.
  prepared(
      "INSERT INTO devices (account, id, name, kind, os, version, actions, first_seen, "
      "last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
      "ON CONFLICT (account, id) DO UPDATE SET name = ?3, kind = ?4, os = ?5, version = ?6, "
      "actions = ?7, last_seen = ?8")
      .bind(account, device.id, device.name, device.kind, device.os, device.version,
            util::write_json(device.actions), now)
      .run();
}

void Store::rename_device(std::int64_t account, std::string_view id, std::string_view name) {
  // If the device is unknown, no row changes and nothing reports it; the same holds for
  // touch_device.
  prepared("UPDATE devices SET name = ?3 WHERE account = ?1 AND id = ?2")
      .bind(account, id, name)
      .run();
}

void Store::touch_device(std::int64_t account, std::string_view id, Seconds now) {
  prepared("UPDATE devices SET last_seen = ?3 WHERE account = ?1 AND id = ?2")
      .bind(account, id, now)
      .run();
}

std::vector<Device> Store::devices(std::int64_t account) {
  // rowid breaks ties between devices first seen in the same second. No finish is needed, because
  // the loop steps until SQLITE_DONE, where step resets.
  auto& statement = prepared(
      "SELECT id, name, kind, os, version, actions, last_seen FROM devices "
      "WHERE account = ?1 ORDER BY first_seen, rowid");
  statement.bind(account);
  std::vector<Device> devices;
  while (statement.step()) {
    devices.push_back(Device{statement.text(0), statement.text(1), statement.text(2),
                             statement.text(3), statement.text(4), parse_actions(statement.text(5)),
                             statement.integer(6)});
  }
  return devices;
}

bool Store::has_device(std::int64_t account, std::string_view id) {
  auto& statement = prepared("SELECT 1 FROM devices WHERE account = ?1 AND id = ?2");
  statement.bind(account, id);
  // Only whether a row exists matters; finish resets the statement after the first row.
  const bool found = statement.step();
  statement.finish();
  return found;
}

}  // namespace pellora::relay
