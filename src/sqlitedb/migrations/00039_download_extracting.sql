-- migrate:no-transaction
-- migrate:up
-- SQLite cannot change a CHECK in place: the table is rebuilt under foreign keys off
-- (dropping it must not cascade to the rows that point to it), keeping every id.
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

CREATE TABLE downloads_new (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  owner_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '' CHECK (length(name) <= 255),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('url', 'magnet', 'torrent_file')),
  source_sealed BLOB NOT NULL,
  route TEXT NOT NULL CHECK (route IN ('direct', 'debrid', 'client')),
  state TEXT NOT NULL CHECK (state IN ('queued', 'caching', 'downloading', 'paused', 'extracting',
                                 'importing', 'completed', 'failed')),
  remote_ref TEXT NOT NULL DEFAULT '' CHECK (length(remote_ref) <= 200),
  cached_ratio REAL,
  bytes_total INTEGER,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  rate_bps INTEGER NOT NULL DEFAULT 0,
  imported_as TEXT NOT NULL DEFAULT '' CHECK (length(imported_as) <= 1024),
  import_done INTEGER NOT NULL DEFAULT 0,
  destination_auto INTEGER NOT NULL DEFAULT 0 CHECK (destination_auto IN (0, 1)),
  error_code TEXT NOT NULL DEFAULT '' CHECK (length(error_code) <= 64),
  error_message TEXT NOT NULL DEFAULT '' CHECK (length(error_message) <= 500),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER
) STRICT;

INSERT INTO downloads_new (
  id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref,
  cached_ratio, bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code,
  error_message, created_at, updated_at, finished_at)
SELECT
  id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref,
  cached_ratio, bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code,
  error_message, created_at, updated_at, finished_at
FROM downloads;

DROP TABLE downloads;
ALTER TABLE downloads_new RENAME TO downloads;
CREATE INDEX downloads_owner ON downloads (owner_id, created_at DESC);

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;

-- migrate:down
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

-- An extraction starts again from the archive.
UPDATE downloads SET state = 'queued' WHERE state = 'extracting';

CREATE TABLE downloads_new (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  owner_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '' CHECK (length(name) <= 255),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('url', 'magnet', 'torrent_file')),
  source_sealed BLOB NOT NULL,
  route TEXT NOT NULL CHECK (route IN ('direct', 'debrid', 'client')),
  state TEXT NOT NULL CHECK (state IN ('queued', 'caching', 'downloading', 'paused', 'importing',
                                 'completed', 'failed')),
  remote_ref TEXT NOT NULL DEFAULT '' CHECK (length(remote_ref) <= 200),
  cached_ratio REAL,
  bytes_total INTEGER,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  rate_bps INTEGER NOT NULL DEFAULT 0,
  imported_as TEXT NOT NULL DEFAULT '' CHECK (length(imported_as) <= 1024),
  import_done INTEGER NOT NULL DEFAULT 0,
  error_code TEXT NOT NULL DEFAULT '' CHECK (length(error_code) <= 64),
  error_message TEXT NOT NULL DEFAULT '' CHECK (length(error_message) <= 500),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER
) STRICT;

INSERT INTO downloads_new (
  id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref,
  cached_ratio, bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code,
  error_message, created_at, updated_at, finished_at)
SELECT
  id, owner_id, library_id, name, source_kind, source_sealed, route, state, remote_ref,
  cached_ratio, bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code,
  error_message, created_at, updated_at, finished_at
FROM downloads;

DROP TABLE downloads;
ALTER TABLE downloads_new RENAME TO downloads;
CREATE INDEX downloads_owner ON downloads (owner_id, created_at DESC);

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;
