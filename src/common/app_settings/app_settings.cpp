// The settings store: the sync record read from and spliced into settings.json, under its lock.
#include "common/app_settings/app_settings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_settings/file_io.h"
#include "common/app_settings/home_rules.h"
#include "common/app_settings/json_text.h"
#include "common/app_settings/snapshot.h"
#include "common/fatal.h"
#include "common/os/env.h"
#include "common/os/file.h"
#include "common/os/file_lock.h"
#include "common/os/path.h"

namespace orvo::app_settings {
namespace {

// Keeps member order; a repeated name keeps its first place and takes the last value.
using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> state_texts{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

std::string_view state_text(SyncState state) {
  for (const auto& [value, text] : state_texts) {
    if (value == state) return text;
  }
  return "unset";  // not reached: every enumerator is in the table
}

std::optional<SyncState> state_from_text(std::string_view text) {
  for (const auto& [value, known] : state_texts) {
    if (known == text) return value;
  }
  return std::nullopt;
}

// One field per row, in the order the record is written and the array form is read.
using Member = std::variant<SyncState SyncSettings::*, std::optional<std::string> SyncSettings::*,
                            std::uint32_t SyncSettings::*>;
struct Field {
  const char* name;
  Member member;
};
constexpr std::array<Field, 10> fields{{
    {"state", &SyncSettings::state},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

bool decode(const Json& value, SyncState& out) {
  if (value.is_string()) {
    const std::optional<SyncState> state = state_from_text(value.get_ref<const std::string&>());
    if (state) out = *state;
    return state.has_value();
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::optional<SyncState> state = state_from_text(value.begin().key());
    if (state) out = *state;
    return state.has_value();
  }
  return false;
}

bool decode(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

bool decode(const Json& value, std::uint32_t& out) {
  // Only a literal without sign, fraction or exponent parses as unsigned: "-0", "1.0" and "1e2"
  // come out signed or floating.
  if (!value.is_number_unsigned()) return false;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

bool decode_field(const Field& field, const Json& value, SyncSettings& settings) {
  return std::visit([&](auto member) { return decode(value, settings.*member); }, field.member);
}

// A valid field value nests at most two levels ({"declined": null} in an object); deeper ones
// fail the decoding without being parsed, so a tree is only ever built for a few levels.
constexpr std::size_t max_field_depth = 2;

bool decode_field_text(const Field& field, std::string_view value, SyncSettings& settings) {
  if (json_text::depth(value) > max_field_depth) return false;
  const Json parsed = Json::parse(value, nullptr, /*allow_exceptions=*/false);
  return !parsed.is_discarded() && decode_field(field, parsed, settings);
}

// Any failure gives nothing at all, so the caller falls back to the whole default record.
// `text` holds JSON; the value is the one at `begin`.
std::optional<SyncSettings> decode_record(std::string_view text, std::size_t begin) {
  if (text[begin] != '{' && text[begin] != '[') return std::nullopt;
  std::size_t close = 0;
  const std::vector<json_text::Entry> entries = json_text::entries(text, begin, &close);
  const auto value_of = [&](const json_text::Entry& entry) {
    return text.substr(entry.value_begin, entry.value_end - entry.value_begin);
  };
  SyncSettings settings;
  if (text[begin] == '{') {
    for (const Field& field : fields) {
      // A repeated name counts with its last value.
      const auto last =
          std::find_if(entries.rbegin(), entries.rend(),
                       [&](const json_text::Entry& e) { return e.name == field.name; });
      if (last != entries.rend() && !decode_field_text(field, value_of(*last), settings)) {
        return std::nullopt;
      }
    }
    return settings;
  }
  if (entries.size() > fields.size()) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!decode_field_text(fields[i], value_of(entries[i]), settings)) return std::nullopt;
  }
  return settings;
}

Json encode(SyncState state) { return std::string(state_text(state)); }
Json encode(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json encode(std::uint32_t number) { return number; }

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A settings file's text whose top-level value is an object, with the places of its members.
// A byte order mark in front is taken for what it is, not for part of the JSON.
struct Document {
  std::string_view text;
  std::size_t open = 0;  // the object's braces
  std::size_t close = 0;
  std::vector<json_text::Entry> members;
};

std::optional<Document> parse_document(std::string_view text) {
  const std::size_t start = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  std::optional<json_text::Scanned> scanned = json_text::scan(text.substr(start));
  if (!scanned || !scanned->object) return std::nullopt;
  Document document{text, start + scanned->begin, start + scanned->end - 1,
                    std::move(scanned->members)};
  for (json_text::Entry& member : document.members) {
    member.begin += start;
    member.value_begin += start;
    member.value_end += start;
  }
  return document;
}

// The "sync" member that counts: a repeated name counts with its last value.
const json_text::Entry* stored_sync(const Document& document) {
  const auto last = std::find_if(document.members.rbegin(), document.members.rend(),
                                 [](const json_text::Entry& e) { return e.name == "sync"; });
  return last == document.members.rend() ? nullptr : &*last;
}

// What the document holds for the record: nothing, a record, or a "sync" member that does not
// decode (a state of a newer version, say), told apart so that bookkeeping can leave it alone.
enum class Stored { Absent, Decoded, Undecodable };

std::pair<Stored, SyncSettings> stored_record(const Document& document) {
  const json_text::Entry* sync = stored_sync(document);
  // A null holds nothing that an update could overwrite.
  if (sync == nullptr ||
      document.text.substr(sync->value_begin, sync->value_end - sync->value_begin) == "null") {
    return {Stored::Absent, {}};
  }
  std::optional<SyncSettings> record = decode_record(document.text, sync->value_begin);
  if (!record) return {Stored::Undecodable, {}};
  return {Stored::Decoded, std::move(*record)};
}

// A member of the stored "sync" object that is not a field (one of a newer version, say), with
// the field it came after, so that a save puts it back where it was.
struct ForeignMember {
  std::optional<std::size_t> after;  // an index in `fields`; none when no field came before it
  std::string_view text;             // from its name to the end of its value, as stored
};

std::vector<ForeignMember> foreign_members(const Document& document) {
  std::vector<ForeignMember> foreign;
  const json_text::Entry* sync = stored_sync(document);
  if (sync == nullptr || document.text[sync->value_begin] != '{') return foreign;
  std::size_t close = 0;
  std::optional<std::size_t> after;
  for (const json_text::Entry& member :
       json_text::entries(document.text, sync->value_begin, &close)) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& f) { return member.name == f.name; });
    if (field != fields.end()) {
      after = static_cast<std::size_t>(field - fields.begin());
    } else {
      foreign.push_back(
          {after, document.text.substr(member.begin, member.value_end - member.begin)});
    }
  }
  return foreign;
}

// The line end a save writes: the file's own, as its first line shows; a line feed otherwise.
std::string_view line_end_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// The "sync" object in the layout, as the value of a top-level member: a member on each line,
// indented by four spaces, the closing brace by two; the foreign members among the fields where
// they stood. Throws the writer's error for text that is not UTF-8.
std::string encode_record(const SyncSettings& settings, const std::vector<ForeignMember>& foreign,
                          std::string_view eol) {
  std::string out = "{";
  const auto line = [&](std::string_view member) {
    if (out.size() > 1) out += ',';
    out.append(eol).append("    ").append(member);
  };
  const auto foreign_after = [&](std::optional<std::size_t> field) {
    for (const ForeignMember& member : foreign) {
      if (member.after == field) line(member.text);
    }
  };
  foreign_after(std::nullopt);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json value =
        std::visit([&](auto member) { return encode(settings.*member); }, fields[i].member);
    line("\"" + std::string(fields[i].name) + "\": " + value.dump(-1, ' ', /*ensure_ascii=*/false));
    foreign_after(i);
  }
  out.append(eol).append("  }");
  return out;
}

// The document with `record` (from encode_record) as its "sync" value and every other byte as it
// was: the record takes the first "sync" member's place, later ones go with the separator in
// front of them; without one it becomes the last member.
std::string spliced(const Document& document, std::string_view record, std::string_view eol) {
  const std::string_view text = document.text;
  const std::vector<json_text::Entry>& members = document.members;
  std::string out;
  out.reserve(text.size() + record.size() + 16);
  const auto first = std::find_if(members.begin(), members.end(),
                                  [](const json_text::Entry& e) { return e.name == "sync"; });
  if (first == members.end()) {
    if (members.empty()) {
      out.append(text.substr(0, document.open));
      out.append("{").append(eol).append("  \"sync\": ").append(record).append(eol).append("}");
      out.append(text.substr(document.close + 1));
      return out;
    }
    // Spaced like the member before it: on a line of its own where that one is, but never
    // wider than the layout's, so the file grows by the new member alone.
    const json_text::Entry& last = members.back();
    std::size_t gap = last.begin;
    while (gap > document.open + 1 && text[gap - 1] != ',' && text[gap - 1] != '{') --gap;
    const std::string_view before = text.substr(gap, last.begin - gap);
    out.append(text.substr(0, last.value_end)).append(",");
    if (before.find('\n') != std::string_view::npos) {
      out.append(eol).append("  ");
    } else {
      out.append(" ");
    }
    out.append("\"sync\": ").append(record);
    out.append(text.substr(last.value_end));
    return out;
  }
  out.append(text.substr(0, first->value_begin)).append(record);
  std::size_t pos = first->value_end;
  for (auto it = std::next(first); it != members.end(); ++it) {
    if (it->name != "sync") continue;
    // From the end of the member before it: its comma, the spacing and the member itself.
    out.append(text.substr(pos, std::prev(it)->value_end - pos));
    pos = it->value_end;
  }
  out.append(text.substr(pos));
  return out;
}

// Whether the document's one "sync" member holds `record` as its very bytes, so that splicing
// the record in would give the same text.
bool stored_as(const Document& document, std::string_view record) {
  const auto is_sync = [](const json_text::Entry& e) { return e.name == "sync"; };
  if (std::count_if(document.members.begin(), document.members.end(), is_sync) != 1) return false;
  const json_text::Entry& sync =
      *std::find_if(document.members.begin(), document.members.end(), is_sync);
  return document.text.substr(sync.value_begin, sync.value_end - sync.value_begin) == record;
}

// The file a save writes when it finds nothing to keep.
std::string new_document(std::string_view record, std::string_view eol) {
  std::string out = "{";
  out.append(eol).append("  \"sync\": ").append(record).append(eol).append("}");
  return out;
}

// Creates the directory with its missing parents unless something is at the path already; a
// path that this system cannot keep as given is refused first.
std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view failure) {
  if (std::optional<std::string> fault = home_path_fault(path)) {
    throw FatalError(failure, *fault, path);
  }
  std::error_code error;
  // A failed query counts as nothing being there; the creation then reports the real cause.
  if (std::filesystem::exists(std::filesystem::status(path, error))) return path;
  std::filesystem::create_directories(path, error);
  if (error) throw FatalError(failure, error.message(), path);
  return path;
}

// The file a write to `path` lands in: symbolic links are followed, so that the link stays.
tl::expected<std::filesystem::path, std::error_code> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return path;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return tl::unexpected(error);
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return tl::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

using Name = std::filesystem::path::string_type;
using NameView = std::basic_string_view<Name::value_type>;

// A decimal number of at most 19 digits, which fits 64 bits with room for one more.
std::optional<std::uint64_t> number_in(NameView digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t number = 0;
  for (const auto c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// The entries of the directory that holds `target`, by name.
template <class F>
void for_each_name_beside(const std::filesystem::path& target, F&& visit) {
  std::error_code error;
  std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(),
                                         error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    visit(it->path());
  }
}

// How many copies of unusable content stay beside the settings file.
constexpr std::size_t unreadable_copies_kept = 10;

// Keeps content the store cannot use beside `target` before it is replaced: as
// "<name>.unreadable", and once that name is taken, as "<name>.unreadable.<n>" with n one above
// the highest there, so that a higher number is a newer copy. The same bytes kept once already
// are not kept again; beyond the newest few copies, the oldest are removed.
std::error_code keep_unreadable(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::path base = target;
  base += ".unreadable";
  const Name base_name = base.filename().native();
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> copies;
  for_each_name_beside(target, [&](const std::filesystem::path& path) {
    const Name name = path.filename().native();
    if (name == base_name) {
      copies.emplace_back(0, path);
    } else if (name.size() > base_name.size() + 1 && name.starts_with(base_name) &&
               name[base_name.size()] == '.') {
      if (const auto n = number_in(NameView(name).substr(base_name.size() + 1))) {
        copies.emplace_back(*n + 1, path);  // ".unreadable" itself is the first
      }
    }
  });
  for (const auto& [order, path] : copies) {
    const tl::expected<std::string, std::error_code> there = os::read_file(path);
    if (there && *there == content) return {};
  }
  std::sort(copies.begin(), copies.end());
  std::uint64_t next = copies.empty() ? 0 : copies.back().first + 1;
  std::filesystem::path name;
  for (;; ++next) {
    name = base;
    if (next > 0) name += "." + std::to_string(next - 1);
    // A dangling link counts as taken: the bytes would land wherever it points.
    std::error_code error;
    if (std::filesystem::symlink_status(name, error).type() ==
        std::filesystem::file_type::not_found) {
      break;
    }
  }
  if (const std::error_code error = replace_file_atomically(name, content)) return error;
  // The new copy is one of those kept; a copy that cannot be removed is left, and never fails
  // the save.
  for (std::size_t i = 0; i + unreadable_copies_kept < copies.size() + 1; ++i) {
    std::error_code ignored;
    std::filesystem::remove(copies[i].second, ignored);
  }
  return {};
}

std::filesystem::path lock_path_of(const std::filesystem::path& settings) {
  std::filesystem::path lock = settings;
  lock += ".lock";
  return lock;
}

// Serialises this process's threads before the lock file does the same for processes. Loads
// share it; a write holds it alone.
std::shared_mutex& store_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

// The file's text, read under the lock that loads take: only a lock file that a writer made is
// waited on, so a load creates no file; without it the read goes ahead, as every replacement is
// atomic anyway.
tl::expected<std::string, std::error_code> read_as_load(const std::filesystem::path& path) {
  const std::shared_lock threads(store_mutex());
  const tl::expected<os::FileLock, std::error_code> processes =
      os::FileLock::acquire(lock_path_of(path), os::LockMode::Shared, os::IfMissing::Fail);
  return read_settings_file(path);
}

// What the one writer does with a stored record it cannot use: the pull's bookkeeping keeps it
// (its change would be built from the default), an explicit save replaces it.
enum class Undecodable { Overwrite, Keep };

tl::expected<void, IoError> write_record(const std::function<void(SyncSettings&)>& change,
                                         Undecodable undecodable,
                                         const SettingsSnapshot* earlier = nullptr) {
  // Read and written through one resolution, so the members kept are those of the file written.
  const std::filesystem::path path = settings_path();

  const std::unique_lock threads(store_mutex());
  const std::filesystem::path lock_path = lock_path_of(path);
  tl::expected<os::FileLock, std::error_code> processes =
      os::FileLock::acquire(lock_path, os::LockMode::Exclusive, os::IfMissing::Create);
  if (!processes && processes.error() == std::errc::no_such_file_or_directory) {
    // The home directory has gone since it was resolved; what remains fails here.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    processes = os::FileLock::acquire(lock_path, os::LockMode::Exclusive, os::IfMissing::Create);
  }
  if (!processes) return tl::unexpected(IoError{processes.error(), {}});

  const tl::expected<std::filesystem::path, std::error_code> target = follow_links(path);
  if (!target) return tl::unexpected(IoError{target.error(), {}});
  // Homes whose settings files link to one file share its temporary file, so they share a lock
  // beside it too. Taken after the home's own; the home whose file it is takes it as its own,
  // so no two writers wait on each other in a circle.
  std::optional<os::FileLock> shared_target;
  if (*target != path) {
    tl::expected<os::FileLock, std::error_code> held = os::FileLock::acquire(
        lock_path_of(*target), os::LockMode::Exclusive, os::IfMissing::Create);
    if (!held) return tl::unexpected(IoError{held.error(), {}});
    shared_target = std::move(*held);
  }

  std::optional<std::string> old;
  if (tl::expected<std::string, std::error_code> text = read_settings_file(path)) {
    old = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Writing now would drop the other members of a file we could not see, or a record built
    // from the default over the one stored.
    return tl::unexpected(IoError{text.error(), {}});
  }
  std::optional<Document> document;
  if (old && earlier != nullptr && *old == earlier->text) {
    // The very bytes checked before: a comparison instead of a scan of a file that may be large.
    document = Document{*old, earlier->open, earlier->close, earlier->members};
  } else if (old) {
    document = parse_document(*old);
  }
  if (old && !document && undecodable == Undecodable::Keep) {
    return tl::unexpected(IoError{std::make_error_code(std::errc::operation_canceled),
                                  "the settings file is not JSON with an object at the top; "
                                  "left as it is"});
  }

  SyncSettings settings;
  if (document) {
    auto [stored, record] = stored_record(*document);
    if (stored == Stored::Undecodable && undecodable == Undecodable::Keep) {
      return tl::unexpected(IoError{std::make_error_code(std::errc::operation_canceled),
                                    "the stored sync record does not decode; left as it is"});
    }
    settings = std::move(record);
  }
  change(settings);

  const std::string_view eol = old ? line_end_of(*old) : "\n";
  std::string record;
  try {
    record = encode_record(
        settings, document ? foreign_members(*document) : std::vector<ForeignMember>{}, eol);
  } catch (const Json::exception& writer_error) {
    // Only text that is not valid UTF-8 makes the writer fail.
    return tl::unexpected(
        IoError{std::make_error_code(std::errc::illegal_byte_sequence), writer_error.what()});
  }

  // Nothing to write: no temporary file, no flush, no rename, and the file's time stays. Most
  // updates find the record as it was, which one "sync" member holding these very bytes shows
  // without a copy of a file that may be large.
  if (document && stored_as(*document, record)) return {};
  const std::string out = document ? spliced(*document, record, eol) : new_document(record, eol);
  if (old && *old == out) return {};

  if (old && !document && !old->empty()) {
    // Not ours to read, but the user's to keep.
    if (const std::error_code error = keep_unreadable(*target, *old)) {
      return tl::unexpected(IoError{error, {}});
    }
  }
  if (const std::error_code error = replace_file_atomically(*target, out)) {
    return tl::unexpected(IoError{error, {}});
  }
  return {};
}

}  // namespace

std::filesystem::path app_home_dir() {
  if (auto home = os::get_env("ORVO_HOME"); home && !home->empty()) {
    return ensure_directory(os::path_from_utf8(*home), "Failed to create ORVO_HOME directory");
  }
  return ensure_directory(default_home_dir(), "Failed to create orvo home directory");
}

std::filesystem::path settings_path() { return app_home_dir() / "settings.json"; }

tl::expected<SyncSettings, ReadError> read_sync_settings() {
  const tl::expected<std::string, std::error_code> text = read_as_load(settings_path());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return SyncSettings{};
    return tl::unexpected(ReadError{ReadFault::CannotRead, text.error()});
  }
  const std::optional<Document> document = parse_document(*text);
  if (!document) return tl::unexpected(ReadError{ReadFault::NotJson, {}});
  auto [stored, record] = stored_record(*document);
  if (stored == Stored::Undecodable) return tl::unexpected(ReadError{ReadFault::Undecodable, {}});
  return std::move(record);
}

SyncSettings load_sync_settings() { return read_sync_settings().value_or(SyncSettings{}); }

tl::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  return write_record([&](SyncSettings& stored) { stored = settings; }, Undecodable::Overwrite);
}

tl::expected<void, IoError> change_sync_settings(const std::function<void(SyncSettings&)>& change) {
  return write_record(change, Undecodable::Keep);
}

std::optional<SettingsSnapshot> snapshot_settings() {
  tl::expected<std::string, std::error_code> text = read_as_load(settings_path());
  if (!text) return std::nullopt;
  SettingsSnapshot snapshot{std::move(*text), 0, 0, {}};
  std::optional<Document> document = parse_document(snapshot.text);
  if (!document) return std::nullopt;
  snapshot.open = document->open;
  snapshot.close = document->close;
  snapshot.members = std::move(document->members);
  return snapshot;
}

tl::expected<void, IoError> change_sync_settings_since(
    const SettingsSnapshot& earlier, const std::function<void(SyncSettings&)>& change) {
  return write_record(change, Undecodable::Keep, &earlier);
}

std::string_view to_text(SyncState state) { return state_text(state); }

}  // namespace orvo::app_settings
