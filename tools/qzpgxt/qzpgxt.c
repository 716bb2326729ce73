/* Minimal loadable module standing in for the replication extension's
 * library: it carries PostgreSQL's module magic and one function, so that
 * CREATE EXTENSION proves the library was installed where PostgreSQL looks. */
#include "postgres.h"

#include "fmgr.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(qz_module_loaded);

Datum qz_module_loaded(PG_FUNCTION_ARGS) { PG_RETURN_BOOL(true); }
