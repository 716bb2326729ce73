-- Stand-in of the replication extension's SQL script, for the setup tool's
-- tests: the functions the programs call, in plain SQL, plus one C function
-- so that creating the extension loads the module.
\echo Use "CREATE EXTENSION qzpgxt" to load this file. \quit

CREATE FUNCTION qz_module_loaded() RETURNS boolean
  AS 'MODULE_PATHNAME', 'qz_module_loaded' LANGUAGE C STRICT;

-- Information rows of one module letter: name, value, module.
CREATE FUNCTION qz_info(kind text)
  RETURNS TABLE(name text, value text, module text)
  LANGUAGE sql STABLE
  AS $$
    SELECT 'node', coalesce(current_setting('qz.node', true), ''), $1
    UNION ALL
    SELECT 'max_prepared_transactions', current_setting('max_prepared_transactions'), $1
  $$;

CREATE FUNCTION qz_setup(target text, options text, enable boolean)
  RETURNS text
  LANGUAGE sql
  AS $$ SELECT 'stand-in: ' || $1 $$;

CREATE FUNCTION qz_ct_encode() RETURNS text
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT 'stand-in' $$;

CREATE FUNCTION qz_ct_decode(value text) RETURNS text
  LANGUAGE sql IMMUTABLE
  AS $$ SELECT $1 $$;
