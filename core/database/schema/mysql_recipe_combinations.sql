CREATE TABLE IF NOT EXISTS recipe_combinations (
	project_id VARCHAR(120) NOT NULL,
	line_id VARCHAR(120) NOT NULL,
	recipe_id VARCHAR(120) NOT NULL,
	id CHAR(36) NOT NULL,
	name VARCHAR(160) NOT NULL,
	revision BIGINT NOT NULL,
	choices_json JSON NOT NULL,
	PRIMARY KEY (project_id, line_id, recipe_id, id)
) ENGINE=InnoDB
