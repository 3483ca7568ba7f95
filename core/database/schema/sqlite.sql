CREATE TABLE IF NOT EXISTS rozoriz_maintenance (
	project_id TEXT NOT NULL PRIMARY KEY,
	state_json TEXT NOT NULL CHECK (json_valid(state_json))
);
CREATE TABLE IF NOT EXISTS users (
	id TEXT NOT NULL PRIMARY KEY,
	username TEXT NOT NULL COLLATE NOCASE UNIQUE,
	display_name TEXT NOT NULL,
	role TEXT NOT NULL CHECK (role IN ('admin','operator','viewer')),
	password_hash TEXT NOT NULL,
	enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0,1)),
	created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS production_lines (
	id TEXT NOT NULL PRIMARY KEY,
	name TEXT NOT NULL,
	description TEXT NOT NULL,
	config_json TEXT NOT NULL CHECK (json_valid(config_json)),
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS line_media_assets (
	id TEXT NOT NULL PRIMARY KEY,
	line_id TEXT NOT NULL REFERENCES production_lines(id) ON DELETE CASCADE,
	media_key TEXT NOT NULL,
	original_filename TEXT NOT NULL,
	mime_type TEXT NOT NULL CHECK (mime_type IN ('image/png','image/jpeg','image/webp')),
	width INTEGER NOT NULL CHECK (width BETWEEN 0 AND 4294967295),
	height INTEGER NOT NULL CHECK (height BETWEEN 0 AND 4294967295),
	size_bytes INTEGER NOT NULL CHECK (size_bytes BETWEEN 0 AND 4294967295),
	sha256 TEXT NOT NULL,
	revision INTEGER NOT NULL DEFAULT 1 CHECK (revision BETWEEN 0 AND 4294967295),
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	UNIQUE (line_id, media_key)
);
CREATE TABLE IF NOT EXISTS opcua_connections (
	id TEXT NOT NULL PRIMARY KEY,
	name TEXT NOT NULL,
	endpoint_url TEXT NOT NULL,
	security_mode TEXT NOT NULL DEFAULT 'None' CHECK (security_mode IN ('None','Sign','SignAndEncrypt')),
	security_policy TEXT NOT NULL DEFAULT 'None',
	username TEXT NULL,
	password TEXT NULL,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS machines (
	id TEXT NOT NULL PRIMARY KEY,
	line_id TEXT NOT NULL REFERENCES production_lines(id),
	connection_id TEXT NOT NULL REFERENCES opcua_connections(id),
	module_type TEXT NOT NULL,
	module_version TEXT NOT NULL,
	name TEXT NOT NULL,
	position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 4294967295),
	enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0,1)),
	revision INTEGER NOT NULL CHECK (revision BETWEEN 0 AND 4294967295),
	connection_status TEXT NOT NULL DEFAULT 'offline' CHECK (connection_status IN ('online','offline','configuring','error')),
	config_json TEXT NOT NULL CHECK (json_valid(config_json)),
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL,
	UNIQUE (line_id, position)
);
CREATE INDEX IF NOT EXISTS ix_machine_connection ON machines(connection_id);
CREATE TABLE IF NOT EXISTS panel_profiles (
	id TEXT NOT NULL PRIMARY KEY,
	name TEXT NOT NULL,
	enrolled INTEGER NOT NULL DEFAULT 0 CHECK (enrolled IN (0,1)),
	credential_hash TEXT NULL UNIQUE,
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS configuration_revisions (
	id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	revision INTEGER NOT NULL CHECK (revision BETWEEN 0 AND 4294967295),
	status TEXT NOT NULL CHECK (status IN ('candidate','active','rejected','superseded')),
	config_json TEXT NOT NULL CHECK (json_valid(config_json)),
	error TEXT NULL,
	created_by TEXT NULL REFERENCES users(id) ON DELETE SET NULL,
	created_at DATETIME NOT NULL,
	activated_at DATETIME NULL,
	UNIQUE (machine_id, revision)
);
CREATE INDEX IF NOT EXISTS ix_config_revision_status ON configuration_revisions(machine_id, status, created_at);
CREATE TABLE IF NOT EXISTS panel_line_access (
	panel_id TEXT NOT NULL REFERENCES panel_profiles(id) ON DELETE CASCADE,
	line_id TEXT NOT NULL REFERENCES production_lines(id) ON DELETE CASCADE,
	visible INTEGER NOT NULL CHECK (visible IN (0,1)),
	PRIMARY KEY (panel_id, line_id)
);
CREATE TABLE IF NOT EXISTS panel_machine_access (
	panel_id TEXT NOT NULL REFERENCES panel_profiles(id) ON DELETE CASCADE,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	visible INTEGER NOT NULL CHECK (visible IN (0,1)),
	controllable INTEGER NOT NULL CHECK (controllable IN (0,1)),
	PRIMARY KEY (panel_id, machine_id),
	CONSTRAINT ck_access_control_visible CHECK (controllable = 0 OR visible = 1)
);
CREATE TABLE IF NOT EXISTS panel_activation_codes (
	id TEXT NOT NULL PRIMARY KEY,
	panel_id TEXT NOT NULL REFERENCES panel_profiles(id) ON DELETE CASCADE,
	code_hash TEXT NOT NULL UNIQUE,
	expires_at DATETIME NOT NULL,
	used_at DATETIME NULL,
	created_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_activation_expiry ON panel_activation_codes(expires_at);
CREATE TABLE IF NOT EXISTS command_audit (
	request_id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL,
	command_id TEXT NOT NULL,
	phase TEXT NOT NULL CHECK (phase IN ('execute','start','renew','latch','stop')),
	payload_json TEXT NULL CHECK (payload_json IS NULL OR json_valid(payload_json)),
	user_id TEXT NOT NULL REFERENCES users(id),
	panel_id TEXT NULL REFERENCES panel_profiles(id) ON DELETE SET NULL,
	status TEXT NOT NULL CHECK (status IN ('rejected','pending','succeeded','failed','timed_out')),
	reason TEXT NULL,
	requested_at DATETIME NOT NULL,
	completed_at DATETIME NULL
);
CREATE INDEX IF NOT EXISTS ix_audit_machine_time ON command_audit(machine_id, requested_at);
CREATE INDEX IF NOT EXISTS ix_audit_user_time ON command_audit(user_id, requested_at);
CREATE INDEX IF NOT EXISTS ix_audit_status_time ON command_audit(status, requested_at);
CREATE TABLE IF NOT EXISTS telemetry_history (
	id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	signal_id TEXT NOT NULL,
	value_json TEXT NOT NULL CHECK (json_valid(value_json)),
	quality TEXT NOT NULL CHECK (quality IN ('good','uncertain','bad','disconnected')),
	recorded_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_history_machine_signal_time ON telemetry_history(machine_id, signal_id, recorded_at);
CREATE TABLE IF NOT EXISTS logger_samples (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	logger_id TEXT NOT NULL,
	value_json TEXT NOT NULL CHECK (json_valid(value_json)),
	quality TEXT NOT NULL CHECK (quality IN ('good','uncertain','bad','disconnected')),
	recorded_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_logger_samples_machine_logger_time_id ON logger_samples(machine_id, logger_id, recorded_at, id);
CREATE TABLE IF NOT EXISTS define_snapshots (
	id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	name TEXT NOT NULL,
	notes TEXT NOT NULL,
	machine_revision INTEGER NOT NULL CHECK (machine_revision BETWEEN 0 AND 4294967295),
	definition_fingerprint TEXT NOT NULL,
	values_json TEXT NOT NULL CHECK (json_valid(values_json)),
	created_by TEXT NULL REFERENCES users(id) ON DELETE SET NULL,
	created_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_define_snapshots_machine_time ON define_snapshots(machine_id, created_at);
CREATE TABLE IF NOT EXISTS recipe_snapshots (
	id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL REFERENCES machines(id) ON DELETE CASCADE,
	recipe_id TEXT NOT NULL,
	name TEXT NOT NULL,
	notes TEXT NOT NULL,
	machine_revision INTEGER NOT NULL CHECK (machine_revision BETWEEN 0 AND 4294967295),
	definition_fingerprint TEXT NOT NULL,
	values_json TEXT NOT NULL CHECK (json_valid(values_json)),
	created_by TEXT NULL REFERENCES users(id) ON DELETE SET NULL,
	created_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_recipe_snapshots_machine_recipe_time ON recipe_snapshots(machine_id, recipe_id, created_at);
CREATE TABLE IF NOT EXISTS machine_recipe_storage (
	machine_id TEXT NOT NULL PRIMARY KEY REFERENCES machines(id) ON DELETE CASCADE,
	mode TEXT NOT NULL DEFAULT 'local' CHECK (mode IN ('local','externalMysql')),
	host TEXT NOT NULL DEFAULT '',
	port INTEGER NOT NULL DEFAULT 3306 CHECK (port BETWEEN 0 AND 65535),
	username TEXT NOT NULL DEFAULT '',
	password TEXT NULL,
	database_name TEXT NOT NULL DEFAULT '',
	created_at DATETIME NOT NULL,
	updated_at DATETIME NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_groups (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	name TEXT NOT NULL COLLATE NOCASE UNIQUE,
	erasable INTEGER NOT NULL DEFAULT 1 CHECK (erasable IN (0,1)),
	editable INTEGER NOT NULL DEFAULT 1 CHECK (editable IN (0,1))
);
CREATE TABLE IF NOT EXISTS auth_users (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	name TEXT NOT NULL,
	username TEXT NOT NULL COLLATE NOCASE UNIQUE,
	email TEXT NOT NULL COLLATE NOCASE UNIQUE,
	password TEXT NOT NULL,
	group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE RESTRICT ON UPDATE CASCADE,
	status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('waiting','active','expired','banned')),
	created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
	modified DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
	erasable INTEGER NOT NULL DEFAULT 1 CHECK (erasable IN (0,1)),
	editable INTEGER NOT NULL DEFAULT 1 CHECK (editable IN (0,1))
);
CREATE TABLE IF NOT EXISTS auth_users_tokens (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	user_id INTEGER NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE ON UPDATE CASCADE,
	token TEXT NOT NULL COLLATE BINARY,
	created DATETIME NOT NULL,
	expiring DATETIME NOT NULL,
	data TEXT NOT NULL CHECK (json_valid(data))
);
CREATE INDEX IF NOT EXISTS ix_auth_token_user ON auth_users_tokens(user_id);
CREATE TABLE IF NOT EXISTS auth_users_details (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	user_id INTEGER NOT NULL UNIQUE REFERENCES auth_users(id) ON DELETE CASCADE ON UPDATE CASCADE,
	language TEXT NULL,
	data TEXT NULL CHECK (data IS NULL OR json_valid(data))
);
CREATE TABLE IF NOT EXISTS auth_permissions (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	code TEXT NOT NULL COLLATE NOCASE UNIQUE,
	name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_group_permissions (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE CASCADE ON UPDATE CASCADE,
	permission_id INTEGER NOT NULL REFERENCES auth_permissions(id) ON DELETE CASCADE ON UPDATE CASCADE,
	value INTEGER NOT NULL CHECK (value IN (0,1)),
	UNIQUE (group_id, permission_id)
);
CREATE TABLE IF NOT EXISTS alarm_catalog (
	machine_id TEXT NOT NULL,
	alarm_id TEXT NOT NULL,
	alarm_index INTEGER NOT NULL CHECK (alarm_index BETWEEN 0 AND 4294967295),
	group_id TEXT NOT NULL DEFAULT 'default',
	label TEXT NOT NULL DEFAULT '',
	translations_json TEXT NOT NULL CHECK (json_valid(translations_json)),
	enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0,1)),
	PRIMARY KEY (machine_id, alarm_id)
);
CREATE INDEX IF NOT EXISTS ix_alarm_catalog_machine_index ON alarm_catalog(machine_id, alarm_index);
CREATE INDEX IF NOT EXISTS ix_alarm_catalog_machine_enabled ON alarm_catalog(machine_id, enabled);
CREATE TABLE IF NOT EXISTS history_alarms (
	id TEXT NOT NULL PRIMARY KEY,
	machine_id TEXT NOT NULL,
	alarm_id TEXT NOT NULL,
	label_snapshot TEXT NOT NULL DEFAULT '',
	type_snapshot TEXT NOT NULL CHECK (type_snapshot IN ('alarm','warning','info')),
	time_on DATETIME NOT NULL,
	time_off DATETIME NULL DEFAULT NULL,
	active INTEGER GENERATED ALWAYS AS (CASE WHEN time_off IS NULL THEN 1 ELSE NULL END) STORED,
	UNIQUE (machine_id, alarm_id, active),
	FOREIGN KEY (machine_id, alarm_id) REFERENCES alarm_catalog(machine_id, alarm_id) ON DELETE RESTRICT ON UPDATE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_history_alarm_time ON history_alarms(time_on, id);
CREATE INDEX IF NOT EXISTS ix_history_alarm_machine_time ON history_alarms(machine_id, time_on, id);
CREATE INDEX IF NOT EXISTS ix_history_alarm_machine_off ON history_alarms(machine_id, time_off, id);
CREATE INDEX IF NOT EXISTS ix_history_alarm_type_time ON history_alarms(type_snapshot, time_on, id);
CREATE TABLE IF NOT EXISTS history_mappings_v1 (
	mapping_id TEXT NOT NULL PRIMARY KEY,
	project_id TEXT NOT NULL,
	machine_id TEXT NOT NULL,
	source_kind TEXT NOT NULL CHECK (source_kind IN ('signal','logger')),
	source_id TEXT NOT NULL,
	descriptor_json TEXT NOT NULL CHECK (json_valid(descriptor_json))
);
CREATE INDEX IF NOT EXISTS ix_history_mapping_source ON history_mappings_v1(project_id, machine_id, source_kind, source_id);
CREATE TABLE IF NOT EXISTS telemetry_history_v2 (
	id TEXT NOT NULL PRIMARY KEY,
	project_id TEXT NOT NULL,
	machine_id TEXT NOT NULL,
	signal_id TEXT NOT NULL,
	mapping_id TEXT NOT NULL REFERENCES history_mappings_v1(mapping_id) ON DELETE RESTRICT,
	segment_id TEXT NOT NULL,
	value_json TEXT NOT NULL CHECK (json_valid(value_json)),
	quality TEXT NOT NULL CHECK (quality IN ('good','uncertain','bad','disconnected')),
	recorded_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_history_v2_mapping_time ON telemetry_history_v2(project_id, machine_id, signal_id, mapping_id, recorded_at, id);
CREATE TABLE IF NOT EXISTS logger_samples_v2 (
	id TEXT NOT NULL PRIMARY KEY,
	project_id TEXT NOT NULL,
	machine_id TEXT NOT NULL,
	logger_id TEXT NOT NULL,
	mapping_id TEXT NOT NULL REFERENCES history_mappings_v1(mapping_id) ON DELETE RESTRICT,
	segment_id TEXT NOT NULL,
	value_json TEXT NOT NULL CHECK (json_valid(value_json)),
	quality TEXT NOT NULL CHECK (quality IN ('good','uncertain','bad','disconnected')),
	recorded_at DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_logger_v2_mapping_time ON logger_samples_v2(project_id, machine_id, logger_id, mapping_id, recorded_at, id);
CREATE TABLE IF NOT EXISTS recipe_combinations (
	project_id TEXT NOT NULL,
	line_id TEXT NOT NULL,
	recipe_id TEXT NOT NULL,
	id TEXT NOT NULL,
	name TEXT NOT NULL,
	revision INTEGER NOT NULL CHECK (revision > 0),
	choices_json TEXT NOT NULL CHECK (json_valid(choices_json)),
	PRIMARY KEY (project_id, line_id, recipe_id, id)
);
CREATE TABLE IF NOT EXISTS pexo_go_schema (
	digest TEXT NOT NULL PRIMARY KEY,
	applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TRIGGER IF NOT EXISTS pexo_users_updated AFTER UPDATE ON users
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
	UPDATE users SET updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS pexo_auth_users_modified AFTER UPDATE ON auth_users
FOR EACH ROW WHEN NEW.modified = OLD.modified
BEGIN
	UPDATE auth_users SET modified = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
