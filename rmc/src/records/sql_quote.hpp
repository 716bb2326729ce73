#pragma once
// Quoting of the few SQL texts the state machine builds itself (the cluster
// settings rows). Every text that is not written by this code goes through
// one of these; nothing is pasted into SQL unquoted.

#include <string>
#include <string_view>

namespace qz::rmc {

// E'text' with every ' and \ doubled; PostgreSQL reads it the same whatever
// standard_conforming_strings says.
std::string sql_text_literal(std::string_view text);

// A possibly schema-qualified table name as quoted identifiers: each part
// between dots becomes "part" with embedded double quotes doubled. A part
// that is already double-quoted is kept as written (its dots included); an
// unquoted part is folded to lower case first, as PostgreSQL folds an
// unquoted name, so public.QZ_Config and public.qz_config name one table.
// The empty text gives "".
std::string sql_qualified_name(std::string_view name);

}  // namespace qz::rmc
