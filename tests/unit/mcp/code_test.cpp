/*
 * Checks the "code" plugin: its exact tool list, how the registry turns arguments of any JSON kind
 * into text, and the four text functions validateCode, formatCode, explainCode and generateCode.
 * Each test compares whole output strings, mostly from tables of rows, so any change in wording,
 * order or spacing shows up. report() builds the head and issue list of a validation answer, so
 * the validation rows name only their issues. The registry test must call registerBuiltins before
 * CallTool can find a tool by name.
 */
#include "mcp/code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/builtins.h"
#include "mcp/code_templates.h"
#include "util/json.h"

namespace {

using ::testing::HasSubstr;
using Value = util::json::Value;

// Held as a std::string so the expected texts below can be joined to it with +.
const std::string kLink(mcp::templates::kQuarnReference);

// The report head and its issue list, so each validation case below shows only what differs.
std::string report(const std::string& language, int lines, int characters, std::vector<std::string> issues) {
  // Lines are newlines plus one, so empty code still reports 1 line and "print((1)\n" reports 2;
  // Characters is the length of the code as given, e.g. 12 for "package main".
  std::string out = "Language: " + language + "\nLines: " + std::to_string(lines) +
                    ", Characters: " + std::to_string(characters) + "\n";
  // An empty issue list gives the OK status line and no list at all.
  if (issues.empty()) return out + "Status: OK (no obvious issues)\n";
  out += "Status: Issues found\n";
  for (const auto& issue : issues)
    out += "  - " + issue + "\n";
  return out;
}

// Issue texts as validateCode writes them. In a report the language's own checks come before the
// brace and parenthesis counts, and the C include note comes after them (see the cpp row).
const std::string kPGo = "File has package declaration but no functions or imports";
const std::string kPRust = "No main function found (may still be valid as a library)";
const std::string kPJava = "No class declaration found";
const std::string kPMain = "Unusual main function signature";
const std::string kPInclude = "No includes found (may be incomplete)";
// Reported for every quarn input, even empty code, ahead of any count issue.
const std::string kQuarnNote = "Quarn Language validation: structural checks passed (syntax rules pending)";
const std::string kBraces = "Mismatched braces: { and } count differ";
const std::string kParens = "Mismatched parentheses: ( and ) count differ";
// Only the go and python rows report it; empty javascript passes, and empty quarn gets only its
// note.
const std::string kEmpty = "Empty file";

// Besides name and description, the exact JSON of each tool is compared in order, so the order of
// parameters and of keys matters.
TEST(CodePlugin, ListsItsFiveToolsWithTheirParameters) {
  mcp::codePlugin plugin;
  EXPECT_EQ(plugin.Name(), "code");
  EXPECT_EQ(
      plugin.Description(),
      "Multi-language code tools: syntax validation, generation, formatting, and Quarn Language support");
  // Each tool is encoded to text, so a difference in key order or number form fails the test.
  std::vector<std::string> json;
  for (const auto& tool : plugin.Tools())
    json.push_back(util::json::encode(mcp::toJson(tool)));
  const std::vector<std::string> expected = {
      R"j({"name":"code.validate","description":"Validates code syntax for a given programming language",)j"
      R"j("parameters":{"code":{"type":"string","description":"Source code to validate","required":true},)j"
      R"j("language":{"type":"string","description":)j"
      R"j("Programming language (go, python, rust, c, cpp, javascript, typescript, java, quarn)",)j"
      R"j("required":true}}})j",
      R"j({"name":"code.format","description":"Formats source code according to language conventions",)j"
      R"j("parameters":{"code":{"type":"string","description":"Source code to format","required":true},)j"
      R"j("language":{"type":"string","description":"Programming language","required":true}}})j",
      R"j({"name":"code.generate","description":"Generates code from a natural language description",)j"
      R"j("parameters":{"description":{"type":"string","description":"Description of what to generate",)j"
      R"j("required":true},)j"
      R"j("language":{"type":"string","description":"Target programming language","required":true}}})j",
      R"j({"name":"code.explain","description":"Explains what a piece of code does",)j"
      R"j("parameters":{"code":{"type":"string","description":"Source code to explain","required":true},)j"
      R"j("language":{"type":"string","description":"Programming language","required":true}}})j",
      R"j({"name":"code.supported","description":"Lists all supported programming languages",)j"
      R"j("parameters":{}})j",
  };
  // Comparing whole vectors checks the count of five and their order as well as each text.
  EXPECT_EQ(json, expected);
}

// The tools are reached through the registry, so registerBuiltins must have run first.
TEST(CodePlugin, RunsThroughTheRegistryWithArgumentsInTheirDefaultTextForm) {
  mcp::registerBuiltins();
  // The list repeats aliases such as c++, js, ts and bash next to the main names, and an unknown
  // argument is ignored.
  EXPECT_EQ(
      mcp::CallTool("code.supported", {{"ignored", 1.0}}).value_or(""),
      "Supported languages: go, python, rust, c, cpp, c++, javascript, js, typescript, ts, java, kotlin, "
      "swift, ruby, php, shell, bash, quarn\n");

  // Absent arguments read "<nil>", numbers and booleans their %v form; nothing is refused.
  EXPECT_EQ(mcp::CallTool("code.validate", {{"code", "("}}).value_or(""), report("<nil>", 1, 1, {}));
  // true reads "true", and 1e6 reads "1e+06", which is the 5 characters counted.
  EXPECT_EQ(mcp::CallTool("code.validate", {{"language", true}, {"code", 1e6}}).value_or(""),
            report("true", 1, 5, {}));
  // 2.5 reads "2.5"; at 3 characters it stays below the size at which C code is checked for
  // includes.
  EXPECT_EQ(mcp::CallTool("code.validate", {{"language", "c"}, {"code", 2.5}}).value_or(""),
            report("c", 1, 3, {}));
  // A list reads as its items between brackets: ["{","}"] is the 5 characters of "[{ }]".
  EXPECT_EQ(mcp::CallTool("code.validate",
                          {{"language", Value::array({"x", 1})}, {"code", Value::array({"{", "}"})}})
                .value_or(""),
            report("[x 1]", 1, 5, {}));
  // A null code is formatted as the text "<nil>", not refused.
  EXPECT_EQ(mcp::CallTool("code.format", {{"language", "go"}, {"code", nullptr}}).value_or(""),
            "Formatted (go):\n<nil>\n\n");
  EXPECT_EQ(
      mcp::CallTool("code.explain", {{"language", "go"}, {"code", "main"}}).value_or(""),
      "Language: go\nSize: 1 lines, 4 characters\nDetected features:\n  - Contains an entry point (main)\n");
  // Without a description the text "<nil>" matches no keyword, so the default Go template is
  // chosen.
  EXPECT_EQ(mcp::CallTool("code.generate", {{"language", "go"}}).value_or(""), mcp::templates::kGoDefault);
  // The fallback keeps the language as sent, capital K included.
  EXPECT_EQ(mcp::CallTool("code.generate", {{"language", "Kotlin"}}).value_or(""),
            "// Code generation for Kotlin is not yet implemented.\n// Description: <nil>\n");
  // generate reads "description", never "code".
  EXPECT_EQ(
      mcp::CallTool("code.generate", {{"language", "Kotlin"}, {"code", "x"}, {"description", "Say Hello"}})
          .value_or(""),
      "// Code generation for Kotlin is not yet implemented.\n// Description: Say Hello\n");

  // Execute on a fresh plugin answers an unknown tool with an error value; ASSERT_FALSE stops the
  // test before error() could be read from a success.
  auto unknown = mcp::codePlugin().Execute("code.run", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown tool: code.run");
}

// One table row: language, input, and the whole expected answer; the generate tests put the
// description in the code field.
struct Case {
  std::string language;
  std::string code;
  std::string expected;
};

TEST(ValidateCode, AppliesEachFamilysChecksInOrder) {
  // 24 characters of code plus 76 blanks make exactly 100. The include note appears only above 100
  // characters: the next row, one blank longer, gets it.
  const std::string c100 = "int main() { return 0; }" + std::string(76, ' ');
  // 8 plus 100 characters make 108, above the include threshold. Without "int main" the signature
  // is called unusual, and the lone { gives a brace mismatch.
  const std::string bareMain = "main() {" + std::string(100, 'x');
  // The key is matched case-insensitively but untrimmed. The rows show which counts each language
  // makes: go and ts compare both braces and parentheses, js braces ({ inside a string counts),
  // python only parentheses ("d = {" passes), rust braces but not parentheses, and bash neither.
  const std::vector<Case> cases = {
      {"go", "package main", report("go", 1, 12, {kPGo})},
      {"GO", "package main", report("GO", 1, 12, {kPGo})},
      {"go", "package main\n\nfunc main() {}\n", report("go", 4, 29, {})},
      {"go", "package main\nimport \"fmt\"", report("go", 2, 25, {})},
      {"go", "package x {(", report("go", 1, 12, {kPGo, kBraces, kParens})},
      {"go", "", report("go", 1, 0, {kEmpty})},
      {" go", "package main", report(" go", 1, 12, {})},  // not a key: the general checks only
      {"Python", "", report("Python", 1, 0, {kEmpty})},
      {"py", "print((1)\n", report("py", 2, 10, {kParens})},
      {"python", "d = {", report("python", 1, 5, {})},
      {"javascript", "", report("javascript", 1, 0, {})},
      {"ts", "f({", report("ts", 1, 3, {kBraces, kParens})},
      {"js", "f(\"{\")", report("js", 1, 6, {kBraces})},  // counted inside strings too
      {"rust", "fn helper() {", report("rust", 1, 13, {kPRust, kBraces})},
      {"rs", "fn main() {}", report("rs", 1, 12, {})},
      {"rust", "(", report("rust", 1, 1, {})},
      {"java", "public class Main {}", report("java", 1, 20, {})},
      {"java", "classes", report("java", 1, 7, {kPJava})},
      {"java", "class Main {", report("java", 1, 12, {kBraces})},
      {"java", "int x;", report("java", 1, 6, {})},
      {"c", c100, report("c", 1, 100, {})},
      {"c", c100 + " ", report("c", 1, 101, {kPInclude})},
      {"c++", "#include <x>\n" + c100, report("c++", 2, 113, {})},
      {"cpp", bareMain, report("cpp", 1, 108, {kPMain, kBraces, kPInclude})},
      {"c", "void main() {}", report("c", 1, 14, {})},
      {"quarn", "fn main() {}", report("quarn", 1, 12, {kQuarnNote})},
      {"QUARN", "{", report("QUARN", 1, 1, {kQuarnNote, kBraces})},
      {"quarn", "", report("quarn", 1, 0, {kQuarnNote})},
      {"kotlin", "fun main() {", report("kotlin", 1, 12, {kBraces})},
      {"bash", "echo $((1)", report("bash", 1, 10, {})},
      {"", "}", report("", 1, 1, {kBraces})},
  };
  // The streamed language and code name the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(mcp::validateCode(c.language, c.code), c.expected) << c.language << ": " << c.code;

  // Spelled out once in full, so a wrong report() cannot make all rows pass together.
  EXPECT_EQ(mcp::validateCode("go", "package main"),
            "Language: go\nLines: 1, Characters: 12\nStatus: Issues found\n"
            "  - File has package declaration but no functions or imports\n");
}

TEST(FormatCode, TrimsAndReindentsByFamily) {
  // The whole text is trimmed at both ends and followed by a blank line. Go turns each four spaces
  // into a tab anywhere on a line: six blanks give a tab and two spaces, nine give two tabs and
  // one space. Python turns every tab into four spaces, inside strings too. JavaScript and
  // TypeScript replace leading white space by spaces, its character count rounded down to even:
  // three blanks give two, one tab none, two tabs or a blank and a tab give two. Rust and kotlin
  // keep inner lines as they are.
  const std::vector<Case> cases = {
      {"go", "  x\n", "Formatted (go):\nx\n\n"},
      {"go", "func f() {\n        return\n}", "Formatted (go):\nfunc f() {\n\t\treturn\n}\n\n"},
      {"go", "a      b  c", "Formatted (go):\na\t  b  c\n\n"},  // anywhere, four at a time
      {"go", "x\n         y", "Formatted (go):\nx\n\t\t y\n\n"},
      {"Go", " \t\n ", "Formatted (Go):\n\n\n"},
      {"python", "def f():\n\treturn '\t'\n", "Formatted (python):\ndef f():\n    return '    '\n\n"},
      {"py", "if x:\n    y", "Formatted (py):\nif x:\n    y\n\n"},
      {"js", "a\n\tb\n   c\n    d\n\t\te\n \tf  g", "Formatted (js):\na\nb\n  c\n    d\n  e\n  f  g\n\n"},
      {"TypeScript", "{\n     x;\n}", "Formatted (TypeScript):\n{\n    x;\n}\n\n"},
      {"rust", "  fn main() {}\n\n\t", "Formatted (rust):\nfn main() {}\n\n"},
      {"rust", "fn f() {\n\tx\n    y\n}", "Formatted (rust):\nfn f() {\n\tx\n    y\n}\n\n"},
      {"kotlin", "\t\tx\t", "Formatted (kotlin):\nx\n\n"},
      // Unicode white space is trimmed too (no-break space, ideographic space).
      {"c", "\u00a0int x;\u3000\r\n", "Formatted (c):\nint x;\n\n"},
  };
  // The streamed language and code name the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(mcp::formatCode(c.language, c.code), c.expected) << c.language << ": " << c.code;
}

TEST(ExplainCode, ListsFeaturesInTableOrder) {
  // Appended after the features for quarn in any case, even when no pattern is found.
  const std::string quarnTail =
      "\nQuarn Language specifics: structural analysis pending full spec integration.\n"
      "See " +
      kLink + " for language reference.\n";
  // Features are found as case-sensitive substrings: "country" holds "try" and counts as error
  // handling, "require" as an import, and "fn " as a definition. They are listed in table order,
  // not in the order they occur in the code.
  const std::vector<Case> cases = {
      {"python", "def main():\n    try:\n        run()\n",
       "Language: python\nSize: 4 lines, 35 characters\nDetected features:\n"
       "  - Contains function/method definitions\n  - Contains an entry point (main)\n"
       "  - Contains error handling\n"},
      {"go", "", "Language: go\nSize: 1 lines, 0 characters\nNo specific patterns detected\n"},
      {"QUARN", "",
       "Language: QUARN\nSize: 1 lines, 0 characters\nNo specific patterns detected\n" + quarnTail},
      {"quarn", "fn main() {}",
       "Language: quarn\nSize: 1 lines, 12 characters\nDetected features:\n"
       "  - Contains function/method definitions\n  - Contains an entry point (main)\n" +
           quarnTail},
      {"c", "#include <stdio.h>\nint main() { return 0; }",
       "Language: c\nSize: 2 lines, 43 characters\nDetected features:\n"
       "  - Contains imports/includes\n  - Contains an entry point (main)\n"},
      {"kotlin", "country",
       "Language: kotlin\nSize: 1 lines, 7 characters\nDetected features:\n"
       "  - Contains error handling\n"},
      // Every feature, listed in table order whatever the order in the code.
      {"x", "test catch main server require class fn ",
       "Language: x\nSize: 1 lines, 40 characters\nDetected features:\n"
       "  - Contains function/method definitions\n  - Contains class definitions\n"
       "  - Contains imports/includes\n  - Possibly a server or HTTP-related code\n"
       "  - Contains an entry point (main)\n  - Contains error handling\n  - Contains test code\n"},
      // Case-sensitive, and "func"/"class" need their blank.
      {"go", "Class IMPORT Main TEST func\nclass\n",
       "Language: go\nSize: 3 lines, 34 characters\nNo specific patterns detected\n"},
  };
  // The streamed language and code name the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(mcp::explainCode(c.language, c.code), c.expected) << c.language << ": " << c.code;
}

TEST(GenerateCode, WritesEveryTemplateWhole) {
  // For go, "http" gives the server template, "hello" the greeting and "sort" the default one. The
  // Quarn text lower-cases the description, while the kotlin fallback keeps it as sent.
  const std::vector<Case> cases = {
      {"go", "http",
       "package main\n\nimport (\n\t\"fmt\"\n\t\"net/http\"\n)\n\nfunc main() {\n"
       "\thttp.HandleFunc(\"/\", func(w http.ResponseWriter, r *http.Request) {\n"
       "\t\tfmt.Fprintf(w, \"Hello, World!\")\n\t})\n\n"
       "\tfmt.Println(\"Server starting on :8080\")\n\thttp.ListenAndServe(\":8080\", nil)\n}\n"},
      {"go", "hello",
       "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"Hello, World!\")\n}\n"},
      {"go", "sort",
       "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(\"Generated Go code\")\n}\n"},
      {"python", "server",
       "from http.server import HTTPServer, BaseHTTPRequestHandler\n\n"
       "class Handler(BaseHTTPRequestHandler):\n"
       "    def do_GET(self):\n"
       "        self.send_response(200)\n"
       "        self.end_headers()\n"
       "        self.wfile.write(b\"Hello, World!\")\n\n"
       "if __name__ == \"__main__\":\n"
       "    server = HTTPServer((\"localhost\", 8080), Handler)\n"
       "    print(\"Server starting on :8080\")\n"
       "    server.serve_forever()\n"},
      {"python", "",
       "def main():\n    print(\"Hello, World!\")\n\nif __name__ == \"__main__\":\n    main()\n"},
      {"javascript", "api",
       "const http = require('http');\n\n"
       "const server = http.createServer((req, res) => {\n"
       "  res.writeHead(200, { 'Content-Type': 'text/plain' });\n"
       "  res.end('Hello, World!\\n');\n"
       "});\n\n"
       "server.listen(8080, () => {\n"
       "  console.log('Server starting on :8080');\n"
       "});\n"},
      {"javascript", "", "console.log(\"Hello, World!\");\n"},
      {"typescript", "",
       "const greet = (name: string): string => {\n  return `Hello, ${name}!`;\n};\n\n"
       "console.log(greet(\"World\"));\n"},
      {"rust", "", "fn main() {\n    println!(\"Hello, World!\");\n}\n"},
      {"java", "",
       "public class Main {\n    public static void main(String[] args) {\n"
       "        System.out.println(\"Hello, World!\");\n    }\n}\n"},
      {"c", "", "#include <stdio.h>\n\nint main() {\n    printf(\"Hello, World!\\n\");\n    return 0;\n}\n"},
      {"cpp", "",
       "#include <iostream>\n\nint main() {\n    std::cout << \"Hello, World!\" << std::endl;\n"
       "    return 0;\n}\n"},
      {"QUARN", "Parse JSON",
       "// Quarn Language - Generated Code\n// Description: parse json\n"
       "// Note: Full Quarn Language specification integration pending.\n// See: " +
           kLink + "\n\nmodule main\n\nfn main() {\n    // Generated Quarn Language entry point\n}\n"},
      {"kotlin", "Say Hello",
       "// Code generation for kotlin is not yet implemented.\n// Description: Say Hello\n"},
  };
  // The code field carries the description here.
  for (const auto& c : cases)
    EXPECT_EQ(mcp::generateCode(c.language, c.code), c.expected) << c.language << ": " << c.code;
}

TEST(GenerateCode, ChoosesTheTemplateByLanguageAndDescription) {
  namespace t = mcp::templates;
  // Expected texts are compared with the named templates, so each row stays valid when a
  // template's text changes.
  const struct {
    std::string language;
    std::string description;
    std::string_view expected;
  } cases[] = {
      {"Go", "A REST API server", t::kGoServer},
      {"go", "a simple tool", t::kGoGreeting},
      {"go", "sort a list", t::kGoDefault},
      {"go", "an HTTP client", t::kGoServer},  // "http" comes before "cli"
      {"go", "CLI that says hello to a server", t::kGoServer},
      {"go", "capital letters", t::kGoServer},  // "api" inside capital
      {"go", "a CLI", t::kGoGreeting},
      {"go", "Say HELLO", t::kGoGreeting},
      {"go", "<nil>", t::kGoDefault},
      {"python", "read a file", t::kPythonGreeting},
      {"py", "call an HTTPS endpoint", t::kPythonServer},
      {"js", "web Server", t::kJavaScriptServer},
      {"JavaScript", "say hello", t::kJavaScriptGreeting},
      {"ts", "an HTTP server", t::kTypeScript},
      {"rs", "an HTTP server", t::kRust},
      {"JAVA", "anything", t::kJava},
      {"C", "anything", t::kC},
      {"c++", "anything", t::kCpp},
  };
  // The streamed language and description name the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(mcp::generateCode(c.language, c.description), c.expected)
        << c.language << ": " << c.description;
}

TEST(GenerateCode, QuarnAndTheFallbackEmbedTheDescription) {
  // The Quarn template lower-cases the description but keeps it otherwise, lines and braces included.
  EXPECT_EQ(mcp::generateCode("quarn", "Line ONE\nline {reference}"),
            "// Quarn Language - Generated Code\n// Description: line one\nline {reference}\n"
            "// Note: Full Quarn Language specification integration pending.\n// See: " +
                kLink + "\n\nmodule main\n\nfn main() {\n    // Generated Quarn Language entry point\n}\n");
  // The fallback keeps language and description as sent; " go" is not the key go.
  EXPECT_EQ(mcp::generateCode("Kotlin", "Say {language}"),
            "// Code generation for Kotlin is not yet implemented.\n// Description: Say {language}\n");
  // " go" is no key, so the fallback shows the language with its blank, hence the two spaces after
  // "for".
  EXPECT_EQ(mcp::generateCode(" go", "HTTP"),
            "// Code generation for  go is not yet implemented.\n// Description: HTTP\n");

  // The explanation points at the same reference as the generated code.
  EXPECT_THAT(mcp::explainCode("quarn", ""), HasSubstr("See " + kLink + " for language reference.\n"));
  // generateQuarn is called directly, without the language dispatch.
  EXPECT_THAT(mcp::generateQuarn("x"), HasSubstr("// See: " + kLink + "\n"));
}

}  // namespace
