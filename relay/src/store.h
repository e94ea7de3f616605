#pragma once

// The relay's data: one SQLite file, relay.db, in the data folder (made 0700, the files 0600).
// Accounts, devices, API keys (SHA-256 hashes only) and pending sign-in codes. Every statement
// is prepared with bound parameters. Used from the event loop only; each call is one statement
// and is on disk (WAL) when it returns.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "identifier.h"
#include "secrets.h"
#include "util/json.h"

namespace pellora::relay {

namespace json = boost::json;

// Times are seconds since the epoch; a day is a whole number of days since the epoch (UTC).
using Seconds = std::int64_t;

struct Account {
  std::int64_t id = 0;
  std::string channel, hint;
  std::int64_t used = 0;
  std::int64_t used_today = 0;
};

struct Device {
  std::string id, name, kind, os, version;
  json::array actions;
  Seconds last_seen = 0;
};

struct PendingCode {
  std::int64_t id = 0;
  Digest hash{};
  Seconds expires = 0;
  int tries_left = 0;
};

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  static constexpr int SCHEMA_VERSION = 1;

  // Opens or creates the data folder and the database, and brings the schema up to date.
  // Throws StoreError.
  explicit Store(const std::filesystem::path& folder);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Sign-in codes of an identifier: every code counts for the rate limit until forgotten.
  int codes_since(std::string_view identifier, Seconds since);
  void add_code(std::string_view identifier, const Digest& hash, Seconds created, Seconds expires,
                int tries);
  // The newest code not yet used up.
  std::optional<PendingCode> latest_code(std::string_view identifier);
  void spend_try(std::int64_t code_id);
  void retire_code(std::int64_t code_id);
  void forget_codes_before(Seconds time);

  // The account of an identifier, made on its first sign-in.
  std::int64_t account_for(const Identifier& identifier, Seconds now);
  // `today` decides whether the stored day's usage still counts as today's.
  std::optional<Account> account(std::int64_t id, std::int64_t today);
  void add_usage(std::int64_t account, std::int64_t tokens, std::int64_t today);

  void add_key(std::string_view key_id, std::int64_t account, const Digest& hash,
               std::string_view label, Seconds now);
  // The account of a key whose id and hash match (the hash compared in constant time).
  std::optional<std::int64_t> key_account(std::string_view key_id, const Digest& hash);
  void remove_key(std::string_view key_id);

  // Devices of an account, in the order they first connected.
  void save_device(std::int64_t account, const Device& device, Seconds now);
  void rename_device(std::int64_t account, std::string_view id, std::string_view name);
  void touch_device(std::int64_t account, std::string_view id, Seconds now);
  std::vector<Device> devices(std::int64_t account);
  bool has_device(std::int64_t account, std::string_view id);

 private:
  class Statement;
  Statement& prepared(const char* sql);
  void execute(const char* sql);
  void migrate();

  sqlite3* db_ = nullptr;
  std::map<const char*, std::unique_ptr<Statement>> statements_;
};

}  // namespace pellora::relay
