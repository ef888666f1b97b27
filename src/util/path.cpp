#include "util/path.h"

#include <vector>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace util::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // Where ".." may no longer remove an element: after the root, or after leading ".." of a relative path.
  std::size_t dotdot = out.size();
  std::size_t r = rooted ? 1 : 0;
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && p[r] != '/')
        out += p[r++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

std::string joinAll(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  return any ? clean(joined) : std::string();
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  return joinAll({a, b});
}
std::string join(std::string_view a, std::string_view b, std::string_view c) {
  return joinAll({a, b, c});
}
std::string join(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return joinAll({a, b, c, d});
}

std::string dir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/')
    p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool isAbs(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

Status mkdirAll(const std::string& p, mode_t mode) {
  // The system would read the name only up to a NUL, which is a different path.
  if (p.find('\0') != std::string::npos) return sysFail("mkdir", p, EINVAL);

  // Walk up to the first ancestor that exists, remembering where each missing one ends, then make them
  // from the top down. Iterative, and without a copy per level: a path may hold very many elements.
  std::string buf = p;
  auto statPrefix = [&buf](std::size_t end, struct stat& st) {
    const char saved = buf[end];
    buf[end] = '\0';
    const int rc = ::stat(buf.c_str(), &st);
    buf[end] = saved;
    return rc;
  };
  std::vector<std::size_t> missing;  // end offsets of the elements still to make, deepest first
  std::size_t end = buf.size();
  buf.push_back('\0');  // so buf[end] is always valid
  struct stat st;
  for (;;) {
    if (statPrefix(end, st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return sysFail("mkdir", std::string_view(buf).substr(0, end), ENOTDIR);
    }
    missing.push_back(end);
    // The parent: skip trailing separators, then the last element.
    std::size_t i = end;
    while (i > 0 && buf[i - 1] == '/')
      --i;
    while (i > 0 && buf[i - 1] != '/')
      --i;
    if (i <= 1) break;
    end = i - 1;
  }

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::size_t e = *it;
    const char saved = buf[e];
    buf[e] = '\0';
    const int rc = ::mkdir(buf.c_str(), mode);
    const int err = errno;
    // Another process may have made it meanwhile, or the path ends in "." or "..".
    const bool fine = rc == 0 || (::lstat(buf.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    buf[e] = saved;
    if (!fine) return sysFail("mkdir", std::string_view(buf).substr(0, e), err);
  }
  return {};
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

}  // namespace util::path
