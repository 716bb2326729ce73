#include "records/sql_quote.hpp"

namespace qz::rmc {

std::string sql_text_literal(std::string_view text) {
  std::string out = "E'";
  out.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

namespace {

void append_identifier(std::string& out, std::string_view part, bool fold) {
  out.push_back('"');
  for (char c : part) {
    if (c == '"') out.push_back('"');
    if (fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string sql_qualified_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  for (;;) {
    if (i < name.size() && name[i] == '"') {
      // A quoted part: up to the closing quote that is not doubled.
      std::size_t j = i + 1;
      while (j < name.size()) {
        if (name[j] == '"') {
          if (j + 1 < name.size() && name[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      if (j < name.size()) {
        out.append(name.substr(i, j + 1 - i));
        i = j + 1;
        // Anything between the closing quote and the next dot is taken as
        // part of a new unquoted piece below.
        if (i < name.size() && name[i] != '.') {
          const std::size_t dot = name.find('.', i);
          append_identifier(out, name.substr(i, dot == std::string_view::npos ? name.npos : dot - i), true);
          i = dot == std::string_view::npos ? name.size() : dot;
        }
      } else {
        // No closing quote: the rest is one unquoted part, its quote doubled.
        append_identifier(out, name.substr(i), true);
        i = name.size();
      }
    } else {
      const std::size_t dot = name.find('.', i);
      const std::size_t end = dot == std::string_view::npos ? name.size() : dot;
      append_identifier(out, name.substr(i, end - i), true);
      i = end;
    }
    if (i >= name.size()) break;
    out.push_back('.');  // name[i] is a dot
    ++i;
  }
  return out;
}

}  // namespace qz::rmc
