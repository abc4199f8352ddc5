-- migrate:up
CREATE TABLE remote_grants (
  device_id BLOB NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  granted_by BLOB REFERENCES accounts (id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, account_id)
) STRICT, WITHOUT ROWID;

-- migrate:down
DROP TABLE remote_grants;
