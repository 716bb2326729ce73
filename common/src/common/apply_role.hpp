#pragma once
// The apply role: the database role whose sessions run the row statements of
// replicated changes (docs/design/database-access.md, "The apply role").
//
// It logs in, is no superuser, creates no roles, databases or replication
// connections, bypasses no row security and inherits nothing: it acts as a
// change's role only through SET ROLE, which its members allow it (GRANT
// <role> TO qz_apply).

#include <string>
#include <string_view>

namespace qz {

inline constexpr std::string_view kApplyRole = "qz_apply";

// Creates the role when it is missing and sets its attributes again when
// it is there: safe to run any number of times, by a superuser.
inline std::string apply_role_setup_sql() {
  const std::string role(kApplyRole);
  return "do $qz$ begin if not exists (select from pg_catalog.pg_roles where rolname = '" + role +
         "') then create role " + role + "; end if; end $qz$; alter role " + role +
         " login nosuperuser nocreaterole nocreatedb noreplication nobypassrls noinherit;";
}

}  // namespace qz
