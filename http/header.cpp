#include "http/header.h"

#include <algorithm>

namespace http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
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

std::string canonical_name(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!is_token_char(c)) return out;
  }
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

void Header::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name = name;
  bool start = true;
  bool token = std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
  if (token) {
    for (char& c : f.name) {
      c = start ? upper(c) : lower(c);
      start = c == '-';
    }
  }
  f.value = value;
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
