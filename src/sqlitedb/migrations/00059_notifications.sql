-- migrate:up
CREATE TABLE notifications (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  account_id BLOB REFERENCES accounts (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (length(kind) BETWEEN 1 AND 64),
  params TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(params)),
  dedupe_key TEXT NOT NULL UNIQUE CHECK (length(dedupe_key) BETWEEN 1 AND 300),
  at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX notifications_account ON notifications (account_id, id);
CREATE INDEX notifications_at ON notifications (at);

CREATE TABLE push_targets (
  device_id BLOB PRIMARY KEY REFERENCES devices (id) ON DELETE CASCADE,
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  handle TEXT NOT NULL CHECK (length(handle) BETWEEN 8 AND 200),
  key_sealed BLOB NOT NULL,
  created_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX push_targets_account ON push_targets (account_id);

-- migrate:down
DROP TABLE push_targets;
DROP TABLE notifications;
