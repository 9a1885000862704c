#include "common/scoped_env.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/env_edit.h"
#include "common/os/env.h"

namespace orvo::test {
namespace {

// FAIL() returns from the function it is in, so it lives in one of its own.
void fail(const std::string& what, const std::string& name, std::error_code error) {
  FAIL() << "cannot " << what << " " << name << ": " << error.message();
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(os::get_env(name_)) {
  const std::error_code error = value ? os::set_env(name_, *value) : os::unset_env(name_);
  if (error) fail(value ? "set" : "remove", name_, error);
}

ScopedEnv::~ScopedEnv() {
  const std::error_code error = previous_ ? os::set_env(name_, *previous_) : os::unset_env(name_);
  if (error) fail("restore", name_, error);
}

}  // namespace orvo::test
