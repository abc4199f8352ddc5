-- migrate:up
CREATE TABLE password_proofs (
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  device_id BLOB NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  PRIMARY KEY (account_id, device_id)
) STRICT, WITHOUT ROWID;

-- A quick code set before proofs were kept counts as proved when it was last written.
INSERT INTO password_proofs (account_id, device_id, at)
SELECT account_id, device_id, updated_at FROM device_unlocks;

-- migrate:down
DROP TABLE password_proofs;
