/*
 * Resolves message keys against one bundle shared by the whole process, giving back the key when
 * no text is found.
 */
#include "i18n.hpp"

#include <optional>

namespace qzsetup_localizations {
std::optional<std::string_view> get(std::string_view path);
}

namespace qz::setup {

const qz::fluent::Bundle& language_loader() {
  static const qz::fluent::Bundle bundle = [] {
    auto source = qzsetup_localizations::get("en/qzsetup.ftl");
    // A catalogue that is not found becomes an empty source, so startup goes on without it.
    return qz::fluent::Bundle::parse(source.value_or(std::string_view{}));
  }();
  return bundle;
}

std::string lookup(std::string_view key) { return lookup_args(key, {}); }

std::string lookup_args(std::string_view key, const MessageArgs& args) {
  auto text = language_loader().format(key, args);
  return text ? std::move(*text) : std::string(key);
}

}  // namespace qz::setup
