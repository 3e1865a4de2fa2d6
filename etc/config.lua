-- Quorlane configuration.
--
-- This file is Lua, run once at start-up. The host's settings are the fields of the table
-- `scripts` whose values are not tables; every field that is a table describes one script.
-- Values are read as text: scripts.port = 8001 and scripts.port = "8001" mean the same.
--
-- Write each setting on a line of its own in the form  scripts.key = value  : the host
-- rewrites such lines itself (see "Secrets" below). A file ".setup.lua" in this directory
-- runs before this one and ".customizations.lua" after it; both are optional. Values that
-- scripts persist are kept in "config.lua.p_data" beside this file.

---------------------------------------------------------------------------------------------
-- Logging
---------------------------------------------------------------------------------------------
-- Console threshold: TRACE, DEBUG, INFO, WARN, ERROR, AUDIT or FORCE.
scripts.loglevel = "WARN"
-- The same threshold; it also sets the level of the socket/TLS layer (lower-case names work).
scripts.log_level = "WARN"
-- Directory of the two alternating log files Quorlane_log1.log and Quorlane_log2.log
-- (relative to the working directory). Without it nothing is written to files.
scripts.log_publish_directory = "logs"
-- Threshold of the log files.
scripts.log_publish_level = "INFO"
-- Bytes for both log files together; a file is switched when it holds half of it.
scripts.log_max_file_storage = 2097152
-- Flush the log file after log_flush_chunk_size bytes and at least once a second (true/false).
scripts.log_auto_flush = "true"
scripts.log_flush_chunk_size = 16384
-- Longest log line in bytes (at least 128); longer lines are cut.
scripts.log_buffer_size = 4096
-- AUDIT and FORCE records as JSON: a file path (or file://path) or http://host:port/path.
-- scripts.log_audit_target = "logs/audit.json"

---------------------------------------------------------------------------------------------
-- The host's HTTP server (the REST interface for scripts)
---------------------------------------------------------------------------------------------
-- Address to listen on. "localhost" keeps the server reachable from this machine only; use
-- an external address only together with TLS and authentication.
scripts.script_resource_host = "localhost"
scripts.script_resource_port = 8001
-- TLS: "true" needs the certificate chain, the private key and its passphrase.
scripts.script_resource_ssl = "false"
-- scripts.script_resource_certificate_chain = "etc/server-chain.pem"
-- scripts.script_resource_private_key = "etc/server-key.pem"
-- scripts.script_resource_passphrase = "key passphrase"
-- Basic authentication: "true" needs script_resource_userid and script_resource_password.
-- Without a password line, the first start makes one up, writes it into this file encrypted
-- and prints it once on the console. To choose one, add a line such as
--   scripts.script_resource_password = "choose a password"
-- (it is encrypted at the next start).
scripts.script_resource_authenticate = "true"
scripts.script_resource_userid = "admin"
-- Most clients served at once.
scripts.max_clients = 8
-- Milliseconds a client may take for its TLS handshake and for the head of a request, and may
-- let pass without sending a byte of a request body, before its connection is closed.
scripts.script_resource_tls_handshake_timeout = 10000
scripts.script_resource_header_timeout = 10000
scripts.script_resource_body_timeout = 10000
-- The REST services that manage scripts (list, add, update, remove, /scriptcontrol): "true"
-- to enable. Status queries and requests to script callbacks work either way.
scripts.script_resource_enable_rest_services = "true"
-- CSRF tokens ("false" to disable): with authentication on, every POST, PUT and DELETE after
-- the first must send the token of the last answer in the header X-CSRF-Token.
scripts.script_resource_enable_csrf_tokens = "true"

---------------------------------------------------------------------------------------------
-- The edge server's REST interface (RAP) used by scripts
---------------------------------------------------------------------------------------------
-- Scripts reach it through cv_rap; every script finds these settings in its p_data.
scripts.rap_host = "localhost"
scripts.rap_port = 8000
-- "true" for https.
scripts.rap_ssl = "false"
-- Timeout of one RAP call in milliseconds; 0 keeps the default of 30000.
scripts.rap_timeout = 0
-- Basic authentication: "true" sends rap_userid and rap_password (encrypted at the next start).
-- scripts.rap_server_authenticate = "true"
-- scripts.rap_userid = "user"
-- scripts.rap_password = "password"
-- The edge server's certificate is checked unless rap_validate = "false"; self-signed ones are
-- accepted unless rap_deny_selfsigned = "true"; rap_cert_file names trusted authorities (PEM).
-- scripts.rap_cert_file = "etc/rap-ca.pem"
-- scripts.rap_deny_selfsigned = "true"
-- scripts.rap_validate = "true"

---------------------------------------------------------------------------------------------
-- Scripts' own HTTP requests (cv_http.get, post, put, delete)
---------------------------------------------------------------------------------------------
-- Largest response body in bytes a request reads (0: no limit); longer ones fail.
-- scripts.http_client_max_body_size = 67108864

---------------------------------------------------------------------------------------------
-- Scripts
---------------------------------------------------------------------------------------------
-- Directory of the script files; by default custom/scripts below this directory.
-- scripts.script_directory = "etc/custom/scripts"
-- Further Lua module search paths (";"-separated patterns), put among the host's own.
-- scripts.script_library_path = "/opt/lua/?.lua"
-- scripts.script_clib_path = "/opt/lua/?.so"
-- Seconds after which a finished script started from content alone is removed.
-- scripts.auto_delete_threshold = 30
-- Seconds between two saves of the persisted properties that scripts change themselves; 0
-- saves them only when the host stops. Properties set over REST are saved at once.
-- scripts.persist_interval = 30
--
-- One table per script started at launch: its file (in script_directory) and the properties
-- the script reads from p_data. These properties are persisted: the values a script leaves in
-- them are saved every persist_interval seconds and when the host stops, and given back at
-- the next start.
scripts.heartbeat = { file = "heartbeat.lua", interval = 10, beats = 0 }
-- Answers HTTP requests below /scripts/hello/ through a callback.
scripts.hello = { file = "hello.lua", greeting = "Hello" }
-- Fetches a URL every interval seconds (see the script's comments).
-- scripts.fetch = { file = "fetch.lua", host = "localhost", port = 80, path = "/", interval = 60 }
-- Reads the agent's identity on the edge server (the RAP settings above) and sends a message
-- (not started by default; see the script's comments).
-- scripts.edge_message = { file = "edge_message.lua", to = "operator@example.com",
--                          text = "Quorlane is up", interval = 0, sent = 0 }
-- Archives every file that arrives in watch_dir into archive_dir (not started by default).
-- scripts.archiver = { file = "archiver.lua", watch_dir = "data/incoming",
--                      archive_dir = "data/archive", interval = 30, seen = "" }

---------------------------------------------------------------------------------------------
-- Secrets
---------------------------------------------------------------------------------------------
-- script_resource_passphrase, script_resource_password and rap_password may be written in
-- plain text on lines of the form above: at every start the host replaces each plain value
-- in this file with its encrypted form ("DP:..."), using the key store dp.dat beside this
-- file. data_security_key_hash identifies that key store; the host writes it itself.
