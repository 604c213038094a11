#include "http/header.h"

#include <algorithm>
#include <array>

namespace http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChar = make_token_table();

// Upper-cases the first letter and every letter after '-', lower-cases the rest, in place. A name
// holding a byte that is not a token character is set to original unchanged.
void canonicalize(std::string& name, std::string_view original) {
  char* p = name.data();
  bool start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned c = static_cast<unsigned char>(p[i]);
    if (!kTokenChar[c]) {
      name.assign(original);
      return;
    }
    bool is_upper = c - 'A' < 26u;
    bool is_lower = c - 'a' < 26u;
    bool flip = (start & is_lower) | (!start & is_upper);
    p[i] = static_cast<char>(c ^ (static_cast<unsigned>(flip) << 5));
    start = c == '-';
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) { return kTokenChar[c]; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && ows(item.front())) item.remove_prefix(1);
    while (!item.empty() && ows(item.back())) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string canonical_name(std::string_view name) {
  std::string out(name);
  canonicalize(out, name);
  return out;
}

void Header::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  canonicalize(f.name, name);
  f.value.assign(value);
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::del(std::string_view name) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (iequals(fields_[i].name, name)) continue;
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  size_ = out;
}

std::string_view Header::get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (iequals(fields_[i].name, name)) return fields_[i].value;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (iequals(fields_[i].name, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < size_; ++i) {
    if (iequals(fields_[i].name, name)) out.push_back(fields_[i].value);
  }
  return out;
}

void Header::clear() { size_ = 0; }

}  // namespace http
