-- migrate:up
CREATE TABLE libraries (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
  kind TEXT NOT NULL CHECK (kind IN ('movies', 'series', 'music', 'personal', 'private')),
  owner_account_id BLOB REFERENCES accounts (id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK ((kind = 'private') = (owner_account_id IS NOT NULL))
) STRICT;

CREATE UNIQUE INDEX libraries_name ON libraries (lower(name)) WHERE owner_account_id IS NULL;

CREATE TABLE library_sources (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  root_path TEXT NOT NULL CHECK (length(root_path) BETWEEN 1 AND 4096),
  state TEXT NOT NULL CHECK (state IN ('online', 'unavailable', 'permission_denied', 'io_error')),
  state_since INTEGER NOT NULL,
  state_detail TEXT NOT NULL DEFAULT '',
  filesystem TEXT NOT NULL DEFAULT '',
  last_seen_online_at INTEGER,
  last_full_scan_at INTEGER,
  created_at INTEGER NOT NULL
) STRICT;

CREATE UNIQUE INDEX library_sources_root ON library_sources (root_path);
CREATE INDEX library_sources_library ON library_sources (library_id);

CREATE TABLE policy_libraries (
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  PRIMARY KEY (account_id, library_id)
) STRICT, WITHOUT ROWID;

-- migrate:down
DROP TABLE policy_libraries;
DROP TABLE library_sources;
DROP TABLE libraries;
