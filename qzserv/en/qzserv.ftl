### QzServer messages, English.
###
### Every user-facing text of the server that is not a plain log format is
### looked up here by its key. Arguments are written as {$name}; the server
### passes them by name. A value continued on indented lines keeps its line
### breaks; the common indentation is removed.
###
### The server builds in a Russian catalogue as well, but always speaks
### English: keep the two files' keys in step when adding a message.

## Banner and command line

qzserver-name = QzServer
qzserver-about =
    QzServer (beta) is a master-master database synchronization solution, i.e. replication for PostgreSQL.
    It listens to a local QzPgx trigger-based extension for changes and propagates them to other nodes,
    also receiving and applying the incoming changes from remote QzServer instances.
qzserver-usage =
    Usage:
      qzserv <db_url> <config schema.<table name>>
    or
      qzserv <config.file>
qzserver-default-args = Default parameters:
# $count: the number of arguments after the program name
err-too-many-args = Too many command line arguments '{$count}'. Please refer to the documentation how to run QzServer properly.
# $string: the argument that could not be read
err-wrong-argument = The command line argument "{$string}" looks incorrect. Expecting a DB connection URL, configuration file or table name, please refer to the documentation how to run QzServer properly.
error = Error:

## Local socket ownership: the PID file beside the PostgreSQL socket

qzserver-usd-pid-up = Unix socket listen by process id
qzserver-usd-pid-down = Unix socket closed listen
# $string: the PID file failure, one of the three messages below
err-user-action-required = Unable to start QzServer. {$string}
err-no-socket-dir = PostgreSQL has no socket folder (unix_socket_directories is empty): set one, the server keeps its own socket and PID file there.
# $fileName: path of the PID file; $error: the system error text
err-prev-pid-remove = Unable to remove PID file "{$fileName}" found from the previous run, error: {$error}
err-read-pid-content = Error while accessing the PID file "{$fileName}", message: {$error}
err-create-pid-file = Error while creating PID file "{$fileName}", error: {$error}
err-started-as-follower = No Unix Socket to Postgres events! Please check PID file at Postgres unix socket dir OR restart this.
err-no-usd = No More Unix Socket to Postgres events!
# $error: the system error text and the socket path
err-start-unix-server = Can not start Unix Socket Server to Postgres events! error: {$error}
# $fileName: the PID file or socket path; $owner: the uid owning it; $uid: this server's uid
err-socket-name-foreign = "{$fileName}" belongs to uid {$owner}, not to this server's account (uid {$uid}), and is left alone. Remove it, and let only PostgreSQL's account create files in the socket folder.
# $folder: the socket folder or a folder above it; $mode: its permission bits; $owner: its owner's uid
err-socket-folder-open = "{$folder}" may be written by accounts other than PostgreSQL's, this server's and root (mode {$mode}, owner uid {$owner}): any of them could take the server's socket name while the server is down. Keep PostgreSQL's socket in a folder only those accounts may write (such as /var/run/postgresql).
# $uid, $pid: the caller's account and process
err-usd-peer-refused = Refused a caller of the local socket: uid {$uid} (process {$pid}) is neither PostgreSQL's account, the server's own nor root.

## Start-up and configuration load

qzserver-started = Started, running till stopped ...
err-cfg-db-connect = Unable to connect to configuration DB, error: {$error}
# $error: the database error text, or Timeout
err-cfg-sql-failed = Unable to query a configuration, error: {$error}
# $value: the id of the configuration row
err-cfg-our-of-range = The row ID, '{$value}' is out of COID type range
# $object: the schema or table; $owner: the role owning it; $role: the server's role
err-cfg-foreign-owner = {$object} belongs to the role "{$owner}", which is neither a superuser nor the server's role "{$role}": the server writes there as "{$role}" and will not start. Give it to a superuser or to "{$role}" (ALTER ... OWNER TO).

## Constraint and sequence catalogue, table settings

err-catalog-unsync-get = Catalog must be initialized before the first use!
err-catalog-initialized = Catalog was not initialized
# $error: the database or connection pool error text
err-catalog-sql-failed = Failed to query the Constraints, error: {$error}
err-catalog-db-connection = Failed to connect DB while looking for Constraints, error: {$error}
# $table: the table the change belongs to, as schema.name
warn-no-config-tabl = No cluster configuration found for table {$table}. Use default instead (see def_cluster_commit).
    Please use cluster_commit="ignore" to avoid cluster synchronization.
# $structName: the kind of value; $string: the value that is not one of it
unknown-type = Unknown {$structName} '{$string}'

## Information and configuration modules, by their one-letter code

# S
cm-server = QzServer configuration as loaded from Postgres environment
# C
cm-cluster-config = Cluster configuration, as stored in config table
# N
cm-node-config = Nodes config. Preconfiguring on cluster initial start, stored in config table
# K (not answered)
cm-node-keys = Nodes public keys
# H
cm-help = Help and parameters description
# D
cm-defaults = Show default values, as stored in config table
# R
cm-qz-runtime = QzServer Runtime information (config table ignored)
# O
cm-cluster-rt-info = Cluster Runtime information (config table ignored)
# E
cm-cluster-details = Cluster Runtime Details (config table ignored)
# I
cm-node-info = Node Runtime Details (config table ignored)
# T
cm-trigger = Trigger config parameters. Runtime only. (config table ignored)
# A
cm-tables = Tables participated in syncronization. Use qz_ct_decode / qz_ct_encode to convert values in config table.
# F (not answered)
cm-functions = Not implemented

## Replication settings, as listed by the help module (H).
## The key is smcfg- followed by the setting's name.

smcfg-leader_uuid = Cluster Leader
smcfg-def_sql_timeout_sec = Default Timeout to Execute SQL in second. Could override for each table.
smcfg-uuid = Constant! UUID as node name, set in qz.conf file. Set manual or by see: man qz_setup.
smcfg-cluster = Cluster's UUID (not use yet)
smcfg-host = IP Address bind
smcfg-port = port, also use in file name
smcfg-cfg_level = each log event could include IP, port, uuid as prefix
smcfg-cfg_prefix = current log event prefix
smcfg-cfg_table = name of table to store configs
smcfg-def_cluster_commit = default cluster commit configuration: "half" nodes (round up); OR at least exact "nodes". Example: "nodes>=4" will qurantee transaction on at least 4 nodes incude original node. Empty string means "nodes>=1" i.e. original nodes only. The "nodes>=0" makes no sence and considered as empty.
smcfg-cfg_db = name of database to store configs
smcfg-peers = initial nodes count loaded from config (exclude this)
smcfg-term = the term number, see RAFT algorithm explanation for a term defenition. The term is also limited by max duration transactions cound and wal file size
smcfg-ip_v6 = binding only to IPv6, otherwise will bind only to IPv4
smcfg-min_cluster_size = minimum allowed cluster size to work, otherwise wont get consequence on next election
smcfg-ping_tick_sleep_ms = sleep between nodes ping
smcfg-ping_err_cnt_off = threshold to swith node OFF after few ping fails
smcfg-term_ttl_hour = term maximum age in hours
smcfg-term_min_sec = term minimum age in sec
smcfg-term_max_log = wal log size, use: fs_max_file_size
smcfg-tcp_timeout_ms = timeout basic network operations exclude SQL
smcfg-cold_start_sec = initial cluster warm-up time to perfom the whole cluster cold start. Measured in all nodes pings count, includes timeout. All nodes, which preset in config, must start during this period to get first election sucessfull.
smcfg-verbose = show extensive debug data
smcfg-log_level = configure logs details level
smcfg-verbose_each = show ping stat in logs after every set of ping
smcfg-fs_rm_after_cache_days = remove files after few days after fs_cache_days
smcfg-tx_data_cooldown_sec = keep data in memory after cluster commit to speedup node join
smcfg-fs_dir = wal storage folder, file format: 'qz_yyyyMMdd_N.wal'
smcfg-fs_max_file_size = wal log size
smcfg-fs_sync = sync on write, flush i.e. real write to disk
smcfg-fs_cache_days = days to keep transactions history in wal file

# An older wording of the log level description. The first definition of a
# key is the one in force, so this one is reported as a duplicate and skipped.
smcfg-log_level = logs level: trace, debug, info, warning, error or critical
