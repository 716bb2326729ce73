/*
 * Serves message texts from catalogues built into the program. The loader parses its one language
 * while it is constructed, and lookups then only read the resulting bundles. A catalogue that
 * could not be found leaves no bundle, so every key gets the missing-key text instead of an error.
 */
#include "i18n.hpp"

// Generated at build time from the .ftl files below qzserv/.
namespace qzserv_localizations {
std::optional<std::string_view> get(std::string_view path);
std::vector<std::string_view> list();
}  // namespace qzserv_localizations

namespace qz::serv {

std::optional<std::string_view> Localizations::get(std::string_view path) {
  return qzserv_localizations::get(path);
}

std::vector<std::string_view> Localizations::list() { return qzserv_localizations::list(); }

LanguageLoader::LanguageLoader(LoaderOptions options) : options_(std::move(options)) {
  // Only the fallback language is loaded.
  for (const std::string& language : {options_.fallback_language}) {
    // For the process-wide loader this gives "en/qzserv.ftl".
    const std::string path = language + "/" + options_.domain + ".ftl";
    const auto source = Localizations::get(path);
    if (!source) {
      problems_.push_back(path + ": no such built-in file");
      continue;
    }
    std::vector<std::string> found;
    // The bundle is kept whatever parse reports; the problems are gathered per file so that each
    // can be prefixed with its path.
    bundles_.emplace_back(language, fluent::Bundle::parse(*source, &found));
    for (auto& p : found) problems_.push_back(path + ": " + p);
  }
}

std::string LanguageLoader::lookup(std::string_view key, const fluent::Args& args,
                                   std::vector<std::string>* problems) const {
  for (const auto& [language, bundle] : bundles_) {
    // The first bundle that yields a text ends the search.
    if (auto text = bundle.format(key, args, problems)) return std::move(*text);
  }
  std::string text = "No localization for id: \"" + std::string(key) + "\"";
  if (problems) problems->push_back(text);
  return text;
}

const LanguageLoader& LANGUAGE_LOADER() {
  static const LanguageLoader loader(LoaderOptions{.domain = "qzserv", .fallback_language = "en"});
  return loader;
}

// No sink is passed, so a missing key shows only in the returned text.
std::string lookup(std::string_view key) { return LANGUAGE_LOADER().lookup(key); }

std::string lookup_args(std::string_view key, const fluent::Args& args) {
  return LANGUAGE_LOADER().lookup(key, args);
}

}  // namespace qz::serv
