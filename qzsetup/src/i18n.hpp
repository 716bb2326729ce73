#pragma once
// The setup tool's message catalogue: "en/qzsetup.ftl", built into the
// program. Nearly every text the tool shows is a message of it, looked up by
// key with named arguments. An argument put into a message that has other
// text besides it is enclosed in U+2068 and U+2069 (Fluent's default
// isolation); integers are written in decimal.
//
// The catalogue is parsed once, on first use, safely against concurrent first
// use; afterwards lookups only read it and may run on any thread.

#include <string>
#include <string_view>

#include "common/fluent.hpp"

namespace qz::setup {

using MessageArgs = qz::fluent::Args;

// The shared catalogue, parsed on first use.
const qz::fluent::Bundle& language_loader();

// The text of `key`; an unknown key gives the key itself.
std::string lookup(std::string_view key);

// The text of `key` with the named arguments put in; an unknown key gives
// the key itself.
std::string lookup_args(std::string_view key, const MessageArgs& args);

}  // namespace qz::setup
