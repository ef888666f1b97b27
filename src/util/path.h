// Lexical path handling and directory creation. Thread-safe: pure functions (mkdirAll touches the disk).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util::path {

// The shortest lexically equal path: repeated separators collapsed, "." removed, "x/.." resolved, ".."
// at the root dropped, no trailing separator; "" becomes ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::string_view b, std::string_view c);
std::string join(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
// Everything but the last element, cleaned; "." when there is no separator.
std::string dir(std::string_view p);
// The last element, trailing separators ignored; "." for "", "/" for "/".
std::string base(std::string_view p);
bool isAbs(std::string_view p);

// Creates `p` and every missing parent with `mode` (less the umask). An existing directory is no error;
// an existing non-directory is ("mkdir <p>: not a directory").
Status mkdirAll(const std::string& p, mode_t mode = 0755);

// $HOME, or "" when it is unset or empty.
std::string homeDir();

}  // namespace util::path
