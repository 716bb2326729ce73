/*
 * Renders database actions and transaction steps as short text, and stores a row's module
 * character as UTF-8. InfoRow::create and str_is_char share one encoder, so a module written by
 * the first matches when compared by the second.
 */
#include "gen/db.hpp"

namespace qz::types {

namespace {

// The lead byte marks the length and later bytes carry 6 bits apiece: U+00E9 becomes C3 A9.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Without an entity, "Prepare" yields "Prepare An invalid 'action' field value NA"; an entity
// lacking a table keeps its verb and ends in "NA".
std::string step_text(std::string_view kind, const std::optional<DbInputEntity>& entity) {
  std::string out(kind);
  out += ' ';
  if (entity) out += Action::sql_verb(entity->action); else out += "An invalid 'action' field value";
  out += ' ';
  if (entity && entity->table) {
    out += entity->table->schema;
    out += '.';
    out += entity->table->table;
  } else {
    out += "NA";
  }
  return out;
}

}  // namespace

std::string Action::sql_verb(int32_t action) {
  switch (action) {
    case Update: return "update";
    case Insert: return "insert";
    case Delete:
    case Truncate: return "delete";
    default: return "An invalid 'action' field value: " + std::to_string(action);
  }
}

InfoRow InfoRow::create(std::string_view name, std::string value, char32_t module_char) {
  return InfoRow{std::string(name), std::move(value), utf8_of(module_char)};
}

// Compares the whole module text; codes from 0x80 up match their two-byte UTF-8 form, not the
// single raw byte.
bool str_is_char(const InfoRow& row, uint8_t code) { return row.module == utf8_of(code); }

std::string TxStep::fmt() const {
  switch (step.index()) {
    case 0: return step_text("Prepare", std::get<0>(step).entity);
    case 1: return step_text("Commit", std::get<1>(step).entity);
    default: return "Rollback " + std::to_string(std::get<2>(step).txid);
  }
}

}  // namespace qz::types
