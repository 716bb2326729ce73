#pragma once
// The server's message catalogues and the process-wide loader that serves
// every user-facing text by key.
//
// Two catalogue files are built into the program: "en/qzserv.ftl" and
// "ru/qzserv.ftl" (Fluent syntax, see common/fluent.hpp). Only the English one
// is ever loaded: the server speaks English whatever the locale of the process.
//
// Lookups never fail. An unknown key gives `No localization for id: "<key>"`;
// an argument named in a message but not supplied is written as "{$name}".
// Such problems are not logged; callers that want them pass a sink.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fluent.hpp"

namespace qz::serv {

// The built-in catalogue files.
struct Localizations {
  // The bytes of the file at `path` ("\" counts as "/"), or nothing for any
  // path but the two built-in ones.
  static std::optional<std::string_view> get(std::string_view path);
  // The paths of the built-in files.
  static std::vector<std::string_view> list();
};

struct LoaderOptions {
  std::string domain;             // file name stem: "<language>/<domain>.ftl"
  std::string fallback_language;  // the one language loaded
};

// A set of parsed catalogues, one bundle per loaded language. Immutable once
// built: lookups may run from any thread at once.
class LanguageLoader {
 public:
  // Loads the fallback language's file from Localizations. A missing file or
  // parse problems (such as duplicate keys, whose first definition wins) are
  // kept in problems(); construction itself never fails.
  explicit LanguageLoader(LoaderOptions options);

  const std::string& domain() const { return options_.domain; }
  const std::string& fallback_language() const { return options_.fallback_language; }
  // Problems met while loading, each prefixed with the file's path.
  const std::vector<std::string>& problems() const { return problems_; }

  // The message `key` formatted with `args`, searched in the loaded bundles in
  // order; the missing-key text when no bundle has it. Formatting problems
  // and the missing key are appended to `problems` when given.
  std::string lookup(std::string_view key, const fluent::Args& args = {},
                     std::vector<std::string>* problems = nullptr) const;

 private:
  LoaderOptions options_;
  std::vector<std::pair<std::string, fluent::Bundle>> bundles_;  // language, bundle
  std::vector<std::string> problems_;
};

// The process-wide loader (domain "qzserv", language "en"): created on first
// use, exactly once; concurrent first users wait for it. Lives until exit.
const LanguageLoader& LANGUAGE_LOADER();

// The text of message `key` from LANGUAGE_LOADER().
std::string lookup(std::string_view key);
// The same with named arguments (texts or numbers).
std::string lookup_args(std::string_view key, const fluent::Args& args);

}  // namespace qz::serv
