-- migrate:no-transaction
-- migrate:up
-- media_items gains the kinds album and track. SQLite cannot change a CHECK in place, so the
-- table is rebuilt; foreign keys are off so that dropping the old table cascades nowhere,
-- and every row keeps its id.
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

CREATE TABLE media_items_new (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'series', 'season', 'episode', 'personal_video', 'album', 'track')),
  parent_id BLOB REFERENCES media_items_new (id) ON DELETE CASCADE,
  root_id BLOB NOT NULL,
  index_number INTEGER,
  match_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 300),
  sort_title TEXT NOT NULL,
  original_title TEXT NOT NULL DEFAULT '',
  year INTEGER CHECK (year IS NULL OR year BETWEEN 1880 AND 2200),
  synopsis TEXT NOT NULL DEFAULT '',
  age_min INTEGER CHECK (age_min IS NULL OR age_min IN (0, 10, 12, 16, 18)),
  genres TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(genres) AND json_type(genres) = 'array'),
  match_state TEXT NOT NULL CHECK (match_state IN ('unmatched', 'auto', 'pending_review', 'manual')),
  added_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  provider_checked_at INTEGER,
  CHECK ((kind IN ('season', 'episode', 'track')) = (parent_id IS NOT NULL)),
  CHECK (kind NOT IN ('season', 'episode', 'track') OR index_number IS NOT NULL),
  CHECK ((parent_id IS NULL) = (root_id = id))
) STRICT;

INSERT INTO media_items_new (
  id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
  original_title, year, synopsis, age_min, genres, match_state, added_at, created_at, updated_at,
  provider_checked_at)
SELECT
  id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
  original_title, year, synopsis, age_min, genres, match_state, added_at, created_at, updated_at,
  provider_checked_at
FROM media_items;

DROP TABLE media_items;
ALTER TABLE media_items_new RENAME TO media_items;

CREATE UNIQUE INDEX media_items_top ON media_items (library_id, kind, match_key) WHERE parent_id IS NULL;
CREATE UNIQUE INDEX media_items_child ON media_items (parent_id, index_number) WHERE parent_id IS NOT NULL;
CREATE INDEX media_items_root ON media_items (root_id);
CREATE INDEX media_items_added ON media_items (added_at DESC, id) WHERE parent_id IS NULL;
CREATE INDEX media_items_title ON media_items (sort_title, id) WHERE parent_id IS NULL;
CREATE INDEX media_items_to_match ON media_items (library_id, provider_checked_at)
  WHERE parent_id IS NULL;

-- migrate:statement-begin
CREATE TRIGGER media_items_parent_kind BEFORE INSERT ON media_items
WHEN NEW.parent_id IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'media_items: parent of a different kind or library')
  WHERE NOT EXISTS (
    SELECT 1 FROM media_items p
    WHERE p.id = NEW.parent_id
      AND p.library_id = NEW.library_id
      AND ((NEW.kind = 'season' AND p.kind = 'series')
        OR (NEW.kind = 'episode' AND p.kind = 'season')
        OR (NEW.kind = 'track' AND p.kind = 'album')));
END;
-- migrate:statement-end

CREATE TABLE music_artists (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 300),
  sort_name TEXT NOT NULL,
  match_key TEXT NOT NULL,
  musicbrainz_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  UNIQUE (library_id, match_key)
) STRICT;

CREATE INDEX music_artists_name ON music_artists (library_id, sort_name);

CREATE TABLE music_albums (
  item_id BLOB PRIMARY KEY REFERENCES media_items (id) ON DELETE CASCADE,
  artist_id BLOB NOT NULL REFERENCES music_artists (id),
  artist_tagged INTEGER NOT NULL DEFAULT 0 CHECK (artist_tagged IN (0, 1)),
  compilation INTEGER NOT NULL DEFAULT 0 CHECK (compilation IN (0, 1)),
  musicbrainz_id TEXT NOT NULL DEFAULT ''
) STRICT;

CREATE INDEX music_albums_artist ON music_albums (artist_id);

CREATE TABLE music_tracks (
  item_id BLOB PRIMARY KEY REFERENCES media_items (id) ON DELETE CASCADE,
  disc INTEGER NOT NULL DEFAULT 1 CHECK (disc >= 0),
  number INTEGER NOT NULL DEFAULT 0 CHECK (number >= 0),
  artist TEXT NOT NULL DEFAULT '',
  musicbrainz_id TEXT NOT NULL DEFAULT ''
) STRICT;

ALTER TABLE media_files ADD COLUMN tags TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(tags));

-- Audio files of music libraries go back to identification, which now reads their tags.
UPDATE media_files SET identify_state = 'pending'
WHERE identify_state = 'unrecognized'
  AND source_id IN (
    SELECT s.id FROM library_sources s JOIN libraries l ON l.id = s.library_id
    WHERE l.kind = 'music');

-- Any dangling reference left by the rebuild makes this insert, and so the whole
-- migration, fail before the commit.
CREATE TEMP TABLE music_fk_check (dangling INTEGER NOT NULL CHECK (dangling = 0));
INSERT INTO music_fk_check (dangling) SELECT count(*) FROM pragma_foreign_key_check;
DROP TABLE music_fk_check;

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;

-- migrate:down
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

-- Foreign keys are off, so everything that hangs on albums and tracks is removed by hand.
DELETE FROM playback_session_events WHERE session_id IN (
  SELECT id FROM playback_sessions WHERE item_id IN (SELECT id FROM media_items WHERE kind = 'track'));
DELETE FROM playback_sessions WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM playback_progress WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM watch_history WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
UPDATE media_files SET version_id = NULL, identify_state = 'unrecognized'
WHERE version_id IN (
  SELECT v.id FROM media_versions v JOIN editions e ON e.id = v.edition_id
  WHERE e.item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track')));
DELETE FROM media_versions WHERE edition_id IN (SELECT id FROM editions WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track')));
DELETE FROM editions WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM metadata_values WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM external_ids WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM artwork_assets WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM match_candidates WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM account_lists WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM item_credits WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM item_collections WHERE item_id IN (SELECT id FROM media_items WHERE kind IN ('album', 'track'));
DELETE FROM media_items WHERE kind = 'track';
DELETE FROM media_items WHERE kind = 'album';

ALTER TABLE media_files DROP COLUMN tags;
DROP TABLE music_tracks;
DROP TABLE music_albums;
DROP TABLE music_artists;

CREATE TABLE media_items_old (
  id BLOB PRIMARY KEY CHECK (length(id) = 16),
  library_id BLOB NOT NULL REFERENCES libraries (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'series', 'season', 'episode', 'personal_video')),
  parent_id BLOB REFERENCES media_items_old (id) ON DELETE CASCADE,
  root_id BLOB NOT NULL,
  index_number INTEGER,
  match_key TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 300),
  sort_title TEXT NOT NULL,
  original_title TEXT NOT NULL DEFAULT '',
  year INTEGER CHECK (year IS NULL OR year BETWEEN 1880 AND 2200),
  synopsis TEXT NOT NULL DEFAULT '',
  age_min INTEGER CHECK (age_min IS NULL OR age_min IN (0, 10, 12, 16, 18)),
  genres TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(genres) AND json_type(genres) = 'array'),
  match_state TEXT NOT NULL CHECK (match_state IN ('unmatched', 'auto', 'pending_review', 'manual')),
  added_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  provider_checked_at INTEGER,
  CHECK ((kind IN ('season', 'episode')) = (parent_id IS NOT NULL)),
  CHECK (kind NOT IN ('season', 'episode') OR index_number IS NOT NULL),
  CHECK ((parent_id IS NULL) = (root_id = id))
) STRICT;

INSERT INTO media_items_old (
  id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
  original_title, year, synopsis, age_min, genres, match_state, added_at, created_at, updated_at,
  provider_checked_at)
SELECT
  id, library_id, kind, parent_id, root_id, index_number, match_key, title, sort_title,
  original_title, year, synopsis, age_min, genres, match_state, added_at, created_at, updated_at,
  provider_checked_at
FROM media_items;

DROP TABLE media_items;
ALTER TABLE media_items_old RENAME TO media_items;

CREATE UNIQUE INDEX media_items_top ON media_items (library_id, kind, match_key) WHERE parent_id IS NULL;
CREATE UNIQUE INDEX media_items_child ON media_items (parent_id, index_number) WHERE parent_id IS NOT NULL;
CREATE INDEX media_items_root ON media_items (root_id);
CREATE INDEX media_items_added ON media_items (added_at DESC, id) WHERE parent_id IS NULL;
CREATE INDEX media_items_title ON media_items (sort_title, id) WHERE parent_id IS NULL;
CREATE INDEX media_items_to_match ON media_items (library_id, provider_checked_at)
  WHERE parent_id IS NULL;

-- migrate:statement-begin
CREATE TRIGGER media_items_parent_kind BEFORE INSERT ON media_items
WHEN NEW.parent_id IS NOT NULL
BEGIN
  SELECT RAISE(ABORT, 'media_items: parent of a different kind or library')
  WHERE NOT EXISTS (
    SELECT 1 FROM media_items p
    WHERE p.id = NEW.parent_id
      AND p.library_id = NEW.library_id
      AND ((NEW.kind = 'season' AND p.kind = 'series')
        OR (NEW.kind = 'episode' AND p.kind = 'season')));
END;
-- migrate:statement-end

-- Any dangling reference left by the rebuild makes this insert, and so the whole
-- migration, fail before the commit.
CREATE TEMP TABLE music_fk_check (dangling INTEGER NOT NULL CHECK (dangling = 0));
INSERT INTO music_fk_check (dangling) SELECT count(*) FROM pragma_foreign_key_check;
DROP TABLE music_fk_check;

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;
