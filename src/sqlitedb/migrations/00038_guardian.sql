-- migrate:up
CREATE TABLE file_checksums (
  file_id BLOB PRIMARY KEY REFERENCES media_files (id) ON DELETE CASCADE,
  algo TEXT NOT NULL DEFAULT 'sha256' CHECK (algo = 'sha256'),
  digest BLOB NOT NULL CHECK (length(digest) = 32),
  size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
  mtime_ns INTEGER NOT NULL,
  ctime_ns INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK (state IN ('ok', 'mismatch', 'unreadable')),
  seen_digest BLOB CHECK (seen_digest IS NULL OR length(seen_digest) = 32),
  detail TEXT NOT NULL DEFAULT '',
  hashed_at INTEGER NOT NULL,
  verified_at INTEGER NOT NULL,
  due_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE INDEX file_checksums_due ON file_checksums (due_at);
CREATE INDEX file_checksums_state ON file_checksums (state) WHERE state <> 'ok';
CREATE INDEX file_checksums_digest ON file_checksums (digest);

CREATE TABLE guardian_disks (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  disk_key TEXT NOT NULL UNIQUE CHECK (length(disk_key) BETWEEN 1 AND 300),
  kind TEXT NOT NULL CHECK (kind IN ('disk', 'volume', 'network')),
  label TEXT NOT NULL DEFAULT '',
  server_data INTEGER NOT NULL DEFAULT 0 CHECK (server_data IN (0, 1)),
  health TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(health)),
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL
) STRICT;

CREATE TABLE guardian_source_disks (
  source_id BLOB NOT NULL REFERENCES library_sources (id) ON DELETE CASCADE,
  disk_id BLOB NOT NULL REFERENCES guardian_disks (id) ON DELETE CASCADE,
  redundant INTEGER NOT NULL DEFAULT 0 CHECK (redundant IN (0, 1)),
  seen_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, disk_id)
) STRICT, WITHOUT ROWID;

CREATE INDEX guardian_source_disks_disk ON guardian_source_disks (disk_id);

CREATE TABLE guardian_events (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  kind TEXT NOT NULL CHECK (kind IN ('corrupted', 'unstable', 'unreadable', 'replaced', 'rewritten',
                                     'recovered', 'accepted', 'disk_absent', 'read_only',
                                     'low_space', 'smart_failing', 'smart_degrading',
                                     'smart_stale', 'io_errors')),
  severity TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'critical')),
  file_id BLOB REFERENCES media_files (id) ON DELETE CASCADE,
  disk_id BLOB REFERENCES guardian_disks (id) ON DELETE CASCADE,
  detail TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL,
  acknowledged_at INTEGER,
  resolved_at INTEGER
) STRICT;

CREATE INDEX guardian_events_open ON guardian_events (at DESC)
  WHERE acknowledged_at IS NULL AND resolved_at IS NULL AND severity <> 'info';
CREATE INDEX guardian_events_file ON guardian_events (file_id) WHERE file_id IS NOT NULL;
CREATE INDEX guardian_events_disk ON guardian_events (disk_id) WHERE disk_id IS NOT NULL;
CREATE INDEX guardian_events_at ON guardian_events (at DESC);

-- migrate:down
DROP TABLE guardian_events;
DROP TABLE guardian_source_disks;
DROP TABLE guardian_disks;
DROP TABLE file_checksums;
