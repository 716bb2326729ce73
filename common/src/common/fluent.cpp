#include "common/fluent.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>

namespace qz::fluent {
namespace {

// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE in UTF-8.
constexpr std::string_view kIsolateStart = "\xE2\x81\xA8";
constexpr std::string_view kIsolateEnd = "\xE2\x81\xA9";

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_id_char(char c) {
  return is_id_start(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// A line starting with one of these begins an entry; junk ends before it.
bool is_entry_start(char c) { return is_id_start(c) || c == '-' || c == '#'; }

// One piece of a pattern as read, before the common indentation is removed.
// An Indent is the line break(s) and the blanks that open a continuation line.
struct RawElement {
  enum Kind { kText, kIndent, kArg } kind;
  std::string value;
};

struct Problem {
  std::size_t pos;  // where the entry went wrong
  std::string what;
};

struct ParsedMessage {
  std::string key;
  std::size_t line;
  std::vector<RawElement> elements;
  std::size_t common_indent;
};

class Parser {
 public:
  explicit Parser(std::string source) : src_(std::move(source)) {}

  // Runs over the whole source; each message or problem goes to the sinks.
  template <class OnMessage, class OnProblem>
  void run(OnMessage on_message, OnProblem on_problem) {
    while (pos_ < src_.size()) {
      const std::size_t start = pos_;
      const char c = src_[pos_];
      if (c == '\n') {
        ++pos_;
      } else if (c == ' ') {
        const std::size_t after = skip_blanks(pos_);
        if (after == src_.size() || src_[after] == '\n') {
          pos_ = after;
        } else {
          on_problem(line_of(start), std::string("an entry must start at the beginning of a line"));
          skip_junk(start, start);
        }
      } else if (c == '#') {
        if (auto bad = comment(); bad) {
          on_problem(line_of(start), std::move(bad->what));
          skip_junk(start, bad->pos);
        }
      } else if (is_id_start(c)) {
        auto msg = message();
        if (msg) {
          on_message(std::move(*msg));
        } else {
          on_problem(line_of(msg.error().pos), std::move(msg.error().what));
          skip_junk(start, msg.error().pos);
        }
      } else {
        on_problem(line_of(start), std::string("unexpected character at the start of an entry"));
        skip_junk(start, start);
      }
    }
  }

 private:
  bool at_end(std::size_t p) const { return p >= src_.size(); }
  char at(std::size_t p) const { return p < src_.size() ? src_[p] : '\0'; }

  std::size_t line_of(std::size_t p) const {
    p = std::min(p, src_.size());
    return 1 + static_cast<std::size_t>(std::count(src_.begin(), src_.begin() + p, '\n'));
  }

  std::size_t skip_blanks(std::size_t p) const {
    while (at(p) == ' ') ++p;
    return p;
  }

  // Skips blank lines from `p` (which is at a line start or at a line end);
  // returns the start of the first line that is not blank (or the end) and
  // the number of line ends passed.
  std::pair<std::size_t, std::size_t> skip_blank_block(std::size_t p) const {
    std::size_t breaks = 0;
    for (;;) {
      const std::size_t q = skip_blanks(p);
      if (at_end(q)) return {q, breaks};
      if (src_[q] != '\n') return {p, breaks};
      ++breaks;
      p = q + 1;
    }
  }

  // Whether the line starting at `p` continues the current value: it is
  // indented and does not start with "}", ".", "[" or "*", or it starts
  // with a placeable.
  bool is_continuation(std::size_t p) const {
    const std::size_t q = skip_blanks(p);
    if (at_end(q)) return false;
    const char c = src_[q];
    if (c == '{') return true;
    if (q == p) return false;
    return c != '}' && c != '.' && c != '[' && c != '*' && c != '\n';
  }

  // After a problem in the entry starting at `entry`: resumes at the next line
  // that can start an entry. The line of the problem itself may be one.
  void skip_junk(std::size_t entry, std::size_t problem) {
    std::size_t p = problem;
    while (p > entry && src_[p - 1] != '\n') --p;
    if (p > entry && is_entry_start(at(p))) {
      pos_ = p;
      return;
    }
    for (;;) {
      const std::size_t nl = src_.find('\n', p);
      if (nl == std::string::npos) {
        pos_ = src_.size();
        return;
      }
      p = nl + 1;
      if (is_entry_start(at(p))) {
        pos_ = p;
        return;
      }
    }
  }

  std::optional<Problem> comment() {
    std::size_t p = pos_;
    std::size_t hashes = 0;
    while (at(p) == '#' && hashes < 3) ++p, ++hashes;
    if (!at_end(p) && src_[p] != ' ' && src_[p] != '\n') {
      return Problem{p, "a comment sign must be followed by a blank or the line end"};
    }
    const std::size_t nl = src_.find('\n', p);
    pos_ = nl == std::string::npos ? src_.size() : nl + 1;
    return std::nullopt;
  }

  std::string identifier() {
    const std::size_t start = pos_;
    while (is_id_char(at(pos_))) ++pos_;
    return src_.substr(start, pos_ - start);
  }

  std::expected<ParsedMessage, Problem> message() {
    ParsedMessage msg;
    msg.line = line_of(pos_);
    msg.key = identifier();
    pos_ = skip_blanks(pos_);
    if (at(pos_) != '=') {
      return std::unexpected(Problem{pos_, "expected \"=\" after the key \"" + msg.key + "\""});
    }
    pos_ = skip_blanks(pos_ + 1);

    std::size_t common = std::numeric_limits<std::size_t>::max();
    if (at_end(pos_) || src_[pos_] == '\n') {
      // The value starts on a later line: leading blank lines are dropped and
      // the first line's indentation counts towards the common one.
      const auto [line, breaks] = skip_blank_block(pos_);
      if (!is_continuation(line)) {
        return std::unexpected(Problem{pos_, "the message \"" + msg.key + "\" has no value"});
      }
      pos_ = skip_blanks(line);
      common = pos_ - line;
      msg.elements.push_back({RawElement::kIndent, std::string(common, ' ')});
    }

    while (!at_end(pos_)) {
      const char c = src_[pos_];
      if (c == '\n') {
        const auto [line, breaks] = skip_blank_block(pos_);
        if (!is_continuation(line)) break;
        pos_ = skip_blanks(line);
        const std::size_t indent = pos_ - line;
        common = std::min(common, indent);
        msg.elements.push_back({RawElement::kIndent, std::string(breaks, '\n') + std::string(indent, ' ')});
      } else if (c == '{') {
        auto name = placeable();
        if (!name) return std::unexpected(std::move(name.error()));
        msg.elements.push_back({RawElement::kArg, std::move(*name)});
      } else if (c == '}') {
        return std::unexpected(Problem{pos_, "unbalanced \"}\" in the message \"" + msg.key + "\""});
      } else {
        const std::size_t start = pos_;
        while (!at_end(pos_) && src_[pos_] != '{' && src_[pos_] != '}' && src_[pos_] != '\n') ++pos_;
        msg.elements.push_back({RawElement::kText, src_.substr(start, pos_ - start)});
      }
    }
    msg.common_indent = common == std::numeric_limits<std::size_t>::max() ? 0 : common;
    return msg;
  }

  // `{ $name }`, with blanks and line ends allowed inside the braces.
  std::expected<std::string, Problem> placeable() {
    auto skip_blank = [this] {
      while (at(pos_) == ' ' || at(pos_) == '\n') ++pos_;
    };
    ++pos_;  // "{"
    skip_blank();
    if (at(pos_) != '$') {
      return std::unexpected(Problem{pos_, "only \"{ $name }\" placeables are supported"});
    }
    ++pos_;
    if (!is_id_start(at(pos_))) {
      return std::unexpected(Problem{pos_, "expected an argument name after \"$\""});
    }
    std::string name = identifier();
    skip_blank();
    if (at(pos_) != '}') {
      return std::unexpected(Problem{pos_, "expected \"}\" after the argument $" + name});
    }
    ++pos_;
    return name;
  }

  std::string src_;
  std::size_t pos_ = 0;
};

std::string normalise_line_ends(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
    out.push_back(source[i]);
  }
  return out;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

void write_arg(std::string& out, const Arg& arg) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, double>) {
          out += number_text(v);
        } else {
          out += std::to_string(v);
        }
      },
      arg);
}

}  // namespace

Bundle Bundle::parse(std::string_view source, std::vector<std::string>* errors) {
  Bundle bundle;
  auto report = [errors](std::size_t line, std::string what) {
    if (errors) errors->push_back("line " + std::to_string(line) + ": " + what);
  };

  Parser parser(normalise_line_ends(source));
  parser.run(
      [&](ParsedMessage msg) {
        if (bundle.messages_.contains(msg.key)) {
          report(msg.line, "duplicate key \"" + msg.key + "\"; the first definition stays");
          return;
        }
        // Remove the common indentation and join neighbouring texts.
        std::vector<Element> elements;
        for (auto& raw : msg.elements) {
          if (raw.kind == RawElement::kArg) {
            elements.push_back({.is_arg = true, .text = std::move(raw.value)});
            continue;
          }
          if (raw.kind == RawElement::kIndent) {
            raw.value.resize(raw.value.size() - msg.common_indent);
            if (raw.value.empty()) continue;
          }
          if (!elements.empty() && !elements.back().is_arg) {
            elements.back().text += raw.value;
          } else {
            elements.push_back({.is_arg = false, .text = std::move(raw.value)});
          }
        }
        // Trailing blanks and line ends of the value are not part of it.
        if (!elements.empty() && !elements.back().is_arg) {
          auto& text = elements.back().text;
          const auto last = text.find_last_not_of(" \n\r");
          text.erase(last == std::string::npos ? 0 : last + 1);
          if (text.empty()) elements.pop_back();
        }
        bundle.order_.push_back(msg.key);
        bundle.messages_.emplace(std::move(msg.key), std::move(elements));
      },
      report);
  return bundle;
}

bool Bundle::has(std::string_view key) const { return messages_.find(key) != messages_.end(); }

std::optional<std::string> Bundle::format(std::string_view key, const Args& args,
                                          std::vector<std::string>* errors) const {
  const auto it = messages_.find(key);
  if (it == messages_.end()) return std::nullopt;
  const auto& elements = it->second;
  const bool isolate = elements.size() > 1;
  std::string out;
  for (const auto& e : elements) {
    if (!e.is_arg) {
      out += e.text;
      continue;
    }
    if (isolate) out += kIsolateStart;
    if (const auto arg = args.find(e.text); arg != args.end()) {
      write_arg(out, arg->second);
    } else {
      out += "{$" + e.text + "}";
      if (errors) errors->push_back("message \"" + std::string(key) + "\": unknown variable $" + e.text);
    }
    if (isolate) out += kIsolateEnd;
  }
  return out;
}

}  // namespace qz::fluent
