// Database::save_api_key / get_api_key: API keys sealed at rest under a
// storage key kept in the credential store (see key_sealing.h and
// credential_store.h).
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/ids.h"
#include "db/credential_store.h"
#include "db/database.h"
#include "db/key_sealing.h"

namespace quillo::db {

namespace {

// Owns a copy of the storage key for one operation and wipes it afterwards.
class StorageKey {
 public:
  explicit StorageKey(Bytes bytes) : bytes_(std::move(bytes)) {}
  StorageKey(StorageKey&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  StorageKey(const StorageKey&) = delete;
  StorageKey& operator=(const StorageKey&) = delete;
  ~StorageKey() { wipe(bytes_); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Error with_prefix(std::string_view prefix, const std::string& why) {
  return make_error(std::string(prefix) + why);
}

// A lookup's outcome as the storage key to seal or unseal with. A locked
// keyring is reported as exactly that, without the sealing prefix: the user
// can act on it (unlock the keyring), unlike the other failures.
Result<StorageKey> storage_key_from(const Result<StorageKeyLookup>& lookup, std::string_view failure_prefix) {
  if (!lookup.ok()) {
    if (lookup.message() == kKeyringLocked) return lookup.error();
    return with_prefix(failure_prefix, lookup.message());
  }
  switch (lookup.value().state) {
    case StorageKeyLookup::State::Found: return StorageKey(lookup.value().key);
    case StorageKeyLookup::State::Locked: return make_error(std::string(kKeyringLocked));
    case StorageKeyLookup::State::Absent: break;
  }
  return with_prefix(failure_prefix, "the credential store holds no storage key");
}

// Runs `write` with SQLite's secure_delete on, so that the value a save
// replaces is zeroed in the file instead of left in freed space: that value
// may be a key kept in plain text by an earlier version. The connection's
// own setting is restored afterwards (SQLite's build default varies).
template <class Write>
Result<void> overwriting_freed_space(Connection& conn, Write write) {
  std::int64_t previous = 0;
  {
    auto current = conn.prepare("PRAGMA secure_delete");
    if (!current.ok()) return current.error();
    auto has_row = current.value().step();
    if (!has_row.ok()) return has_row.error();
    if (has_row.value()) {
      Row row = current.value().row();
      previous = row.integer("secure_delete");
      if (!row.ok()) return row.error();
    }
  }

  auto on = conn.execute("PRAGMA secure_delete = ON");
  if (!on.ok()) return on;
  Result<void> written = write();
  // The key is stored by now; a connection left zeroing freed space costs a
  // little speed, not correctness, so a failed restore is not the save's error.
  (void)conn.execute("PRAGMA secure_delete = " + std::to_string(previous));
  return written;
}

}  // namespace

Result<void> Database::save_api_key(const std::string& provider, const std::string& key) {
  auto lookup = credentials_->load_or_create(Prompting::Never);
  return save_api_key(provider, key, lookup);
}

Result<void> Database::save_api_key(const std::string& provider, const std::string& key,
                                    const Result<StorageKeyLookup>& storage_key_lookup) {
  const std::int64_t now = unix_seconds_now();
  std::string sealed;
  {
    auto storage_key = storage_key_from(storage_key_lookup, kSealFailed);
    if (!storage_key.ok()) return storage_key.error();
    auto sealing = seal_key(key, storage_key.value().bytes());
    if (!sealing.ok()) return sealing.error();
    sealed = std::move(sealing).value();
  }

  auto conn = acquire();
  if (!conn.ok()) return conn.error();
  Connection& c = *conn.value();

  std::optional<std::string> existing_id;
  {
    auto select = c.prepare("SELECT id FROM api_keys WHERE provider = ?");
    if (!select.ok()) return select.error();
    select.value().bind_all(provider);
    auto found = select.value().step();
    if (!found.ok()) return found.error();
    if (found.value()) {
      Row row = select.value().row();
      existing_id = row.text("id");
      if (!row.ok()) return row.error();
    }
  }

  if (existing_id) {
    return overwriting_freed_space(c, [&] {
      return c.execute("UPDATE api_keys SET encrypted_key = ?, updated_at = ? WHERE id = ?", sealed, now,
                       *existing_id);
    });
  }
  return c.execute(
      "INSERT INTO api_keys (id, provider, encrypted_key, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      new_uuid_v4(), provider, sealed, now, now);
}

Result<std::optional<std::string>> Database::get_api_key(const std::string& provider) {
  return read_api_key(provider, [this] { return credentials_->load(Prompting::Never); });
}

Result<std::optional<std::string>> Database::get_api_key(const std::string& provider,
                                                         const Result<StorageKeyLookup>& storage_key_lookup) {
  return read_api_key(provider, [&storage_key_lookup] { return storage_key_lookup; });
}

Result<std::optional<std::string>> Database::read_api_key(
    const std::string& provider, const std::function<Result<StorageKeyLookup>()>& storage_key_lookup) {
  std::string stored;
  {
    auto conn = acquire();
    if (!conn.ok()) return conn.error();
    auto select = conn.value()->prepare("SELECT encrypted_key FROM api_keys WHERE provider = ?");
    if (!select.ok()) return select.error();
    select.value().bind_all(provider);
    auto found = select.value().step();
    if (!found.ok()) return found.error();
    if (!found.value()) return std::optional<std::string>();
    Row row = select.value().row();
    stored = row.text("encrypted_key");
    if (!row.ok()) return row.error();
  }
  if (!is_sealed(stored)) return std::optional<std::string>(std::move(stored));

  auto storage_key = storage_key_from(storage_key_lookup(), kUnsealFailed);
  if (!storage_key.ok()) return storage_key.error();
  auto key = unseal_key(stored, storage_key.value().bytes());
  if (!key.ok()) return key.error();
  return std::optional<std::string>(std::move(key).value());
}

}  // namespace quillo::db
