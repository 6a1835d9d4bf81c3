// What a tool's command line asks for: a run with its options, or a stop
// (the help, or a usage error) with the text to print and the exit status.
// Parsing prints nothing and never exits, so tests can run it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace kv::cli {

template <class Options>
struct Parsed {
  std::optional<Options> options;  // set: run with these
  int exitCode = 0;                // otherwise: 0 after the help, 2 for bad usage
  std::string message;             // printed on stdout when exitCode is 0, on stderr otherwise

  static Parsed run(Options options) {
    Parsed p;
    p.options = std::move(options);
    return p;
  }
  static Parsed stop(int exitCode, std::string message) {
    Parsed p;
    p.exitCode = exitCode;
    p.message = std::move(message);
    return p;
  }
};

// The row of a table of flags (rows with a `flag` member) that names this
// argument; null when none does.
template <class Row, size_t N>
const Row* findFlag(const Row (&rows)[N], const std::string& arg) {
  for (const Row& row : rows)
    if (arg == row.flag) return &row;
  return nullptr;
}

// Prints a stop's message where it belongs and returns its exit status.
template <class Options>
int report(const Parsed<Options>& parsed) {
  std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
  return parsed.exitCode;
}

}  // namespace kv::cli
