CREATE TABLE IF NOT EXISTS rozoriz_internal_values_v1 (
	project_id VARCHAR(160) NOT NULL,
	machine_id VARCHAR(160) NOT NULL,
	variable_id VARCHAR(120) NOT NULL,
	data_type VARCHAR(16) NOT NULL,
	value_json LONGTEXT NOT NULL,
	PRIMARY KEY (project_id, machine_id, variable_id)
) ENGINE=InnoDB
