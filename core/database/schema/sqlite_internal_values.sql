CREATE TABLE IF NOT EXISTS rozoriz_internal_values_v1 (
	project_id TEXT NOT NULL,
	machine_id TEXT NOT NULL,
	variable_id TEXT NOT NULL,
	data_type TEXT NOT NULL,
	value_json TEXT NOT NULL CHECK (json_valid(value_json)),
	PRIMARY KEY (project_id, machine_id, variable_id)
)
