#include "checks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/env_edit.h"
#include "common/os/path.h"
#include "common/sync/failure.h"
#include "common/sync/lock_repair.h"
#include "common/sync/refname.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/text/utf8.h"

namespace orvo::fuzz {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// The text after a byte order mark, which Windows editors put in front and the store accepts.
std::string_view without_mark(std::string_view text) {
  return text.starts_with(byte_order_mark) ? text.substr(byte_order_mark.size()) : text;
}

// What the store should keep of the original: its top-level members when it is one JSON object
// in UTF-8 text, else nothing. A NUL byte is JSON nowhere (the parser would take it for the end
// of the text).
std::optional<Json> parsed_object(std::string_view text) {
  text = without_mark(text);
  if (!text::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with(byte_order_mark)) return std::nullopt;  // a second one is not white space
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The top-level members of a JSON object's text, each as its bytes from the name's opening
// quotation mark to the value's last byte, with the name unescaped.
std::vector<std::pair<std::string, std::string_view>> raw_members(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> members;
  int level = 0;
  bool in_string = false;
  std::size_t name_begin = std::string_view::npos, name_end = 0, last = 0;
  const auto finish = [&] {
    if (name_begin == std::string_view::npos) return;
    const Json name = Json::parse(text.substr(name_begin, name_end - name_begin));
    members.emplace_back(name.get<std::string>(), text.substr(name_begin, last + 1 - name_begin));
    name_begin = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (level == 1 && name_end == 0) name_end = i + 1;
        last = i;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') {
      in_string = true;
      if (level == 1 && name_begin == std::string_view::npos) {
        name_begin = i;
        name_end = 0;
      }
      continue;
    }
    if (c == '{' || c == '[') ++level;
    if ((c == '}' || c == ']') && --level == 0) finish();
    if (level == 1 && c == ',') {
      finish();
      continue;
    }
    last = i;
  }
  return members;
}

// The members other than "sync", as bytes.
std::vector<std::string_view> other_members(std::string_view text) {
  std::vector<std::string_view> others;
  for (const auto& [name, bytes] : raw_members(without_mark(text))) {
    if (name != "sync") others.push_back(bytes);
  }
  return others;
}

// The value of a member given as its bytes from the name's opening quotation mark on.
std::string_view member_value(std::string_view member) {
  std::size_t i = 1;
  while (i < member.size() && member[i] != '"') i += member[i] == '\\' ? 2 : 1;
  i = member.find(':', i + 1) + 1;
  while (i < member.size() &&
         (member[i] == ' ' || member[i] == '\t' || member[i] == '\n' || member[i] == '\r')) {
    ++i;
  }
  return member.substr(i);
}

// The value of the "sync" member that counts (the last one), as bytes; empty without one.
std::string_view sync_value(std::string_view text) {
  std::string_view value;
  for (const auto& [name, bytes] : raw_members(without_mark(text))) {
    if (name == "sync") value = member_value(bytes);
  }
  return value;
}

constexpr std::string_view field_names[] = {"state",
                                            "remote_url",
                                            "last_prompted_ts",
                                            "remind_after_ts",
                                            "acked_ts",
                                            "consecutive_failures",
                                            "recovered_aborts",
                                            "last_failure_ts",
                                            "last_failure_reason",
                                            "next_retry_after_ts"};

// The members of a "sync" object that are not fields, as bytes, sorted; none for another value.
std::vector<std::string_view> foreign_members(std::string_view sync) {
  std::vector<std::string_view> foreign;
  if (!sync.starts_with('{')) return foreign;
  for (const auto& [name, bytes] : raw_members(sync)) {
    if (std::find(std::begin(field_names), std::end(field_names), name) == std::end(field_names)) {
      foreign.push_back(bytes);
    }
  }
  std::sort(foreign.begin(), foreign.end());
  return foreign;
}

// The line end the store writes into this text: the one of its first line.
std::string_view line_end_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// The "sync" object as the store writes it in its layout, at the indentation of a top-level
// member, with line feeds for line ends.
std::string record_layout(const app_settings::SyncSettings& r) {
  const auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  Json object = Json::object();
  object["state"] = "";  // the place of the first member; its value follows below
  object["remote_url"] = text(r.remote_url);
  object["last_prompted_ts"] = text(r.last_prompted_ts);
  object["remind_after_ts"] = text(r.remind_after_ts);
  object["acked_ts"] = text(r.acked_ts);
  object["consecutive_failures"] = r.consecutive_failures;
  object["recovered_aborts"] = r.recovered_aborts;
  object["last_failure_ts"] = text(r.last_failure_ts);
  object["last_failure_reason"] = text(r.last_failure_reason);
  object["next_retry_after_ts"] = text(r.next_retry_after_ts);
  constexpr const char* states[] = {"unset", "enabled", "declined", "remind-later", "failing"};
  object["state"] = states[static_cast<int>(r.state)];
  std::string out;
  for (const char c : object.dump(2, ' ', false)) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// A record unlike the loaded one in every field, with text from the input so that escapes and
// non-ASCII characters travel through the writer.
app_settings::SyncSettings derived_record(app_settings::SyncSettings record,
                                          std::string_view input) {
  const std::string text = text::decode_utf8_lossy(input.substr(0, 24));
  record.state = record.state == app_settings::SyncState::Failing
                     ? app_settings::SyncState::RemindLater
                     : app_settings::SyncState::Failing;
  record.remote_url = record.remote_url ? std::nullopt : std::optional<std::string>(text);
  record.last_prompted_ts = text + "\"\\\n";
  record.remind_after_ts = std::nullopt;
  record.acked_ts = "";
  record.consecutive_failures = ~record.consecutive_failures;
  record.recovered_aborts = static_cast<std::uint32_t>(input.size());
  record.last_failure_ts = "2025-01-31T08:15:00Z";
  record.last_failure_reason = "nonzero: " + text;
  record.next_retry_after_ts = std::nullopt;
  return record;
}

// YYYY-MM-DDThh:mm:ssZ with digits where digits belong.
bool canonical(std::string_view s) {
  if (s.size() != 20) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      case 19:
        if (c != 'Z') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> check_settings_file(std::span<const std::uint8_t> bytes,
                                               const fs::path& home) {
  const std::string_view original = as_text(bytes);
  const fs::path file = home / "settings.json";
  const fs::path backup = home / "settings.json.unreadable";
  // What earlier inputs left (their backups) would change what this one sees.
  std::error_code cleared;
  for (const fs::directory_entry& entry : fs::directory_iterator(home, cleared)) {
    fs::remove_all(entry.path(), cleared);
  }
  if (os::set_env("ORVO_HOME", os::path_to_utf8(home))) return "cannot set ORVO_HOME";
  if (!write_file(file, original)) return "cannot write settings.json";

  app_settings::SyncSettings loaded;
  try {
    loaded = app_settings::load_sync_settings();
  } catch (const std::exception& e) {
    return fmt::format("the load threw: {}", e.what());
  }
  if (read_file(file) != original) return "the load changed the file";

  const app_settings::SyncSettings saved = derived_record(loaded, original);
  if (const auto result = app_settings::save_sync_settings(saved); !result) {
    return fmt::format("the save failed: {} {}", result.error().error.message(),
                       result.error().message);
  }
  if (app_settings::load_sync_settings() != saved) return "the load after the save differs";

  const auto written = read_file(file);
  if (!written) return "cannot read the saved file";
  const std::optional<Json> usable = parsed_object(original);
  if (usable && original.starts_with(byte_order_mark) != written->starts_with(byte_order_mark)) {
    return "the byte order mark was not kept";
  }
  const std::optional<Json> after = parsed_object(*written);
  if (!after) return "the saved file is not a JSON object";
  if (after->find("sync") == after->end()) return "the saved file has no \"sync\"";

  Json kept = usable.value_or(Json::object());
  std::ptrdiff_t sync_place = static_cast<std::ptrdiff_t>(kept.size());
  if (const auto old_sync = kept.find("sync"); old_sync != kept.end()) {
    sync_place = std::distance(kept.begin(), old_sync);
  }
  if (std::distance(after->begin(), after->find("sync")) != sync_place) {
    return "\"sync\" moved";
  }
  Json others = *after;
  others.erase("sync");
  kept.erase("sync");
  if (others != kept) {
    return fmt::format("other members changed: {} became {}", kept.dump(), others.dump());
  }

  if (usable) {
    if (other_members(original) != other_members(*written)) {
      return "the bytes of other members changed";
    }
    const std::vector<std::string_view> foreign = foreign_members(sync_value(original));
    const std::string_view new_sync = sync_value(*written);
    if (foreign_members(new_sync) != foreign) {
      return "the members of \"sync\" that are not fields changed";
    }
    // The lines the store wrote itself end as the file's first line does.
    std::string own(new_sync);
    for (const std::string_view member : foreign) own.erase(own.find(member), member.size());
    const bool crlf = line_end_of(original) == "\r\n";
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i] == '\r' && !crlf) return "a CR written into a file whose lines end in LF";
      if (own[i] == '\n' && crlf && (i == 0 || own[i - 1] != '\r')) {
        return "an LF alone written into a file whose lines end in CR LF";
      }
    }
    // At most the separator, the spacing of a member on a line of its own, the member, and a
    // line of its own for each member that is not a field.
    const std::size_t eol = crlf ? 2 : 1;
    const std::string layout = record_layout(saved);
    const std::size_t added =
        std::string_view(",  \"sync\": ").size() + eol + layout.size() +
        static_cast<std::size_t>(std::count(layout.begin(), layout.end(), '\n')) * (eol - 1) +
        foreign.size() * (std::string_view(",    ").size() + eol);
    if (written->size() > original.size() + added) {
      return fmt::format("the file grew by {} bytes, more than the new member's {}",
                         written->size() - original.size(), added);
    }
  } else if (!original.empty() && read_file(backup) != original) {
    return "the unusable content was not kept beside the file";
  }

  if (!app_settings::save_sync_settings(saved)) return "saving the same record again failed";
  if (read_file(file) != written) return "saving the same record again changed the file";
  return std::nullopt;
}

std::optional<std::string> check_timestamp(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::int32_t delay_seconds = 0;
  std::memcpy(&delay_seconds, bytes.data(), sizeof delay_seconds);
  const std::chrono::seconds delay(delay_seconds);
  const std::string_view text = as_text(bytes.subspan(4));

  const std::string shifted = sync::add_seconds_to_timestamp(text, delay);
  const std::string same = sync::add_seconds_to_timestamp(text, std::chrono::seconds(0));
  // A text that parses names a time, and the canonical form of the next second differs from it.
  const bool parses = sync::add_seconds_to_timestamp(text, std::chrono::seconds(1)) != text;
  if (!parses) {
    if (shifted != text || same != text) return "a text that does not parse came back changed";
    return std::nullopt;
  }
  // The form has four digits for the year, and a text that parses begins with them: an offset
  // or a shift that leaves 0000-9999 has no text in that form, so such years are not judged.
  const int year = std::stoi(std::string(text.substr(0, 4)));
  if (year < 70 || year > 9929) return std::nullopt;
  if (!canonical(same)) return fmt::format("not canonical: {:?}", same);
  if (!canonical(shifted)) return fmt::format("not canonical: {:?}", shifted);
  if (sync::add_seconds_to_timestamp(shifted, std::chrono::seconds(0)) != shifted) {
    return fmt::format("{:?} is not its own canonical form", shifted);
  }
  if (sync::add_seconds_to_timestamp(shifted, -delay) != same) {
    return fmt::format("{:?} shifted back does not give {:?}", shifted, same);
  }

  // The same instant written otherwise: in UTC with the offset moved into a shift, without the
  // fraction, with a capital T.
  std::string local(text);
  std::chrono::seconds offset(0);
  if (local.back() == 'Z' || local.back() == 'z') {
    local.pop_back();
  } else {
    const std::string_view sign_and_offset = std::string_view(local).substr(local.size() - 6);
    const int minutes = std::stoi(std::string(sign_and_offset.substr(1, 2))) * 60 +
                        std::stoi(std::string(sign_and_offset.substr(4, 2)));
    offset = std::chrono::minutes(sign_and_offset[0] == '-' ? -minutes : minutes);
    local.resize(local.size() - 6);
  }
  if (sync::add_seconds_to_timestamp(local + "Z", -offset) != same) {
    return fmt::format("{:?} as UTC, less its offset, does not give {:?}", text, same);
  }
  if (local.size() > 19 && local[19] == '.') local.resize(19);
  local[10] = 'T';
  if (sync::add_seconds_to_timestamp(local + "Z", -offset) != same) {
    return fmt::format("{:?} without its fraction does not give {:?}", text, same);
  }
  return std::nullopt;
}

std::optional<std::string> check_gitfile(std::span<const std::uint8_t> bytes,
                                         const fs::path& scratch) {
  const fs::path marked = scratch / "marked";
  const fs::path work = scratch / "work";
  std::error_code error;
  fs::create_directories(marked / "rebase-merge", error);
  fs::create_directories(work, error);
  if (error) return "cannot prepare the directories";

  const auto answer = [&](std::string_view content) -> std::optional<bool> {
    if (!write_file(work / ".git", content)) return std::nullopt;
    return sync::gitfile_rebase_in_progress(work);
  };
  const std::string_view content = as_text(bytes);
  const auto plain = answer(content);
  if (!plain) return "cannot write the .git file";
  const bool utf8 = text::is_valid_utf8(content);
  if (*plain && !utf8) return "a file that is not UTF-8 showed a rebase";
  if (*plain && !content.starts_with("gitdir: ")) {
    return "a file that does not start with \"gitdir: \" showed a rebase";
  }

  // The first line naming the marked directory is seen whatever line ends follow it, and not when
  // anything else follows: git takes all the rest of the file as the path.
  const std::string line = "gitdir: " + os::path_to_utf8(marked);
  std::string ends;
  std::copy_if(content.begin(), content.end(), std::back_inserter(ends),
               [](char c) { return c == '\r' || c == '\n'; });
  if (answer(line + ends) != true) {
    return "the first line naming the marked directory, with line ends only after it, was not seen";
  }
  if (answer(line + "\n" + std::string(content)) != (ends.size() == content.size())) {
    return "the first line naming the marked directory, followed by more, was taken alone";
  }
  std::string crlf;
  for (const char c : content) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (answer(crlf) != plain) return "CR LF line ends changed the answer";
  return std::nullopt;
}

namespace {

// The rules of redact_url_credentials read the plain way: every URL's authority and, for a
// password with a '/', the text after it are scanned afresh.
std::string redacted_plainly(std::string_view text) {
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  };
  const auto ender = [](char c) {
    return std::string_view("/?#'\"`<>()[]{}|\\ \t\r\n\f\v").find(c) != std::string_view::npos;
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    std::size_t scheme = sep;
    while (scheme > 0 && scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep && std::isalpha(static_cast<unsigned char>(text[scheme])) == 0) ++scheme;
    if (scheme == sep || sep < copied) continue;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ender(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    const bool user_and_password =
        colon != std::string_view::npos &&
        (colon + 1 == authority.size() ||
         authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos);
    if (at == std::string_view::npos && end < text.size() && text[end] == '/' &&
        user_and_password) {
      std::size_t far = end;
      while (far < text.size() && text[far] != '@' && (text[far] == '/' || !ender(text[far]))) {
        ++far;
      }
      if (far < text.size() && text[far] == '@') at = far - start;
    }
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, start - copied));
    out.append("***");
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<std::string> check_redaction(std::span<const std::uint8_t> bytes) {
  const std::string_view text = as_text(bytes);
  const std::string redacted = sync::redact_url_credentials(text);
  if (redacted != redacted_plainly(text)) {
    return fmt::format("redacted {:?}, the plain reading gives {:?}", redacted.substr(0, 400),
                       redacted_plainly(text).substr(0, 400));
  }
  constexpr std::string_view secret = "s3cr3t-0f-th3-f0zz3r";
  if (text.find(secret) == std::string_view::npos) {
    const std::string planted =
        std::string(text) + " https://user:" + std::string(secret) + "@host.invalid/r.git";
    if (sync::redact_url_credentials(planted).find(secret) != std::string::npos) {
      return "a password after the text survived its redaction";
    }
  }
  // The reason is bounded after the redaction; a long input is made of the short one repeated.
  std::string long_text = redacted;
  while (!long_text.empty() && long_text.size() <= sync::reason_limit) long_text += redacted;
  for (const std::string& reason : {redacted, long_text}) {
    const std::string bounded = sync::bounded_reason(reason);
    if (bounded.size() > sync::reason_limit) return "a bounded reason exceeds its limit";
    if (text::is_valid_utf8(reason) && !text::is_valid_utf8(bounded)) {
      return "a bounded reason cut a character";
    }
    if (reason.size() <= sync::reason_limit) {
      if (bounded != reason) return "a reason that fits was changed";
      continue;
    }
    // The text may hold what looks like a mark: one of the places must be it.
    bool cut_found = false;
    for (std::size_t mark = bounded.find("\n["); mark != std::string::npos && !cut_found;
         mark = bounded.find("\n[", mark + 1)) {
      const std::size_t digits = mark + 2;
      std::size_t end = digits;
      while (end < bounded.size() && std::isdigit(static_cast<unsigned char>(bounded[end]))) ++end;
      constexpr std::string_view words = " bytes cut]\n";
      if (end == digits || end - digits > 19 || bounded.compare(end, words.size(), words) != 0) {
        continue;
      }
      const std::string_view head = std::string_view(bounded).substr(0, mark);
      const std::string_view tail = std::string_view(bounded).substr(end + words.size());
      cut_found = reason.starts_with(head) && reason.ends_with(tail) &&
                  head.size() + tail.size() + std::stoull(bounded.substr(digits, end - digits)) ==
                      reason.size();
    }
    if (!cut_found) {
      return fmt::format("a cut of {} bytes to {} is not the reason's start and end around a mark",
                         reason.size(), bounded.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_step_record(std::span<const std::uint8_t> bytes,
                                             const fs::path& scratch) {
  const sync::GitDirs dirs{scratch / "main" / ".git" / "worktrees" / "w",
                           scratch / "main" / ".git"};
  const auto parsed = sync::parse_step_record(as_text(bytes), dirs);
  if (!parsed) return std::nullopt;
  for (const std::string& ref : parsed->scope.refs) {
    if (!sync::is_valid_refname(ref)) return fmt::format("a ref git refuses: {:?}", ref);
  }
  const auto below = [](const fs::path& path, const fs::path& base) {
    const fs::path relative = path.lexically_relative(base.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
  };
  for (const fs::path& lock : parsed->before.paths) {
    if (!below(lock, dirs.git_dir) && !below(lock, dirs.common_dir)) {
      return fmt::format("a lock outside the git directories: {:?}", os::path_to_utf8(lock));
    }
  }
  if (parsed->span < std::chrono::milliseconds(0) || parsed->span > sync::longest_span) {
    return fmt::format("a span of {} ms", parsed->span.count());
  }
  const std::string text = sync::format_step_record(*parsed, dirs);
  const auto again = sync::parse_step_record(text, dirs);
  if (!again) return fmt::format("its own text does not parse: {:?}", text);
  if (again->scope.kind != parsed->scope.kind || again->scope.refs != parsed->scope.refs ||
      again->machine != parsed->machine || again->boot != parsed->boot ||
      again->host_pid != parsed->host_pid || again->host_identity != parsed->host_identity ||
      again->git_pid != parsed->git_pid || again->git_identity != parsed->git_identity ||
      again->span != parsed->span || again->before.paths != parsed->before.paths) {
    return fmt::format("its own text parses to another record: {:?}", text);
  }
  return std::nullopt;
}

}  // namespace orvo::fuzz
