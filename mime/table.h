// The extension → media type table behind mime::type_by_extension, exposed for tests.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mime::detail {

class Table {
 public:
  // The built-in entries only.
  Table();
  // Entries are views into storage_, which must not be shared: moving keeps them valid, copying
  // would not.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  Table(Table&&) = default;
  Table& operator=(Table&&) = default;

  // The type for ext tried exactly, then ASCII lower-cased; "" when neither is present.
  std::string_view find(std::string_view ext) const;

  // Adds ext → type. An existing entry for ext is kept unless replace is set. Skips an empty ext
  // or a type that is empty or holds a control byte.
  void add(std::string_view ext, std::string_view type, bool replace);

  std::size_t size() const { return entries_.size(); }

 private:
  std::string_view store(std::string_view text);

  std::unordered_map<std::string_view, std::string_view> entries_;
  std::unordered_set<std::string_view> types_;  // interned host types, views into storage_
  std::deque<std::string> storage_;             // deque: appending never moves stored strings
  std::size_t longest_key_ = 0;
};

// Builds the table from the built-ins and the given host files. Missing or unreadable files are
// skipped silently. Precedence:
//   1. the 64 built-in entries;
//   2. the first globs2 file that opens (the others are not read): each line
//      "weight:type:pattern[:flags]" whose pattern is "*.ext" with no further '*', '?' or '['
//      adds ".ext" → type when ".ext" is not in the table yet, so built-ins win and, since globs2
//      lists higher weights first, so does the earlier line;
//   3. only when no globs2 file opens: every mime.types file that opens, in order, each line
//      "type ext1 ext2 ..." setting ".extN" → type and replacing any earlier entry, built-ins
//      included.
// Host types are kept as written. Lines end at LF (a trailing CR is dropped); a globs2 line starting
// with '#' and the rest of a mime.types line from '#' on are comments. Entries whose type is empty
// or holds a control byte are skipped, since the type ends up in a response header.
Table build_table(std::span<const std::string> globs2_paths, std::span<const std::string> mime_types_paths);

}  // namespace mime::detail
