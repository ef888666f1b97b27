/*
 * Serves the code tools: Execute picks a tool by name, reads its text arguments and hands them to
 * validateCode, formatCode, explainCode or generateCode. Each of these first maps the language
 * string to a Family through familyOf and then branches on that family: validation runs a
 * per-family list of text tests, formatting rewrites indentation, explanation scans for keyword
 * groups, and generation returns or fills a template from the templates namespace. The language
 * only selects behaviour and is echoed back, so any string is accepted. No state is kept between
 * calls; every result is built fresh as plain text.
 */
#include "mcp/code.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "mcp/agent.h"
#include "mcp/code_templates.h"
#include "util/text.h"
#include "util/value_text.h"

namespace mcp {

namespace {

// Other takes every key that familyOf's table lacks, including advertised ones such as kotlin,
// swift, ruby, php, shell and bash, so those get only the generic handling.
enum class Family { Go, Python, JavaScript, TypeScript, Rust, Java, C, Cpp, Quarn, Other };

// The keys code.supported lists; py and rs are understood too but not advertised.
constexpr std::string_view kLanguageKeys[] = {"go",         "python", "rust",       "c",     "cpp",  "c++",
                                              "javascript", "js",     "typescript", "ts",    "java", "kotlin",
                                              "swift",      "ruby",   "php",        "shell", "bash", "quarn"};

// Lower-cases the key and then compares it exactly against the table, so "C++" finds Cpp while
// "golang" or " go" (with a blank) falls to Other.
Family familyOf(std::string_view language) {
  // A function-local static, built once on first use; C++ makes that first initialization safe
  // across threads.
  static const std::pair<std::string_view, Family> kKeys[] = {
      {"go", Family::Go},         {"python", Family::Python},
      {"py", Family::Python},     {"javascript", Family::JavaScript},
      {"js", Family::JavaScript}, {"typescript", Family::TypeScript},
      {"ts", Family::TypeScript}, {"rust", Family::Rust},
      {"rs", Family::Rust},       {"java", Family::Java},
      {"c", Family::C},           {"cpp", Family::Cpp},
      {"c++", Family::Cpp},       {"quarn", Family::Quarn},
  };
  const std::string key = util::text::toLower(language);
  for (const auto& [name, family] : kKeys) {
    if (key == name) return family;
  }
  return Family::Other;
}

// Lines are newlines plus one: an empty code is one line, and a final newline opens one more.
std::size_t lineCount(std::string_view code) {
  return static_cast<std::size_t>(std::count(code.begin(), code.end(), '\n')) + 1;
}

// Compares bare counts only, so ")(" passes as balanced, and brackets inside strings or comments
// count too.
bool unbalanced(std::string_view code, char open, char close) {
  return std::count(code.begin(), code.end(), open) != std::count(code.begin(), code.end(), close);
}

bool has(std::string_view code, std::string_view word) {
  return util::text::contains(code, word);
}

// For example, prefix "Lines: ", code "a\nb", middle ", Characters: " and suffix "\n" give "Lines:
// 2, Characters: 3\n". The character figure is the byte size, so a multi-byte UTF-8 character
// counts more than once.
std::string sizeLine(std::string_view prefix, std::string_view code, std::string_view middle,
                     std::string_view suffix) {
  return std::string(prefix) + std::to_string(lineCount(code)) + std::string(middle) +
         std::to_string(code.size()) + std::string(suffix);
}

ParamSchema textParam(std::string description) {
  return ParamSchema{"string", std::move(description), true, std::nullopt};
}

// Fills a template in one pass: each {name} with a value is replaced, and inserted text is never scanned
// again, so a description that itself holds "{reference}" stays as it was written.
std::string fill(std::string_view tpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(tpl.size());
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t brace = tpl.find('{', pos);
    if (brace == std::string_view::npos) {
      out.append(tpl.substr(pos));
      break;
    }
    out.append(tpl.substr(pos, brace - pos));
    // The scan restarts just past the brace, whether or not a placeholder follows it.
    pos = brace + 1;
    std::string_view rest = tpl.substr(pos);
    // The first entry, in the order given, whose name is followed at once by '}' wins;
    // "{description }" with a blank matches nothing.
    auto placeholder = std::find_if(values.begin(), values.end(), [&](const auto& value) {
      return rest.starts_with(value.first) && rest.substr(value.first.size()).starts_with('}');
    });
    if (placeholder == values.end()) {
      // An unknown or unclosed placeholder keeps its '{', and the name after it is then copied as
      // ordinary text on the next pass.
      out += '{';
    } else {
      out.append(placeholder->second);
      // Skips the name and its closing brace, so "{language}" is consumed whole.
      pos += placeholder->first.size() + 1;
    }
  }
  return out;
}

// Go indents with tabs: every run of four blanks, anywhere, becomes one tab (six blanks: a tab and two).
std::string blanksToTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  // Flushing before each other character and once more after the loop means a trailing run of
  // blanks is converted as well; five blanks become a tab and a blank.
  auto flush = [&] {
    out.append(run / 4, '\t');
    out.append(run % 4, ' ');
    run = 0;
  };
  for (char c : text) {
    if (c == ' ') {
      ++run;
      continue;
    }
    flush();
    out += c;
  }
  flush();
  return out;
}

// Every tab becomes four blanks wherever it stands, with no regard to tab stops or column.
std::string tabsToBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

// Two-blank indentation: n leading blanks or tabs (each counting one) become n/2 pairs of blanks.
std::string halveIndentation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : util::text::lines(text)) {
    if (!first) out += '\n';
    first = false;
    // On a line of only blanks or tabs, find_first_not_of gives npos, which min clamps to the
    // length; three blanks then become two and nothing more. A tab followed by three blanks counts
    // as four and becomes four blanks.
    const std::size_t indent = std::min(line.find_first_not_of(" \t"), line.size());
    out.append(indent / 2 * 2, ' ');
    out.append(line.substr(indent));
  }
  return out;
}

// This is a plain substring test, so a description saying "rapid" matches through "api"; the
// callers pass it already lower-cased.
bool asksForServer(std::string_view description) {
  return containsAny(description, {"http", "server", "api"});
}

}  // namespace

std::string codePlugin::Description() const {
  return "Multi-language code tools: syntax validation, generation, formatting, and Quarn Language support";
}

std::string codePlugin::Name() const {
  return "code";
}

std::vector<Tool> codePlugin::Tools() const {
  return {
      Tool{"code.validate",
           "Validates code syntax for a given programming language",
           {{"language",
             textParam(
                 "Programming language (go, python, rust, c, cpp, javascript, typescript, java, quarn)")},
            {"code", textParam("Source code to validate")}}},
      Tool{"code.format",
           "Formats source code according to language conventions",
           {{"language", textParam("Programming language")}, {"code", textParam("Source code to format")}}},
      Tool{"code.generate",
           "Generates code from a natural language description",
           {{"language", textParam("Target programming language")},
            {"description", textParam("Description of what to generate")}}},
      Tool{"code.explain",
           "Explains what a piece of code does",
           {{"language", textParam("Programming language")}, {"code", textParam("Source code to explain")}}},
      Tool{"code.supported", "Lists all supported programming languages", {}},
  };
}

util::Result<std::string> codePlugin::Execute(const std::string& name, const Params& params) const {
  // Each argument goes through defaultText, so a missing or non-text value still reaches the
  // functions below as a string rather than as an error.
  auto text = [&](const char* key) { return util::text::defaultText(param(params, key)); };
  if (name == "code.validate") return validateCode(text("language"), text("code"));
  if (name == "code.format") return formatCode(text("language"), text("code"));
  if (name == "code.explain") return explainCode(text("language"), text("code"));
  if (name == "code.generate") return generateCode(text("language"), text("description"));
  // Lists kLanguageKeys in their declared order, separated by ", ", with one final newline.
  if (name == "code.supported") {
    std::string out = "Supported languages: ";
    bool first = true;
    for (std::string_view key : kLanguageKeys) {
      if (!first) out += ", ";
      first = false;
      out += key;
    }
    return out + "\n";
  }
  // Only a name outside the five tools is an error; bad arguments never are.
  return util::fail("unknown tool: " + name);
}

std::string validateCode(std::string_view language, std::string_view code) {
  const Family family = familyOf(language);
  // The issues are views of string literals, so they stay valid after the checks return.
  std::vector<std::string_view> issues;
  auto check = [&](bool found, std::string_view issue) {
    if (found) issues.push_back(issue);
  };
  auto braces = [&] { check(unbalanced(code, '{', '}'), "Mismatched braces: { and } count differ"); };
  auto parentheses = [&] {
    check(unbalanced(code, '(', ')'), "Mismatched parentheses: ( and ) count differ");
  };
  auto empty = [&] { check(code.empty(), "Empty file"); };

  // Each family runs its own subset: JavaScript and TypeScript skip the empty-file check, while
  // Rust, Java, C, C++, Quarn and Other check braces but never parentheses.
  switch (family) {
    case Family::Go:
      // For example, "package main\n" on its own is flagged, while adding any "func " or "import"
      // clears it.
      check(has(code, "package ") && !has(code, "func ") && !has(code, "import"),
            "File has package declaration but no functions or imports");
      braces();
      parentheses();
      empty();
      break;
    case Family::Python:
      parentheses();
      empty();
      break;
    case Family::JavaScript:
    case Family::TypeScript:
      braces();
      parentheses();
      break;
    case Family::Rust:
      check(has(code, "fn ") && !has(code, "fn main"),
            "No main function found (may still be valid as a library)");
      braces();
      break;
    case Family::Java:
      check(has(code, "class") && !has(code, "public class") && !has(code, "class "),
            "No class declaration found");
      braces();
      break;
    case Family::C:
    case Family::Cpp:
      check(has(code, "main") && !has(code, "int main") && !has(code, "void main"),
            "Unusual main function signature");
      braces();
      // The missing-include note fires only for code longer than 100 bytes, so short snippets are
      // not flagged.
      check(!has(code, "#include") && code.size() > 100, "No includes found (may be incomplete)");
      break;
    case Family::Quarn:
      // Quarn support is provisional, so its report always says so, whatever the code.
      issues.push_back("Quarn Language validation: structural checks passed (syntax rules pending)");
      braces();
      break;
    case Family::Other:
      braces();
      break;
  }

  std::string report = "Language: " + std::string(language) + "\n";
  report += sizeLine("Lines: ", code, ", Characters: ", "\n");
  // With no issues the report ends in the OK status line; otherwise each issue follows on its own
  // indented line, in the order it was found.
  if (issues.empty()) return report + "Status: OK (no obvious issues)\n";
  report += "Status: Issues found\n";
  for (std::string_view issue : issues) {
    report += "  - ";
    report += issue;
    report += '\n';
  }
  return report;
}

std::string formatCode(std::string_view language, std::string_view code) {
  std::string text(util::text::trim(code));
  text += '\n';
  switch (familyOf(language)) {
    case Family::Go:
      // The whole text is converted, so runs of four blanks inside strings or comments become tabs
      // too.
      text = blanksToTabs(text);
      break;
    case Family::Python:
      text = tabsToBlanks(text);
      break;
    case Family::JavaScript:
    case Family::TypeScript:
      // Tab indentation is not kept here: each tab counts as one indent column and comes out as
      // blanks.
      text = halveIndentation(text);
      break;
    default:
      break;
  }
  return "Formatted (" + std::string(language) + "):\n" + text + "\n";
}

std::string explainCode(std::string_view language, std::string_view code) {
  struct Feature {
    std::vector<std::string_view> words;
    std::string_view name;
  };
  // Each row is a set of substrings to look for, and its name is reported at most once, in table
  // order.
  static const Feature kFeatures[] = {
      {{"func ", "def ", "fn "}, "Contains function/method definitions"},
      {{"class "}, "Contains class definitions"},
      {{"import", "include", "require"}, "Contains imports/includes"},
      {{"http", "server"}, "Possibly a server or HTTP-related code"},
      {{"main"}, "Contains an entry point (main)"},
      {{"error", "try", "catch"}, "Contains error handling"},
      {{"test"}, "Contains test code"},
  };
  std::string report = "Language: " + std::string(language) + "\n";
  report += sizeLine("Size: ", code, " lines, ", " characters\n");
  std::string found;
  for (const Feature& feature : kFeatures) {
    // Matching is by substring and case-sensitive: "maintain" reports an entry point, "#include"
    // counts as an import, and "Test" finds nothing.
    if (!containsAny(code, feature.words)) continue;
    found += "  - ";
    found += feature.name;
    found += '\n';
  }
  // With no match at all, a single fallback line replaces the feature list.
  report += found.empty() ? "No specific patterns detected\n" : "Detected features:\n" + found;
  // Quarn gets an extra paragraph after the feature list, whatever the code holds.
  if (familyOf(language) == Family::Quarn) {
    report += "\nQuarn Language specifics: structural analysis pending full spec integration.\n";
    report += "See " + std::string(templates::kQuarnReference) + " for language reference.\n";
  }
  return report;
}

std::string generateGo(std::string_view description) {
  // The server test runs first, so "a simple http server" yields the server template, not the
  // greeting.
  if (asksForServer(description)) return std::string(templates::kGoServer);
  if (containsAny(description, {"hello", "cli", "simple"})) return std::string(templates::kGoGreeting);
  return std::string(templates::kGoDefault);
}

std::string generatePython(std::string_view description) {
  return std::string(asksForServer(description) ? templates::kPythonServer : templates::kPythonGreeting);
}

std::string generateJavaScript(std::string_view description) {
  return std::string(asksForServer(description) ? templates::kJavaScriptServer
                                                : templates::kJavaScriptGreeting);
}

std::string generateQuarn(std::string_view description) {
  return fill(templates::kQuarn, {{"description", description}, {"reference", templates::kQuarnReference}});
}

std::string generateCode(std::string_view language, std::string_view description) {
  // Only the generators that read the description need it lower-cased; the fallback shows it as sent.
  auto lowered = [&] { return util::text::toLower(description); };
  switch (familyOf(language)) {
    case Family::Go:
      return generateGo(lowered());
    case Family::Python:
      return generatePython(lowered());
    case Family::JavaScript:
      return generateJavaScript(lowered());
    case Family::TypeScript:
      return std::string(templates::kTypeScript);
    case Family::Rust:
      return std::string(templates::kRust);
    case Family::Java:
      return std::string(templates::kJava);
    case Family::C:
      return std::string(templates::kC);
    case Family::Cpp:
      return std::string(templates::kCpp);
    case Family::Quarn:
      return generateQuarn(lowered());
    case Family::Other:
      break;
  }
  // Families without a template of their own, and Other, reach this line; language and description
  // go into the text just as they were received.
  return fill(templates::kNotImplemented, {{"language", language}, {"description", description}});
}

}  // namespace mcp
