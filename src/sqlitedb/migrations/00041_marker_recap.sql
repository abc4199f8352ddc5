-- migrate:up
-- Episodes gain the recap marker. The kinds are a CHECK, which SQLite cannot change in place,
-- so the table is rebuilt with its rows. No table refers to media_markers, so this runs
-- inside the migration's own transaction with foreign keys on.
CREATE TABLE media_markers_new (
  file_id BLOB NOT NULL REFERENCES media_files (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('intro', 'credits', 'recap')),
  start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
  end_ms INTEGER NOT NULL,
  PRIMARY KEY (file_id, kind),
  CHECK (end_ms > start_ms)
) STRICT, WITHOUT ROWID;

INSERT INTO media_markers_new (file_id, kind, start_ms, end_ms)
SELECT file_id, kind, start_ms, end_ms FROM media_markers;

DROP TABLE media_markers;
ALTER TABLE media_markers_new RENAME TO media_markers;

-- Every file is compared once more, now looking for recaps too.
DELETE FROM media_marker_checks;

-- migrate:down
CREATE TABLE media_markers_old (
  file_id BLOB NOT NULL REFERENCES media_files (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('intro', 'credits')),
  start_ms INTEGER NOT NULL CHECK (start_ms >= 0),
  end_ms INTEGER NOT NULL,
  PRIMARY KEY (file_id, kind),
  CHECK (end_ms > start_ms)
) STRICT, WITHOUT ROWID;

INSERT INTO media_markers_old (file_id, kind, start_ms, end_ms)
SELECT file_id, kind, start_ms, end_ms FROM media_markers WHERE kind <> 'recap';

DROP TABLE media_markers;
ALTER TABLE media_markers_old RENAME TO media_markers;
