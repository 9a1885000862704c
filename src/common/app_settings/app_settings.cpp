#include "common/app_settings/app_settings.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/app_settings/file_io.h"
#include "common/fatal.h"
#include "common/os/env.h"
#include "common/text/utf8.h"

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

// Any failure gives nothing at all, so the caller falls back to the whole default record.
std::optional<SyncSettings> decode_record(const Json& value) {
  SyncSettings settings;
  if (value.is_object()) {
    for (const Field& field : fields) {
      const auto it = value.find(field.name);
      if (it != value.end() && !decode_field(field, *it, settings)) return std::nullopt;
    }
    return settings;
  }
  if (value.is_array() && value.size() <= fields.size()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!decode_field(fields[i], value[i], settings)) return std::nullopt;
    }
    return settings;
  }
  return std::nullopt;
}

Json encode(SyncState state) { return std::string(state_text(state)); }
Json encode(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json encode(std::uint32_t number) { return number; }

Json encode_record(const SyncSettings& settings) {
  Json object = Json::object();
  for (const Field& field : fields) {
    object[field.name] =
        std::visit([&](auto member) { return encode(settings.*member); }, field.member);
  }
  return object;
}

// One JSON value with nothing but JSON white space around it, in text that is valid UTF-8.
std::optional<Json> parse_document(std::string_view text) {
  // The parser would skip a byte order mark silently, but it is not JSON white space; it also
  // takes a NUL byte for the end of its input and would drop whatever follows.
  if (!text::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Creates the directory with its missing parents unless something is at the path already.
std::filesystem::path ensure_directory(std::filesystem::path path, std::string_view failure) {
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

}  // namespace

std::filesystem::path app_home_dir() {
  if (auto home = os::get_env("ORVO_HOME"); home && !home->empty()) {
    return ensure_directory(os::path_from_utf8(*home), "Failed to create ORVO_HOME directory");
  }
  return ensure_directory(default_home_dir(), "Failed to create orvo home directory");
}

std::filesystem::path settings_path() { return app_home_dir() / "settings.json"; }

SyncSettings load_sync_settings() {
  const tl::expected<std::string, std::error_code> text = read_file(settings_path());
  if (!text) return {};
  const std::optional<Json> document = parse_document(*text);
  if (!document || !document->is_object()) return {};
  const auto sync = document->find("sync");
  if (sync == document->end()) return {};
  return decode_record(*sync).value_or(SyncSettings{});
}

tl::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  // Read and written through one resolution, so the members kept are those of the file written.
  const std::filesystem::path path = settings_path();

  Json document = Json::object();
  if (tl::expected<std::string, std::error_code> text = read_file(path)) {
    if (std::optional<Json> parsed = parse_document(*text); parsed && parsed->is_object()) {
      document = std::move(*parsed);
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Writing now would drop the other members of a file we could not see.
    return tl::unexpected(IoError{text.error(), {}});
  }
  document["sync"] = encode_record(settings);

  std::string out;
  try {
    out = document.dump(2, ' ', /*ensure_ascii=*/false);
  } catch (const Json::exception& writer_error) {
    // Only text that is not valid UTF-8 makes the writer fail.
    return tl::unexpected(
        IoError{std::make_error_code(std::errc::illegal_byte_sequence), writer_error.what()});
  }

  // The home directory may have gone since it was resolved; the write reports what remains.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);

  const tl::expected<std::filesystem::path, std::error_code> target = follow_links(path);
  if (!target) return tl::unexpected(IoError{target.error(), {}});
  if (const std::error_code error = replace_file_atomically(*target, out)) {
    return tl::unexpected(IoError{error, {}});
  }
  return {};
}

}  // namespace orvo::app_settings
