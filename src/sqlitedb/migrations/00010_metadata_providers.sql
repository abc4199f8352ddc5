-- migrate:up
ALTER TABLE media_items ADD COLUMN provider_checked_at INTEGER;

CREATE INDEX media_items_to_match ON media_items (library_id, provider_checked_at)
  WHERE parent_id IS NULL;

CREATE TABLE artwork_assets (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  item_id BLOB NOT NULL REFERENCES media_items (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('poster', 'backdrop', 'logo', 'still', 'thumb')),
  source TEXT NOT NULL,
  remote_path TEXT NOT NULL CHECK (length(remote_path) BETWEEN 2 AND 200),
  language TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  UNIQUE (item_id, kind, source)
) STRICT;

CREATE TABLE match_candidates (
  item_id BLOB NOT NULL REFERENCES media_items (id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  external_id TEXT NOT NULL CHECK (length(external_id) BETWEEN 1 AND 32),
  title TEXT NOT NULL,
  year INTEGER,
  score REAL NOT NULL CHECK (score BETWEEN 0 AND 1),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (item_id, provider, external_id)
) STRICT, WITHOUT ROWID;

-- migrate:down
DROP TABLE match_candidates;
DROP TABLE artwork_assets;
DROP INDEX media_items_to_match;
ALTER TABLE media_items DROP COLUMN provider_checked_at;
