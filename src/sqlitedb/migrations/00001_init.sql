-- migrate:up
CREATE TABLE settings (
    key        TEXT PRIMARY KEY CHECK (length(key) BETWEEN 1 AND 128),
    value      TEXT NOT NULL CHECK (json_valid(value)),
    updated_at INTEGER NOT NULL,
    updated_by BLOB CHECK (updated_by IS NULL OR length(updated_by) = 16)
) STRICT;

CREATE TABLE server_instance (
    id              INTEGER PRIMARY KEY CHECK (id = 1),
    instance_id     BLOB NOT NULL CHECK (length(instance_id) = 16),
    created_at      INTEGER NOT NULL,
    last_started_at INTEGER NOT NULL,
    last_version    TEXT NOT NULL
) STRICT;

-- migrate:down
DROP TABLE settings;
DROP TABLE server_instance;
