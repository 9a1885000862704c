// The built orvo-sync, started as a child and run to its end, for the command's tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/os/process.h"

namespace orvo::test {

struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs the command to its end; the C runtime of Windows writes a line feed as CR LF.
inline Outcome orvo_sync(const std::vector<std::string>& args, const os::Environment& env = {}) {
  auto child = os::Child::start(ORVO_SYNC, args, os::Input::Null, env);
  if (!child) {
    ADD_FAILURE() << "cannot start " << ORVO_SYNC << ": " << child.error().message();
    return {};
  }
  auto captured = child->communicate();
  if (!captured) {
    ADD_FAILURE() << "cannot run " << ORVO_SYNC << ": " << captured.error().message();
    return {};
  }
  std::erase(captured->out, '\r');
  std::erase(captured->err, '\r');
  return {captured->exit.code, std::move(captured->out), std::move(captured->err)};
}

inline std::ostream& operator<<(std::ostream& out, const Outcome& run) {
  return out << "exit " << (run.code ? std::to_string(*run.code) : "by a signal") << ", stdout \""
             << run.out << "\", stderr \"" << run.err << "\"";
}

}  // namespace orvo::test
