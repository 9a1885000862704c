// git's rules for the names of refs, applied without running git, so that no name the sync engine
// puts on a command line can write a ref it does not mean.
#pragma once

#include <string_view>

namespace orvo::sync {

// Whether `refname` is a well-formed full ref name ("refs/heads/main"), as
// `git check-ref-format` judges one without options: at least two components, none of them
// empty, starting with '.' or ending with ".lock"; no "..", no "@{", no ASCII control character,
// space, '~', '^', ':', '?', '[', '\', '*' (globs are not names) or NUL; not ending with '/' or
// '.'; not "@". Bytes outside ASCII are allowed.
bool is_valid_refname(std::string_view refname);

// Whether `name` is a valid branch name, as `git check-ref-format --branch` judges one outside
// a repository: "refs/heads/<name>" is a valid ref name, `name` does not begin with '-' and is not
// "HEAD". The "@{-N}" shorthand is not expanded (it fails the "@{" rule).
bool is_valid_branch_name(std::string_view name);

}  // namespace orvo::sync
