// The texts that code.generate answers with, kept apart from the choosing logic so that each reads here as
// it will be written. Every template ends with one newline. The Go templates are indented with tab
// characters (as gofmt writes Go); all the others with blanks. Inside the C and JavaScript templates, \n is
// the two characters of the language's own newline escape, which raw strings keep as they are.
#pragma once

#include <string_view>

namespace mcp::templates {

// Where the Quarn language's reference pages live; the explanation and the generated Quarn code both point
// there.
inline constexpr std::string_view kQuarnReference = "https://quarn-lang.org/docs/reference";

inline constexpr std::string_view kGoServer = R"tpl(package main

import (
	"fmt"
	"net/http"
)

func main() {
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "Hello, World!")
	})

	fmt.Println("Server starting on :8080")
	http.ListenAndServe(":8080", nil)
}
)tpl";

inline constexpr std::string_view kGoGreeting = R"tpl(package main

import "fmt"

func main() {
	fmt.Println("Hello, World!")
}
)tpl";

inline constexpr std::string_view kGoDefault = R"tpl(package main

import "fmt"

func main() {
	fmt.Println("Generated Go code")
}
)tpl";

inline constexpr std::string_view kPythonServer =
    R"tpl(from http.server import HTTPServer, BaseHTTPRequestHandler

class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"Hello, World!")

if __name__ == "__main__":
    server = HTTPServer(("localhost", 8080), Handler)
    print("Server starting on :8080")
    server.serve_forever()
)tpl";

inline constexpr std::string_view kPythonGreeting = R"tpl(def main():
    print("Hello, World!")

if __name__ == "__main__":
    main()
)tpl";

inline constexpr std::string_view kJavaScriptServer = R"tpl(const http = require('http');

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain' });
  res.end('Hello, World!\n');
});

server.listen(8080, () => {
  console.log('Server starting on :8080');
});
)tpl";

inline constexpr std::string_view kJavaScriptGreeting = R"tpl(console.log("Hello, World!");
)tpl";

inline constexpr std::string_view kTypeScript = R"tpl(const greet = (name: string): string => {
  return `Hello, ${name}!`;
};

console.log(greet("World"));
)tpl";

inline constexpr std::string_view kRust = R"tpl(fn main() {
    println!("Hello, World!");
}
)tpl";

inline constexpr std::string_view kJava = R"tpl(public class Main {
    public static void main(String[] args) {
        System.out.println("Hello, World!");
    }
}
)tpl";

inline constexpr std::string_view kC = R"tpl(#include <stdio.h>

int main() {
    printf("Hello, World!\n");
    return 0;
}
)tpl";

inline constexpr std::string_view kCpp = R"tpl(#include <iostream>

int main() {
    std::cout << "Hello, World!" << std::endl;
    return 0;
}
)tpl";

// The two templates below are filled in one pass over the template: {description}, {language} and
// {reference} are replaced, and nothing in the inserted text is looked at again.

// {description} is the lower-cased description.
inline constexpr std::string_view kQuarn = R"tpl(// Quarn Language - Generated Code
// Description: {description}
// Note: Full Quarn Language specification integration pending.
// See: {reference}

module main

fn main() {
    // Generated Quarn Language entry point
}
)tpl";

// Any language without templates of its own; {language} and {description} as the client sent them.
inline constexpr std::string_view kNotImplemented =
    R"tpl(// Code generation for {language} is not yet implemented.
// Description: {description}
)tpl";

}  // namespace mcp::templates
