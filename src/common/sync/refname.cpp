// git's rules for a ref name, so that a bad branch name or a planted record runs nothing.
#include "common/sync/refname.h"

#include <string>

namespace orvo::sync {
namespace {

bool is_bad_char(unsigned char c) {
  constexpr std::string_view bad = " ~^:?[\\*";
  return c < 0x20 || c == 0x7f || bad.find(static_cast<char>(c)) != std::string_view::npos;
}

// One component, without its '/'.
bool is_valid_component(std::string_view component) {
  if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
  char last = '\0';
  for (const char c : component) {
    if (is_bad_char(static_cast<unsigned char>(c))) return false;
    if (c == '.' && last == '.') return false;
    if (c == '{' && last == '@') return false;
    last = c;
  }
  return true;
}

}  // namespace

bool is_valid_refname(std::string_view refname) {
  if (refname == "@" || refname.ends_with('.')) return false;
  std::size_t components = 0;
  for (std::string_view rest = refname;;) {
    const std::size_t slash = rest.find('/');
    if (!is_valid_component(rest.substr(0, slash))) return false;
    ++components;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components >= 2;
}

bool is_valid_branch_name(std::string_view name) {
  if (name.starts_with('-') || name == "HEAD") return false;
  return is_valid_refname("refs/heads/" + std::string(name));
}

}  // namespace orvo::sync
