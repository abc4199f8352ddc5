-- migrate:up
CREATE TABLE second_factors (
  account_id BLOB PRIMARY KEY REFERENCES accounts (id) ON DELETE CASCADE,
  secret_sealed BLOB NOT NULL,
  recovery_sealed BLOB NOT NULL,
  last_step INTEGER NOT NULL DEFAULT 0,
  enabled_at INTEGER,
  created_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

-- migrate:down
DROP TABLE second_factors;
