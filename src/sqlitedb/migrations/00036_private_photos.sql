-- migrate:up
CREATE TABLE private_photos (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  taken_at TEXT,
  latitude REAL,
  longitude REAL,
  camera TEXT NOT NULL DEFAULT '',
  orientation INTEGER NOT NULL DEFAULT 1,
  sort_at TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX private_photos_account ON private_photos (account_id, sort_at DESC, id);

-- migrate:down
DROP TABLE private_photos;
