#pragma once
// A localiser for the subset of Fluent syntax that our catalogues use.
//
// Supported: "#", "##" and "###" comment lines; `key = value` messages;
// values continued on indented lines (the common indentation is removed, lines
// joined with "\n"; a value may also start on the line after "="; blank lines
// inside a value are kept, trailing blanks and line ends are dropped);
// `{ $name }` placeables (blanks inside the braces optional). The first
// definition of a key wins; later ones are reported as duplicates and skipped.
// Anything else (terms, attributes, other expressions, stray braces) makes the
// entry unparsable: it is reported and skipped up to the next line that starts
// an entry.
//
// Formatting follows Fluent's default placeable isolation: when a pattern has
// more than the placeable (text or another placeable), each inserted argument
// is wrapped in U+2068 and U+2069. Numbers are written in plain decimal,
// without exponent. A placeable whose argument is not supplied is written as
// its own source text ("{$name}", isolated like a value) and reported.
//
// Bundles are immutable after parse(): format() may be called from many
// threads at once.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz::fluent {

using Arg = std::variant<std::string, std::int64_t, std::uint64_t, double>;
using Args = std::map<std::string, Arg, std::less<>>;

class Bundle {
 public:
  // Parses one catalogue file ("\r\n" line ends are accepted). Problems
  // (duplicates, unparsable entries, each with its line number) are appended
  // to `errors` when given; parsing itself never fails.
  static Bundle parse(std::string_view source, std::vector<std::string>* errors = nullptr);

  bool has(std::string_view key) const;
  // Message keys in file order, each once.
  const std::vector<std::string>& keys() const { return order_; }

  // The formatted message, or nothing when the key is unknown. Formatting
  // problems (missing arguments) are appended to `errors` when given.
  std::optional<std::string> format(std::string_view key, const Args& args = {},
                                    std::vector<std::string>* errors = nullptr) const;

 private:
  struct Element {
    bool is_arg = false;
    std::string text;  // literal text, or the argument name
  };
  std::map<std::string, std::vector<Element>, std::less<>> messages_;
  std::vector<std::string> order_;
};

}  // namespace qz::fluent
