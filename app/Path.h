// A file-system path as a value, with a few file operations. Two paths are
// equal when their texts are canonically equivalent Unicode (a precomposed
// "é" equals "e" followed by a combining accent).
//
// The current directory is process-wide: current(), setCurrent() and
// chdir() are for the main thread only.
#pragma once

#include <functional>
#include <ostream>
#include <string>

class Path {
 public:
  static constexpr const char* separator = "/";

  Path() = default;
  Path(std::string path) : path_(std::move(path)) {}   // NOLINT: made from texts freely
  Path(const char* path) : path_(path ? path : "") {}  // NOLINT

  // The process's current directory; setting it reports nothing.
  static Path current();
  static void setCurrent(const Path& path);

  const std::string& string() const { return path_; }
  const std::string& description() const { return path_; }

  bool isAbsolute() const { return path_.rfind(separator, 0) == 0; }
  bool isRelative() const { return !isAbsolute(); }

  // A relative path joined to the current directory, then standardised:
  // repeated separators, "." and ".." resolved, no trailing separator.
  Path absolute() const;

  bool exists() const;
  // Removes the item (a folder with its contents); true on success.
  bool delete_() const;
  // Moves the item to the destination, which must not exist yet; true on success.
  bool move(const Path& destination) const;
  // Runs the block with this path as the current directory, then changes
  // back. When the change fails the block does not run and the answer is false.
  bool chdir(const std::function<void()>& block) const;

  friend bool operator==(const Path& a, const Path& b);
  friend bool operator!=(const Path& a, const Path& b) { return !(a == b); }
  // Joins with exactly one separator between the two.
  friend Path operator+(const Path& a, const Path& b);
  friend std::ostream& operator<<(std::ostream& out, const Path& p) { return out << p.path_; }

 private:
  std::string path_;
};
