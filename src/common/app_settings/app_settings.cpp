#include "common/app_settings/app_settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_settings/file_io.h"
#include "common/app_settings/home_rules.h"
#include "common/app_settings/json_text.h"
#include "common/fatal.h"
#include "common/os/env.h"
#include "common/os/file.h"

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

// The "sync" object in the layout, as the value of a top-level member: its inner lines indented
// by four spaces, its closing brace by two. Throws the writer's error for text that is not UTF-8.
std::string encode_record(const SyncSettings& settings) {
  Json object = Json::object();
  for (const Field& field : fields) {
    object[field.name] =
        std::visit([&](auto member) { return encode(settings.*member); }, field.member);
  }
  const std::string flat = object.dump(2, ' ', /*ensure_ascii=*/false);
  std::string indented;
  indented.reserve(flat.size() + 2 * (fields.size() + 1));
  // Strings come out escaped, so every line feed is one of the layout's.
  for (const char c : flat) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  return indented;
}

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
  if (!json_text::is_json(text.substr(start))) return std::nullopt;
  Document document{text, json_text::skip_white_space(text, start), 0, {}};
  if (text[document.open] != '{') return std::nullopt;
  document.members = json_text::entries(text, document.open, &document.close);
  return document;
}

// What the document holds for the record: nothing, a record, or a "sync" member that does not
// decode (a state of a newer version, say), told apart so that bookkeeping can leave it alone.
enum class Stored { Absent, Decoded, Undecodable };

std::pair<Stored, SyncSettings> stored_record(const Document& document) {
  // A repeated name counts with its last value.
  const auto last = std::find_if(document.members.rbegin(), document.members.rend(),
                                 [](const json_text::Entry& e) { return e.name == "sync"; });
  // A null holds nothing that an update could overwrite.
  if (last == document.members.rend() ||
      document.text.substr(last->value_begin, last->value_end - last->value_begin) == "null") {
    return {Stored::Absent, {}};
  }
  std::optional<SyncSettings> record = decode_record(document.text, last->value_begin);
  if (!record) return {Stored::Undecodable, {}};
  return {Stored::Decoded, std::move(*record)};
}

// The document with `record` (from encode_record) as its "sync" value and every other byte as it
// was: the record takes the first "sync" member's place, later ones go with the separator in
// front of them; without one it becomes the last member.
std::string spliced(const Document& document, std::string_view record) {
  const std::string_view text = document.text;
  const std::vector<json_text::Entry>& members = document.members;
  std::string out;
  out.reserve(text.size() + record.size() + 16);
  const auto first = std::find_if(members.begin(), members.end(),
                                  [](const json_text::Entry& e) { return e.name == "sync"; });
  if (first == members.end()) {
    if (members.empty()) {
      out.append(text.substr(0, document.open));
      out.append("{\n  \"sync\": ").append(record).append("\n}");
      out.append(text.substr(document.close + 1));
      return out;
    }
    // Spaced like the member before it: on a line of its own where that one is, but never
    // wider than the layout's, so the file grows by the new member alone.
    const json_text::Entry& last = members.back();
    std::size_t gap = last.begin;
    while (gap > document.open + 1 && text[gap - 1] != ',' && text[gap - 1] != '{') --gap;
    const std::string_view before = text.substr(gap, last.begin - gap);
    const std::string_view spacing = before.find('\n') != std::string_view::npos ? "\n  " : " ";
    out.append(text.substr(0, last.value_end)).append(",").append(spacing);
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

// The file a save writes when it finds nothing to keep.
std::string new_document(std::string_view record) {
  std::string out = "{\n  \"sync\": ";
  out.append(record).append("\n}");
  return out;
}

// Creates the directory with its missing parents unless something is at the path already; a
// path that this system cannot keep as given is refused first.
std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view failure) {
  if (std::optional<std::string> fault = home_path_fault(path)) throw FatalError(failure, *fault);
  std::error_code error;
  // A failed query counts as nothing being there; the creation then reports the real cause.
  if (std::filesystem::exists(std::filesystem::status(path, error))) return path;
  std::filesystem::create_directories(path, error);
  if (error) throw FatalError(failure, error.message());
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

// Temporary files of saves whose process has ended (killed part-way, say): named after `target`
// (or its backup), then ".<process id>.<counter>.tmp". This process's own are left to it, since
// another thread may be writing one.
void remove_stale_temp_files(const std::filesystem::path& target) {
  using Name = std::filesystem::path::string_type;
  const Name prefix = target.filename().native() + Name(1, '.');
  const Name suffix = std::filesystem::path(".tmp").native();
  std::error_code error;
  std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(),
                                         error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const Name name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // The two numbers before ".tmp": the writer's process id, then its counter.
    const Name stem = name.substr(0, name.size() - suffix.size());
    const std::size_t counter_dot = stem.rfind('.');
    if (counter_dot == Name::npos || counter_dot < prefix.size()) continue;
    const std::size_t pid_dot = stem.rfind('.', counter_dot - 1);
    if (pid_dot == Name::npos || pid_dot + 1 < prefix.size()) continue;
    const auto all_digits = [](std::basic_string_view<Name::value_type> digits) {
      return !digits.empty() && digits.size() <= 19 &&
             std::all_of(digits.begin(), digits.end(), [](auto c) { return c >= '0' && c <= '9'; });
    };
    const std::basic_string_view<Name::value_type> view(stem);
    const auto pid_text = view.substr(pid_dot + 1, counter_dot - pid_dot - 1);
    if (!all_digits(pid_text) || !all_digits(view.substr(counter_dot + 1))) continue;
    std::uint64_t pid = 0;
    for (const auto c : pid_text) pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid == current_process_id() || process_running(pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// Keeps content the store cannot use beside `target` before it is replaced: as
// "<name>.unreadable", or when that name holds other bytes, "<name>.unreadable.1", ".2", ...
// The same bytes kept once already are not kept again.
std::error_code keep_unreadable(const std::filesystem::path& target, std::string_view content) {
  std::filesystem::path base = target;
  base += ".unreadable";
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path name = base;
    if (n > 0) name += "." + std::to_string(n);
    const tl::expected<std::string, std::error_code> there = os::read_file(name);
    if (there && *there == content) return {};
    // A dangling link counts as taken: the bytes would land wherever it points.
    std::error_code error;
    if (std::filesystem::symlink_status(name, error).type() ==
        std::filesystem::file_type::not_found) {
      return replace_file_atomically(name, content);
    }
  }
  return std::make_error_code(std::errc::file_exists);
}

// Save and update share all but their treatment of a stored record that does not decode.
enum class Undecodable { Overwrite, Keep };

tl::expected<void, IoError> save(const SyncSettings& settings, Undecodable undecodable) {
  // Read and written through one resolution, so the members kept are those of the file written.
  const std::filesystem::path path = settings_path();

  std::optional<std::string> old;
  if (tl::expected<std::string, std::error_code> text = os::read_file(path)) {
    old = std::move(*text);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Writing now would drop the other members of a file we could not see.
    return tl::unexpected(IoError{text.error(), {}});
  }

  std::string record;
  try {
    record = encode_record(settings);
  } catch (const Json::exception& writer_error) {
    // Only text that is not valid UTF-8 makes the writer fail.
    return tl::unexpected(
        IoError{std::make_error_code(std::errc::illegal_byte_sequence), writer_error.what()});
  }

  const std::optional<Document> document = old ? parse_document(*old) : std::nullopt;
  if (document && undecodable == Undecodable::Keep &&
      stored_record(*document).first == Stored::Undecodable) {
    return tl::unexpected(IoError{std::make_error_code(std::errc::operation_canceled),
                                  "the stored sync record does not decode; left as it is"});
  }
  const std::string out = document ? spliced(*document, record) : new_document(record);
  // Nothing to write: no temporary file, no flush, no rename, and the file's time stays.
  if (old && *old == out) return {};

  // The home directory may have gone since it was resolved; the write reports what remains.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);

  const tl::expected<std::filesystem::path, std::error_code> target = follow_links(path);
  if (!target) return tl::unexpected(IoError{target.error(), {}});
  remove_stale_temp_files(*target);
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

SyncSettings load_sync_settings() {
  const tl::expected<std::string, std::error_code> text = os::read_file(settings_path());
  if (!text) return {};
  const std::optional<Document> document = parse_document(*text);
  if (!document) return {};
  return stored_record(*document).second;
}

tl::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  return save(settings, Undecodable::Overwrite);
}

tl::expected<void, IoError> update_sync_settings(const SyncSettings& settings) {
  return save(settings, Undecodable::Keep);
}

std::string_view to_text(SyncState state) { return state_text(state); }

}  // namespace orvo::app_settings
